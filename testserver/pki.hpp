// A throw-away certificate authority and server certificate for TLS on loopback.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace orvel::testserver {

struct TestPki {
  std::filesystem::path ca_cert;      // PEM; point SSL_CERT_FILE here to trust it
  std::filesystem::path server_cert;  // PEM chain: server certificate, then the CA
  std::filesystem::path server_key;   // PEM, unencrypted
};

enum class ServerKey { P256, Rsa2048 };

// Writes a fresh P-256 CA and a server certificate for `names` (DNS names or IP addresses)
// into `dir`. The files are named with `prefix` so several sets can share a folder.
std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& dir,
                                                  const std::vector<std::string>& names,
                                                  const std::string& prefix = "test",
                                                  ServerKey server_key = ServerKey::P256);

}  // namespace orvel::testserver
