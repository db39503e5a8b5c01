// The agent's spine: the pipe to the service, the writer of its outbound queue, and the session
// that routes the controller's messages to the threads that handle them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/session.hpp"
#include "orvel-agent/capture.hpp"
#include "orvel-agent/outbound.hpp"
#include "orvel-agent/x11/input.hpp"

namespace orvel::agent {

class IndicatorMailbox;

inline constexpr std::size_t kMaxClipboardBytes = 1024 * 1024;

// The pipe name of `orvel-agent --pipe <name>`: the last "--pipe" followed by a value wins.
std::optional<std::string> parse_pipe_name(const std::vector<std::string>& args);

// A clipboard text from the controller not yet written locally.
struct ClipboardSlot {
  std::mutex mutex;
  std::optional<std::string> text;
};

class AgentSession {
 public:
  // Starts the session's threads.
  static AgentSession start(Outbound outbound, std::uint32_t id, std::string name,
                            std::shared_ptr<const CaptureConfig> config);
  // Over channels made by the caller, no threads.
  explicit AgentSession(CaptureSender capture);

  AgentSession(AgentSession&&) = default;
  AgentSession& operator=(AgentSession&&) = default;

  // Never waits.
  void dispatch(common::SessionMessage message);
  // Waits at most 500 ms.
  void stop();

  const std::shared_ptr<ClipboardSlot>& clipboard_in() const { return clipboard_in_; }
  bool audio_enabled() const { return audio_enabled_->load(); }

 private:
  CaptureSender capture_;
  InputSender input_;
  std::shared_ptr<DisplayMap> displays_ = std::make_shared<DisplayMap>();
  // Handle of the indicator window, 0 while there is none.
  std::shared_ptr<std::atomic<std::uintptr_t>> indicator_ = std::make_shared<std::atomic<std::uintptr_t>>(0);
  std::shared_ptr<ClipboardSlot> clipboard_in_ = std::make_shared<ClipboardSlot>();
  std::shared_ptr<IndicatorMailbox> mailbox_;
  std::shared_ptr<std::atomic<bool>> audio_enabled_ = std::make_shared<std::atomic<bool>>(false);
};

// Serves one session over the named agent pipe; returns when the pipe or the session ends.
void run_agent(const std::string& pipe_name, std::shared_ptr<const CaptureConfig> config);

// The program. It ends with _exit, so detached threads never meet destroyed statics: 2 for a
// command line without a pipe name, else 0 once the session has ended.
[[noreturn]] void agent_main(int argc, char** argv);

}  // namespace orvel::agent
