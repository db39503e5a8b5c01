// Sound as the controller hears it: tones played into a PulseAudio null sink come back from
// the agent as Opus packets that decode to the same tone, for sinks of several kinds.
#include <gtest/gtest.h>

#include <algorithm>

#include <opus/opus.h>
#include <pulse/simple.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "harness.hpp"
#include "tests/common/pulse_server.hpp"

namespace orvel::agent::test {
namespace {

using common::SessionMessage;
namespace session = common::session;

using orvel::test::PulseServer;
using orvel::test::amplitude_at;
using orvel::test::db;

// Plays tones of known pitch and level into null sinks, lets the agent record them, and measures
// what its Opus packets decode to. Player feeds a sink from its own thread, sound_on starts an
// agent and switches audio on, listen decodes what arrives within a span, and steady_amplitude
// gives the level to compare with the tone. One X server and one PulseAudio server serve the whole
// suite, so a test unloads the sinks it added before the next one runs. PULSE_SERVER has to be set
// before the agent starts, which SetUp sees to.
struct Tone {
  double frequency = 1000;
  float amplitude = 0.5f;
};

// Plays tones (one per channel, silence where none) into a sink from a thread of its own.
class Player {
 public:
  // The lambda captures by value, so the thread owns copies of the names and tones and does not
  // depend on the caller's strings.
  Player(const std::string& server, const std::string& sink, pa_sample_format_t format, int rate, int channels,
         std::vector<Tone> tones)
      : thread_([=, this] {
          pa_sample_spec tone_format{format, static_cast<std::uint32_t>(rate), static_cast<std::uint8_t>(channels)};
          int error = 0;
          // Half a second in the server's hands: a busy machine that holds this thread back does
          // not leave gaps in the tone.
          pa_buffer_attr buffer{static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(pa_usec_to_bytes(500000, &tone_format)),
                                static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-1)};
          pa_simple* s = pa_simple_new(server.c_str(), "test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &tone_format,
                                       nullptr, &buffer, &error);
          // Without a stream the thread just ends; the destructor can still join it.
          if (!s) return;
          // 20 ms per write: 960 frames at 48000, 882 at 44100.
          const int frames = rate / 50;
          // Counts frames across writes, so the sine runs on without a jump in phase at a block's
          // edge.
          std::uint64_t n = 0;
          std::vector<float> f(static_cast<std::size_t>(frames * channels));
          std::vector<std::int16_t> i16(f.size());
          while (running_) {
            for (int k = 0; k < frames; ++k, ++n)
              for (int c = 0; c < channels; ++c) {
                // A channel past the end of the list gets amplitude 0: with six channels and three
                // tones, channels 3 to 5 are silent.
                const Tone t = static_cast<std::size_t>(c) < tones.size() ? tones[static_cast<std::size_t>(c)] : Tone{0, 0};
                f[static_cast<std::size_t>(k * channels + c)] =
                    t.amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * t.frequency * double(n) / rate));
              }
            // Samples are computed as float and converted for s16le only; other formats are
            // written as float, so a caller may pass just these two.
            if (format == PA_SAMPLE_S16LE) {
              for (std::size_t k = 0; k < f.size(); ++k) i16[k] = static_cast<std::int16_t>(std::lround(f[k] * 32767));
              // The write blocks once the server's half second is full, which is what keeps this
              // loop at the pace of real time.
              pa_simple_write(s, i16.data(), i16.size() * 2, &error);
            } else {
              pa_simple_write(s, f.data(), f.size() * 4, &error);
            }
          }
          // No drain: sound still buffered at the server is dropped when the player stops.
          pa_simple_free(s);
        }) {}
  ~Player() {
    // Cleared before the join, or the loop would never end; the join then waits for the block
    // being written.
    running_ = false;
    thread_.join();
  }

 private:
  // Declared before the thread, so it is set before the thread first reads it.
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Packets within a span of time, and what they decode to.
struct Heard {
  int packets = 0;
  std::vector<float> left, right;
};
// Each call decodes with a new decoder, so nothing carries over from an earlier span.
Heard listen(ServiceEnd& end, Clock::duration span) {
  Heard h;
  int error = 0;
  OpusDecoder* d = opus_decoder_create(48000, 2, &error);
  // 5760 samples per channel are 120 ms at 48 kHz, the longest an Opus packet can hold.
  std::vector<float> pcm(5760 * 2);
  for (auto deadline = Clock::now() + span; Clock::now() < deadline;) {
    auto p = end.next_of<session::AudioPacket>(deadline - Clock::now());
    // Nothing came in the time left: the span is over, and an empty result is valid.
    if (!p) break;
    ++h.packets;
    const int n = opus_decode_float(d, p->data.data(), static_cast<opus_int32>(p->data.size()), pcm.data(), 5760, 0);
    // A decoding error gives a negative count and adds no samples, yet its packet is counted, so a
    // comparison of samples with packets shows it.
    for (int i = 0; i < n; ++i) {
      h.left.push_back(pcm[static_cast<std::size_t>(2 * i)]);
      h.right.push_back(pcm[static_cast<std::size_t>(2 * i + 1)]);
    }
  }
  opus_decoder_destroy(d);
  return h;
}

// The level of a tone as most 100 ms stretches of it show it: a stretch hit by a gap in the
// sound (a loaded machine late with the tone or with its capture) does not pull it down.
double steady_amplitude(const std::vector<float>& x, double frequency) {
  // 100 ms at 48 kHz; a shorter rest at the end is left out.
  constexpr std::size_t kStretch = 4800;
  std::vector<double> levels;
  for (std::size_t i = 0; i + kStretch <= x.size(); i += kStretch)
    levels.push_back(amplitude_at(std::vector<float>(x.begin() + long(i), x.begin() + long(i + kStretch)), frequency));
  if (levels.empty()) return 0;
  // Only the middle element has to be in place: of 20 levels from two seconds, the one at index
  // 10.
  std::nth_element(levels.begin(), levels.begin() + long(levels.size() / 2), levels.end());
  return levels[levels.size() / 2];
}

class AudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb(320, 240);
    pulse_ = new PulseServer();
  }
  static void TearDownTestSuite() {
    delete pulse_;
    delete xvfb_;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_->running());
    ASSERT_TRUE(pulse_->running()) << "pulseaudio did not start";
    ::setenv("PULSE_SERVER", pulse_->address().c_str(), 1);  // what the agent is started with
  }
  // Uses EXPECT because ASSERT can only return from a void function.
  std::unique_ptr<ServiceEnd> sound_on() {
    auto end = std::make_unique<ServiceEnd>(xvfb_->display());
    EXPECT_TRUE(end->connected());
    end->start();
    end->send(SessionMessage(session::Audio{true}));
    return end;
  }
  // The index of the last recording stream the server lists, or -1 when there is none. The process
  // id in the file name keeps test processes running side by side apart.
  int last_recording() {
    const std::string out = "/tmp/orvel-pulse-outputs-" + std::to_string(::getpid());
    std::system(("timeout 10 pactl --server=" + pulse_->address() + " list short source-outputs > " + out).c_str());
    int last = -1;
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      int index = 0;
      char rest[512];
      while (std::fscanf(f, "%d", &index) == 1) {
        last = index;
        // Skips the rest of the line, so the next number read is the next line's index.
        if (!std::fgets(rest, sizeof(rest), f)) break;
      }
      std::fclose(f);
    }
    std::remove(out.c_str());
    return last;
  }
  static Xvfb* xvfb_;
  static PulseServer* pulse_;
};
Xvfb* AudioTest::xvfb_ = nullptr;
PulseServer* AudioTest::pulse_ = nullptr;

TEST_F(AudioTest, TonesOfEverySinkKind) {
  struct Case {
    const char* format;
    pa_sample_format_t sample;
    int rate, channels;
    std::vector<Tone> tones;
    bool heard;
  };
  const Case cases[] = {
      {"float32le", PA_SAMPLE_FLOAT32LE, 48000, 2, {{1000, 0.5f}, {1500, 0.25f}}, true},
      {"s16le", PA_SAMPLE_S16LE, 44100, 2, {{440, 0.5f}, {440, 0.5f}}, true},
      {"float32le", PA_SAMPLE_FLOAT32LE, 48000, 6, {{1000, 0.5f}, {1500, 0.25f}, {3000, 0.5f}}, true},
      {"s16le", PA_SAMPLE_S16LE, 48000, 1, {{800, 0.5f}}, true},
      {"s24le", PA_SAMPLE_S24LE, 48000, 2, {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "sink" + std::to_string(n++);
    const std::string what = std::string(c.format) + " " + std::to_string(c.rate) + " x" + std::to_string(c.channels);
    const int module = pulse_->add_sink(name, c.format, c.rate, c.channels);
    ASSERT_GE(module, 0) << what;
    {
      // Declared before the agent's end, so the agent goes first and the player after it, both
      // before the sink is unloaded.
      std::optional<Player> player;
      if (c.heard) player.emplace(pulse_->address(), name, c.sample, c.rate, c.channels, c.tones);
      auto end = sound_on();
      if (c.heard) {
        EXPECT_TRUE(end->next_of<session::AudioPacket>(10s)) << what;
      }
      listen(*end, 500ms);  // settling
      auto h = listen(*end, 2s);
      if (!c.heard) {
        // No player runs for this case: the idle sink must not produce packets.
        EXPECT_EQ(h.packets, 0) << what;
      } else {
        // 20 ms of sound in every packet, whenever it comes.
        EXPECT_EQ(h.left.size(), std::size_t(h.packets) * 960) << what;
        // More than one of the two seconds: at 960 samples a packet, 51 packets or more.
        ASSERT_GT(h.left.size(), 48000u) << what;
        // A mono sink must be heard on both sides, so its one tone is expected left and right.
        const Tone l = c.tones[0], r = c.channels == 1 ? c.tones[0] : c.tones[1];
        // One decibel allows a level about 12 percent above or 11 percent below the one played.
        EXPECT_NEAR(db(steady_amplitude(h.left, l.frequency), l.amplitude), 0, 1) << what;
        EXPECT_NEAR(db(steady_amplitude(h.right, r.frequency), r.amplitude), 0, 1) << what;
        // The third channel plays 3000 Hz at 0.5; mixed into the left side it would show far above
        // 0.01.
        if (c.channels == 6) {
          EXPECT_LT(amplitude_at(h.left, 3000), 0.01) << "the third channel stays out";
        }
      }
    }
    pulse_->pactl("unload-module " + std::to_string(module));
  }
}

TEST_F(AudioTest, SilenceSendsNothing) {
  const int module = pulse_->add_sink("quiet", "float32le", 48000, 2);
  {
    // Not digital zero: the float sink carries a tone of 0.000009, which at 16 bits would round to
    // 0 (0.000009 x 32767 is about 0.3). It has to count as silence.
    Player player(pulse_->address(), "quiet", PA_SAMPLE_FLOAT32LE, 48000, 2, {{1000, 0.000009f}, {1000, 0.000009f}});
    auto end = sound_on();
    EXPECT_EQ(listen(*end, 3s).packets, 0);
  }
  pulse_->pactl("unload-module " + std::to_string(module));
}

TEST_F(AudioTest, OffAndOnReopensOnceAndARemovedSinkIsReplaced) {
  const int first = pulse_->add_sink("first", "float32le", 48000, 2);
  const int second = pulse_->add_sink("second", "float32le", 48000, 2);
  pulse_->pactl("set-default-sink first");
  // The two sinks differ in pitch, so the packets tell which one is being recorded.
  Player a(pulse_->address(), "first", PA_SAMPLE_FLOAT32LE, 48000, 2, {{1000, 0.5f}, {1000, 0.5f}});
  Player b(pulse_->address(), "second", PA_SAMPLE_FLOAT32LE, 48000, 2, {{2000, 0.5f}, {2000, 0.5f}});
  auto end = sound_on();
  ASSERT_TRUE(end->next_of<session::AudioPacket>(10s));
  const int before = last_recording();
  ASSERT_GE(before, 0);
  end->send(SessionMessage(session::Audio{false}));
  std::this_thread::sleep_for(100ms);
  end->send(SessionMessage(session::Audio{true}));
  std::this_thread::sleep_for(1s);
  // The server numbers recordings upwards, so a second reopening would show as before + 2.
  EXPECT_EQ(last_recording(), before + 1) << "one new recording";

  // The default sink goes: the next one is recorded well within the back-off.
  pulse_->pactl("unload-module " + std::to_string(first));
  // Takes packets still under way from the first sink, so they do not count for the second.
  listen(*end, 300ms);
  const auto removed = Clock::now();
  for (;;) {
    auto heard = listen(*end, 500ms);
    // At least 100 ms of sound before its level is judged; 0.3 is well below the 0.5 played but
    // needs the 2000 Hz tone to be there.
    if (heard.left.size() > 4800 && amplitude_at(heard.left, 2000) > 0.3) break;
    ASSERT_LT(Clock::now() - removed, 2500ms) << "the second sink is not recorded";
  }
  pulse_->pactl("unload-module " + std::to_string(second));
}

}  // namespace
}  // namespace orvel::agent::test
