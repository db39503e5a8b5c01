// Streams as the controller sees them: every frame decoded, pictures compared with what was
// drawn, monitors set and changed on the suite's own Xvfb.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "harness.hpp"
#include "orvel-core/ipc/frame.hpp"

namespace orvel::agent::test {
namespace {

namespace ipc = core::ipc;
using common::SessionMessage;
using common::VideoCodec;
namespace session = common::session;

session::Settings settings(VideoCodec codec, common::Quality quality = common::Quality::Balanced,
                           std::uint8_t fps = 30) {
  return session::Settings{{codec}, quality, fps};
}

class VideoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new Xvfb(1920, 1080); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_->running());
    x_ = std::make_unique<XClient>(xvfb_->display());
    ASSERT_TRUE(x_->ok());
  }
  void TearDown() override { x_.reset(); }

  // Every frame decoded on its stream; a frame that does not decode fails the test.
  struct Streams {
    std::map<std::pair<std::uint32_t, int>, std::unique_ptr<Decoder>> decoders;
    std::map<std::uint32_t, Bytes> last;
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> sizes;
    std::map<std::uint32_t, int> count;
    void take(const session::VideoFrame& f) {
      auto key = std::pair{f.monitor, static_cast<int>(f.codec)};
      auto& d = decoders[key];
      if (!d) d = std::make_unique<Decoder>(f.codec);
      std::uint32_t w = 0, h = 0;
      auto picture = d->decode(f.data, &w, &h);
      ASSERT_TRUE(picture) << "monitor " << f.monitor << " frame " << count[f.monitor];
      EXPECT_EQ(w, f.width);
      EXPECT_EQ(h, f.height);
      last[f.monitor] = std::move(*picture);
      sizes[f.monitor] = {f.width, f.height};
      ++count[f.monitor];
    }
  };

  static Xvfb* xvfb_;
  std::unique_ptr<XClient> x_;
};
Xvfb* VideoTest::xvfb_ = nullptr;

TEST_F(VideoTest, EachMonitorDecodesToItsPicture) {
  const std::vector<Rect> monitors{{0, 0, 640, 360}, {640, 0, 640, 360}, {0, 360, 1279, 719}};
  x_->set_monitors(monitors);
  std::vector<Bytes> drawn, expected;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    drawn.push_back(pattern(monitors[i].width, monitors[i].height, static_cast<int>(i)));
    x_->draw(monitors[i], drawn.back());
    expected.push_back(to_nv12(drawn.back(), monitors[i].width, monitors[i].width & ~1u, monitors[i].height & ~1u));
  }
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    SCOPED_TRACE(codec == VideoCodec::Hevc ? "HEVC" : "H.264");
    ServiceEnd end(xvfb_->display());
    ASSERT_TRUE(end.connected());
    end.start();
    end.send(SessionMessage(settings(codec, common::Quality::Quality)));
    end.send(SessionMessage(session::SelectAll{}));
    Streams streams;
    const auto deadline = Clock::now() + 30s;
    std::set<std::uint32_t> seen;
    while (seen.size() < monitors.size() && Clock::now() < deadline) {
      auto f = end.next_of<session::VideoFrame>(deadline - Clock::now());
      if (!f) break;
      if (f->codec != codec) continue;  // the first worker may have started before the settings
      streams.take(*f);
      if (HasFatalFailure()) return;
      seen.insert(f->monitor);
    }
    ASSERT_EQ(seen.size(), monitors.size());
    for (std::uint32_t m = 0; m < monitors.size(); ++m) {
      const Bytes seen_picture = m == 0 ? without_bar(streams.last[m], expected[m], 640, 360) : streams.last[m];
      EXPECT_GE(psnr(seen_picture, expected[m]), 35.0) << "monitor " << m;
    }
    EXPECT_LT(psnr(streams.last[0], expected[1]), 35.0) << "the check tells monitors apart";
    EXPECT_EQ(streams.sizes[2], (std::pair<std::uint32_t, std::uint32_t>{1278, 718}));
  }
}

TEST_F(VideoTest, ControllerModesOnThreeMonitors) {
  // The primary (at 0, 0) is listed second.
  const std::vector<Rect> monitors{{640, 0, 640, 360}, {0, 0, 640, 360}, {1280, 0, 640, 360}};
  x_->set_monitors(monitors);
  ServiceEnd end(xvfb_->display());
  ASSERT_TRUE(end.connected());
  end.start();
  end.send(SessionMessage(settings(VideoCodec::Hevc)));

  // A fresh controller captures the primary.
  auto first = end.next_of<session::Monitors>(20s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->monitors.size(), 3u);
  EXPECT_EQ(first->current, 1u);
  EXPECT_EQ(first->monitors[0].name, "Display 1 (TEST-0)");
  EXPECT_EQ(first->monitors[2].name, "Display 3 (TEST-2)");
  EXPECT_TRUE(first->monitors[1].primary);
  EXPECT_FALSE(first->monitors[0].primary);
  auto frame = end.next_of<session::VideoFrame>(20s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->monitor, 1u);

  // Every display, settings first.
  end.send(SessionMessage(session::SelectAll{}));
  std::optional<session::Monitors> all;
  std::optional<session::MonitorLayout> layout;
  std::set<std::uint32_t> streaming;
  const auto deadline = Clock::now() + 30s;
  while ((!layout || streaming.size() < 3) && Clock::now() < deadline) {
    auto m = end.next(deadline - Clock::now());
    ASSERT_TRUE(m);
    auto* s = m->get_if<ipc::AgentToService::Session>();
    if (!s) continue;
    if (auto* v = s->message.get_if<session::Monitors>()) all = *v;
    if (auto* v = s->message.get_if<session::MonitorLayout>()) {
      ASSERT_TRUE(all) << "Monitors comes before MonitorLayout";
      layout = *v;
    }
    if (auto* v = s->message.get_if<session::VideoFrame>(); v && layout) {
      EXPECT_EQ(v->codec, VideoCodec::Hevc) << "the settings reach the new workers first";
      streaming.insert(v->monitor);
    }
  }
  ASSERT_TRUE(all && layout);
  EXPECT_EQ(all->current, 1u);
  ASSERT_EQ(layout->monitors.size(), 3u);
  EXPECT_EQ(layout->monitors[0], (common::MonitorRect{0, 640, 0, 640, 360}));
  EXPECT_EQ(layout->monitors[2], (common::MonitorRect{2, 1280, 0, 640, 360}));
  EXPECT_EQ(streaming.size(), 3u);

  // A second SelectAll changes nothing.
  end.send(SessionMessage(session::SelectAll{}));
  EXPECT_FALSE(end.next_of<session::Monitors>(1500ms));

  // A resize restarts nothing; that display's frames change size.
  x_->set_monitor(2, {1280, 0, 480, 270});
  Animator animate(xvfb_->display(), {1280, 0, 480, 270});
  std::optional<session::VideoFrame> resized;
  const auto resize_deadline = Clock::now() + 7s;
  while (Clock::now() < resize_deadline) {
    auto m = end.next(resize_deadline - Clock::now());
    if (!m) break;
    auto* s = m->get_if<ipc::AgentToService::Session>();
    if (!s) continue;
    EXPECT_FALSE(s->message.is<session::Monitors>()) << "a resize restarts nothing";
    if (auto* v = s->message.get_if<session::VideoFrame>(); v && v->monitor == 2 && v->width == 480 && !resized) {
      resized = *v;
    }
  }
  animate.stop();
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->height, 270u);
  EXPECT_TRUE(resized->keyframe);

  // An unplug restarts the workers within about 5 seconds.
  x_->delete_monitor(0);
  const auto unplugged = Clock::now();
  auto after = end.next_of<session::Monitors>(8s);
  ASSERT_TRUE(after);
  EXPECT_LT(Clock::now() - unplugged, 7s);
  EXPECT_EQ(after->monitors.size(), 2u);
  auto after_layout = end.next_of<session::MonitorLayout>(2s);
  ASSERT_TRUE(after_layout);
  EXPECT_EQ(after_layout->monitors.size(), 2u);

  // One display alone, from all-displays mode: the first list names it.
  end.send(SessionMessage(session::SelectMonitor{1}));
  auto single = end.next_of<session::Monitors>(10s);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->current, 1u);
  // Every worker told to stop may still hand over the one frame it was encoding or sending then
  // (one packet a picture), and nothing after it. A display can have two such workers: the one
  // from before the unplug, if it has not ended yet, and the one after it.
  Animator animate_all(xvfb_->display(), {0, 0, 1760, 300});
  std::map<std::uint32_t, int> frames;
  for (const auto deadline = Clock::now() + 60s; frames[1] < 6;) {
    ASSERT_LT(Clock::now(), deadline) << "display 1 does not stream";
    auto f = end.next_of<session::VideoFrame>(deadline - Clock::now());
    ASSERT_TRUE(f) << "display 1 does not stream";
    ++frames[f->monitor];
  }
  frames.erase(1);
  for (const auto& [monitor, count] : frames) EXPECT_LE(count, 2) << "display " << monitor << " goes on";
}

TEST_F(VideoTest, KeyFrameOnRequestOnAStaticScreen) {
  x_->set_monitors({{0, 0, 640, 360}});
  x_->draw({0, 0, 640, 360}, pattern(640, 360, 3));
  for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    SCOPED_TRACE(codec == VideoCodec::Hevc ? "HEVC" : "H.264");
    ServiceEnd end(xvfb_->display());
    ASSERT_TRUE(end.connected());
    end.start();
    end.send(SessionMessage(settings(codec)));
    // Until the stream in this codec has begun and the screen stays still.
    for (;;) {
      auto f = end.next_of<session::VideoFrame>(20s);
      ASSERT_TRUE(f);
      if (f->codec == codec) break;
    }
    while (end.next_of<session::VideoFrame>(1s)) {
    }
    end.send(SessionMessage(session::RequestKeyframe{}));
    const auto asked = Clock::now();
    auto key = end.next_of<session::VideoFrame>(2s);
    ASSERT_TRUE(key);
    EXPECT_LT(Clock::now() - asked, 1s);
    EXPECT_TRUE(key->keyframe);
    Decoder alone(codec);
    auto picture = alone.decode(key->data);
    ASSERT_TRUE(picture) << "a key frame decodes by itself";
    const Bytes drawn = to_nv12(pattern(640, 360, 3), 640, 640, 360);
    EXPECT_GE(psnr(without_bar(*picture, drawn, 640, 360), drawn), 35.0);
    EXPECT_FALSE(end.next_of<session::VideoFrame>(1s)) << "one key frame, then nothing";
  }
}

TEST_F(VideoTest, FrameRateFollowsTheLimit) {
  x_->set_monitors({{0, 0, 640, 360}});
  ServiceEnd end(xvfb_->display());
  ASSERT_TRUE(end.connected());
  end.start();
  struct Case { std::uint8_t max_fps; double expect; };
  for (Case c : {Case{10, 10}, Case{30, 30}, Case{0, 5}, Case{200, 60}}) {
    SCOPED_TRACE(int{c.max_fps});
    end.send(SessionMessage(settings(VideoCodec::H264, common::Quality::Speed, c.max_fps)));
    Animator animate(xvfb_->display(), {0, 0, 640, 360});
    // Settle on the new encoder, then count over three seconds by the frames' own clock.
    const auto settle = Clock::now() + 1s;
    while (Clock::now() < settle) end.next(settle - Clock::now());
    std::vector<std::uint64_t> stamps;
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) {
      if (auto f = end.next_of<session::VideoFrame>(until - Clock::now())) stamps.push_back(f->timestamp_ms);
    }
    animate.stop();
    ASSERT_GE(stamps.size(), 3u);
    const double fps = double(stamps.size() - 1) * 1000.0 / double(stamps.back() - stamps.front());
    EXPECT_LE(fps, c.expect * 1.1);
    // The cap is the rule; how close a loaded sanitizer build comes to it is not.
    EXPECT_GE(fps, c.expect * 0.5);
    // A still screen sends nothing after its last change.
    std::this_thread::sleep_for(300ms);
    while (end.next(300ms)) {
    }
    EXPECT_FALSE(end.next_of<session::VideoFrame>(1500ms));
  }
}

}  // namespace
}  // namespace orvel::agent::test
