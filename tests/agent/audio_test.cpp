// Sound as the controller hears it: tones played into a PulseAudio null sink come back from
// the agent as Opus packets that decode to the same tone, for sinks of several kinds.
#include <gtest/gtest.h>

#include <opus/opus.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>

#include "harness.hpp"

namespace orvel::agent::test {
namespace {

using common::SessionMessage;
namespace session = common::session;

// A PulseAudio server of the test's own: its socket, runtime and home in a temp folder.
class PulseServer {
 public:
  PulseServer() {
    char tmpl[] = "/tmp/orvel-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    dir_ = tmpl;
    address_ = "unix:" + dir_ + "/native";
    const std::string socket_arg = "module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setenv("HOME", dir_.c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
      const std::string log = dir_ + "/log";
      std::freopen(log.c_str(), "w", stderr);
      std::freopen("/dev/null", "w", stdout);
      ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
               "--disable-shm=yes", "--log-target=stderr", ("--load=" + socket_arg).c_str(), nullptr);
      ::_exit(127);
    }
    for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
      if (pactl("info") == 0) return;
      std::this_thread::sleep_for(50ms);
    }
    stop();
  }
  ~PulseServer() {
    stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }
  int pactl(const std::string& args) const {
    return std::system(("timeout 10 pactl --server=" + address_ + " " + args + " >/dev/null 2>&1").c_str());
  }
  // A null sink made the default; the module's index, to unload it.
  int add_sink(const std::string& name, const std::string& format, int rate, int channels) {
    const std::string out = dir_ + "/module";
    std::system(("timeout 10 pactl --server=" + address_ + " load-module module-null-sink sink_name=" + name +
                 " format=" + format + " rate=" + std::to_string(rate) + " channels=" + std::to_string(channels) +
                 " > " + out + " 2>/dev/null").c_str());
    int index = -1;
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      if (std::fscanf(f, "%d", &index) != 1) index = -1;
      std::fclose(f);
    }
    pactl("set-default-sink " + name);
    return index;
  }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string dir_, address_;
  pid_t pid_ = -1;
};

struct Tone {
  double frequency = 1000;
  float amplitude = 0.5f;
};

// Plays tones (one per channel, silence where none) into a sink from a thread of its own.
class Player {
 public:
  Player(const std::string& server, const std::string& sink, pa_sample_format_t format, int rate, int channels,
         std::vector<Tone> tones)
      : thread_([=, this] {
          pa_sample_spec tone_format{format, static_cast<std::uint32_t>(rate), static_cast<std::uint8_t>(channels)};
          int error = 0;
          pa_simple* s = pa_simple_new(server.c_str(), "test", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &tone_format,
                                       nullptr, nullptr, &error);
          if (!s) return;
          const int frames = rate / 50;
          std::uint64_t n = 0;
          std::vector<float> f(static_cast<std::size_t>(frames * channels));
          std::vector<std::int16_t> i16(f.size());
          while (running_) {
            for (int k = 0; k < frames; ++k, ++n)
              for (int c = 0; c < channels; ++c) {
                const Tone t = static_cast<std::size_t>(c) < tones.size() ? tones[static_cast<std::size_t>(c)] : Tone{0, 0};
                f[static_cast<std::size_t>(k * channels + c)] =
                    t.amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * t.frequency * double(n) / rate));
              }
            if (format == PA_SAMPLE_S16LE) {
              for (std::size_t k = 0; k < f.size(); ++k) i16[k] = static_cast<std::int16_t>(std::lround(f[k] * 32767));
              pa_simple_write(s, i16.data(), i16.size() * 2, &error);
            } else {
              pa_simple_write(s, f.data(), f.size() * 4, &error);
            }
          }
          pa_simple_free(s);
        }) {}
  ~Player() {
    running_ = false;
    thread_.join();
  }

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Packets within a span of time, and what they decode to.
struct Heard {
  int packets = 0;
  std::vector<float> left, right;
};
Heard listen(ServiceEnd& end, Clock::duration span) {
  Heard h;
  int error = 0;
  OpusDecoder* d = opus_decoder_create(48000, 2, &error);
  std::vector<float> pcm(5760 * 2);
  for (auto deadline = Clock::now() + span; Clock::now() < deadline;) {
    auto p = end.next_of<session::AudioPacket>(deadline - Clock::now());
    if (!p) break;
    ++h.packets;
    const int n = opus_decode_float(d, p->data.data(), static_cast<opus_int32>(p->data.size()), pcm.data(), 5760, 0);
    for (int i = 0; i < n; ++i) {
      h.left.push_back(pcm[static_cast<std::size_t>(2 * i)]);
      h.right.push_back(pcm[static_cast<std::size_t>(2 * i + 1)]);
    }
  }
  opus_decoder_destroy(d);
  return h;
}

// The level of one frequency in a signal, as the amplitude of a sine (Goertzel).
double amplitude_at(const std::vector<float>& x, double frequency) {
  const double w = 2 * std::numbers::pi * frequency / 48000;
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

double db(double a, double b) { return 20 * std::log10(a / b); }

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
  std::unique_ptr<ServiceEnd> sound_on() {
    auto end = std::make_unique<ServiceEnd>(xvfb_->display());
    EXPECT_TRUE(end->connected());
    end->start();
    end->send(SessionMessage(session::Audio{true}));
    return end;
  }
  int last_recording() {
    const std::string out = "/tmp/orvel-pulse-outputs-" + std::to_string(::getpid());
    std::system(("timeout 10 pactl --server=" + pulse_->address() + " list short source-outputs > " + out).c_str());
    int last = -1;
    if (FILE* f = std::fopen(out.c_str(), "r")) {
      int index = 0;
      char rest[512];
      while (std::fscanf(f, "%d", &index) == 1) {
        last = index;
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
      std::optional<Player> player;
      if (c.heard) player.emplace(pulse_->address(), name, c.sample, c.rate, c.channels, c.tones);
      auto end = sound_on();
      if (c.heard) {
        EXPECT_TRUE(end->next_of<session::AudioPacket>(10s)) << what;
      }
      listen(*end, 500ms);  // settling
      auto h = listen(*end, 2s);
      if (!c.heard) {
        EXPECT_EQ(h.packets, 0) << what;
      } else {
        if (c.rate == 48000 && c.channels == 2) {
          EXPECT_NEAR(h.packets, 100, 12) << what << ": a packet per 20 ms";
        }
        ASSERT_GT(h.left.size(), 48000u) << what;
        const Tone l = c.tones[0], r = c.channels == 1 ? c.tones[0] : c.tones[1];
        EXPECT_NEAR(db(amplitude_at(h.left, l.frequency), l.amplitude), 0, 1) << what;
        EXPECT_NEAR(db(amplitude_at(h.right, r.frequency), r.amplitude), 0, 1) << what;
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
  EXPECT_EQ(last_recording(), before + 1) << "one new recording";

  // The default sink goes: the next one is recorded well within the back-off.
  pulse_->pactl("unload-module " + std::to_string(first));
  listen(*end, 300ms);
  const auto removed = Clock::now();
  for (;;) {
    auto heard = listen(*end, 500ms);
    if (heard.left.size() > 4800 && amplitude_at(heard.left, 2000) > 0.3) break;
    ASSERT_LT(Clock::now() - removed, 2500ms) << "the second sink is not recorded";
  }
  pulse_->pactl("unload-module " + std::to_string(second));
}

}  // namespace
}  // namespace orvel::agent::test
