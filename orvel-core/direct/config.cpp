/*
 * Prepares the TLS credentials and transport settings for the two ends of a direct QUIC link. The
 * client end accepts whatever certificate it is shown, and each call for the server end makes a
 * new key and a self-signed certificate. TLS therefore does not tell who the peer is; the sealed
 * greeting exchanged in link.cpp does that. Any GnuTLS failure returns at once as an IoError with
 * the library's text, and a finished configuration is handed out as shared and const.
 */
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <ctime>

#include <fmt/format.h>

#include "orvel-core/direct/tls.hpp"

namespace orvel::core::direct {

namespace {

std::unexpected<IoError> tls_error(int rv) { return io_error(gnutls_strerror(rv)); }

// Accepts every server certificate; GnuTLS still checks the handshake signature against the
// certificate the server presented, with its own TLS 1.3 signature rules.
int any_certificate(gnutls_session_t) { return 0; }

// Owns the two handles while server_config runs. A null member was never initialised and is
// skipped, so a return after any step frees just what exists.
struct X509 {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  ~X509() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

}  // namespace

QuicSettings transport_config() { return QuicSettings{}; }

std::string client_verifier_name() { return fmt::format("AnyCertificate(GnuTLS {})", kPriority); }

IoResult<std::shared_ptr<const ClientConfig>> client_config() { return client_config(transport_config()); }

IoResult<std::shared_ptr<const ClientConfig>> client_config(const QuicSettings& transport) {
  auto config = std::make_shared<ClientConfig>();
  if (int rv = gnutls_certificate_allocate_credentials(&config->credentials); rv < 0) return tls_error(rv);
  gnutls_certificate_set_verify_function(config->credentials, any_certificate);
  const char* err = nullptr;
  // Parsed only to report a bad priority string now and not at the first connection; the result is
  // discarded and the configuration keeps the string.
  gnutls_priority_t probe;
  if (int rv = gnutls_priority_init(&probe, kPriority, &err); rv < 0) return tls_error(rv);
  gnutls_priority_deinit(probe);
  config->priority = kPriority;
  config->transport = transport;
  return std::shared_ptr<const ClientConfig>(std::move(config));
}

IoResult<std::shared_ptr<const ServerConfig>> server_config() { return server_config(ServerOptions{}); }

IoResult<std::shared_ptr<const ServerConfig>> server_config(const ServerOptions& options) {
  X509 x;
  int rv = gnutls_x509_privkey_init(&x.key);
  // Each step runs only if the one before succeeded, so the single check below covers all three.
  if (rv >= 0)
    rv = gnutls_x509_privkey_generate(x.key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv >= 0) rv = gnutls_x509_crt_init(&x.crt);
  if (rv < 0) return tls_error(rv);

  // Random bytes give each certificate its own serial. DER integers are signed, so the top bit is
  // cleared: a first byte of 0x9c becomes 0x1c.
  unsigned char serial[16];
  if ((rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial)) < 0) return tls_error(rv);
  serial[0] &= 0x7f;  // a positive number
  std::time_t now = std::time(nullptr);
  // Normally valid from an hour ago, which tolerates a peer clock running slightly behind, for 30
  // days ahead. The expired variant ran from three days ago until yesterday.
  std::time_t begins = options.expired ? now - 3 * 86400 : now - 3600;
  std::time_t ends = options.expired ? now - 86400 : now + 30 * 86400;
  const auto& name = options.dns_name;
  // Signing must stay last, since the signature covers the fields set before it. The certificate
  // is its own issuer.
  if ((rv = gnutls_x509_crt_set_version(x.crt, 3)) < 0 || (rv = gnutls_x509_crt_set_serial(x.crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(x.crt, begins)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(x.crt, ends)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(x.crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(), name.size())) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(x.crt, GNUTLS_SAN_DNSNAME, name.data(), name.size(), GNUTLS_FSAN_SET)) < 0 ||
      (rv = gnutls_x509_crt_set_key(x.crt, x.key)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(x.crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rv = gnutls_x509_crt_sign2(x.crt, x.crt, x.key, GNUTLS_DIG_SHA256, 0)) < 0)
    return tls_error(rv);

  auto config = std::make_shared<ServerConfig>();
  if ((rv = gnutls_certificate_allocate_credentials(&config->credentials)) < 0) return tls_error(rv);
  // GnuTLS keeps its own copy of the certificate and key, so x may free its handles on return.
  if ((rv = gnutls_certificate_set_x509_key(config->credentials, &x.crt, 1, x.key)) < 0) return tls_error(rv);
  config->priority = kPriority;
  config->alpn = options.alpn;
  config->transport = options.transport;
  return std::shared_ptr<const ServerConfig>(std::move(config));
}

}  // namespace orvel::core::direct
