// Install-time enrollment: the daemon on the Linux platform, reading the setup values from the
// registry stand-in, against the test server over TLS (as installers always give it).
#include <gtest/gtest.h>

#include "orvel-core/link/enroll.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/os/registry.hpp"
#include "orvel-service/platform_linux.hpp"
#include "testserver/pki.hpp"
#include "testserver/server.hpp"

#include "daemon/fixture.hpp"

namespace orvel::core::daemon {
namespace {

// Short enough for the tests to sleep through several intervals: three of them, 900 ms, are plenty
// for an unwanted further attempt to show.
constexpr auto kRetry = 300ms;

// The daemon's threads write here while the test thread counts, so both methods take the lock.
class CapturedLog final : public core::log::Sink {
 public:
  // A line is kept as level, space, message, which lets a test match "WARN install-time" with its
  // level. The middle argument is dropped.
  void write(core::log::Level level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(core::log::level_name(level)) + " " + std::string(message));
  }
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // A line counts once however often the text occurs in it.
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// run_daemon with a real platform on a runtime of its own.
class RealDaemon {
 public:
  // The work guard is set up before the threads start, since run() would otherwise return at once
  // for lack of work. If the daemon does not report itself within 20 s, daemon_ stays null, which
  // the tests assert on through get().
  RealDaemon(const TempDirs& dirs, PlatformPtr platform) : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    DaemonConfig config;
    config.pipe_dir = dirs.pipe;
    config.enroll_retry = kRetry;
    // Short pauses between link attempts keep the waits for the Point to come online brief.
    config.link_limits.backoff_start = 100ms;
    config.link_limits.backoff_cap = 400ms;
    // A promise cannot be copied, so the callback holds it through a shared pointer. That also
    // keeps it alive if the daemon starts after the constructor has stopped waiting.
    auto started = std::make_shared<std::promise<DaemonPtr>>();
    auto ready = started->get_future();
    config.on_started = [started](const DaemonPtr& d) { started->set_value(d); };
    done_ = asio::co_spawn(io_, run_daemon(dirs.data, std::move(platform), shutdown_, std::move(config)),
                           asio::use_future);
    if (ready.wait_for(20s) == std::future_status::ready) daemon_ = ready.get();
  }
  // The order matters: this object's hold on the daemon goes first, then shutdown is signalled and
  // awaited while the threads still run to carry it out. Then the context is stopped and the
  // threads joined, because destroying a joinable thread ends the program.
  ~RealDaemon() {
    daemon_.reset();
    shutdown_.notify();
    (void)done_.wait_for(20s);
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  const DaemonPtr& get() const { return daemon_; }

 private:
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  async::Notifier shutdown_;
  std::future<std::expected<void, std::string>> done_;
  DaemonPtr daemon_;
};

// Polls every 20 ms, so `pred` must be harmless to repeat. The last call after the deadline
// catches a condition that became true during the final sleep.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
  auto deadline = test::Clock::now() + limit;
  while (test::Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

class InstallEnrollment : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = tls_server(dirs_.root / "pki");
    ASSERT_TRUE(server_);
    log_ = std::make_shared<CapturedLog>();
    core::log::set_sink(log_);
  }
  // A started test server over TLS whose certificate authority the daemons started next trust.
  static std::unique_ptr<testserver::TestServer> tls_server(const std::filesystem::path& dir) {
    // Returns null if the certificates cannot be made or the server does not start, and the
    // callers assert on that.
    std::filesystem::create_directories(dir);
    auto pki = testserver::make_test_pki(dir, {"127.0.0.1"});
    if (!pki) return nullptr;
    // OpenSSL takes its default certificate authorities from this variable, so it must be set
    // before a daemon starts. Overwriting lets a second call replace the authority of the first.
    setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
    testserver::ServerOptions options;
    options.tls = testserver::TlsFiles{pki->server_cert, pki->server_key};
    auto server = std::make_unique<testserver::TestServer>(options);
    if (!server->start()) return nullptr;
    return server;
  }
  // The log sink and the environment belong to the whole process and would otherwise carry over
  // into the next test.
  void TearDown() override {
    core::log::set_sink(nullptr);
    unsetenv("SSL_CERT_FILE");
  }

  // The port comes from server_, so the server must have been started. Without an organization the
  // value is left unwritten, not stored as empty text.
  void write_setup(const std::string& code, std::optional<std::string> organization) {
    ASSERT_TRUE(registry_.write_text(service::kSetupKey, "Server", "127.0.0.1"));
    ASSERT_TRUE(registry_.write_text(service::kSetupKey, "Port", std::to_string(server_->port())));
    ASSERT_TRUE(registry_.write_text(service::kSetupKey, "EnrollCode", code));
    if (organization) {
      ASSERT_TRUE(registry_.write_text(service::kSetupKey, "Organization", *organization));
    }
  }
  bool code_kept() const { return registry_.read_text(service::kSetupKey, "EnrollCode").has_value(); }
  // Counts the register messages the server received, refused ones included. An attempt that never
  // got that far is not counted.
  std::size_t registrations() const {
    std::size_t n = 0;
    for (const auto& r : server_->received()) n += r.text.find("\"type\":\"register\"") != std::string::npos;
    return n;
  }
  PlatformPtr platform() const { return std::make_shared<service::LinuxPlatform>(registry_); }

  // The directories come first because registry_ is initialized from one of them.
  TempDirs dirs_;
  os::Registry registry_{dirs_.reg};
  std::unique_ptr<testserver::TestServer> server_;
  std::shared_ptr<CapturedLog> log_;
};

TEST_F(InstallEnrollment, RetriesWhileTheServerIsDownThenEnrollsAndForgetsTheCode) {
  const auto code = server_->organization().create_code(std::nullopt, std::nullopt, std::nullopt);
  write_setup(code, " Install Org ");
  // Stopped after write_setup has read the port. The daemon can enroll later because the restarted
  // server comes back on that same port.
  server_->stop();
  RealDaemon daemon(dirs_, platform());
  ASSERT_TRUE(daemon.get());
  // Two warnings prove that a second attempt was made, not just the first.
  ASSERT_TRUE(eventually([&] { return log_->count("WARN install-time enrollment: cannot reach the server") >= 2; }));
  EXPECT_TRUE(code_kept());
  EXPECT_FALSE(snapshot_state(*daemon.get()).enrolled());

  ASSERT_TRUE(server_->start());
  ASSERT_TRUE(eventually([&] { return snapshot_state(*daemon.get()).enrolled(); }));
  auto state = snapshot_state(*daemon.get());
  // The last field is false because the link uses TLS. The organization was written with blanks
  // around it and is stored without them.
  EXPECT_EQ(*state.server, (store::ServerEndpoint{"127.0.0.1", server_->port(), false}));
  EXPECT_EQ(state.organization, "Install Org");
  EXPECT_FALSE(state.enroll_error);
  // The line may be logged shortly after the state has changed, so it is awaited. The code is
  // checked after it.
  EXPECT_TRUE(eventually([&] { return log_->count("INFO enrolled with the code supplied at install time") == 1; }));
  EXPECT_FALSE(code_kept());
  // Forgetting applies to the code alone, and the server address stays in the settings.
  EXPECT_TRUE(registry_.read_text(service::kSetupKey, "Server"));
  EXPECT_TRUE(eventually([&] { return server_->online() == std::vector<std::uint32_t>{*state.point_id}; }));
  // The attempts made while the server was down never reached it, so one registration is the
  // total.
  EXPECT_EQ(registrations(), 1u);
}

TEST_F(InstallEnrollment, DefiniteFailuresAreRecordedOnceAndTheCodeIsForgotten) {
  struct Case {
    const char* name;
    bool initialized;
    std::string code;
    std::optional<std::string> organization;
    std::string recorded;
    // How many register messages the server should see. Only the first case gets as far as sending
    // one: a malformed code is caught beforehand, and a missing organization name stops the
    // exchange before registration.
    std::size_t registrations;
  };
  const std::vector<Case> cases = {
      {"code the server refuses", true, "2345-6789-ABCD", std::nullopt, "The enrollment code is not valid.", 1},
      {"code not well formed", true, "not-a-code", std::nullopt, "the enrollment code is not well formed", 0},
      {"organization missing", false, "2345-6789-ABCD", std::nullopt,
       "the server has no organization yet; an organization name is required", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirs dirs;
    // The fixture's registry and server are replaced for each case, so write_setup, code_kept and
    // registrations work on the new ones and nothing is left from the case before.
    registry_ = os::Registry(dirs.reg);
    server_ = tls_server(dirs.root / "pki");
    ASSERT_TRUE(server_);
    if (c.initialized) server_->organization().set_name("Org");
    write_setup(c.code, c.organization);
    RealDaemon daemon(dirs, platform());
    ASSERT_TRUE(daemon.get());
    ASSERT_TRUE(eventually([&] { return snapshot_state(*daemon.get()).enroll_error.has_value(); }));
    auto state = snapshot_state(*daemon.get());
    EXPECT_EQ(state.enroll_error, c.recorded);
    // The endpoint is recorded even though the Point is not enrolled, which lets the status below
    // name the port.
    EXPECT_EQ(*state.server, (store::ServerEndpoint{"127.0.0.1", server_->port(), false}));
    EXPECT_FALSE(state.enrolled());
    EXPECT_FALSE(code_kept());
    // The log is shared by all cases, but the recorded texts differ, so each count belongs to its
    // own case.
    EXPECT_EQ(log_->count(std::string("ERROR install-time enrollment failed: ") + c.recorded), 1u);
    // The status shows the failure and the server it was meant for.
    EXPECT_TRUE(eventually([&] { return daemon.get()->status_tx.value().status.last_error == c.recorded; }));
    EXPECT_EQ(daemon.get()->status_tx.value().status.server_port, server_->port());
    // Three retry intervals pass before the final count, time enough for a repeated attempt to be
    // seen.
    std::this_thread::sleep_for(kRetry * 3);
    EXPECT_EQ(registrations(), c.registrations);
  }
}

// After the server's welcome the code is used and the server holds the Point: a save that fails
// then must not register again.
TEST_F(InstallEnrollment, FailingSaveAfterTheWelcomeIsNotRetried) {
  const auto code = server_->organization().create_code(std::nullopt, std::nullopt, std::nullopt);
  write_setup(code, "Org");
  std::filesystem::create_directories(dirs_.data / "state.json.tmp");  // every save fails
  RealDaemon daemon(dirs_, platform());
  ASSERT_TRUE(daemon.get());
  ASSERT_TRUE(eventually([&] { return log_->count("ERROR install-time enrollment failed: ") == 1; }));
  // The longer text is checked separately to pin down the cause: saving failed, not the exchange
  // with the server.
  EXPECT_EQ(log_->count("ERROR install-time enrollment failed: the enrollment could not be saved: "), 1u);
  std::this_thread::sleep_for(kRetry * 4);
  EXPECT_EQ(log_->count("will retry"), 0u);
  EXPECT_EQ(registrations(), 1u);
  // The server holds one Point although the daemon has none stored. A second registration would
  // have added another or been refused.
  EXPECT_EQ(server_->organization().points().size(), 1u);
  // The code is forgotten even though nothing was saved, so a restart does not find it and
  // register again.
  EXPECT_FALSE(code_kept());
  EXPECT_FALSE(snapshot_state(*daemon.get()).enrolled());
}

TEST_F(InstallEnrollment, EnrolledPointLeavesTheSettingsAlone) {
  auto key = common::SigningKey::generate();
  store::State state;
  state.server = store::ServerEndpoint{"127.0.0.1", server_->port(), false};
  state.identity = key.seed();
  state.point_id = server_->enroll("box", key.public_key());
  ASSERT_TRUE(store::save_state(dirs_.data, state));
  // The code is a valid one, so if it goes unused the reason is the existing enrollment and not a
  // refusal.
  write_setup(server_->organization().create_code(std::nullopt, std::nullopt, std::nullopt), "Org");
  RealDaemon daemon(dirs_, platform());
  ASSERT_TRUE(daemon.get());
  // The Point comes online with the ID from its state file, which shows the stored enrollment is
  // the one in use.
  ASSERT_TRUE(eventually([&] { return server_->online() == std::vector<std::uint32_t>{*state.point_id}; }));
  std::this_thread::sleep_for(kRetry * 3);
  EXPECT_TRUE(code_kept());
  EXPECT_EQ(registrations(), 0u);
}

// Each answer of the exchange has its own limit, counted from the message before it.
TEST(RegisterPoint, ASilentServerTimesOutAtEitherAnswer) {
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  const auto code = server.organization().create_code(std::nullopt, std::nullopt, std::nullopt);
  link::LinkLimits limits;
  limits.login_answer = 500ms;
  asio::io_context io;
  auto config = net::make_net_config();
  ASSERT_TRUE(config);
  for (bool before_challenge : {true, false}) {
    SCOPED_TRACE(before_challenge ? "hello unanswered" : "register unanswered");
    // Both faults are set in each round, so the second starts with the first one cleared. In round
    // one the hello goes unanswered; in round two the challenge arrives but the welcome is held
    // back for 5000 ms.
    server.faults().silent = before_challenge;
    server.faults().welcome_delay_ms = before_challenge ? 0 : 5000;
    link::Registration registration{"box", code, std::string("Org")};
    auto began = test::Clock::now();
    auto done = asio::co_spawn(io,
                               link::register_point(*config, store::ServerEndpoint{"127.0.0.1", server.port(), true},
                                                    std::make_shared<const common::SigningKey>(common::SigningKey::generate()),
                                                    registration, limits),
                               asio::use_future);
    // A context that has run out of work counts as stopped, and a second run() would return at
    // once without this. In the first round it changes nothing.
    io.restart();
    // Runs the exchange on this thread until it has finished, so the future below is ready when it
    // is read.
    io.run();
    auto result = done.get();
    auto took = test::Clock::now() - began;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), link::LinkError::net(net::ConnectionError::timeout()));
    EXPECT_GE(took, limits.login_answer);
    // Less than the 5 s delay of the welcome, so it was the 500 ms limit that ended the second
    // round and not a late answer.
    EXPECT_LT(took, 4s);
  }
}

}  // namespace
}  // namespace orvel::core::daemon
