// One direction's sealing state of a session: ChaCha20-Poly1305 (IETF) with a counter nonce.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "common/compact.hpp"
#include "common/crypto.hpp"

namespace orvel::common {

inline constexpr std::size_t kSealOverhead = 16;
// RFC 8439's largest plaintext for one nonce.
inline constexpr std::uint64_t kMaxSealPlaintext = (std::uint64_t{1} << 38) - 64;

// Four zero bytes, then the counter big-endian.
std::array<std::uint8_t, 12> cipher_nonce(std::uint64_t counter);

class CipherState {
 public:
  explicit CipherState(const Key32& key, std::uint64_t counter = 0);
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;
  ~CipherState() = default;  // the key wipes itself

  // Ciphertext followed by the 16-byte tag.
  std::expected<Bytes, CryptoError> seal(ByteView plaintext);
  // Writes plaintext.size() + 16 bytes into `out` (which may be the plaintext's own buffer,
  // extended by 16 bytes); returns the number of bytes written.
  std::expected<std::size_t, CryptoError> seal_into(ByteView plaintext, std::span<std::uint8_t> out);

  std::expected<Bytes, CryptoError> open(ByteView sealed);
  // Writes sealed.size() - 16 bytes into `out` (which may be the sealed buffer itself).
  std::expected<std::size_t, CryptoError> open_into(ByteView sealed, std::span<std::uint8_t> out);

  std::uint64_t counter() const { return counter_; }

 private:
  Key32 key_;
  std::uint64_t counter_ = 0;
};

}  // namespace orvel::common
