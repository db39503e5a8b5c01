// TLS side of the QUIC configurations; for the direct module's own .cpp files only.
#pragma once

#include <gnutls/gnutls.h>

#include <string>

#include "orvel-core/direct/quic.hpp"

namespace orvel::core::direct {

// What a client and a server configuration hold alike; the two stay distinct types so that one
// cannot be passed for the other.
struct QuicConfig {
  gnutls_certificate_credentials_t credentials = nullptr;
  std::string priority;
  std::string alpn{kAlpn};
  QuicSettings transport;
  QuicConfig() = default;
  QuicConfig(const QuicConfig&) = delete;
  QuicConfig& operator=(const QuicConfig&) = delete;
  ~QuicConfig() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

struct ClientConfig : QuicConfig {};
struct ServerConfig : QuicConfig {};

// TLS 1.3 only, the library's default suites and groups; QUIC forbids the compatibility mode.
inline constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";

}  // namespace orvel::core::direct
