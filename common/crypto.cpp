/*
 * Turns libsodium and libargon2 calls into the types and error codes of crypto.hpp. Random bytes
 * and building a signing key from a seed run crypto_init themselves; hashing, HMAC, signing,
 * verification and X25519 do not. Key derivation goes from hkdf_extract to hkdf_expand, and hkdf
 * joins the two. HMAC states are wiped once their result is out, and failures in verification, key
 * agreement and password hashing come back as a CryptoError.
 */
#include "common/crypto.hpp"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvel::common {

std::string_view describe(CryptoError error) {
  switch (error) {
    case CryptoError::InvalidPublicKey: return "invalid public key";
    case CryptoError::BadSignature: return "signature verification failed";
    case CryptoError::DecryptFailed: return "decryption failed";
    case CryptoError::CounterExhausted: return "message counter exhausted";
    case CryptoError::PasswordHashing: return "password hashing failed";
  }
  // Reached when the value is none of the enumerators. With no default case, the compiler can warn
  // about an enumerator left out above.
  return "crypto error";
}

void crypto_init() {
  // The static initialiser runs once even when several threads arrive together. sodium_init
  // returns 1 if the library was already set up, so just a negative value is a failure.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

void secure_wipe(void* data, std::size_t size) {
  // An empty vector may hand over a null pointer, so a zero size stops here.
  if (size != 0) sodium_memzero(data, size);
}

void random_bytes(std::span<std::uint8_t> out) {
  crypto_init();
  randombytes_buf(out.data(), out.size());
}

bool equal_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void SecretBytes::append(ByteView more) {
  // Grows by hand because a reallocating vector would free its old buffer with the secret still in
  // it. With 30 bytes in a capacity of 32, adding 10 reserves max(40, 64) = 64, copies, wipes the
  // old buffer and swaps. `more` must not view this object's own bytes, as growth drops them
  // before the insert.
  if (bytes_.size() + more.size() > bytes_.capacity()) {
    std::vector<std::uint8_t> grown;
    grown.reserve(std::max(bytes_.size() + more.size(), 2 * bytes_.capacity()));
    grown.assign(bytes_.begin(), bytes_.end());
    wipe();
    bytes_.swap(grown);
  }
  bytes_.insert(bytes_.end(), more.begin(), more.end());
}

Digest sha256(ByteView data) {
  Digest out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Digest hmac_sha256(ByteView key, ByteView data) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Digest out;
  crypto_auth_hmacsha256_final(&st, out.data());
  secure_wipe(&st, sizeof st);
  return out;
}

Key32 hkdf_extract(ByteView salt, ByteView ikm) {
  static const std::array<std::uint8_t, 32> zeros{};
  ByteView s = salt.empty() ? ByteView(zeros) : salt;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, s.data(), s.size());
  crypto_auth_hmacsha256_update(&st, ikm.data(), ikm.size());
  Key32 prk;
  crypto_auth_hmacsha256_final(&st, prk.data());
  secure_wipe(&st, sizeof st);
  return prk;
}

void hkdf_expand(const Key32& prk, ByteView info, std::span<std::uint8_t> out) {
  // The block counter is a single byte: 255 blocks of 32 bytes, or 8160 bytes, is as far as it
  // goes before wrapping to 0.
  if (out.empty() || out.size() > 255 * 32) serializable_failure();
  Key32 block;
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, prk.data(), prk.size());
    // The first block has no predecessor to chain from. For 42 bytes, counter 1 yields 32 and
    // counter 2, fed with block 1, yields the last 10.
    if (counter > 1) crypto_auth_hmacsha256_update(&st, block.data(), block.size());
    crypto_auth_hmacsha256_update(&st, info.data(), info.size());
    crypto_auth_hmacsha256_update(&st, &counter, 1);
    crypto_auth_hmacsha256_final(&st, block.data());
    secure_wipe(&st, sizeof st);
    std::size_t n = std::min<std::size_t>(32, out.size() - done);
    std::memcpy(out.data() + done, block.data(), n);
    done += n;
  }
}

SecretBytes hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t length) {
  SecretBytes out(length);
  // The extracted key is a temporary that lives through the expansion and then wipes itself. A
  // length of 0 is refused there.
  hkdf_expand(hkdf_extract(salt, ikm), info, out.span());
  return out;
}

SigningKey SigningKey::generate() { return from_seed(Secret<32>::random()); }

SigningKey SigningKey::from_seed(const Secret<32>& seed) {
  crypto_init();
  SigningKey key;
  crypto_sign_ed25519_seed_keypair(key.public_.data(), key.secret_.data(), seed.data());
  return key;
}

// libsodium's 64-byte secret key starts with the seed, so from_seed on this result rebuilds the
// same key pair.
Secret<32> SigningKey::seed() const { return Secret<32>(ByteView(secret_.data(), 32)); }

Signature SigningKey::sign(ByteView message) const {
  Signature sig;
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

std::expected<void, CryptoError> verify_signature(const PublicKey& key, ByteView message, const Signature& sig) {
  if (crypto_sign_ed25519_verify_detached(sig.data(), message.data(), message.size(), key.data()) != 0)
    return std::unexpected(CryptoError::BadSignature);
  return {};
}

void x25519_clamp(Secret<32>& secret) {
  // Clears the low three bits and bit 255 and sets bit 254. With all bytes 0xFF, byte 0 becomes
  // 0xF8 and byte 31 becomes 0x7F; clamping again changes nothing.
  secret[0] &= 248;
  secret[31] &= 127;
  secret[31] |= 64;
}

PublicKey x25519_public(const Secret<32>& secret) {
  PublicKey out;
  crypto_scalarmult_curve25519_base(out.data(), secret.data());
  return out;
}

std::expected<Key32, CryptoError> x25519_shared(const Secret<32>& secret, const PublicKey& peer) {
  Key32 shared;
  // libsodium refuses (and we with it) a result of all zeros: the peer sent a low-order point.
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), peer.data()) != 0 ||
      sodium_is_zero(shared.data(), shared.size()))
    return std::unexpected(CryptoError::InvalidPublicKey);
  return shared;
}

std::expected<Key32, CryptoError> hash_password(std::string_view password, const PasswordParams& params) {
  // Checked first, so that out-of-range costs are refused before Argon2 spends memory or time on
  // them.
  if (!params.within_bounds()) return std::unexpected(CryptoError::PasswordHashing);
  Key32 out;
  int rc = argon2id_hash_raw(params.t_cost, params.m_cost, params.p_cost, password.data(), password.size(),
                             params.salt.data(), params.salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return std::unexpected(CryptoError::PasswordHashing);
  return out;
}

}  // namespace orvel::common
