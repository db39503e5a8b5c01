// The consent dialog on a real Xvfb, answered with XTest as a person at the console would, and
// on displays that misbehave.
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "orvel-service/consent_x11.hpp"
#include "orvel-service/platform_linux.hpp"
#include "service/clean_child.hpp"
#include "service/display_squatter.hpp"
#include "service/fake_x_server.hpp"
#include "service/harness.hpp"

// Last: Xlib's macros (None, Bool, Status) clash with names in the headers above.
#include "service/x_console.hpp"

namespace orvel::service {
namespace {

using core::daemon::ConsentAnswer;
using test::Clock;
using namespace std::chrono_literals;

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

// The dialog's process: the service program itself, the console user's, with nothing of the
// service.
TEST_F(Consent, DialogRunsAsTheConsoleUserWithACleanStart) {
  config.dialog_program = test::service_program();
  Person person(x.display());
  ASSERT_TRUE(person.ok());
  std::future<std::optional<ConsentAnswer>> answer;
  {
    test::ServiceLikeThread service_like(dirs.root / "marker");
    ASSERT_TRUE(service_like.ok());
    answer = ask();  // its thread starts with this thread's mask
  }
  ASSERT_TRUE(person.wait_dialog());
  std::optional<pid_t> dialog;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto cmdline = test::read_text(entry.path() / "cmdline");
    if (cmdline.find(std::string(kConsentPromptOption)) != std::string::npos &&
        test::status_field(std::stoi(entry.path().filename().string()), "PPid") == std::to_string(::getpid()))
      dialog = std::stoi(entry.path().filename().string());
  }
  ASSERT_TRUE(dialog);
  test::expect_clean(*dialog, true);  // its one socket is the display
  const auto uid = std::to_string(x.uid());
  EXPECT_EQ(test::status_field(*dialog, "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  person.press(XK_Escape);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), ConsentAnswer::Deny);
}

TEST_F(Consent, NoAnswerWhenTheLimitPasses) {
  Person person(x.display());
  ASSERT_TRUE(person.ok());
  const auto start = Clock::now();
  // Whether the dialog is seen within the limit depends on the machine's load: only the end is
  // looked at.
  auto answer = ask(1500ms);
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answer.get(), ConsentAnswer::NoAnswer);
  EXPECT_GE(Clock::now() - start, 1500ms);
  EXPECT_FALSE(person.dialog_shown());
}

// A locker holds the console: the screen saver runs and another client has the keyboard. Nobody
// is asked: no box, and NoAnswer only once the limit has passed. The screen saver alone is a
// blank screen that the next touch ends, and the box comes.
TEST_F(Consent, ALockedScreenIsNobodyToAsk) {
  Person person(x.display());
  ASSERT_TRUE(person.ok());
  std::unique_ptr<Display, int (*)(Display*)> locker(XOpenDisplay(x.display().c_str()), XCloseDisplay);
  ASSERT_TRUE(locker);
  ASSERT_EQ(XGrabKeyboard(locker.get(), DefaultRootWindow(locker.get()), False, GrabModeAsync, GrabModeAsync,
                          CurrentTime),
            GrabSuccess);
  XForceScreenSaver(locker.get(), ScreenSaverActive);
  XSync(locker.get(), False);
  const auto start = Clock::now();
  auto answer = ask(2s);
  while (answer.wait_for(50ms) != std::future_status::ready) {
    ASSERT_FALSE(person.dialog_shown());
    ASSERT_LT(Clock::now() - start, 20s);
  }
  EXPECT_EQ(answer.get(), ConsentAnswer::NoAnswer);
  EXPECT_GE(Clock::now() - start, 2s);

  XUngrabKeyboard(locker.get(), CurrentTime);
  XForceScreenSaver(locker.get(), ScreenSaverActive);
  XSync(locker.get(), False);
  auto unlocked = ask();
  auto dialog = person.wait_dialog();
  ASSERT_TRUE(dialog);
  person.press(XK_Escape);
  ASSERT_EQ(unlocked.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(unlocked.get(), ConsentAnswer::Deny);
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

// A display that hangs up after the set-up, or never answers it: no answer within the limit and
// its grace, and the next prompt is shown as usual.
TEST_F(Consent, MisbehavingDisplaysGiveNoAnswerInTimeAndTheNextPromptWorks) {
  using Mode = test::FakeXServer::Mode;
  const struct {
    const char* what;
    Mode mode;
  } cases[] = {{"set-up, then closed", Mode::SetUpThenClose}, {"never answers", Mode::NeverAnswer}};
  Person person(x.display());
  ASSERT_TRUE(person.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::FakeXServer fake(c.mode, x.uid());
    ASSERT_TRUE(fake.ok());
    ::setenv("ORVEL_CONSOLE_DISPLAY", fake.display().c_str(), 1);
    config.limit = 2s;
    config.grace = 1s;
    // Not std::async: a prompt that never returns must not hold the test at its end.
    auto done = std::make_shared<std::promise<std::optional<ConsentAnswer>>>();
    auto answer = done->get_future();
    std::thread([done, c = config] { done->set_value(prompt_console_user(1, "x", c)); }).detach();
    ASSERT_EQ(answer.wait_for(3s + 2s), std::future_status::ready);
    EXPECT_EQ(answer.get(), ConsentAnswer::NoAnswer);

    ::setenv("ORVEL_CONSOLE_DISPLAY", x.display().c_str(), 1);
    auto next = ask();
    auto dialog = person.wait_dialog();
    ASSERT_TRUE(dialog);
    person.click(*dialog, "Yes");
    ASSERT_EQ(next.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(next.get(), ConsentAnswer::Allow);
  }
}

// Another local user who holds the display's abstract name and TCP port hears nothing from the
// dialog: neither while the console's server listens on its path socket alone, nor once that
// server has gone and left its socket behind.
TEST(ConsentOnASquattedDisplay, TheDialogReachesOnlyTheCheckedSocket) {
  // A number whose files and addresses are free: the squatter holds the addresses from the start.
  std::optional<test::DisplaySquatter> squatter;
  unsigned number = 0;
  for (unsigned i = 0; i < 100 && !(squatter && squatter->ok()); ++i) {
    number = 300 + (static_cast<unsigned>(::getpid()) + i) % 100;
    const auto n = std::to_string(number);
    if (std::filesystem::exists("/tmp/.X11-unix/X" + n) || std::filesystem::exists("/tmp/.X" + n + "-lock")) continue;
    squatter.emplace(number, 65534);
  }
  ASSERT_TRUE(squatter && squatter->ok());
  Xvfb x({":" + std::to_string(number), "-nolisten", "local"});
  ASSERT_EQ(x.display(), ":" + std::to_string(number)) << "Xvfb did not start";
  struct Leftovers {
    unsigned n;
    ~Leftovers() {
      std::error_code ec;
      std::filesystem::remove("/tmp/.X11-unix/X" + std::to_string(n), ec);
      std::filesystem::remove("/tmp/.X" + std::to_string(n) + "-lock", ec);
      ::unsetenv("ORVEL_CONSOLE_DISPLAY");
    }
  } leftovers{number};
  test::TempDirs dirs;
  ::setenv("ORVEL_CONSOLE_DISPLAY", x.display().c_str(), 1);
  ConsentConfig config;
  config.home_override = dirs.root;
  // The person at the console connects before the squatter listens, and is gone before the server.
  {
    Person person(x.display());
    ASSERT_TRUE(person.ok());
    ASSERT_TRUE(squatter->listen());
    config.limit = 20s;
    auto answer = std::async(std::launch::async, [c = config] { return prompt_console_user(1, "x", c); });
    ASSERT_TRUE(person.wait_dialog()) << "the dialog did not reach the console";
    person.press(XK_Escape);
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answer.get(), ConsentAnswer::Deny);
    EXPECT_EQ(squatter->connections(), 0);
  }

  x.crash();
  config.limit = 3s;
  config.grace = 1s;
  auto done = std::make_shared<std::promise<std::optional<ConsentAnswer>>>();
  auto stale = done->get_future();
  std::thread([done, c = config] { done->set_value(prompt_console_user(1, "x", c)); }).detach();
  ASSERT_EQ(stale.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stale.get(), std::nullopt) << "nobody serves the console's socket: nobody to ask";
  EXPECT_EQ(squatter->connections(), 0);
}

// A console served by root is the sign-in screen: nobody is asked, and nothing talks to it.
TEST_F(Consent, RootServedConsoleIsNobodyToAsk) {
  test::FakeXServer greeter(test::FakeXServer::Mode::NeverAnswer, 0);
  ASSERT_TRUE(greeter.ok());
  ::setenv("ORVEL_CONSOLE_DISPLAY", greeter.display().c_str(), 1);
  config.limit = 20s;
  auto done = std::make_shared<std::promise<std::optional<ConsentAnswer>>>();
  auto answer = done->get_future();
  std::thread([done, c = config] { done->set_value(prompt_console_user(1, "x", c)); }).detach();
  ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(answer.get(), std::nullopt);
}

}  // namespace
}  // namespace orvel::service

// Fontconfig keeps a parsed pattern of the first font lookup for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
