// Joining the server's relay for one session.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "orvel-core/net/net.hpp"
#include "orvel-core/peer/error.hpp"

namespace orvel::core::peer {

inline constexpr std::string_view kRelayPath = "/orvel/v1/relay";
inline constexpr std::size_t kMaxRelayMessage = 8 * 1024 * 1024;

// The first message on the relay: {"session_id":N,"token":"<base64>"}.
std::string join_text(std::uint64_t session_id, const std::array<std::uint8_t, 32>& token);

Task<PeerResult<ServerSocket>> join_relay(net::NetConfig config, net::ServerEndpoint endpoint, std::uint64_t session_id,
                                          std::array<std::uint8_t, 32> token);

}  // namespace orvel::core::peer
