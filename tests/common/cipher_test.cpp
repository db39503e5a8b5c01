/*
 * Checks ChaCha20-Poly1305 sealing from the bottom up: the nonce bytes, then libsodium's own calls
 * against a published example, then CipherState against those calls. A CipherState holds a key and
 * a counter; a successful seal or open builds its nonce from the counter and then moves it on by
 * one. Two states made with equal keys and counters therefore stay in step only while messages are
 * opened in the order they were sealed. The tests look at the counter as well as the bytes,
 * because a failed call must leave it where it was.
 */
#include "common/cipher.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>

#include "test_util.hpp"

namespace orvel::common {
namespace {

using testing::bytes_of;

// Counter value at which seal and open refuse to work, which makes kMax - 1 the last one that can
// protect a message.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Key32 test_key(std::uint8_t v) { return Key32(testing::filled<32>(v)); }

TEST(CipherNonce, FourZeroBytesThenCounterBigEndian) {
  EXPECT_EQ(testing::to_hex(cipher_nonce(1)), "000000000000000000000001");
  EXPECT_EQ(testing::to_hex(cipher_nonce(0x0102030405060708)), "000000000102030405060708");
}

// The example of RFC 8439 section 2.8.2, through the calls the session cipher makes.
TEST(CipherPrimitive, ChaCha20Poly1305MatchesTheRfc8439Example) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result
  // counts as failure.
  ASSERT_GE(sodium_init(), 0);
  const Bytes key = testing::from_hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes nonce = testing::from_hex("070000004041424344454647");
  const Bytes aad = testing::from_hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.");
  const Bytes cipher = testing::from_hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116");
  const Bytes tag = testing::from_hex("1ae10b594f09e26a7e902ecbd0600691");
  ASSERT_EQ(key.size(), crypto_aead_chacha20poly1305_ietf_KEYBYTES);
  ASSERT_EQ(nonce.size(), crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
  ASSERT_EQ(plain.size(), 114u);
  ASSERT_EQ(cipher.size(), plain.size());

  Bytes out(plain.size());
  Bytes mac(crypto_aead_chacha20poly1305_ietf_ABYTES);
  // The detached form writes the tag to mac, apart from the text, so each can be compared with its
  // own part of the example.
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), mac.data(), nullptr, plain.data(), plain.size(),
                                                     aad.data(), aad.size(), nullptr, nonce.data(), key.data());
  EXPECT_EQ(testing::to_hex(out), testing::to_hex(cipher));
  EXPECT_EQ(testing::to_hex(mac), testing::to_hex(tag));

  Bytes back(cipher.size());
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_decrypt_detached(back.data(), nullptr, cipher.data(), cipher.size(),
                                                               tag.data(), aad.data(), aad.size(), nonce.data(),
                                                               key.data()),
            0);
  EXPECT_EQ(back, plain);

  // A changed byte of the text, the tag or the associated data is refused.
  struct Tamper {
    const char* what;
    Bytes c, t, a;
  };
  Bytes c1 = cipher, t1 = tag, a1 = aad;
  // One bit changes in each copy: in the middle of the 114-byte text, in the last tag byte and in
  // the first byte of associated data. A row below swaps in just one changed part, so a wrongly
  // accepted input points at that part.
  c1[57] ^= 1;
  t1[15] ^= 0x80;
  a1[0] ^= 1;
  const Tamper tampered[] = {{"text", c1, tag, aad}, {"tag", cipher, t1, aad}, {"associated data", cipher, tag, a1}};
  for (const auto& x : tampered) {
    // This loop writes to back again, so the comparison with plain has to come before it.
    EXPECT_NE(crypto_aead_chacha20poly1305_ietf_decrypt_detached(back.data(), nullptr, x.c.data(), x.c.size(),
                                                                 x.t.data(), x.a.data(), x.a.size(), nonce.data(),
                                                                 key.data()),
              0)
        << x.what;
  }
}

TEST(CipherState, SealsAsChaCha20Poly1305WithTheCounterNonce) {
  Key32 key = test_key(9);
  CipherState state(key, 5);
  Bytes plain = bytes_of("hello, point");
  auto sealed = state.seal(plain);
  ASSERT_TRUE(sealed);
  Bytes expected(plain.size() + 16);
  auto nonce = cipher_nonce(5);
  unsigned long long n = 0;
  // The combined form appends the 16-byte tag to the text, giving 12 + 16 = 28 bytes here. It gets
  // no associated data, so equality also shows that CipherState binds none.
  crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), &n, plain.data(), plain.size(), nullptr, 0, nullptr,
                                            nonce.data(), key.data());
  EXPECT_EQ(*sealed, expected);
  EXPECT_EQ(state.counter(), 6u);
}

// With no text the sealed form is the tag alone. It still uses up a counter value, so the receiver
// goes from 0 to 1.
TEST(CipherState, EmptyPlaintextRoundTrips) {
  CipherState tx(test_key(1)), rx(test_key(1));
  auto sealed = tx.seal({});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 16u);
  auto opened = rx.open(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
  EXPECT_EQ(rx.counter(), 1u);
}

TEST(CipherState, SameKeyAndCounterGiveSameBytesOnly) {
  CipherState a(test_key(2)), b(test_key(2));
  Bytes plain = bytes_of("frame");
  // The initialisers run from left to right: a seals with counter 0 and then 1, b with counter 0.
  // Only the counter separates a0 from a1.
  auto a0 = a.seal(plain), b0 = b.seal(plain), a1 = a.seal(plain);
  EXPECT_EQ(*a0, *b0);
  EXPECT_NE(*a0, *a1);
}

TEST(CipherState, OutOfOrderOrForgedInputLeavesTheCounter) {
  CipherState tx(test_key(3)), rx(test_key(3));
  std::vector<Bytes> sealed;
  for (int i = 0; i < 3; ++i) sealed.push_back(*tx.seal(bytes_of("message " + std::to_string(i))));
  ASSERT_TRUE(rx.open(sealed[0]));
  // The receiver expects counter 1 but this message was sealed with 2, so the nonces differ and
  // the tag does not match.
  EXPECT_EQ(rx.open(sealed[2]).error(), CryptoError::DecryptFailed);
  EXPECT_EQ(rx.counter(), 1u);

  Bytes flipped = sealed[1];
  flipped[3] ^= 0x40;
  EXPECT_EQ(rx.open(flipped).error(), CryptoError::DecryptFailed);
  // Input shorter than the 16-byte tag gives the same error as a bad tag, down to no bytes at all.
  EXPECT_EQ(rx.open(Bytes(15, 0)).error(), CryptoError::DecryptFailed);
  EXPECT_EQ(rx.open({}).error(), CryptoError::DecryptFailed);
  // Starting at counter 1 gives this state the right nonce for sealed[1], so the key is the only
  // thing that differs.
  CipherState wrong_key(test_key(4), 1);
  EXPECT_EQ(wrong_key.open(sealed[1]).error(), CryptoError::DecryptFailed);
  EXPECT_EQ(rx.counter(), 1u);

  // The genuine message still opens after all the refused ones, which shows that they changed
  // nothing in the receiver.
  auto second = rx.open(sealed[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, bytes_of("message 1"));
  EXPECT_EQ(rx.counter(), 2u);
}

TEST(CipherState, CounterLimit) {
  CipherState tx(test_key(5), kMax - 1), rx(test_key(5), kMax - 1);
  auto last = tx.seal(bytes_of("last"));
  ASSERT_TRUE(last);
  EXPECT_EQ(tx.counter(), kMax);
  // The second round shows that exhaustion lasts and that the counter does not wrap to 0, which
  // would repeat nonces under the same key. The 32-byte output has room for 1 + 16 bytes, so its
  // size cannot be the cause of the error.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tx.seal(bytes_of("more")).error(), CryptoError::CounterExhausted);
    std::array<std::uint8_t, 32> out{};
    EXPECT_EQ(tx.seal_into(bytes_of("x"), out).error(), CryptoError::CounterExhausted);
  }
  EXPECT_EQ(tx.counter(), kMax);

  ASSERT_TRUE(rx.open(*last));
  EXPECT_EQ(rx.open(*last).error(), CryptoError::CounterExhausted);
  // Three bytes are too short to open, yet the error is CounterExhausted: the counter is checked
  // before the input.
  EXPECT_EQ(rx.open(Bytes(3, 0)).error(), CryptoError::CounterExhausted);
}

TEST(CipherState, SealsAndOpensInPlace) {
  CipherState tx(test_key(6)), rx(test_key(6));
  Bytes buf = bytes_of("in place payload");
  // The copy must be taken before sealing, which overwrites the text in buf.
  const Bytes plain = buf;
  buf.resize(buf.size() + kSealOverhead);
  auto n = tx.seal_into(ByteView(buf.data(), plain.size()), buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, buf.size());
  // Opening yields 16 of the 32 bytes; the rest of buf is no longer meaningful, so the comparison
  // stops at *m.
  auto m = rx.open_into(buf, buf);
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*m)), plain);
}

// A copy would start from the same key and counter as its source, and both would then seal
// different messages with one nonce.
static_assert(!std::is_copy_constructible_v<CipherState> && !std::is_copy_assignable_v<CipherState>);
static_assert(std::is_nothrow_move_constructible_v<CipherState>);

}  // namespace
}  // namespace orvel::common
