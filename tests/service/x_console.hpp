// A console display for tests: an Xvfb of the test's own, and the person in front of it who
// answers the consent dialog with XTest. Include it last: Xlib's macros clash with other headers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvel-service/child_process.hpp"
#include "orvel-service/consent_x11.hpp"
#include "service/desk_user.hpp"
#include "service/harness.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace orvel::service {

using test::Clock;
using namespace std::chrono_literals;

// An Xvfb on a free display number, served by a user of its own (a root-served console is the
// sign-in screen), stopped by pid.
class Xvfb {
 public:
  explicit Xvfb(const std::vector<std::string>& extra_args = {}) {
    if (!user_.ok()) return;
    auto ids = account_ids(user_.uid());
    int fds[2];
    if (!ids || ::pipe2(fds, O_CLOEXEC) != 0) return;
    ChildSpec plan;
    plan.program = "/usr/bin/Xvfb";
    plan.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
    plan.args.insert(plan.args.end(), extra_args.begin(), extra_args.end());
    plan.env = user_environment(user_.uid(), {});
    plan.ids = std::move(*ids);
    plan.stdout_fd = fds[1];
    if (auto child = spawn_child(plan)) child_.emplace(std::move(*child));
    ::close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + 20s;
    while (child_ && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() { stop(); }
  void stop() {
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);  // it removes its socket and lock
    if (!child_->wait_for(5s)) (void)child_->kill();
    child_.reset();
  }
  const std::string& display() const { return display_; }
  uid_t uid() const { return user_.uid(); }
  // As a crash leaves it: the socket file and the lock stay, nobody serves them.
  void crash() {
    if (!child_) return;
    (void)child_->kill();
    child_.reset();
  }

 private:
  DeskUser user_;
  std::optional<Child> child_;
  std::string display_;
};

inline std::optional<std::string> name_of(Display* dpy, Window w) {
  char* name = nullptr;
  if (!XFetchName(dpy, w, &name) || !name) return std::nullopt;
  std::string text(name);
  XFree(name);
  return text;
}

inline std::optional<Window> child_named(Display* dpy, Window parent, std::string_view wanted) {
  Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy, parent, &root, &up, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned i = 0; i < count && !found; ++i)
    if (name_of(dpy, children[i]) == wanted) found = children[i];
  if (children) XFree(children);
  return found;
}

// The person at the console: sees the dialog, presses keys and clicks its buttons.
class Person {
 public:
  explicit Person(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Person() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // The dialog, once it is mapped and has the keyboard.
  std::optional<Window> wait_dialog(Clock::duration limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (auto w = child_named(dpy_, DefaultRootWindow(dpy_), kConsentTitle)) {
        XWindowAttributes a{};
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(dpy_, &focus, &revert);
        if (XGetWindowAttributes(dpy_, *w, &a) && a.map_state == IsViewable && focus == *w) return w;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool dialog_shown() { return child_named(dpy_, DefaultRootWindow(dpy_), kConsentTitle).has_value(); }

  void press(KeySym key) {
    KeyCode code = XKeysymToKeycode(dpy_, key);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
  }
  void click(Window dialog, std::string_view button) {
    auto b = child_named(dpy_, dialog, button);
    ASSERT_TRUE(b) << button;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy_, *b, DefaultRootWindow(dpy_), 5, 5, &x, &y, &child);
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

}  // namespace orvel::service
