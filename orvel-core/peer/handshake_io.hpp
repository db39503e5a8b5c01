// The peer handshake's messages on a joined relay socket, with their limits and error mapping.
#pragma once

#include <chrono>

#include "common/handshake.hpp"
#include "orvel-core/net/net.hpp"
#include "orvel-core/peer/error.hpp"

namespace orvel::core::peer {

// The next handshake message within `limit`; on expiry the socket is dropped.
Task<PeerResult<common::HandshakeMessage>> recv_handshake(net::ServerSocket& socket, std::chrono::milliseconds limit);
Task<PeerResult<void>> send_handshake(net::ServerSocket& socket, const common::HandshakeMessage& message);

}  // namespace orvel::core::peer
