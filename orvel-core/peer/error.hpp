// The error of a session with a peer, from the relay join to the end of the handshake.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "common/peer_handshake.hpp"
#include "orvel-core/net/net.hpp"

namespace orvel::core::peer {

using net::ConnectionError;
using net::ServerSocket;
template <class T>
using Task = boost::asio::awaitable<T>;

class PeerError {
 public:
  struct Net {
    ConnectionError error;
  };
  struct Handshake {
    common::HandshakeError error;
  };
  struct Timeout {};
  struct Decrypt {};
  using Value = std::variant<Net, Handshake, Timeout, Decrypt>;

  PeerError(Value v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Value value;

  std::string text() const;
  explicit operator std::string() && { return text(); }
};

template <class T>
using PeerResult = std::expected<T, PeerError>;

}  // namespace orvel::core::peer
