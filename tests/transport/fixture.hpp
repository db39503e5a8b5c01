// Two sessions' ends joined through the test server's relay, on a thread pool of their own.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <optional>

#include "common/cipher.hpp"
#include "orvel-core/peer/relay.hpp"
#include "orvel-core/transport/transport.hpp"
#include "testserver/local_relay.hpp"

namespace orvel::testing {

namespace asio = boost::asio;
using core::net::ServerSocket;
using core::transport::Transport;
using core::transport::TransportEvent;
using common::SessionMessage;

using RelayServer = testserver::LocalRelay;

// Byte i is i * 13 + 7 modulo 256: 7, 20, 33, and at i = 20 the sum 267 wraps to 11. Both ends of
// a session call this, so they hold the same 64 bytes. RawPeer takes the first 32 as the key
// towards the target and the last 32 as the key towards the controller.
inline std::array<std::uint8_t, 64> test_keys() {
  std::array<std::uint8_t, 64> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 13 + 7);
  return k;
}

// Seed 1 gives the bytes 1 to 32 and seed 2 gives 2 to 33, so the two sides of a session have
// tokens that differ at every position. A seed must match one the test has allowed for that
// session.
inline std::array<std::uint8_t, 32> token_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i);
  return t;
}

// Joins the relay on a strand of `pool` (the socket's executor) and runs `then` there.
template <class F>
auto on_joined(asio::thread_pool& pool, const core::net::ServerEndpoint& endpoint, std::uint64_t session,
               std::array<std::uint8_t, 32> token, F then) {
  using R = std::invoke_result_t<F, ServerSocket>;
  auto strand = asio::make_strand(pool);
  // Shared between this call and the coroutine: if the wait below gives up, the coroutine can
  // still set a value on a live promise.
  auto promise = std::make_shared<std::promise<std::optional<R>>>();
  auto future = promise->get_future();
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame. Captures would dangle, as the closure is destroyed at the end of this
  // statement while the coroutine may still be suspended.
  asio::co_spawn(
      strand,
      [](core::net::ServerEndpoint endpoint, std::uint64_t session, std::array<std::uint8_t, 32> token, F then,
         std::shared_ptr<std::promise<std::optional<R>>> promise) -> asio::awaitable<void> {
        core::net::NetConfig config;
        auto socket = co_await core::peer::join_relay(config, endpoint, session, token);
        if (!socket) {
          ADD_FAILURE() << "join: " << socket.error().text();
          promise->set_value(std::nullopt);
          co_return;
        }
        promise->set_value(then(std::move(*socket)));
      }(endpoint, session, token, std::move(then), promise),
      asio::detached);
  // A hang throws, while a refused join yields an empty optional. The caller blocks here, so the
  // pool's own threads must be free to run the join.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) throw std::runtime_error("join hung");
  return future.get();
}

// A transport for one side of session `session` (both sides' tokens are allowed by the caller).
inline std::optional<Transport> start_side(asio::thread_pool& pool, RelayServer& server, std::uint64_t session,
                                           std::uint8_t token_seed, bool is_target,
                                           std::optional<core::direct::DirectParams> direct = std::nullopt,
                                           core::transport::TransportConfig config = {}) {
  return on_joined(pool, server.endpoint(), session, token_of(token_seed),
                   [is_target, direct, config](ServerSocket socket) {
                     auto keys = test_keys();
                     return Transport::start(std::move(socket), keys, is_target, direct, config);
                   });
}

// The next session message, skipping path changes; none when the transport ended or at the limit.
inline std::optional<SessionMessage> next_message(Transport& t, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // Fixed once, so skipped events use up the limit and don't restart it.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
    auto e = t.inbound.blocking_receive_within(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    // A timeout and a closed channel look the same to the caller; ends_within tells them apart.
    if (!e) return std::nullopt;
    if (auto* m = std::get_if<TransportEvent::Message>(&e->value)) return std::move(m->message);
  }
}

// True when the transport's inbound closes within the limit (events before it are skipped).
inline bool ends_within(Transport& t, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    auto e = t.inbound.blocking_receive_within(std::chrono::duration_cast<std::chrono::milliseconds>(left));
    // Running out of time is also an error here, so the code is compared: Closed gives true, a
    // timeout gives false.
    if (!e) return e.error() == core::async::RecvError::Closed;
  }
}

// Ends a transport from the session's side and waits until it has finished its work.
inline void finish(std::optional<Transport>& t) {
  if (!t) return;
  // Replacing the sending end is what tells the transport to finish, so it must come before the
  // wait. The inbound end is kept until then, because its closing is the sign that the work is
  // done.
  t->outbound = {};
  EXPECT_TRUE(ends_within(*t, std::chrono::seconds(15)));
  t.reset();
}

inline SessionMessage clip(std::string text) { return SessionMessage{SessionMessage::Clipboard{std::move(text)}}; }

}  // namespace orvel::testing

namespace orvel::testing {

// The other side played by hand: raw relay messages sealed with the session keys.
class RawPeer {
 public:
  // Blocks until the join is settled. A failed join leaves socket_ null and doesn't throw, so
  // check joined() before sending or receiving, which use the socket untested.
  RawPeer(asio::thread_pool& pool, RelayServer& server, std::uint64_t session, std::uint8_t token_seed, bool is_target)
      : strand_(asio::make_strand(pool)) {
    auto keys = test_keys();
    common::Key32 c2t(common::ByteView(keys.data(), 32)), t2c(common::ByteView(keys.data() + 32, 32));
    // The keys are mirrored by role: a target seals with t2c and opens with c2t, a controller the
    // reverse. Give the opposite role to the transport on the other side, or nothing will open.
    send_.emplace(is_target ? t2c : c2t);
    recv_.emplace(is_target ? c2t : t2c);
    auto joined = asio::co_spawn(
        strand_,
        [](core::net::ServerEndpoint endpoint, std::uint64_t session,
           std::array<std::uint8_t, 32> token) -> asio::awaitable<std::shared_ptr<ServerSocket>> {
          core::net::NetConfig config;
          auto s = co_await core::peer::join_relay(config, endpoint, session, token);
          if (!s) co_return nullptr;
          co_return std::make_shared<ServerSocket>(std::move(*s));
        }(server.endpoint(), session, token_of(token_seed)),
        asio::use_future);
    socket_ = joined.get();
  }
  // The close is run on the strand like the other socket work, and waited for before the members
  // go.
  ~RawPeer() {
    if (socket_) run([](std::shared_ptr<ServerSocket> s) -> asio::awaitable<bool> {
      s->close();
      co_return true;
    }(socket_));
  }

  bool joined() const { return socket_ != nullptr; }

  // Sealing happens on the calling thread, not on the strand, so sends must not overlap.
  bool send(const SessionMessage& m) { return send_raw(*send_->seal(common::encode(m))); }
  // Skips the sealing, which lets a test send bytes that will not open.
  bool send_raw(common::Bytes bytes) {
    return run([](std::shared_ptr<ServerSocket> s, common::Bytes b) -> asio::awaitable<bool> {
      co_return (co_await s->send_binary(std::move(b))).has_value();
    }(socket_, std::move(bytes)));
  }
  bool send_text(std::string text) {
    return run([](std::shared_ptr<ServerSocket> s, std::string t) -> asio::awaitable<bool> {
      co_return (co_await s->send_text(std::move(t))).has_value();
    }(socket_, std::move(text)));
  }
  // The next message from the relay, opened; none when the relay closed or sent something else.
  std::optional<SessionMessage> recv() {
    auto f = asio::co_spawn(
        strand_,
        [](std::shared_ptr<ServerSocket> s) -> asio::awaitable<std::optional<common::Bytes>> {
          auto r = co_await s->recv();
          if (!r || r->kind != core::net::WsPayload::Kind::Binary) co_return std::nullopt;
          co_return std::move(r->binary);
        }(socket_),
        asio::use_future);
    // A timeout also gives none, as do bytes that fail to open or to decode.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
    auto bytes = f.get();
    if (!bytes) return std::nullopt;
    auto plain = recv_->open(*bytes);
    if (!plain) return std::nullopt;
    auto m = common::decode_session_message(*plain);
    if (!m) return std::nullopt;
    return std::move(*m);
  }

 private:
  // False means that the task failed or wasn't done within 20 seconds; get() is reached once the
  // result is ready, so it doesn't block. Never call this from strand_ itself: the task could not
  // start while the caller waits.
  bool run(asio::awaitable<bool> task) {
    auto f = asio::co_spawn(strand_, std::move(task), asio::use_future);
    return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready && f.get();
  }
  asio::strand<asio::thread_pool::executor_type> strand_;
  std::shared_ptr<ServerSocket> socket_;
  // Optional because the constructor body fills them, after it has split the keys and picked the
  // directions.
  std::optional<common::CipherState> send_, recv_;
};

}  // namespace orvel::testing
