// The server link against the project's test server on loopback.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "orvel-core/link/link.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/peer/relay.hpp"
#include "testserver/pki.hpp"
#include "testserver/proxy.hpp"
#include "testserver/server.hpp"

namespace orvel::core::link {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testserver::TestServer;
using Clock = std::chrono::steady_clock;

// Short enough to keep the tests quick, long enough that a loaded sanitizer build is not
// mistaken for a silent server.
LinkLimits fast_limits() {
  // The values depend on each other: silence spans ten keep-alive periods, so a few late pongs do
  // not end the link. The back-off steps are 50, 100 and 200ms, and 200ms from then on, which lets
  // a lost link return well within the 3s that the helpers wait.
  LinkLimits l;
  l.login_answer = 1s;
  l.keep_alive = 100ms;
  l.silence = 1s;
  l.backoff_start = 50ms;
  l.backoff_cap = 200ms;
  return l;
}

// The service's side: a runtime of two threads, and Points with their own links.
class Runtime {
 public:
  // The guard keeps run() from returning while there is no work yet. The members are declared in
  // the order context, guard, threads, so the guard exists before the first thread starts.
  Runtime() : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    guard_.reset();
    // stop() makes both threads leave run() even with coroutines still suspended. The joins come
    // before the members are destroyed, so no thread touches a context that is gone.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Returns whether the task ended within the limit, not whether it succeeded: an exception also
  // makes the future ready and is not looked at. A task that overruns is not cancelled, so
  // whatever it refers to has to stay alive.
  bool run(Task<void> task, std::chrono::milliseconds limit = 3s) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    return future.wait_for(limit) == std::future_status::ready;
  }

  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::milliseconds limit = 3s) {
    // An empty result means the limit passed and the task goes on in the background. Otherwise
    // get() hands over the value, or rethrows what the task threw.
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

 private:
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// One enrolled machine as the tests see it. The public key is enrolled with the server first and
// gives the id, which the link itself is not told; then start() opens the link, and only after
// that do incoming and status have a source.
struct Point {
  std::shared_ptr<const common::SigningKey> key = std::make_shared<common::SigningKey>(common::SigningKey::generate());
  std::uint32_t id = 0;
  async::Receiver<IncomingSession> incoming;
  std::shared_ptr<Link> link;
  async::WatchReceiver<LinkStatus> status;

  void start(Runtime& rt, std::uint16_t port, LinkOptions options = {}, NetConfig config = {}, std::string host = "127.0.0.1",
             bool plaintext = true) {
    auto [tx, rx] = async::channel<IncomingSession>(8);
    incoming = std::move(rx);
    // A keep_alive equal to the default is taken as "no limits given", and then the whole set is
    // replaced. A test with its own limits therefore starts from fast_limits() and changes single
    // values; setting, say, only silence on a default LinkOptions would be lost.
    if (options.limits.keep_alive == LinkLimits{}.keep_alive) options.limits = fast_limits();
    link = Link::spawn(rt.executor(), config, ServerEndpoint{host, port, plaintext}, key, std::move(tx), options);
    status = link->status();
  }

  // Waits until the status satisfies `pred`; returns the last status seen.
  template <class Pred>
  std::optional<LinkStatus> wait(Pred pred, std::chrono::milliseconds limit = 3s) {
    // The status is marked as seen before it is tested, so a change that arrives between the test
    // and the wait still wakes the loop. The predicate is tried before the deadline is looked at,
    // so a status that already fits is returned even with a limit of zero.
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto s = status.value_and_mark();
      if (pred(s)) return s;
      auto now = Clock::now();
      if (now >= deadline) return std::nullopt;
      (void)status.blocking_changed_within(std::chrono::duration_cast<async::Duration>(deadline - now));
    }
  }
  std::optional<LinkStatus> connected() {
    return wait([](const LinkStatus& s) { return s.phase == LinkPhase::Connected; });
  }
};

// Looks for the text in the raw message, so what is searched for must match the serialized form
// exactly: no spaces, and members in the order they are sent.
bool has_type(const std::vector<testserver::Received>& log, std::uint32_t point, std::string_view text) {
  for (const auto& r : log)
    if (r.point == point && r.text.find(text) != std::string::npos) return true;
  return false;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 3s) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last try after the deadline, for a condition that came true during the final 10ms sleep.
  return f();
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testserver::ServerOptions options;
    options.udp_port = 4444;
    options.release = "26.400.0";
    server_ = std::make_unique<TestServer>(options);
    // The third argument makes Alpha an administrator. Beta is enrolled without it, and the
    // request tests rely on Beta being refused.
    a_.id = server_->enroll("Alpha", a_.key->public_key(), true);
    b_.id = server_->enroll("Beta", b_.key->public_key());
    ASSERT_TRUE(server_->start());
  }
  Runtime rt_;  // outlives the Points' links
  std::unique_ptr<TestServer> server_;
  Point a_, b_;
};

TEST_F(LinkTest, LoginAndWelcome) {
  a_.start(rt_, server_->port());
  auto s = a_.connected();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->error);
  ASSERT_TRUE(s->me);
  EXPECT_EQ(s->me->id, a_.id);
  EXPECT_EQ(s->me->name, "Alpha");
  EXPECT_EQ(s->organization, "Test Organization");
  EXPECT_EQ(s->udp_port, 4444);
  EXPECT_EQ(s->release, "26.400.0");
  EXPECT_EQ(s->points.size(), 2u);
  EXPECT_FALSE(s->points.at(b_.id).online);
  auto log = server_->received();
  ASSERT_FALSE(log.empty());
  // Compared as a whole and at position 0: nothing may go out before the hello, and the server's
  // challenge comes only afterwards.
  EXPECT_EQ(log[0].text, R"({"type":"hello","protocol":4,"client_version":"26.344.4"})");
  // The first ping goes out at once, then one per keep-alive period.
  EXPECT_TRUE(eventually([&] {
    int pings = 0;
    for (const auto& r : server_->received()) pings += r.point == a_.id && r.text == R"({"type":"ping"})";
    // With a keep-alive of 100ms the third ping is due about 200ms after the login, far inside the
    // limit of eventually().
    return pings >= 3;
  }));

  // Presence and releases reach the status.
  b_.start(rt_, server_->port());
  // Connected here only says that Beta's own link is up. Alpha hears of it through a separate
  // message, so its status is waited for instead of read once.
  ASSERT_TRUE(b_.connected());
  EXPECT_TRUE(a_.wait([&](const LinkStatus& st) { return st.points.count(b_.id) && st.points.at(b_.id).online; }));
  server_->announce_release("26.500.0");
  EXPECT_TRUE(a_.wait([](const LinkStatus& st) { return st.release == "26.500.0"; }));
  // Dropping the handle ends Beta's link, which the server then reports to Alpha. Beta stays in
  // the list and is only marked offline.
  b_.link.reset();
  EXPECT_TRUE(a_.wait([&](const LinkStatus& st) { return !st.points.at(b_.id).online; }));
}

TEST_F(LinkTest, RequestsAreAnswered) {
  a_.start(rt_, server_->port());
  b_.start(rt_, server_->port());
  ASSERT_TRUE(a_.connected() && b_.connected());

  auto ready = rt_.run(a_.link->connect(b_.id));
  ASSERT_TRUE(ready && *ready) << (ready ? ready->error().text() : "no answer");
  EXPECT_EQ((*ready)->peer.id, b_.id);
  EXPECT_EQ((*ready)->peer.public_key, b_.key->public_key());
  auto incoming = b_.incoming.blocking_receive_within(3s);
  ASSERT_TRUE(incoming);
  EXPECT_EQ(incoming->session_id, (*ready)->session_id);
  EXPECT_EQ(incoming->peer.id, a_.id);
  // Both sides share the session id, but each gets a relay token of its own, so neither can join
  // in the other's place.
  EXPECT_NE(incoming->relay_token, (*ready)->relay_token);

  auto codes = rt_.run(a_.link->admin(common::AdminOp{common::AdminOp::ListCodes{}}));
  ASSERT_TRUE(codes && *codes);
  EXPECT_TRUE(std::holds_alternative<common::AdminResult::Codes>((*codes)->value));

  // Server errors answering a request carry the server's code and text.
  auto refused = rt_.run(b_.link->admin(common::AdminOp{common::AdminOp::ListCodes{}}));
  // The outer optional is full because an answer did come; the inner result carries the server's
  // refusal.
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind(), LinkError::Kind::Server);
  EXPECT_EQ(refused->error().code(), common::ErrorCode::NotAdmin);
  EXPECT_EQ(refused->error().text(), "Administrator rights are required.");
  // An id that belongs to neither enrolled Point.
  auto unknown = rt_.run(a_.link->connect(1));
  ASSERT_TRUE(unknown && !*unknown);
  EXPECT_EQ(unknown->error().code(), common::ErrorCode::UnknownPoint);

  // Fire-and-forget commands arrive in order.
  common::SessionOutcome outcome{common::SessionOutcome::Busy{}};
  // These calls finish without an answer from the server, so their effect has to be looked up on
  // the server and may show only a little later.
  rt_.run(b_.link->report_transport(incoming->session_id, true));
  rt_.run(b_.link->report_session(incoming->session_id, outcome));
  EXPECT_TRUE(eventually([&] {
    auto s = server_->organization().session(incoming->session_id);
    return s && s->reports.size() == 1 && s->transports == std::vector<bool>{true};
  }));
  EXPECT_EQ(server_->organization().session(incoming->session_id)->reports[0], R"({"result":"busy"})");
}

TEST_F(LinkTest, ConnectTokensAdmitBothSidesToTheRelay) {
  a_.start(rt_, server_->port());
  b_.start(rt_, server_->port());
  ASSERT_TRUE(a_.connected() && b_.connected());
  EXPECT_EQ(a_.status.value().udp_port, 4444);  // the configured port wins over the probe's
  auto ready = rt_.run(a_.link->connect(b_.id));
  ASSERT_TRUE(ready && *ready);
  auto incoming = b_.incoming.blocking_receive_within(3s);
  ASSERT_TRUE(incoming);

  std::optional<ServerSocket> sockets[2];  // kept open until both sides are paired
  // The coroutine reaches sockets and server_ through this lambda object, so the lambda is a named
  // local that lives past both waits below, not a temporary.
  auto join = [&](int side, std::uint64_t session, common::Bytes32 token) -> Task<bool> {
    net::NetConfig config;
    net::ServerEndpoint endpoint{"127.0.0.1", server_->port(), true};
    auto socket = co_await peer::join_relay(config, endpoint, session, token);
    if (!socket) co_return false;
    sockets[side].emplace(std::move(*socket));
    co_return true;
  };
  // Both joins are started before either is waited for, so a join that is held until its partner
  // arrives cannot block the test.
  auto controller = asio::co_spawn(rt_.executor(), join(0, (*ready)->session_id, (*ready)->relay_token), asio::use_future);
  auto target = asio::co_spawn(rt_.executor(), join(1, incoming->session_id, incoming->relay_token), asio::use_future);
  ASSERT_EQ(controller.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(target.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(controller.get());
  EXPECT_TRUE(target.get());
  // Counts pairs, not sockets: the two joins above make one.
  EXPECT_TRUE(eventually([&] { return server_->relay()->paired() == 1; }));
}

TEST_F(LinkTest, AnswersReachTheirCallersInAnyOrder) {
  // The server leaves connect requests unanswered, so the test can push its own answers in the
  // order it likes. The targets 11 and 22 need not exist for that.
  server_->faults().ignore_connect = true;
  a_.start(rt_, server_->port());
  ASSERT_TRUE(a_.connected());
  auto first = asio::co_spawn(rt_.executor(), a_.link->connect(11), asio::use_future);
  // The second request starts only after the first has reached the server. This fixes the ids, 1
  // for target 11 and 2 for target 22, which the pushed answers depend on.
  ASSERT_TRUE(eventually([&] { return has_type(server_->received(), a_.id, R"("request_id":1,"target":11)"); }));
  auto second = asio::co_spawn(rt_.executor(), a_.link->connect(22), asio::use_future);
  ASSERT_TRUE(eventually([&] { return has_type(server_->received(), a_.id, R"("request_id":2,"target":22)"); }));

  // A relay token and a public key are both 32 bytes long, so one encoded value fills both fields.
  std::string token = common::json::base64_encode(std::vector<std::uint8_t>(32, 7));
  auto ready = [&](int request, int session) {
    return R"({"type":"connect_ready","request_id":)" + std::to_string(request) + R"(,"session_id":)" +
           std::to_string(session) + R"(,"relay_token":")" + token + R"(","peer":{"id":5,"name":"P","public_key":")" +
           token + R"("}})";
  };
  // Answers the later request first. If the link matched answers by arrival, the caller of target
  // 11 would get session 200.
  server_->push_text(a_.id, ready(2, 200));
  server_->push_text(a_.id, R"({"type":"error","code":"offline","message":"gone","request_id":1})");
  server_->push_text(a_.id, R"({"type":"error","code":"busy","message":"no request"})");  // only logged
  ASSERT_EQ(second.wait_for(3s), std::future_status::ready);
  ASSERT_EQ(first.wait_for(3s), std::future_status::ready);
  auto r2 = second.get();
  auto r1 = first.get();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->session_id, 200u);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().code(), common::ErrorCode::Offline);
  EXPECT_EQ(r1.error().text(), "gone");
  // The error that named no request must neither answer a waiting caller nor cost the connection.
  EXPECT_EQ(a_.status.value().phase, LinkPhase::Connected);

  // A request still waiting when the link goes away is answered NotConnected.
  auto orphan = asio::co_spawn(rt_.executor(), a_.link->connect(33), asio::use_future);
  ASSERT_TRUE(eventually([&] { return has_type(server_->received(), a_.id, R"("target":33)"); }));
  server_->drop_point(a_.id);
  ASSERT_EQ(orphan.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(orphan.get().error().kind(), LinkError::Kind::NotConnected);

  // Both ends have to show the new login. During a back-off a connect is refused at once, so it
  // would never reach the server and the next check would fail.
  ASSERT_TRUE(eventually([&] {
    auto online = server_->online();
    return std::count(online.begin(), online.end(), a_.id) && a_.status.value().phase == LinkPhase::Connected;
  }));
  auto dropped = asio::co_spawn(rt_.executor(), a_.link->connect(44), asio::use_future);
  ASSERT_TRUE(eventually([&] { return has_type(server_->received(), a_.id, R"("target":44)"); }));
  // Destroying the handle must answer the waiting caller as well, or its coroutine would stay
  // suspended.
  a_.link.reset();
  ASSERT_EQ(dropped.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(dropped.get().error().kind(), LinkError::Kind::NotConnected);
}

// Requests made while the link logs in wait for the login, however long its steps take within
// their limits, and are then sent and answered; one whose caller is cancelled meanwhile is taken
// back and never reaches the server.
TEST_F(LinkTest, RequestsMadeDuringALoginWaitForIt) {
  b_.start(rt_, server_->port());
  ASSERT_TRUE(b_.connected());
  LinkOptions options;
  options.limits = fast_limits();
  options.limits.login_answer = 5s;
  // Each answer well within its limit, the welcome later than any one limit after the hello.
  server_->faults().challenge_delay_ms = 3000;
  // The challenge and the welcome take 6s together, more than the 5s allowed for one answer, while
  // each step of 3s stays inside it. A single limit over the whole login would fail here.
  server_->faults().welcome_delay_ms = 3000;
  a_.start(rt_, server_->port(), options);

  // A cancellation signal may not be used from two threads at once. The request runs on this
  // strand and the signal is emitted on it, although the runtime has two threads. The shared
  // pointer keeps the signal alive for handlers that are still queued when the request has ended.
  auto strand = asio::make_strand(rt_.executor());
  auto cancel = std::make_shared<asio::cancellation_signal>();
  auto given_up =
      asio::co_spawn(strand, a_.link->connect(44), asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
  auto connect = asio::co_spawn(rt_.executor(), a_.link->connect(b_.id), asio::use_future);
  auto admin = asio::co_spawn(rt_.executor(), a_.link->admin(common::AdminOp{common::AdminOp::ListCodes{}}), asio::use_future);
  // Cancels once the request waits (a signal before that finds no wait to end).
  while (given_up.wait_for(20ms) != std::future_status::ready)
    asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(given_up.get().error().kind(), LinkError::Kind::NotConnected);
  // Given up before the link went online, so before it could have been sent.
  ASSERT_EQ(a_.status.value().phase, LinkPhase::Connecting);

  // 20s leaves ample room beyond the 6s that the delays take.
  ASSERT_EQ(connect.wait_for(20s), std::future_status::ready);
  auto ready = connect.get();
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_EQ(ready->peer.id, b_.id);
  ASSERT_EQ(admin.wait_for(20s), std::future_status::ready);
  auto codes = admin.get();
  ASSERT_TRUE(codes) << codes.error().text();
  EXPECT_TRUE(std::holds_alternative<common::AdminResult::Codes>(codes->value));
  // Request ids start at 1: the request given up took none.
  EXPECT_FALSE(has_type(server_->received(), a_.id, R"("target":44)"));
  // The two requests were started on a pool of two threads, so either may be first; only the set
  // of ids is checked. The comma after the number keeps 1 from matching 10.
  EXPECT_TRUE(has_type(server_->received(), a_.id, R"("request_id":1,)"));
  EXPECT_TRUE(has_type(server_->received(), a_.id, R"("request_id":2,)"));
  EXPECT_FALSE(has_type(server_->received(), a_.id, R"("request_id":3,)"));
}

// A request the link has sent is waited for however long the server takes to answer.
TEST_F(LinkTest, ASentRequestWaitsForItsAnswer) {
  a_.start(rt_, server_->port());
  ASSERT_TRUE(a_.connected());
  server_->faults().ignore_connect = true;
  auto late = asio::co_spawn(rt_.executor(), a_.link->connect(22), asio::use_future);
  ASSERT_TRUE(eventually([&] { return has_type(server_->received(), a_.id, R"("request_id":1,"target":22)"); }));
  // 800ms is eight keep-alive periods, so the link has had other work to do in the meantime and
  // still has not given the request up.
  EXPECT_EQ(late.wait_for(800ms), std::future_status::timeout);  // still waiting
  std::string token = common::json::base64_encode(std::vector<std::uint8_t>(32, 7));
  server_->push_text(a_.id, R"({"type":"connect_ready","request_id":1,"session_id":77,"relay_token":")" + token +
                                R"(","peer":{"id":22,"name":"P","public_key":")" + token + R"("}})");
  ASSERT_EQ(late.wait_for(3s), std::future_status::ready);
  auto ready = late.get();
  ASSERT_TRUE(ready) << ready.error().text();
  EXPECT_EQ(ready->session_id, 77u);
}

// The times of the link's "server link lost" lines, read in the link's task as it logs them:
// each is taken before the link reads the clock for its back-off.
class LossTimes : public log::Sink {
 public:
  void write(log::Level, std::string_view target, std::string_view message) override {
    if (target != "orvel_core::link" || !message.starts_with("server link lost")) return;
    // write() is called on the runtime's threads while the test reads from its own, so both
    // methods take the lock and times() returns a copy. Other log lines are skipped, as they would
    // break up the measured gaps.
    std::lock_guard lock(mutex_);
    times_.push_back(Clock::now());
  }
  std::vector<Clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

TEST_F(LinkTest, ReconnectsWithBackoffAfterTheServerRestarts) {
  LinkOptions options;
  options.limits = fast_limits();
  options.limits.backoff_cap = 150ms;  // 50, 100, 150, 150; uncapped the fourth would be 400
  a_.start(rt_, server_->port(), options);
  ASSERT_TRUE(a_.connected());
  // Installed only after the first login, so the list starts with the loss that the stop below
  // causes.
  auto losses = std::make_shared<LossTimes>();
  log::set_sink(losses);
  // A failed ASSERT returns from the test at once; the destructor still takes the sink out again,
  // so later tests do not log into it.
  struct Restore {
    ~Restore() { log::set_sink(nullptr); }
  } restore;
  server_->stop();

  // The loss of the connection, then four failed attempts.
  ASSERT_TRUE(eventually([&] { return losses->times().size() >= 5; }, 5s));
  auto times = losses->times();
  std::vector<Clock::duration> gaps;
  // Five times give four gaps. Each gap is one back-off plus the failed attempt after it, so the
  // lower bounds hold exactly. The upper bound of the last only has to tell the capped 150ms from
  // an uncapped 400ms.
  for (std::size_t i = 1; i < 5; ++i) gaps.push_back(times[i] - times[i - 1]);
  EXPECT_GE(gaps[0], 50ms);
  EXPECT_GE(gaps[1], 100ms);
  EXPECT_GE(gaps[2], 150ms);
  EXPECT_GE(gaps[3], 150ms);
  EXPECT_LT(gaps[3], 400ms);  // capped
  auto status = a_.wait([](const LinkStatus& s) { return s.error && s.error->find("cannot reach") != std::string::npos; });
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->points.at(a_.id).online);  // all marked offline, the list is kept

  // During the back-off requests fail at once.
  auto start = Clock::now();
  auto refused = rt_.run(a_.link->connect(b_.id));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind(), LinkError::Kind::NotConnected);
  EXPECT_LT(Clock::now() - start, 500ms);

  ASSERT_TRUE(server_->start());
  auto s = a_.connected();
  ASSERT_TRUE(s);
  // The error of the last failed attempt must not survive a login that worked.
  EXPECT_FALSE(s->error);

  // A successful login resets the back-off: the next loss waits the first step again.
  server_->stop();
  ASSERT_TRUE(a_.wait([](const LinkStatus& st) { return st.phase == LinkPhase::Connecting; }));
  // The step doubles up to the cap: 50, 100, then 200 cut to 150. With the default limits the
  // fifth step is 16s, as from 1s doubled four times; the ninth would be 256s and is held at 30s.
  EXPECT_EQ(backoff_after(1, options.limits), 50ms);
  EXPECT_EQ(backoff_after(3, options.limits), 150ms);
  EXPECT_EQ(backoff_after(9, LinkLimits{}), 30s);
  EXPECT_EQ(backoff_after(5, LinkLimits{}), 16s);
}

TEST_F(LinkTest, SilenceAndLoginTimeouts) {
  server_->faults().mute = true;  // welcome, then nothing, not even pongs
  a_.start(rt_, server_->port());
  ASSERT_TRUE(a_.connected());
  auto start = Clock::now();
  auto lost = a_.wait([](const LinkStatus& s) { return s.phase == LinkPhase::Connecting; });
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->error, "the server stopped answering");
  // A loose lower bound, far below the 1s of silence allowed. It only shows that the link waited
  // and did not drop the connection right after the welcome.
  EXPECT_GE(Clock::now() - start, 250ms);

  server_->faults().mute = false;
  server_->faults().silent = true;  // never even a challenge
  // The drop forces a new login, and that login meets a server that sends nothing. What ends it is
  // the 1s limit on a login answer, not the one on silence.
  server_->drop_connections();
  auto timed_out = a_.wait([](const LinkStatus& s) { return s.error == "timed out"; });
  ASSERT_TRUE(timed_out);
  EXPECT_EQ(timed_out->phase, LinkPhase::Connecting);
  server_->faults().silent = false;
  EXPECT_TRUE(a_.connected());
}

TEST_F(LinkTest, ACloseFrameEndsTheConnectionAtOnce) {
  // The server answers with a close frame and keeps TCP open for as long as the test runs.
  LinkOptions options;
  options.limits = fast_limits();
  options.limits.login_answer = 10s;  // far beyond the waits below
  options.limits.silence = 10s;
  server_->faults().close_and_hold = true;  // the hello gets it
  a_.start(rt_, server_->port(), options);
  // The wait lasts 3s and both timers 10s, so an error seen here can only come from the close
  // frame.
  auto failed = a_.wait([](const LinkStatus& s) { return s.error.has_value(); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "connection closed");
  EXPECT_EQ(failed->phase, LinkPhase::Connecting);
  // Cleared while the link is in its back-off, so one of the next logins gets through.
  server_->faults().close_and_hold = false;
  ASSERT_TRUE(a_.connected());

  a_.status.value_and_mark();
  server_->faults().close_and_hold = true;  // online: the next ping gets it
  auto lost = a_.wait([](const LinkStatus& s) { return s.phase == LinkPhase::Connecting; });
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->error, "connection closed");
  server_->faults().close_and_hold = false;
  EXPECT_TRUE(a_.connected());  // after the back-off, a new login
}

TEST_F(LinkTest, BadServerMessagesLoseTheConnection) {
  a_.start(rt_, server_->port());
  ASSERT_TRUE(a_.connected());
  // Each case names a way to break the connection and the start of the error it must leave. The
  // malformed one is valid JSON with an id that is negative, while ids are unsigned; the oversize
  // one is a single byte over the limit.
  struct Case {
    const char* what;
    std::function<void()> send;
    std::string text;
  } cases[] = {
      {"malformed", [&] { server_->push_text(a_.id, R"({"type":"point_removed","id":-1})"); },
       "unexpected message from the server"},
      {"binary", [&] { server_->push_binary(a_.id, "\x01\x02"); }, "unexpected message from the server"},
      {"oversize", [&] { server_->push_text(a_.id, std::string(kMaxControlMessage + 1, ' ')); }, "WebSocket error: "},
      {"closed", [&] { server_->drop_point(a_.id); }, "connection closed"},
  };
  for (const auto& c : cases) {
    // The case before has just cost the link its connection, so it has to be back before the next
    // message can be pushed to it.
    ASSERT_TRUE(a_.connected()) << c.what;
    a_.status.value_and_mark();
    c.send();
    auto lost = a_.wait([](const LinkStatus& s) { return s.phase == LinkPhase::Connecting; });
    ASSERT_TRUE(lost) << c.what;
    ASSERT_TRUE(lost->error) << c.what;
    // Only the beginning is compared, because what follows "WebSocket error: " is the library's
    // own wording.
    EXPECT_EQ(lost->error->substr(0, c.text.size()), c.text) << c.what << ": " << *lost->error;
  }
  EXPECT_TRUE(a_.connected());
}

TEST_F(LinkTest, RepeatedUnknownMembersKeepTheConnection) {
  a_.start(rt_, server_->port());
  ASSERT_TRUE(a_.connected());
  server_->push_text(a_.id, R"({"type":"pong","x":1,"x":2})");
  server_->push_text(a_.id, R"({"type":"release","version":"26.401.0","x":[],"x":{"y":1,"y":2}})");
  // Read in order: the release applied means the pong before it was read without a loss.
  ASSERT_TRUE(a_.wait([](const LinkStatus& s) { return s.release == "26.401.0"; }));
  // A link that had been lost and quickly restored would look the same in the status, but it would
  // have logged in twice.
  int logins = 0;
  for (const auto& r : server_->received()) logins += r.text.find(R"("type":"login")") != std::string::npos;
  EXPECT_EQ(logins, 1);
}

TEST_F(LinkTest, RevocationSticks) {
  a_.start(rt_, server_->port());
  b_.start(rt_, server_->port());
  ASSERT_TRUE(a_.connected() && b_.connected());
  common::AdminOp revoke{common::AdminOp::RevokePoint{b_.id}};
  auto ok = rt_.run(a_.link->admin(revoke));
  ASSERT_TRUE(ok && *ok);
  // Revoked is a phase of its own and not a form of Connecting. The link forgets who it was and
  // whom it knew but keeps the organization's name for display.
  auto revoked = b_.wait([](const LinkStatus& s) { return s.phase == LinkPhase::Revoked; });
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->error, "this Point was revoked by an administrator");
  EXPECT_FALSE(revoked->me);
  EXPECT_TRUE(revoked->points.empty());
  EXPECT_EQ(revoked->organization, "Test Organization");
  EXPECT_TRUE(a_.wait([&](const LinkStatus& s) { return !s.points.count(b_.id); }));

  auto refused = rt_.run(b_.link->connect(a_.id));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind(), LinkError::Kind::NotConnected);

  // It never connects again, not even after the server comes back.
  auto logins = [&] {
    int n = 0;
    for (const auto& r : server_->received()) n += r.text.find(R"("type":"hello")") != std::string::npos;
    return n;
  };
  server_->stop();
  // Read after the stop, so connections made before it are in the count already and only new ones
  // can raise it.
  int before = logins();
  ASSERT_TRUE(server_->start());
  ASSERT_TRUE(eventually([&] { return logins() > before; }));  // a_ is back
  // Twice the longest back-off of fast_limits, so a link that still retried would have been seen
  // by now.
  std::this_thread::sleep_for(400ms);                          // time for b_ to try, if it would
  EXPECT_EQ(logins(), before + 1);  // a_ only
  EXPECT_EQ(b_.status.value().phase, LinkPhase::Revoked);

  // A login refused as not enrolled ends the same way.
  Point stranger;
  stranger.start(rt_, server_->port());
  auto gone = stranger.wait([](const LinkStatus& s) { return s.phase == LinkPhase::Revoked; });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->error, "this Point was revoked by an administrator");
}

TEST_F(LinkTest, UnsupportedProtocolIsFlaggedAndRetried) {
  server_->faults().unsupported_protocol = true;
  a_.start(rt_, server_->port());
  auto flagged = a_.wait([](const LinkStatus& s) { return s.unsupported_protocol && s.error; });
  ASSERT_TRUE(flagged);
  // Unlike a revocation this is not final: the link goes on trying, so a server that is changed
  // later is picked up without a restart.
  EXPECT_EQ(flagged->phase, LinkPhase::Connecting);
  EXPECT_EQ(flagged->error, "this server speaks protocol 4");
  server_->faults().unsupported_protocol = false;
  auto s = a_.connected();
  ASSERT_TRUE(s);
  // The flag describes the last attempt only, and a login that works clears it.
  EXPECT_FALSE(s->unsupported_protocol);
}

TEST_F(LinkTest, NameSetWhileOfflineReachesTheServer) {
  // Set by the test while the link may ask for the name on a runtime thread, hence atomic.
  std::atomic<bool> renamed{false};
  LinkOptions options;
  options.limits = fast_limits();
  options.stored_name = [&]() -> std::optional<std::string> {
    if (renamed) return "Alpha Prime";
    return "Alpha";
  };
  a_.start(rt_, server_->port(), options);
  ASSERT_TRUE(a_.connected());
  // A check that nothing was sent proves little right after the login; the pause gives a rename
  // time to arrive.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(has_type(server_->received(), a_.id, R"("type":"rename")"));  // same name: nothing sent

  server_->stop();
  ASSERT_TRUE(a_.wait([](const LinkStatus& s) { return s.phase == LinkPhase::Connecting; }));
  renamed = true;
  rt_.run(a_.link->rename("Alpha Prime"));  // dropped: the link is down
  ASSERT_TRUE(server_->start());
  // The rename above was dropped with the link down, so the new name can only come from
  // stored_name, which the link compares with the server's name when it logs in again.
  auto s = a_.wait([](const LinkStatus& st) { return st.me && st.me->name == "Alpha Prime"; });
  ASSERT_TRUE(s);
  EXPECT_EQ(server_->organization().point(a_.id)->name, "Alpha Prime");
  EXPECT_TRUE(has_type(server_->received(), a_.id, R"({"type":"rename","name":"Alpha Prime"})"));
}

TEST(LinkTls, LoginThroughAProxyOverTls) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvel-link-XXXXXX").string();
  std::filesystem::path dir = mkdtemp(pattern.data());
  auto pki = testserver::make_test_pki(dir, {"localhost"});
  ASSERT_TRUE(pki);
  // Set only while the config is made. The login below works with the variable gone, so the
  // certificate has to be read in make_net_config() and kept in the config.
  setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
  auto config = net::make_net_config();
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(config);

  testserver::ServerOptions options;
  options.tls = testserver::TlsFiles{pki->server_cert, pki->server_key};
  TestServer server(options);
  Point p;
  p.id = server.enroll("Secure", p.key->public_key());
  ASSERT_TRUE(server.start());
  testserver::TestProxy proxy;
  auto proxy_port = proxy.start();
  ASSERT_TRUE(proxy_port);
  // Answers with the test proxy for any host and port, so the link has no direct way left to the
  // server.
  config->proxy = std::make_shared<const net::ProxyLookup>(
      [port = *proxy_port](std::string_view, std::uint16_t) { return net::ProxyServer{"127.0.0.1", port}; });

  Runtime rt;
  // The certificate was made for "localhost", so the link has to use that name and not the
  // address. The last argument turns plaintext off.
  p.start(rt, server.port(), {}, *config, "localhost", false);
  auto s = p.connected();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->me->id, p.id);
  // Exactly one request shows that the login went through the proxy and succeeded at the first
  // attempt.
  EXPECT_EQ(proxy.requests().size(), 1u);
  // p is declared before rt and so would be destroyed after it. The link is dropped here, while
  // the runtime it works on still exists.
  p.link.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvel::core::link
