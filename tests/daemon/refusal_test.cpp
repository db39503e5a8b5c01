// A refusal that cannot reach the controller: the relay resets both ends while the console user
// is being asked, and the outcome the server hears is a failure with the send's error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/crypto.hpp"
#include "common/peer_handshake.hpp"
#include "daemon/fixture.hpp"
#include "orvel-core/link/link.hpp"
#include "orvel-core/peer/handshake_io.hpp"
#include "orvel-core/peer/relay.hpp"
#include "orvel-core/store/state.hpp"
#include "testserver/server.hpp"

namespace orvel::core::daemon {
namespace {

using common::AuthMode;

// Stands in for the console user, on the daemon's runtime. `asked` tells the test thread that the
// question is open, and `told` holds the answer back until the relay is gone. The wait's result is
// dropped on purpose: if `told` does not come within 20 s the coroutine still answers, so a failed
// test does not leave the daemon waiting.
asio::awaitable<ConsentAnswer> answer_when_told(async::Notifier asked, async::Notifier told,
                                                std::shared_ptr<std::atomic<ConsentAnswer>> answer) {
  asked.notify();
  (void)co_await told.wait_within(20s);
  co_return answer->load();
}

// The controller's side up to its Auth (asking for the user's consent) and Confirm; then it
// waits for whatever comes. The session id comes back as soon as it is known.
asio::awaitable<void> ask_for_control(std::shared_ptr<link::Link> link, std::shared_ptr<const common::SigningKey> key,
                                      std::uint32_t own_id, std::uint32_t target, net::ServerEndpoint endpoint,
                                      std::shared_ptr<std::promise<std::uint64_t>> session) {
  auto ready = co_await link->connect(target);
  if (!ready) {
    // Zero stands for a failed connect, which the test rejects with ASSERT_NE. The test holds the
    // promise as well, so returning without a value would not break it, and the test would sit out
    // its whole 20 s wait.
    session->set_value(0);
    co_return;
  }
  // Set before the relay and the handshake, so the test can look up this session's reports even
  // when a later step returns early.
  session->set_value(ready->session_id);
  net::NetConfig config;
  auto relay = co_await peer::join_relay(config, endpoint, ready->session_id, ready->relay_token);
  if (!relay) co_return;
  auto started = common::ControllerHandshake::start(ready->session_id, own_id, key->public_key(), ready->peer.id,
                                                    ready->peer.public_key);
  if (!co_await peer::send_handshake(*relay, started.hello)) co_return;
  auto offer = co_await peer::recv_handshake(*relay, 20s);
  if (!offer || !started.handshake.on_offer(*offer)) co_return;
  auto auth = started.handshake.send_auth(*key, AuthMode::Authorized, std::nullopt);
  if (!auth) co_return;
  // The messages go out in the order send_auth made them. The receive after the loop keeps `relay`
  // in scope while the user is being asked; returning right after the last send would close the
  // controller's end before the test resets it.
  for (auto& m : *auth)
    if (!co_await peer::send_handshake(*relay, m)) co_return;
  (void)co_await peer::recv_handshake(*relay, 30s);
}

// Polls on the calling thread, so `pred` runs many times and must be fit to repeat.
template <class Pred>
bool comes_true(Pred pred, std::chrono::milliseconds limit = 15s) {
  auto deadline = test::Clock::now() + limit;
  while (test::Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return pred();
}

TEST(Refusal, ARefusalThatCannotBeSentIsAFailureWithTheSendsError) {
  TempDirs dirs;
  testserver::TestServer server;
  ASSERT_TRUE(server.start());
  net::ServerEndpoint endpoint{"127.0.0.1", server.port(), true};

  auto target_key = common::SigningKey::generate();
  store::State state;
  state.server = endpoint;
  state.identity = target_key.seed();
  state.point_id = server.enroll("Desk", target_key.public_key());
  state.name = "Desk";
  common::PasswordParams params;
  common::random_bytes(params.salt);
  params.m_cost = 8192;
  params.t_cost = 1;
  params.p_cost = 1;
  // The salt and the costs are stored next to the verifier, since the hash can only be worked out
  // again with the same values.
  auto verifier = common::hash_password("secret words", params);
  ASSERT_TRUE(verifier);
  store::StoredPassword password;
  password.params = params;
  std::copy_n(verifier->data(), 32, password.verifier.begin());
  state.password = password;
  // run_daemon is handed only the directory, so the enrolled identity has to be on disk before
  // RunningDaemon is built.
  ASSERT_TRUE(store::save_state(dirs.data, state));

  async::Notifier asked, told;
  auto answer = std::make_shared<std::atomic<ConsentAnswer>>(ConsentAnswer::NoAnswer);
  auto platform = std::make_shared<TestPlatform>("Desk");
  // Captured by value: the test relies on copies of a Notifier sharing one signal, and on the
  // shared atomic to change the answer between rounds.
  platform->consent = [=] { return answer_when_told(asked, told, answer); };
  RunningDaemon daemon(dirs, platform);
  ASSERT_TRUE(daemon.daemon());

  asio::thread_pool pool(2);
  auto controller_key = std::make_shared<const common::SigningKey>(common::SigningKey::generate());
  auto controller_id = server.enroll("Anna", controller_key->public_key());
  auto [incoming_tx, incoming_rx] = async::channel<link::IncomingSession>(8);
  auto link = link::Link::spawn(pool.get_executor(), net::NetConfig{}, endpoint, controller_key, std::move(incoming_tx));
  auto online = [&](std::uint32_t id) {
    auto points = server.online();
    return std::find(points.begin(), points.end(), id) != points.end();
  };
  // Both ends must be online before the controller asks for a connection.
  ASSERT_TRUE(comes_true([&] { return online(*state.point_id) && online(controller_id); }));

  // Whatever the user answers, the answer cannot be sent.
  for (auto given : {ConsentAnswer::Deny, ConsentAnswer::NoAnswer}) {
    SCOPED_TRACE(static_cast<int>(given));
    // Stored before the session starts, so the consent coroutine can only read this round's
    // answer.
    answer->store(given);
    auto session = std::make_shared<std::promise<std::uint64_t>>();
    auto session_id = session->get_future();
    // The pool has two threads; the strand keeps the handlers of this controller from running side
    // by side.
    asio::co_spawn(asio::make_strand(pool),
                   ask_for_control(link, controller_key, controller_id, *state.point_id, endpoint, session),
                   asio::detached);
    ASSERT_EQ(session_id.wait_for(20s), std::future_status::ready);
    auto id = session_id.get();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(asked.blocking_wait_within(20s));
    // The order is the point of the test: the question is open, then the relay drops both ends,
    // and only then does the user answer. Telling the user first could let the refusal through.
    server.call([&] { server.relay()->drop_all(true); });
    told.notify();

    std::vector<nlohmann::json> reports;
    ASSERT_TRUE(comes_true([&] {
      reports.clear();
      if (auto s = server.organization().session(id))
        for (const auto& r : s->reports) reports.push_back(nlohmann::json::parse(r));
      return !reports.empty();
    }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].value("result", ""), "failed") << reports[0].dump();
    // rfind with position 0 can match only at the start, so 0 means the reason begins with the
    // send's error and anything else gives npos.
    EXPECT_EQ(reports[0].value("reason", "").rfind("WebSocket error: ", 0), 0u) << reports[0].dump();
    // The next round needs a daemon with no active session, so this waits until the current one
    // has been cleared.
    ASSERT_TRUE(comes_true([&] {
      auto& d = *daemon.daemon();
      std::lock_guard lock(d.active_mutex);
      return !d.active.has_value();
    }));
  }
}

}  // namespace
}  // namespace orvel::core::daemon
