#include "orvel-core/peer/handshake_io.hpp"

namespace orvel::core::peer {

Task<PeerResult<common::HandshakeMessage>> recv_handshake(net::ServerSocket& socket, std::chrono::milliseconds limit) {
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

Task<PeerResult<void>> send_handshake(net::ServerSocket& socket, const common::HandshakeMessage& message) {
  auto bytes = message.encode();
  auto sent = co_await socket.send_binary(std::move(bytes));
  if (!sent) co_return std::unexpected(PeerError{PeerError::Net{sent.error()}});
  co_return PeerResult<void>{};
}

}  // namespace orvel::core::peer
