#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

class RelayTransport : public ::testing::Test {
 protected:
  void allow(std::uint64_t session) {
    server.relay().allow(session, token_of(1));
    server.relay().allow(session, token_of(2));
  }
  asio::thread_pool pool{3};
  RelayServer server;
};

TEST_F(RelayTransport, MessagesBothWaysInOrderAndPingsStayInside) {
  allow(10);
  core::transport::TransportConfig fast;
  fast.keep_alive = 100ms;
  auto target = start_side(pool, server, 10, 1, true, std::nullopt, fast);
  auto controller = start_side(pool, server, 10, 2, false, std::nullopt, fast);
  ASSERT_TRUE(target && controller);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(controller->outbound.blocking_send(clip("c" + std::to_string(i))));
    ASSERT_TRUE(target->outbound.blocking_send(clip("t" + std::to_string(i))));
  }
  for (int i = 0; i < 20; ++i) {
    // Keep-alive pings and their pongs pass meanwhile and never reach the session.
    EXPECT_EQ(next_message(*target), clip("c" + std::to_string(i)));
    EXPECT_EQ(next_message(*controller), clip("t" + std::to_string(i)));
  }
  std::this_thread::sleep_for(350ms);
  ASSERT_TRUE(controller->outbound.blocking_send(SessionMessage{SessionMessage::Close{}}));
  EXPECT_EQ(next_message(*target), SessionMessage{SessionMessage::Close{}});
}

TEST_F(RelayTransport, KeepAlivePingsAndAnswers) {
  allow(11);
  core::transport::TransportConfig fast;
  fast.keep_alive = 200ms;
  auto target = start_side(pool, server, 11, 1, true, std::nullopt, fast);
  RawPeer peer(pool, server, 11, 2, false);
  ASSERT_TRUE(target && peer.joined());
  auto first = peer.recv();
  EXPECT_EQ(first, SessionMessage{SessionMessage::Ping{1}});
  ASSERT_TRUE(peer.send(SessionMessage{SessionMessage::Ping{7}}));
  for (;;) {  // a second keep-alive may come first
    auto m = peer.recv();
    ASSERT_TRUE(m);
    if (m->is<SessionMessage::Ping>()) continue;
    EXPECT_EQ(*m, SessionMessage{SessionMessage::Pong{7}});
    break;
  }
}

TEST_F(RelayTransport, OfferHandlingWithoutDirectParameters) {
  allow(12);
  auto target = start_side(pool, server, 12, 1, true);
  RawPeer peer(pool, server, 12, 2, false);
  ASSERT_TRUE(target && peer.joined());
  auto addr = common::SocketAddress::ipv4({10, 0, 0, 1}, 5000);
  // The first offer is answered with no addresses, a second one and stray answers are ignored.
  ASSERT_TRUE(peer.send(SessionMessage{SessionMessage::DirectOffer{{addr}}}));
  EXPECT_EQ(peer.recv(), SessionMessage{SessionMessage::DirectAnswer{}});
  ASSERT_TRUE(peer.send(SessionMessage{SessionMessage::DirectOffer{{addr}}}));
  ASSERT_TRUE(peer.send(SessionMessage{SessionMessage::DirectAnswer{{addr}}}));
  ASSERT_TRUE(peer.send(clip("after")));
  EXPECT_EQ(next_message(*target), clip("after"));
}

TEST_F(RelayTransport, WhatEndsATransport) {
  struct Case {
    const char* name;
    std::function<void(RawPeer&, RelayServer&)> act;
  };
  std::vector<Case> cases{
      {"text message on the relay", [](RawPeer& p, RelayServer&) { p.send_text("hello"); }},
      {"message that does not open", [](RawPeer& p, RelayServer&) { p.send_raw(common::Bytes(40, 0x5a)); }},
      {"message shorter than a tag", [](RawPeer& p, RelayServer&) { p.send_raw(common::Bytes{1, 2, 3}); }},
      {"relay loss", [](RawPeer&, RelayServer& s) { s.drop_relay(); }},
  };
  std::uint64_t session = 20;
  for (auto& c : cases) {
    allow(session);
    auto target = start_side(pool, server, session, 1, true);
    RawPeer peer(pool, server, session, 2, false);
    ASSERT_TRUE(target && peer.joined()) << c.name;
    ASSERT_TRUE(peer.send(clip("before"))) << c.name;
    EXPECT_EQ(next_message(*target), clip("before")) << c.name;
    c.act(peer, server);
    EXPECT_TRUE(ends_within(*target, 10s)) << c.name;
    EXPECT_FALSE(target->outbound.blocking_send_within(clip("x"), 2s)) << c.name;
    ++session;
  }
}

TEST_F(RelayTransport, ARelayThatClosesButHoldsTcpEndsTheTransport) {
  allow(32);
  auto target = start_side(pool, server, 32, 1, true);
  RawPeer peer(pool, server, 32, 2, false);
  ASSERT_TRUE(target && peer.joined());
  ASSERT_TRUE(peer.send(clip("before")));
  EXPECT_EQ(next_message(*target), clip("before"));
  // The relay answers the target's next message with a close frame and keeps TCP open.
  server.relay().faults().close_and_hold = true;
  ASSERT_TRUE(target->outbound.blocking_send(clip("into the close")));
  EXPECT_TRUE(ends_within(*target, 5s));
}

TEST_F(RelayTransport, DroppingTheHandleEndsBothSides) {
  allow(30);
  auto target = start_side(pool, server, 30, 1, true);
  auto controller = start_side(pool, server, 30, 2, false);
  ASSERT_TRUE(target && controller);
  ASSERT_TRUE(controller->outbound.blocking_send(clip("last")));
  controller.reset();
  // Messages already handed over are still sent; then the relay closes the partner.
  EXPECT_EQ(next_message(*target), clip("last"));
  EXPECT_TRUE(ends_within(*target, 5s));
  EXPECT_FALSE(target->peer_fell_silent());
}

// A peer that stops answering (its process stopped, the relay still up) ends the transport
// after three keep-alive periods of silence; a session that is slow to take events is not
// taken for a silent peer.
TEST_F(RelayTransport, APeerThatFallsSilentEndsTheTransport) {
  allow(33);
  core::transport::TransportConfig fast;
  fast.keep_alive = 200ms;
  auto target = start_side(pool, server, 33, 1, true, std::nullopt, fast);
  RawPeer peer(pool, server, 33, 2, false);
  ASSERT_TRUE(target && peer.joined());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(peer.send(clip(std::to_string(i))));
  // Nothing is taken for five periods: what waits for the session is delivered whole.
  std::this_thread::sleep_for(1s);
  auto since = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) ASSERT_EQ(next_message(*target, 2s), clip(std::to_string(i)));
  // From here the peer sends nothing, though pings reach it.
  EXPECT_TRUE(ends_within(*target, 3s));
  EXPECT_TRUE(target->peer_fell_silent());
  auto silent_for = std::chrono::steady_clock::now() - since;
  EXPECT_GE(silent_for, 550ms);
  EXPECT_FALSE(target->outbound.blocking_send_within(clip("x"), 2s));
}

TEST_F(RelayTransport, AFullInboundStopsReadingFromThePeer) {
  allow(31);
  auto target = start_side(pool, server, 31, 1, true);
  RawPeer peer(pool, server, 31, 2, false);
  ASSERT_TRUE(target && peer.joined());
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(peer.send(clip(std::to_string(i))));
  ASSERT_TRUE(peer.send(SessionMessage{SessionMessage::Ping{9}}));
  std::this_thread::sleep_for(300ms);
  // Two in inbound, one on its way: the ping behind them is not read, so not answered yet.
  EXPECT_EQ(target->inbound.size(), 2u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(next_message(*target), clip(std::to_string(i)));
  EXPECT_EQ(peer.recv(), SessionMessage{SessionMessage::Pong{9}});
}

}  // namespace
}  // namespace orvel::testing
