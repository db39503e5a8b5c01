// The session's sound as the controller hears it: Opus packets of tones made here, played by
// the player on null sinks of a PulseAudio server of the test's own and recorded from their
// monitors; and the sample queue between the player and the sink's stream.
#include <gtest/gtest.h>

#include <opus/opus.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "orvel-client/audio/output.hpp"
#include "orvel-client/audio/player.hpp"
#include "tests/common/pulse_server.hpp"

namespace orvel::client::viewer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvel::test::amplitude_at;
using orvel::test::db;
using orvel::test::PulseServer;

TEST(AudioQueue, OverrunDropsTheOldestWholeFrames) {
  SampleQueue queue;
  std::vector<float> samples(30001);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  append_samples(queue, samples, 2, 28800);
  ASSERT_EQ(queue.samples.size(), 28801u);
  EXPECT_EQ(queue.samples.front(), 1200.0f);
  EXPECT_EQ(queue.samples.back(), 30000.0f);

  // Six channels: an excess of 7 drops one frame only.
  SampleQueue six;
  append_samples(six, std::vector<float>(25), 6, 18);
  EXPECT_EQ(six.samples.size(), 19u);
}

TEST(AudioQueue, FillsTakeFromTheFrontThenPlaySilence) {
  SampleQueue queue;
  const std::vector<float> in = {1.5f, -1.0f, 1.0f, 0.5f, -0.5f, -2.0f, 0.99999f, 0.0f};
  append_samples(queue, in, 1, 100);
  std::vector<std::int16_t> out(10, 7);
  fill_output_i16(queue, out);
  const std::vector<std::int16_t> expected = {32767, -32767, 32767, 16383, -16383, -32767, 32766, 0, 0, 0};
  EXPECT_EQ(out, expected);

  append_samples(queue, std::vector<float>{0.25f, -0.75f, 0.5f}, 1, 100);
  std::vector<float> f(2);
  fill_output_f32(queue, f);
  EXPECT_EQ(f, (std::vector<float>{0.25f, -0.75f}));
  std::vector<float> rest(3, 9.0f);
  fill_output_f32(queue, rest);
  EXPECT_EQ(rest, (std::vector<float>{0.5f, 0.0f, 0.0f}));
}

TEST(AudioQueue, PushMapsToTheDevice) {
  std::vector<float> packet;  // 20 ms of 48 kHz stereo
  for (int i = 0; i < 960; ++i) {
    packet.push_back(0.5f * std::sin(static_cast<float>(i) * 0.1f));
    packet.push_back(0.25f);
  }
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t max_queued, frames;
  };
  const Case cases[] = {{48000, 2, 28800, 960}, {44100, 2, 26460, 882}, {48000, 1, 14400, 960}, {48000, 6, 86400, 960}};
  for (const auto& c : cases) {
    AudioOutput output(c.rate, c.channels);
    EXPECT_EQ(output.max_queued(), c.max_queued) << c.rate << "/" << c.channels;
    output.push(packet);
    std::vector<float> out(output.queue().samples.size());
    fill_output_f32(output.queue(), out);
    ASSERT_NEAR(static_cast<double>(out.size()), static_cast<double>(c.frames * c.channels), c.channels)
        << c.rate << "/" << c.channels;
    if (c.rate != 48000) continue;
    for (std::size_t i = 0; i < 960; ++i) {
      const float l = packet[2 * i], r = packet[2 * i + 1];
      const float* frame = &out[i * c.channels];
      if (c.channels == 1) {
        ASSERT_EQ(frame[0], (l + r) * 0.5f) << i;
        continue;
      }
      ASSERT_EQ(frame[0], l) << c.channels << " " << i;
      ASSERT_EQ(frame[1], r) << c.channels << " " << i;
      for (std::size_t k = 2; k < c.channels; ++k) ASSERT_EQ(frame[k], 0.0f) << i;
    }
  }
}

struct Tone {
  double frequency = 1000;
  float amplitude = 0.5f;
};

// 20 ms Opus packets of a tone on each channel, as the agent makes them.
class ToneEncoder {
 public:
  ToneEncoder() {
    int error = 0;
    encoder_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (encoder_) opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(96000));
  }
  ~ToneEncoder() {
    if (encoder_) opus_encoder_destroy(encoder_);
  }
  common::Bytes packet(Tone left, Tone right) {
    std::vector<float> pcm(1920);
    for (std::size_t i = 0; i < 960; ++i, ++n_) {
      const double t = static_cast<double>(n_) / 48000;
      pcm[2 * i] = left.amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * left.frequency * t));
      pcm[2 * i + 1] = right.amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * right.frequency * t));
    }
    common::Bytes out(4000);
    const int n = opus_encode_float(encoder_, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  common::Bytes silence() { return packet({1000, 0}, {1000, 0}); }

 private:
  OpusEncoder* encoder_ = nullptr;
  std::uint64_t n_ = 0;
};

// Records a sink's monitor as float, noting when each 10 ms read came back.
class Recorder {
 public:
  // Ready once the first read is back: a new null sink renders its first 2 s block before it
  // follows the recording's 10 ms.
  Recorder(const std::string& server, const std::string& sink, std::uint32_t rate, std::uint8_t channels)
      : rate_(rate), channels_(channels), thread_([=, this] { run(server, sink); }) {
    for (auto deadline = Clock::now() + 5s; !recording() && !failed_ && Clock::now() < deadline;)
      std::this_thread::sleep_for(5ms);
  }
  ~Recorder() { stop(); }
  bool recording() const {
    std::lock_guard lock(mutex_);
    return !reads_.empty();
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // One channel of what was heard.
  std::vector<float> channel(std::size_t c) const {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    for (std::size_t i = c; i < samples_.size(); i += channels_) out.push_back(samples_[i]);
    return out;
  }
  // When frame `frame` was heard, from the time its read came back.
  Clock::time_point heard_at(std::size_t frame) const {
    std::lock_guard lock(mutex_);
    for (const auto& [end, at] : reads_)
      if (end > frame) return at - std::chrono::microseconds((end - 1 - frame) * 1'000'000 / rate_);
    return Clock::time_point::max();
  }

 private:
  void run(const std::string& server, const std::string& sink) {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, rate_, channels_};
    const std::size_t read = rate_ / 100 * channels_;
    pa_buffer_attr attr{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1),
                        static_cast<std::uint32_t>(read * sizeof(float))};
    int error = 0;
    const std::string monitor = sink + ".monitor";
    pa_simple* s = pa_simple_new(server.c_str(), "test", PA_STREAM_RECORD, monitor.c_str(), "record", &format, nullptr,
                                 &attr, &error);
    failed_ = s == nullptr;
    if (!s) return;
    std::vector<float> chunk(read);
    while (running_ && pa_simple_read(s, chunk.data(), chunk.size() * sizeof(float), &error) == 0) {
      const auto at = Clock::now();
      std::lock_guard lock(mutex_);
      samples_.insert(samples_.end(), chunk.begin(), chunk.end());
      reads_.emplace_back(samples_.size() / channels_, at);
    }
    pa_simple_free(s);
  }

  std::uint32_t rate_;
  std::uint8_t channels_;
  std::atomic<bool> running_{true}, failed_{false};
  mutable std::mutex mutex_;
  std::vector<float> samples_;
  std::vector<std::pair<std::size_t, Clock::time_point>> reads_;
  std::thread thread_;
};

// The first frame from which 10 ms of the signal is louder than `level` (RMS).
std::size_t onset(const std::vector<float>& x, std::uint32_t rate, double level) {
  const std::size_t block = rate / 100;
  for (std::size_t i = 0; i + block <= x.size(); i += block) {
    double sum = 0;
    for (std::size_t k = i; k < i + block; ++k) sum += double(x[k]) * x[k];
    if (std::sqrt(sum / double(block)) > level) return i;
  }
  return x.size();
}

// How long the signal is louder than `level`, in 10 ms blocks.
std::chrono::milliseconds loud_for(const std::vector<float>& x, std::uint32_t rate, double level) {
  const std::size_t block = rate / 100;
  std::chrono::milliseconds total{0};
  for (std::size_t i = 0; i + block <= x.size(); i += block) {
    double sum = 0;
    for (std::size_t k = i; k < i + block; ++k) sum += double(x[k]) * x[k];
    if (std::sqrt(sum / double(block)) > level) total += 10ms;
  }
  return total;
}

// Frequency from the median period between rising zero crossings, placed between samples:
// a sound server that runs late now and then shifts the phase without moving the median.
double pitch(const std::vector<float>& x, std::uint32_t rate) {
  std::vector<double> periods;
  double previous = -1;
  for (std::size_t i = 1; i < x.size(); ++i) {
    if (!(x[i - 1] < 0 && x[i] >= 0)) continue;
    const double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
    if (previous >= 0) periods.push_back(at - previous);
    previous = at;
  }
  if (periods.empty()) return 0;
  std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
  return rate / periods[periods.size() / 2];
}

// The median level of a frequency over 20 ms windows (a whole number of cycles of each tone).
double level(const std::vector<float>& x, double frequency, std::uint32_t rate) {
  const std::size_t window = rate / 50;
  std::vector<double> levels;
  for (std::size_t i = 0; i + window <= x.size(); i += window)
    levels.push_back(amplitude_at(std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(i),
                                                     x.begin() + static_cast<std::ptrdiff_t>(i + window)),
                                  frequency, rate));
  if (levels.empty()) return 0;
  std::nth_element(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

double rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

bool ends_within(const AudioPlayer& player, Clock::duration limit) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline; std::this_thread::sleep_for(10ms))
    if (player.packets.is_closed()) return true;
  return false;
}

class AudioPlayback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pulse_ = new PulseServer(); }
  static void TearDownTestSuite() {
    delete pulse_;
    pulse_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(pulse_->running()) << "pulseaudio did not start";
    ::setenv("PULSE_SERVER", pulse_->address().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("PULSE_SERVER"); }

  // Sends the stop marker and waits for the player to let go of its stream.
  static void stop(AudioPlayer& player) {
    EXPECT_TRUE(player.packets.try_send(AudioItem(AudioStop{})));
    EXPECT_TRUE(ends_within(player, 5s)) << "the stop marker ends the player";
  }
  static void send(AudioPlayer& player, common::Bytes packet) {
    ASSERT_TRUE(player.packets.blocking_send_within(AudioItem(std::move(packet)), 2s));
  }

  static PulseServer* pulse_;
};
PulseServer* AudioPlayback::pulse_ = nullptr;

TEST_F(AudioPlayback, TonesOnEverySinkKind) {
  struct Case {
    const char* format;
    std::uint32_t rate;
    std::uint8_t channels;
  };
  const Case cases[] = {{"float32le", 48000, 2}, {"s16le", 44100, 2}, {"float32le", 48000, 1}, {"float32le", 48000, 6}};
  const Tone left{1000, 0.5f}, right{1500, 0.25f};
  int n = 0;
  for (const auto& c : cases) {
    const std::string what = std::string(c.format) + " " + std::to_string(c.rate) + " x" + std::to_string(c.channels);
    const std::string sink = "sink" + std::to_string(n++);
    const int module = pulse_->add_sink(sink, c.format, c.rate, static_cast<int>(c.channels));
    ASSERT_GE(module, 0) << what;
    Recorder recorder(pulse_->address(), sink, c.rate, c.channels);
    ASSERT_TRUE(recorder.recording()) << what;

    auto player = start_audio_player();
    ToneEncoder encoder;
    send(player, {});        // bad packets are dropped, the tone after them plays
    send(player, {0xFF});
    // 1.5 s in real time, 100 ms ahead so that late wake-ups of this thread leave no gaps.
    const auto start = Clock::now();
    for (int p = 0; p < 75; ++p) {
      std::this_thread::sleep_until(start + (p > 5 ? p - 5 : 0) * 20ms);
      send(player, encoder.packet(left, right));
    }
    std::this_thread::sleep_for(300ms);
    recorder.stop();
    stop(player);
    pulse_->pactl("unload-module " + std::to_string(module));

    const auto first = recorder.channel(0);
    const std::size_t begin = onset(first, c.rate, 0.1) + c.rate / 5;
    ASSERT_LE(begin + c.rate, first.size()) << what << ": the tone is not heard for a second";
    const auto window = [&](std::size_t ch) {
      const auto x = recorder.channel(ch);
      return std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(begin),
                                x.begin() + static_cast<std::ptrdiff_t>(begin + c.rate));
    };
    if (c.channels == 1) {
      const auto mono = window(0);  // the mean of left and right
      EXPECT_NEAR(db(level(mono, left.frequency, c.rate), left.amplitude / 2), 0, 1) << what;
      EXPECT_NEAR(db(level(mono, right.frequency, c.rate), right.amplitude / 2), 0, 1) << what;
      continue;
    }
    const auto l = window(0), r = window(1);
    EXPECT_NEAR(pitch(l, c.rate), left.frequency, left.frequency / 100) << what;
    EXPECT_NEAR(pitch(r, c.rate), right.frequency, right.frequency / 100) << what;
    EXPECT_NEAR(db(level(l, left.frequency, c.rate), left.amplitude), 0, 1) << what;
    EXPECT_NEAR(db(level(r, right.frequency, c.rate), right.amplitude), 0, 1) << what;
    for (std::size_t ch = 2; ch < c.channels; ++ch) EXPECT_LT(rms(window(ch)), 1e-4) << what << " channel " << ch + 1;
  }
}

// Three seconds of packets at once: only the last 300 ms or so reach the sink.
TEST_F(AudioPlayback, ABacklogIsCutToTheLast300ms) {
  const int module = pulse_->add_sink("backlog", "float32le", 48000, 2);
  ASSERT_GE(module, 0);
  Recorder recorder(pulse_->address(), "backlog", 48000, 2);
  ASSERT_TRUE(recorder.recording());
  auto player = start_audio_player();
  ToneEncoder encoder;
  std::vector<common::Bytes> packets;
  for (int p = 0; p < 150; ++p) packets.push_back(encoder.packet({1000, 0.5f}, {1000, 0.5f}));
  const auto start = Clock::now();
  for (auto& p : packets) send(player, std::move(p));
  const auto sending = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  std::this_thread::sleep_for(1s);
  recorder.stop();
  stop(player);
  pulse_->pactl("unload-module " + std::to_string(module));
  const auto heard = loud_for(recorder.channel(0), 48000, 0.1);
  EXPECT_GE(heard, 250ms);
  // 300 ms queued, the sink's 30 ms, a margin, and what played while the backlog was decoded:
  // the sends' time and the 64 packets still queued behind them.
  EXPECT_LE(heard, 380ms + 2 * sending) << "sending took " << sending.count() << " ms";
}

// Behind a full queue of silence, a click is heard within the queue's 300 ms and the stream's latency.
TEST_F(AudioPlayback, AClickIsHeardWithin300ms) {
  const int module = pulse_->add_sink("click", "float32le", 48000, 2);
  ASSERT_GE(module, 0);
  Recorder recorder(pulse_->address(), "click", 48000, 2);
  ASSERT_TRUE(recorder.recording());
  auto player = start_audio_player();
  ToneEncoder encoder;
  for (int p = 0; p < 150; ++p) send(player, encoder.silence());
  const auto sent = Clock::now();
  send(player, encoder.packet({1000, 0.8f}, {1000, 0.8f}));
  std::this_thread::sleep_for(1s);
  recorder.stop();
  stop(player);
  pulse_->pactl("unload-module " + std::to_string(module));
  const auto left = recorder.channel(0);
  const std::size_t click = onset(left, 48000, 0.2);
  ASSERT_LT(click, left.size()) << "the click is not heard";
  const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(recorder.heard_at(click) - sent);
  EXPECT_LT(delay, 450ms) << "300 ms queued, the sink's 30 ms, the recording's 10 ms and a margin";
}

// The player ends on the stop marker, and at once when no server answers: later packets find
// the queue closed.
TEST_F(AudioPlayback, PlayerEnds) {
  ToneEncoder encoder;
  const auto packet = encoder.packet({1000, 0.5f}, {1000, 0.5f});
  {
    auto player = start_audio_player();
    send(player, packet);
    stop(player);
    auto late = player.packets.try_send(AudioItem(packet));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), core::async::SendError::Closed);
  }
  ::setenv("PULSE_SERVER", "unix:/nonexistent/orvel-pulse", 1);
  auto player = start_audio_player();
  send(player, packet);
  EXPECT_TRUE(ends_within(player, 6s)) << "no server ends the player";
  auto late = player.packets.try_send(AudioItem(packet));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), core::async::SendError::Closed);
}

}  // namespace
}  // namespace orvel::client::viewer
