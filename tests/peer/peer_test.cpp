/*
 * Checks four parts of connecting to a peer: the exact text of a join message, the failure count
 * that locks a controller out, the wait for a viewer's choice, and handshake reads through a relay
 * run by the test. The first two are plain calls, with the lockout held against the real steady
 * clock. The others are coroutines on a thread pool, and the test thread blocks on their futures
 * for the outcome.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../transport/fixture.hpp"
#include "orvel-core/peer/handshake_io.hpp"
#include "orvel-core/peer/lockout.hpp"
#include "orvel-core/peer/relay.hpp"
#include "orvel-core/peer/viewer_choice.hpp"

namespace orvel::core::peer {
namespace {

using namespace std::chrono_literals;

// 26 characters run through the token's opening quote, 32 bytes make 44 of base64 (43 and one
// '='), and 2 close the text: 72.
TEST(JoinText, HasTheExactShape) {
  std::array<std::uint8_t, 32> token{};
  auto text = join_text(42, token);
  EXPECT_EQ(text.size(), 72u);
  EXPECT_EQ(text.substr(0, 26), "{\"session_id\":42,\"token\":\"");
  EXPECT_EQ(text.substr(26 + 43), "=\"}");
}

TEST(FailureLockout, FifthFailureLocksForTheConfiguredTime) {
  using Clock = std::chrono::steady_clock;
  FailureLockout lockout({.threshold = 5, .duration = 2s});
  EXPECT_EQ(lockout.locked_for(7), std::nullopt);
  std::vector<std::uint32_t> left;
  for (int i = 0; i < 4; ++i) left.push_back(lockout.record_failure(7));
  auto before = Clock::now();
  left.push_back(lockout.record_failure(7));
  auto after = Clock::now();
  // Each call returns the failures still allowed; the one that returns 0 sets the lock.
  EXPECT_EQ(left, (std::vector<std::uint32_t>{4, 3, 2, 1, 0}));
  EXPECT_EQ(lockout.locked_for(8), std::nullopt);  // other controllers are not affected

  // The lock ends between before + 2 s and after + 2 s; every answer is checked against the
  // clock read around it, however late this thread gets to ask.
  auto whole_seconds = [](Clock::duration d) {
    // Truncates but never goes below 1: 1.7 s and 0.3 s both give 1, as does a negative rest when
    // this thread was held up.
    return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  std::optional<std::uint32_t> previous;
  for (;;) {
    auto asked = Clock::now();
    auto got = lockout.locked_for(7);
    auto answered = Clock::now();
    if (!got) {
      EXPECT_GE(answered, before + 2s) << "unlocked early";
      break;
    }
    ASSERT_LT(asked, after + 2s) << "still locked after the lock's end";
    // The lower bound pairs the earliest end with the later clock read, the upper one the latest
    // end with the earlier read, so a pause between the reads widens the range instead of failing
    // the test.
    EXPECT_GE(*got, whole_seconds(before + 2s - answered));  // never 0 while locked
    EXPECT_LE(*got, whole_seconds(after + 2s - asked));
    if (previous) {
      EXPECT_LE(*got, *previous);
    }
    previous = got;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(lockout.record_failure(7), 4u);  // the count starts again
}

TEST(FailureLockout, FailuresBelowTheThresholdDoNotLockAndClearForgetsThem) {
  FailureLockout lockout;
  for (int i = 0; i < 4; ++i) lockout.record_failure(3);
  EXPECT_EQ(lockout.locked_for(3), std::nullopt);
  lockout.clear(3);
  EXPECT_EQ(lockout.record_failure(3), 4u);
}

TEST(FailureLockout, DefaultsAreFiveMinutes) {
  FailureLockout lockout;
  for (int i = 0; i < 5; ++i) lockout.record_failure(1);
  auto left = lockout.locked_for(1);
  ASSERT_TRUE(left);
  EXPECT_GE(*left, 299u);
  EXPECT_LE(*left, 300u);
}

TEST(WaitViewerChoice, DiscardsSessionMessagesAndEndsOnCloseOrTime) {
  boost::asio::thread_pool pool{1};
  using ipc::ViewerToService;
  struct Case {
    const char* name;
    std::vector<ViewerToService> sent;
    bool close_channel;
    int expect;  // index of the ViewerChoice variant
  };
  common::SessionMessage clip{common::SessionMessage::Clipboard{"x"}};
  // Index 0 is a choice, 1 a viewer that is gone, by a Close message or by the channel's end, and
  // 2 the 200 ms running out.
  std::vector<Case> cases{
      {"choice after session messages",
       {ViewerToService{ViewerToService::Session{clip}},
        ViewerToService{ViewerToService::Choose{common::AuthMode::Password, std::string("pw")}}},
       false, 0},
      {"viewer closes", {ViewerToService{ViewerToService::Close{}}}, false, 1},
      {"pipe reader ends", {}, true, 1},
      {"no choice in time", {ViewerToService{ViewerToService::Session{clip}}}, false, 2},
  };
  for (auto& c : cases) {
    auto [tx, rx] = async::channel<ViewerToService>(8);
    for (auto& m : c.sent) ASSERT_TRUE(tx.try_send(m));
    // Unless dropped here, the sender lives to the end of the iteration, so silence in the last
    // case is a timeout and not an ended channel.
    if (c.close_channel) tx.reset();
    auto f = boost::asio::co_spawn(pool, wait_viewer_choice(rx, 200ms), boost::asio::use_future);
    auto choice = f.get();
    EXPECT_EQ(static_cast<int>(choice.value.index()), c.expect) << c.name;
    if (auto* chosen = std::get_if<ViewerChoice::Chosen>(&choice.value)) {
      EXPECT_EQ(chosen->method, common::AuthMode::Password);
      EXPECT_EQ(chosen->password, std::string("pw"));
    }
  }
}

class RecvHandshake : public ::testing::Test {
 protected:
  boost::asio::thread_pool pool{2};
  testing::RelayServer server;
};

TEST_F(RecvHandshake, ErrorsOnTheRelay) {
  // A join that the relay refuses: it closes the socket.
  auto refused = testing::on_joined(pool, server.endpoint(), 50, testing::token_of(1), [](ServerSocket socket) {
    // The coroutine takes the socket as a parameter, which lives in its frame; a capture would go
    // with the temporary lambda while the read still runs.
    auto s = std::make_shared<ServerSocket>(std::move(socket));
    auto f = boost::asio::co_spawn(
        s->get_executor(),
        [](std::shared_ptr<ServerSocket> s) -> Task<std::string> {
          auto r = co_await recv_handshake(*s, 5000ms);
          co_return r ? std::string("message") : r.error().text();
        }(s),
        boost::asio::use_future);
    return f;
  });
  // Session 50 was never allowed, yet on_joined still yields a result: the refusal shows only in
  // the first read.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->get(), "connection closed");

  // A text message during the handshake, and silence.
  server.relay().allow(51, testing::token_of(1));
  server.relay().allow(51, testing::token_of(2));
  auto result = testing::on_joined(pool, server.endpoint(), 51, testing::token_of(1), [](ServerSocket socket) {
    auto s = std::make_shared<ServerSocket>(std::move(socket));
    return boost::asio::co_spawn(
        s->get_executor(),
        [](std::shared_ptr<ServerSocket> s) -> Task<std::pair<std::string, std::string>> {
          // The first read must be the one that meets the text; the second, on the same socket,
          // then runs into its 200 ms. The pair is returned the other way round, quiet first.
          auto text = co_await recv_handshake(*s, 5000ms);
          auto quiet = co_await recv_handshake(*s, 200ms);  // nothing more comes
          co_return std::pair{quiet ? std::string("message") : quiet.error().text(),
                              text ? std::string("message") : text.error().text()};
        }(s),
        boost::asio::use_future);
  });
  ASSERT_TRUE(result);
  std::this_thread::sleep_for(500ms);
  testing::RawPeer peer(pool, server, 51, 2, false);
  ASSERT_TRUE(peer.send_text("not a handshake"));
  auto [quiet, text] = result->get();
  EXPECT_EQ(text, "unexpected message from the server");
  EXPECT_EQ(quiet, "the other side took too long");
}

TEST_F(RecvHandshake, ARelayThatClosesButHoldsTcpIsClosedAtOnce) {
  // The relay answers the join with a close frame and keeps TCP open until the test ends.
  server.relay().faults().close_and_hold = true;
  server.relay().allow(52, testing::token_of(1));
  auto result = testing::on_joined(pool, server.endpoint(), 52, testing::token_of(1), [](ServerSocket socket) {
    auto s = std::make_shared<ServerSocket>(std::move(socket));
    return boost::asio::co_spawn(
        s->get_executor(),
        [](std::shared_ptr<ServerSocket> s) -> Task<std::string> {
          auto r = co_await recv_handshake(*s, 1000ms);
          co_return r ? std::string("message") : r.error().text();
        }(s),
        boost::asio::use_future);
  });
  ASSERT_TRUE(result);
  // The read has 1 s, so 5 s is ample, and a stuck read fails here instead of blocking in get().
  // The text checked next is not the timeout's: the close frame ended the read with TCP still
  // open.
  ASSERT_EQ(result->wait_for(5s), std::future_status::ready) << "the read outlasted its limit";
  EXPECT_EQ(result->get(), "connection closed");
}

}  // namespace
}  // namespace orvel::core::peer
