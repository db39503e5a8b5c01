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

// "connect" sent by a control client running as `uid`; the viewer pipe's name, or empty.
std::optional<std::string> connect_as(const std::filesystem::path& control, uid_t uid, std::uint32_t target) {
  int result[2];
  if (::pipe(result) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(result[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    test::ControlClient client;
    if (!client.connect(control)) ::_exit(3);
    client.send(R"({"id":7,"cmd":"connect","target":)" + std::to_string(target) + "}\n");
    for (;;) {
      auto m = client.next(30s);
      if (!m) ::_exit(4);
      if ((*m)["type"] != "response" || (*m)["id"] != 7) continue;
      if ((*m)["ok"] != true) ::_exit(5);
      auto pipe = (*m)["data"]["pipe"].get<std::string>();
      (void)!::write(result[1], pipe.data(), pipe.size());
      ::_exit(0);
    }
  }
  ::close(result[1]);
  std::string name;
  char chunk[256];
  for (ssize_t n; (n = ::read(result[0], chunk, sizeof chunk)) > 0;) name.append(chunk, static_cast<std::size_t>(n));
  ::close(result[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (name.empty()) return std::nullopt;
  return name;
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
