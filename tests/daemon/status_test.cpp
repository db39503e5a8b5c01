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
#include "orvel-service/platform_linux.hpp"
#include "service/harness.hpp"
#include "testserver/server.hpp"

namespace orvel::core::daemon {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::ControlClient;
using test::TempDirs;

class TestPlatform final : public Platform {
 public:
  explicit TestPlatform(std::string name) : name_(std::move(name)) {}
  void set_name(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }
  std::string computer_name() override {
    std::lock_guard lock(mutex_);
    return name_;
  }
  std::optional<ProxyEndpoint> proxy_for(std::string_view, std::uint16_t) override { return std::nullopt; }
  std::optional<InstallSetup> read_install_setup() override { return std::nullopt; }
  void forget_enroll_code() override {}
  asio::awaitable<ConsentAnswer> ask_consent(std::uint32_t, std::string) override { co_return ConsentAnswer::NoAnswer; }
  std::expected<std::unique_ptr<AgentProcess>, ipc::IoError> launch_agent(std::string_view) override {
    return std::unexpected(ipc::IoError::of(ipc::IoErrorKind::Other, std::string(kNotAvailable)));
  }
  void send_secure_attention() override {}
  std::expected<void, ipc::IoError> install_update(const std::filesystem::path&, std::string_view) override {
    return std::unexpected(ipc::IoError::of(ipc::IoErrorKind::Other, std::string(kNotAvailable)));
  }
  std::shared_ptr<UserContext> user_context() override { return nullptr; }
  std::shared_ptr<DriveMounter> drive_mounter() override { return nullptr; }
  bool ensure_display() override { return false; }
  void release_display() override {}
  void restart_ui() override {}

 private:
  std::mutex mutex_;
  std::string name_;
};

store::State enrolled_state(std::uint16_t port = 4433) {
  store::State state;
  state.server = store::ServerEndpoint{"rv.example.org", port, false};
  state.identity = common::Secret<32>::random();
  state.point_id = 123456789;
  return state;
}

// A daemon object with no tasks, for the pure rules.
DaemonPtr bare_daemon(const TempDirs& dirs, store::State state, std::string computer_name = "box") {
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

  link::LinkStatus rich = connected;
  rich.error = "timed out";
  rich.organization = "Server Org";
  rich.me = common::PointInfo{123456789, "box", true, true, "26.344.4"};
  rich.points[30] = common::PointInfo{30, "c", false, false, std::nullopt};
  rich.points[10] = common::PointInfo{10, "a", true, false, std::nullopt};
  {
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
  rx.value_and_mark();
  EXPECT_FALSE(publish_status(d->status_tx, build_status(*d, link)));
  EXPECT_FALSE(rx.has_changed());
  link.points[5].online = true;
  EXPECT_TRUE(publish_status(d->status_tx, build_status(*d, link)));
  EXPECT_TRUE(rx.has_changed());
}

// The daemon on a runtime of its own, against the in-process test server.
class RunningDaemon {
 public:
  RunningDaemon(const TempDirs& dirs, std::shared_ptr<TestPlatform> platform) : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    DaemonConfig config;
    config.pipe_dir = dirs.pipe;
    config.link_limits.backoff_start = 100ms;
    config.link_limits.backoff_cap = 400ms;
    std::promise<DaemonPtr> started;
    auto ready = started.get_future();
    config.on_started = [&started](const DaemonPtr& d) { started.set_value(d); };
    done_ = asio::co_spawn(io_, run_daemon(dirs.data, std::move(platform), shutdown_, std::move(config)),
                           asio::use_future);
    if (ready.wait_for(20s) == std::future_status::ready) daemon_ = ready.get();
  }
  ~RunningDaemon() {
    daemon_.reset();
    shutdown_.notify();
    done_.wait_for(20s);
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  const DaemonPtr& daemon() const { return daemon_; }

 private:
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  async::Notifier shutdown_;
  std::future<std::expected<void, std::string>> done_;
  DaemonPtr daemon_;
};

// Waits until no push is pending: a "get_status" answered with nothing before it.
bool settle(ControlClient& client) {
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
void expect_one_push(ControlClient& client, const std::function<bool(const nlohmann::json&)>& want) {
  auto status = client.next();
  ASSERT_TRUE(status);
  ASSERT_EQ((*status)["type"], "status") << *status;
  EXPECT_TRUE(want((*status)["status"])) << *status;
  auto points = client.next();
  ASSERT_TRUE(points);
  EXPECT_EQ((*points)["type"], "points");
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
  state.point_id = server.enroll("ignored", key.public_key());
  ASSERT_TRUE(store::save_state(dirs.data, state));

  auto platform = std::make_shared<TestPlatform>("Box-A");
  RunningDaemon running(dirs, platform);
  ASSERT_TRUE(running.daemon());
  ControlClient a, b;
  ASSERT_TRUE(a.connect(dirs.control_path()));
  ASSERT_TRUE(b.connect(dirs.control_path()));
  for (auto* c : {&a, &b}) {
    ASSERT_TRUE(c->status_until([](const nlohmann::json& s) { return s["connection"] == "connected"; }));
    ASSERT_TRUE(settle(*c));
  }

  // Nothing changed: nothing is pushed.
  running.daemon()->changed.notify();
  for (auto* c : {&a, &b}) {
    ASSERT_TRUE(c->send("{\"id\":5,\"cmd\":\"get_status\"}\n"));
    auto answer = c->next();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["type"], "response");
  }

  // The computer's name.
  platform->set_name("Box-B");
  running.daemon()->changed.notify();
  for (auto* c : {&a, &b}) expect_one_push(*c, [](const nlohmann::json& s) { return s["name"] == "Box-B"; });

  // The persisted state.
  store::StoredPassword password;
  password.params = common::PasswordParams{{}, 19456, 2, 1};
  ASSERT_TRUE(running.daemon()->state->set_stored_password(password));
  for (auto* c : {&a, &b}) expect_one_push(*c, [](const nlohmann::json& s) { return s["has_password"] == true; });

  // The link.
  server.stop();
  for (auto* c : {&a, &b}) expect_one_push(*c, [](const nlohmann::json& s) { return s["connection"] == "connecting"; });
}

}  // namespace
}  // namespace orvel::core::daemon
