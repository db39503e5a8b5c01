// The server a Point is enrolled with.
#pragma once

#include <cstdint>
#include <string>

namespace orvel::core::store {

struct ServerEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool plaintext = false;  // true: WebSocket and HTTP without TLS
  bool operator==(const ServerEndpoint&) const = default;
};

}  // namespace orvel::core::store
