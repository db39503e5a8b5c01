// Clipboard text in step with the controller: the CLIPBOARD selection read when another client
// takes it (XFixes), owned when the controller sends text, and one sender per session that
// keeps only the newest local text while the outbound queue is full.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvel-agent/outbound.hpp"

struct _XDisplay;
union _XEvent;

namespace orvel::agent {

inline constexpr std::size_t kClipboardLimit = 1024 * 1024;

// Text as it may travel: cut at the first NUL, every invalid UTF-8 sequence as U+FFFD.
std::string clean_clipboard_text(std::string_view raw);

// Sends local clipboard texts in order from one thread; a text that comes while the queue is
// full replaces the one still waiting, so the controller ends with the newest.
class ClipboardSender {
 public:
  explicit ClipboardSender(Outbound outbound);
  ~ClipboardSender();
  ClipboardSender(const ClipboardSender&) = delete;
  ClipboardSender& operator=(const ClipboardSender&) = delete;
  void send(std::string text);

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::optional<std::string> latest;
    bool stop = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

struct ClipboardLimits {
  std::chrono::milliseconds answer{1000};  // for each answer of the selection's owner
  std::chrono::milliseconds read{5000};    // for one whole reading, incremental ones included
};

namespace x11 {

// The CLIPBOARD selection for one window of the calling thread's connection.
class SelectionClipboard {
 public:
  SelectionClipboard(_XDisplay* dpy, unsigned long window, ClipboardLimits limits = {});
  // An event of the selection's: another owner took it (the text to send, when it is new and
  // not too long), a request for our text, or the loss of the selection. Others give none.
  std::optional<std::string> handle(_XEvent& event, bool& handled);
  // Takes the selection with the controller's text.
  void apply(std::string text);
  // The text read from the current owner, none when there is no usable text.
  std::optional<std::string> read();

 private:
  bool wait_for(_XEvent& out, int type, std::chrono::steady_clock::time_point deadline);
  void answer(_XEvent& request);

  _XDisplay* dpy_;
  unsigned long window_;
  ClipboardLimits limits_;
  int fixes_event_ = -1;
  unsigned long clipboard_ = 0, utf8_ = 0, targets_ = 0, incr_ = 0, property_ = 0, atom_ = 0;
  std::optional<std::string> owned_;  // our text while we own the selection
  std::optional<std::string> last_;   // the last text sent or received
};

}  // namespace x11
}  // namespace orvel::agent
