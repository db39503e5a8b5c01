// Who may open the viewer pipe, and a viewer that never answers the offer.
#include <gtest/gtest.h>

#include <grp.h>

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

constexpr uid_t kNobody = 65534;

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

// "connect" on that connection; the viewer pipe's name, or empty.
std::optional<std::string> connect_as(const std::filesystem::path& control, uid_t uid, std::uint32_t target) {
  int fd = control_connection_as(control, uid);
  if (fd < 0) return std::nullopt;
  std::string request = R"({"id":7,"cmd":"connect","target":)" + std::to_string(target) + "}\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string buffer;
  std::optional<std::string> pipe;
  auto deadline = Clock::now() + 30s;
  while (!pipe && Clock::now() < deadline) {
    auto lf = buffer.find('\n');
    if (lf == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char chunk[65536];
      auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    auto m = nlohmann::json::parse(buffer.substr(0, lf), nullptr, false);
    buffer.erase(0, lf + 1);
    if (m.is_object() && m["type"] == "response" && m["id"] == 7) {
      if (m["ok"] != true) break;
      pipe = m["data"]["pipe"].get<std::string>();
    }
  }
  ::close(fd);
  return pipe;
}

TEST_F(TwoPoints, AViewerPipeOpenedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  start();
  auto pipe = connect_as(controller_dirs.control_path(), kNobody, target_id);
  ASSERT_TRUE(pipe);
  // This test runs as root: it may open nobody's pipe, and the service must refuse it.
  ViewerProcess viewer(controller_dirs.pipe, {"--pipe", *pipe});
  auto lines = viewer.until("end");
  ASSERT_TRUE(lines) << testing::PrintToString(viewer.seen());
  EXPECT_EQ(*lines, std::vector<std::string>{"end"});
  auto deadline = Clock::now() + 10s;
  while (controller->daemon()->viewer_sessions.load() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(controller->daemon()->viewer_sessions.load(), 0u);
  // The controller never joined the relay (the target, told by the server, waits on its own).
  EXPECT_EQ(server.relay()->paired(), 0u);
  EXPECT_TRUE(agent_lines().empty());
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
