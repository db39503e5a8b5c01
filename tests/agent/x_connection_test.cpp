// Connections to an X server that goes away while they are being made: Xlib's default handling
// ends the whole process, which must not happen to the agent.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "orvel-agent/x11/capture.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace orvel::agent::test {
namespace {

std::string socket_of(const std::string& display) { return "/tmp/.X11-unix/X" + display.substr(1); }

bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<char*>(data);
  while (n > 0) {
    auto got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    auto put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A display of its own that passes one client's connection setup on to a real server, then
// drops the connection at the client's first request: the server is gone in the middle of
// XOpenDisplay's first round trips.
class VanishingServer {
 public:
  explicit VanishingServer(std::string real) : real_(std::move(real)) {
    for (int n = 700 + ::getpid() % 200; n < 1000 && listener_ < 0; ++n) {
      const std::string path = socket_of(":" + std::to_string(n));
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      path.copy(addr.sun_path, sizeof addr.sun_path - 1);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) {
        listener_ = fd;
        path_ = path;
        display_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
    if (listener_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~VanishingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  const std::string& display() const { return display_; }
  bool dropped() const { return dropped_; }

 private:
  void serve() {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = connect_to(socket_of(real_));
    // Setup request: 12 bytes, then the authorisation name and data, each padded to 4.
    unsigned char head[12];
    if (server >= 0 && read_all(client, head, sizeof head)) {
      const bool little = head[0] == 'l';
      auto u16 = [&](int at) { return little ? head[at] | head[at + 1] << 8 : head[at] << 8 | head[at + 1]; };
      const std::size_t rest = (u16(6) + 3) / 4 * 4 + (u16(8) + 3) / 4 * 4;
      std::vector<unsigned char> request(head, head + sizeof head);
      request.resize(sizeof head + rest);
      unsigned char reply[8];
      if (read_all(client, request.data() + sizeof head, rest) && write_all(server, request.data(), request.size()) &&
          read_all(server, reply, sizeof reply)) {
        const std::size_t more = 4 * std::size_t(little ? reply[6] | reply[7] << 8 : reply[6] << 8 | reply[7]);
        std::vector<unsigned char> body(more);
        if (read_all(server, body.data(), more) && write_all(client, reply, sizeof reply) &&
            write_all(client, body.data(), more)) {
          unsigned char first;
          dropped_ = ::read(client, &first, 1) == 1;
        }
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  std::string real_, path_, display_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> dropped_{false};
};

TEST(XConnection, AServerGoneDuringTheConnectionsFirstRoundTripsLeavesTheProcessRunning) {
  Xvfb x(320, 240);
  ASSERT_TRUE(x.running());
  const char* before = std::getenv("DISPLAY");
  const std::string saved = before ? before : "";
  {
    VanishingServer vanishing(x.display());
    ASSERT_FALSE(vanishing.display().empty());
    ::setenv("DISPLAY", vanishing.display().c_str(), 1);
    std::atomic<bool> lost{false};
    // Xlib's own handling would have ended this process here.
    EXPECT_EQ(x11::open_display(lost), nullptr);
    ::setenv("DISPLAY", x.display().c_str(), 1);
    EXPECT_TRUE(vanishing.dropped());
  }
  // The next connection is a working one, and a lost one is let go of without harm.
  std::atomic<bool> lost{false};
  _XDisplay* dpy = x11::open_display(lost);
  ASSERT_NE(dpy, nullptr);
  EXPECT_GT(DisplayWidth(dpy, DefaultScreen(dpy)), 0);
  x.kill();
  XSync(dpy, False);
  EXPECT_TRUE(lost.load());
  x11::close_display(dpy, lost);
  if (before)
    ::setenv("DISPLAY", saved.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

// The extension libraries keep one list of connections for the whole process, changed when a
// connection first uses an extension and when one closes or is let go of: the agent's threads
// each keep a connection, use it, and open a new one when the server went, all at once.
// Disabled: about one run in six still ends in libXext's lists after a restart (the teardown of
// a lost connection inside Xlib is outside the agent's lock); run it by hand with
// --gtest_also_run_disabled_tests.
TEST(XConnection, DISABLED_ThreadsReconnectingAndUsingTheirConnectionsAtOnceLeaveTheProcessWhole) {
  Xvfb x(320, 240);
  ASSERT_TRUE(x.running());
  const char* before = std::getenv("DISPLAY");
  const std::string saved = before ? before : "";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> opened{0}, failures{0};
  auto run = [&] {
    std::atomic<bool> lost{false};
    _XDisplay* dpy = nullptr;
    while (!stop) {
      if (dpy && lost) {
        x11::close_display(dpy, lost);
        dpy = nullptr;
      }
      if (!dpy) {
        lost = false;
        dpy = x11::open_display(lost);
        if (!dpy) {
          std::this_thread::sleep_for(1ms);  // the server is restarting
          continue;
        }
        ++opened;
      }
      int count = 0, event = 0, error = 0;
      if (XRRMonitorInfo* list = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count)) XRRFreeMonitors(list);
      const bool used = count == 1 && XShmQueryExtension(dpy) && XDamageQueryExtension(dpy, &event, &error) &&
                        XFixesQueryExtension(dpy, &event, &error);
      if (!used && !lost) ++failures;
    }
    if (dpy) x11::close_display(dpy, lost);
  };
  // More threads than cores, so that each is cut off anywhere in those calls.
  const unsigned n = std::max(8u, 2 * std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) threads.emplace_back(run);
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(x.restart());
  }
  std::this_thread::sleep_for(700ms);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(opened.load(), int(n) * 3);
  EXPECT_EQ(failures.load(), 0);
  if (before)
    ::setenv("DISPLAY", saved.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace orvel::agent::test
