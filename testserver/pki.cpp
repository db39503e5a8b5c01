/*
 * Creates a self-signed CA and a server certificate issued by it, all in memory, then writes them
 * and the server's key as three PEM files. make_cert fills in the basic fields and add_ext
 * attaches extensions; signing comes last because the signature covers both. Own frees the OpenSSL
 * objects on each return path, and failures come back as text. The CA's private key is not written
 * out, so the files alone cannot issue another certificate.
 */
#include "testserver/pki.hpp"

#include <cstdio>
#include <memory>

#include <boost/asio/ip/address.hpp>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orvel::testserver {
namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* p) const { std::fclose(p); }
};
template <class T>
using Own = std::unique_ptr<T, Free>;

// Takes the oldest entry off this thread's OpenSSL error queue, which is the first failure
// recorded there.
std::string openssl_error(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The certificate needs its public key before this is called, since the "hash" key identifier is
// computed from it. X509_add_ext stores a copy, so the local extension is freed whether or not
// adding succeeds.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Returns an unsigned certificate. A null issuer makes it self-issued: its own subject name is
// copied in as the issuer name.
Own<X509> make_cert(EVP_PKEY* key, const char* cn, X509* issuer, long serial) {
  Own<X509> cert(X509_new());
  // Version numbers count from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

// The deleter closes the file on return, and the writer is not run when opening failed. An
// existing file is overwritten.
bool write_pem(const std::filesystem::path& path, auto&& writer) {
  Own<FILE> f(std::fopen(path.c_str(), "w"));
  return f && writer(f.get());
}

}  // namespace

std::expected<TestPki, std::string> make_test_pki(const std::filesystem::path& dir,
                                                  const std::vector<std::string>& names,
                                                  const std::string& prefix, ServerKey key_kind) {
  Own<EVP_PKEY> ca_key(EVP_EC_gen("P-256"));
  Own<EVP_PKEY> server_key(key_kind == ServerKey::P256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048));
  if (!ca_key || !server_key) return std::unexpected(openssl_error("key generation"));

  // A name of its own, so that another test CA in the trust store is not taken for this one.
  unsigned char tag[6];
  RAND_bytes(tag, sizeof tag);
  std::string ca_name = "Vantorelle test CA " + prefix + " ";
  // Two hex digits for each byte, high half first: 0xa7 becomes "a7", so the six bytes add twelve
  // characters.
  for (unsigned char b : tag) ca_name += "0123456789abcdef"[b >> 4], ca_name += "0123456789abcdef"[b & 15];
  auto ca = make_cert(ca_key.get(), ca_name.c_str(), nullptr, 1);
  // The chain stops at the first failure, so signing happens only with the extensions in place.
  // X509_sign returns the signature's length, hence the test against zero.
  if (!add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0)
    return std::unexpected(openssl_error("CA certificate"));

  std::string san;
  for (const auto& n : names) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(n, ec);
    if (!san.empty()) san += ",";
    san += (ec ? "DNS:" : "IP:") + n;
  }
  auto server = make_cert(server_key.get(), names.empty() ? "localhost" : names.front().c_str(), ca.get(),
                          2);
  if (!add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      (!san.empty() && !add_ext(server.get(), ca.get(), NID_subject_alt_name, san)) ||
      X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0)
    return std::unexpected(openssl_error("server certificate"));

  TestPki pki{dir / (prefix + "-ca.pem"), dir / (prefix + "-server.pem"), dir / (prefix + "-server-key.pem")};
  if (!write_pem(pki.ca_cert, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; }) ||
      !write_pem(pki.server_cert,
                 [&](FILE* f) { return PEM_write_X509(f, server.get()) == 1 && PEM_write_X509(f, ca.get()) == 1; }) ||
      !write_pem(pki.server_key, [&](FILE* f) {
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
      }))
    return std::unexpected("cannot write the certificate files in " + dir.string());
  return pki;
}

}  // namespace orvel::testserver
