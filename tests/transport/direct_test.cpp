#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// The next path change, skipping messages; none at the limit or the end.
std::optional<bool> next_direct(Transport& t, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto e = t.inbound.blocking_receive_within(left);
    if (!e) return std::nullopt;
    if (auto* d = std::get_if<TransportEvent::Direct>(&e->value)) return d->active;
  }
}

// Waits until the relay has passed `count` messages in all; false at the limit.
bool relay_forwarded(RelayServer& server, std::size_t count, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (server.relay().forwarded() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class DirectTransport : public ::testing::Test {
 protected:
  core::direct::DirectParams params(std::uint64_t session, std::uint8_t seed) {
    core::direct::DirectParams p;
    p.host = "127.0.0.1";
    p.session_id = session;
    p.relay_token = token_of(seed);
    p.udp_port = server.udp_port();
    return p;
  }
  void start(std::uint64_t session) {
    server.relay().allow(session, token_of(1));
    server.relay().allow(session, token_of(2));
    core::transport::TransportConfig quiet;
    quiet.keep_alive = 1h;  // no pings: the relay's count shows the path in use
    target = start_side(pool, server, session, 1, true, params(session, 1), quiet);
    controller = start_side(pool, server, session, 2, false, params(session, 2), quiet);
  }
  asio::thread_pool pool{3};
  RelayServer server;
  std::optional<Transport> target, controller;
};

TEST_F(DirectTransport, SwitchesToDirectAndBackToTheRelayWhenTheLinkIsLost) {
  start(40);
  ASSERT_TRUE(target && controller);
  EXPECT_EQ(next_direct(*controller), true);
  EXPECT_EQ(next_direct(*target), true);
  EXPECT_GE(server.probe_requests(), 2u);

  // Session traffic now bypasses the relay, in order, both ways.
  // The offer, the answer and both sides' DirectActive: nothing else uses the relay from here.
  ASSERT_TRUE(relay_forwarded(server, 4));
  auto relayed = server.relay().forwarded();
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(controller->outbound.blocking_send(clip("c" + std::to_string(i))));
    ASSERT_TRUE(target->outbound.blocking_send(clip("t" + std::to_string(i))));
  }
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(next_message(*target), clip("c" + std::to_string(i)));
    EXPECT_EQ(next_message(*controller), clip("t" + std::to_string(i)));
  }
  EXPECT_EQ(server.relay().forwarded(), relayed);

  // One side gives the link up: both agree to go back to the relay, and traffic goes on there.
  target->leave_direct.notify();
  EXPECT_EQ(next_direct(*target), false);
  EXPECT_EQ(next_direct(*controller), false);
  ASSERT_TRUE(controller->outbound.blocking_send(clip("after")));
  ASSERT_TRUE(target->outbound.blocking_send(clip("back")));
  EXPECT_EQ(next_message(*target), clip("after"));
  EXPECT_EQ(next_message(*controller), clip("back"));
  EXPECT_GT(server.relay().forwarded(), relayed);
  finish(controller);
  finish(target);
}

TEST_F(DirectTransport, EndingClosesTheLinkAndTheRelay) {
  start(41);
  ASSERT_TRUE(target && controller);
  ASSERT_EQ(next_direct(*controller), true);
  ASSERT_EQ(next_direct(*target), true);
  ASSERT_TRUE(controller->outbound.blocking_send(SessionMessage{SessionMessage::Close{}}));
  EXPECT_EQ(next_message(*target), SessionMessage{SessionMessage::Close{}});
  auto began = std::chrono::steady_clock::now();
  controller.reset();
  // The target sees no path change after the peer's Close, only the end.
  auto e = target->inbound.blocking_receive_within(10s);
  EXPECT_FALSE(e);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  finish(target);
}

}  // namespace
}  // namespace orvel::testing
