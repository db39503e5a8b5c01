// The controller's pointer, wheel and keys as a client of the same display sees them, and
// nothing left pressed however the session ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "harness.hpp"
#include "orvel-agent/x11/input.hpp"

// After our headers: Xlib's macros clash with their names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace orvel::agent::test {
namespace {

using common::Button;
using common::SessionMessage;
namespace session = common::session;

// Checks how the agent turns the controller's input into X events. The mapping functions are
// called directly first; the fixture's tests then send session messages through a ServiceEnd and
// look at the result with a Watcher, a separate client of the same Xvfb. The Watcher asks the
// server for the pointer and the pressed keys, and collects button events on a window of its own.
// started() must have seen the monitors before input is sent, because positions are scaled to the
// captured rectangles. The last tests end the session in several ways and restart the server under
// a running agent.
TEST(InputMapping, PointerPixel) {
  struct Case { ScreenRect rect; std::uint16_t x, y; std::int32_t root_w, root_h; x11::Pixel pixel; };
  // A coordinate from 0 to 65535 is spread over the width less one, and the fraction is dropped:
  // 32768 * 1919 / 65535 is 959.5, so 959. The rectangle's origin is added and the result is held
  // inside the root: 1800 + 399 = 2199 becomes 1919.
  const Case cases[] = {
      {{0, 0, 1920, 1080}, 65535, 65535, 1920, 1080, {1919, 1079}},
      {{0, 0, 1920, 1080}, 0, 0, 1920, 1080, {0, 0}},
      {{0, 0, 1920, 1080}, 32768, 16384, 1920, 1080, {959, 269}},
      {{960, 100, 960, 980}, 65535, 0, 1920, 1080, {1919, 100}},
      {{500, 400, 0, 1}, 65535, 65535, 1920, 1080, {500, 400}},  // zero or one pixel: the origin
      {{500, 400, 1, 0}, 12345, 777, 1920, 1080, {500, 400}},
      {{-100, -50, 200, 100}, 0, 0, 1920, 1080, {0, 0}},  // left of and above the root: clamped
      {{1800, 1000, 400, 400}, 65535, 65535, 1920, 1080, {1919, 1079}},
      {{0, 0, 0, 0}, 40000, 40000, 1920, 1080, {0, 0}},  // an empty map: the top-left corner
  };
  for (const auto& c : cases)
    EXPECT_EQ(x11::pointer_pixel(c.rect, c.x, c.y, c.root_w, c.root_h), c.pixel) << c.x << "," << c.y;
}

TEST(InputMapping, ButtonsWheelAndKeyNames) {
  // X numbers the middle button 2 and the right one 3. Buttons 4 to 7 stand for the wheel, which
  // is why the side buttons begin at 8.
  EXPECT_EQ(x11::x_button(Button::Left), 1u);
  EXPECT_EQ(x11::x_button(Button::Right), 3u);
  EXPECT_EQ(x11::x_button(Button::Middle), 2u);
  EXPECT_EQ(x11::x_button(Button::X1), 8u);
  EXPECT_EQ(x11::x_button(Button::X2), 9u);

  struct Wheel { std::int16_t dx, dy; std::vector<unsigned> clicks; };
  // 120 units make one click: 4 is up, 5 down, 6 left and 7 right. What is left over counts
  // towards the next step: 130 gives one click and keeps 10, and 110 more completes the second.
  const Wheel steps[] = {
      {-120, 120, {4, 6}},  // vertical first
      {0, 60, {}},
      {0, 60, {4}},  // the two halves make a notch
      {0, -240, {5, 5}},
      {130, 0, {7}},
      {110, 0, {7}},  // 10 kept from before
      {0, 0, {}},
  };
  // One object takes all the steps in order, since the expected clicks depend on the remainders of
  // the steps before.
  x11::WheelNotches wheel;
  for (const auto& s : steps) EXPECT_EQ(wheel.clicks(s.dx, s.dy), s.clicks) << s.dx << "," << s.dy;

  struct Key { std::uint16_t scancode; bool extended; std::optional<std::string_view> name; };
  // The extended flag selects another key for the same code: 0x48 is the arrow with it and the
  // keypad 8 without it. A pair that has no key gives no name.
  const Key keys[] = {{0x1E, false, "AC01"}, {0x1D, false, "LCTL"}, {0x1D, true, "RCTL"}, {0x48, true, "UP"},
                      {0x48, false, "KP8"},  {0x39, false, "SPCE"}, {0x7F, false, std::nullopt},
                      {0x1E, true, std::nullopt}};
  for (const auto& k : keys) EXPECT_EQ(x11::xkb_key_name(k.scancode, k.extended), k.name) << k.scancode;
}

// The test's own connection, with a window under the whole screen that sees the buttons.
class Watcher {
 public:
  // Without a display the object stays empty, so callers check dpy() before they use anything
  // else.
  explicit Watcher(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ButtonReleaseMask;
    window_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapWindow(dpy_, window_);
    // The window is in place on the server once this returns, so button events sent afterwards can
    // reach it.
    XSync(dpy_, False);
  }
  ~Watcher() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  Display* dpy() const { return dpy_; }

  // Asks the server for the current position in root coordinates, so no motion events have to be
  // selected or read.
  x11::Pixel pointer() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  // The core state has bits for buttons 1 to 5 only. Buttons 8 and 9 never show here and have to
  // be checked through their events.
  unsigned button_mask() {
    Window root, child;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }
  std::vector<int> pressed_keys() {
    char keys[32] = {};
    XQueryKeymap(dpy_, keys);
    std::vector<int> out;
    // The server returns one bit per keycode, lowest bit first: keycode 38 is bit 6 of byte 4. The
    // result ascends, so expected lists must be sorted too.
    for (int i = 0; i < 256; ++i)
      if (keys[i / 8] & (1 << (i % 8))) out.push_back(i);
    return out;
  }
  int keycode(const char* name) {
    XkbDescPtr xkb = XkbGetMap(dpy_, 0, XkbUseCoreKbd);
    // 0 means not found, which is unambiguous because X keycodes start at 8.
    int found = 0;
    if (xkb && XkbGetNames(dpy_, XkbKeyNamesMask, xkb) == Success) {
      for (int c = xkb->min_key_code; c <= xkb->max_key_code; ++c)
        if (strncmp(xkb->names->keys[c].name, name, XkbKeyNameLength) == 0) found = c;
    }
    if (xkb) XkbFreeKeyboard(xkb, 0, True);
    return found;
  }
  // Button events on the window, (button, pressed), as they came.
  std::vector<std::pair<unsigned, bool>> buttons_within(std::size_t count, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    // Returns as soon as `count` events are there, or with fewer when the limit passes. One round
    // takes in all that is pending, so the result can also be longer than `count`.
    while (events_.size() < count && Clock::now() < deadline) {
      // XPending does not block, whereas XNextEvent would wait past the limit on an empty queue.
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == ButtonPress || e.type == ButtonRelease) events_.emplace_back(e.xbutton.button, e.type == ButtonPress);
      }
      std::this_thread::sleep_for(5ms);
    }
    auto out = std::move(events_);
    // A moved-from vector has no promised content; clearing it makes the next call start empty.
    events_.clear();
    return out;
  }

 private:
  Display* dpy_ = nullptr;
  Window window_ = 0;
  std::vector<std::pair<unsigned, bool>> events_;
};

class InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new Xvfb(1920, 1080); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_->running());
    // Made before the test starts its agent, so its window is already mapped when the first input
    // arrives.
    watcher_ = std::make_unique<Watcher>(xvfb_->display());
    ASSERT_TRUE(watcher_->dpy());
  }
  // An agent whose capture has filled the display map.
  std::unique_ptr<ServiceEnd> started() {
    auto end = std::make_unique<ServiceEnd>(xvfb_->display());
    // EXPECT and not ASSERT, because the fatal form cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(end->connected());
    end->start();
    EXPECT_TRUE(end->next_of<session::Monitors>(20s));
    return end;
  }
  x11::Pixel moved_to(ServiceEnd& end, SessionMessage move, x11::Pixel expected) {
    end.send(move);
    // The outcome is not checked here. The position read afterwards is returned, so a failing
    // caller prints where the pointer really was.
    eventually([&] { return watcher_->pointer() == expected; });
    return watcher_->pointer();
  }

  static Xvfb* xvfb_;
  std::unique_ptr<Watcher> watcher_;
};
Xvfb* InputTest::xvfb_ = nullptr;

TEST_F(InputTest, PointerLandsOnThePixel) {
  auto end = started();
  struct Case { SessionMessage move; x11::Pixel pixel; };
  // The last case is a button release: its position moves the pointer as well, and 100 * 1919 /
  // 65535 = 2.9 lands on 2.
  const Case cases[] = {
      {session::MouseMove{65535, 65535}, {1919, 1079}},
      {session::MouseMove{0, 0}, {0, 0}},
      {session::MouseMove{32768, 16384}, {959, 269}},
      {session::MouseMoveOn{9, 65535, 0}, {1919, 0}},  // unknown monitor: the captured one
      {session::MouseButton{Button::Left, false, 100, 65535}, {2, 1079}},
  };
  for (const auto& c : cases) {
    const auto p = moved_to(*end, c.move, c.pixel);
    EXPECT_EQ(p, c.pixel) << "case " << &c - cases;
  }
}

TEST_F(InputTest, MonitorsOfTheLayout) {
  XClient x(xvfb_->display());
  // Two halves side by side, set before the agent starts, so that it finds both at its first look.
  x.set_monitors({{0, 0, 960, 1080}, {960, 0, 960, 1080}});
  auto end = started();
  end->send(SessionMessage(session::SelectAll{}));
  // Frames from the second display: its worker has put its rectangle in the map.
  bool second = false;
  // Frames of the first display are skipped. The limit is for the whole search, not for one frame.
  for (auto deadline = Clock::now() + 20s; !second && Clock::now() < deadline;) {
    auto f = end->next_of<session::VideoFrame>(deadline - Clock::now());
    second = f && f->monitor == 1;
  }
  ASSERT_TRUE(second);
  // Coordinates are relative to the named monitor: 0 on monitor 1 is column 960, and 65535 is 960
  // + 959 = 1919. On monitor 0 the same 65535 ends at 959.
  EXPECT_EQ(moved_to(*end, session::MouseMoveOn{1, 0, 0}, {960, 0}), (x11::Pixel{960, 0}));
  EXPECT_EQ(moved_to(*end, session::MouseMoveOn{1, 65535, 65535}, {1919, 1079}), (x11::Pixel{1919, 1079}));
  EXPECT_EQ(moved_to(*end, session::MouseButtonOn{0, Button::Left, false, 65535, 0}, {959, 0}), (x11::Pixel{959, 0}));
  x.set_monitors({{0, 0, 1920, 1080}});
}

TEST_F(InputTest, ButtonsAndWheel) {
  auto end = started();
  // 30000 maps to about (878, 493), well below the indicator bar at the top, so the Watcher's
  // window gets the events.
  const std::uint16_t x = 30000, y = 30000;
  for (auto [b, number] : {std::pair{Button::Left, 1u}, {Button::Right, 3u}, {Button::Middle, 2u}, {Button::X1, 8u},
                           {Button::X2, 9u}}) {
    end->send(SessionMessage(session::MouseButton{b, true, x, y}));
    end->send(SessionMessage(session::MouseButton{b, false, x, y}));
    EXPECT_EQ(watcher_->buttons_within(2, 10s), (std::vector<std::pair<unsigned, bool>>{{number, true}, {number, false}}));
  }
  // Three clicks in all, up, left and then one down from two halves of 60. A click is a press and
  // a release, so six events are expected.
  end->send(SessionMessage(session::MouseWheel{-120, 120}));
  end->send(SessionMessage(session::MouseWheel{0, -60}));
  end->send(SessionMessage(session::MouseWheel{0, -60}));
  EXPECT_EQ(watcher_->buttons_within(6, 10s),
            (std::vector<std::pair<unsigned, bool>>{{4, true}, {4, false}, {6, true}, {6, false}, {5, true}, {5, false}}));
}

TEST_F(InputTest, KeysByTheirXkbNames) {
  auto end = started();
  // The keycodes are looked up by name on the server, so the test does not depend on their
  // numbers.
  const int a = watcher_->keycode("AC01"), up = watcher_->keycode("UP"), rctl = watcher_->keycode("RCTL");
  ASSERT_NE(a, 0);
  ASSERT_NE(up, 0);
  ASSERT_NE(rctl, 0);
  end->send(SessionMessage(session::Key{0x1E, false, true}));
  end->send(SessionMessage(session::Key{0x48, true, true}));
  // Both keys are down at once. The smaller keycode goes first because pressed_keys() ascends.
  EXPECT_TRUE(eventually([&] { return watcher_->pressed_keys() == std::vector<int>{std::min(a, up), std::max(a, up)}; }));
  end->send(SessionMessage(session::Key{0x1E, false, true}));  // twice down, once up: released
  end->send(SessionMessage(session::Key{0x1E, false, false}));
  end->send(SessionMessage(session::Key{0x48, true, false}));
  // Without an entry nothing happens; a release on the other half of a pair releases nothing.
  end->send(SessionMessage(session::Key{0x7F, false, true}));
  // 0x1D is the right Ctrl with the extended flag and the left one without it, so the release
  // after it must not lift the right Ctrl.
  end->send(SessionMessage(session::Key{0x1D, true, true}));
  end->send(SessionMessage(session::Key{0x1D, false, false}));
  // Messages are handled in order, so this state also shows that the two earlier keys went up and
  // that 0x7F pressed nothing.
  EXPECT_TRUE(eventually([&] { return watcher_->pressed_keys() == std::vector<int>{rctl}; }));
  end->send(SessionMessage(session::ReleaseInput{}));
  EXPECT_TRUE(eventually([&] { return watcher_->pressed_keys().empty(); }));
}

// The keys of a PC keyboard beyond the main block, each at the key X has for it.
TEST_F(InputTest, KeysBeyondTheMainBlock) {
  auto end = started();
  struct Case { std::uint16_t scancode; bool extended; const char* name; };
  const Case cases[] = {
      {0x54, false, "PRSC"},  // SysRq
      {0x59, false, "KPEQ"},  {0x7E, false, "I129"},  // keypad = and comma
      {0x70, false, "HKTG"},  {0x77, false, "HIRA"}, {0x78, false, "KATA"}, {0x5C, false, "JPCM"},
      {0x10, true, "I173"},   {0x19, true, "I171"},  {0x22, true, "I172"},  {0x24, true, "I174"},  // media
      {0x5E, true, "POWR"},   {0x5F, true, "I150"},  {0x63, true, "I151"},  // power, sleep, wake
      {0x21, true, "I148"},   {0x32, true, "I180"},  {0x65, true, "I225"},  {0x66, true, "I164"},
      {0x67, true, "I181"},   {0x68, true, "STOP"},  {0x69, true, "I167"},  {0x6A, true, "I166"},
      {0x6B, true, "I165"},   {0x6C, true, "I163"},  {0x6D, true, "I234"},
  };
  for (const auto& c : cases) {
    const int code = watcher_->keycode(c.name);
    // A name the server lacks would give 0 and make the comparison below meaningless, so the test
    // stops here.
    ASSERT_NE(code, 0) << c.name;
    end->send(SessionMessage(session::Key{c.scancode, c.extended, true}));
    // The list must hold this key and no other, which works because the round before waited until
    // nothing was pressed.
    EXPECT_TRUE(eventually([&] { return watcher_->pressed_keys() == std::vector<int>{code}; }, 3s)) << c.name;
    end->send(SessionMessage(session::Key{c.scancode, c.extended, false}));
    EXPECT_TRUE(eventually([&] { return watcher_->pressed_keys().empty(); }, 3s)) << c.name;
  }
  // Every name the table gives is a key of the server's keyboard.
  for (const auto& k : x11::pc_keys()) EXPECT_NE(watcher_->keycode(std::string(k.name).c_str()), 0) << k.name;
}

// A scan code without a key is reported once, not dropped without a trace.
TEST_F(InputTest, UnknownScanCodeReportedOnce) {
  char path[] = "/tmp/orvel-agent-stderr-XXXXXX";
  // mkstemp fills in the name and creates the file. Only the path is needed afterwards, as the
  // agent's standard error goes there.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  {
    ServiceEnd end(xvfb_->display(), std::nullopt, path);
    ASSERT_TRUE(end.connected());
    end.start();
    ASSERT_TRUE(end.next_of<session::Monitors>(20s));
    // Sends down, up and down again for the same code: three events, of which one line in the log
    // is expected.
    for (int i = 0; i < 3; ++i) end.send(SessionMessage(session::Key{0x7F, false, i != 1}));
    // A known key after them: once it is down, the unknown ones have been handled.
    const int a = watcher_->keycode("AC01");
    end.send(SessionMessage(session::Key{0x1E, false, true}));
    ASSERT_TRUE(eventually([&] { return watcher_->pressed_keys() == std::vector<int>{a}; }));
    end.send(SessionMessage(session::ReleaseInput{}));
    ASSERT_TRUE(eventually([&] { return watcher_->pressed_keys().empty(); }));
  }
  // Read only after the block above has closed the ServiceEnd.
  std::ifstream in(path);
  std::string line;
  int reports = 0;
  while (std::getline(in, line)) reports += line.find("scan code 0x7F") != std::string::npos;
  ::unlink(path);
  EXPECT_EQ(reports, 1);
}

// However it ends, the agent leaves no key and no button down.
TEST_F(InputTest, NothingStaysPressed) {
  const int a = watcher_->keycode("AC01");
  // `exits` tells whether the agent is to end by itself; after ReleaseInput the session goes on.
  struct Case { const char* what; std::function<void(ServiceEnd&)> end_it; bool exits; };
  // The raw frames begin with a four-byte length, lowest byte first. The cut frame announces 16
  // bytes and brings one before the pipe closes; the undecodable one is complete with its two
  // bytes.
  const Case cases[] = {
      {"ReleaseInput", [](ServiceEnd& e) { e.send(SessionMessage(session::ReleaseInput{})); }, false},
      {"Stop", [](ServiceEnd& e) { e.send(core::ipc::ServiceToAgent::Stop{}); }, true},
      {"closed pipe", [](ServiceEnd& e) { e.close_write(); }, true},
      {"oversize frame", [](ServiceEnd& e) { e.send_raw({0x01, 0x00, 0x00, 0x01}); }, true},
      {"cut frame", [](ServiceEnd& e) { e.send_raw({0x10, 0x00, 0x00, 0x00, 0x01}); e.close_write(); }, true},
      {"undecodable frame", [](ServiceEnd& e) { e.send_raw({0x02, 0x00, 0x00, 0x00, 0x01, 0x7F}); }, true},
  };
  for (const auto& c : cases) {
    // A new agent for each case, since most of them end it.
    auto end = started();
    end->send(SessionMessage(session::Key{0x1E, false, true}));
    end->send(SessionMessage(session::MouseButton{Button::Right, true, 30000, 30000}));
    end->send(SessionMessage(session::MouseButton{Button::X2, true, 30000, 30000}));
    // Only the right button is in the mask, as X2 is X button 9 and has no bit there.
    ASSERT_TRUE(eventually([&] { return watcher_->pressed_keys() == std::vector<int>{a} && watcher_->button_mask() == Button3Mask; }))
        << c.what;
    c.end_it(*end);
    EXPECT_TRUE(eventually([&] { return watcher_->pressed_keys().empty() && watcher_->button_mask() == 0; })) << c.what;
    if (c.exits) {
      // A broken or closed pipe also counts as an orderly end, with exit code 0.
      EXPECT_EQ(end->wait_exit(10s), 0) << c.what;
    }
    // X button 2 went up too.
    auto events = watcher_->buttons_within(4, 2s);
    EXPECT_TRUE(std::find(events.begin(), events.end(), std::pair{9u, false}) != events.end()) << c.what;
  }
}

TEST(InputReconnect, ALostDisplayIsReachedAgainAtTheNextEvent) {
  Xvfb x(800, 600);
  ASSERT_TRUE(x.running());
  ServiceEnd end(x.display());
  ASSERT_TRUE(end.connected());
  end.start();
  ASSERT_TRUE(end.next_of<session::Monitors>(20s));
  end.send(SessionMessage(session::MouseMove{0, 0}));
  // The server comes back on the same display number, so the name the agent was given still leads
  // to it, but its old connections are gone.
  ASSERT_TRUE(x.restart());
  // Opened after the restart, because a connection to the old server would not have survived it.
  Watcher watcher(x.display());
  ASSERT_TRUE(watcher.dpy());
  // The map keeps the rectangle captured before; what matters is that the move lands.
  const auto deadline = Clock::now() + 10s;
  bool moved = false;
  // The move is sent again every 200 ms, as one that meets the lost connection may have no effect.
  while (!moved && Clock::now() < deadline) {
    end.send(SessionMessage(session::MouseMove{65535, 65535}));
    moved = eventually([&] { return watcher.pointer() == x11::Pixel{799, 599}; }, 200ms);
  }
  // A zero limit only asks whether the agent has ended. It comes before the check of `moved`, so
  // that a dead agent is reported with its status; the message is evaluated only on failure, when
  // `ended` holds a value.
  const auto ended = end.wait_exit(0s);
  ASSERT_FALSE(ended) << "the agent ended with status " << *ended;
  EXPECT_TRUE(moved);
  end.send(core::ipc::ServiceToAgent::Stop{});
  EXPECT_EQ(end.wait_exit(10s), 0);
}

}  // namespace
}  // namespace orvel::agent::test
