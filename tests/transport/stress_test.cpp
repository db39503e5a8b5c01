#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "fixture.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

// Seconds of traffic per path; longer runs through ORVEL_STRESS_SECONDS.
std::chrono::seconds stress_time() {
  if (const char* s = std::getenv("ORVEL_STRESS_SECONDS")) return std::chrono::seconds(std::atoi(s));
  return 4s;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * 4096;
}

SessionMessage frame(std::uint64_t seq) {
  SessionMessage::VideoFrame f;
  f.timestamp_ms = seq;
  f.keyframe = seq % 30 == 0;
  // Key frames near 1 MiB, the others a few tens of KiB.
  f.data.assign(f.keyframe ? 900 * 1024 : 20 * 1024 + (seq % 7) * 4096, static_cast<std::uint8_t>(seq));
  return SessionMessage{std::move(f)};
}

struct Flow {
  std::atomic<std::uint64_t> sent{0}, received{0};
  std::atomic<bool> broken{false};
};

// Both ends send frames at full speed for `time` while both receive and check order and content.
void pump_both_ways(Transport& a, Transport& b, std::chrono::seconds time) {
  Flow ab, ba;
  auto until = std::chrono::steady_clock::now() + time;
  auto sender = [until](Transport& t, Flow& flow) {
    for (std::uint64_t seq = 0; std::chrono::steady_clock::now() < until; ++seq) {
      if (!t.outbound.blocking_send_within(frame(seq), 10s)) {
        flow.broken = true;
        return;
      }
      flow.sent = seq + 1;
    }
  };
  // A stall is 10 s without a frame while frames are still owed; the wait is sliced so that a
  // receiver that has everything sees the senders finish.
  auto receiver = [](Transport& t, Flow& flow, const std::atomic<bool>& senders_done) {
    auto last = std::chrono::steady_clock::now();
    for (std::uint64_t expect = 0;;) {
      if (senders_done && flow.received == flow.sent) return;
      auto e = t.inbound.blocking_receive_within(100ms);
      if (!e) {
        if (e.error() == core::async::RecvError::TimedOut && std::chrono::steady_clock::now() - last < 10s) continue;
        ADD_FAILURE() << "inbound: " << core::async::describe(e.error()) << " after " << expect;
        flow.broken = true;
        return;
      }
      last = std::chrono::steady_clock::now();
      auto* m = std::get_if<TransportEvent::Message>(&e->value);
      if (!m) continue;
      auto* f = m->message.get_if<SessionMessage::VideoFrame>();
      if (!f || f->timestamp_ms != expect || f->data != frame(expect).get_if<SessionMessage::VideoFrame>()->data) {
        ADD_FAILURE() << "unexpected message at " << expect << ": " << (f ? f->timestamp_ms : 0);
        flow.broken = true;
        return;
      }
      flow.received = ++expect;
    }
  };
  std::atomic<bool> done{false};
  std::thread s1(sender, std::ref(a), std::ref(ab)), s2(sender, std::ref(b), std::ref(ba));
  std::thread r1(receiver, std::ref(b), std::ref(ab), std::cref(done)), r2(receiver, std::ref(a), std::ref(ba), std::cref(done));
  s1.join();
  s2.join();
  done = true;
  r1.join();
  r2.join();
  EXPECT_FALSE(ab.broken);
  EXPECT_FALSE(ba.broken);
  EXPECT_EQ(ab.received, ab.sent);
  EXPECT_EQ(ba.received, ba.sent);
  EXPECT_GT(ab.sent, 30u);
  EXPECT_GT(ba.sent, 30u);
}

class Stress : public ::testing::Test {
 protected:
  asio::thread_pool pool{4};
  RelayServer server;
};

TEST_F(Stress, VideoBothWaysOverTheRelayThenTheDirectLink) {
  auto before = resident_bytes();
  {
    server.relay().allow(60, token_of(1));
    server.relay().allow(60, token_of(2));
    auto target = start_side(pool, server, 60, 1, true);
    auto controller = start_side(pool, server, 60, 2, false);
    ASSERT_TRUE(target && controller);
    pump_both_ways(*target, *controller, stress_time());
    finish(controller);
    finish(target);
  }
  {
    server.relay().allow(61, token_of(1));
    server.relay().allow(61, token_of(2));
    auto params = [&](std::uint8_t seed) {
      core::direct::DirectParams p;
      p.host = "127.0.0.1";
      p.session_id = 61;
      p.relay_token = token_of(seed);
      p.udp_port = server.udp_port();
      return p;
    };
    auto target = start_side(pool, server, 61, 1, true, params(1));
    auto controller = start_side(pool, server, 61, 2, false, params(2));
    ASSERT_TRUE(target && controller);
    for (auto* t : {&*target, &*controller}) {
      auto e = t->inbound.blocking_receive_within(15s);
      ASSERT_TRUE(e);
      ASSERT_TRUE(std::holds_alternative<TransportEvent::Direct>(e->value));
    }
    auto relayed = server.relay().forwarded();
    pump_both_ways(*target, *controller, stress_time());
    EXPECT_LT(server.relay().forwarded() - relayed, 10u);  // the frames went over QUIC
    finish(controller);
    finish(target);
  }
  // Bounded buffers everywhere: what the run needed stays far below what it moved (the address
  // sanitizer keeps up to 256 MiB of freed memory in quarantine on top).
#ifdef __SANITIZE_ADDRESS__
  constexpr std::size_t kAllowed = 700u * 1024 * 1024;
#else
  constexpr std::size_t kAllowed = 400u * 1024 * 1024;
#endif
  EXPECT_LT(resident_bytes(), before + kAllowed);
}

}  // namespace
}  // namespace orvel::testing
