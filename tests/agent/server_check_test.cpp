// The agent talks only to the X server of the user the service checked: a connection that
// another user's process answers is dropped before it is used.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "harness.hpp"
#include "orvel-agent/x11/capture.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace orvel::agent::test {
namespace {

TEST(XServerCheck, OnlyTheExpectedUsersServerIsUsed) {
  Xvfb x;  // served by this process's user
  ASSERT_FALSE(x.display().empty());
  ::setenv("DISPLAY", x.display().c_str(), 1);
  struct Case {
    const char* what;
    std::optional<std::string> expected;
    bool served;
  };
  for (const Case& c : {Case{"nobody named", std::nullopt, true},
                        Case{"the server's own user", std::to_string(::geteuid()), true},
                        Case{"another user", std::to_string(::geteuid() + 65534), false},
                        Case{"a name that is no number", "root", false}}) {
    SCOPED_TRACE(c.what);
    if (c.expected)
      ::setenv("ORVEL_DISPLAY_UID", c.expected->c_str(), 1);
    else
      ::unsetenv("ORVEL_DISPLAY_UID");
    std::atomic<bool> lost{false};
    Display* dpy = x11::open_display(lost);
    EXPECT_EQ(dpy != nullptr, c.served);
    if (dpy) x11::close_display(dpy, lost);
  }
  ::unsetenv("ORVEL_DISPLAY_UID");
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace orvel::agent::test
