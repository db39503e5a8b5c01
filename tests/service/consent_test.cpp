// The consent dialog on a real Xvfb, answered with XTest as a person at the console would.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "orvel-service/consent_x11.hpp"
#include "orvel-service/platform_linux.hpp"
#include "service/harness.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

extern char** environ;

namespace orvel::service {
namespace {

using core::daemon::ConsentAnswer;
using test::Clock;
using namespace std::chrono_literals;

// An Xvfb on a free display number, killed by pid.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24",
                                  "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + 20s;
    while (pid_ > 0 && Clock::now() < deadline) {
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
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

std::optional<std::string> name_of(Display* dpy, Window w) {
  char* name = nullptr;
  if (!XFetchName(dpy, w, &name) || !name) return std::nullopt;
  std::string text(name);
  XFree(name);
  return text;
}

std::optional<Window> child_named(Display* dpy, Window parent, std::string_view wanted) {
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

class Consent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ::setenv("ORVEL_CONSOLE_DISPLAY", x.display().c_str(), 1);
    config.home_override = dirs.root;  // no cookie: Xvfb lets local clients in
  }
  void TearDown() override { ::unsetenv("ORVEL_CONSOLE_DISPLAY"); }

  std::future<std::optional<ConsentAnswer>> ask(std::chrono::milliseconds limit = 30s) {
    config.limit = limit;
    return std::async(std::launch::async, [c = config] { return prompt_console_user(12345678, "Anna Åberg", c); });
  }

  Xvfb x;
  test::TempDirs dirs;
  ConsentConfig config;
};

TEST_F(Consent, TextNamesTheControllerAndTheLimit) {
  EXPECT_EQ(consent_text(12345678, "Anna Åberg", 60),
            "Anna Åberg (ID 012 345 678) wants to control this computer.\n\nAllow remote control?\n\n"
            "The request is rejected automatically after 60 seconds.");
}

TEST_F(Consent, EnterAndEscapeRefuseOnlyYesAllows) {
  struct Case {
    const char* what;
    std::function<void(Person&, Window)> act;
    ConsentAnswer expected;
  };
  const Case cases[] = {
      {"Enter takes the default button, No", [](Person& p, Window) { p.press(XK_Return); }, ConsentAnswer::Deny},
      {"Escape", [](Person& p, Window) { p.press(XK_Escape); }, ConsentAnswer::Deny},
      {"a stray key", [](Person& p, Window) { p.press(XK_y); p.press(XK_space); p.press(XK_Return); },
       ConsentAnswer::Deny},
      {"clicking No", [](Person& p, Window w) { p.click(w, "No"); }, ConsentAnswer::Deny},
      {"clicking Yes", [](Person& p, Window w) { p.click(w, "Yes"); }, ConsentAnswer::Allow},
  };
  Person person(x.display());
  ASSERT_TRUE(person.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = ask();
    auto dialog = person.wait_dialog();
    ASSERT_TRUE(dialog);
    c.act(person, *dialog);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.expected);
    EXPECT_FALSE(person.dialog_shown());
  }
}

TEST_F(Consent, NoAnswerWhenTheLimitPasses) {
  Person person(x.display());
  ASSERT_TRUE(person.ok());
  const auto start = Clock::now();
  auto answer = ask(1500ms);
  ASSERT_TRUE(person.wait_dialog());
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), ConsentAnswer::NoAnswer);
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_FALSE(person.dialog_shown());
}

TEST_F(Consent, NobodyToAskAnswersNoAnswerOnlyAfterTheLimit) {
  // Through the platform, as the session asks: no display socket for that number.
  ::setenv("ORVEL_CONSOLE_DISPLAY", ":4711", 1);
  PlatformConfig pc;
  pc.consent.limit = 1200ms;
  auto platform = std::make_shared<LinuxPlatform>(core::os::Registry(dirs.reg), pc);
  boost::asio::io_context io;
  const auto start = Clock::now();
  auto answer = boost::asio::co_spawn(io, platform->ask_consent(1, "x"), boost::asio::use_future);
  io.run();
  EXPECT_EQ(answer.get(), ConsentAnswer::NoAnswer);
  EXPECT_GE(Clock::now() - start, 1200ms);

  // A display that vanished while asking: the answer is NoAnswer, not a crash.
  ::setenv("ORVEL_CONSOLE_DISPLAY", x.display().c_str(), 1);
  auto pending = ask(20s);
  {
    Person person(x.display());
    ASSERT_TRUE(person.wait_dialog());
  }
  x.stop();
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(pending.get(), ConsentAnswer::NoAnswer);
}

}  // namespace
}  // namespace orvel::service

// Fontconfig keeps a parsed pattern of the first font lookup for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
