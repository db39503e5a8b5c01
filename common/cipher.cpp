/*
 * Seals and opens messages under one key, taking each nonce from a counter that goes up by one
 * after a success and stays put after a failure. Both ends must therefore start from the same
 * counter and handle messages in the same order. The Bytes-returning methods size a buffer and
 * hand over to the _into methods, which do the cryptography and also work in place. No associated
 * data is authenticated.
 */
#include "common/cipher.hpp"

#include <sodium.h>

#include <limits>
#include <memory>

namespace orvel::common {

namespace {
// This counter value is never used for a nonce, so the increment cannot wrap to zero and repeat
// one.
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();
}

std::array<std::uint8_t, 12> cipher_nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  // Counter 0x0102 puts 01 in byte 10 and 02 in byte 11; the other bytes stay zero.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return nonce;
}

// Two states sealing under the same key must not cover the same counter values, as that would
// repeat a nonce.
CipherState::CipherState(const Key32& key, std::uint64_t counter) : key_(key), counter_(counter) { crypto_init(); }

std::expected<std::size_t, CryptoError> CipherState::seal_into(ByteView plaintext, std::span<std::uint8_t> out) {
  if (counter_ == kExhausted) return std::unexpected(CryptoError::CounterExhausted);
  if (plaintext.size() >= kMaxSealPlaintext) return std::unexpected(CryptoError::DecryptFailed);
  // A short output buffer is a caller's mistake, so it throws instead of returning an error,
  // before anything is written.
  if (out.size() < plaintext.size() + kSealOverhead) serializable_failure();
  auto nonce = cipher_nonce(counter_);
  // The tag is written right behind the ciphertext: 5 bytes of plaintext fill out[0..4], the tag
  // fills out[5..20], and 21 is returned.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), out.data() + plaintext.size(), nullptr,
                                                     plaintext.data(), plaintext.size(), nullptr, 0, nullptr,
                                                     nonce.data(), key_.data());
  ++counter_;
  return plaintext.size() + kSealOverhead;
}

std::expected<Bytes, CryptoError> CipherState::seal(ByteView plaintext) {
  // seal_into repeats both checks; making them here first avoids allocating for a refused
  // plaintext.
  if (counter_ == kExhausted) return std::unexpected(CryptoError::CounterExhausted);
  if (plaintext.size() >= kMaxSealPlaintext) return std::unexpected(CryptoError::DecryptFailed);
  Bytes out(plaintext.size() + kSealOverhead);
  ORVEL_TRY(auto n, seal_into(plaintext, out));
  (void)n;
  return out;
}

std::expected<std::size_t, CryptoError> CipherState::open_into(ByteView sealed, std::span<std::uint8_t> out) {
  if (counter_ == kExhausted) return std::unexpected(CryptoError::CounterExhausted);
  // The first test keeps the subtraction from wrapping. Exactly 16 bytes is valid and opens to an
  // empty plaintext.
  if (sealed.size() < kSealOverhead || sealed.size() - kSealOverhead >= kMaxSealPlaintext)
    return std::unexpected(CryptoError::DecryptFailed);
  std::size_t n = sealed.size() - kSealOverhead;
  if (out.size() < n) serializable_failure();
  auto nonce = cipher_nonce(counter_);
  // libsodium checks the tag before it writes any plaintext.
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(), n, sealed.data() + n,
                                                         nullptr, 0, nonce.data(), key_.data()) != 0)
    return std::unexpected(CryptoError::DecryptFailed);
  // A message that fails its tag leaves the counter alone, so the genuine one can still be opened
  // with this nonce.
  ++counter_;
  return n;
}

std::expected<Bytes, CryptoError> CipherState::open(ByteView sealed) {
  if (counter_ == kExhausted) return std::unexpected(CryptoError::CounterExhausted);
  // Needed before sizing the buffer, where a shorter input would wrap to a huge length.
  if (sealed.size() < kSealOverhead) return std::unexpected(CryptoError::DecryptFailed);
  Bytes out(sealed.size() - kSealOverhead);
  ORVEL_TRY(auto n, open_into(sealed, out));
  (void)n;
  return out;
}

}  // namespace orvel::common
