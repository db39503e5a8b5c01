/*
 * Opens a socket to the relay path and sends the session's join text as the first message. The
 * socket is handed over only once that send has succeeded; a failure at either step comes back as
 * a Net error.
 */
#include "orvel-core/peer/relay.hpp"

#include "common/json.hpp"

namespace orvel::core::peer {

std::string join_text(std::uint64_t session_id, const std::array<std::uint8_t, 32>& token) {
  // Plain concatenation gives valid JSON here, since the id is digits and base64 has no character
  // that needs escaping.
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

}  // namespace orvel::core::peer
