// SPAKE2 (Abdalla-Pointcheval, asymmetric sides A and B) on the Ed25519 group. The blinding
// points, password scalar and key hash follow the widely published construction whose M and N
// are hashed from the seeds "M" and "N", so an independent implementation can check ours.
#pragma once

#include <cstdint>
#include <expected>

#include "common/compact.hpp"
#include "common/crypto.hpp"

namespace orvel::common {

enum class Spake2Side : std::uint8_t { A = 0x41, B = 0x42 };

inline constexpr std::size_t kSpake2MessageSize = 33;

class Spake2State {
 public:
  // `password` is any byte string (here: the 32-byte Argon2id output); `id_a`/`id_b` name
  // the two sides (here: 4-byte big-endian Point IDs, controller as A).
  static Spake2State start(Spake2Side side, ByteView password, ByteView id_a, ByteView id_b);

  Spake2State(const Spake2State&) = delete;
  Spake2State& operator=(const Spake2State&) = delete;
  Spake2State(Spake2State&&) noexcept = default;
  Spake2State& operator=(Spake2State&&) noexcept = default;

  // The side's letter, then the 32-byte blinded element.
  const Bytes& message() const { return message_; }

  // Checks the peer's message (length, the other side's letter, a valid point of the
  // prime-order group, not our own element reflected) and derives the shared key. One use.
  std::expected<Key32, CryptoError> finish(ByteView peer_message);

 private:
  Spake2State() = default;

  Spake2Side side_ = Spake2Side::A;
  Key32 scalar_;           // x or y
  Key32 password_scalar_;  // w
  Key32 password_digest_;  // SHA-256 of the password, part of the key hash
  Digest id_a_digest_{};
  Digest id_b_digest_{};
  Bytes message_;
  bool finished_ = false;
};

// Side A is the controller, identities are the Point IDs as 4 bytes big-endian.
Spake2State spake2_start(Spake2Side side, const Key32& password_hash, std::uint32_t controller_id,
                         std::uint32_t target_id);

// The blinding points (compressed), exposed for tests.
const std::array<std::uint8_t, 32>& spake2_point_m();
const std::array<std::uint8_t, 32>& spake2_point_n();

}  // namespace orvel::common
