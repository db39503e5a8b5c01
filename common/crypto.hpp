// Cryptographic building blocks on libsodium and libargon2: secrets that wipe themselves,
// hashes, HKDF-SHA256, Ed25519 identities, X25519 and the Argon2id password hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "common/auth.hpp"
#include "common/compact.hpp"

namespace orvel::common {

enum class CryptoError { InvalidPublicKey, BadSignature, DecryptFailed, CounterExhausted, PasswordHashing };

// "invalid public key", "signature verification failed", "decryption failed",
// "message counter exhausted", "password hashing failed"
std::string_view describe(CryptoError error);

// Initialises libsodium once (random source, fastest implementations); cheap after the first call.
void crypto_init();

// Overwrites memory with zeros in a way the compiler cannot drop.
void secure_wipe(void* data, std::size_t size);
inline void secure_wipe(std::span<std::uint8_t> data) { secure_wipe(data.data(), data.size()); }

void random_bytes(std::span<std::uint8_t> out);

// Constant-time comparison of two equally long byte strings; false when the lengths differ.
bool equal_constant_time(ByteView a, ByteView b);

// A fixed-size secret that is wiped when it is dropped or moved from.
template <std::size_t N>
class Secret {
 public:
  Secret() = default;
  explicit Secret(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}
  explicit Secret(ByteView bytes) {
    if (bytes.size() != N) serializable_failure();
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~Secret() { wipe(); }

  static Secret random() {
    Secret s;
    random_bytes(s.bytes_);
    return s;
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  ByteView view() const { return ByteView(bytes_.data(), N); }
  const std::array<std::uint8_t, N>& array() const { return bytes_; }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  void wipe() { secure_wipe(bytes_.data(), N); }

  // Constant time.
  bool operator==(const Secret& other) const { return equal_constant_time(view(), other.view()); }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

// A secret byte string of any length, wiped when it is dropped.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  // Appends without leaving a copy behind in a dropped buffer.
  void append(ByteView more);

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  ByteView view() const { return ByteView(bytes_.data(), bytes_.size()); }
  std::span<std::uint8_t> span() { return bytes_; }
  void wipe() { secure_wipe(bytes_.data(), bytes_.size()); }

 private:
  std::vector<std::uint8_t> bytes_;
};

using Key32 = Secret<32>;
using Digest = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

Digest sha256(ByteView data);
Digest hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869). An empty salt stands for 32 zero bytes.
Key32 hkdf_extract(ByteView salt, ByteView ikm);
// `out` may be 1 to 255 * 32 bytes long.
void hkdf_expand(const Key32& prk, ByteView info, std::span<std::uint8_t> out);
SecretBytes hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length);

// An Ed25519 identity key. The 32-byte seed is what a Point stores.
class SigningKey {
 public:
  static SigningKey generate();
  static SigningKey from_seed(const Secret<32>& seed);

  const PublicKey& public_key() const { return public_; }
  Secret<32> seed() const;
  Signature sign(ByteView message) const;

 private:
  SigningKey() = default;
  Secret<64> secret_;  // seed followed by the public key
  PublicKey public_{};
};

// RFC 8032 verification; a public key that is not a valid point fails too.
std::expected<void, CryptoError> verify_signature(const PublicKey& key, ByteView message, const Signature& sig);

// X25519. `x25519_clamp` applies the RFC 7748 bit clamping to a secret in place.
void x25519_clamp(Secret<32>& secret);
PublicKey x25519_public(const Secret<32>& secret);
// A peer key of low order gives an all-zero secret, which no honest peer produces.
std::expected<Key32, CryptoError> x25519_shared(const Secret<32>& secret, const PublicKey& peer);

// Argon2id version 0x13 with 32 output bytes over the password's UTF-8 bytes. Expensive
// (tens of MiB, many milliseconds): callers on an async runtime run it on a blocking pool.
std::expected<Key32, CryptoError> hash_password(std::string_view password, const PasswordParams& params);

}  // namespace orvel::common
