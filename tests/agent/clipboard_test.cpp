// Clipboard text both ways between the agent and a second client of the display: owners of
// every kind (plain, incremental, endless, silent, image-only) and a reader of what the
// agent owns.
#include <gtest/gtest.h>

#include <poll.h>

#include <functional>

#include "harness.hpp"
#include "orvel-agent/x11/clipboard.hpp"

// After our headers: Xlib's macros clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace orvel::agent::test {
namespace {

using common::SessionMessage;
namespace session = common::session;

// Checks how clipboard text is cleaned, then passes it between a running agent and other clients
// of a private X server. Owner takes the CLIPBOARD selection and answers requests from its own
// thread, read_clipboard asks for what the current owner holds, and the fixture exchanges session
// messages with the agent. ClipboardTest shares one X server but starts an agent for each test,
// and waits until that agent has taken the selection before the test begins. The last test
// restarts its own server under a live agent, then checks text both ways and the Disconnect
// button.
TEST(ClipboardText, Cleaning) {
  struct Case { std::string raw, clean; };
  const Case cases[] = {
      {"plain", "plain"},
      {std::string("ab\0cd", 5), "ab"},
      {"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"a\xC3", "a\xEF\xBF\xBD"},                            // cut sequence at the end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong form
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // a surrogate, byte by byte
      {"\xE2\x9Cz", "\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_clipboard_text(c.raw), c.clean) << c.raw;
}

// A second client that owns CLIPBOARD and serves it on its own thread.
class Owner {
 public:
  // Text answers with the whole text in one property; Incremental sends it in pieces by INCR;
  // Endless does so without ever finishing; Silent takes requests and answers none; ImageOnly
  // offers image/png and refuses text.
  enum class Mode { Text, Incremental, Endless, Silent, ImageOnly };
  Owner(const std::string& display, std::string text, Mode mode = Mode::Text) : text_(std::move(text)), mode_(mode) {
    dpy_ = XOpenDisplay(display.c_str());
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    png_ = XInternAtom(dpy_, "image/png", False);
    XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
    // The server has handled the ownership change when this returns, so a test may count on this
    // owner from the end of the constructor.
    XSync(dpy_, False);
    // Started last: from here until the join only this thread uses the connection, which is why no
    // Xlib locking is needed.
    thread_ = std::thread([this] { serve(); });
  }
  ~Owner() {
    running_ = false;
    // The thread must be done before its connection is closed. Closing destroys the window and
    // with it gives up the selection.
    thread_.join();
    XCloseDisplay(dpy_);
  }

 private:
  // Tells the requestor where its data lies; a property of None means the request is refused.
  void reply(const XSelectionRequestEvent& r, Atom property) {
    XEvent e{};
    e.xselection.type = SelectionNotify;
    e.xselection.requestor = r.requestor;
    e.xselection.selection = r.selection;
    e.xselection.target = r.target;
    e.xselection.property = property;
    e.xselection.time = r.time;
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &e);
  }
  void serve() {
    constexpr std::size_t chunk = 64 * 1024;
    // State of the one incremental transfer this owner can run at a time; a new text request
    // starts it over.
    std::size_t sent = 0;
    Window requestor = 0;
    Atom property = 0;
    while (running_) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == SelectionRequest && mode_ != Mode::Silent) {
          const auto& r = e.xselectionrequest;
          if (r.target == targets_) {
            // Format 32 data goes to Xlib as an array of long, also where long has 64 bits, and
            // Atom has that size.
            const Atom list[] = {targets_, mode_ == Mode::ImageOnly ? png_ : utf8_};
            XChangeProperty(dpy_, r.requestor, r.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list), 2);
            reply(r, r.property);
          } else if (r.target != utf8_ || mode_ == Mode::ImageOnly) {
            // Unknown targets are refused, and so is text when only an image is offered.
            reply(r, None);
          } else if (mode_ == Mode::Text) {
            XChangeProperty(dpy_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
            reply(r, r.property);
          } else {
            requestor = r.requestor;
            property = r.property;
            sent = 0;
            // Selected before the INCR property is written, or the reader's deletion of it, which
            // asks for the first piece, could be missed.
            XSelectInput(dpy_, requestor, PropertyChangeMask);
            // INCR carries a lower bound for the size; for Endless with an empty text that is 0.
            const long size = static_cast<long>(text_.size());
            XChangeProperty(dpy_, requestor, property, incr_, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            reply(r, property);
          }
        } else if (e.type == PropertyNotify && e.xproperty.window == requestor && e.xproperty.atom == property &&
                   e.xproperty.state == PropertyDelete) {
          // The reader took the last piece: the next one, an empty one at the end.
          std::size_t n = mode_ == Mode::Endless ? chunk : std::min(chunk, text_.size() - std::min(sent, text_.size()));
          // For 100000 bytes the pieces are 65536, 34464 and then an empty one that ends the
          // transfer. Endless always has another full piece.
          std::string piece = mode_ == Mode::Endless ? std::string(n, 'e') : text_.substr(std::min(sent, text_.size()), n);
          // The empty piece has been sent already; its deletion asks for nothing more.
          if (sent > text_.size() && mode_ != Mode::Endless) continue;
          XChangeProperty(dpy_, requestor, property, utf8_, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
          // The empty piece counts as one, which moves sent past the size and marks the transfer
          // as finished.
          sent += n == 0 ? 1 : n;
        }
      }
      XFlush(dpy_);
      // Sleeps until the server sends something, but 20 ms at most, so that a cleared running_ is
      // noticed soon.
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
  }

  Display* dpy_ = nullptr;
  Window window_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, incr_ = 0, png_ = 0;
  std::string text_;
  Mode mode_;
  // Comes before the thread in the class, so it is initialized before serve() can read it.
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The CLIPBOARD text as a client reads it, none without an answer within a second.
std::optional<std::string> read_clipboard(const std::string& display) {
  // A connection of its own for each call, so no answer to an earlier request can be taken for
  // this one.
  Display* dpy = XOpenDisplay(display.c_str());
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(dpy, "CLIPBOARD", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom prop = XInternAtom(dpy, "TEST_READ", False);
  XConvertSelection(dpy, clipboard, utf8, prop, w, CurrentTime);
  XFlush(dpy);
  std::optional<std::string> out;
  for (auto deadline = Clock::now() + 1s; Clock::now() < deadline;) {
    XEvent e;
    if (XCheckTypedWindowEvent(dpy, w, SelectionNotify, &e)) {
      // None is a refusal: there is an answer but no text, and the result stays empty.
      if (e.xselection.property != None) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // The length is in units of four bytes, so up to 16 MiB are read in one go; True deletes
        // the property once it is read to the end.
        XGetWindowProperty(dpy, w, prop, 0, 1 << 22, True, AnyPropertyType, &type, &format, &items, &after, &data);
        // Only a whole UTF-8 answer counts. An incremental one has type INCR and reads as no text.
        if (type == utf8) out = std::string(reinterpret_cast<char*>(data), items);
        if (data) XFree(data);
      }
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  XCloseDisplay(dpy);
  return out;
}

class ClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new Xvfb(640, 480); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_->running());
    end_ = std::make_unique<ServiceEnd>(xvfb_->display());
    ASSERT_TRUE(end_->connected());
    end_->start();
    // The bar is up once the agent owns what the controller sends.
    ASSERT_TRUE(eventually([&] {
      // Sent again on each try, since an agent still starting may not take the selection the first
      // time.
      end_->send(SessionMessage(session::Clipboard{"ready"}));
      return read_clipboard(xvfb_->display()) == "ready";
    }));
  }
  // Empty when no clipboard message came within the limit, which the tests also use to show that
  // nothing was sent.
  std::optional<std::string> next_text(Clock::duration limit = 5s) {
    auto m = end_->next_of<session::Clipboard>(limit);
    if (!m) return std::nullopt;
    return m->text;
  }
  static Xvfb* xvfb_;
  std::unique_ptr<ServiceEnd> end_;
};
Xvfb* ClipboardTest::xvfb_ = nullptr;

TEST_F(ClipboardTest, BothWaysWithoutEcho) {
  const std::string local = "local h\xC3\xA9llo \xE2\x9C\x93";
  {
    // Lives only in this block, so the selection is free again before the controller's text is
    // sent.
    Owner owner(xvfb_->display(), local);
    EXPECT_EQ(next_text(), local);
  }
  const std::string remote = "remote \xC3\xBC\xE2\x82\xAC";
  end_->send(SessionMessage(session::Clipboard{remote}));
  EXPECT_TRUE(eventually([&] { return read_clipboard(xvfb_->display()) == remote; }));
  EXPECT_EQ(next_text(1500ms), std::nullopt) << "the controller's own text is not sent back";
  // A megabyte from the controller arrives whole.
  const std::string big(kClipboardLimit, 'm');
  end_->send(SessionMessage(session::Clipboard{big}));
  // read_clipboard takes whole answers only, so the agent has to serve this text in one property.
  EXPECT_TRUE(eventually([&] { return read_clipboard(xvfb_->display()) == big; }));
}

// A new owner with the same text is a new copy to the X server, but the agent must compare the
// text. The third owner shows that it still follows changes after the one it kept to itself.
TEST_F(ClipboardTest, RepeatedCopySentOnce) {
  { Owner a(xvfb_->display(), "same"); EXPECT_EQ(next_text(), "same"); }
  { Owner b(xvfb_->display(), "same"); EXPECT_EQ(next_text(1500ms), std::nullopt); }
  { Owner c(xvfb_->display(), "other"); EXPECT_EQ(next_text(), "other"); }
}

// Each owner is followed by a plain one: what the agent sends first shows what it made of it.
TEST_F(ClipboardTest, OwnersOfEveryKind) {
  // An empty sent means that the agent must say nothing about this owner.
  struct Case { const char* what; std::string text; Owner::Mode mode; std::optional<std::string> sent; };
  // The largest text that may pass; the cases with one byte more must be dropped however they are
  // delivered.
  const std::string limit(kClipboardLimit, 'x');
  const Case cases[] = {
      {"limit, incremental", limit, Owner::Mode::Incremental, limit},
      {"one byte over, incremental", limit + "y", Owner::Mode::Incremental, std::nullopt},
      {"one byte over, whole", limit + "y", Owner::Mode::Text, std::nullopt},
      {"image only", "", Owner::Mode::ImageOnly, std::nullopt},
      {"a NUL", std::string("ab\0cd", 5), Owner::Mode::Text, "ab"},
      {"invalid UTF-8", "a\xFF" "b", Owner::Mode::Text, "a\xEF\xBF\xBD" "b"},
      {"silent owner", "never", Owner::Mode::Silent, std::nullopt},
      {"endless increments", "", Owner::Mode::Endless, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Numbered because a text equal to the last one is not sent again, so a fixed marker would
    // arrive only once.
    const std::string marker = "marker " + std::to_string(n++);
    {
      Owner owner(xvfb_->display(), c.text, c.mode);
      // The agent asks at once; give it the time its limits allow before moving on.
      if (c.sent) {
        auto got = next_text(10s);
        EXPECT_TRUE(got == c.sent) << c.what;
        // The text itself was the proof, so no marker is needed; leaving the block ends the owner.
        continue;
      }
      // Silent and endless owners hold the agent until it gives up, so they get longer than those
      // that answer at once.
      std::this_thread::sleep_for(c.mode == Owner::Mode::Silent || c.mode == Owner::Mode::Endless ? 1500ms : 300ms);
    }
    Owner plain(xvfb_->display(), marker);
    // A text wrongly sent for the owner before would arrive ahead of the marker and fail this
    // comparison.
    EXPECT_EQ(next_text(10s), marker) << c.what;
  }
}

TEST_F(ClipboardTest, OfTwoQuickTextsTheSecondWins) {
  {
    Owner first(xvfb_->display(), "first local");
    // Takes the selection while the first owner still runs, so the agent may be asking the first
    // when it loses it.
    Owner second(xvfb_->display(), "second local");
    // Whether the first text is sent as well depends on timing; only the last message before two
    // quiet seconds counts.
    std::optional<std::string> last;
    while (auto t = next_text(2s)) last = t;
    EXPECT_EQ(last, "second local");
  }
  end_->send(SessionMessage(session::Clipboard{"first remote"}));
  end_->send(SessionMessage(session::Clipboard{"second remote"}));
  EXPECT_TRUE(eventually([&] { return read_clipboard(xvfb_->display()) == "second remote"; }));
  std::this_thread::sleep_for(300ms);
  // Read once more after a pause, so that the first text coming back late would be caught.
  EXPECT_EQ(read_clipboard(xvfb_->display()), "second remote");
}

// After the X server went and came back on the same display: the bar with its button, and the
// clipboard both ways.
TEST(IndicatorReconnect, BarButtonAndClipboardComeBackWithTheDisplay) {
  // A server of its own, because restarting the shared one would cut off the other tests.
  Xvfb x(640, 480);
  ASSERT_TRUE(x.running());
  ServiceEnd end(x.display());
  ASSERT_TRUE(end.connected());
  end.start();
  // Shows that the agent worked before the restart, so a later failure belongs to the
  // reconnecting.
  ASSERT_TRUE(eventually([&] {
    end.send(SessionMessage(session::Clipboard{"before"}));
    return read_clipboard(x.display()) == "before";
  }));
  ASSERT_TRUE(x.restart());
  // Opened only after the restart, as a connection to the old server would be dead.
  Display* dpy = XOpenDisplay(x.display().c_str());
  ASSERT_TRUE(dpy);
  // A crash of the agent in the middle shows as such, not as a missing bar.
  const bool bar = eventually([&] { return mapped_bar(dpy) != 0 || end.wait_exit(0s).has_value(); }, 20s);
  if (end.pid() == -1) {
    XCloseDisplay(dpy);
    FAIL() << "the agent ended";
  }
  EXPECT_TRUE(bar);
  EXPECT_TRUE(eventually([&] {
    // Repeated, because a text sent before the agent has its connection back may not reach the new
    // server.
    end.send(SessionMessage(session::Clipboard{"after"}));
    return read_clipboard(x.display()) == "after";
  }, 20s));
  {
    Owner owner(x.display(), "local after");
    auto m = end.next_of<session::Clipboard>(10s);
    EXPECT_TRUE(m && m->text == "local after");
  }
  // The Disconnect button, at 96 DPI: 560 wide, button 96 x 24 at (458, 5).
  const int bx = (640 - 560) / 2 + 458 + 48, by = 5 + 12;
  // XTest input passes through the server like a real pointer's, so the click lands on whatever
  // window is on top there.
  XTestFakeMotionEvent(dpy, DefaultScreen(dpy), bx, by, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  // Makes the server process the click before the wait for its effect begins.
  XSync(dpy, False);
  bool disconnect = false;
  // Other messages may come first, such as clipboard text; they are passed over until Disconnect
  // arrives or five seconds are gone.
  for (auto deadline = Clock::now() + 5s; !disconnect && Clock::now() < deadline;) {
    auto m = end.next(deadline - Clock::now());
    if (!m) break;
    disconnect = m->get_if<core::ipc::AgentToService::Disconnect>() != nullptr;
  }
  EXPECT_TRUE(disconnect);
  XCloseDisplay(dpy);
  // Asks without waiting: after reporting the click the agent must still be running.
  const auto ended = end.wait_exit(0s);
  // The status is read only when the check fails, which is when there is one.
  EXPECT_FALSE(ended) << "the agent ended with status " << *ended;
}

}  // namespace
}  // namespace orvel::agent::test
