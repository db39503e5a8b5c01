/*
 * Pins the bytes that both ends of the handshake must agree on. Messages are encoded and decoded
 * against hand-written vectors, then malformed input is matched to its decode error. The later
 * tests cover the bytes that get signed and hashed: message bodies without their signature,
 * labels, signature contexts and the running transcript. Expected values are assembled from
 * literal bytes with small helpers, so a change in layout shows up as a mismatch even if encoder
 * and decoder still agree with each other.
 */
#include "common/handshake.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "test_util.hpp"

namespace orvel::common {
namespace {

using testing::filled;
using testing::from_hex;
using testing::to_hex;

// Joins the parts in order. A braced list such as {0x01} becomes a Bytes of its own, which lets a
// vector mix literal bytes with keys and signatures.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Turns a fixed-size array into Bytes so that it can be a part for cat, whose list takes a single
// type.
template <std::size_t N>
Bytes b(const std::array<std::uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

HandshakeMessage verdict(Verdict v) { return HandshakeMessage{HandshakeMessage::Verdict{std::move(v)}}; }
HandshakeMessage rejected(RejectReason::Value r) { return verdict(Verdict{Verdict::Rejected{RejectReason{r}}}); }

TEST(HandshakeMessage, ByteVectors) {
  const auto key = filled<32>(0x11), tag = filled<32>(0x33);
  const auto sig = filled<64>(0x22);
  const auto salt = filled<16>(0x44);
  struct Case {
    const char* name;
    HandshakeMessage message;
    Bytes bytes;
  };
  // The first byte is the variant index. Fixed 32-byte keys and tags and the 16-byte salt carry no
  // length, while signatures and password messages do (0x40 is 64). An optional value starts with
  // 0x00 or 0x01. Integers go out seven bits at a time, low bits first, with the high bit set
  // while more follow: 300 is 44 + 2 * 128, hence 0xAC 0x02, and 19456 becomes 0x80 0x98 0x01.
  const Case cases[] = {
      {"hello", {HandshakeMessage::Hello{key}}, cat({{0x00}, b(key)})},
      {"confirm", {HandshakeMessage::Confirm{tag}}, cat({{0x04}, b(tag)})},
      {"offer, open", {HandshakeMessage::Offer{key, std::nullopt, std::nullopt, sig}},
       cat({{0x01}, b(key), {0x00, 0x00, 0x40}, b(sig)})},
      {"offer with password",
       {HandshakeMessage::Offer{key, PasswordParams{salt, 19456, 2, 1}, std::nullopt, sig}},
       cat({{0x01}, b(key), {0x01}, b(salt), {0x80, 0x98, 0x01, 0x02, 0x01, 0x00, 0x40}, b(sig)})},
      {"offer locked out", {HandshakeMessage::Offer{key, std::nullopt, 300u, sig}},
       cat({{0x01}, b(key), {0x00, 0x01, 0xAC, 0x02, 0x40}, b(sig)})},
      {"auth, open", {HandshakeMessage::Auth{AuthMode::Open, std::nullopt, sig}}, cat({{0x02, 0x00, 0x00, 0x40}, b(sig)})},
      {"auth, password", {HandshakeMessage::Auth{AuthMode::Password, Bytes{0x41, 0x05}, sig}},
       cat({{0x02, 0x01, 0x01, 0x02, 0x41, 0x05, 0x40}, b(sig)})},
      {"password reply", {HandshakeMessage::PasswordReply{Bytes{0x42, 0x07, 0x08}}}, {0x03, 0x03, 0x42, 0x07, 0x08}},
      {"wrong password", rejected(RejectReason::WrongPassword{2}), {0x05, 0x01, 0x01, 0x02}},
      {"locked out", rejected(RejectReason::LockedOut{300}), {0x05, 0x01, 0x02, 0xAC, 0x02}},
      {"busy", rejected(RejectReason::Busy{}), {0x05, 0x01, 0x05}},
      {"accepted, password", verdict(Verdict{Verdict::Accepted{AuthMode::Password, tag}}), cat({{0x05, 0x00, 0x01}, b(tag)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are checked against the same bytes, so a mistake shared by encoder and
    // decoder can't cancel out.
    EXPECT_EQ(to_hex(c.message.encode()), to_hex(c.bytes));
    auto decoded = HandshakeMessage::decode(c.bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, c.message);
  }
  // A hello is 1 + 32 bytes. An open offer is 1 + 32 for the index and key, two absent options,
  // one length byte and 64 of signature, which makes 100.
  EXPECT_EQ(HandshakeMessage{HandshakeMessage::Hello{key}}.encode().size(), 33u);
  EXPECT_EQ((HandshakeMessage{HandshakeMessage::Offer{key, std::nullopt, std::nullopt, sig}}.encode().size()), 100u);
}

TEST(HandshakeMessage, DecodeRefusals) {
  const Bytes key = b(filled<32>(1)), sig = b(filled<64>(2));
  struct Case {
    const char* name;
    Bytes bytes;
    DecodeError error;
  };
  // Running out of input is Truncated, an unknown index or wrong fixed length is OutOfRange, and a
  // bad option byte has its own error. The signature prefix 63 is refused for its value, although
  // 64 bytes follow it.
  const Case cases[] = {
      {"empty", {}, DecodeError::Truncated},
      {"variant 6", {0x06}, DecodeError::OutOfRange},
      {"short hello", cat({{0x00}, Bytes(31, 0)}), DecodeError::Truncated},
      {"verdict index 2", {0x05, 0x02}, DecodeError::OutOfRange},
      {"reject reason 7", {0x05, 0x01, 0x07}, DecodeError::OutOfRange},
      {"auth mode 3", cat({{0x02, 0x03, 0x00, 0x40}, sig}), DecodeError::OutOfRange},
      {"accepted mode 3", cat({{0x05, 0x00, 0x03}, key}), DecodeError::OutOfRange},
      {"signature prefix 63", cat({{0x02, 0x00, 0x00, 0x3F}, sig}), DecodeError::OutOfRange},
      {"option byte 2", cat({{0x01}, key, {0x02}}), DecodeError::InvalidOptionTag},
      {"signature cut short", cat({{0x02, 0x00, 0x00, 0x40}, Bytes(63, 0)}), DecodeError::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = HandshakeMessage::decode(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), c.error);
  }
  // Bytes after a complete message are ignored.
  auto trailing = HandshakeMessage::decode(cat({{0x00}, key, {0xFF, 0xFF}}));
  ASSERT_TRUE(trailing);
  EXPECT_TRUE(std::holds_alternative<HandshakeMessage::Hello>(trailing->value));
}

TEST(HandshakeBodies, MatchTheMessageFields) {
  const auto key = filled<32>(9);
  EXPECT_EQ(to_hex(encode_auth_body(AuthMode::Open, std::nullopt)), "0000");
  // Mode 1, option present, length 1, then the single byte 0xab.
  EXPECT_EQ(to_hex(encode_auth_body(AuthMode::Password, Bytes{0xAB})), "010101ab");
  PasswordParams params{filled<16>(5), 19456, 2, 1};
  // The signature takes the last 65 bytes of the message, one for its length and 64 for its
  // content, and the variant index takes the first.
  Bytes offer = HandshakeMessage{HandshakeMessage::Offer{key, params, 7u, filled<64>(0)}}.encode();
  Bytes body = encode_offer_body(key, params, 7u);
  // The body is the message without its variant index and signature.
  EXPECT_EQ(Bytes(offer.begin() + 1, offer.end() - 65), body);

  Bytes32 hash = filled<32>(0xEE);
  Bytes ctx = signature_context(kOfferSignatureLabel, hash);
  // The context is the label followed by the 32-byte hash: 11 + 32 here, and 10 + 32 for the auth
  // label.
  EXPECT_EQ(ctx.size(), 43u);
  EXPECT_EQ(signature_context(kAuthSignatureLabel, hash).size(), 42u);
  EXPECT_EQ(Bytes(ctx.end() - 32, ctx.end()), b(hash));
}

TEST(HandshakeLabels, HaveTheirWidthsAndAreDistinct) {
  const std::string_view labels[] = {kHandshakeLabel,   kEntryHello,          kEntryOffer,          kEntryOfferSignature,
                                     kEntryAuth,        kEntryAuthSignature,  kEntryPasswordReply,  kEntryConfirm,
                                     kOfferSignatureLabel, kAuthSignatureLabel};
  // Widths are in the same order as the labels above. The labels go into signed or hashed bytes,
  // so a changed length or spelling would break agreement with a peer that uses the old one.
  const std::size_t widths[] = {18, 5, 5, 9, 4, 8, 14, 7, 11, 10};
  for (std::size_t i = 0; i < std::size(labels); ++i) {
    EXPECT_EQ(labels[i].size(), widths[i]) << labels[i];
    // Starting j below i compares each pair once and never a label with itself.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(labels[i], labels[j]);
  }
}

TEST(Transcript, StartAndEntryBytes) {
  const auto ck = filled<32>(0xC1), tk = filled<32>(0x7A);
  Transcript t(0x0102030405060708, 0x0A0B0C0D, ck, 0x01020304, tk);
  // Integers are big-endian and fixed in width here, unlike in the messages. The parts add up to
  // 18 + 8 + 4 + 32 + 4 + 32 = 98 bytes.
  Bytes start = cat({testing::bytes_of(kHandshakeLabel), {1, 2, 3, 4, 5, 6, 7, 8}, {0x0A, 0x0B, 0x0C, 0x0D}, b(ck),
                     {1, 2, 3, 4}, b(tk)});
  ASSERT_EQ(start.size(), 98u);
  EXPECT_EQ(t.hash(), sha256(start));

  const auto data = filled<32>(0x55);
  t.append("label", data);
  // Label and data each follow a four-byte length, giving 4 + 5 + 4 + 32 = 45. The lengths fix
  // where the label ends, so moving a byte between label and data changes the hash.
  Bytes entry = cat({{0, 0, 0, 5}, testing::bytes_of("label"), {0, 0, 0, 0x20}, b(data)});
  ASSERT_EQ(entry.size(), 45u);
  Bytes fed = cat({start, entry});
  auto h = t.hash();
  EXPECT_EQ(h, sha256(fed));
  EXPECT_EQ(t.hash(), h);  // taking a hash does not end the transcript

  // Empty data still adds its zero length, so this entry feeds nine bytes. It also shows that
  // appending works after a hash was taken.
  t.append("x", {});
  EXPECT_EQ(t.hash(), sha256(cat({fed, {0, 0, 0, 1, 'x', 0, 0, 0, 0}})));
}

}  // namespace
}  // namespace orvel::common
