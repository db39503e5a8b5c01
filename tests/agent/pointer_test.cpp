// The pointer as the controller is told it: hidden while an application hides it.
#include <gtest/gtest.h>

#include "harness.hpp"

// After our headers: Xlib's macros clash with their names.
#include <X11/Xlib.h>

namespace orvel::agent::test {
namespace {

namespace session = common::session;

// The visibility of the next Cursor message that reports `visible`, skipping others.
bool reported(ServiceEnd& end, bool visible, Clock::duration limit = 10s) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    auto c = end.next_of<session::Cursor>(deadline - Clock::now());
    if (!c) return false;
    if (c->visible == visible) return true;
  }
  return false;
}

TEST(PointerVisibility, AnEmptyCursorOverAWindowHidesThePointer) {
  Xvfb x(640, 480);
  ASSERT_TRUE(x.running());
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(dpy);
  const Window root = DefaultRootWindow(dpy);
  // A window on the left half whose cursor has no visible pixel, as players and games make.
  const Window w = XCreateSimpleWindow(dpy, root, 0, 0, 320, 480, 0, 0, 0);
  const char bits[1] = {0};
  const Pixmap empty = XCreateBitmapFromData(dpy, w, bits, 1, 1);
  XColor black{};
  const Cursor blank = XCreatePixmapCursor(dpy, empty, empty, &black, &black, 0, 0);
  XDefineCursor(dpy, w, blank);
  XMapWindow(dpy, w);
  XWarpPointer(dpy, None, root, 0, 0, 0, 0, 500, 200);
  XSync(dpy, False);

  ServiceEnd end(x.display());
  ASSERT_TRUE(end.connected());
  end.start();
  EXPECT_TRUE(reported(end, true)) << "outside the window";
  XWarpPointer(dpy, None, root, 0, 0, 0, 0, 100, 200);
  XSync(dpy, False);
  EXPECT_TRUE(reported(end, false)) << "over the window";
  XWarpPointer(dpy, None, root, 0, 0, 0, 0, 500, 200);
  XSync(dpy, False);
  EXPECT_TRUE(reported(end, true)) << "out again";
  XFreeCursor(dpy, blank);
  XFreePixmap(dpy, empty);
  XCloseDisplay(dpy);
}

}  // namespace
}  // namespace orvel::agent::test
