// Status publication: the snapshot rules, publish-if-changed, and the pushes that two real
// control clients receive from an in-process daemon against the test server.
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/log.hpp"
#include "orvel-service/platform_linux.hpp"
#include "daemon/fixture.hpp"
#include "service/harness.hpp"
#include "testserver/server.hpp"

namespace orvel::core::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ControlClient;
using test::TempDirs;

// Used only with bare_daemon, where no link runs, so the host is not contacted. The identity is
// random on each call; the point id is fixed so that tests can compare it.
store::State enrolled_state(std::uint16_t port = 4433) {
  store::State state;
  state.server = store::ServerEndpoint{"rv.example.org", port, false};
  state.identity = common::Secret<32>::random();
  state.point_id = 123456789;
  return state;
}

// A daemon object with no tasks, for the pure rules.
DaemonPtr bare_daemon(const TempDirs& dirs, store::State state, std::string computer_name = "box") {
  // Only what the status rules read is filled in. No link is made either: tests pass a LinkStatus
  // to build_status by hand. The watch starts with an empty snapshot, so the first status of an
  // enrolled Point counts as a change.
  auto d = std::make_shared<Daemon>();
  d->data_dir = dirs.data;
  d->platform = std::make_shared<TestPlatform>(std::move(computer_name));
  d->state = std::make_shared<store::StateStore>(dirs.data, std::move(state));
  d->status_tx = async::WatchSender<StatusSnapshot>(StatusSnapshot{});
  return d;
}

TEST(PointName, StoredNameElseAValidComputerNameElseTheProduct) {
  TempDirs dirs;
  struct Case {
    std::string computer;
    std::optional<std::string> stored;
    std::string expected;
  };
  // A computer name is trimmed and then checked: "  Desk 12  " becomes "Desk 12", 64 letters pass,
  // and 65 letters, an empty name or a control character fall back to the product name. U+0085 is
  // a control character too, written as the two UTF-8 bytes C2 85. A stored name skips all this
  // and keeps its outer spaces.
  const Case cases[] = {
      {"Desk-12", std::nullopt, "Desk-12"},
      {"  Desk 12  ", std::nullopt, "Desk 12"},
      {"", std::nullopt, "Vantorelle"},
      {std::string(65, 'a'), std::nullopt, "Vantorelle"},
      {std::string(64, 'a'), std::nullopt, std::string(64, 'a')},
      {"Desk\t12", std::nullopt, "Vantorelle"},
      {"De\xc2\x85sk", std::nullopt, "Vantorelle"},  // U+0085 inside
      {"Desk-12", " Stored as is ", " Stored as is "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.computer);
    store::State state;
    state.name = c.stored;
    auto d = bare_daemon(dirs, state, c.computer);
    EXPECT_EQ(point_name(*d, state), c.expected);
  }
}

TEST(BuildStatus, ConnectionErrorOrganizationAndAdminRules) {
  TempDirs dirs;
  link::LinkStatus connected;
  connected.phase = link::LinkPhase::Connected;
  // Left at its defaults: a new LinkStatus has to read as connecting.
  link::LinkStatus connecting;
  auto revoked_state = enrolled_state();
  revoked_state.revoked = true;
  auto unenrolled = enrolled_state();
  unenrolled.point_id.reset();

  struct Case {
    const char* name;
    store::State state;
    std::optional<link::LinkStatus> link;
    local::ConnectionState expected;
  };
  link::LinkStatus revoked_link;
  revoked_link.phase = link::LinkPhase::Revoked;
  // The order of the rules: without a point id the Point is not enrolled, even with a connected
  // link. Next comes revocation, from the saved flag or from the link's phase, whichever knows
  // first. After that the link's phase decides, and an enrolled Point with no link yet shows as
  // connecting.
  const Case cases[] = {
      {"fresh", store::State{}, std::nullopt, local::ConnectionState::NotEnrolled},
      {"enrolled, no link", enrolled_state(), std::nullopt, local::ConnectionState::Connecting},
      {"link connecting", enrolled_state(), connecting, local::ConnectionState::Connecting},
      {"link connected", enrolled_state(), connected, local::ConnectionState::Connected},
      {"revoked wins over a connected link", revoked_state, connected, local::ConnectionState::Revoked},
      {"link revoked before the flag is saved", enrolled_state(), revoked_link, local::ConnectionState::Revoked},
      {"no point id", unenrolled, connected, local::ConnectionState::NotEnrolled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = bare_daemon(dirs, c.state);
    EXPECT_EQ(build_status(*d, c.link).status.connection, c.expected);
  }

  // First without a link: the error and the organization can then come only from the stored state,
  // and with no `me` from the server the Point is not an admin.
  auto state = enrolled_state();
  state.enroll_error = "stored enrollment error";
  state.organization = "Stored Org";
  auto d = bare_daemon(dirs, state);
  auto plain = build_status(*d, std::nullopt);
  EXPECT_EQ(plain.status.version, "26.344.4");
  EXPECT_EQ(plain.status.last_error, "stored enrollment error");
  EXPECT_EQ(plain.status.organization, "Stored Org");
  EXPECT_EQ(plain.status.server_host, "rv.example.org");
  EXPECT_EQ(plain.status.server_port, 4433);
  EXPECT_EQ(plain.status.point_id, 123456789u);
  EXPECT_FALSE(plain.status.is_admin);
  EXPECT_TRUE(plain.points.empty());

  // Now with a link whose error and organization differ from the stored ones, so the checks can
  // tell which source won.
  link::LinkStatus rich = connected;
  rich.error = "timed out";
  rich.organization = "Server Org";
  rich.me = common::PointInfo{123456789, "box", true, true, "26.344.4"};
  // Inserted as 30 and then 10, while the snapshot must list 10 before 30: the points come out in
  // order of id, not of arrival.
  rich.points[30] = common::PointInfo{30, "c", false, false, std::nullopt};
  rich.points[10] = common::PointInfo{10, "a", true, false, std::nullopt};
  {
    // The active session and the pending update each have a mutex of their own. The inner scopes
    // release them before build_status reads the same fields.
    std::lock_guard lock(d->active_mutex);
    d->active = ActiveSession{};
    d->active->controller_id = 10;
    d->active->controller_name = "a";
  }
  {
    std::lock_guard lock(d->pending_update_mutex);
    d->pending_update = "26.400.0";
  }
  auto full = build_status(*d, rich);
  EXPECT_EQ(full.status.last_error, "timed out");  // hides the stored error
  EXPECT_EQ(full.status.organization, "Server Org");
  EXPECT_TRUE(full.status.is_admin);
  ASSERT_EQ(full.points.size(), 2u);
  EXPECT_EQ(full.points[0].id, 10u);
  EXPECT_EQ(full.points[1].id, 30u);
  ASSERT_TRUE(full.status.incoming);
  EXPECT_EQ(full.status.incoming->controller_id, 10u);
  // The planted session has no mode set, and the snapshot must pass that on as empty instead of
  // making one up.
  EXPECT_FALSE(full.status.incoming->mode);
  EXPECT_EQ(full.status.pending_update, "26.400.0");
  EXPECT_FALSE(full.status.caller_elevated);
}

TEST(PublishStatus, OnlyAChangeIsPublished) {
  TempDirs dirs;
  auto d = bare_daemon(dirs, enrolled_state());
  link::LinkStatus link;
  link.points[5] = common::PointInfo{5, "e", false, false, std::nullopt};
  auto rx = d->status_tx.subscribe();
  EXPECT_TRUE(publish_status(d->status_tx, build_status(*d, link)));
  EXPECT_TRUE(rx.has_changed());
  // Marks the first snapshot as seen, so that the next has_changed can only be about a later
  // publication.
  rx.value_and_mark();
  // A second snapshot built from the same input is a new object with equal content; the comparison
  // is by value, so nothing goes out.
  EXPECT_FALSE(publish_status(d->status_tx, build_status(*d, link)));
  EXPECT_FALSE(rx.has_changed());
  // The change lies in the points list alone, which has to count as much as one in the status
  // itself.
  link.points[5].online = true;
  EXPECT_TRUE(publish_status(d->status_tx, build_status(*d, link)));
  EXPECT_TRUE(rx.has_changed());
}

// Waits until no push is pending: a "get_status" answered with nothing before it.
bool settle(ControlClient& client) {
  // Messages reach a client in order, so anything read ahead of the response was pushed before it.
  // A round that reads status, points, response is not quiet and asks again; one that reads only
  // the response ends the wait. After 50 restless rounds it gives up with false.
  for (int round = 0; round < 50; ++round) {
    if (!client.send("{\"id\":77,\"cmd\":\"get_status\"}\n")) return false;
    bool quiet = true;
    for (;;) {
      auto m = client.next(10s);
      if (!m) return false;
      if ((*m)["type"] == "response") break;
      quiet = false;
    }
    if (quiet) return true;
  }
  return false;
}

// After a change: exactly one "status" then one "points", then nothing before the next answer.
// `quiet_after` false: the change goes on by itself (a lost link retries with new errors).
void expect_one_push(ControlClient& client, const std::function<bool(const nlohmann::json&)>& want,
                     bool quiet_after = true) {
  // A failed ASSERT leaves only this helper, not the test that called it, so the calls for the
  // other client still run.
  auto status = client.next();
  ASSERT_TRUE(status);
  ASSERT_EQ((*status)["type"], "status") << *status;
  EXPECT_TRUE(want((*status)["status"])) << *status;
  auto points = client.next();
  ASSERT_TRUE(points);
  EXPECT_EQ((*points)["type"], "points");
  if (!quiet_after) return;
  // The request serves as a fence: if the next message is its response, no further push was queued
  // ahead of it.
  ASSERT_TRUE(client.send("{\"id\":78,\"cmd\":\"get_status\"}\n"));
  auto answer = client.next();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["type"], "response") << *answer;
}

TEST(StatusPushes, EachChangeReachesEveryClientOnceAndNothingElseIsPushed) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  TempDirs dirs;
  auto key = common::SigningKey::generate();
  store::State state;
  state.server = store::ServerEndpoint{"127.0.0.1", server.port(), true};
  state.identity = key.seed();
  // Enrolled under a name that differs from the computer's, so the name in the status can be seen
  // to come from the platform and not from the server.
  state.point_id = server.enroll("ignored", key.public_key());
  ASSERT_TRUE(store::save_state(dirs.data, state));

  auto platform = std::make_shared<TestPlatform>("Box-A");
  RunningDaemon running(dirs, platform);
  ASSERT_TRUE(running.daemon());
  ControlClient a, b;
  ASSERT_TRUE(a.connect(dirs.control_path()));
  ASSERT_TRUE(b.connect(dirs.control_path()));
  for (auto* c : {&a, &b}) {
    // The connected status may be followed by pushes still under way; settle reads them off, so
    // that each push seen later belongs to the change that the test makes.
    ASSERT_TRUE(c->status_until([](const nlohmann::json& s) { return s["connection"] == "connected"; }));
    ASSERT_TRUE(settle(*c));
  }

  // Nothing changed: nothing is pushed.
  running.daemon()->changed.notify();
  // The notification makes the daemon look again. With an equal snapshot, each client's next
  // message must be the answer to its own request.
  for (auto* c : {&a, &b}) {
    ASSERT_TRUE(c->send("{\"id\":5,\"cmd\":\"get_status\"}\n"));
    auto answer = c->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["type"], "response");
  }

  // The computer's name.
  platform->set_name("Box-B");
  // set_name only stores the new name and signals nobody, so the test has to wake the daemon
  // itself.
  running.daemon()->changed.notify();
  for (auto* c : {&a, &b}) expect_one_push(*c, [](const nlohmann::json& s) { return s["name"] == "Box-B"; });

  // The persisted state.
  store::StoredPassword password;
  // Only the presence of a password matters here; the verifier keeps its default value and no
  // login is tried against it.
  password.params = common::PasswordParams{{}, 19456, 2, 1};
  // No notification from the test this time: saving through the StateStore has to be enough to
  // bring the change to the clients.
  ASSERT_TRUE(running.daemon()->state->set_stored_password(password));
  for (auto* c : {&a, &b}) expect_one_push(*c, [](const nlohmann::json& s) { return s["has_password"] == true; });

  // The link.
  server.stop();
  for (auto* c : {&a, &b})
    expect_one_push(*c, [](const nlohmann::json& s) { return s["connection"] == "connecting"; }, false);
}

}  // namespace
}  // namespace orvel::core::daemon

namespace orvel::core::daemon {
namespace {

TEST(StatusWatcher, ServerRevocationIsSavedAndShown) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  TempDirs dirs;
  auto key = common::SigningKey::generate();
  store::State state;
  state.server = store::ServerEndpoint{"127.0.0.1", server.port(), true};
  state.identity = key.seed();
  state.point_id = server.enroll("box", key.public_key());
  ASSERT_TRUE(store::save_state(dirs.data, state));

  RunningDaemon running(dirs, std::make_shared<TestPlatform>("box"));
  ASSERT_TRUE(running.daemon());
  ControlClient client;
  ASSERT_TRUE(client.connect(dirs.control_path()));
  ASSERT_TRUE(client.status_until([](const nlohmann::json& s) { return s["connection"] == "connected"; }));

  // Revoked first and dropped second: the link reconnects by itself and must then meet a server
  // that already refuses it. The other way round, it could come back online in between.
  ASSERT_TRUE(server.organization().revoke_point(*state.point_id));
  server.drop_point(*state.point_id);
  ASSERT_TRUE(client.status_until([](const nlohmann::json& s) { return s["connection"] == "revoked"; }));
  // The link's phase alone is enough to show "revoked", so a client may see it before the flag is
  // on disk. The file is therefore polled, and a load that fails counts as not saved yet.
  auto deadline = test::Clock::now() + 20s;
  bool saved = false;
  while (!saved && test::Clock::now() < deadline) {
    auto loaded = store::load_state(dirs.data);
    saved = loaded && loaded->revoked;
    if (!saved) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(saved);
}

// Counts one exact message and drops the rest, so rewording that warning in the daemon brings the
// count to 0 and fails the test. The count is atomic because the daemon logs from its own threads
// while the test reads it.
class WarningCount : public log::Sink {
 public:
  void write(log::Level, std::string_view, std::string_view message) override {
    if (message == "this Point is no longer accepted by the server") ++count;
  }
  std::atomic<int> count{0};
};

// A revocation that cannot be saved still holds: the Point counts as revoked from then on, and
// the warning is given once however often the status is worked out again.
TEST(StatusWatcher, RevocationHoldsWhenItCannotBeSaved) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  TempDirs dirs;
  auto key = common::SigningKey::generate();
  store::State state;
  state.server = store::ServerEndpoint{"127.0.0.1", server.port(), true};
  state.identity = key.seed();
  state.point_id = server.enroll("box", key.public_key());
  ASSERT_TRUE(store::save_state(dirs.data, state));
  auto warnings = std::make_shared<WarningCount>();
  log::set_sink(warnings);
  // Removes the sink on every way out, including an ASSERT that returns early. It is declared
  // before `running` and so destroyed after it: the daemon's threads are joined by the time the
  // sink goes.
  struct Restore {
    ~Restore() { log::set_sink(nullptr); }
  } restore;

  RunningDaemon running(dirs, std::make_shared<TestPlatform>("box"));
  ASSERT_TRUE(running.daemon());
  ControlClient client;
  ASSERT_TRUE(client.connect(dirs.control_path()));
  ASSERT_TRUE(client.status_until([](const nlohmann::json& s) { return s["connection"] == "connected"; }));

  // Put in place only once the Point is connected, so that the start and the first link work with
  // a healthy data directory. A directory under that name cannot be opened as a file for writing.
  std::filesystem::create_directory(dirs.data / "state.json.tmp");  // every save fails from here on
  ASSERT_TRUE(server.organization().revoke_point(*state.point_id));
  server.drop_point(*state.point_id);
  ASSERT_TRUE(client.status_until([](const nlohmann::json& s) { return s["connection"] == "revoked"; }));
  auto deadline = test::Clock::now() + 10s;
  // Reads the daemon's state in memory, since the disk cannot hold the flag here. It is polled
  // because the client's "revoked" may come from the link's phase, ahead of the flag.
  while (!snapshot_state(*running.daemon()).revoked && test::Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(snapshot_state(*running.daemon()).revoked);
  // Each notification has the status worked out again. The pauses keep the five from merging into
  // one wake-up, which would give a repeated warning fewer chances to show.
  for (int i = 0; i < 5; ++i) {
    running.daemon()->changed.notify();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(warnings->count.load(), 1);
}

}  // namespace
}  // namespace orvel::core::daemon
