// Slow links: the real agent on a 1920x1080 Xvfb whose whole screen scrolls every 1/60 s, a
// marker (eight black or white cells: a change's number) redrawn on top, both services and the
// client library's host, the target's Point with the test server in one network namespace and the
// controller's Point in another, joined by a rate-limited link with delay. Run without --role it
// hands over to bench/slow_link.sh, which builds the namespaces and runs the table:
//
//   bench_slow_link [--seconds N] [--rates "2 4 10 50"] [--paths "relay direct"] [--codecs "h264 hevc"]
//
// Roles (started by the script):
//   --role wire A B MS       bridges interfaces A and B, each frame MS ms late (the delay)
//   --role target DIR ADDR CODEC SECONDS   server, target Point, Xvfb, agent, the moving screen
//   --role controller DIR PATH SECONDS     controller Point and the host; input every 200 ms
//   --role report DIR RATE BASE            one row from both sides' logs
//
// Both sides note steady_clock times (one clock for every namespace of the machine) in DIR.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/harness.hpp"
#include "common/crypto.hpp"
#include "daemon/fixture.hpp"
#include "host_session.hpp"
#include "include/orvel_client.h"
#include "orvel-core/allocator.hpp"
#include "orvel-core/ipc/frame.hpp"
#include "orvel-core/ipc/pipe.hpp"
#include "orvel-core/ipc/stream_impl.hpp"
#include "orvel-core/net/socket_tuning.hpp"
#include "orvel-core/store/state.hpp"
#include "testserver/pki.hpp"
#include "testserver/server.hpp"
#include "two_services.hpp"

// Last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// Measures how long a screen change or an input takes to cross a slow link. The target process
// draws numbered changes, notes encoded frames and watches the pointer; the controller process
// reads the numbers back from the pictures it receives and sends mouse moves. They meet through
// files in a shared folder: target.ready lets the controller begin, controller.done makes the
// target write its log, and target.done marks that log as complete. The report role then matches
// the two logs by number and by pointer position. A separate role carries the frames between the
// namespaces and adds the delay.
extern char** environ;

namespace orvel::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using core::ipc::AgentToService;
using core::ipc::ServiceToAgent;
using namespace std::chrono_literals;

constexpr int kWidth = 1920, kHeight = 1080;
// The marker is 384 by 48 pixels at (800, 500), with 8 more of grey around it. Screen draws it and
// on_frame samples it from these constants, so target and controller must be built with the same
// values.
constexpr int kCell = 48, kCells = 8, kMarkX = 800, kMarkY = 500;
// Well below the marker, whose border ends above row 556, so the pointer stays off the cells that
// on_frame reads.
constexpr int kInputY = 900;

// Every logged time is in these microseconds, so report can subtract a time of one process from a
// time of the other.
std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

std::atomic<bool> g_stop{false};
// Runs in signal context, so it only sets an atomic flag. The long loops poll it and leave in the
// ordinary way, with destructors run.
void on_signal(int) { g_stop = true; }

// Polls every 50 ms until the file exists, the limit passes or a signal arrives. The check after
// the loop still catches a file that appeared during the last sleep.
bool wait_for_file(const fs::path& p, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && !g_stop) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return fs::exists(p);
}

// ---------------------------------------------------------------------------------------------
// The wire: a two-port bridge over packet sockets that holds every frame for a fixed delay. The
// rate limit is the kernel's tbf on the namespaces' ends; this only adds the distance.
int open_port(const std::string& name) {
  // ETH_P_ALL takes frames of every protocol, so ARP crosses the bridge as well as IP. Packet
  // sockets need root or CAP_NET_RAW.
  const int fd = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  // With the virtio header, segmentation and checksum offload pass through intact.
  int on = 1;
  ::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on);
  // 8 MiB each way. The FORCE options go past the system's socket buffer limits and need
  // CAP_NET_ADMIN.
  int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
  // if_nametoindex gives 0 for an unknown name, and a packet socket bound to index 0 would listen
  // on every interface, so 0 is refused.
  if (at.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Each pass works out how long it may sleep, waits for input, queues what came with its due time
// and sends what is due. Every frame gets the same delay, so each queue is in order of due time
// and looking at its front is enough.
int wire(const std::string& a, const std::string& b, int delay_ms) {
  const int fds[2] = {open_port(a), open_port(b)};
  if (fds[0] < 0 || fds[1] < 0) {
    std::fprintf(stderr, "wire: cannot open %s or %s: %s\n", a.c_str(), b.c_str(), std::strerror(errno));
    return 1;
  }
  struct Held {
    std::int64_t due;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Held> held[2];  // held[i]: frames that arrived on port i, for the other port
  const std::int64_t delay = std::int64_t(delay_ms) * 1000;
  // With segmentation offload passed through, one read can hold a segment of about 64 KiB with its
  // headers, far more than the MTU.
  std::vector<std::uint8_t> buffer(70000);
  std::uint64_t failed = 0;
  while (!g_stop) {
    // With both queues empty the wait is 100 ms, which bounds how long a stop request can go
    // unnoticed.
    std::int64_t next = now_us() + 100'000;
    for (auto& h : held)
      if (!h.empty()) next = std::min(next, h.front().due);
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    // Rounded up to whole milliseconds: a frame due in 1500 us gives a wait of 2 ms. Rounding down
    // would end in waits of 0 and a busy loop until the frame is due.
    const int wait_ms = int(std::max<std::int64_t>(0, (next - now_us() + 999) / 1000));
    ::poll(p, 2, wait_ms);
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      for (;;) {
        sockaddr_ll from{};
        socklen_t length = sizeof from;
        const auto n = ::recvfrom(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) break;
        if (from.sll_pkttype == PACKET_OUTGOING) continue;  // our own sends
        held[i].push_back({now_us() + delay, {buffer.begin(), buffer.begin() + n}});
      }
    }
    const auto t = now_us();
    for (int i = 0; i < 2; ++i)
      while (!held[i].empty() && held[i].front().due <= t) {
        auto& f = held[i].front().bytes;
        // The other port: held[0] goes out through fds[1]. The virtio header that was read with
        // the frame is still at its front, where the sending socket expects it. A failed send
        // loses the frame and is only counted.
        if (::send(fds[1 - i], f.data(), f.size(), 0) < 0) ++failed;
        held[i].pop_front();
      }
  }
  if (failed) std::fprintf(stderr, "wire: %llu frames could not be passed on\n", static_cast<unsigned long long>(failed));
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The target's side.

struct Tap {
  // Set before the daemon can start an agent and only read after that, so it needs no lock. The
  // frames are added on the relay's pool and copied out by the target's main thread, both under
  // the mutex.
  bool h264_only = false;
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, std::size_t>> frames;  // time, encoded bytes
};

// The agent program on the bench's Xvfb, its pipe relayed through this process (to note each
// encoded frame and, for H.264 runs, to keep only H.264 in the settings' codec list).
class RelayedAgent final : public core::daemon::AgentProcess {
 public:
  // The same pipe name is used in two folders: this process listens in own_dir, the service in
  // service_dir. ORVEL_PIPE_DIR sends the agent to own_dir and so to the relay. The listener has
  // to exist before the spawn, or the agent might find nothing to connect to. Without a listener
  // no process is started and pid_ stays -1.
  RelayedAgent(std::string pipe, fs::path service_dir, fs::path own_dir, std::string display, std::shared_ptr<Tap> tap)
      : tap_(std::move(tap)) {
    core::ipc::ListenerOptions options;
    options.dir = own_dir;
    auto listener = core::ipc::create_listener(pool_.get_executor(), pipe, true, options);
    if (!listener) return;
    asio::co_spawn(pool_, relay(std::move(*listener), pipe, service_dir), asio::detached);
    // The child gets this list in place of the process's own environment, so whatever it needs has
    // to be named here.
    std::vector<std::string> env{"ORVEL_PIPE_DIR=" + own_dir.string(), "DISPLAY=" + display,
                                 "PULSE_SERVER=unix:/nonexistent", "PATH=/usr/bin:/bin"};
    if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
    // Another build's agent, for a comparison in one run.
    const char* program = std::getenv("ORVEL_AGENT_PROGRAM");
    std::vector<std::string> args{program && *program ? program : ORVEL_AGENT_PATH, "--pipe", pipe};
    // posix_spawn takes null-terminated arrays of pointers. These point into args and env, so
    // neither may change once they are filled.
    std::vector<char*> argv, envp;
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  }
  // The order matters: killing the agent and closing both streams ends the reads and writes that
  // the coroutines wait in, and only then can join return.
  ~RelayedAgent() override {
    terminate();
    {
      std::lock_guard lock(mutex_);
      for (auto& c : closers_) c.close();
    }
    pool_.join();
  }
  void terminate() override {
    // A pid of -1 must not reach kill, where it would mean every process the caller may signal.
    // Resetting pid_ below makes a second call harmless, such as the destructor's.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  // Waits for the agent, then connects to the service in its place under the same pipe name. The
  // direction down to the agent gets its own coroutine; this one goes on with the direction up.
  asio::awaitable<void> relay(core::ipc::LocalListener listener, std::string pipe, fs::path service_dir) {
    auto accepted = co_await listener.accept_within(20s);
    if (!accepted) co_return;
    core::ipc::ConnectOptions options;
    options.dir = service_dir;
    auto service = co_await core::ipc::connect_local_pipe(pipe, options);
    if (!service) co_return;
    // This process writes to the service as the agent would: with the agent's buffering.
    core::net::tune_agent_pipe((*service)->impl().socket.native_handle());
    {
      std::lock_guard lock(mutex_);
      // Taken before the streams are split and moved into the coroutines. The destructor closes
      // through these from another thread, hence the lock.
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
      // An error and an empty result both end the loop; the write side is then shut down, so the
      // end is passed on to the other party.
      if (!m || !*m) break;
      ServiceToAgent message = std::move(**m);
      if (tap_->h264_only)
        if (auto* s = message.get_if<ServiceToAgent::Session>())
          if (auto* settings = s->message.get_if<common::SessionMessage::Settings>()) {
            // settings points into message, so it has to be copied before message is overwritten.
            auto only = *settings;
            only.codecs = {common::VideoCodec::H264};
            message = ServiceToAgent::Session{common::SessionMessage(std::move(only))};
          }
      if (!co_await core::ipc::write_message(to, message)) break;
    }
    (void)to.shutdown_write();
  }
  asio::awaitable<void> up(core::ipc::PipeReadHalf from, core::ipc::PipeWriteHalf to) {
    for (;;) {
      auto m = co_await core::ipc::read_message<AgentToService>(from);
      if (!m || !*m) break;
      if (auto* s = (*m)->get_if<AgentToService::Session>())
        if (auto* f = s->message.get_if<common::SessionMessage::VideoFrame>()) {
          // Noted before the frame is written on, so a service that is slow to take it doesn't
          // shift the time. The lock ends before the co_await below, after which the coroutine may
          // run on another thread.
          std::lock_guard lock(tap_->mutex);
          tap_->frames.emplace_back(now_us(), f->data.size());
        }
      if (!co_await core::ipc::write_message(to, **m)) break;
    }
    (void)to.shutdown_write();
  }

  std::shared_ptr<Tap> tap_;
  asio::thread_pool pool_{2};
  std::mutex mutex_;
  std::vector<core::ipc::PipeCloser> closers_;
  pid_t pid_ = -1;
};

// The whole screen scrolls by a few rows every 1/60 s (a copy from a taller pixmap) and the
// marker is drawn on top; every 100-200 ms the marker shows the next change's number.
class Screen {
 public:
  explicit Screen(const std::string& display) {
    thread_ = std::thread([this, display] { run(display); });
  }
  // The thread uses the members, so it has to end before they are destroyed. It looks at running_
  // once per drawn step.
  ~Screen() {
    running_ = false;
    thread_.join();
  }
  std::vector<std::pair<std::int64_t, int>> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }

 private:
  void run(const std::string& display) {
    Display* dpy = XOpenDisplay(display.c_str());
    if (!dpy) return;
    const Window root = DefaultRootWindow(dpy);
    const int screen = DefaultScreen(dpy);
    // The scroll offset goes from 0 to 252 in steps of 4 and wraps after 64 steps. Even the last
    // copy, rows 252 to 1331, stays within the pixmap's 1336 rows.
    constexpr unsigned kExtra = 256;
    const unsigned w = kWidth, h = kHeight + kExtra;
    const Pixmap tall = XCreatePixmap(dpy, root, w, h, static_cast<unsigned>(DefaultDepth(dpy, screen)));
    const GC gc = XCreateGC(dpy, tall, 0, nullptr);
    const auto picture = agent::test::pattern(w, h, 3);
    XImage* image = XCreateImage(dpy, DefaultVisual(dpy, screen), static_cast<unsigned>(DefaultDepth(dpy, screen)), ZPixmap, 0,
                                 const_cast<char*>(reinterpret_cast<const char*>(picture.data())), w, h, 32, int(w * 4));
    if (image) {
      XPutImage(dpy, tall, gc, image, 0, 0, 0, 0, w, h);
      // XDestroyImage would free the data too, but the pixels belong to picture, so the pointer is
      // cleared first.
      image->data = nullptr;
      XDestroyImage(image);
    }
    XSync(dpy, False);
    // The fixed seed gives the same sequence of intervals in each run.
    std::mt19937 random(7);
    auto next = Clock::now();
    auto next_change = next + 3s;
    int number = 0;
    bool shown_once = false;
    for (int i = 0; running_; ++i) {
      XCopyArea(dpy, tall, root, gc, 0, int((i * 4) % kExtra), kWidth, kHeight, 0, 0);
      const bool change = Clock::now() >= next_change;
      if (change) {
        // Eight cells hold 0 to 255, then 0 follows again. With 100 to 199 ms between changes, a
        // number comes back after 25.6 s at the earliest.
        number = (number + 1) % 256;
        next_change = Clock::now() + std::chrono::milliseconds(100 + random() % 100);
      }
      // The copy above has just painted over the marker, so it is redrawn on each step. The grey
      // border keeps the moving picture 8 pixels away from the cells.
      XSetForeground(dpy, gc, 0x808080);
      XFillRectangle(dpy, root, gc, kMarkX - 8, kMarkY - 8, kCell * kCells + 16, kCell + 16);
      for (int b = 0; b < kCells; ++b) {
        // Bit b is cell b from the left: 5 is binary 101, so cells 0 and 2 are white and the
        // others black.
        XSetForeground(dpy, gc, (number >> b & 1) ? 0xffffff : 0x000000);
        XFillRectangle(dpy, root, gc, kMarkX + b * kCell, kMarkY, kCell, kCell);
      }
      // Returns once the X server has processed the drawing, so the time noted next is that of the
      // change on the screen and not of its queueing.
      XSync(dpy, False);
      if (change && shown_once) {
        std::lock_guard lock(mutex_);
        changes_.emplace_back(now_us(), number);
      }
      shown_once = true;
      // Counts on from the planned time and not from now, so the time spent drawing doesn't lower
      // the rate.
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
    XFreeGC(dpy, gc);
    XFreePixmap(dpy, tall);
    XCloseDisplay(dpy);
  }

  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::vector<std::pair<std::int64_t, int>> changes_;
  std::thread thread_;
};

// The pointer's x, polled every millisecond: when input lands.
class PointerWatch {
 public:
  explicit PointerWatch(const std::string& display) {
    thread_ = std::thread([this, display] {
      Display* dpy = XOpenDisplay(display.c_str());
      if (!dpy) return;
      const Window root = DefaultRootWindow(dpy);
      // No screen position is -1, so the first successful query is logged too; after that only
      // changes of x are.
      int last = -1;
      while (running_) {
        Window r, c;
        int x = 0, y = 0, wx, wy;
        unsigned mask;
        if (XQueryPointer(dpy, root, &r, &c, &x, &y, &wx, &wy, &mask) && x != last) {
          last = x;
          std::lock_guard lock(mutex_);
          moves_.emplace_back(now_us(), x);
        }
        std::this_thread::sleep_for(1ms);
      }
      XCloseDisplay(dpy);
    });
  }
  ~PointerWatch() {
    running_ = false;
    thread_.join();
  }
  std::vector<std::pair<std::int64_t, int>> moves() {
    std::lock_guard lock(mutex_);
    return moves_;
  }

 private:
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::vector<std::pair<std::int64_t, int>> moves_;
  std::thread thread_;
};

// A Point's folders in the run's folder, which both namespaces see.
struct Dirs : test::TempDirs {
  explicit Dirs(const fs::path& at) {
    data = at / "data";
    pipe = at / "pipe";
    fs::create_directories(data);
    fs::create_directories(pipe);
  }
};

// The server gets the public key while the state file keeps the seed of the same key and the id
// the server gave. The file has to be saved before a daemon starts on this folder.
std::uint32_t enroll(testserver::TestServer& server, const Dirs& dirs, const std::string& name, const std::string& address) {
  auto key = common::SigningKey::generate();
  core::store::State state;
  state.server = core::store::ServerEndpoint{address, server.port(), false};
  state.identity = key.seed();
  state.point_id = server.enroll(name, key.public_key(), false);
  state.name = name;
  if (!core::store::save_state(dirs.data, state)) throw std::runtime_error("cannot save the state");
  return *state.point_id;
}

// Appends, so several series can follow each other in one log; the tag tells report which series a
// line belongs to.
void write_pairs(const fs::path& p, const char* tag, const std::vector<std::pair<std::int64_t, std::int64_t>>& v) {
  std::ofstream out(p, std::ios::app);
  for (auto& [t, x] : v) out << tag << ' ' << t << ' ' << x << '\n';
}
template <class T>
std::vector<std::pair<std::int64_t, std::int64_t>> widen(const std::vector<std::pair<std::int64_t, T>>& v) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (auto& [t, x] : v) out.emplace_back(t, std::int64_t(x));
  return out;
}

// Enrolls both Points, because the server lives in this process; the controller process finds its
// own state ready in the shared folder.
int target(const fs::path& dir, const std::string& address, bool h264, int seconds) {
  fs::create_directories(dir / "pki");
  auto made = testserver::make_test_pki(dir / "pki", {address});
  if (!made) throw std::runtime_error("test PKI: " + made.error());
  ::setenv("SSL_CERT_FILE", made->ca_cert.c_str(), 1);
  testserver::ServerOptions options;
  options.address = address;
  options.tls = testserver::TlsFiles{made->server_cert, made->server_key};
  testserver::TestServer server(options);
  if (!server.start()) throw std::runtime_error("test server");
  Dirs target_dirs(dir / "target"), controller_dirs(dir / "controller"), agent_dirs(dir / "agent");
  enroll(server, controller_dirs, "slow-controller", address);
  const auto target_id = enroll(server, target_dirs, "slow-target", address);

  agent::test::Xvfb xvfb(kWidth, kHeight);
  if (!xvfb.running()) throw std::runtime_error("Xvfb did not start");
  auto tap = std::make_shared<Tap>();
  tap->h264_only = h264;
  // Holds copies, so it doesn't depend on this function's variables. Each agent started through it
  // shares the one tap, so their frames end up in the same list.
  auto launch = [service_dir = target_dirs.pipe, own_dir = agent_dirs.pipe, display = xvfb.display(),
                 tap](std::string_view pipe) {
    return std::make_unique<RelayedAgent>(std::string(pipe), service_dir, own_dir, display, tap);
  };
  std::optional<core::daemon::RunningDaemon> daemon;
  daemon.emplace(target_dirs, std::make_shared<BenchPlatform>(launch, nullptr, nullptr, "slow-target"));
  Screen screen(xvfb.display());
  PointerWatch pointer(xvfb.display());
  {
    std::ofstream ready(dir / "target.tmp");
    ready << target_id << '\n' << made->ca_cert.string() << '\n';
  }
  // The rename is atomic within a folder and comes after the stream is closed, so the controller
  // can't read a half-written file.
  fs::rename(dir / "target.tmp", dir / "target.ready");
  const auto deadline = Clock::now() + std::chrono::seconds(seconds + 120);
  while (!g_stop && Clock::now() < deadline && !fs::exists(dir / "controller.done")) std::this_thread::sleep_for(100ms);
  std::vector<std::pair<std::int64_t, std::size_t>> frames;
  {
    std::lock_guard lock(tap->mutex);
    frames = tap->frames;
  }
  const auto log = dir / "target.log";
  write_pairs(log, "c", widen(screen.changes()));
  write_pairs(log, "f", widen(frames));
  write_pairs(log, "p", widen(pointer.moves()));
  // Written after the three series, since this file says that target.log is complete.
  std::ofstream(dir / "target.done") << "done\n";
  daemon.reset();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The controller's side: the host, as a program using the client library is.

struct HostView : HostSession {
  std::vector<std::pair<std::int64_t, std::int64_t>> shown;  // every picture: time, number read
};

// Reads the marker's number out of a picture. The time is taken first, so neither the reading nor
// the wait for the lock adds to it. Pictures of another size are dropped, because the cell
// positions would not fit them.
void on_frame(void* user, std::uint32_t, const std::uint8_t* bgra, std::uint32_t width, std::uint32_t height,
              std::uint32_t stride) {
  auto* v = static_cast<HostView*>(user);
  const auto t = now_us();
  if (width != std::uint32_t(kWidth) || height != std::uint32_t(kHeight)) return;
  int number = 0;
  for (int b = 0; b < kCells; ++b) {
    // Samples the centre of each cell, as far as possible from edges that the codec may blur: cell
    // 0 is read at (824, 524).
    const auto* p = bgra + std::size_t(kMarkY + kCell / 2) * stride + std::size_t(kMarkX + b * kCell + kCell / 2) * 4;
    // A mean above 128 over blue, green and red counts as white, so compression can shift black or
    // white a good way before a bit flips.
    if (int(p[0]) + p[1] + p[2] > 3 * 128) number |= 1 << b;
  }
  std::lock_guard lock(v->mutex);
  v->shown.emplace_back(t, number);
}

// Asks for a viewer pipe, opens the viewer, gets the session established and then sends moves for
// the given time. The first step that fails sets failure, which skips the rest; the log and
// controller.done are still written, so the target doesn't wait for its deadline.
int controller(const fs::path& dir, bool direct, int seconds) {
  if (!wait_for_file(dir / "target.ready", 60s)) throw std::runtime_error("the target did not start");
  std::ifstream ready(dir / "target.ready");
  std::uint32_t target_id = 0;
  std::string ca;
  ready >> target_id >> ca;
  ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
  Dirs dirs(dir / "controller");
  std::optional<core::daemon::RunningDaemon> daemon;
  daemon.emplace(dirs, std::make_shared<core::daemon::TestPlatform>("slow-controller"), controller_config(direct));
  ::setenv("ORVEL_PIPE_DIR", dirs.pipe.c_str(), 1);
  HostView view;
  std::vector<std::pair<std::int64_t, std::int64_t>> inputs;
  ClientHandle* control = orvel_control_open(on_control<HostView>, &view);
  ClientHandle* viewer = nullptr;
  std::string failure;
  // The Point comes online over the slow link first.
  for (int attempt = 0; attempt < 100 && !g_stop; ++attempt) {
    const std::string connect = "{\"id\":" + std::to_string(attempt + 1) + ",\"cmd\":\"connect\",\"target\":" +
                                std::to_string(target_id) + "}";
    orvel_control_send(control, connect.c_str());
    std::unique_lock lock(view.mutex);
    if (view.changed.wait_for(lock, 3s, [&] { return !view.pipe.empty(); })) break;
  }
  {
    std::unique_lock lock(view.mutex);
    if (view.pipe.empty()) failure = "no viewer pipe";
  }
  if (failure.empty()) {
    viewer = orvel_viewer_open(view.pipe.c_str(), on_frame, on_event<HostView>, &view);
    std::unique_lock lock(view.mutex);
    // An offer of methods or an established session ends this wait. With only an offer, the
    // authorized method is chosen below.
    if (!view.changed.wait_for(lock, 30s, [&] { return view.offered || view.established; })) failure = "no answer to connect";
    else if (!view.established) {
      // on_frame takes this mutex as well, so it is released for the send.
      lock.unlock();
      orvel_viewer_send(viewer, "{\"cmd\":\"choose\",\"method\":\"authorized\"}");
      lock.lock();
      if (!view.changed.wait_for(lock, 30s, [&] { return view.established; })) failure = "not established";
    }
  }
  std::int64_t started = now_us(), moved_direct = 0;
  if (failure.empty()) {
    orvel_viewer_send(viewer, "{\"cmd\":\"settings\",\"quality\":\"balanced\",\"max_fps\":30}");
    // Report counts from here and leaves out changes made while the connection was being set up.
    started = now_us();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    for (int k = 0; Clock::now() < end && !g_stop; ++k) {
      // x runs from 100 to 1698 in steps of 2, so a position repeats only after 800 moves, at
      // least 160 s, while report looks just 5 s ahead.
      const int x = 100 + 2 * (k % 800);
      // Pixels are scaled to 0 to 65535 and rounded up: x = 100 gives 3416. Scaled back with
      // truncation that is 100 again, while 3415 would give 99.
      const std::string move = "{\"cmd\":\"mouse_move\",\"x\":" + std::to_string((x * 65535 + kWidth - 2) / (kWidth - 1)) +
                               ",\"y\":" + std::to_string((kInputY * 65535 + kHeight - 2) / (kHeight - 1)) + "}";
      inputs.emplace_back(now_us(), x);
      orvel_viewer_send(viewer, move.c_str());
      std::this_thread::sleep_for(200ms);
      std::lock_guard lock(view.mutex);
      // Checked once per move, so the time can be some 200 ms late. 0 means that no direct link
      // was seen.
      if (view.direct && !moved_direct) moved_direct = now_us();
    }
    orvel_viewer_send(viewer, "{\"cmd\":\"close\"}");
    std::unique_lock lock(view.mutex);
    view.changed.wait_for(lock, 10s, [&] { return view.closed; });
  }
  if (viewer) orvel_viewer_close(viewer);
  if (control) orvel_control_close(control);
  {
    // Starts the log afresh; the block closes the stream before write_pairs appends to the same
    // file.
    std::ofstream out(dir / "controller.log");
    out << "start " << started << '\n' << "direct " << moved_direct << '\n';
    if (!failure.empty()) out << "failed " << failure << '\n';
  }
  write_pairs(dir / "controller.log", "s", view.shown);
  write_pairs(dir / "controller.log", "i", inputs);
  std::ofstream(dir / "controller.done") << "done\n";
  daemon.reset();
  return failure.empty() ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// One row of the table.

double percentile(std::vector<double> v, double p) {
  // An empty series gives 0, so a 0 in the table can also mean that there were no values.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest index: with 10 values, 0.99 gives 9.41 and so index 9, the largest, and
  // 0.5 gives index 5.
  auto i = static_cast<std::size_t>(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

int report(const fs::path& dir, double rate_mbit, double base_ms) {
  std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> logs;
  std::int64_t start = 0, moved_direct = 0;
  std::string failed;
  for (const char* name : {"target.log", "controller.log"}) {
    std::ifstream in(dir / name);
    std::string tag;
    while (in >> tag) {
      if (tag == "failed") {
        // getline keeps the space after the tag, which is why the text is printed directly after
        // the colon below.
        std::getline(in, failed);
        continue;
      }
      std::int64_t a = 0, b = 0;
      if (tag == "start") in >> start;
      else if (tag == "direct") in >> moved_direct;
      else if (in >> a >> b) logs[tag].emplace_back(a, b);
    }
  }
  if (!failed.empty() || logs["s"].empty()) {
    std::printf("failed:%s\n", failed.empty() ? " no pictures" : failed.c_str());
    return 1;
  }
  const auto& shown = logs["s"];
  const auto& changes = logs["c"];
  // The first 10 s are kept apart: lags of changes in them go to first_lag, and the gap, rates and
  // frame sizes leave them out.
  const std::int64_t settle = start + 10'000'000;
  // Glass to glass: a change until the first picture after it that shows its number.
  std::vector<double> lag, first_lag;
  int missed = 0;
  // Both lists are in time order, so this index only moves forward and pictures older than the
  // change are not searched again.
  std::size_t from = 0;
  for (auto [t, number] : changes) {
    if (t < start) continue;
    while (from < shown.size() && shown[from].first < t) ++from;
    std::optional<double> got;
    for (std::size_t j = from; j < shown.size(); ++j)
      if (shown[j].second == number) {
        got = double(shown[j].first - t) / 1000.0;
        break;
      }
    if (!got) {
      // Counted apart from the lags, so the percentiles cover only changes whose number was seen
      // in a later picture.
      ++missed;
      continue;
    }
    (t < settle ? first_lag : lag).push_back(*got);
  }
  double gap = 0;
  std::size_t after = 0;
  for (std::size_t j = 1; j < shown.size(); ++j)
    if (shown[j].first >= settle) {
      // Only the later picture of the pair has to lie past settle, so the first interval may begin
      // before it.
      gap = std::max(gap, double(shown[j].first - shown[j - 1].first) / 1000.0);
      ++after;
    }
  const double end = double(shown.back().first);
  // At least 1 s, so a run whose pictures stop near the settling point doesn't divide by zero or
  // by a negative time.
  const double span = std::max(1.0, (end - double(settle)) / 1e6);
  std::vector<double> bytes;
  double total = 0;
  int sent = 0;
  // Frames noted after the last shown picture are left out, so the sent and shown rates cover the
  // same span.
  for (auto [t, b] : logs["f"])
    if (t >= settle && t <= shown.back().first) {
      bytes.push_back(double(b));
      total += double(b);
      ++sent;
    }
  // Input: a move sent until the pointer is seen there.
  std::vector<double> input;
  const auto& moves = logs["p"];
  std::size_t m = 0;
  for (auto [t, x] : logs["i"]) {
    while (m < moves.size() && moves[m].first < t) ++m;
    // A move whose position isn't seen within 5 s adds nothing to the percentiles.
    for (std::size_t j = m; j < moves.size() && moves[j].first < t + 5'000'000; ++j)
      if (moves[j].second == x) {
        input.push_back(double(moves[j].first - t) / 1000.0);
        break;
      }
  }
  // The median frame size goes into the floor, which is base_ms plus one such frame's time on the
  // link: 25000 bytes are 200000 bits, and 10 Mbit/s carries 10000 bits per ms, so 20 ms are
  // added.
  const double frame = percentile(bytes, 0.5);
  // Without a limit the run is its own floor.
  const double floor = rate_mbit > 0 ? base_ms + frame * 8 / (rate_mbit * 1000) : percentile(lag, 0.5);
  // Columns: lag median and 99th percentile, median and maximum lag of the first 10 s, floor and
  // longest gap, all in ms; pictures shown and frames sent per second; Mbit/s; median frame in kB;
  // input median and 99th percentile in ms; missed changes.
  std::printf("%7.0f %7.0f %7.0f %7.0f %6.1f %5.0f %6.1f %6.1f %6.2f %7.1f %5.1f %5.1f %4d %s\n", percentile(lag, 0.5),
              percentile(lag, 0.99), percentile(first_lag, 0.5),
              first_lag.empty() ? 0.0 : *std::max_element(first_lag.begin(), first_lag.end()), floor, gap,
              double(after) / span, double(sent) / span, total * 8 / span / 1e6, frame / 1000, percentile(input, 0.5),
              percentile(input, 0.99), missed,
              moved_direct ? ("direct after " + std::to_string((moved_direct - start) / 1000) + " ms").c_str() : "");
  // The median for the floors of the limited runs.
  std::ofstream(dir / "median") << percentile(lag, 0.5) << '\n';
  return 0;
}

}  // namespace
}  // namespace orvel::bench

int main(int argc, char** argv) {
  using namespace orvel::bench;
  orvel::core::tune_allocator();
  std::vector<std::string> a(argv + 1, argv + argc);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTERM, on_signal);
  ::signal(SIGINT, on_signal);
  try {
    // Without a fifth argument the delay is 20 ms. A number that can't be parsed throws and ends
    // in the handler below.
    if (a.size() >= 4 && a[0] == "--role" && a[1] == "wire") return wire(a[2], a[3], a.size() > 4 ? std::stoi(a[4]) : 20);
    if (a.size() == 6 && a[0] == "--role" && a[1] == "target") return target(a[2], a[3], a[4] == "h264", std::stoi(a[5]));
    if (a.size() == 5 && a[0] == "--role" && a[1] == "controller") return controller(a[2], a[3] == "direct", std::stoi(a[4]));
    if (a.size() == 5 && a[0] == "--role" && a[1] == "report") return report(a[2], std::stod(a[3]), std::stod(a[4]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_slow_link: %s\n", e.what());
    return 1;
  }
  // Role arguments that matched nothing above stop here and don't fall through to the script,
  // which would start the whole table.
  if (!a.empty() && a[0] == "--role") {
    std::fprintf(stderr, "bench_slow_link: bad role arguments\n");
    return 2;
  }
  // The table: the script builds the namespaces and runs the roles of this program.
  std::vector<std::string> args{"/bin/bash", ORVEL_SLOW_LINK_SCRIPT, "/proc/self/exe"};
  // Resolved here, because in the script /proc/self/exe would name the program that reads it.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  args[2] = self;
  for (auto& x : a)
    if (x.rfind("--benchmark", 0) != 0) args.push_back(x);
  std::vector<char*> argv2;
  // The pointers are taken once args is complete, since growing it could invalidate them.
  for (auto& x : args) argv2.push_back(x.data());
  argv2.push_back(nullptr);
  ::execv("/bin/bash", argv2.data());
  // execv returns only when it has failed.
  std::perror("bench_slow_link: bash");
  return 1;
}
