// TLS side of the QUIC configurations; for the direct module's own .cpp files only.
#pragma once

#include <gnutls/gnutls.h>

#include <string>

#include "orvel-core/direct/quic.hpp"

namespace orvel::core::direct {

struct ClientConfig {
  gnutls_certificate_credentials_t credentials = nullptr;
  std::string priority;
  std::string alpn{kAlpn};
  TransportConfig transport;
  ClientConfig() = default;
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;
  ~ClientConfig() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

struct ServerConfig {
  gnutls_certificate_credentials_t credentials = nullptr;
  std::string priority;
  std::string alpn;
  TransportConfig transport;
  ServerConfig() = default;
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;
  ~ServerConfig() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
};

// TLS 1.3 only, the library's default suites and groups; QUIC forbids the compatibility mode.
inline constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";

}  // namespace orvel::core::direct
