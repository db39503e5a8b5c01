// Glass to glass: a marked square changes colour on the controlled display (Xvfb 1920x1080, the
// real agent, 30 fps asked) and the time until the host's BGRA picture from the client library's
// frame callback shows the new colour; through both services over the direct link and over the
// relay on loopback, H.264 and HEVC. Then the frame rate: the whole screen, then a 640x360 part
// of it, scrolls every 1/60 s and the host counts its pictures at max_fps 30 and 60 (H.264,
// direct link), with the agent's CPU per frame.
//
//   bench_glass [--changes N] [--latency-only | --rate-only]
//
// The agent's pipe passes through a small relay in this process, which notes when each encoded
// frame leaves the agent and, for the H.264 runs, keeps only H.264 in the codec list of the
// stream settings (the library always offers HEVC first when it can decode it). Nothing on the
// wire changes. Stages, each as median and 99th percentile over the changes:
//   agent   = change drawn .. its encoded frame read from the agent's pipe
//   capture = change drawn .. the picture handed to the encoder (the frame's timestamp counts
//             from the capture start, which is within a millisecond of Start reaching the agent):
//             the damage wait, the copy and the conversion
//   encode  = .. the frame read from the agent's pipe: encoding, the outbound queue, the pipe
//   convert, enc here: the agent's own conversion and encoder timed in this process on a like
//             picture
//   decode:  the library's decoder timed in this process on the access units of the run
//   transport = frame read from the agent's pipe .. frame callback, less the decode of that same
//             frame (both services, the relay or the QUIC link, the viewer pipe)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/harness.hpp"
#include "host_session.hpp"
#include "include/orvel_client.h"
#include "orvel-agent/encoder.hpp"
#include "orvel-client/decoder/decoder.hpp"
#include "orvel-core/allocator.hpp"
#include "orvel-core/ipc/frame.hpp"
#include "orvel-core/ipc/pipe.hpp"
#include "orvel-core/media/video.hpp"
#include "two_services.hpp"

// Last: its macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace orvel::bench {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using core::ipc::AgentToService;
using core::ipc::ServiceToAgent;
using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 1920, kHeight = 1080;
constexpr agent::test::Rect kMark{800, 500, 96, 96};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Encoded frames as they leave the agent.
struct Tap {
  bool h264_only = false;
  bool keep_units = true;
  std::mutex mutex;
  std::optional<Clock::time_point> started;  // Start passed on to the agent: about its capture start
  std::vector<Clock::time_point> times;
  std::vector<std::uint64_t> stamps;  // the frames' timestamp_ms: ms from the capture start to encoding
  std::vector<common::Bytes> units;
  std::uint8_t codec = 0;
  std::atomic<pid_t> pid{-1};
};

// The agent program on the bench's Xvfb, its pipe relayed through this process.
class RelayedAgent final : public core::daemon::AgentProcess {
 public:
  RelayedAgent(std::string pipe, std::filesystem::path service_dir, std::filesystem::path own_dir,
               std::string display, std::shared_ptr<Tap> tap)
      : tap_(std::move(tap)) {
    core::ipc::ListenerOptions options;
    options.dir = own_dir;
    auto listener = core::ipc::create_listener(pool_.get_executor(), pipe, true, options);
    if (!listener) return;
    asio::co_spawn(pool_, relay(std::move(*listener), pipe, service_dir), asio::detached);
    std::vector<std::string> env{"ORVEL_PIPE_DIR=" + own_dir.string(), "DISPLAY=" + display,
                                 "PULSE_SERVER=unix:/nonexistent", "PATH=/usr/bin:/bin"};
    if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
    std::vector<std::string> args{ORVEL_AGENT_PATH, "--pipe", pipe};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    tap_->pid = pid_;
  }
  ~RelayedAgent() override {
    terminate();
    {
      std::lock_guard lock(mutex_);
      for (auto& c : closers_) c.close();
    }
    pool_.join();
  }
  void terminate() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  asio::awaitable<void> relay(core::ipc::LocalListener listener, std::string pipe, std::filesystem::path service_dir) {
    auto accepted = co_await listener.accept_within(20s);
    if (!accepted) co_return;
    core::ipc::ConnectOptions options;
    options.dir = service_dir;
    auto service = co_await core::ipc::connect_local_pipe(pipe, options);
    if (!service) co_return;
    {
      std::lock_guard lock(mutex_);
      closers_ = {accepted->stream->closer(), (*service)->closer()};
    }
    auto [agent_read, agent_write] = std::move(*accepted->stream).split();
    auto [service_read, service_write] = std::move(**service).split();
    asio::co_spawn(pool_, down(std::move(service_read), std::move(agent_write)), asio::detached);
    co_await up(std::move(agent_read), std::move(service_write));
  }
  asio::awaitable<void> down(core::ipc::PipeReadHalf from, core::ipc::PipeWriteHalf to) {
    for (;;) {
      auto m = co_await core::ipc::read_message<ServiceToAgent>(from);
      if (!m || !*m) break;
      ServiceToAgent message = std::move(**m);
      if (tap_->h264_only) {
        if (auto* s = message.get_if<ServiceToAgent::Session>()) {
          if (auto* settings = s->message.get_if<common::SessionMessage::Settings>()) {
            auto only = *settings;
            only.codecs = {common::VideoCodec::H264};
            message = ServiceToAgent::Session{common::SessionMessage(std::move(only))};
          }
        }
      }
      auto written = co_await core::ipc::write_message(to, message);
      if (!written) break;
      if (message.is<ServiceToAgent::Start>()) {
        std::lock_guard lock(tap_->mutex);
        tap_->started = Clock::now();
      }
    }
    (void)to.shutdown_write();
  }
  asio::awaitable<void> up(core::ipc::PipeReadHalf from, core::ipc::PipeWriteHalf to) {
    for (;;) {
      auto m = co_await core::ipc::read_message<AgentToService>(from);
      if (!m || !*m) break;
      if (auto* s = (*m)->get_if<AgentToService::Session>()) {
        if (auto* f = s->message.get_if<common::SessionMessage::VideoFrame>()) {
          std::lock_guard lock(tap_->mutex);
          tap_->times.push_back(Clock::now());
          tap_->stamps.push_back(f->timestamp_ms);
          if (tap_->keep_units) tap_->units.push_back(f->data);
          tap_->codec = f->codec == common::VideoCodec::Hevc ? 1 : 0;
        }
      }
      auto written = co_await core::ipc::write_message(to, **m);
      if (!written) break;
    }
    (void)to.shutdown_write();
  }

  std::shared_ptr<Tap> tap_;
  asio::thread_pool pool_{2};
  std::mutex mutex_;
  std::vector<core::ipc::PipeCloser> closers_;
  pid_t pid_ = -1;
};

// What the host sees, shared with its callbacks.
struct HostView : HostSession {
  std::uint32_t wanted = 0;  // the mark's colour awaited, 0xRRGGBB
  bool seen = false;
  Clock::time_point seen_at;
  std::uint64_t frames = 0;
};

bool near(const std::uint8_t* bgra, std::uint32_t rgb) {
  auto close = [](int a, int b) { return std::abs(a - b) < 48; };
  return close(bgra[2], int(rgb >> 16 & 255)) && close(bgra[1], int(rgb >> 8 & 255)) && close(bgra[0], int(rgb & 255));
}

void on_frame(void* user, std::uint32_t, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
              std::uint32_t stride) {
  auto* v = static_cast<HostView*>(user);
  const auto now = Clock::now();
  if (width != kWidth || height != kHeight) return;
  const std::uint8_t* centre =
      bgra + std::size_t(kMark.y + kMark.height / 2) * stride + std::size_t(kMark.x + kMark.width / 2) * 4;
  std::lock_guard lock(v->mutex);
  ++v->frames;
  if (!v->seen && v->wanted && near(centre, v->wanted)) {
    v->seen = true;
    v->seen_at = now;
    v->changed.notify_all();
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

agent::test::Bytes solid(std::uint32_t rgb) {
  agent::test::Bytes b(std::size_t(kMark.width) * kMark.height * 4);
  for (std::size_t i = 0; i < b.size(); i += 4) {
    b[i] = rgb & 255;
    b[i + 1] = rgb >> 8 & 255;
    b[i + 2] = rgb >> 16 & 255;
    b[i + 3] = 255;
  }
  return b;
}

// User and system time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) ticks = std::stod(field);
    if (i == 15) {
      ticks += std::stod(field);
      break;
    }
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Both services, the relayed agent and the library's viewer, up to the first settings.
class Session {
 public:
  Session(const std::string& display, bool direct, std::shared_ptr<Tap> tap) : tap_(std::move(tap)) {
    auto relayed = [service_dir = services_.target_dirs.pipe, own_dir = agent_dirs_.pipe, display,
                    tap = tap_](std::string_view pipe) {
      return std::make_unique<RelayedAgent>(std::string(pipe), service_dir, own_dir, display, tap);
    };
    if (!services_.start(std::make_shared<BenchPlatform>(relayed, nullptr, nullptr, "glass-target"),
                         std::make_shared<core::daemon::TestPlatform>("glass-controller"), controller_config(direct)))
      throw std::runtime_error("the Points did not come online");
    ::setenv("ORVEL_PIPE_DIR", services_.controller_dirs.pipe.c_str(), 1);
    control_ = orvel_control_open(on_control<HostView>, &view);
    const std::string connect = "{\"id\":1,\"cmd\":\"connect\",\"target\":" + std::to_string(services_.target_id) + "}";
    orvel_control_send(control_, connect.c_str());
    std::unique_lock lock(view.mutex);
    if (!view.changed.wait_for(lock, 30s, [&] { return !view.pipe.empty(); })) throw std::runtime_error("no viewer pipe");
    const std::string pipe = view.pipe;
    lock.unlock();
    viewer_ = orvel_viewer_open(pipe.c_str(), on_frame, on_event<HostView>, &view);
    lock.lock();
    // A target without a password admits at once; with one it offers first.
    if (!view.changed.wait_for(lock, 30s, [&] { return view.offered || view.established; }))
      throw std::runtime_error("no answer to connect");
    if (!view.established) {
      lock.unlock();
      orvel_viewer_send(viewer_, "{\"cmd\":\"choose\",\"method\":\"authorized\"}");
      lock.lock();
    }
    if (!view.changed.wait_for(lock, 30s, [&] { return view.established; })) throw std::runtime_error("not established");
    if (direct && !view.changed.wait_for(lock, 20s, [&] { return view.direct; })) throw std::runtime_error("no direct path");
  }
  ~Session() {
    if (viewer_) {
      orvel_viewer_send(viewer_, "{\"cmd\":\"close\"}");
      std::unique_lock lock(view.mutex);
      view.changed.wait_for(lock, 10s, [&] { return view.closed; });
      lock.unlock();
      orvel_viewer_close(viewer_);
    }
    if (control_) orvel_control_close(control_);
    services_.stop();
  }
  void settings(int max_fps) {
    const std::string text = "{\"cmd\":\"settings\",\"quality\":\"balanced\",\"max_fps\":" + std::to_string(max_fps) + "}";
    orvel_viewer_send(viewer_, text.c_str());
  }

  HostView view;

 private:
  test::TempDirs agent_dirs_;
  TwoServices services_{"glass-controller", "glass-target"};
  std::shared_ptr<Tap> tap_;
  ClientHandle* control_ = nullptr;
  ClientHandle* viewer_ = nullptr;
};

// Per change; the agent's share is split at the instant its frame went to the encoder, read from
// the frame's timestamp and the capture start (about when Start reached the agent).
struct Run {
  std::vector<double> total, agent, onward, to_encoder, encoded_out, transport, decode;
  int missed = 0;
};

Run run(const std::string& display, bool direct, bool h264, int changes) {
  auto tap = std::make_shared<Tap>();
  tap->h264_only = h264;
  Run out;
  std::vector<std::size_t> unit_of;  // per change in out.onward: the tap's frame that carried it
  std::vector<common::Bytes> units;
  std::uint8_t codec = 0;
  {
    Session session(display, direct, tap);
    auto& view = session.view;
    session.settings(30);

    agent::test::XClient x(display);
    const std::uint32_t colours[] = {0xe02020, 0x20c040, 0x2040e0, 0xe0e020};
    // Warm-up: the first pictures, and the stream in the codec asked.
    for (int i = 0; i < 20; ++i) {
      x.draw(kMark, solid(colours[i % 4]));
      x.sync();
      std::this_thread::sleep_for(60ms);
    }
    std::mt19937 random(7);
    for (int i = 0; i < changes; ++i) {
      const std::uint32_t colour = colours[i % 4];
      {
        std::lock_guard l(view.mutex);
        view.wanted = colour;
        view.seen = false;
      }
      std::size_t frames_before;
      {
        std::lock_guard l(tap->mutex);
        frames_before = tap->times.size();
      }
      const auto drawn = Clock::now();
      x.draw(kMark, solid(colour));
      x.sync();
      std::unique_lock lock(view.mutex);
      const bool seen = view.changed.wait_for(lock, 2s, [&] { return view.seen; });
      const auto shown = view.seen_at;
      lock.unlock();
      if (!seen) {
        ++out.missed;
        continue;
      }
      out.total.push_back(ms(shown - drawn));
      std::lock_guard l(tap->mutex);
      // The first frame after the change carries it: nothing else moves on this display.
      if (tap->times.size() > frames_before && tap->times[frames_before] <= shown) {
        const auto left = tap->times[frames_before];
        out.agent.push_back(ms(left - drawn));
        out.onward.push_back(ms(shown - left));
        unit_of.push_back(frames_before);
        if (tap->started) {
          // Whole milliseconds: the encoder got the picture within the millisecond after.
          const auto encoding = *tap->started + std::chrono::microseconds(tap->stamps[frames_before] * 1000 + 500);
          out.to_encoder.push_back(ms(encoding - drawn));
          out.encoded_out.push_back(ms(left - encoding));
        }
      }
      // Changes at random moments of the capture cadence.
      std::this_thread::sleep_for(std::chrono::milliseconds(40 + random() % 34));
    }
    std::lock_guard l(tap->mutex);
    units = tap->units;
    codec = tap->codec;
  }

  // The library's decoder on this run's access units, one thread as the library runs it.
  std::vector<double> decode_of(units.size(), 0);
  if (auto decoder = client::VideoDecoder::create(codec)) {
    for (std::size_t i = 0; i < units.size(); ++i) {
      const auto begin = Clock::now();
      auto got = (*decoder)->decode(units[i], kWidth, kHeight);
      decode_of[i] = ms(Clock::now() - begin);
      if (got && *got) out.decode.push_back(decode_of[i]);
    }
  }
  for (std::size_t i = 0; i < unit_of.size(); ++i)
    if (unit_of[i] < decode_of.size()) out.transport.push_back(std::max(0.0, out.onward[i] - decode_of[unit_of[i]]));
  if (h264 != (codec == 0)) throw std::runtime_error("the stream is not in the codec asked");
  return out;
}

// The agent's conversion and encoder on a 1080p picture with the same kind of change.
struct AgentStages {
  std::vector<double> convert, encode;
};
AgentStages agent_stages(bool hevc) {
  std::vector<std::uint8_t> bgra(std::size_t(kWidth) * kHeight * 4, 0), nv12(std::size_t(kWidth) * kHeight * 3 / 2);
  for (std::size_t i = 0; i < bgra.size(); i += 4) bgra[i] = bgra[i + 1] = bgra[i + 2] = 40 + (i / 4 % kWidth) / 16;
  agent::EncoderParams params{kWidth, kHeight, 30, core::media::max_bitrate(common::Quality::Balanced, kWidth, kHeight, 30, hevc),
                              false, hevc};
  auto encoder = agent::create_video_encoder(params);
  if (!encoder) return {};
  AgentStages out;
  for (int i = 0; i < 220; ++i) {
    const std::uint32_t colour = 0x202020u + 0x303030u * std::uint32_t(i % 4);
    for (std::uint32_t y = 0; y < kMark.height; ++y)
      for (std::uint32_t x = 0; x < kMark.width; ++x) {
        auto* p = &bgra[(std::size_t(kMark.y + y) * kWidth + kMark.x + x) * 4];
        p[0] = colour & 255;
        p[1] = colour >> 8 & 255;
        p[2] = colour >> 16 & 255;
      }
    auto begin = Clock::now();
    core::media::bgra_to_nv12(bgra.data(), bgra.size(), std::size_t(kWidth) * 4, kWidth, kHeight, nv12);
    auto converted = Clock::now();
    auto packets = (*encoder)->encode(nv12, std::chrono::milliseconds(33) * i, i == 0);
    auto encoded = Clock::now();
    if (i >= 20) {
      out.convert.push_back(ms(converted - begin));
      out.encode.push_back(ms(encoded - converted));
    }
    // Pictures come a frame interval apart in the agent too.
    std::this_thread::sleep_for(std::chrono::milliseconds(33) - (encoded - begin));
  }
  return out;
}

// An area of the screen scrolls by a few rows every 1/60 s: a server-side copy from a taller
// pixmap, so that drawing costs the bench little.
class Scroller {
 public:
  Scroller(const std::string& display, agent::test::Rect area) {
    thread_ = std::thread([this, display, area] {
      Display* dpy = XOpenDisplay(display.c_str());
      if (!dpy) return;
      const Window root = DefaultRootWindow(dpy);
      const int screen = DefaultScreen(dpy);
      constexpr unsigned kExtra = 256;
      const unsigned w = area.width, h = area.height + kExtra;
      const Pixmap tall = XCreatePixmap(dpy, root, w, h, static_cast<unsigned>(DefaultDepth(dpy, screen)));
      const GC gc = XCreateGC(dpy, tall, 0, nullptr);
      // Gradients with sharp diagonal edges: they move with the scroll and do not repeat in it.
      const auto picture = agent::test::pattern(w, h, 3);
      XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap, 0,
                                   const_cast<char*>(reinterpret_cast<const char*>(picture.data())), w, h, 32,
                                   static_cast<int>(w * 4));
      if (image) {
        XPutImage(dpy, tall, gc, image, 0, 0, 0, 0, w, h);
        image->data = nullptr;
        XDestroyImage(image);
      }
      XSync(dpy, False);
      auto next = Clock::now();
      for (int i = 0; running_; ++i) {
        XCopyArea(dpy, tall, root, gc, 0, static_cast<int>((i * 4) % kExtra), area.width, area.height, area.x, area.y);
        XSync(dpy, False);
        ++frames_;
        next += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(next);
      }
      XFreeGC(dpy, gc);
      XFreePixmap(dpy, tall);
      XCloseDisplay(dpy);
    });
  }
  ~Scroller() {
    running_ = false;
    thread_.join();
  }
  int frames() const { return frames_.load(); }

 private:
  std::atomic<bool> running_{true};
  std::atomic<int> frames_{0};
  std::thread thread_;
};

struct Rate {
  double drawn = 0, sent = 0, shown = 0;  // per second
  double cpu_per_frame = 0;                 // ms of the agent's CPU per frame it sent
  double cpu_share = 0;                     // the agent's CPU time per second of the run
};

// A screen that changes every 1/60 s in `area`, `max_fps` asked, H.264 over the direct link.
Rate frame_rate(const std::string& display, agent::test::Rect area, int max_fps, std::chrono::seconds length) {
  auto tap = std::make_shared<Tap>();
  tap->h264_only = true;
  tap->keep_units = false;
  Session session(display, true, tap);
  session.settings(max_fps);
  Scroller scroll(display, area);
  std::this_thread::sleep_for(3s);  // the first key frame, the bitrate settled
  auto counts = [&] {
    std::lock_guard a(tap->mutex);
    std::lock_guard b(session.view.mutex);
    return std::tuple{scroll.frames(), tap->times.size(), session.view.frames, cpu_seconds(tap->pid.load()), Clock::now()};
  };
  const auto [d0, s0, h0, c0, t0] = counts();
  std::this_thread::sleep_for(length);
  const auto [d1, s1, h1, c1, t1] = counts();
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  Rate r;
  r.drawn = (d1 - d0) / seconds;
  r.sent = double(s1 - s0) / seconds;
  r.shown = double(h1 - h0) / seconds;
  r.cpu_share = (c1 - c0) / seconds;
  r.cpu_per_frame = s1 > s0 ? (c1 - c0) * 1000.0 / double(s1 - s0) : 0;
  return r;
}

std::string pair(const std::vector<double>& v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f/%.1f", percentile(v, 0.5), percentile(v, 0.99));
  return text;
}

}  // namespace
}  // namespace orvel::bench

int main(int argc, char** argv) {
  using namespace orvel::bench;
  orvel::core::tune_allocator();
  int changes = 300;
  bool latency = true, rate = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--changes" && i + 1 < argc) changes = std::max(1, std::atoi(argv[++i]));
    else if (a == "--latency-only") rate = false;
    else if (a == "--rate-only") latency = false;
    else if (a.rfind("--benchmark", 0) != 0) {
      std::fprintf(stderr, "usage: bench_glass [--changes N] [--latency-only | --rate-only]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  orvel::agent::test::Xvfb xvfb(kWidth, kHeight);
  if (!xvfb.running()) {
    std::fprintf(stderr, "bench_glass: Xvfb did not start\n");
    return 1;
  }
  int status = 0;
  if (latency) {
    std::printf("glass to glass, %d changes of a %ux%u square on a %ux%u display, 30 fps asked (ms; stages p50/p99)\n",
                changes, kMark.width, kMark.height, kWidth, kHeight);
    std::printf("%-6s %-7s %6s %6s %6s | %-10s %-10s | %-10s %-10s %-10s %-10s %-10s %-10s\n", "codec", "path", "median",
                "p99", "missed", "agent", "onward", "capture", "convert", "encode", "enc here", "transp", "decode");
    for (bool h264 : {true, false}) {
      const auto stages = agent_stages(!h264);
      for (bool direct : {true, false}) {
        try {
          auto r = run(xvfb.display(), direct, h264, changes);
          std::printf("%-6s %-7s %6.1f %6.1f %6d | %-10s %-10s | %-10s %-10s %-10s %-10s %-10s %-10s\n",
                      h264 ? "H.264" : "HEVC", direct ? "direct" : "relay", percentile(r.total, 0.5),
                      percentile(r.total, 0.99), r.missed, pair(r.agent).c_str(), pair(r.onward).c_str(),
                      pair(r.to_encoder).c_str(), pair(stages.convert).c_str(), pair(r.encoded_out).c_str(),
                      pair(stages.encode).c_str(), pair(r.transport).c_str(), pair(r.decode).c_str());
          std::fflush(stdout);
        } catch (const std::exception& e) {
          std::printf("%-6s %-7s failed: %s\n", h264 ? "H.264" : "HEVC", direct ? "direct" : "relay", e.what());
          status = 1;
        }
      }
    }
    std::printf(
        "agent: change drawn .. its frame out of the agent's pipe; onward: .. the frame callback (both measured).\n"
        "capture: drawn .. the picture handed to the encoder (damage wait, copy, conversion), from the frame's\n"
        "timestamp (about +-1 ms); encode: .. out of the agent's pipe (encoding, queue, pipe). convert, enc here: the\n"
        "agent's conversion and encoder timed in this process on a like picture; decode: the library's decoder on the\n"
        "run's access units; transp = onward - decode of the same frame (both services, link, viewer pipe).\n");
  }
  if (rate) {
    std::printf("\nframe rate on a %ux%u display changing every 1/60 s, H.264, direct link (10 s each)\n", kWidth, kHeight);
    std::printf("%-10s %-7s %8s %8s %8s %7s | %12s %9s\n", "changing", "max_fps", "drawn/s", "sent/s", "shown/s", "shown%",
                "agent ms/frm", "agent cpu");
    const struct {
      const char* name;
      orvel::agent::test::Rect area;
    } areas[] = {{"all", {0, 0, kWidth, kHeight}}, {"640x360", {640, 360, 640, 360}}};
    for (const auto& a : areas) {
      for (int fps : {30, 60}) {
        try {
          const auto r = frame_rate(xvfb.display(), a.area, fps, 10s);
          std::printf("%-10s %-7d %8.1f %8.1f %8.1f %6.1f%% | %12.2f %8.2fc\n", a.name, fps, r.drawn, r.sent, r.shown,
                      100.0 * r.shown / fps, r.cpu_per_frame, r.cpu_share);
          std::fflush(stdout);
        } catch (const std::exception& e) {
          std::printf("%-10s %-7d failed: %s\n", a.name, fps, e.what());
          status = 1;
        }
      }
    }
    std::printf("shown%%: frames at the host's frame callback per second, of max_fps; agent ms/frm: the agent's CPU\n"
                "(user + system, /proc/<pid>/stat) per frame it sent; agent cpu: cores it kept busy.\n");
  }
  return status;
}
