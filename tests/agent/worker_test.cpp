// The controller and workers in-process: shortened limits, a backend and encoders under the
// test's control, the outbound queue read directly.
#include <algorithm>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "fakes.hpp"
#include "harness.hpp"
#include "orvel-agent/session.hpp"
#include "orvel-agent/x11/capture.hpp"
#include "orvel-core/media/video.hpp"

namespace orvel::agent::test {
namespace {

namespace session = common::session;
using common::SessionMessage;
using common::VideoCodec;

CaptureConfig fast_config() {
  CaptureConfig c;
  c.check_interval = 200ms;
  c.frame_wait = 20ms;
  c.setup_retry = 5ms;
  c.encoder_retry = 10ms;
  c.encode_failure_pause = 5ms;
  c.encoders = create_video_encoder;
  return c;
}

// A controller on its own thread, its queue read by the test.
struct ControllerRun {
  explicit ControllerRun(CaptureConfig config) {
    auto [out, in] = core::async::channel<AgentToService>(kOutboundCapacity);
    queue = std::move(in);
    auto [tx, rx] = capture_channel();
    commands = std::move(tx);
    thread = std::thread(run_capture_controller, std::move(rx), std::move(out), std::make_shared<DisplayMap>(),
                         std::make_shared<const CaptureConfig>(std::move(config)));
  }
  ~ControllerRun() {
    commands.reset();
    queue.close();
    thread.join();
  }
  void send(CaptureCommand c) { (void)commands.try_send(std::move(c)); }
  std::optional<AgentToService> next(Clock::duration limit = 5s) {
    auto m = queue.blocking_receive_within(limit);
    if (!m) return std::nullopt;
    return std::move(*m);
  }
  template <class T>
  std::optional<T> next_of(Clock::duration limit = 5s) {
    const auto deadline = Clock::now() + limit;
    while (auto m = next(deadline - Clock::now())) {
      if (auto* s = m->get_if<AgentToService::Session>())
        if (auto* v = s->message.get_if<T>()) return *v;
    }
    return std::nullopt;
  }
  CaptureSender commands;
  core::async::Receiver<AgentToService> queue;
  std::thread thread;
};

TEST(Worker, NoXServerReportsOnceEach) {
  // Above every number the suites' own servers take (1000 to 16999): nobody serves it.
  ::setenv("DISPLAY", ":29997", 1);
  auto config = fast_config();
  config.backend = x11::capture_backend();
  ControllerRun run(config);
  int no_display = 0, errors = 0;
  std::string text;
  const auto until = Clock::now() + 2s;  // some 300 set-ups at 5 ms
  while (Clock::now() < until) {
    auto m = run.next(until - Clock::now());
    if (!m) break;
    if (m->is<AgentToService::NoDisplay>()) ++no_display;
    if (auto* e = m->get_if<AgentToService::Error>()) {
      ++errors;
      text = e->text;
    }
  }
  EXPECT_EQ(no_display, 1);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(text, "screen capture unavailable: no display attached (code 0)");
}

// A display that came back and went again is a new loss: the service hears of it again, so a
// server that blinks and then dies for good still gets its display.
TEST(Worker, NoDisplayIsReportedAgainOnceTheDisplayCameBackAndWent) {
  FakeScreens screens;
  screens.displays = {FakeScreens::display(0, 0)};
  screens.empty_enumerations = 5;
  auto config = fast_config();
  config.backend = screens.backend();
  ControllerRun run(config);
  auto next_no_display = [&] {
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
      auto m = run.next(deadline - Clock::now());
      if (!m) return false;
      if (m->is<AgentToService::NoDisplay>()) return true;
    }
    return false;
  };
  ASSERT_TRUE(next_no_display());
  ASSERT_TRUE(run.next_of<session::VideoFrame>());
  {
    std::lock_guard lock(screens.mutex);
    screens.displays.clear();
  }
  run.send(capture_command::SelectDisplay{1});  // the capture is set up anew and finds nothing
  EXPECT_TRUE(next_no_display());
}

// The first picture of a new capture is a key frame, whatever the encoder gives first.
TEST(Worker, TheFirstPictureOfANewCaptureIsAKeyFrame) {
  FakeScreens screens;
  screens.displays = {FakeScreens::display(0, 0)};
  struct LateKey final : VideoEncoder {
    std::unique_ptr<VideoEncoder> inner;
    bool first = true;
    std::expected<std::vector<EncodedPacket>, std::string> encode(std::span<const std::uint8_t> nv12,
                                                                  std::chrono::nanoseconds t, bool force) override {
      if (std::exchange(first, false)) return std::vector<EncodedPacket>{{{0, 0, 0, 1, 0x41}, false}};
      return inner->encode(nv12, t, force);
    }
    bool set_bitrate(std::uint32_t b) override { return inner->set_bitrate(b); }
    const EncoderParams& params() const override { return inner->params(); }
  };
  auto config = fast_config();
  config.backend = screens.backend();
  config.encoders = [](const EncoderParams& p) -> std::expected<std::unique_ptr<VideoEncoder>, std::string> {
    auto made = create_video_encoder(p);
    if (!made) return std::unexpected(made.error());
    auto e = std::make_unique<LateKey>();
    e->inner = std::move(*made);
    return std::unique_ptr<VideoEncoder>(std::move(e));
  };
  ControllerRun run(config);
  auto f = run.next_of<session::VideoFrame>();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->keyframe);
  EXPECT_TRUE(core::media::h264_has_sps(f->data));
}

// Encoders made by the real factory unless the test's rule refuses them.
struct Factory {
  std::mutex mutex;
  std::vector<EncoderParams> calls;
  std::function<bool(const EncoderParams&)> refuse;
  EncoderFactory make() {
    return [this](const EncoderParams& p) -> std::expected<std::unique_ptr<VideoEncoder>, std::string> {
      {
        std::lock_guard lock(mutex);
        calls.push_back(p);
      }
      if (refuse && refuse(p)) return std::unexpected(std::string("refused (code 5)"));
      return create_video_encoder(p);
    };
  }
  std::vector<EncoderParams> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

TEST(Worker, HevcThatCannotBeMadeFallsBackToH264ForGood) {
  FakeScreens screens;
  screens.displays = {FakeScreens::display(0, 0)};
  Factory factory;
  factory.refuse = [](const EncoderParams& p) { return p.hevc; };
  auto config = fast_config();
  config.backend = screens.backend();
  config.encoders = factory.make();
  ControllerRun run(config);
  // Encoders made from the HEVC attempt on; frames already on their way were made earlier.
  auto after_hevc = [&] {
    auto calls = factory.seen();
    auto hevc = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.hevc; });
    return hevc == calls.end() ? 0 : calls.end() - hevc;
  };
  // Reads frames, each H.264, until `made` encoders follow the HEVC attempt.
  auto frames_until = [&](std::ptrdiff_t made, int at_least) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int frames = 0;
    while ((frames < at_least || after_hevc() < made) && std::chrono::steady_clock::now() < until) {
      auto g = run.next_of<session::VideoFrame>();
      if (!g) return false;
      EXPECT_EQ(g->codec, VideoCodec::H264);
      ++frames;
    }
    return after_hevc() >= made;
  };
  run.send(session::Settings{{VideoCodec::Hevc, VideoCodec::H264}, common::Quality::Balanced, 30});
  ASSERT_TRUE(frames_until(2, 1));
  // A new setting asks for HEVC again: the worker does not try it. Sent only now, since the
  // worker takes settings that wait together as one.
  run.send(session::Settings{{VideoCodec::Hevc}, common::Quality::Speed, 30});
  ASSERT_TRUE(frames_until(3, 10));
  auto calls = factory.seen();
  // Under load the worker may have made its first encoder before the settings came.
  auto hevc = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.hevc; });
  ASSERT_NE(hevc, calls.end());
  EXPECT_TRUE(hevc->hardware);
  EXPECT_TRUE(!hevc[1].hevc && hevc[1].hardware);
  // Recomputed for H.264, from the first encoder's attempt on.
  EXPECT_EQ(hevc[1].bitrate, core::media::max_bitrate(common::Quality::Balanced, 64, 64, 30, false));
  EXPECT_FALSE(hevc[2].hevc);
  int hevc_attempts = 0;
  for (const auto& c : calls) hevc_attempts += c.hevc;
  EXPECT_EQ(hevc_attempts, 1);
}

TEST(Worker, HardwareH264RefusedTakesSoftwareAtTheSameRate) {
  FakeScreens screens;
  screens.displays = {FakeScreens::display(0, 0)};
  Factory factory;
  factory.refuse = [](const EncoderParams& p) { return p.hardware; };
  auto config = fast_config();
  config.backend = screens.backend();
  config.encoders = factory.make();
  ControllerRun run(config);
  ASSERT_TRUE(run.next_of<session::VideoFrame>());
  auto calls = factory.seen();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].hardware);
  EXPECT_FALSE(calls[1].hardware);
  EXPECT_EQ(calls[0].bitrate, calls[1].bitrate);
}

TEST(Worker, NoEncoderReportsEveryAttempt) {
  FakeScreens screens;
  screens.displays = {FakeScreens::display(0, 0)};
  Factory factory;
  factory.refuse = [](const EncoderParams&) { return true; };
  auto config = fast_config();
  config.backend = screens.backend();
  config.encoders = factory.make();
  ControllerRun run(config);
  int errors = 0;
  const auto until = Clock::now() + 500ms;
  while (auto m = run.next(until - Clock::now())) {
    if (auto* e = m->get_if<AgentToService::Error>()) {
      EXPECT_EQ(e->text, "encoder: refused (code 5)");
      ++errors;
    }
    EXPECT_FALSE(m->is<AgentToService::NoDisplay>());
  }
  EXPECT_GE(errors, 3);
}

// An encoder whose hardware flavour fails to encode: one software retry with a forced key frame.
TEST(Worker, HardwareEncodeFailureRetriesInSoftware) {
  FakeScreens screens;
  screens.displays = {FakeScreens::display(0, 0)};
  struct Failing final : VideoEncoder {
    EncoderParams p;
    std::expected<std::vector<EncodedPacket>, std::string> encode(std::span<const std::uint8_t>,
                                                                  std::chrono::nanoseconds, bool) override {
      return std::unexpected(std::string("device lost (code 7)"));
    }
    bool set_bitrate(std::uint32_t) override { return false; }
    const EncoderParams& params() const override { return p; }
  };
  auto config = fast_config();
  config.backend = screens.backend();
  std::atomic<int> software{0};
  config.encoders = [&](const EncoderParams& p) -> std::expected<std::unique_ptr<VideoEncoder>, std::string> {
    if (p.hardware) {
      auto f = std::make_unique<Failing>();
      f->p = p;
      return std::unique_ptr<VideoEncoder>(std::move(f));
    }
    ++software;
    return create_video_encoder(p);
  };
  ControllerRun run(config);
  auto f = run.next_of<session::VideoFrame>();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->keyframe);
  EXPECT_TRUE(core::media::h264_has_sps(f->data));
  EXPECT_EQ(software.load(), 1);
}

// An encoder that cannot change its rate live is replaced by one made at the new rate: one
// key frame per change, and the rate really drops.
TEST(Worker, HevcRateChangeMakesANewEncoderAtTheTarget) {
  FakeScreens screens;
  screens.displays = {FakeScreens::display(0, 0)};
  Factory factory;
  auto config = fast_config();
  config.adapt_window = 300ms;
  config.backend = screens.backend();
  config.encoders = factory.make();
  ControllerRun run(config);
  run.send(session::Settings{{VideoCodec::Hevc}, common::Quality::Speed, 30});
  ASSERT_TRUE(run.next_of<session::VideoFrame>());
  // Nobody reads: sending waits all the time, and the rate goes down window by window (on a
  // loaded machine the first windows may take longer than they say).
  std::this_thread::sleep_for(1500ms);
  auto hevc_made = [&] {
    int n = 0;
    for (const auto& c : factory.seen()) n += c.hevc;
    return n;
  };
  for (auto deadline = Clock::now() + 10s; hevc_made() < 2 && Clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  const auto until = Clock::now() + 300ms;
  while (run.next(until - Clock::now())) {
  }
  auto calls = factory.seen();
  std::vector<std::uint32_t> rates;
  for (const auto& c : calls)
    if (c.hevc) rates.push_back(c.bitrate);
  const std::uint32_t max = core::media::max_bitrate(common::Quality::Speed, 64, 64, 30, true);
  ASSERT_GE(rates.size(), 2u);
  EXPECT_EQ(rates.front(), max);
  // Each new encoder starts at a rate the rule gives for a window that waited a lot, or (where
  // encoding itself took much of a loaded window) somewhat, never at the maximum; each is lower
  // than the one before, so at the floor nothing changes any more.
  for (std::size_t i = 1; i < rates.size(); ++i) {
    SCOPED_TRACE(i);
    const auto much = core::media::adapt_bitrate(rates[i - 1], max, 0.9f);
    const auto some = core::media::adapt_bitrate(rates[i - 1], max, 0.3f);
    EXPECT_TRUE(rates[i] == much || rates[i] == some) << rates[i] << " after " << rates[i - 1];
    EXPECT_LT(rates[i], rates[i - 1]);
  }
}

// The periodic look finds a changed set, but the second look inside finds none: all-displays
// mode and its id list stay, so a later selection still leaves it.
TEST(Controller, KeepsAllDisplaysWhenTheSecondLookFindsNothing) {
  FakeScreens screens;
  screens.displays = {FakeScreens::display(0, 0), FakeScreens::display(1, 64)};
  auto config = fast_config();
  config.backend = screens.backend();
  ControllerRun run(config);
  run.send(capture_command::AllDisplays{});
  auto layout = run.next_of<session::MonitorLayout>();
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->monitors.size(), 2u);
  std::this_thread::sleep_for(300ms);  // the workers are set up
  int armed = 0;
  {
    std::lock_guard lock(screens.mutex);
    screens.displays.push_back(FakeScreens::display(2, 128));
    screens.empty_after_next = 1000000;
    armed = screens.enumerations.load();
  }
  // The periodic check's first look sees three displays, every later one none.
  while (screens.enumerations.load() < armed + 2) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(run.next_of<session::Monitors>(100ms)) << "nothing restarted";
  {
    std::lock_guard lock(screens.mutex);
    screens.empty_enumerations = 0;
  }
  run.send(capture_command::SelectDisplay{1});
  // Single-display mode again: its worker reports the list with display 1 as current.
  for (;;) {
    auto m = run.next_of<session::Monitors>(5s);
    ASSERT_TRUE(m) << "SelectDisplay left all-displays mode";
    if (m->monitors.size() == 3 && m->current == 1) break;
  }
}

// Leaving all-displays mode for one display: the list that follows names that display as
// current. The first worker is held in its set-up until it has been stopped: what it would still
// report must not come after the choice.
TEST(Controller, OneDisplayChosenFromAllDisplaysIsTheFirstOneReported) {
  FakeScreens screens;
  screens.displays = {FakeScreens::display(0, 0), FakeScreens::display(1, 64), FakeScreens::display(2, 128)};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  screens.before_duplicate = [&] {
    if (first.exchange(false)) (void)released.wait_for(20s);
  };
  auto config = fast_config();
  config.backend = screens.backend();
  ControllerRun run(config);
  while (first.load()) std::this_thread::sleep_for(1ms);
  run.send(capture_command::AllDisplays{});
  ASSERT_TRUE(run.next_of<session::MonitorLayout>(20s));
  release.set_value();
  // Every worker, the held one too, is past its set-up: whatever it reported is queued by now.
  auto set_up = [&] {
    const int made = screens.duplications_made->load();
    return made >= 4 && screens.duplications_settled->load() == made;
  };
  for (const auto until = std::chrono::steady_clock::now() + 20s; !set_up();) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(1ms);
  }
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    run.send(capture_command::SelectDisplay{2});
    auto single = run.next_of<session::Monitors>(20s);
    ASSERT_TRUE(single);
    ASSERT_EQ(single->current, 2u);
    run.send(capture_command::AllDisplays{});
    ASSERT_TRUE(run.next_of<session::MonitorLayout>(20s));
  }
}

TEST(Dispatcher, RoutesAndDrops) {
  auto [tx, rx] = capture_channel();
  AgentSession s(std::move(tx));
  s.dispatch(session::SelectMonitor{3});
  s.dispatch(session::SelectAll{});
  s.dispatch(session::RequestKeyframe{});
  s.dispatch(session::Settings{{VideoCodec::Hevc}, common::Quality::Quality, 12});
  s.dispatch(session::CtrlAltDel{});
  s.dispatch(session::MouseMove{1, 2});
  s.dispatch(session::Key{30, false, true});
  s.dispatch(session::ReleaseInput{});
  s.dispatch(session::Audio{true});
  EXPECT_TRUE(s.audio_enabled());
  const std::vector<CaptureCommand> expected{capture_command::SelectDisplay{3}, capture_command::AllDisplays{},
                                             capture_command::KeyFrame{},
                                             session::Settings{{VideoCodec::Hevc}, common::Quality::Quality, 12}};
  for (const auto& e : expected) {
    auto c = rx.try_receive();
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, e);
  }
  EXPECT_FALSE(rx.try_receive());

  // Clipboard texts up to 1 MiB wait for the indicator; a longer one is dropped.
  s.dispatch(session::Clipboard{std::string(kMaxClipboardBytes, 'a')});
  s.dispatch(session::Clipboard{std::string(kMaxClipboardBytes + 1, 'b')});
  EXPECT_EQ(s.clipboard_in()->text, std::string(kMaxClipboardBytes, 'a'));
  s.dispatch(session::Clipboard{"second"});
  EXPECT_EQ(s.clipboard_in()->text, "second");
  s.stop();
  auto stop = rx.try_receive();
  ASSERT_TRUE(stop);
  EXPECT_TRUE(std::holds_alternative<capture_command::Stop>(*stop));
}

TEST(PointerShape, Conversions) {
  using T = PointerShapeType;
  auto info = [](T type, std::uint32_t w, std::uint32_t h, std::uint32_t pitch, int hx = 0, int hy = 0) {
    return PointerShapeInfo{static_cast<std::uint32_t>(type), w, h, pitch, hx, hy};
  };
  // Monochrome 8 x 4: two masks of two rows; row 0 AND 0x0F, XOR 0x33.
  const Bytes mono{0x0F, 0x00, 0x33, 0x00};
  auto m = pointer_shape_to_bgra(info(T::Monochrome, 8, 4, 1), mono);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->width, 8);
  EXPECT_EQ(m->height, 2);
  // Pixels 0..7 of row 0: AND 0 0 0 0 1 1 1 1, XOR 0 0 1 1 0 0 1 1.
  const std::uint32_t want[8] = {0xFF000000, 0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0xFF000000, 0xFF000000};
  for (int x = 0; x < 8; ++x) {
    std::uint32_t got = 0;
    for (int c = 0; c < 4; ++c) got |= std::uint32_t{m->bgra[x * 4 + c]} << (8 * c);
    EXPECT_EQ(got, want[x]) << x;
  }
  // A monochrome 32 x 64 is a 32 x 32 image; the hot spot is clamped into it.
  auto big = pointer_shape_to_bgra(info(T::Monochrome, 32, 64, 4, 40, -3), Bytes(64 * 4));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->height, 32);
  EXPECT_EQ(big->hot_x, 31);
  EXPECT_EQ(big->hot_y, 0);
  // Masked colour: mask 0 opaque; mask set: black transparent, other colours opaque.
  const Bytes masked{1, 2, 3, 0, 0, 0, 0, 0xFF, 9, 9, 9, 0xFF};
  auto mc = pointer_shape_to_bgra(info(T::MaskedColor, 3, 1, 12), masked);
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->bgra, (Bytes{1, 2, 3, 255, 0, 0, 0, 0, 9, 9, 9, 255}));
  // Colour rows are copied from their pitch.
  const Bytes color{1, 2, 3, 4, 0xEE, 0xEE, 5, 6, 7, 8, 0xEE, 0xEE};
  auto c = pointer_shape_to_bgra(info(T::Color, 1, 2, 6), color);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bgra, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  struct Refused { const char* what; PointerShapeInfo info; std::size_t buffer; };
  const Refused refused[] = {
      {"monochrome pitch below its width", info(T::Monochrome, 32, 4, 3), 1000},
      {"monochrome one row", info(T::Monochrome, 8, 1, 1), 100},
      {"monochrome too tall", info(T::Monochrome, 8, 514, 1), 10000},
      {"monochrome too wide", info(T::Monochrome, 257, 4, 33), 10000},
      {"monochrome short buffer", info(T::Monochrome, 8, 4, 1), 3},
      {"colour pitch", info(T::Color, 4, 4, 15), 1000},
      {"colour empty", info(T::Color, 0, 4, 16), 1000},
      {"colour too tall", info(T::Color, 4, 257, 16), 100000},
      {"colour short buffer", info(T::MaskedColor, 4, 4, 16), 63},
      {"unknown type", info(static_cast<T>(3), 4, 4, 16), 1000},
  };
  for (const auto& r : refused) EXPECT_FALSE(pointer_shape_to_bgra(r.info, Bytes(r.buffer))) << r.what;
}

}  // namespace
}  // namespace orvel::agent::test
