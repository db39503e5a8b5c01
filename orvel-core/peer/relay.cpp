#include "orvel-core/peer/relay.hpp"


#include "common/json.hpp"

namespace orvel::core::peer {

namespace asio = boost::asio;

std::string PeerError::text() const {
  struct Visitor {
    std::string operator()(const Net& n) const { return n.error.text(); }
    std::string operator()(const Handshake& h) const { return h.error.text(); }
    std::string operator()(const Timeout&) const { return "the other side took too long"; }
    std::string operator()(const Decrypt&) const { return "the session data could not be decrypted"; }
  };
  return std::visit(Visitor{}, value);
}

std::string join_text(std::uint64_t session_id, const std::array<std::uint8_t, 32>& token) {
  return "{\"session_id\":" + std::to_string(session_id) + ",\"token\":\"" +
         common::json::base64_encode({token.data(), token.size()}) + "\"}";
}

Task<PeerResult<ServerSocket>> join_relay(net::NetConfig config, net::ServerEndpoint endpoint, std::uint64_t session_id,
                                          std::array<std::uint8_t, 32> token) {
  auto path = std::string(kRelayPath);
  auto socket = co_await net::connect(std::move(config), std::move(endpoint), std::move(path), kMaxRelayMessage);
  if (!socket) co_return std::unexpected(PeerError{PeerError::Net{socket.error()}});
  auto text = join_text(session_id, token);
  auto sent = co_await socket->send_text(std::move(text));
  if (!sent) co_return std::unexpected(PeerError{PeerError::Net{sent.error()}});
  co_return std::move(*socket);
}

Task<PeerResult<common::HandshakeMessage>> recv_handshake(ServerSocket& socket, std::chrono::milliseconds limit) {
  // On expiry the socket is dropped under the read: a read the server holds up cannot outlast
  // the limit, and the session ends with the socket anyway.
  auto got = co_await net::recv_within(socket, limit);
  if (!got && got.error().kind() == ConnectionError::Kind::Timeout)
    co_return std::unexpected(PeerError{PeerError::Timeout{}});
  if (!got) co_return std::unexpected(PeerError{PeerError::Net{got.error()}});
  if (got->kind == net::WsPayload::Kind::Text)
    co_return std::unexpected(PeerError{PeerError::Net{ConnectionError::protocol()}});
  auto message = common::HandshakeMessage::decode(got->binary);
  if (!message)
    co_return std::unexpected(
        PeerError{PeerError::Handshake{common::HandshakeError::of(common::HandshakeError::Kind::Malformed)}});
  co_return std::move(*message);
}

Task<PeerResult<void>> send_handshake(ServerSocket& socket, const common::HandshakeMessage& message) {
  auto bytes = message.encode();
  auto sent = co_await socket.send_binary(std::move(bytes));
  if (!sent) co_return std::unexpected(PeerError{PeerError::Net{sent.error()}});
  co_return PeerResult<void>{};
}

Task<ViewerChoice> wait_viewer_choice(async::Receiver<ipc::ViewerToService>& viewer, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return ViewerChoice{ViewerChoice::TimedOut{}};
    auto m = co_await viewer.receive_within(left);
    if (!m) {
      if (m.error() == async::RecvError::Closed) co_return ViewerChoice{ViewerChoice::ViewerGone{}};
      if (m.error() == async::RecvError::TimedOut) co_return ViewerChoice{ViewerChoice::TimedOut{}};
      continue;
    }
    if (auto* choose = m->get_if<ipc::ViewerToService::Choose>()) {
      ViewerChoice::Chosen chosen{choose->method, choose->password};
      co_return ViewerChoice{std::move(chosen)};
    }
    if (m->is<ipc::ViewerToService::Close>()) co_return ViewerChoice{ViewerChoice::ViewerGone{}};
    // a session message before the choice: discarded
  }
}

std::optional<std::uint32_t> FailureLockout::locked_for(std::uint32_t id) {
  std::lock_guard lk(mutex_);
  auto it = table_.find(id);
  if (it == table_.end() || !it->second.locked_until) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  if (now >= *it->second.locked_until) {
    table_.erase(it);
    return std::nullopt;
  }
  auto left = std::chrono::duration_cast<std::chrono::seconds>(*it->second.locked_until - now).count();
  return static_cast<std::uint32_t>(std::max<std::int64_t>(1, left));
}

std::uint32_t FailureLockout::record_failure(std::uint32_t id) {
  std::lock_guard lk(mutex_);
  auto& a = table_[id];
  a.failures += 1;
  if (a.failures >= config_.threshold) {
    a.locked_until = std::chrono::steady_clock::now() + config_.duration;
    return 0;
  }
  return config_.threshold - a.failures;
}

void FailureLockout::clear(std::uint32_t id) {
  std::lock_guard lk(mutex_);
  table_.erase(id);
}

}  // namespace orvel::core::peer
