/*
 * Runs one side of a password-authenticated key exchange. start() turns the password into a
 * scalar, hides a fresh random element behind its side's blinding point and keeps the result as
 * the message to send. finish() strips the peer's blinding with the same scalar, multiplies by its
 * own secret and hashes the result with the transcript into the key. start() has to come first,
 * because finish() needs its scalars, digests and message, and each state allows one finish().
 */
#include "common/spake2.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace orvel::common {

namespace {

__extension__ typedef unsigned __int128 u128;
using Element = std::array<std::uint8_t, 32>;
using Limbs = std::array<std::uint64_t, 6>;  // 384 bits, least significant first

// Takes at most 48 bytes, since more would index past the sixth limb. With 48, byte 0 goes to bit
// 376, which is limb 5 shifted by 56.
Limbs from_big_endian(ByteView be) {
  Limbs v{};
  for (std::size_t i = 0; i < be.size(); ++i) {
    std::size_t bit = 8 * (be.size() - 1 - i);
    v[bit / 64] |= std::uint64_t{be[i]} << (bit % 64);
  }
  return v;
}

// v mod 2^255 - 19, using 2^255 = 19 (mod p).
Limbs reduce_mod_p(Limbs v) {
  // Each round multiplies the bits from 255 up by 19 and adds them to the rest. The first brings
  // 384 bits below 2^255 + 19 * 2^129, and the next folds the single bit that may remain.
  for (int round = 0; round < 3; ++round) {
    Limbs hi{};
    for (int i = 0; i < 6; ++i) {
      // bits 255.. of v, shifted down by 255
      std::uint64_t lo_part = v[i] >> 63;
      std::uint64_t hi_part = i + 1 < 6 ? v[i + 1] << 1 : 0;
      if (i >= 3) hi[i - 3] = lo_part | hi_part;
    }
    v[3] &= 0x7FFFFFFFFFFFFFFFull;
    v[4] = v[5] = 0;
    u128 carry = 0;
    for (int i = 0; i < 6; ++i) {
      carry += static_cast<u128>(v[i]) + static_cast<u128>(hi[i]) * 19;
      v[i] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
  }
  // Now v < 2^255 + small: subtract p once when v >= p.
  const Limbs p{0xFFFFFFFFFFFFFFEDull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull, 0, 0};
  bool ge = true;
  for (int i = 5; i >= 0; --i) {
    if (v[i] != p[i]) {
      ge = v[i] > p[i];
      break;
    }
  }
  if (ge) {
    u128 borrow = 0;
    for (int i = 0; i < 6; ++i) {
      u128 d = static_cast<u128>(v[i]) - p[i] - borrow;
      v[i] = static_cast<std::uint64_t>(d);
      // The subtraction wraps modulo 2^128, so a nonzero upper half means the limb went below
      // zero.
      borrow = (d >> 64) ? 1 : 0;
    }
  }
  return v;
}

Element to_little_endian(const Limbs& v) {
  Element out{};
  for (int i = 0; i < 32; ++i) out[i] = static_cast<std::uint8_t>(v[i / 8] >> (8 * (i % 8)));
  return out;
}

// The neutral point has y = 1 and x = 0, which compresses to a 1 followed by 31 zero bytes.
bool is_identity(const Element& e) {
  Element id{};
  id[0] = 1;
  return e == id;
}

// An element nobody knows the discrete logarithm of: hash the seed to a y coordinate,
// walk upwards to the first y that lies on the curve (x taken even), and multiply by the
// cofactor 8 to land in the prime-order group.
Element arbitrary_element(std::string_view seed) {
  SecretBytes h = hkdf({}, text_bytes(seed), text_bytes("SPAKE2 arbitrary element"), 48);
  Limbs y = reduce_mod_p(from_big_endian(h.view()));
  for (std::uint64_t plus = 0;; ++plus) {
    Limbs candidate = y;
    // The step is added as the initial carry, so the loop ends as soon as nothing is left to
    // propagate.
    u128 carry = plus;
    for (int i = 0; i < 6 && carry; ++i) {
      carry += candidate[i];
      candidate[i] = static_cast<std::uint64_t>(carry);
      carry >>= 64;
    }
    Element point = to_little_endian(reduce_mod_p(candidate));  // sign bit 0: x even
    Element doubled;
    if (crypto_core_ed25519_add(doubled.data(), point.data(), point.data()) != 0) continue;  // not on the curve
    // Two more doublings after the one above give 8 times the point, which removes any small-order
    // part.
    crypto_core_ed25519_add(doubled.data(), doubled.data(), doubled.data());
    crypto_core_ed25519_add(doubled.data(), doubled.data(), doubled.data());
    if (is_identity(doubled) || !crypto_core_ed25519_is_valid_point(doubled.data())) continue;
    return doubled;
  }
}

// Computed on the first call and then reused; initialization of a function-local static is
// thread-safe.
const Element& point_m() {
  static const Element m = arbitrary_element("M");
  return m;
}

const Element& point_n() {
  static const Element n = arbitrary_element("N");
  return n;
}

// HKDF output of 48 bytes, read big-endian, reduced modulo the group order.
Key32 password_to_scalar(ByteView password) {
  SecretBytes h = hkdf({}, password, text_bytes("SPAKE2 pw"), 48);
  std::array<std::uint8_t, 64> wide{};
  // The reduction reads little-endian, so the 48 bytes are reversed and the upper 16 of the 64
  // stay zero.
  for (std::size_t i = 0; i < 48; ++i) wide[i] = h.data()[47 - i];
  Key32 s;
  crypto_core_ed25519_scalar_reduce(s.data(), wide.data());
  secure_wipe(wide);
  return s;
}

bool is_zero(const Key32& s) { return sodium_is_zero(s.data(), s.size()) != 0; }

// element + scalar * blind; a zero scalar leaves the element as it is.
bool add_multiple(Element& out, const Element& element, const Key32& scalar, const Element& blind) {
  // libsodium reports failure when a product is the identity, as it is for a zero scalar, so this
  // case must bypass the multiplication.
  if (is_zero(scalar)) {
    out = element;
    return true;
  }
  Element term;
  if (crypto_scalarmult_ed25519_noclamp(term.data(), scalar.data(), blind.data()) != 0) return false;
  return crypto_core_ed25519_add(out.data(), element.data(), term.data()) == 0;
}

}  // namespace

const std::array<std::uint8_t, 32>& spake2_point_m() { return point_m(); }
const std::array<std::uint8_t, 32>& spake2_point_n() { return point_n(); }

Spake2State Spake2State::start(Spake2Side side, ByteView password, ByteView id_a, ByteView id_b) {
  crypto_init();
  Spake2State s;
  s.side_ = side;
  s.password_scalar_ = password_to_scalar(password);
  s.password_digest_ = Key32(sha256(password));
  s.id_a_digest_ = sha256(id_a);
  s.id_b_digest_ = sha256(id_b);
  // Each side blinds with its own point, so finish() has to remove the other one.
  const Element& blind = side == Spake2Side::A ? point_m() : point_n();
  Element element;
  while (true) {
    std::array<std::uint8_t, 64> wide;
    random_bytes(wide);
    crypto_core_ed25519_scalar_reduce(s.scalar_.data(), wide.data());
    secure_wipe(wide);
    Element base;
    if (crypto_scalarmult_ed25519_base_noclamp(base.data(), s.scalar_.data()) != 0) continue;  // zero scalar
    if (add_multiple(element, base, s.password_scalar_, blind)) break;
  }
  s.message_.reserve(kSpake2MessageSize);
  s.message_.push_back(static_cast<std::uint8_t>(side));
  s.message_.insert(s.message_.end(), element.begin(), element.end());
  return s;
}

std::expected<Key32, CryptoError> Spake2State::finish(ByteView peer_message) {
  if (finished_) return std::unexpected(CryptoError::InvalidPublicKey);
  // Set before any check, so a rejected message also uses up the state and the peer gets a single
  // password guess per run.
  finished_ = true;
  const std::uint8_t other = side_ == Spake2Side::A ? 0x42 : 0x41;
  if (peer_message.size() != kSpake2MessageSize || peer_message[0] != other)
    return std::unexpected(CryptoError::InvalidPublicKey);
  Element inbound;
  std::memcpy(inbound.data(), peer_message.data() + 1, 32);
  if (!crypto_core_ed25519_is_valid_point(inbound.data())) return std::unexpected(CryptoError::InvalidPublicKey);
  if (std::equal(inbound.begin(), inbound.end(), message_.begin() + 1))
    return std::unexpected(CryptoError::InvalidPublicKey);  // our own element reflected back

  const Element& unblind = side_ == Spake2Side::A ? point_n() : point_m();
  Key32 negated;
  // Adding the negated scalar times the peer's point subtracts the blinding, leaving the peer's
  // plain element if the passwords match.
  crypto_core_ed25519_scalar_negate(negated.data(), password_scalar_.data());
  Element unblinded;
  if (!add_multiple(unblinded, inbound, negated, unblind)) return std::unexpected(CryptoError::InvalidPublicKey);
  Key32 shared;
  if (crypto_scalarmult_ed25519_noclamp(shared.data(), scalar_.data(), unblinded.data()) != 0)
    return std::unexpected(CryptoError::InvalidPublicKey);

  ByteView own(message_.data() + 1, 32);
  ByteView peer(inbound.data(), 32);
  // Side A's element is hashed first on both ends; ordering by own and peer would give the two
  // sides different keys.
  ByteView x_msg = side_ == Spake2Side::A ? own : peer;
  ByteView y_msg = side_ == Spake2Side::A ? peer : own;
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  // All six inputs are 32 bytes long, so their boundaries are unambiguous without length prefixes.
  // Changing the order changes the key.
  crypto_hash_sha256_update(&st, password_digest_.data(), 32);
  crypto_hash_sha256_update(&st, id_a_digest_.data(), 32);
  crypto_hash_sha256_update(&st, id_b_digest_.data(), 32);
  crypto_hash_sha256_update(&st, x_msg.data(), 32);
  crypto_hash_sha256_update(&st, y_msg.data(), 32);
  crypto_hash_sha256_update(&st, shared.data(), 32);
  Key32 key;
  crypto_hash_sha256_final(&st, key.data());
  secure_wipe(&st, sizeof st);
  scalar_.wipe();
  password_scalar_.wipe();
  return key;
}

Spake2State spake2_start(Spake2Side side, const Key32& password_hash, std::uint32_t controller_id,
                         std::uint32_t target_id) {
  std::array<std::uint8_t, 4> a{}, b{};
  for (int i = 0; i < 4; ++i) {
    // Most significant byte first: 0x01020304 becomes 01 02 03 04 on any machine.
    a[i] = static_cast<std::uint8_t>(controller_id >> (24 - 8 * i));
    b[i] = static_cast<std::uint8_t>(target_id >> (24 - 8 * i));
  }
  return Spake2State::start(side, password_hash.view(), a, b);
}

}  // namespace orvel::common

