/*
 * The service asks a person at the console for consent through a helper process, and both ends of
 * that exchange are here. On the service side, await_consent runs prompt_console_user on a
 * blocking pool; that starts the dialog program under the console user's ids, writes the text to
 * its standard input and reads back one answer line. On the dialog side, run_consent_dialog reads
 * the text to its end, opens the display, lets Dialog show it and run the event loop, and writes
 * the line with write_answer. The line's first letter carries the result, since the dialog process
 * returns status 0 either way.
 */
#include "orvel-service/consent_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "common/helpers.hpp"
#include "common/text.hpp"
#include "orvel-core/daemon/blocking.hpp"
#include "orvel-core/log.hpp"
#include "orvel-service/agent_launch.hpp"
#include "orvel-service/child_process.hpp"

namespace orvel::service {
namespace {

using core::daemon::ConsentAnswer;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kConsentTarget = "orvel_service::platform_linux";

// The answer line the dialog process writes on its standard output: one letter, then an
// optional reason for the service's log.
constexpr char kAllow = 'A', kDeny = 'D', kNoAnswer = 'N', kUnreachable = 'U';

// Gives lines such as "A" or "N the screen is locked". The single space matters:
// prompt_console_user takes the reason from index 2 on. It writes to the descriptor directly, so
// nothing is left in a buffer when on_io_error leaves through _exit.
void write_answer(char answer, std::string_view reason) {
  std::string line(1, answer);
  if (!reason.empty()) line.append(" ").append(reason);
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // The rest of the line is dropped; without its newline it does not count as an answer on the
    // service's side.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// In the dialog process. Xlib ends the process after this handler in any case: a display that
// goes away, during set-up or later, is a prompt that failed.
int on_error(Display*, XErrorEvent*) { return 0; }
// Leaves with _exit so that no cleanup runs: Dialog's destructor would send requests over the
// connection that has just gone.
int on_io_error(Display*) {
  write_answer(kNoAnswer, "the connection to the display was lost");
  ::_exit(0);
}

struct Rect {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

// Owns the X resources of one box but only borrows the display. Call open() once and run() only if
// it returned true; the destructor copes with an open() that stopped halfway, because what was not
// made is still null, 0 or false.
class Dialog {
 public:
  explicit Dialog(Display* dpy) : dpy_(dpy) {}
  ~Dialog() {
    if (text_color_ok_) XftColorFree(dpy_, visual_, colormap_, &text_color_);
    if (draw_) XftDrawDestroy(draw_);
    if (yes_draw_) XftDrawDestroy(yes_draw_);
    if (no_draw_) XftDrawDestroy(no_draw_);
    if (font_) XftFontClose(dpy_, font_);
    // Destroying the parent also destroys yes_ and no_, so they are not destroyed separately.
    // window_ is 0 when open() failed early or run() saw the window destroyed already.
    if (window_) XDestroyWindow(dpy_, window_);
    // Gone from the screen before the answer is given.
    XSync(dpy_, False);
  }

  // Both failures come before a window exists, so false means that nothing was on the screen.
  // After that it measures the text, creates the windows, sets the properties the window manager
  // reads and maps everything last.
  bool open(const std::string& text) {
    int screen = DefaultScreen(dpy_);
    visual_ = DefaultVisual(dpy_, screen);
    colormap_ = DefaultColormap(dpy_, screen);
    font_ = XftFontOpenName(dpy_, screen, "sans-11");
    if (!font_) return false;
    if (!XftColorAllocName(dpy_, visual_, colormap_, "black", &text_color_)) return false;
    text_color_ok_ = true;

    // Splits at newlines and keeps empty lines: "a\n\nb" gives "a", "" and "b". Empty text still
    // gives one empty line, so lines_ has at least one entry.
    std::string_view rest(text);
    for (;;) {
      auto nl = rest.find('\n');
      lines_.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    // paint() steps by the same formula; change both together or the text no longer fits the
    // height computed here.
    const int line_height = font_->ascent + font_->descent + 2;
    unsigned text_width = 0;
    for (const auto& line : lines_) text_width = std::max(text_width, text_extent(line));
    // Both buttons get one size, which inside() and paint() rely on. A "Yes" 26 pixels wide asks
    // for 56 and gets the minimum of 80.
    const unsigned button_w = std::max(80u, std::max(text_extent("Yes"), text_extent("No")) + 30);
    const unsigned button_h = static_cast<unsigned>(line_height) + 14;
    // 20 pixels of margin on each side of the text, room for both buttons, and at most 900. Text
    // 500 wide with 80-pixel buttons gives max(540, 220) = 540; text 1000 wide asks for 1040 and
    // gets 900.
    const unsigned width = std::min(std::max(text_width + 40, 2 * button_w + 60), 900u);
    // With five lines of 20 pixels and a button height of 34 this is 100 + 34 + 60 = 194. The text
    // then ends at 120 and the buttons start at 140, 20 pixels above the lower edge.
    const unsigned height = static_cast<unsigned>(line_height * static_cast<int>(lines_.size())) + button_h + 60;
    const int sw = DisplayWidth(dpy_, screen), sh = DisplayHeight(dpy_, screen);
    const unsigned long white = WhitePixel(dpy_, screen), black = BlackPixel(dpy_, screen);

    // The sizes become int before the subtraction: unsigned arithmetic would wrap for a window
    // larger than the screen instead of giving a negative offset.
    window_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), (sw - static_cast<int>(width)) / 2,
                                  (sh - static_cast<int>(height)) / 2, width, height, 1, black, white);
    // Selected before the window is mapped, or the first MapNotify and Expose could be missed, and
    // with them the focus and the first painting.
    XSelectInput(dpy_, window_, ExposureMask | KeyPressMask | StructureNotifyMask | FocusChangeMask);
    const int by = static_cast<int>(height - button_h - 20);
    const int gap = 20;
    // The buttons sit 10 pixels either side of the middle: for a width of 540 and 80-pixel
    // buttons, Yes starts at 180 and No at 280.
    const int yes_x = static_cast<int>(width / 2) - gap / 2 - static_cast<int>(button_w);
    const int no_x = static_cast<int>(width / 2) + gap / 2;
    yes_ = XCreateSimpleWindow(dpy_, window_, yes_x, by, button_w, button_h, 1, black, white);
    // The default button has the heavier frame.
    no_ = XCreateSimpleWindow(dpy_, window_, no_x, by, button_w, button_h, 3, black, white);
    // Each button is a window of its own, so an event's window tells which one was hit. Clicks
    // beside the buttons are not selected on the parent and do nothing.
    for (Window b : {yes_, no_}) XSelectInput(dpy_, b, ExposureMask | ButtonPressMask | ButtonReleaseMask);
    // This sets only the window's name property; the visible label is drawn by paint().
    XStoreName(dpy_, yes_, "Yes");
    XStoreName(dpy_, no_, "No");
    button_w_ = button_w;
    button_h_ = button_h;

    XStoreName(dpy_, window_, std::string(kConsentTitle).c_str());
    Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    // XStoreName above sets the older WM_NAME; this property carries the title explicitly as UTF-8
    // for window managers that follow EWMH.
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kConsentTitle.data()), static_cast<int>(kConsentTitle.size()));
    Atom dialog = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    // For format 32 Xlib reads an array of long whatever the platform's word size, which is why an
    // Atom variable can be passed as it is.
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&dialog), 1);
    Atom above = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
    // Written before mapping because a window manager reads the initial state from this property;
    // once the window is mapped, a change has to be requested with a message to the root window.
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&above), 1);
    delete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    // With this protocol the close button sends a ClientMessage, which run() turns into Deny,
    // instead of the window manager cutting the connection.
    XSetWMProtocols(dpy_, window_, &delete_, 1);

    draw_ = XftDrawCreate(dpy_, window_, visual_, colormap_);
    yes_draw_ = XftDrawCreate(dpy_, yes_, visual_, colormap_);
    no_draw_ = XftDrawCreate(dpy_, no_, visual_, colormap_);
    // Mapping the children first lets them appear together with the parent.
    XMapSubwindows(dpy_, window_);
    XMapRaised(dpy_, window_);
    XFlush(dpy_);
    return true;
  }

  // The answer, or NoAnswer when the time is up.
  ConsentAnswer run(Clock::time_point deadline) {
    // Whether the latest left press was on Yes. Allow needs both the press and the release there,
    // so a button pressed elsewhere and let go over Yes does not consent.
    bool yes_pressed = false;
    for (;;) {
      // The queue is emptied before each poll: Xlib may already have read events off the
      // connection, and poll() would not report those. XPending also sends requests still waiting
      // in the output buffer.
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        switch (e.type) {
          case MapNotify:
            // Focus is set only once the window is mapped, because the server refuses it with an
            // error for a window that is not viewable.
            if (e.xmap.window == window_) XSetInputFocus(dpy_, window_, RevertToParent, CurrentTime);
            break;
          case Expose:
            // A count above 0 announces further Expose events of the same series; paint() redraws
            // the whole text, so once at the end is enough.
            if (e.xexpose.count == 0) paint(e.xexpose.window);
            break;
          case KeyPress: {
            // Index 0 is the key without modifiers, so Shift+Enter refuses too. No key gives
            // Allow.
            KeySym key = XLookupKeysym(&e.xkey, 0);
            // Enter takes the default button, which is No.
            if (key == XK_Return || key == XK_KP_Enter || key == XK_Escape) return ConsentAnswer::Deny;
            break;
          }
          case ButtonPress:
            if (e.xbutton.button == Button1) yes_pressed = e.xbutton.window == yes_;
            break;
          case ButtonRelease:
            // Releasing another button, or a wheel step, leaves a left press in progress
            // untouched.
            if (e.xbutton.button != Button1) break;
            // From press to release the server reports the pointer to the window that was pressed,
            // even when it has moved off. The window alone is therefore not enough: inside() lets
            // the user drag away from Yes to back out.
            if (inside(e.xbutton) && e.xbutton.window == yes_ && yes_pressed) return ConsentAnswer::Allow;
            if (inside(e.xbutton) && e.xbutton.window == no_) return ConsentAnswer::Deny;
            yes_pressed = false;
            break;
          case ClientMessage:
            if (static_cast<Atom>(e.xclient.data.l[0]) == delete_) return ConsentAnswer::Deny;
            break;
          case DestroyNotify:
            if (e.xdestroywindow.window == window_) {
              // The id is no longer valid; 0 keeps the destructor from destroying the window
              // again.
              window_ = 0;
              return ConsentAnswer::Deny;
            }
            break;
          default:
            break;
        }
      }
      // Checked after the queue is drained, so an answer that had already arrived counts even if
      // the time has just run out. The poll lasts at most 250 ms, and its result is ignored since
      // a timeout, a signal and new input all lead back to the top.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ConsentAnswer::NoAnswer;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 250)));
    }
  }

 private:
  // The advance width in pixels, where following text would start, not the inked area. A negative
  // advance becomes 0, as the cast would turn it into a huge width.
  unsigned text_extent(std::string_view text) {
    XGlyphInfo info{};
    XftTextExtentsUtf8(dpy_, font_, reinterpret_cast<const FcChar8*>(text.data()), static_cast<int>(text.size()),
                       &info);
    return info.xOff > 0 ? static_cast<unsigned>(info.xOff) : 0;
  }

  // Coordinates are relative to the button and the far edge is excluded: for a width of 80, x from
  // 0 to 79 is inside.
  bool inside(const XButtonEvent& b) const {
    return b.x >= 0 && b.y >= 0 && static_cast<unsigned>(b.x) < button_w_ && static_cast<unsigned>(b.y) < button_h_;
  }

  // `y` is the baseline, not the top of the text; the callers add the ascent for that.
  void draw_text(XftDraw* d, int x, int y, std::string_view text) {
    XftDrawStringUtf8(d, &text_color_, font_, x, y, reinterpret_cast<const FcChar8*>(text.data()),
                      static_cast<int>(text.size()));
  }

  void paint(Window w) {
    const int line_height = font_->ascent + font_->descent + 2;
    if (w == window_) {
      int y = 20 + font_->ascent;
      for (const auto& line : lines_) {
        draw_text(draw_, 20, y, line);
        y += line_height;
      }
    } else if (w == yes_ || w == no_) {
      std::string_view label = w == yes_ ? "Yes" : "No";
      const int x = (static_cast<int>(button_w_) - static_cast<int>(text_extent(label))) / 2;
      // Centres ascent and descent together: height 34, ascent 14 and descent 4 give a baseline of
      // 22, so the text covers 8 to 26 with 8 pixels free above and below.
      const int y = (static_cast<int>(button_h_) + font_->ascent - font_->descent) / 2;
      draw_text(w == yes_ ? yes_draw_ : no_draw_, x, y, label);
    }
    XFlush(dpy_);
  }

  Display* dpy_;
  Visual* visual_ = nullptr;
  Colormap colormap_ = 0;
  XftFont* font_ = nullptr;
  XftColor text_color_{};
  bool text_color_ok_ = false;
  XftDraw* draw_ = nullptr;
  XftDraw* yes_draw_ = nullptr;
  XftDraw* no_draw_ = nullptr;
  Window window_ = 0, yes_ = 0, no_ = 0;
  Atom delete_ = 0;
  unsigned button_w_ = 0, button_h_ = 0;
  std::vector<std::string> lines_;
};

// A locked screen: the screen saver runs and another client holds the keyboard, as a locker
// does. The screen saver alone is a blank screen that a touch ends; a grab alone may be a menu.
bool screen_locked(Display* dpy) {
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(dpy, &event_base, &error_base)) return false;
  const Window root = DefaultRootWindow(dpy);
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return false;
  // The state is looked at only when the query succeeded; a failed one counts as not locked.
  const bool saver_on = XScreenSaverQueryInfo(dpy, root, info) != 0 && info->state == ScreenSaverOn;
  XFree(info);
  if (!saver_on) return false;
  // The grab is only a probe: if it succeeds, no other client holds the keyboard, and it is given
  // back at once.
  const int grab = XGrabKeyboard(dpy, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (grab == GrabSuccess) XUngrabKeyboard(dpy, CurrentTime);
  XSync(dpy, False);
  // Other refusals say nothing about another client's grab and count as not locked.
  return grab == AlreadyGrabbed || grab == GrabFrozen;
}

// Nobody to ask: no box, and the answer only when the dialog's time would have run out.
void wait_until(Display* dpy, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min<long long>(left, 250)));
    // Events are read and dropped; a lost display ends the process through the handler.
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
    }
  }
}

// Rounds up to whole seconds for the text: 60000 gives 60 and 1500 gives 2. A negative limit gives
// 0 instead of wrapping in the unsigned result.
unsigned limit_seconds(std::chrono::milliseconds limit) {
  auto s = (limit.count() + 999) / 1000;
  return static_cast<unsigned>(std::max<long long>(s, 0));
}

}  // namespace

// The newlines split this into five lines in Dialog::open, two of them empty.
std::string consent_text(std::uint32_t controller_id, std::string_view controller_name, unsigned seconds) {
  return fmt::format(
      "{} (ID {}) wants to control this computer.\n\nAllow remote control?\n\nThe request is rejected automatically "
      "after {} seconds.",
      controller_name, common::format_point_id(controller_id), seconds);
}

int run_consent_dialog(std::chrono::milliseconds limit) {
  // Taken first, so that reading the text and connecting to the display count against the limit.
  const auto deadline = Clock::now() + limit;
  std::string text;
  char chunk[4096];
  // Reads until the end of the input, so the service has to close its end of the pipe before a box
  // appears. After short reads the last chunk can pass the maximum, for example 100 + 4 * 4096 =
  // 16484, and the excess is cut below.
  while (text.size() < kMaxConsentText) {
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxConsentText) text.resize(kMaxConsentText);
  // Before the display is opened: its set-up is the first thing that can fail.
  XSetErrorHandler(on_error);
  // Together the two handlers replace Xlib's defaults: a protocol error is ignored and the prompt
  // goes on, while a lost connection still produces an answer line.
  XSetIOErrorHandler(on_io_error);
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    write_answer(kUnreachable, "");
    return 0;
  }
  if (screen_locked(dpy)) {
    wait_until(dpy, deadline);
    write_answer(kNoAnswer, "the screen is locked");
    return 0;
  }
  ConsentAnswer answer = ConsentAnswer::NoAnswer;
  // Tells a box that never appeared from one that timed out: both answer N, but only the first
  // gives a reason, and the service logs only when there is one.
  bool shown = false;
  {
    Dialog dialog(dpy);
    shown = dialog.open(text);
    if (shown) answer = dialog.run(deadline);
  }
  if (!shown) {
    write_answer(kNoAnswer, "the dialog could not be shown");
    return 0;
  }
  write_answer(answer == ConsentAnswer::Allow ? kAllow : answer == ConsentAnswer::Deny ? kDeny : kNoAnswer, "");
  return 0;
}

// An empty result means that nobody could be asked, and await_consent then holds its reply back
// until the limit. NoAnswer means that a prompt was attempted and failed or ran out of time; it is
// passed on without further delay.
std::optional<ConsentAnswer> prompt_console_user(std::uint32_t controller_id, const std::string& controller_name,
                                                 const ConsentConfig& config) {
  const auto start = Clock::now();
  auto console = find_console_display(config.x11_socket_dir);
  // A console served by root is the sign-in screen: nobody signed in to ask.
  if (!console || console->uid == 0) return std::nullopt;
  auto ids = account_ids(console->uid);
  if (!ids) return std::nullopt;
  std::filesystem::path program;
  if (config.dialog_program) {
    program = *config.dialog_program;
  } else {
    std::error_code ec;
    program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
  }

  ChildSpec plan;
  plan.program = program;
  // For the default limit the arguments are "--consent-prompt" and "60000".
  plan.args = {std::string(kConsentPromptOption), std::to_string(config.limit.count())};
  plan.env = console_client_environment(*console, config.home_override);
  plan.ids = std::move(*ids);
  plan.own_network = true;
  auto child = spawn_piped(std::move(plan));
  if (!child) {
    // Without pipes nothing was attempted, so this counts as nobody to ask; a program that failed
    // to start is a failed prompt.
    if (!child.error().started) return std::nullopt;
    core::log::warn(kConsentTarget, "authorization prompt failed: {}", child.error().error.text());
    return ConsentAnswer::NoAnswer;
  }
  // The text is far below a pipe's buffer: the write never waits for the child.
  auto text = consent_text(controller_id, controller_name, limit_seconds(config.limit));
  // The same bound as in run_consent_dialog. It also keeps a very long controller name from making
  // the single write below too large.
  if (text.size() > kMaxConsentText) text.resize(kMaxConsentText);
  (void)::fcntl(child->input, F_SETFL, O_NONBLOCK);
  (void)!::write(child->input, text.data(), text.size());
  ::close(child->input);

  // The answer line, until the dialog's own limit and a little more have passed.
  auto answer = read_answer_line(child->output, start + config.limit + config.grace);
  ::close(child->output);
  // Done with it either way: an answered dialog ends by itself, anything else is ended here.
  if (!answer.answered || !child->child.wait_for(std::chrono::milliseconds(1000))) (void)child->child.kill();
  if (!answer.answered) {
    // The output was closed before a whole line came, so the dialog ended early and nobody is
    // taken as asked. Otherwise it was still silent at the deadline.
    if (answer.ended) {
      core::log::warn(kConsentTarget, "authorization prompt failed: the dialog ended without an answer");
      return std::nullopt;
    }
    core::log::warn(kConsentTarget, "authorization prompt failed: the dialog did not answer in time");
    return ConsentAnswer::NoAnswer;
  }
  const std::string& line = answer.text;
  // The min keeps substr from throwing on a short line: "A" gives an empty reason, "N the screen
  // is locked" gives "the screen is locked".
  std::string_view reason = std::string_view(line).substr(std::min<std::size_t>(line.size(), 2));
  // The dialog runs as the user: an empty line is one more answer that means nothing.
  switch (line.empty() ? '\0' : line.front()) {
    case kAllow:
      return ConsentAnswer::Allow;
    case kDeny:
      return ConsentAnswer::Deny;
    case kUnreachable:
      // A display socket without a server that lets the user in: nobody can be asked.
      core::log::warn(kConsentTarget, "authorization prompt failed: the display {} cannot be reached", console->display);
      return std::nullopt;
    default:
      // Unknown letters end up here as well, so nothing but a leading A allows control. The reason
      // is text from the user's process and is logged only when it is valid UTF-8.
      if (!reason.empty() && common::is_valid_utf8(reason))
        core::log::warn(kConsentTarget, "authorization prompt failed: {}", reason);
      return ConsentAnswer::NoAnswer;
  }
}

boost::asio::awaitable<ConsentAnswer> await_consent(std::uint32_t controller_id, std::string controller_name,
                                                    ConsentConfig config) {
  // Taken before the job is queued, so time spent waiting for a pool thread counts towards the
  // limit.
  const auto start = Clock::now();
  // The job owns copies of what it needs; `config` is copied rather than moved because its limit
  // is used again after the prompt.
  std::move_only_function<std::optional<ConsentAnswer>()> job = [controller_id, name = std::move(controller_name),
                                                                 config] {
    return prompt_console_user(controller_id, name, config);
  };
  auto result = co_await core::daemon::run_blocking<std::optional<ConsentAnswer>>(std::move(job));
  // Two layers: the outer one is empty when the job gave no result, the inner one when nobody
  // could be asked. Both lead to the timer below.
  if (result && *result) co_return **result;
  // Nobody to ask: answer no sooner than the dialog would have timed out.
  auto executor = co_await boost::asio::this_coro::executor;
  // An absolute time: if the prompt already took longer than the limit, the timer expires at once.
  boost::asio::steady_timer timer(executor, start + config.limit);
  boost::system::error_code ec;
  // The error goes into `ec` instead of being thrown; a cancelled wait ends in NoAnswer like a
  // finished one.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return ConsentAnswer::NoAnswer;
}

}  // namespace orvel::service
