/*
 * Runs the crypto wrappers against known answers and against input they must refuse. Fixed vectors
 * pin the key derivation byte for byte. The key exchange, signing and password tests draw or fill
 * their own keys and compare two results, such as both sides of one exchange. Refusals are checked
 * by their error code as well as by the missing value.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace orvel::common {
namespace {

using testing::from_hex;
using testing::to_hex;

// Inputs and expected outputs are hex text, decoded in the test loop. prk is the result of the
// extract step alone, and okm is the final output of length bytes.
struct HkdfCase {
  const char* name;
  std::string ikm, salt, info;
  std::size_t length;
  std::string prk, okm;
};

// Both ends are included, so 0xf0 to 0xf9 gives ten bytes. The counter is an int because a byte
// counter would wrap after 0xff and the loop would not end.
std::string range_hex(int from, int to) {
  Bytes b;
  for (int i = from; i <= to; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return to_hex(b);
}

TEST(Hkdf, Rfc5869Sha256Vectors) {
  const std::string ikm1(44, 'b');
  const std::string ikm22 = [] { std::string s; for (int i = 0; i < 22; ++i) s += "0b"; return s; }();
  const HkdfCase cases[] = {
      {"basic", ikm22, range_hex(0x00, 0x0c), range_hex(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long inputs", range_hex(0x00, 0x4f), range_hex(0x60, 0xaf), range_hex(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2"
       "f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty salt and info", ikm22, "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes ikm = from_hex(c.ikm), salt = from_hex(c.salt), info = from_hex(c.info);
    // The extract step is compared on its own first, so a mismatch here points at extraction and a
    // mismatch only in okm points at expansion. The salt comes before the key material in both
    // calls.
    Key32 prk = hkdf_extract(salt, ikm);
    EXPECT_EQ(to_hex(prk.view()), c.prk);
    SecretBytes okm = hkdf(salt, ikm, info, c.length);
    EXPECT_EQ(to_hex(okm.view()), c.okm);
  }
}

TEST(X25519, LowOrderPeerKeysAreRefused) {
  Key32 secret = Key32::random();
  // Clamping makes the scalar a multiple of 8, so a peer point of order 1, 2, 4 or 8 always yields
  // the all-zero secret that has to be refused.
  x25519_clamp(secret);
  const PublicKey low_order[] = {
      PublicKey{},                                                                                  // 0
      [] { PublicKey k{}; k[0] = 1; return k; }(),                                                  // 1
      [] { PublicKey k; auto b = from_hex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
           std::copy(b.begin(), b.end(), k.begin()); return k; }(),                                 // order 8
  };
  for (const auto& peer : low_order) {
    auto shared = x25519_shared(secret, peer);
    ASSERT_FALSE(shared.has_value()) << to_hex(peer);
    EXPECT_EQ(shared.error(), CryptoError::InvalidPublicKey);
  }
  // This scalar is left unclamped, so agreement also needs both functions to treat such a scalar
  // alike.
  Key32 other = Key32::random();
  auto a = x25519_shared(secret, x25519_public(other));
  auto b = x25519_shared(other, x25519_public(secret));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
}

TEST(SigningKey, SeedRoundTripsAndSignaturesVerify) {
  SigningKey key = SigningKey::generate();
  SigningKey again = SigningKey::from_seed(key.seed());
  EXPECT_EQ(key.public_key(), again.public_key());
  Bytes msg = testing::bytes_of("payload");
  Signature sig = key.sign(msg);
  EXPECT_TRUE(verify_signature(key.public_key(), msg, sig));
  // One flipped bit is enough: the first byte goes from 'p' (0x70) to 'q' (0x71) while the
  // signature stays as it was.
  msg[0] ^= 1;
  EXPECT_EQ(verify_signature(key.public_key(), msg, sig).error(), CryptoError::BadSignature);
  // A public key that is not a point on the curve fails as a bad signature too.
  PublicKey bogus;
  bogus.fill(0xff);
  EXPECT_FALSE(verify_signature(bogus, msg, sig));
}

TEST(PasswordHash, Argon2idOutputAndBounds) {
  PasswordParams params{testing::filled<16>(7), 8192, 1, 1};
  auto a = hash_password("correct horse", params);
  auto b = hash_password("correct horse", params);
  auto c = hash_password("correct horsf", params);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(*a == *b);
  EXPECT_FALSE(*a == *c);
  PasswordParams salted = params;
  salted.salt[0] ^= 1;
  EXPECT_FALSE(*hash_password("correct horse", salted) == *a);
  PasswordParams lanes = params;
  lanes.p_cost = 4;
  EXPECT_TRUE(hash_password("correct horse", lanes));
  // Apart from the zero salt, each set moves one number just past a value accepted above: 8191
  // against 8192, 0 against 1, and 5 lanes against 4.
  for (PasswordParams bad : {PasswordParams{{}, 8191, 1, 1}, PasswordParams{{}, 8192, 0, 1},
                             PasswordParams{{}, 8192, 1, 5}}) {
    EXPECT_EQ(hash_password("pw", bad).error(), CryptoError::PasswordHashing);
  }
}

TEST(Secret, MoveLeavesZerosBehind) {
  Key32 a = Key32::random();
  // The bytes are copied out before the move, because the source is expected to hold only zeros
  // afterwards.
  auto copy = a.array();
  Key32 b = std::move(a);
  EXPECT_EQ(b.array(), copy);
  EXPECT_EQ(a.array(), (std::array<std::uint8_t, 32>{}));  // NOLINT(bugprone-use-after-move)
}

}  // namespace
}  // namespace orvel::common
