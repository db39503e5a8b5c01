// A message whose direct write has completed is not sent again over the relay when the link then
// goes, whatever ends it. The target is played by hand on both paths, so that every copy of a
// message that reaches it is seen, over the link or over the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "fixture.hpp"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;
namespace direct = core::direct;
using common::SocketAddress;
using Strand = asio::strand<asio::thread_pool::executor_type>;

enum class Cause { PeerLost, ReaderEnded, BadFrame, LeaveDirect };

std::string name_of(Cause c) {
  switch (c) {
    case Cause::PeerLost: return "the peer's DirectLost";
    case Cause::ReaderEnded: return "the end of the link's stream";
    case Cause::BadFrame: return "a frame that does not open";
    case Cause::LeaveDirect: return "leave_direct";
  }
  return {};
}

template <class T>
T run_on(const Strand& strand, asio::awaitable<T> task) {
  auto f = asio::co_spawn(strand, std::move(task), asio::use_future);
  if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("task hung");
  return f.get();
}

// The hand-played target's side of the link: every session message read from it.
struct LinkSide {
  Strand strand;
  direct::Endpoint endpoint;
  std::shared_ptr<direct::DirectLink> link;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SessionMessage> read;
  bool ended = false;

  explicit LinkSide(asio::thread_pool& pool) : strand(asio::make_strand(pool)) {}
  ~LinkSide() {
    run_on(strand, [](LinkSide* self) -> asio::awaitable<bool> {
      if (self->link) self->link->connection.close(0);
      co_return true;
    }(this));
    wait_ended(5s);
    run_on(strand, [](LinkSide* self) -> asio::awaitable<bool> {
      self->link.reset();
      self->endpoint = {};
      co_return true;
    }(this));
  }

  std::uint16_t listen() {
    return run_on(strand, [](LinkSide* self) -> asio::awaitable<std::uint16_t> {
      auto socket = direct::UdpSocket::bind(self->strand, SocketAddress::ipv4({127, 0, 0, 1}, 0));
      auto config = direct::server_config();
      if (!socket || !config) co_return 0;
      auto endpoint = direct::Endpoint::bind(std::move(*socket), *config);
      if (!endpoint) co_return 0;
      self->endpoint = std::move(*endpoint);
      co_return self->endpoint.local_address().port;
    }(this));
  }

  // Without `read` nothing is ever read from the link, so its flow control stops the sender.
  bool accept(const direct::DirectKeys& keys, bool read = true) {
    if (!read) ended = true;  // no reader to wait for
    return run_on(strand, [](LinkSide* self, direct::DirectKeys keys, bool read) -> asio::awaitable<bool> {
      auto shared = std::make_shared<const direct::DirectKeys>(std::move(keys));
      auto link = co_await direct::accept_direct(self->endpoint, shared, direct::Clock::now() + 10s);
      if (!link) co_return false;
      self->link = std::make_shared<direct::DirectLink>(std::move(*link));
      if (read) asio::co_spawn(self->strand, pump(self, self->link), asio::detached);
      co_return true;
    }(this, keys, read));
  }

  static asio::awaitable<void> pump(LinkSide* self, std::shared_ptr<direct::DirectLink> link) {
    for (;;) {
      auto frame = co_await direct::read_frame(link->recv);
      std::optional<SessionMessage> message;
      if (frame) {
        if (auto plain = link->recv_state.open(*frame)) {
          if (auto m = common::decode_session_message(*plain)) message = std::move(*m);
        }
      }
      std::lock_guard lock(self->mutex);
      if (!message) {
        self->ended = true;
        self->changed.notify_all();
        co_return;
      }
      self->read.push_back(std::move(*message));
      self->changed.notify_all();
    }
  }

  bool send(const SessionMessage& m) {
    return run_on(strand, [](std::shared_ptr<direct::DirectLink> link, SessionMessage m) -> asio::awaitable<bool> {
      auto sealed = link->send_state.seal(common::encode(m));
      if (!sealed) co_return false;
      auto written = co_await direct::write_frame(link->send, *sealed);
      co_return written.has_value();
    }(link, m));
  }
  bool send_garbage() {
    return run_on(strand, [](std::shared_ptr<direct::DirectLink> link) -> asio::awaitable<bool> {
      common::Bytes junk(40, 0x5a);
      auto written = co_await direct::write_frame(link->send, junk);
      co_return written.has_value();
    }(link));
  }
  bool finish_stream() {
    return run_on(strand, [](std::shared_ptr<direct::DirectLink> link) -> asio::awaitable<bool> {
      link->send.finish();
      co_return true;
    }(link));
  }

  bool wait_ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return ended || !link; });
  }
  std::size_t count(const SessionMessage& m) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(read.begin(), read.end(), m));
  }
};

// Holds a strand: what is posted to it meanwhile runs in posting order once it is released.
class StrandHold {
 public:
  explicit StrandHold(const Strand& strand) {
    asio::post(strand, [latches = latches_] {
      latches->running.count_down();
      latches->release.wait();
    });
    latches_->running.wait();
  }
  ~StrandHold() { latches_->release.count_down(); }

 private:
  struct Latches {
    std::latch running{1};
    std::latch release{1};
  };
  std::shared_ptr<Latches> latches_ = std::make_shared<Latches>();
};

class LinkLoss : public ::testing::Test {
 protected:
  // One session, the controller's transport under test and the target by hand: the number of
  // copies of one message the target gets when `cause` ends the link right behind that
  // message's direct write.
  std::size_t copies_after(Cause cause, std::uint64_t session) {
    RawPeer relay(pool, server, allow(session), 1, true);
    EXPECT_TRUE(relay.joined());
    LinkSide target(pool);
    auto controller = direct_controller(relay, target, session);
    if (!controller) return 0;

    const auto sent = clip("the one message");
    {
      // While the transport's strand is held, the message is queued for it and the cause set
      // off; on release the transport hands the message to the link's writer, the write
      // completes, and the loop then finds the completed write and the cause ready together.
      StrandHold hold(strand_);
      EXPECT_TRUE(controller->outbound.try_send(sent));
      switch (cause) {
        case Cause::PeerLost: EXPECT_TRUE(relay.send(SessionMessage{SessionMessage::DirectLost{}})); break;
        case Cause::ReaderEnded: EXPECT_TRUE(target.finish_stream()); break;
        case Cause::BadFrame: EXPECT_TRUE(target.send_garbage()); break;
        case Cause::LeaveDirect:
          asio::post(strand_, [leave = controller->leave_direct] { leave.notify(); });
          break;
      }
      std::this_thread::sleep_for(30ms);  // the peer's bytes arrive and wait behind the hold
    }

    // Back on the relay: the controller's DirectLost, then what it sends from now on.
    std::size_t copies = 0;
    bool lost_seen = false;
    EXPECT_TRUE(controller->outbound.blocking_send(clip("after")));
    for (;;) {
      auto m = relay.recv();
      if (!m) {
        ADD_FAILURE() << "the relay ended before the message sent after the loss";
        break;
      }
      if (*m == clip("after")) break;
      if (*m == sent) ++copies;
      if (m->is<SessionMessage::DirectLost>()) lost_seen = true;
    }
    EXPECT_TRUE(lost_seen);
    EXPECT_TRUE(target.wait_ended(5s));
    copies += target.count(sent);
    finish(controller);
    return copies;
  }

  std::uint64_t allow(std::uint64_t session) {
    server.relay().allow(session, token_of(1));
    server.relay().allow(session, token_of(2));
    return session;
  }

  // The controller's transport under test, with its direct link to `target` in use both ways.
  std::optional<Transport> direct_controller(RawPeer& relay, LinkSide& target, std::uint64_t session,
                                             bool target_reads = true) {
    auto port = target.listen();
    EXPECT_NE(port, 0);
    strand_ = asio::make_strand(pool);
    auto& strand = strand_;
    core::transport::TransportConfig config;
    config.keep_alive = 1h;
    direct::DirectParams params;
    params.host = "127.0.0.1";
    params.session_id = session;
    params.relay_token = token_of(2);
    std::optional<Transport> controller = run_on(
        strand,
        [](core::net::ServerEndpoint endpoint, std::uint64_t session, direct::DirectParams params,
           core::transport::TransportConfig config) -> asio::awaitable<std::optional<Transport>> {
          core::net::NetConfig net;
          auto socket = co_await core::peer::join_relay(net, endpoint, session, token_of(2));
          if (!socket) co_return std::nullopt;
          auto keys = test_keys();
          co_return Transport::start(std::move(*socket), keys, false, params, config);
        }(server.endpoint(), session, params, config));
    if (!controller) {
      ADD_FAILURE() << "the controller did not join";
      return std::nullopt;
    }

    auto offer = relay.recv();
    EXPECT_TRUE(offer && offer->is<SessionMessage::DirectOffer>());
    SessionMessage answer{SessionMessage::DirectAnswer{{SocketAddress::ipv4({127, 0, 0, 1}, port)}}};
    EXPECT_TRUE(relay.send(answer));
    auto keys = test_keys();
    common::Key32 c2t(common::ByteView(keys.data(), 32)), t2c(common::ByteView(keys.data() + 32, 32));
    if (!target.accept(core::transport::derive_direct_keys(c2t, t2c), target_reads)) {
      ADD_FAILURE() << "no direct link";
      finish(controller);
      return std::nullopt;
    }
    EXPECT_EQ(relay.recv(), SessionMessage{SessionMessage::DirectActive{}});
    EXPECT_TRUE(relay.send(SessionMessage{SessionMessage::DirectActive{}}));
    // The link's first message arriving shows that the controller reads the link.
    EXPECT_TRUE(target.send(clip("ready")));
    EXPECT_EQ(next_message(*controller), clip("ready"));
    return controller;
  }

  asio::thread_pool pool{3};
  RelayServer server;
  Strand strand_ = asio::make_strand(pool);
};

TEST_F(LinkLoss, AWrittenMessageReachesThePeerOnceWhateverEndsTheLink) {
  // The loop takes ready sources in a random order, so each cause is set off several times.
  constexpr int kRounds = 12;
  std::uint64_t session = 900;
  for (auto cause : {Cause::PeerLost, Cause::ReaderEnded, Cause::BadFrame, Cause::LeaveDirect}) {
    for (int round = 0; round < kRounds; ++round) {
      auto copies = copies_after(cause, ++session);
      EXPECT_EQ(copies, 1u) << name_of(cause) << ", round " << round;
    }
  }
}

// A transport that ends while its direct writes wait for a peer that reads nothing gives the
// link one grace period in all, then closes the relay.
TEST_F(LinkLoss, TheEndGivesAStuckLinkOneGracePeriod) {
  RawPeer relay(pool, server, allow(990), 1, true);
  ASSERT_TRUE(relay.joined());
  LinkSide target(pool);
  auto controller = direct_controller(relay, target, 990, false);
  ASSERT_TRUE(controller);
  const auto big = clip(std::string(1 << 20, 'v'));
  bool stuck = false;
  for (int i = 0; i < 200 && !stuck; ++i) stuck = !controller->outbound.blocking_send_within(big, 1s);
  ASSERT_TRUE(stuck) << "the link took everything";
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(relay.send_text("end"));  // a text message on the relay ends the transport
  EXPECT_FALSE(relay.recv());           // the relay closes this side once the controller has gone
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 3500ms);
  EXPECT_TRUE(ends_within(*controller, 5s));
}

}  // namespace
}  // namespace orvel::testing
