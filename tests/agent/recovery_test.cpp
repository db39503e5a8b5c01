// The agent against an X server that goes away and a controller that cannot keep up.
#include <gtest/gtest.h>

#include "harness.hpp"

namespace orvel::agent::test {
namespace {

namespace ipc = core::ipc;
namespace session = common::session;
using common::SessionMessage;
using common::VideoCodec;

TEST(Recovery, XServerKilledAndRestarted) {
  Xvfb x(640, 360);
  ASSERT_TRUE(x.running());
  ServiceEnd end(x.display());
  ASSERT_TRUE(end.connected());
  end.start();
  ASSERT_TRUE(end.next_of<session::VideoFrame>(20s));
  x.kill();
  // The lost connection ends nothing: Xlib's exit is not ours.
  EXPECT_FALSE(end.wait_exit(2s));
  // Pictures made before the server went may still be on their way; none come after it.
  while (end.next_of<session::VideoFrame>(500ms)) {
  }
  ASSERT_TRUE(x.restart());
  // The same display list as before: no Monitors again, only the picture.
  auto frame = end.next_of<session::VideoFrame>(15s);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->keyframe);
  Decoder decoder(frame->codec);
  EXPECT_TRUE(decoder.decode(frame->data));
  end.send(ipc::ServiceToAgent::Stop{});
  EXPECT_EQ(end.wait_exit(10s), 0);
}

// Encoded bits per second over frames whose timestamps lie in [from, to).
struct Rate {
  std::vector<std::pair<std::uint64_t, std::size_t>> frames;  // timestamp, bytes
  std::vector<std::uint64_t> keys;
  std::vector<std::size_t> key_frames;  // the key frames' places in `frames`
  double bps(std::uint64_t from, std::uint64_t to) const {
    std::size_t bytes = 0;
    for (auto [t, b] : frames)
      if (t >= from && t < to) bytes += b;
    return double(bytes) * 8000.0 / double(to - from);
  }
  std::uint64_t last() const { return frames.empty() ? 0 : frames.back().first; }
};

// libx264 over a real pipe; libx265's new encoder per rate is shown in-process (the worker
// suite), where no megabytes of pipe buffer stand between the rate and the reader.
TEST(Recovery, BitrateFollowsASlowReader) {
  Xvfb x(2560, 720);
  ASSERT_TRUE(x.running());
  XClient client(x.display());
  client.set_monitors({{0, 0, 1280, 720}, {1280, 0, 1280, 720}});
  struct Stream {
    VideoCodec codec;
    std::unique_ptr<ServiceEnd> end;
    Rate rate;
    std::unique_ptr<Animator> animate;
  };
  std::vector<Stream> streams;
  for (VideoCodec codec : {VideoCodec::H264}) {
    Stream s{codec, std::make_unique<ServiceEnd>(x.display()), {}, nullptr};
    ASSERT_TRUE(s.end->connected());
    s.end->start();
    s.end->send(SessionMessage(session::Settings{{codec}, common::Quality::Quality, 30}));
    const std::uint32_t monitor = codec == VideoCodec::Hevc ? 1 : 0;
    s.end->send(SessionMessage(session::SelectMonitor{monitor}));
    s.animate = std::make_unique<Animator>(x.display(), Rect{static_cast<std::int32_t>(1280 * monitor), 0, 1280, 720},
                                           640, 360);
    streams.push_back(std::move(s));
  }
  // Reads what comes for a while, by the frames' own clock.
  auto pump = [&](Stream& s, Clock::duration span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      auto f = s.end->next_of<session::VideoFrame>(until - Clock::now());
      if (!f) continue;
      if (f->codec != s.codec || f->monitor != (s.codec == VideoCodec::Hevc ? 1u : 0u)) continue;
      s.rate.frames.emplace_back(f->timestamp_ms, f->data.size());
      if (f->keyframe) {
        s.rate.keys.push_back(f->timestamp_ms);
        s.rate.key_frames.push_back(s.rate.frames.size() - 1);
      }
    }
  };
  std::vector<std::thread> readers;
  auto each = [&](auto&& body) {
    for (auto& s : streams) readers.emplace_back([&s, &body] { body(s); });
    for (auto& t : readers) t.join();
    readers.clear();
  };

  // Free: the rate the content asks for.
  const std::size_t n = streams.size();
  std::vector<double> free_rate(n), held_rate(n), freed_rate(n);
  each([&](Stream& s) { pump(s, 6s); });
  for (std::size_t i = 0; i < n; ++i) {
    const auto end = streams[i].rate.last();
    ASSERT_GT(end, 3000u);
    free_rate[i] = streams[i].rate.bps(end - 3000, end);
  }
  // Held to 1 Mbit/s, or a quarter of what the stream made, whichever is less: the pipe's
  // megabytes of buffer fill, sending waits, the rate comes down. Then free again: what was
  // made meanwhile arrives at once, and the rate climbs back.
  constexpr std::uint64_t kHold = 40000;
  std::vector<std::uint64_t> held_from(n);
  for (std::size_t i = 0; i < n; ++i) {
    held_from[i] = streams[i].rate.last();
    streams[i].end->set_read_rate(static_cast<std::uint32_t>(std::min(1e6, free_rate[i] / 4)));
  }
  each([&](Stream& s) { pump(s, std::chrono::milliseconds(kHold)); });
  std::vector<std::uint64_t> freed_from(n);
  for (std::size_t i = 0; i < n; ++i) {
    streams[i].end->set_read_rate(std::nullopt);
    freed_from[i] = held_from[i] + kHold;
  }
  each([&](Stream& s) { pump(s, 16s); });
  for (std::size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(i == 0 ? "H.264" : "HEVC");
    auto& r = streams[i].rate;
    held_rate[i] = r.bps(freed_from[i] - 4000, freed_from[i]);
    EXPECT_LT(held_rate[i], free_rate[i] * 0.9) << free_rate[i] << " then " << held_rate[i];
    int keys = 0;
    for (auto t : r.keys) keys += t > held_from[i] && t < freed_from[i];
    if (i == 0) {
      // The encoder's own key frame every 20 s of pictures (600 at 30 fps) may fall into the hold,
      // depending on how many pictures a loaded machine made; any other is the rate's doing.
      constexpr std::size_t kGop = 30 * 20;
      int forced = 0;
      for (std::size_t k = 1; k < r.keys.size(); ++k)
        forced += r.keys[k] > held_from[i] && r.keys[k] < freed_from[i] && r.key_frames[k] - r.key_frames[k - 1] < kGop;
      EXPECT_EQ(forced, 0) << "libx264 takes each new rate live";
    } else {
      EXPECT_GE(keys, 1) << "libx265 starts again at each new rate";
      EXPECT_LE(keys, static_cast<int>(kHold / 2000)) << "one new encoder per rate change, no more";
    }
    const auto end = r.last();
    ASSERT_GT(end, freed_from[i] + 8000);
    freed_rate[i] = r.bps(end - 4000, end);
    EXPECT_GT(freed_rate[i], held_rate[i] * 1.1) << held_rate[i] << " then " << freed_rate[i];
  }
  for (auto& s : streams) s.animate->stop();
}

}  // namespace
}  // namespace orvel::agent::test
