/*
 * Pins the byte layout of the two probe messages against hand-written buffers. Requests go through
 * encode and back through decode, including the zero padding to 96 bytes. Replies are checked in
 * both directions, and a table of malformed buffers must give no value at all.
 */
#include "common/probe.hpp"

#include <string>

#include <gtest/gtest.h>

namespace orvel::common {
namespace {

// Copies exactly four characters, so the literal's terminating zero stays out.
Bytes magic(const char* m) { return Bytes(m, m + 4); }

Bytes concat(Bytes a, std::initializer_list<std::uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

TEST(ProbeRequest, ExactBytes) {
  Bytes32 token;
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);

  Bytes expected = concat(magic("OVQ1"), {0x01, 0x20});
  expected.insert(expected.end(), token.begin(), token.end());
  expected.push_back(0x05);
  expected.resize(96, 0);
  EXPECT_EQ(ProbeRequest::encode(1, token, 5), expected);

  // UINT64_MAX takes ten varint bytes, nine of 0xFF and a last 0x01. The first number fills
  // offsets 4 to 13, the second 47 to 56.
  Bytes big = ProbeRequest::encode(UINT64_MAX, token, UINT64_MAX);
  ASSERT_EQ(big.size(), 96u);
  // 4 + 10 + 33 + 10 encoded bytes, then 39 zero bytes.
  EXPECT_EQ(big[56], 0x01);
  EXPECT_EQ(big[13], 0x01);
  EXPECT_EQ(big[14], 0x20);
  EXPECT_EQ(Bytes(big.begin() + 57, big.end()), Bytes(39, 0));

  auto back = ProbeRequest::decode(big);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (ProbeRequest{UINT64_MAX, token, UINT64_MAX}));
}

TEST(ProbeReply, DecodesTheAddressSeen) {
  const Bytes v4 = concat(magic("OVA1"), {0x05, 0x00, 0xC0, 0x00, 0x02, 0x01, 0xBB, 0x03});
  const ProbeReply expected{5, SocketAddress::ipv4({192, 0, 2, 1}, 443)};
  EXPECT_EQ(ProbeReply::decode(v4), expected);
  EXPECT_EQ(ProbeReply::decode(concat(v4, {0xFF, 0x00, 0x12})), expected);
  EXPECT_EQ(expected.encode(), v4);

  std::array<std::uint8_t, 16> a6{0x20, 0x01, 0x0d, 0xb8};
  a6[15] = 1;
  // 300 is 0xAC 0x02: the low seven bits, 44, with the continuation bit, then 2 * 128.
  Bytes v6 = concat(magic("OVA1"), {0xAC, 0x02, 0x01});
  v6.insert(v6.end(), a6.begin(), a6.end());
  v6.insert(v6.end(), {0x35, 0x00});
  EXPECT_EQ(ProbeReply::decode(v6), (ProbeReply{300, SocketAddress::ipv6(a6, 53)}));
}

TEST(ProbeReply, IgnoresEverythingElse) {
  // A tenth id byte has room only for bit 63, so 0x02 overflows. The port 0xFF 0xFF 0x04 is 127 +
  // 127 * 128 + 4 * 16384 = 81919, above 65535.
  const std::pair<const char*, Bytes> ignored[] = {
      {"empty", {}},
      {"three bytes", {'O', 'V', 'A'}},
      {"magic alone", magic("OVA1")},
      {"request magic", concat(magic("OVQ1"), {0x05, 0x00, 0xC0, 0x00, 0x02, 0x01, 0xBB, 0x03})},
      {"lower-case magic", concat(magic("ova1"), {0x05, 0x00, 0xC0, 0x00, 0x02, 0x01, 0xBB, 0x03})},
      {"address index 2", concat(magic("OVA1"), {0x05, 0x02})},
      {"address cut short", concat(magic("OVA1"), {0x05, 0x00, 0xC0, 0x00, 0x02})},
      {"port missing", concat(magic("OVA1"), {0x05, 0x00, 0xC0, 0x00, 0x02, 0x01})},
      {"probe id too long", concat(magic("OVA1"), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00})},
      {"port beyond 16 bits", concat(magic("OVA1"), {0x05, 0x00, 0xC0, 0x00, 0x02, 0x01, 0xFF, 0xFF, 0x04})},
  };
  for (const auto& [name, bytes] : ignored) EXPECT_FALSE(ProbeReply::decode(bytes)) << name;
}

}  // namespace
}  // namespace orvel::common
