/*
 * Pairs WebSocket connections by session and passes messages between them, and separately answers
 * UDP probes with the sender's address. Each relay connection runs serve, which checks the first
 * message against the join texts stored by allow, takes a place in the Session and then forwards
 * until a read fails. The maps and counters in State are guarded by its mutex, while the fault
 * flags are atomics read without it. ProbePort shares none of this: listen starts a receive loop
 * that lasts until its socket is closed.
 */
#include "testserver/relay.hpp"

#include <atomic>
#include <deque>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/json.hpp"
#include "common/probe.hpp"

namespace orvel::testserver {

namespace asio = boost::asio;

// allow stores this string and serve looks for an identical one, so the field order and the
// absence of spaces matter.
std::string relay_join_text(std::uint64_t session_id, const std::array<std::uint8_t, 32>& token) {
  return "{\"session_id\":" + std::to_string(session_id) + ",\"token\":\"" +
         common::json::base64_encode({token.data(), token.size()}) + "\"}";
}

namespace {

// The session id of a join text, when the text has the join's exact shape.
std::optional<std::uint64_t> join_session(const std::string& text) {
  constexpr std::string_view head = "{\"session_id\":";
  if (text.rfind(head, 0) != 0) return std::nullopt;
  std::size_t i = head.size();
  std::uint64_t id = 0;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Checked before multiplying, so the sum cannot wrap: the limit is 1844674407370955160, and
    // ten times that plus 9 still fits in 64 bits.
    if (id > (UINT64_MAX - 9) / 10) return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++i;
    ++digits;
  }
  // std::to_string writes no leading zeros, so "0" passes and "07" does not. The text after the
  // digits is not examined here; the exact lookup in serve covers it.
  if (digits == 0 || (digits > 1 && text[head.size()] == '0')) return std::nullopt;
  return id;
}

}  // namespace

// Shared by the Relay, its route and the running serve coroutines, so it lives until the last of
// them lets go.
struct Relay::State {
  mutable std::mutex mutex;
  std::map<std::uint64_t, std::set<std::string>> allowed;  // session -> unused join texts
  struct Session {
    std::optional<WsConn> first;
    std::deque<WsMessage> held;  // from the first side, until the second joins
    std::optional<WsConn> second;
  };
  std::map<std::uint64_t, std::shared_ptr<Session>> sessions;
  std::size_t paired = 0;
  std::size_t forwarded = 0;
  RelayFaults faults;
};

namespace {

// Only queues the message and does not suspend, which allows calling it with the mutex held.
void forward(WsConn& to, WsMessage message) {
  if (message.binary)
    to.queue_binary(std::move(message.data));
  else
    to.queue_text(std::move(message.data));
}

Task<void> serve(std::shared_ptr<Relay::State> state, HttpExchange& exchange) {
  auto ws = co_await exchange.accept_websocket(kRelayMaxMessage);
  if (!ws) co_return;
  auto first = co_await ws->read();
  if (!first || first->binary) {
    ws->drop();
    co_return;
  }
  if (state->faults.close_and_hold) {
    co_await ws->close_and_hold();
    co_return;
  }
  auto id = join_session(first->data);
  std::shared_ptr<Relay::State::Session> session;
  bool is_second = false;
  {
    std::lock_guard lk(state->mutex);
    // A text without a usable id is refused just like an unknown session. Lookup and erase happen
    // under one lock, so two connections presenting the same text cannot both be admitted.
    auto it = id ? state->allowed.find(*id) : state->allowed.end();
    if (it == state->allowed.end() || it->second.erase(first->data) == 0) {
      ws->queue_close();  // an unknown or used token
      co_return;
    }
    auto& s = state->sessions[*id];
    if (!s) s = std::make_shared<Relay::State::Session>();
    // Keeps the Session alive for this coroutine after the other side has erased it from the map.
    session = s;
    if (!session->first) {
      session->first = *ws;
    } else if (!session->second) {
      session->second = *ws;
      is_second = true;
      ++state->paired;
      // Held messages go out under the same lock that sets second, so a newer message from the
      // first side cannot overtake them.
      for (auto& m : session->held) forward(*session->second, std::move(m));
      state->forwarded += session->held.size();
      session->held.clear();
    } else {
      // A third join for the session: its token was valid and is now used up, but both places are
      // taken.
      ws->drop();
      co_return;
    }
  }
  // Everything this side sends goes to the other one, or waits for it.
  for (;;) {
    auto message = co_await ws->read();
    if (message && state->faults.close_and_hold) {
      co_await ws->close_and_hold();
      // Replacing the message with an error sends both faults through the ordinary ending below,
      // which closes the other side and erases the session.
      message = std::unexpected(std::string("closed"));
    }
    if (message && state->faults.silent) {
      co_await ws->go_silent();
      message = std::unexpected(std::string("closed"));
    }
    std::optional<WsConn> receiver;
    {
      std::lock_guard lk(state->mutex);
      // Looked up anew for each message, because the second side may join between two reads.
      auto& other = is_second ? session->first : session->second;
      if (!message) {
        if (other && other->is_open()) other->queue_close();
        state->sessions.erase(*id);
        break;
      }
      if (other) {
        forward(*other, std::move(*message));
        ++state->forwarded;
        // Copied so that the wait for the queue to drain happens after the lock is released;
        // suspending with the mutex held would block the other connections.
        receiver = *other;
      } else {
        session->held.push_back(std::move(*message));
      }
    }
    // Reads no further while the other side is behind: back-pressure instead of a growing queue.
    if (receiver) co_await receiver->drained(kRelayQueue);
  }
}

}  // namespace

Relay::Relay(HttpServer& server) : state_(std::make_shared<State>()) {
  // Captures the state rather than the Relay, so the handler stays valid after the Relay is
  // destroyed.
  server.route(std::string(kRelayPath), [state = state_](HttpExchange& exchange) { return serve(state, exchange); });
}

Relay::~Relay() = default;

void Relay::forget_sessions() {
  std::lock_guard lk(state_->mutex);
  state_->sessions.clear();
}

void Relay::allow(std::uint64_t session_id, const std::array<std::uint8_t, 32>& token) {
  std::lock_guard lk(state_->mutex);
  // The set keeps one copy, so allowing the same token again before it is used does not admit a
  // second join.
  state_->allowed[session_id].insert(relay_join_text(session_id, token));
}

// Leaves the sessions in the map; serve erases them when its read fails.
void Relay::drop_all(bool reset) {
  std::lock_guard lk(state_->mutex);
  for (auto& [_, s] : state_->sessions) {
    for (auto* side : {&s->first, &s->second}) {
      if (!*side) continue;
      if (reset) (*side)->reset();
      else (*side)->drop();
    }
  }
}

std::size_t Relay::forwarded() const {
  std::lock_guard lk(state_->mutex);
  return state_->forwarded;
}

RelayFaults& Relay::faults() { return state_->faults; }

std::size_t Relay::paired() const {
  std::lock_guard lk(state_->mutex);
  return state_->paired;
}

struct ProbePort::Impl : std::enable_shared_from_this<ProbePort::Impl> {
  Impl(asio::any_io_executor ex, std::string addr) : socket(ex), address(std::move(addr)) {}
  asio::ip::udp::socket socket;
  std::string address;
  std::atomic<std::size_t> requests{0};

  Task<void> run() {
    // Keeps Impl alive while the loop runs, even after the ProbePort is gone.
    auto self = shared_from_this();
    std::array<std::uint8_t, 512> buf;
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      auto n = co_await socket.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      // Only cancellation or a closed socket ends the loop; after other receive errors it goes on
      // to the next datagram.
      if (ec == asio::error::operation_aborted || !socket.is_open()) co_return;
      if (ec) continue;
      auto request = common::ProbeRequest::decode({buf.data(), n});
      if (!request) continue;
      // Counted before the reply is sent, so a test that has received the answer already sees it
      // in requests(). Undecodable datagrams are neither counted nor answered.
      ++requests;
      common::ProbeReply reply;
      reply.probe_id = request->probe_id;
      auto a = from.address();
      if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        reply.addr = common::SocketAddress::ipv4({b[0], b[1], b[2], b[3]}, from.port());
      } else {
        auto b = a.to_v6().to_bytes();
        std::array<std::uint8_t, 16> o{};
        std::copy(b.begin(), b.end(), o.begin());
        reply.addr = common::SocketAddress::ipv6(o, from.port());
      }
      auto bytes = reply.encode();
      socket.send_to(asio::buffer(bytes), from, 0, ec);
    }
  }
};

ProbePort::ProbePort(asio::any_io_executor executor, std::string address)
    : impl_(std::make_shared<Impl>(executor, std::move(address))) {}

// The posted handler holds its own reference, so the socket still exists when the close runs. That
// close aborts the pending receive and ends the loop.
ProbePort::~ProbePort() {
  // Closed on the server's own thread, where the receive loop runs.
  asio::post(impl_->socket.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->socket.close(ec);
  });
}

std::expected<std::uint16_t, std::string> ProbePort::listen() {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(impl_->address, ec);
  if (ec) return std::unexpected(ec.message());
  asio::ip::udp::endpoint ep(addr, 0);
  impl_->socket.open(ep.protocol(), ec);
  // Port 0 lets the system choose, and the chosen port is returned below. Bind is skipped when
  // open failed, so the next check reports either error.
  if (!ec) impl_->socket.bind(ep, ec);
  if (ec) return std::unexpected(ec.message());
  asio::co_spawn(impl_->socket.get_executor(), impl_->run(), asio::detached);
  return impl_->socket.local_endpoint().port();
}

std::size_t ProbePort::requests() const { return impl_->requests; }

}  // namespace orvel::testserver
