// The indicator bar: an always-on-top strip at the top centre of the primary monitor naming
// the controller, with a Disconnect button; its thread also keeps the clipboard in step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvel-agent/outbound.hpp"
#include "orvel-agent/session.hpp"
#include "orvel-agent/x11/clipboard.hpp"

namespace orvel::agent {

// How other threads reach the bar's thread: notes behind a lock, woken through an eventfd.
class IndicatorMailbox {
 public:
  enum class Note { ApplyClipboard, Close };
  IndicatorMailbox();
  ~IndicatorMailbox();
  IndicatorMailbox(const IndicatorMailbox&) = delete;
  IndicatorMailbox& operator=(const IndicatorMailbox&) = delete;
  void post(Note note);
  std::vector<Note> take();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::mutex mutex_;
  std::deque<Note> notes_;
};

// Sizes in pixels at a given DPI, all in integers truncating toward zero.
struct IndicatorLayout {
  int width = 0, height = 0;
  int button_x = 0, button_y = 0, button_width = 0, button_height = 0;
  int font_pixels = 0;
  int label_width = 0;  // room for the label, from the left edge
};
IndicatorLayout indicator_layout(int dpi);

// "  Remote session active — controlled by {name} (ID {id})".
std::string indicator_label(const std::string& name, std::uint32_t id);

// The bar's colours as 0xRRGGBB.
inline constexpr std::uint32_t kIndicatorBackground = 0xB02020;
inline constexpr std::uint32_t kIndicatorText = 0xFFFFFF;

struct IndicatorArgs {
  std::string name;
  std::uint32_t id = 0;
  Outbound outbound;
  std::shared_ptr<ClipboardSlot> clipboard_in;
  std::shared_ptr<std::atomic<std::uintptr_t>> slot;  // the window while it exists, else 0
  std::shared_ptr<IndicatorMailbox> mailbox;
  ClipboardLimits limits;
  std::chrono::milliseconds reconnect{250};  // between attempts while the display is away
};

// The thread body: returns once the session has closed the bar. A display that goes or is not
// there yet is tried again until it comes.
void run_indicator(IndicatorArgs args);

}  // namespace orvel::agent
