// Who may open the viewer pipe, and a viewer that never answers the offer.
#include <gtest/gtest.h>

#include <grp.h>

#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "e2e/fixture.hpp"
#include "orvel-core/ipc/pipe.hpp"
#include "orvel-core/peer/outgoing.hpp"

namespace orvel::e2e {
namespace {

// Interactive users: inside the login range of /etc/login.defs.
constexpr uid_t kUser = 54321;

// A control-pipe connection made by a child that has become `uid`, so that the service sees that
// user at the other end. The child only makes system calls: it is forked from a threaded process.
int control_connection_as(const std::filesystem::path& control, uid_t uid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, control.c_str(), sizeof addr.sun_path - 1);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  alignas(cmsghdr) char control_buffer[CMSG_SPACE(sizeof(int))] = {};
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control_buffer;
  msg.msg_controllen = sizeof control_buffer;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ::_exit(::sendmsg(pair[1], &msg, 0) == 1 ? 0 : 4);
  }
  ::close(pair[1]);
  int fd = -1;
  if (pid > 0 && ::recvmsg(pair[0], &msg, MSG_CMSG_CLOEXEC) == 1) {
    if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && c->cmsg_type == SCM_RIGHTS) std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  }
  ::close(pair[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return fd;
}

// Reads the connection's "response" lines, each handed to `take`, until it returns true, the
// connection ends or 30 s have passed.
template <typename Take>
void read_responses(int fd, Take take) {
  std::string buffer;
  auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    auto lf = buffer.find('\n');
    if (lf == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char chunk[65536];
      auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    auto m = nlohmann::json::parse(buffer.substr(0, lf), nullptr, false);
    buffer.erase(0, lf + 1);
    if (m.is_object() && m["type"] == "response" && take(std::move(m))) return;
  }
}

// The answers to `count` "connect" requests sent at once on that connection, in order.
std::vector<nlohmann::json> connects_as(const std::filesystem::path& control, uid_t uid, std::uint32_t target,
                                        int count) {
  std::vector<nlohmann::json> answers;
  int fd = control_connection_as(control, uid);
  if (fd < 0) return answers;
  std::string requests;
  for (int i = 0; i < count; ++i)
    requests += R"({"id":)" + std::to_string(i + 1) + R"(,"cmd":"connect","target":)" + std::to_string(target) + "}\n";
  (void)::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL);
  read_responses(fd, [&](nlohmann::json m) {
    answers.push_back(std::move(m));
    return static_cast<int>(answers.size()) >= count;
  });
  ::close(fd);
  return answers;
}

std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// "connect" on that connection; the viewer pipe's name, or empty.
std::optional<std::string> connect_as(const std::filesystem::path& control, uid_t uid, std::uint32_t target) {
  int fd = control_connection_as(control, uid);
  if (fd < 0) return std::nullopt;
  std::string request = R"({"id":7,"cmd":"connect","target":)" + std::to_string(target) + "}\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::optional<std::string> pipe;
  read_responses(fd, [&](nlohmann::json m) {
    if (m["id"] != 7) return false;
    if (m["ok"] == true) pipe = m["data"]["pipe"].get<std::string>();
    return true;
  });
  ::close(fd);
  return pipe;
}

TEST_F(TwoPoints, AViewerPipeOpenedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start();
  auto pipe = connect_as(controller_dirs.control_path(), kUser, target_id);
  ASSERT_TRUE(pipe);
  // This test runs as root: it may open the user's pipe, and the service must refuse it.
  ViewerProcess viewer(controller_dirs.pipe, {"--pipe", *pipe});
  auto lines = viewer.until("end");
  ASSERT_TRUE(lines) << testing::PrintToString(viewer.seen());
  EXPECT_EQ(*lines, std::vector<std::string>{"end"});
  auto deadline = Clock::now() + 10s;
  while (controller->daemon()->viewer_sessions.load() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(controller->daemon()->viewer_sessions.load(), 0u);
  // The target, told of the session by the server, is let go long before its own limit.
  EXPECT_TRUE(both_idle(10s));
  EXPECT_TRUE(agent_lines().empty());
}

// A "connect" whose viewer never comes holds the target's only incoming slot; the controller
// lets it go when it stops waiting, not the target 30 seconds later.
TEST_F(TwoPoints, AConnectWhoseViewerNeverComesLetsTheTargetGo) {
  core::daemon::DaemonConfig controller_config;
  controller_config.viewer_connect = 1s;
  start(std::nullopt, {}, std::move(controller_config));
  auto pipe = connect_as(controller_dirs.control_path(), 0, target_id);
  ASSERT_TRUE(pipe);
  auto deadline = Clock::now() + 10s;
  for (bool told = false; !told && Clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    std::lock_guard lock(target->daemon()->active_mutex);
    told = target->daemon()->active.has_value();
  }
  EXPECT_TRUE(both_idle(8s));
  // And the target takes the next session.
  auto next = viewer({});
  auto lines = next->until("established");
  ASSERT_TRUE(lines) << testing::PrintToString(next->seen());
  EXPECT_EQ(lines->back(), "established open");
}

// Users who ask for sessions and never open their viewers hold a pipe each: a few per user and
// a bounded number in all, every request answered, and root still gets its session.
TEST_F(TwoPoints, PendingConnectsAreBoundedAndRootStillConnects) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  core::daemon::DaemonConfig controller_config;
  controller_config.viewer_connect = 8s;
  start(std::nullopt, {}, std::move(controller_config));
  const auto baseline = open_descriptor_count();
  constexpr int kUsers = 9, kEach = 12;
  std::vector<std::future<std::vector<nlohmann::json>>> floods;
  for (int u = 0; u < kUsers; ++u)
    floods.push_back(std::async(std::launch::async, [&, u] {
      return connects_as(controller_dirs.control_path(), kUser + static_cast<uid_t>(u), target_id, kEach);
    }));
  int ok = 0, busy = 0;
  for (auto& flood : floods) {
    auto answers = flood.get();
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(kEach));
    int mine = 0;
    for (const auto& a : answers) {
      if (a["ok"] == true) {
        ++mine;
      } else {
        EXPECT_EQ(a["error"], "busy") << a.dump();
        EXPECT_EQ(a["message"],
                  "Too many remote sessions are waiting for their viewer. Open one of them, or try again shortly.");
        ++busy;
      }
    }
    EXPECT_LE(mine, 4);
    ok += mine;
  }
  EXPECT_EQ(ok, 32);
  EXPECT_EQ(ok + busy, kUsers * kEach);
  EXPECT_LE(open_descriptor_count(), baseline + 5 * 32 + 16);
  // Root is not crowded out while the others still wait.
  EXPECT_TRUE(connect_as(controller_dirs.control_path(), 0, target_id));
  ASSERT_TRUE(both_idle(30s));
  auto session = viewer({});
  auto lines = session->until("established");
  ASSERT_TRUE(lines) << testing::PrintToString(session->seen());
  EXPECT_EQ(lines->back(), "established open");
}

// The session procedure itself, with a short limit for the viewer's choice.
TEST_F(TwoPoints, NoChoiceWithinTheLimitFails) {
  start("correct horse");
  auto link = core::daemon::current_link(*controller->daemon());
  ASSERT_TRUE(link);
  asio::thread_pool pool(2);
  auto ready = asio::co_spawn(pool, link->connect(target_id), asio::use_future).get();
  ASSERT_TRUE(ready) << ready.error().text();

  auto state = core::store::load_state(controller_dirs.data);
  ASSERT_TRUE(state);
  core::peer::OutgoingSession session;
  session.server = *state->server;
  session.own_id = *state->point_id;
  session.identity = std::make_shared<const common::SigningKey>(common::SigningKey::from_seed(*state->identity));
  session.ready = *ready;
  core::peer::OutgoingConfig config;
  config.choice_limit = 500ms;

  core::ipc::ListenerOptions options;
  options.dir = controller_dirs.pipe;
  const auto name = core::ipc::fresh_pipe_name("viewer");
  auto listener = core::ipc::create_listener(pool.get_executor(), name, false, options);
  ASSERT_TRUE(listener);
  auto done = asio::co_spawn(asio::make_strand(pool),
                             core::peer::run_outgoing_session(std::move(*listener), core::ipc::client_for_uid(0),
                                                              std::move(session), config),
                             asio::use_future);
  ViewerProcess viewer(controller_dirs.pipe, {"--pipe", name, "--silent"});
  auto lines = viewer.until("end");
  ASSERT_TRUE(lines) << testing::PrintToString(viewer.seen());
  EXPECT_EQ(*lines, (std::vector<std::string>{"offer", "failed the other side took too long", "end"}));
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(both_idle());
}

}  // namespace
}  // namespace orvel::e2e
