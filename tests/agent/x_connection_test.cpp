// Connections to an X server that goes away while they are being made: Xlib's default handling
// ends the whole process, which must not happen to the agent.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "orvel-agent/x11/capture.hpp"
#include "orvel-agent/x11/indicator.hpp"
#include "orvel-agent/x11/input.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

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

// A display of its own that passes its clients' connections on to a real server until their
// request number `passed` + 1, where it drops the connection before that request: the server is
// gone at that point of what the clients do.
class VanishingServer {
 public:
  explicit VanishingServer(std::string real, std::size_t passed = 0) : real_(std::move(real)), passed_(passed) {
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
  // A connection was dropped at that request: the clients made that many.
  bool dropped() const { return dropped_; }

 private:
  // Clients one after another, their requests counted together; those after the drop find
  // nobody there.
  void serve() {
    for (;;) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      if (dropped_)
        ::close(client);
      else
        serve(client);
    }
  }

  void serve(int client) {
    int server = connect_to(socket_of(real_));
    // Setup request: 12 bytes, then the authorisation name and data, each padded to 4.
    unsigned char head[12];
    if (server >= 0 && read_all(client, head, sizeof head)) {
      const bool little = head[0] == 'l';
      auto u16 = [&](const unsigned char* at) { return little ? at[0] | at[1] << 8 : at[0] << 8 | at[1]; };
      const std::size_t rest = (u16(head + 6) + 3) / 4 * 4 + (u16(head + 8) + 3) / 4 * 4;
      std::vector<unsigned char> request(head, head + sizeof head);
      request.resize(sizeof head + rest);
      unsigned char reply[8];
      if (read_all(client, request.data() + sizeof head, rest) && write_all(server, request.data(), request.size()) &&
          read_all(server, reply, sizeof reply)) {
        const std::size_t more = 4 * std::size_t(u16(reply + 6));
        std::vector<unsigned char> body(more);
        if (read_all(server, body.data(), more) && write_all(client, reply, sizeof reply) &&
            write_all(client, body.data(), more)) {
          relay(client, server, little);
        }
      }
    }
    if (server >= 0) ::close(server);
    ::close(client);
  }

  // Both ways until the client's request number `passed_` + 1 begins, which is not passed on.
  void relay(int client, int server, bool little) {
    auto u32 = [&](const unsigned char* at) -> std::size_t {
      return little ? at[0] | at[1] << 8 | at[2] << 16 | std::size_t(at[3]) << 24
                    : std::size_t(at[0]) << 24 | at[1] << 16 | at[2] << 8 | at[3];
    };
    std::vector<unsigned char> from_client;
    std::size_t next = 0, sent = 0;  // where the next request starts, bytes passed on
    for (;;) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(fds, 2, 5000) <= 0) return;
      unsigned char buf[65536];
      if (fds[1].revents) {
        const auto got = ::read(server, buf, sizeof buf);
        if (got <= 0 || !write_all(client, buf, std::size_t(got))) return;
      }
      if (!fds[0].revents) continue;
      const auto got = ::read(client, buf, sizeof buf);
      if (got <= 0) return;
      from_client.insert(from_client.end(), buf, buf + got);
      // Each request's length is in its second half-word, in words; 0 for a longer one, whose
      // length follows in the next word.
      while (next + 4 <= from_client.size()) {
        const unsigned char* at = from_client.data() + next;
        std::size_t words = little ? at[2] | at[3] << 8 : at[2] << 8 | at[3];
        if (words == 0) {
          if (next + 8 > from_client.size()) break;
          words = u32(at + 4);
        }
        if (++requests_ > passed_) {
          dropped_ = true;
          if (next > sent) (void)write_all(server, from_client.data() + sent, next - sent);
          return;
        }
        next += 4 * std::max<std::size_t>(words, 1);
      }
      const std::size_t upto = std::min(next, from_client.size());
      if (upto > sent && !write_all(server, from_client.data() + sent, upto - sent)) return;
      sent = upto;
    }
  }

  std::string real_, path_, display_;
  std::size_t passed_, requests_ = 0;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> dropped_{false};
};

// DISPLAY for the test's span.
class DisplayVariable {
 public:
  DisplayVariable() {
    const char* before = std::getenv("DISPLAY");
    if (before) saved_ = before;
  }
  ~DisplayVariable() {
    if (saved_)
      ::setenv("DISPLAY", saved_->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }
  void set(const std::string& display) { ::setenv("DISPLAY", display.c_str(), 1); }

 private:
  std::optional<std::string> saved_;
};

// What the agent does on its connections: its displays and one picture of the first, then a
// pointer move. Each on a thread of its own, as in the agent, so each opens its own connection.
// True when the picture came.
bool use_the_display() {
  bool captured = false;
  std::thread([&] {
    auto backend = x11::capture_backend();
    auto displays = backend.enumerate();
    if (!displays || displays->empty()) return;
    auto duplication = backend.duplicate(displays->front());
    if (!duplication) return;
    std::vector<std::uint8_t> nv12;
    auto frame = (*duplication)->acquire(200ms, nv12);
    captured = frame && frame->picture;
  }).join();
  auto [commands, receiver] = input_channel();
  auto map = std::make_shared<DisplayMap>();
  map->current = ScreenRect{0, 0, 320, 240};
  std::thread input(run_input, std::move(receiver), map);
  (void)commands.try_send(input_command::Event{common::SessionMessage(common::session::MouseMove{0, 0})});
  auto [ack, acked] = core::async::oneshot<std::monostate>();
  (void)commands.try_send(input_command::Shutdown{std::move(ack)});
  input.join();
  return captured;
}

TEST(XConnection, AServerGoneDuringTheConnectionsFirstRoundTripsLeavesTheProcessRunning) {
  Xvfb x(320, 240);
  ASSERT_TRUE(x.running());
  DisplayVariable display;
  {
    VanishingServer vanishing(x.display());
    ASSERT_FALSE(vanishing.display().empty());
    display.set(vanishing.display());
    std::atomic<bool> lost{false};
    // Xlib's own handling would have ended this process here.
    EXPECT_EQ(x11::open_display(lost), nullptr);
    display.set(x.display());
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
}

// The first use of an extension on a connection makes some round trips inside the extension
// libraries, and a server that goes away in one of them must not leave the process's records of
// connections broken for the ones that follow: the server goes at each request in turn.
TEST(XConnection, AServerGoneAtAnyRequestOfAConnectionsFirstUseLeavesTheNextOnesWorking) {
  Xvfb x(320, 240);
  ASSERT_TRUE(x.running());
  DisplayVariable display;
  display.set(x.display());
  ASSERT_TRUE(use_the_display());
  std::size_t passed = 0;
  for (bool dropped = true; dropped && passed < 2000; ++passed) {
    {
      VanishingServer vanishing(x.display(), passed);
      ASSERT_FALSE(vanishing.display().empty());
      display.set(vanishing.display());
      (void)use_the_display();
      dropped = vanishing.dropped();
    }
    display.set(x.display());
    ASSERT_TRUE(use_the_display()) << "after the server went at request " << passed + 1;
  }
  // Each request of it was cut once, and the last run went through whole.
  EXPECT_GT(passed, 20u);
  EXPECT_LT(passed, 2000u);
}

// The agent's threads each keep a connection, use it, and open a new one when the server went,
// all at once, while the server restarts under them: capture as the workers do it, input fed
// all the time, and the indicator bar.
TEST(XConnection, ThreadsReconnectingAndUsingTheirConnectionsAtOnceLeaveTheProcessWhole) {
  Xvfb x(320, 240);
  ASSERT_TRUE(x.running());
  DisplayVariable display;
  display.set(x.display());
  std::atomic<bool> stop{false};
  std::atomic<int> set_up{0};
  auto capture = [&] {
    auto backend = x11::capture_backend();
    std::vector<std::uint8_t> nv12;
    while (!stop) {
      auto displays = backend.enumerate();
      auto duplication = displays && !displays->empty() ? backend.duplicate(displays->front())
                                                          : std::unexpected(CaptureError{"no display"});
      if (!duplication) {
        std::this_thread::sleep_for(1ms);  // the server is restarting
        continue;
      }
      ++set_up;
      while (!stop && (*duplication)->acquire(20ms, nv12)) {
      }
    }
  };
  auto input = [&] {
    auto [commands, receiver] = input_channel();
    auto map = std::make_shared<DisplayMap>();
    map->current = ScreenRect{0, 0, 320, 240};
    std::thread thread(run_input, std::move(receiver), map);
    for (std::uint16_t i = 0; !stop; ++i) {
      (void)commands.try_send(input_command::Event{common::SessionMessage(common::session::MouseMove{i, i})});
      std::this_thread::sleep_for(2ms);
    }
    auto [ack, acked] = core::async::oneshot<std::monostate>();
    (void)commands.try_send(input_command::Shutdown{std::move(ack)});
    thread.join();
  };
  auto [outbound, inbound] = core::async::channel<AgentToService>(kOutboundCapacity);
  std::vector<std::shared_ptr<IndicatorMailbox>> mailboxes;
  auto indicator = [&](std::shared_ptr<IndicatorMailbox> mailbox) {
    run_indicator(IndicatorArgs{"tester", 7, outbound, std::make_shared<ClipboardSlot>(),
                                std::make_shared<std::atomic<std::uintptr_t>>(0), std::move(mailbox), {}, 5ms});
  };
  // More threads than cores, so that each is cut off anywhere in what it does.
  const unsigned n = std::max(8u, 2 * std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) threads.emplace_back(capture);
  for (int i = 0; i < 2; ++i) threads.emplace_back(input);
  // One bar, as in the agent: Xft's fonts are the process's and its thread's alone.
  mailboxes.push_back(std::make_shared<IndicatorMailbox>());
  threads.emplace_back(indicator, mailboxes.back());
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(x.restart());
  }
  std::this_thread::sleep_for(700ms);
  stop = true;
  for (auto& m : mailboxes) m->post(IndicatorMailbox::Note::Close);
  for (auto& t : threads) t.join();
  // Each capture thread came back after the restarts.
  EXPECT_GT(set_up.load(), int(n) * 3);
}

}  // namespace
}  // namespace orvel::agent::test
