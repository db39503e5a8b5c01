// The run loop: what starts with which state, the UI relaunch after an update, and the
// shutdown's signal to the active session.
#include <gtest/gtest.h>

#include "daemon/fixture.hpp"
#include "testserver/server.hpp"

namespace orvel::core::daemon {
namespace {

TEST(RunDaemon, RevokedPointStartsNoLinkAndRelaunchesTheUiOnce) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  TempDirs dirs;
  auto key = common::SigningKey::generate();
  store::State state;
  state.server = store::ServerEndpoint{"127.0.0.1", server.port(), true};
  state.identity = key.seed();
  // The server knows this Point and its key, so only the stored `revoked` flag can keep it
  // offline. The empty online list at the end rests on that.
  state.point_id = server.enroll("box", key.public_key());
  state.revoked = true;
  state.relaunch_ui = true;
  ASSERT_TRUE(store::save_state(dirs.data, state));

  auto platform = std::make_shared<TestPlatform>("box");
  DaemonConfig config;
  config.restart_ui_delay = 300ms;
  RunningDaemon running(dirs, platform, config);
  ASSERT_TRUE(running.daemon());
  auto saved = store::load_state(dirs.data);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->relaunch_ui);  // cleared before the relaunch runs
  EXPECT_FALSE(current_link(*running.daemon()));
  EXPECT_FALSE(direct_params(*running.daemon(), "h", 1, {}).udp_port);

  test::ControlClient client;
  ASSERT_TRUE(client.connect(dirs.control_path()));
  // Nothing was requested: a client gets the status as its first message on connecting.
  auto status = client.next();
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"]["connection"], "revoked");

  auto deadline = test::Clock::now() + 20s;
  while (platform->restarts.load() == 0 && test::Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(platform->restarts.load(), 1);
  // Longer than the 300 ms restart delay, so a second relaunch scheduled after the first would
  // have shown by now.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(platform->restarts.load(), 1);
  EXPECT_TRUE(server.online().empty());
}

TEST(RunDaemon, ShutdownClosesThePipeAndTellsTheActiveSessionToEnd) {
  TempDirs dirs;
  // Held by pointer so that the runtime can be destroyed in the middle of the test while the
  // client is still there to see its connection close.
  auto running = std::make_unique<RunningDaemon>(dirs, std::make_shared<TestPlatform>("box"));
  // A reference of the test's own: stop() resets the fixture's pointer, and the daemon object is
  // still read after it.
  auto daemon = running->daemon();
  ASSERT_TRUE(daemon);
  async::Notifier end;
  {
    // A planted session with no task behind it: nothing in the test clears it, and `end` is the
    // copy through which the shutdown's signal comes back.
    std::lock_guard lock(daemon->active_mutex);
    daemon->active = ActiveSession{};
    daemon->active->end = end;
  }
  test::ControlClient client;
  ASSERT_TRUE(client.connect(dirs.control_path()));
  ASSERT_TRUE(client.next());

  auto began = test::Clock::now();
  auto result = running->stop();
  // Two layers: the optional says that run_daemon returned within the limit, the expected inside
  // it that it returned without an error.
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // With a session still active, the shutdown has to take at least 300 ms.
  EXPECT_GE(test::Clock::now() - began, 300ms);
  EXPECT_TRUE(end.try_wait());
  EXPECT_FALSE(std::filesystem::exists(dirs.control_path()));
  EXPECT_FALSE(current_link(*daemon));
  running.reset();
  EXPECT_TRUE(client.closed_within(5s));  // control clients end with the runtime
}

// A new enrollment replaces the link: the server sees the new identity and no longer the old.
TEST(RunDaemon, RefreshLinkFollowsTheStoredIdentity) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  TempDirs dirs;
  auto first = common::SigningKey::generate();
  auto second = common::SigningKey::generate();
  const auto first_id = server.enroll("first", first.public_key());
  const auto second_id = server.enroll("second", second.public_key());
  store::State state;
  state.server = store::ServerEndpoint{"127.0.0.1", server.port(), true};
  state.identity = first.seed();
  state.point_id = first_id;
  ASSERT_TRUE(store::save_state(dirs.data, state));

  RunningDaemon running(dirs, std::make_shared<TestPlatform>("box"));
  ASSERT_TRUE(running.daemon());
  // Compares the whole list, so {second_id} holds only once the first identity has gone; with both
  // online the list has two entries and the poll goes on.
  auto online_is = [&](std::vector<std::uint32_t> want) {
    auto deadline = test::Clock::now() + 20s;
    while (test::Clock::now() < deadline) {
      if (server.online() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  ASSERT_TRUE(online_is({first_id}));

  // Changes the stored enrollment while the link still runs under the first identity; the
  // refreshes below have to bring the two together.
  ASSERT_TRUE(running.daemon()->state->save_enrollment(*state.server, second, second_id, "Org"));
  // Two refreshes close together, as two enrollments finishing at once would make them.
  std::thread other([&] { refresh_link(*running.daemon()); });
  refresh_link(*running.daemon());
  // Both refreshes must have returned before the result is judged, and the thread has to be joined
  // before its captured `running` goes.
  other.join();
  EXPECT_TRUE(online_is({second_id}));
  auto link = current_link(*running.daemon());
  ASSERT_TRUE(link);
}

TEST(RunDaemon, StartFailuresAreReturnedWithTheirText) {
  TempDirs dirs;
  // The file written next holds `[]`, which is valid JSON but not an object, so the start fails on
  // the content and not on a missing file.
  std::filesystem::create_directories(dirs.data);
  { std::ofstream(dirs.data / "state.json") << "[]"; }
  // The constructor sees run_daemon finish without on_started and gives up early, which leaves
  // daemon() null and the error waiting in stop().
  RunningDaemon damaged(dirs, std::make_shared<TestPlatform>("box"));
  EXPECT_FALSE(damaged.daemon());
  auto result = damaged.stop();
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().starts_with("cannot read the saved state in " + dirs.data.string() + ": "))
      << result->error();
}

}  // namespace
}  // namespace orvel::core::daemon
