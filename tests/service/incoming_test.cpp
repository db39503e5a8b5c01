// Incoming sessions through the test server: a daemon with the real platform (the agent
// launched on an Xvfb console, the consent dialog on it), the stand-in agent program, and a
// controller that the test drives itself over the relay.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/peer_handshake.hpp"
#include "daemon/fixture.hpp"
#include "orvel-core/link/link.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/peer/handshake_io.hpp"
#include "orvel-core/peer/relay.hpp"
#include "orvel-service/logging.hpp"
#include "orvel-service/platform_linux.hpp"
#include "orvel-service/user_context.hpp"
#include "tests/test_agent/echo.hpp"
#include "testserver/server.hpp"

// Last: Xlib's macros clash with the headers above.
#include "service/x_console.hpp"

namespace orvel::service {
namespace {

namespace asio = boost::asio;
using common::AuthMode;
using common::CloseReason;
using common::HandshakeMessage;
using common::RejectReason;
using common::SessionMessage;
using common::SessionOutcome;
using core::daemon::DaemonConfig;
using core::daemon::RunningDaemon;
using core::transport::Transport;
using core::transport::TransportEvent;

// What the controller got from one attempt.
struct Attempt {
  std::optional<AuthMode> mode;  // admitted
  std::optional<RejectReason> rejected;
  std::optional<std::string> error;
  std::optional<common::OfferInfo> offer;
  std::optional<Transport> transport;
  std::uint64_t session_id = 0;
};

// How the controller behaves in the handshake.
struct Plan {
  AuthMode method = AuthMode::Authorized;
  std::optional<std::string> password;
  bool stop_after_offer = false;  // then wait silently until the target gives up

};

asio::awaitable<Attempt> run_attempt(std::shared_ptr<core::link::Link> link,
                                     std::shared_ptr<const common::SigningKey> key, std::uint32_t own_id,
                                     std::uint32_t target, core::net::ServerEndpoint endpoint, Plan plan) {
  Attempt out;
  auto ready = co_await link->connect(target);
  if (!ready) {
    out.error = "connect: " + ready.error().text();
    co_return out;
  }
  out.session_id = ready->session_id;
  core::net::NetConfig config;
  auto relay = co_await core::peer::join_relay(config, endpoint, ready->session_id, ready->relay_token);
  if (!relay) {
    out.error = "join: " + relay.error().text();
    co_return out;
  }
  auto started = common::ControllerHandshake::start(ready->session_id, own_id, key->public_key(), ready->peer.id,
                                                    ready->peer.public_key);
  auto& hs = started.handshake;
  auto fail = [&](std::string text) {
    out.error = std::move(text);
    return std::move(out);
  };
  if (!co_await core::peer::send_handshake(*relay, started.hello)) co_return fail("send hello");
  auto offer_msg = co_await core::peer::recv_handshake(*relay, std::chrono::seconds(30));
  if (!offer_msg) co_return fail(offer_msg.error().text());
  auto offer = hs.on_offer(*offer_msg);
  if (!offer) {
    if (offer.error().kind == common::HandshakeError::Kind::Rejected) out.rejected = offer.error().reason;
    else out.error = offer.error().text();
    co_return out;
  }
  out.offer = *offer;
  if (plan.stop_after_offer) {
    auto next = co_await core::peer::recv_handshake(*relay, std::chrono::seconds(30));
    out.error = next ? std::string("unexpected message") : next.error().text();
    co_return out;
  }
  std::optional<common::Key32> hash;
  if (plan.method == AuthMode::Password && offer->password && plan.password) {
    auto h = common::hash_password(*plan.password, *offer->password);
    if (!h) co_return fail("hash");
    hash = std::move(*h);
  }
  auto method = plan.method;
  if (method == AuthMode::Password && !hash) method = AuthMode::Authorized;
  auto auth = hs.send_auth(*key, method, std::move(hash));
  if (!auth) co_return fail(auth.error().text());
  for (auto& m : *auth)
    if (!co_await core::peer::send_handshake(*relay, m)) co_return fail("send auth");
  for (;;) {
    auto reply = co_await core::peer::recv_handshake(*relay, std::chrono::seconds(90));
    if (!reply) co_return fail(reply.error().text());
    auto step = hs.on_message(*reply);
    if (!step) {
      if (step.error().kind == common::HandshakeError::Kind::Rejected) out.rejected = step.error().reason;
      else out.error = step.error().text();
      co_return out;
    }
    if (auto* send = std::get_if<common::ControllerStep::Send>(&step->value)) {
      if (!co_await core::peer::send_handshake(*relay, send->message)) co_return fail("send confirm");
      continue;
    }
    auto& established = std::get<common::ControllerStep::Established>(step->value);
    out.mode = established.mode;
    std::array<std::uint8_t, 64> keys{};
    std::copy_n(established.keys.c2t.data(), 32, keys.begin());
    std::copy_n(established.keys.t2c.data(), 32, keys.begin() + 32);
    out.transport = Transport::start(std::move(*relay), std::span<std::uint8_t, 64>(keys), false, std::nullopt);
    co_return out;
  }
}

// One enrolled Point that takes control: its own link to the test server.
struct Controller {
  Controller(testserver::TestServer& server, asio::thread_pool& pool, std::string name)
      : key(std::make_shared<const common::SigningKey>(common::SigningKey::generate())),
        id(server.enroll(std::move(name), key->public_key())),
        endpoint{"127.0.0.1", server.port(), true} {
    auto [tx, rx] = core::async::channel<core::link::IncomingSession>(8);
    incoming = std::move(rx);
    link = core::link::Link::spawn(pool.get_executor(), core::net::NetConfig{}, endpoint, key, std::move(tx));
  }
  std::future<Attempt> attempt(asio::thread_pool& pool, std::uint32_t target, Plan plan = {}) {
    return asio::co_spawn(asio::make_strand(pool), run_attempt(link, key, id, target, endpoint, std::move(plan)),
                          asio::use_future);
  }
  std::shared_ptr<const common::SigningKey> key;
  std::uint32_t id;
  core::net::ServerEndpoint endpoint;
  core::async::Receiver<core::link::IncomingSession> incoming;
  std::shared_ptr<core::link::Link> link;
};

Attempt finish(std::future<Attempt>& f, std::chrono::seconds limit = 40s) {
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the attempt did not finish";
    return {};
  }
  return f.get();
}

// The next message from the target, skipping what the transport itself may pass on.
// The next message as the controller got it.
std::optional<SessionMessage> next_raw_message(Transport& t, std::chrono::milliseconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto e = t.inbound.blocking_receive_within(deadline - Clock::now());
    if (!e) return std::nullopt;
    if (auto* m = std::get_if<TransportEvent::Message>(&e->value)) return m->message;
  }
  return std::nullopt;
}

// The next message, what the test agent echoed as it was sent.
std::optional<SessionMessage> next_message(Transport& t, std::chrono::milliseconds limit = 10s) {
  auto m = next_raw_message(t, limit);
  if (!m) return m;
  auto echoed = test::unwrap_echo(*m);
  return echoed ? echoed : m;
}

// The Close the controller receives, skipping any other message; empty when the transport ends
// without one.
std::optional<CloseReason> close_reason(Transport& t, std::chrono::milliseconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto m = next_message(t, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!m) return std::nullopt;
    if (auto* c = std::get_if<SessionMessage::Close>(&m->value)) return c->reason;
  }
  return std::nullopt;
}

nlohmann::json outcome_json(const SessionOutcome& o) {
  common::json::Writer w;
  o.serialize(w);
  return nlohmann::json::parse(w.take());
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The real platform with the display preparation left to the test.
class DisplayHooks final : public core::daemon::Platform {
 public:
  explicit DisplayHooks(std::shared_ptr<LinuxPlatform> inner) : inner_(std::move(inner)) {}
  std::string computer_name() override { return inner_->computer_name(); }
  std::optional<core::daemon::ProxyEndpoint> proxy_for(std::string_view h, std::uint16_t p) override {
    return inner_->proxy_for(h, p);
  }
  std::optional<core::daemon::InstallSetup> read_install_setup() override { return inner_->read_install_setup(); }
  void forget_enroll_code() override { inner_->forget_enroll_code(); }
  asio::awaitable<core::daemon::ConsentAnswer> ask_consent(std::uint32_t id, std::string name) override {
    return inner_->ask_consent(id, std::move(name));
  }
  std::expected<std::unique_ptr<core::daemon::AgentProcess>, core::ipc::IoError> launch_agent(
      std::string_view pipe) override {
    return inner_->launch_agent(pipe);
  }
  std::expected<std::unique_ptr<core::daemon::AgentProcess>, core::ipc::IoError> launch_agent_granting(
      std::string_view pipe, const core::daemon::AgentPipeGrant& grant) override {
    return inner_->launch_agent_granting(pipe, grant);
  }
  bool send_secure_attention() override { return inner_->send_secure_attention(); }
  std::expected<void, core::ipc::IoError> install_update(const std::filesystem::path& f, std::string_view v) override {
    return inner_->install_update(f, v);
  }
  std::shared_ptr<core::daemon::UserContext> user_context() override { return inner_->user_context(); }
  std::shared_ptr<core::daemon::DriveMounter> drive_mounter() override { return inner_->drive_mounter(); }
  bool ensure_display() override {
    ++ensured;
    (void)gate.wait_for(20s);
    return made;
  }
  void release_display() override { ++released; }
  void restart_ui() override { inner_->restart_ui(); }

  std::atomic<int> ensured{0}, released{0};
  std::atomic<bool> made{true};  // what a preparation gives
  std::shared_future<void> gate;

 private:
  std::shared_ptr<LinuxPlatform> inner_;
};

class IncomingSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ::setenv("ORVEL_CONSOLE_DISPLAY", x.display().c_str(), 1);
    ::setenv("ORVEL_PIPE_DIR", dirs.pipe.c_str(), 1);  // where the agent looks for its pipe
    // The agent runs as the display's user: it reaches its pipe and its options, and writes
    // its record in a folder of that user's.
    std::filesystem::permissions(dirs.root, std::filesystem::perms(0755));
    std::filesystem::permissions(dirs.pipe, std::filesystem::perms(0755));
    const auto agent_dir = dirs.root / "agent";
    std::filesystem::create_directories(agent_dir);
    ASSERT_EQ(::chown(agent_dir.c_str(), x.uid(), static_cast<gid_t>(-1)), 0);
    agent_options = agent_dir / "agent-options";
    agent_record = agent_dir / "agent-record";
    ::setenv("ORVEL_TEST_AGENT_OPTIONS", agent_options.c_str(), 1);
    set_agent("");
    ASSERT_TRUE(server.start());
    auto key = common::SigningKey::generate();
    target_id = server.enroll("Desk", key.public_key());
    state.server = core::net::ServerEndpoint{"127.0.0.1", server.port(), true};
    state.identity = key.seed();
    state.point_id = target_id;
    state.name = "Desk";
    config.supervisor.connect_limit = 3s;
    config.supervisor.quick_failure = 2s;
    config.supervisor.relaunch_pause = 100ms;
    config.supervisor.stop_grace = 100ms;
    platform_config.launch.agent_program = ORVEL_TEST_AGENT_PATH;
    platform_config.launch.pass_env.push_back("ORVEL_TEST_AGENT_OPTIONS");
    platform_config.launch.home_override = dirs.root;
    platform_config.consent.home_override = dirs.root;
  }
  void TearDown() override {
    controllers.clear();
    daemon.reset();
    for (auto v : {"ORVEL_CONSOLE_DISPLAY", "ORVEL_PIPE_DIR", "ORVEL_TEST_AGENT_OPTIONS"}) ::unsetenv(v);
  }

  // The agent's behaviour for its next launches; it always records what it receives.
  void set_agent(const std::string& options) {
    std::ofstream(agent_options) << options << " --record " << agent_record.string() << '\n';
  }
  std::vector<std::string> agent_lines() {
    std::vector<std::string> lines;
    std::ifstream in(agent_record);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::size_t agent_count(const std::string& line) {
    auto lines = agent_lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  void set_password(const std::string& password) {
    common::PasswordParams params;
    common::random_bytes(params.salt);
    params.m_cost = 8192;
    params.t_cost = 1;
    params.p_cost = 1;
    auto hash = common::hash_password(password, params);
    ASSERT_TRUE(hash);
    core::store::StoredPassword stored;
    stored.params = params;
    std::copy_n(hash->data(), 32, stored.verifier.begin());
    state.password = stored;
  }

  // A target whose display preparations make nothing, without waiting.
  std::shared_ptr<DisplayHooks> start_target_making_no_display() {
    std::shared_ptr<DisplayHooks> hooks;
    start_target(&hooks);
    if (!hooks) return nullptr;
    std::promise<void> open;
    open.set_value();
    hooks->gate = open.get_future().share();
    hooks->made = false;
    return hooks;
  }

  void start_target(std::shared_ptr<DisplayHooks>* hooks = nullptr) {
    ASSERT_TRUE(core::store::save_state(dirs.data, state));
    auto linux_platform = std::make_shared<LinuxPlatform>(core::os::Registry{dirs.reg}, platform_config);
    core::daemon::PlatformPtr platform = linux_platform;
    if (hooks) {
      *hooks = std::make_shared<DisplayHooks>(linux_platform);
      platform = *hooks;
    }
    daemon = std::make_unique<RunningDaemon>(dirs, platform, config);
    ASSERT_TRUE(daemon->daemon());
    ASSERT_TRUE(eventually([&] {
      auto online = server.online();
      return std::find(online.begin(), online.end(), target_id) != online.end();
    }));
  }

  Controller& controller(std::string name = "Anna Åberg") {
    controllers.push_back(std::make_unique<Controller>(server, pool, std::move(name)));
    auto id = controllers.back()->id;
    EXPECT_TRUE(eventually([&] {
      auto online = server.online();
      return std::find(online.begin(), online.end(), id) != online.end();
    }));
    return *controllers.back();
  }

  std::vector<nlohmann::json> reports(std::uint64_t session_id) {
    std::vector<nlohmann::json> out;
    if (auto s = server.organization().session(session_id))
      for (const auto& r : s->reports) out.push_back(nlohmann::json::parse(r));
    return out;
  }
  bool reported(std::uint64_t session_id, const SessionOutcome& outcome) {
    return eventually([&] { return reports(session_id) == std::vector<nlohmann::json>{outcome_json(outcome)}; });
  }
  bool session_recorded() {
    auto& d = *daemon->daemon();
    std::lock_guard lock(d.active_mutex);
    return d.active.has_value();
  }
  void end_incoming() {
    auto& d = *daemon->daemon();
    std::lock_guard lock(d.active_mutex);
    ASSERT_TRUE(d.active);
    d.active->end.notify();
  }

  Xvfb x;
  test::TempDirs dirs;
  std::filesystem::path agent_options, agent_record;
  testserver::TestServer server;
  std::uint32_t target_id = 0;
  core::store::State state;
  DaemonConfig config;
  PlatformConfig platform_config;
  asio::thread_pool pool{2};
  std::unique_ptr<RunningDaemon> daemon;
  std::vector<std::unique_ptr<Controller>> controllers;
};

TEST_F(IncomingSessions, OpenAdmissionCarriesBothWaysInOrderUntilTheControllerCloses) {
  set_agent("--frames 20 --fps 200 --frame-bytes 3000");
  start_target();
  auto& ctl = controller();
  auto f = ctl.attempt(pool, target_id);
  auto a = finish(f);
  ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
  EXPECT_FALSE(a.offer->password);
  EXPECT_TRUE(reported(a.session_id, SessionOutcome{SessionOutcome::Established{AuthMode::Open}}));
  // The target records the mode once it has sent the verdict and reported the outcome.
  EXPECT_TRUE(eventually([&] {
    auto& d = *daemon->daemon();
    std::lock_guard lock(d.active_mutex);
    return d.active && d.active->mode == AuthMode::Open && d.active->controller_id == ctl.id;
  }));

  // The controller's input reaches the agent in order; the agent echoes it back.
  std::vector<SessionMessage> sent;
  for (int i = 0; i < 50; ++i) sent.push_back(SessionMessage{SessionMessage::MouseMove{static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(2 * i)}});
  sent.push_back(SessionMessage{SessionMessage::Key{30, false, true}});
  for (auto& m : sent) ASSERT_TRUE(a.transport->outbound.blocking_send(m));

  std::vector<std::uint64_t> frames;
  std::vector<SessionMessage> echoed;
  bool monitors_first = false;
  while (frames.size() < 20 || echoed.size() < sent.size()) {
    auto m = next_message(*a.transport);
    ASSERT_TRUE(m) << frames.size() << " frames, " << echoed.size() << " echoes";
    if (auto* v = std::get_if<SessionMessage::VideoFrame>(&m->value)) {
      ASSERT_EQ(v->data.size(), 3000u);
      EXPECT_TRUE(std::all_of(v->data.begin(), v->data.end(),
                              [&](std::uint8_t b) { return b == static_cast<std::uint8_t>(v->timestamp_ms); }));
      frames.push_back(v->timestamp_ms);
    } else if (m->is<SessionMessage::Monitors>()) {
      monitors_first = frames.empty();
    } else {
      echoed.push_back(*m);
    }
  }
  EXPECT_TRUE(monitors_first);

  // File requests go to the file worker and its answer comes back; it acts as the user whose
  // server serves the test's display.
  ASSERT_TRUE(a.transport->outbound.blocking_send(SessionMessage{SessionMessage::FsList{7, "/"}}));
  auto listing = next_message(*a.transport);
  ASSERT_TRUE(listing);
  auto* fs = std::get_if<SessionMessage::FsListing>(&listing->value);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->request, 7u);
  EXPECT_EQ(fs->error, std::nullopt);
  EXPECT_FALSE(fs->entries.empty());
  for (std::uint64_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], i);
  EXPECT_EQ(echoed, sent);
  auto lines = agent_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "start " + std::to_string(ctl.id) + " Anna Åberg");

  // The controller's Close: nothing is sent back, the agent is stopped, the record cleared.
  ASSERT_TRUE(a.transport->outbound.blocking_send(SessionMessage{SessionMessage::Close{CloseReason::ControllerClosed}}));
  EXPECT_FALSE(close_reason(*a.transport));
  EXPECT_TRUE(eventually([&] { return agent_count("stop") == 1 && agent_count("ended") == 1; }));
  EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
}

// A controller that takes no pictures still has its input carried to the agent; the pictures
// are held back all the way to the agent (it cannot write them all), and every one arrives, in
// order, once the controller reads again.
TEST_F(IncomingSessions, InputReachesTheAgentWhileTheControllerTakesNoPictures) {
  constexpr int kFrames = 300;
  set_agent("--frames " + std::to_string(kFrames) + " --fps 1000 --frame-bytes 262144 --record-frames");
  start_target();
  auto& ctl = controller();
  auto f = ctl.attempt(pool, target_id);
  auto a = finish(f);
  ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");

  auto frames_written = [&] {
    auto lines = agent_lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("frame ", 0) == 0; });
  };
  ASSERT_TRUE(eventually([&] { return frames_written() > 0; }));
  // Until nothing more gets through to the controller's full inbound.
  for (long before = -1; before != frames_written();) {
    before = frames_written();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_LT(frames_written(), kFrames) << "the pictures were not held back";

  SessionMessage move{SessionMessage::MouseMove{5, 6}};
  ASSERT_TRUE(a.transport->outbound.blocking_send_within(move, 10s));
  EXPECT_TRUE(eventually([&] { return agent_count("session 3") == 1; }, 20s)) << "the input waited behind the pictures";

  std::uint64_t next = 0;
  bool echoed = false;
  while (next < static_cast<std::uint64_t>(kFrames) || !echoed) {
    auto m = next_message(*a.transport, 20s);
    ASSERT_TRUE(m) << next << " frames";
    if (auto* v = std::get_if<SessionMessage::VideoFrame>(&m->value)) {
      ASSERT_EQ(v->timestamp_ms, next);
      ++next;
    } else if (m->is<SessionMessage::MouseMove>()) {
      EXPECT_EQ(*m, move);
      echoed = true;
    }
  }
  ASSERT_TRUE(a.transport->outbound.blocking_send(SessionMessage{SessionMessage::Close{CloseReason::ControllerClosed}}));
  EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
}

// A computer without the secure attention sequence says so once per session, however often the
// controller asks: a flood cannot rotate the session's record out of the logs.
TEST_F(IncomingSessions, CtrlAltDelWithoutTheSequenceIsLoggedOncePerSession) {
  struct Count : core::log::Sink {
    void write(core::log::Level, std::string_view, std::string_view message) override {
      if (message.find("SendSAS") != std::string_view::npos) ++lines;
    }
    std::atomic<int> lines{0};
  };
  auto count = std::make_shared<Count>();
  core::log::set_sink(count);
  struct Restore {
    ~Restore() { core::log::set_sink(nullptr); }
  } restore;
  start_target();
  auto& ctl = controller();
  for (int session = 1; session <= 2; ++session) {
    SCOPED_TRACE(session);
    auto f = ctl.attempt(pool, target_id);
    auto a = finish(f);
    ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(a.transport->outbound.blocking_send(SessionMessage{SessionMessage::CtrlAltDel{}}));
    // Answered after every CtrlAltDel before it was handled.
    ASSERT_TRUE(a.transport->outbound.blocking_send(SessionMessage{SessionMessage::FsList{9, "/"}}));
    bool listed = false;
    while (auto m = next_message(*a.transport, 20s))
      if (m->is<SessionMessage::FsListing>()) {
        listed = true;
        break;
      }
    ASSERT_TRUE(listed);
    EXPECT_EQ(count->lines.load(), session);
    ASSERT_TRUE(a.transport->outbound.blocking_send(SessionMessage{SessionMessage::Close{CloseReason::ControllerClosed}}));
    EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
  }
}

// The agent is the console user's process: what it sends that no agent produces (answers to
// file and drive requests nobody made, input, a Close) never reaches the controller, is logged
// once, and the session goes on.
TEST_F(IncomingSessions, WhatNoAgentSendsNeverReachesTheController) {
  struct Count : core::log::Sink {
    void write(core::log::Level, std::string_view, std::string_view message) override {
      if (message.find("not its own") != std::string_view::npos) ++lines;
    }
    std::atomic<int> lines{0};
  };
  auto count = std::make_shared<Count>();
  core::log::set_sink(count);
  struct Restore {
    ~Restore() { core::log::set_sink(nullptr); }
  } restore;
  set_agent("--unasked");
  start_target();
  auto& ctl = controller();
  auto f = ctl.attempt(pool, target_id);
  auto a = finish(f);
  ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
  // The pipe keeps the agent's order: everything it sent came before its last word.
  const SessionMessage last{SessionMessage::Clipboard{"unasked sent"}};
  std::vector<std::size_t> passed;
  for (;;) {
    auto m = next_raw_message(*a.transport, 20s);
    ASSERT_TRUE(m) << "the agent's last word did not arrive";
    if (*m == last) break;
    passed.push_back(m->value.index());
  }
  EXPECT_TRUE(passed.empty()) << "kinds passed on: " << testing::PrintToString(passed);
  EXPECT_EQ(count->lines.load(), 1);
  SessionMessage probe{SessionMessage::Clipboard{"still here"}};
  ASSERT_TRUE(a.transport->outbound.blocking_send(probe));
  EXPECT_EQ(next_raw_message(*a.transport), probe);
  ASSERT_TRUE(a.transport->outbound.blocking_send(SessionMessage{SessionMessage::Close{CloseReason::ControllerClosed}}));
  EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
}

// In the service's log files, texts from outside are cut short and the agent's failures are
// logged a bounded number of times: neither a flood of long agent errors nor a long controller
// name can rotate the record of who controlled the computer away.
TEST_F(IncomingSessions, AFloodOfAgentErrorsLeavesTheSessionRecordInTheLog) {
  const auto logs = dirs.root / "logs";
  init_logging(logs);
  struct Restore {
    ~Restore() { core::log::set_sink(nullptr); }
  } restore;
  // Each error as long as a pipe frame carries; then many short ones.
  set_agent("--errors 3 16777200 --errors 40 10");
  start_target();
  const std::string name = "Anna " + std::string(20000, 'x');
  auto& ctl = controller(name);
  auto f = ctl.attempt(pool, target_id);
  auto a = finish(f);
  ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
  // After every error: the agent's events are handled in order.
  const SessionMessage last{SessionMessage::Clipboard{"errors sent"}};
  for (;;) {
    auto m = next_raw_message(*a.transport, 60s);
    ASSERT_TRUE(m) << "the agent's last word did not arrive";
    if (*m == last) break;
  }
  ASSERT_TRUE(a.transport->outbound.blocking_send(SessionMessage{SessionMessage::Close{CloseReason::ControllerClosed}}));
  EXPECT_TRUE(eventually([&] { return !session_recorded(); }));

  std::vector<std::string> lines;
  for (const auto* file : {"service.old.log", "service.log"}) {
    std::ifstream in(logs / file);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  std::size_t requested = 0, agent = 0, quiet = 0;
  for (const auto& l : lines) {
    EXPECT_LT(l.size(), 2000u) << l.substr(0, 200);
    if (l.find("INFO orvel_core::daemon: session requested by Anna xxx") != std::string::npos) ++requested;
    if (l.find("WARN orvel_core::peer: agent: ") != std::string::npos) ++agent;
    if (l.ends_with("agent: further failures in this session are not logged")) ++quiet;
  }
  EXPECT_EQ(requested, 1u);
  EXPECT_EQ(quiet, 1u);
  EXPECT_GE(agent, 4u);
  EXPECT_LE(agent, 30u);
}

TEST_F(IncomingSessions, PasswordAdmitsAndFiveWrongOnesLockTheControllerOut) {
  set_password("correct horse");
  start_target();
  auto& ctl = controller();
  {
    auto f = ctl.attempt(pool, target_id, Plan{.method = AuthMode::Password, .password = "correct horse"});
    auto a = finish(f);
    ASSERT_EQ(a.mode, AuthMode::Password) << a.error.value_or("");
    ASSERT_TRUE(a.offer->password);
    EXPECT_TRUE(reported(a.session_id, SessionOutcome{SessionOutcome::Established{AuthMode::Password}}));
    ASSERT_TRUE(a.transport->outbound.blocking_send(SessionMessage{SessionMessage::Close{}}));
    EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
  }
  // Open access to a Point with a password is refused.
  {
    auto f = ctl.attempt(pool, target_id, Plan{.method = AuthMode::Open, .password = std::nullopt});
    auto a = finish(f);
    EXPECT_EQ(a.rejected, RejectReason{RejectReason::PasswordRequired{}});
    EXPECT_TRUE(reported(a.session_id, SessionOutcome{SessionOutcome::Failed{"rejected: PasswordRequired"}}));
    EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
  }
  for (std::uint32_t left : {4u, 3u, 2u, 1u}) {
    auto f = ctl.attempt(pool, target_id, Plan{.method = AuthMode::Password, .password = "wrong"});
    auto a = finish(f);
    EXPECT_EQ(a.rejected, RejectReason{RejectReason::WrongPassword{left}});
    EXPECT_TRUE(reported(a.session_id, SessionOutcome{SessionOutcome::WrongPassword{}}));
    EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
  }
  auto fifth = ctl.attempt(pool, target_id, Plan{.method = AuthMode::Password, .password = "wrong"});
  auto a5 = finish(fifth);
  ASSERT_TRUE(a5.rejected);
  auto* locked = std::get_if<RejectReason::LockedOut>(&a5.rejected->value);
  ASSERT_TRUE(locked);
  EXPECT_GE(locked->seconds, 298u);
  EXPECT_LE(locked->seconds, 300u);
  EXPECT_TRUE(reported(a5.session_id, SessionOutcome{SessionOutcome::LockedOut{}}));
  EXPECT_TRUE(eventually([&] { return !session_recorded(); }));

  // Locked: the Offer says so and even the right password is turned away.
  auto again = ctl.attempt(pool, target_id, Plan{.method = AuthMode::Password, .password = "correct horse"});
  auto a6 = finish(again);
  ASSERT_TRUE(a6.rejected);
  EXPECT_TRUE(std::holds_alternative<RejectReason::LockedOut>(a6.rejected->value));
  ASSERT_TRUE(a6.offer);
  EXPECT_TRUE(a6.offer->locked_out_secs);
}

TEST_F(IncomingSessions, ConsentIsAskedOnTheConsoleAndItsAnswerDecides) {
  set_password("secret words");
  platform_config.consent.limit = 2s;
  start_target();
  auto& ctl = controller();
  {
  Person person(x.display());
  ASSERT_TRUE(person.ok());

  struct Case {
    const char* name;
    std::function<void()> answer;  // at the console, once the dialog is up
    std::optional<RejectReason> rejected;
    SessionOutcome outcome;
  };
  std::vector<Case> cases{
      {"Yes", [&] { person.click(*person.wait_dialog(), "Yes"); }, std::nullopt,
       SessionOutcome{SessionOutcome::Established{AuthMode::Authorized}}},
      {"No", [&] { person.click(*person.wait_dialog(), "No"); }, RejectReason{RejectReason::Denied{}},
       SessionOutcome{SessionOutcome::Denied{}}},
      {"nobody answers", [&] { ASSERT_TRUE(person.wait_dialog()); }, RejectReason{RejectReason::Timeout{}},
       SessionOutcome{SessionOutcome::AuthorizationTimeout{}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ctl.attempt(pool, target_id, Plan{.method = AuthMode::Authorized, .password = std::nullopt});
    c.answer();
    auto a = finish(f);
    EXPECT_EQ(a.rejected, c.rejected);
    EXPECT_TRUE(reported(a.session_id, c.outcome));
    if (a.transport) {
      ASSERT_TRUE(a.transport->outbound.blocking_send(SessionMessage{SessionMessage::Close{}}));
    }
    EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
    EXPECT_TRUE(eventually([&] { return !person.dialog_shown(); }));
  }
  }  // the person leaves before the display goes

  // Without a display nobody is asked: no answer, once the prompt's limit has passed.
  x.stop();
  auto start = Clock::now();
  auto f = ctl.attempt(pool, target_id, Plan{.method = AuthMode::Authorized, .password = std::nullopt});
  auto a = finish(f);
  EXPECT_EQ(a.rejected, RejectReason{RejectReason::Timeout{}});
  EXPECT_GE(Clock::now() - start, 2s);
}

TEST_F(IncomingSessions, ASecondControllerIsBusyAndTheFirstGoesOn) {
  start_target();
  auto& first = controller("First");
  auto f1 = first.attempt(pool, target_id);
  auto a1 = finish(f1);
  ASSERT_EQ(a1.mode, AuthMode::Open) << a1.error.value_or("");

  auto& second = controller("Second");
  auto f2 = second.attempt(pool, target_id);
  auto a2 = finish(f2);
  EXPECT_EQ(a2.rejected, RejectReason{RejectReason::Busy{}});
  EXPECT_TRUE(reported(a2.session_id, SessionOutcome{SessionOutcome::Busy{}}));

  SessionMessage probe{SessionMessage::Clipboard{"still here"}};
  ASSERT_TRUE(a1.transport->outbound.blocking_send(probe));
  auto echoed = next_message(*a1.transport);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, probe);
  {
    auto& d = *daemon->daemon();
    std::lock_guard lock(d.active_mutex);
    ASSERT_TRUE(d.active);
    EXPECT_EQ(d.active->controller_id, first.id);
  }
}

// Connects to the pipe at `path` as `uid` from a process of its own and listens until it is hung
// up on: the bytes it heard then, -errno when it could not connect, or kNeverHungUp. The service
// takes the connection only once its agent runs, which a loaded machine may delay for seconds.
constexpr int kNeverHungUp = 1'000'000;
int intrude_as(uid_t uid, const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -EIO;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    int result = 0;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::syscall(SYS_setresuid, uid, uid, uid) != 0 || fd < 0) {
      result = -EPERM;
    } else if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      result = -errno;
    } else {
      result = kNeverHungUp;
      int heard = 0;
      char buffer[256];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
          result = heard;
          break;
        }
        heard += static_cast<int>(n);
      }
    }
    (void)!::write(report[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(report[1]);
  int result = -EIO;
  if (child > 0) {
    pollfd p{report[0], POLLIN, 0};
    if (::poll(&p, 1, 40000) > 0) (void)!::read(report[0], &result, sizeof result);
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(report[0]);
  return result;
}

// The agent runs as the console user and its pipe is that user's, but only the process the
// service launched gets in: another program of the user that connects first is hung up on
// without a byte, and the agent, coming later, still serves the session.
TEST_F(IncomingSessions, OnlyTheLaunchedAgentGetsInOnItsPipe) {
  set_agent("--connect-after-ms 1500");
  start_target();
  auto& ctl = controller();
  auto f = ctl.attempt(pool, target_id);
  std::filesystem::path pipe;
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dirs.pipe, ec)) {
      auto name = e.path().filename().string();
      struct stat st {};
      // Once it is the user's: it is bound a moment before it is handed over.
      if (name.starts_with("Vantorelle.agent.") && !name.ends_with(".lock") &&
          ::lstat(e.path().c_str(), &st) == 0 && st.st_uid == x.uid()) {
        pipe = e.path();
        return true;
      }
    }
    return false;
  }));
  EXPECT_EQ(intrude_as(x.uid(), pipe), 0) << "connected and hung up on without a byte";
  auto a = finish(f);
  ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
  SessionMessage probe{SessionMessage::Clipboard{"from the agent"}};
  ASSERT_TRUE(a.transport->outbound.blocking_send(probe));
  EXPECT_EQ(next_message(*a.transport), probe);
  EXPECT_EQ(agent_count("launched"), 1u) << "the launched agent was not turned away";
}

// The agents this process has started, by their program.
std::vector<pid_t> running_agents() {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    pid_t pid = 0;
    if (std::sscanf(entry.path().filename().c_str(), "%d", &pid) != 1) continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) != ORVEL_TEST_AGENT_PATH) continue;
    auto stat_line = test::read_text(entry.path() / "stat");
    pid_t parent = 0;
    auto close_paren = stat_line.rfind(')');
    if (close_paren != std::string::npos && std::sscanf(stat_line.c_str() + close_paren + 1, " %*c %d", &parent) == 1 &&
        parent == ::getpid())
      found.push_back(pid);
  }
  return found;
}

// The console's server goes and another user's takes its display number: when the agent next
// ends, no agent of that user is started for the session, which ends.
TEST_F(IncomingSessions, AnotherUsersServerOnTheConsoleEndsTheSessionAtTheRelaunch) {
  // Every agent records its launch, whoever it runs as.
  std::filesystem::permissions(agent_record.parent_path(), std::filesystem::perms::all);
  std::ofstream(agent_record).close();
  std::filesystem::permissions(agent_record, std::filesystem::perms(0666));
  // Other tests' servers take the lowest free numbers as soon as they are free: this console's
  // number lies far above them, so that only the other user's server takes it.
  const std::string number = ":" + std::to_string(20000 + ::getpid() % 9000);
  x.stop();
  Xvfb console({number});
  ASSERT_EQ(console.display(), number);
  ::setenv("ORVEL_CONSOLE_DISPLAY", number.c_str(), 1);
  // The agent asks for a display once the console's server goes: the service's own server for
  // the console user would take the number back, so that preparation makes nothing here.
  auto hooks = start_target_making_no_display();
  ASSERT_TRUE(hooks);
  auto f = controller().attempt(pool, target_id);
  auto a = finish(f);
  ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
  ASSERT_TRUE(eventually([&] { return agent_count("launched") == 1 && running_agents().size() == 1; }));
  console.stop();
  Xvfb other({number});
  ASSERT_EQ(other.display(), number);
  ASSERT_NE(other.uid(), console.uid());
  for (pid_t pid : running_agents()) ::kill(pid, SIGKILL);  // as a crash ends it
  EXPECT_EQ(close_reason(*a.transport, 20s), CloseReason::Shutdown);
  EXPECT_EQ(agent_count("launched"), 1u) << "an agent was started as the other user";
}

// A local end reaches the controller quickly in every phase of the session.
TEST_F(IncomingSessions, EndingTheSessionHereWorksInEveryPhase) {
  set_password("secret words");
  start_target();
  auto& ctl = controller();

  // Handshake: the controller has its Offer and says nothing more.
  {
    auto f = ctl.attempt(pool, target_id, Plan{.method = AuthMode::Authorized, .password = std::nullopt, .stop_after_offer = true});
    ASSERT_TRUE(eventually([&] { return session_recorded(); }));
    std::this_thread::sleep_for(300ms);
    auto ended = Clock::now();
    end_incoming();
    auto a = finish(f);
    EXPECT_LT(Clock::now() - ended, 1s);
    EXPECT_TRUE(a.error);
    EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
  }
  // Consent: the dialog is up.
  {
    Person person(x.display());
    auto f = ctl.attempt(pool, target_id, Plan{.method = AuthMode::Authorized, .password = std::nullopt});
    ASSERT_TRUE(person.wait_dialog());
    auto ended = Clock::now();
    end_incoming();
    auto a = finish(f);
    EXPECT_LT(Clock::now() - ended, 1s);
    EXPECT_EQ(a.rejected, RejectReason{RejectReason::Denied{}});
    EXPECT_TRUE(reported(a.session_id, SessionOutcome{SessionOutcome::Denied{}}));
    EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
  }
  state.password.reset();
  daemon.reset();
  // Agent launch: an agent that never opens its pipe.
  set_agent("--never-connect");
  start_target();
  {
    auto f = ctl.attempt(pool, target_id);
    auto a = finish(f);
    ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
    ASSERT_TRUE(eventually([&] { return agent_count("launched") == 1; }));
    auto ended = Clock::now();
    end_incoming();
    EXPECT_EQ(close_reason(*a.transport), CloseReason::LocalUserClosed);
    EXPECT_LT(Clock::now() - ended, 1s);
    EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
  }
  // Running: the agent is connected and streaming.
  set_agent("--frames 1000 --fps 50");
  {
    auto f = ctl.attempt(pool, target_id);
    auto a = finish(f);
    ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
    ASSERT_TRUE(next_message(*a.transport));
    auto ended = Clock::now();
    end_incoming();
    EXPECT_EQ(close_reason(*a.transport), CloseReason::LocalUserClosed);
    EXPECT_LT(Clock::now() - ended, 1s);
    EXPECT_TRUE(eventually([&] { return agent_count("stop") == 1; }));
  }
}

TEST_F(IncomingSessions, EachEndCauseGivesItsCloseReason) {
  start_target();
  auto& ctl = controller();
  struct Case {
    const char* name;
    std::string agent;
    std::optional<CloseReason> reason;
  };
  std::vector<Case> cases{
      {"Disconnect on the indicator", "--disconnect-after-ms 300", CloseReason::LocalUserClosed},
      {"an agent that keeps failing", "--crash-after-ms 0", CloseReason::Shutdown},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_agent(c.agent);
    std::filesystem::remove(agent_record);
    auto f = ctl.attempt(pool, target_id);
    auto a = finish(f);
    ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
    EXPECT_EQ(close_reason(*a.transport, 20s), c.reason);
    EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
  }
  EXPECT_EQ(agent_count("launched"), 5u);  // five quick failures in a row, then the end

  // The daemon's shutdown ends a running session as a local end.
  set_agent("");
  auto f = ctl.attempt(pool, target_id);
  auto a = finish(f);
  ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
  daemon->stop();
  EXPECT_EQ(close_reason(*a.transport), CloseReason::LocalUserClosed);
}

TEST_F(IncomingSessions, AFailingAgentIsRelaunchedAndBadAgentsDoNotStopTheService) {
  // Slow failures (beyond the quick limit) are relaunched without end; so is an agent that
  // sends a frame over the limit, and one that never connects.
  struct Case {
    const char* name;
    std::string agent;
  };
  start_target();
  auto& ctl = controller();
  for (auto c : {Case{"a slow crash", "--crash-after-ms 2500"}, Case{"an oversize frame", "--oversize-after-ms 2500"},
                 Case{"never connecting", "--never-connect"}}) {
    SCOPED_TRACE(c.name);
    set_agent(c.agent);
    std::filesystem::remove(agent_record);
    auto f = ctl.attempt(pool, target_id);
    auto a = finish(f);
    ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
    EXPECT_TRUE(eventually([&] { return agent_count("launched") >= 3; }, 20s));
    EXPECT_TRUE(session_recorded());
    ASSERT_TRUE(a.transport->outbound.blocking_send(SessionMessage{SessionMessage::Close{}}));
    EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
  }
  // The service still admits and serves the next session.
  set_agent("");
  auto f = ctl.attempt(pool, target_id);
  auto a = finish(f);
  ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
  SessionMessage probe{SessionMessage::Clipboard{"next"}};
  ASSERT_TRUE(a.transport->outbound.blocking_send(probe));
  EXPECT_EQ(next_message(*a.transport), probe);
}

// An agent without a display asks for one; it is prepared once per session, however often it is
// asked, and released once at the end, also when it only came up after the session had ended.
TEST_F(IncomingSessions, ADisplayIsPreparedOncePerSessionAndAlwaysReleased) {
  std::shared_ptr<DisplayHooks> hooks;
  start_target(&hooks);
  auto& ctl = controller();
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "ready after the session" : "ready at once");
    std::promise<void> open;
    hooks->gate = open.get_future().share();
    if (!late) open.set_value();
    hooks->ensured = 0;
    hooks->released = 0;
    set_agent("--no-display --crash-after-ms 200");  // asks again at every relaunch
    std::filesystem::remove(agent_record);
    auto f = ctl.attempt(pool, target_id);
    auto a = finish(f);
    ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
    EXPECT_EQ(close_reason(*a.transport, 20s), CloseReason::Shutdown);  // five quick failures
    EXPECT_EQ(agent_count("launched"), 5u);
    EXPECT_TRUE(eventually([&] { return !session_recorded(); }));
    EXPECT_EQ(hooks->ensured, 1);
    if (late) {
      EXPECT_EQ(hooks->released, 0);
      open.set_value();
    }
    EXPECT_TRUE(eventually([&] { return hooks->released == 1; }));
  }
}

// A preparation that made nothing (the console's server was away for a moment) does not use up
// the session's request: the agent's next report of no display tries again.
TEST_F(IncomingSessions, APreparationThatMadeNothingLeavesTheRequestFree) {
  auto hooks = start_target_making_no_display();
  ASSERT_TRUE(hooks);
  set_agent("--no-display --crash-after-ms 200");  // asks again at every relaunch
  auto f = controller().attempt(pool, target_id);
  auto a = finish(f);
  ASSERT_EQ(a.mode, AuthMode::Open) << a.error.value_or("");
  EXPECT_EQ(close_reason(*a.transport, 20s), CloseReason::Shutdown);
  EXPECT_GT(hooks->ensured, 1);
  EXPECT_EQ(hooks->released, 0);
}

}  // namespace
}  // namespace orvel::service
