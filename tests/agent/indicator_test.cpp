// The bar as the local user sees it: place, size, colours and label at two DPIs, the
// Disconnect button pressed through XTest, and its end with the session.
#include <gtest/gtest.h>

#include <functional>

#include "harness.hpp"
#include "orvel-agent/x11/indicator.hpp"

// After our headers: Xlib's macros clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace orvel::agent::test {
namespace {

using common::SessionMessage;
namespace session = common::session;

// Checks the agent's indicator bar, its layout and label by direct calls and the rest on an agent
// running under Xvfb. The fixture keeps one server for the suite and opens a connection per test,
// which sets the DPI, finds the bar, reads screen pixels and clicks. A ServiceEnd plays the
// service: it sends Start and Stop and receives Disconnect messages and video frames. The DPI must
// be set before the ServiceEnd is made, because clients read it as they connect. The last test
// decodes the stream and compares the luma at the bar's place with what was drawn beneath.
TEST(IndicatorLayout, SizesAtTwoDpis) {
  struct Case { int dpi; IndicatorLayout layout; };
  // The second row is the first times 144 / 96 = 1.5, with fractions cut off: 560 becomes 840, and
  // a button_y of 5 gives 7.5, so 7. The label's room ends where the button begins, 458 and 687.
  const Case cases[] = {
      {96, {560, 34, 458, 5, 96, 24, 14, 458}},
      {144, {840, 51, 687, 7, 144, 36, 21, 687}},
  };
  for (const auto& c : cases) {
    const auto l = indicator_layout(c.dpi);
    // Tied references compare all eight fields in one expectation, so the struct needs no equality
    // operator.
    EXPECT_EQ(std::tie(l.width, l.height, l.button_x, l.button_y, l.button_width, l.button_height, l.font_pixels, l.label_width),
              std::tie(c.layout.width, c.layout.height, c.layout.button_x, c.layout.button_y, c.layout.button_width,
                       c.layout.button_height, c.layout.font_pixels, c.layout.label_width))
        << c.dpi;
  }
  // The ID is padded to nine digits and grouped in threes, so the eight digits of 12345678 gain a
  // leading zero. The escaped bytes are a dash in UTF-8.
  EXPECT_EQ(indicator_label("Reception", 12345678),
            "  Remote session active \xE2\x80\x94 controlled by Reception (ID 012 345 678)");
}

// The server outlives the single tests, so whatever a test changes on the root window has to be
// undone before the next one.
class IndicatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new Xvfb(1920, 1080); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_->running());
    dpy_ = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_TRUE(dpy_);
  }
  void TearDown() override {
    // Without this the next test's clients would still read this test's DPI.
    XDeleteProperty(dpy_, DefaultRootWindow(dpy_), XA_RESOURCE_MANAGER);
    XCloseDisplay(dpy_);
  }
  // What clients connecting from now on read as their resources.
  void set_dpi(int dpi) {
    // Xlib reads this root property once, when a connection opens. An agent that is already
    // connected does not pick up a later change.
    const std::string resources = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
    // Waits until the server has stored the property, so an agent started right after this call
    // finds it.
    XSync(dpy_, False);
  }
  // The bar once it shows.
  Window bar() { return mapped_bar(dpy_); }
  // Reading the root window returns what shows on the screen, child windows included, so the bar's
  // own pixels can be read this way. The mask drops the byte above the 24 colour bits.
  std::uint32_t pixel(int x, int y) {
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, 1, 1, AllPlanes, ZPixmap);
    const auto p = static_cast<std::uint32_t>(XGetPixel(image, 0, 0) & 0xFFFFFF);
    XDestroyImage(image);
    return p;
  }
  // Bright pixels of the bar's label area, by column.
  std::vector<int> white_columns(int x0, int width, int height, int from, int to) {
    // One capture serves all columns, so they belong to the same moment. `x0` is a screen
    // position, while `from`, `to` and the returned columns count from the image's left edge.
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), x0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    std::vector<int> out;
    for (int x = from; x < to; ++x)
      for (int y = 0; y < height; ++y)
        if ((XGetPixel(image, x, y) & 0xFFFFFF) == 0xFFFFFF) {
          // One white pixel is enough for a column, so it is listed once and the list ascends:
          // back() is the rightmost white column. Only pure white counts, which leaves out blended
          // glyph edges and the grey button face.
          out.push_back(x);
          break;
        }
    XDestroyImage(image);
    return out;
  }
  void click(int x, int y) {
    // The motion comes first because a faked button event lands wherever the pointer is.
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XSync(dpy_, False);
  }
  int disconnects(ServiceEnd& end, Clock::duration within) {
    int n = 0;
    // Uses up the whole period even after a Disconnect has come, so a result of 1 also shows that
    // no second one followed in that time. Other messages are read and passed over.
    for (auto deadline = Clock::now() + within; Clock::now() < deadline;) {
      auto m = end.next(deadline - Clock::now());
      if (!m) break;
      if (m->get_if<core::ipc::AgentToService::Disconnect>()) ++n;
    }
    return n;
  }
  // The first Disconnect within the limit, then how many more follow in `after`.
  std::optional<int> disconnects_after_first(ServiceEnd& end, Clock::duration limit, Clock::duration after) {
    // None means that no Disconnect came at all, while 0 means exactly one. The second period
    // starts when the first Disconnect arrives, not when the call is made.
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      auto m = end.next(deadline - Clock::now());
      if (!m) break;
      if (m->get_if<core::ipc::AgentToService::Disconnect>()) return disconnects(end, after);
    }
    return std::nullopt;
  }

  static Xvfb* xvfb_;
  Display* dpy_ = nullptr;
};
Xvfb* IndicatorTest::xvfb_ = nullptr;

// Runs a fresh agent per DPI, since the resources are read at connection time.
TEST_F(IndicatorTest, PlaceColoursAndLabelAtTwoDpis) {
  for (int dpi : {96, 144}) {
    set_dpi(dpi);
    const auto l = indicator_layout(dpi);
    ServiceEnd end(xvfb_->display());
    ASSERT_TRUE(end.connected());
    end.send(core::ipc::ServiceToAgent::Start{12345678, "Reception"});
    ASSERT_TRUE(eventually([&] { return bar() != 0; })) << dpi;
    const Window w = bar();
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    // With override_redirect a window manager neither places nor decorates the bar, so its
    // position is the agent's own choice.
    EXPECT_EQ(a.override_redirect, True);
    // Centred on the 1920 pixel screen: (1920 - 560) / 2 = 680 at 96 DPI and (1920 - 840) / 2 =
    // 540 at 144.
    EXPECT_EQ(a.x, (1920 - l.width) / 2) << dpi;
    EXPECT_EQ(a.y, 0);
    EXPECT_EQ(a.width, l.width);
    EXPECT_EQ(a.height, l.height);
    EXPECT_EQ(a.map_state, IsViewable);
    XWMHints* hints = XGetWMHints(dpy_, w);
    ASSERT_TRUE(hints);
    EXPECT_TRUE((hints->flags & InputHint) && !hints->input) << "never takes the focus";
    XFree(hints);
    char* title = nullptr;
    XFetchName(dpy_, w, &title);
    EXPECT_STREQ(title, "Vantorelle");
    XFree(title);

    // The window can be mapped before it is painted, hence the wait. The probe lies two pixels
    // from the right edge, clear of the button: at 96 DPI the button ends at 458 + 96 = 554 and
    // the probe is at 558.
    ASSERT_TRUE(eventually([&] { return pixel(a.x + l.width - 2, 1) == kIndicatorBackground; })) << dpi;
    EXPECT_TRUE(eventually([&] { return pixel(a.x + l.button_x + 2, l.button_y + 2) == 0xE1E1E1u; })) << "the button's face";
    // White label text, in the label's room only.
    auto text = white_columns(a.x, l.width, l.height, 0, l.width);
    // The whole width was scanned, so white beyond the label's room would show up in back(). At 96
    // DPI the last white column must lie between 229 and 458.
    ASSERT_FALSE(text.empty()) << dpi;
    EXPECT_LT(text.back(), l.label_width);
    EXPECT_GT(text.back(), l.label_width / 2) << "the label fills most of its room at " << dpi;
  }
}

TEST_F(IndicatorTest, LongNamesEndInAnEllipsisInsideTheRoom) {
  set_dpi(96);
  const auto l = indicator_layout(96);
  ServiceEnd end(xvfb_->display());
  ASSERT_TRUE(end.connected());
  // 200 wide letters cannot fit into 458 pixels, so the label has to be shortened.
  end.send(core::ipc::ServiceToAgent::Start{1, std::string(200, 'W')});
  ASSERT_TRUE(eventually([&] { return bar() != 0; }));
  const int x0 = (1920 - l.width) / 2;
  ASSERT_TRUE(eventually([&] { return !white_columns(x0, l.width, l.height, 0, l.width).empty(); }));
  auto text = white_columns(x0, l.width, l.height, 0, l.width);
  EXPECT_LT(text.back(), l.label_width);
  // The shortened text must still reach close to the end of its room: at 96 DPI the last white
  // column lies above 418 and below 458.
  EXPECT_GT(text.back(), l.label_width - 40);
}

TEST_F(IndicatorTest, DisconnectOncePerPressAndStopRemovesTheBar) {
  set_dpi(96);
  const auto l = indicator_layout(96);
  // The middle of the button in screen coordinates: 680 + 458 + 48 = 1186 across and 5 + 12 = 17
  // down.
  const int bx = (1920 - l.width) / 2 + l.button_x + l.button_width / 2, by = l.button_y + l.button_height / 2;
  {
    ServiceEnd end(xvfb_->display());
    ASSERT_TRUE(end.connected());
    end.start();
    ASSERT_TRUE(eventually([&] { return bar() != 0; }));
    click(bx, by);
    EXPECT_EQ(disconnects(end, 3s), 1);
    // One button width to the left is 1090 on the screen, or 410 inside the bar, which is still on
    // the bar but in the label's room.
    click(bx - l.button_width, by);  // beside the button: nothing
    EXPECT_EQ(disconnects(end, 1s), 0);
    end.send(core::ipc::ServiceToAgent::Stop{});
    EXPECT_EQ(end.wait_exit(10s), 0);
    EXPECT_TRUE(eventually([&] { return bar() == 0; }));
  }
  {
    // A reader that takes a frame every few seconds: the queue is full when the button is pressed.
    Animator animate(xvfb_->display(), {0, 200, 1920, 600}, true);
    // 200,000 bits per second is 25 kB per second, far less than the pictures can need, so
    // messages pile up on the agent's side.
    ServiceEnd end(xvfb_->display(), 200'000);
    ASSERT_TRUE(end.connected());
    end.start();
    ASSERT_TRUE(eventually([&] { return bar() != 0; }));
    std::this_thread::sleep_for(1s);
    click(bx, by);
    // The limit is lifted only after the click, so the Disconnect had to be accepted while the
    // reader was still slow.
    end.set_read_rate(std::nullopt);
    // The reader may still sleep off the frame it took last.
    EXPECT_EQ(disconnects_after_first(end, 60s, 2s), 0);
  }
}

// The controller sees what lies under the bar, never the bar.
TEST_F(IndicatorTest, TheBarIsNotInThePictures) {
  set_dpi(96);
  const auto l = indicator_layout(96);
  // A desktop window under everything, as a desktop draws its background.
  XSetWindowAttributes wa{};
  // Mapped before the agent starts, so the bar, which comes later, is stacked above it.
  wa.override_redirect = True;
  const Window desk = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                                    CopyFromParent, CWOverrideRedirect, &wa);
  XMapWindow(dpy_, desk);
  XSync(dpy_, False);
  // Draws a picture into the desktop window and returns the same picture as NV12, to be held
  // against decoded frames.
  auto paint = [&](int frame) {
    Bytes bgra = pattern(1920, 1080, 3, frame);
    XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(bgra.data()), 1920, 1080, 32, 1920 * 4);
    XPutImage(dpy_, desk, DefaultGC(dpy_, DefaultScreen(dpy_)), image, 0, 0, 0, 0, 1920, 1080);
    // XDestroyImage would free the pixels, but they belong to the vector. Clearing the pointer
    // prevents a double free.
    image->data = nullptr;
    XDestroyImage(image);
    XSync(dpy_, False);
    return to_nv12(bgra, 1920, 1920, 1080);
  };
  // Painted before the agent starts, so its first frame already has a picture to show.
  paint(0);
  ServiceEnd end(xvfb_->display());
  ASSERT_TRUE(end.connected());
  end.start();
  ASSERT_TRUE(eventually([&] { return bar() != 0; }));
  auto first = end.next_of<session::VideoFrame>(20s);
  ASSERT_TRUE(first);
  // The codec is known only from the first frame. One decoder has to see the frames in order, as
  // later ones may build on earlier ones.
  Decoder decoder(first->codec);
  std::optional<Bytes> last = decoder.decode(first->data);
  // Drawn while the bar covers part of it: the controller is shown that part too.
  const Bytes expected = paint(5);
  // Takes frames for three seconds and keeps the newest decoded picture, which gives the stream
  // time to settle on the new drawing.
  for (auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
    auto f = end.next_of<session::VideoFrame>(deadline - Clock::now());
    if (!f) break;
    if (auto picture = decoder.decode(f->data)) last = std::move(*picture);
  }
  ASSERT_TRUE(last);
  ASSERT_EQ(last->size(), expected.size());
  // The luma of the bar's rectangle against the drawing.
  const int x0 = (1920 - l.width) / 2;
  Bytes seen, drawn;
  for (int y = 0; y < l.height; ++y)
    for (int x = x0; x < x0 + l.width; ++x) {
      // The luma plane comes first in NV12, one byte per pixel and 1920 per row, so y * 1920 + x
      // finds a pixel. At 96 DPI this gathers 560 * 34 = 19040 bytes.
      seen.push_back((*last)[static_cast<std::size_t>(y) * 1920 + x]);
      drawn.push_back(expected[static_cast<std::size_t>(y) * 1920 + x]);
    }
  EXPECT_GE(psnr(seen, drawn), 30.0);
  EXPECT_NE(bar(), 0u) << "while the local user still sees the bar";

  // A change under the bar alone still reaches the controller.
  {
    // The noise is exactly as large as the bar, so nothing outside the bar's rectangle changes on
    // the desktop.
    Bytes block = noise(static_cast<std::uint32_t>(l.width), static_cast<std::uint32_t>(l.height), 9);
    XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, DefaultScreen(dpy_)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(block.data()), static_cast<unsigned>(l.width),
                                 static_cast<unsigned>(l.height), 32, l.width * 4);
    XPutImage(dpy_, desk, DefaultGC(dpy_, DefaultScreen(dpy_)), image, 0, 0, x0, 0, static_cast<unsigned>(l.width),
              static_cast<unsigned>(l.height));
    image->data = nullptr;
    XDestroyImage(image);
    XSync(dpy_, False);
    const Bytes under = to_nv12(block, static_cast<std::uint32_t>(l.width), static_cast<std::uint32_t>(l.width),
                                static_cast<std::uint32_t>(l.height));
    for (auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
      auto f = end.next_of<session::VideoFrame>(deadline - Clock::now());
      if (!f) break;
      if (auto picture = decoder.decode(f->data)) last = std::move(*picture);
    }
    seen.clear();
    for (int y = 0; y < l.height; ++y)
      for (int x = x0; x < x0 + l.width; ++x) seen.push_back((*last)[static_cast<std::size_t>(y) * 1920 + x]);
    // The NV12 of the block starts with its luma, which is as long as `seen`, so the slice leaves
    // the chroma out. Noise loses more in coding than a smooth picture, hence 20 dB here and not
    // 30.
    EXPECT_GE(psnr(seen, Bytes(under.begin(), under.begin() + static_cast<std::ptrdiff_t>(seen.size()))), 20.0);
  }

  // No window under the bar: the root's own background, as a desktop sets it.
  XDestroyWindow(dpy_, desk);
  XColor c{};
  // XColor channels have 16 bits, so the 8-bit value 0x33 goes into the high byte.
  c.red = 0x3300;
  c.green = 0x6600;
  c.blue = 0x9900;
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(dpy_, DefaultColormap(dpy_, DefaultScreen(dpy_)), &c);
  XSetWindowBackground(dpy_, DefaultRootWindow(dpy_), c.pixel);
  // Setting a background repaints nothing by itself; the clear does. It leaves child windows
  // alone, so the bar stays.
  XClearWindow(dpy_, DefaultRootWindow(dpy_));
  XSync(dpy_, False);
  // The same colour in the byte order of the BGRA pictures, with blue first.
  const std::uint8_t blue_green_red[4] = {0x99, 0x66, 0x33, 0xFF};
  Bytes solid(static_cast<std::size_t>(l.width) * l.height * 4);
  for (std::size_t i = 0; i < solid.size(); ++i) solid[i] = blue_green_red[i % 4];
  const Bytes background = to_nv12(solid, static_cast<std::uint32_t>(l.width), static_cast<std::uint32_t>(l.width),
                                   static_cast<std::uint32_t>(l.height));
  for (auto deadline = Clock::now() + 3s; Clock::now() < deadline;) {
    auto f = end.next_of<session::VideoFrame>(deadline - Clock::now());
    if (!f) break;
    if (auto picture = decoder.decode(f->data)) last = std::move(*picture);
  }
  seen.clear();
  for (int y = 0; y < l.height; ++y)
    for (int x = x0; x < x0 + l.width; ++x) seen.push_back((*last)[static_cast<std::size_t>(y) * 1920 + x]);
  EXPECT_GE(psnr(seen, Bytes(background.begin(), background.begin() + static_cast<std::ptrdiff_t>(seen.size()))), 30.0);
  // None gives the root window its default background back, for the tests that share this server.
  XSetWindowBackgroundPixmap(dpy_, DefaultRootWindow(dpy_), None);
  XClearWindow(dpy_, DefaultRootWindow(dpy_));
  XSync(dpy_, False);
}

}  // namespace
}  // namespace orvel::agent::test
