/*
 * Pins down the byte format that Writer produces and Reader accepts: varints, zigzag integers,
 * tags, strings, arrays, socket addresses and counted sequences. Encoding tests pass a lambda to
 * written and compare the bytes with literals; decoding tests put a Reader over literal bytes and
 * check the value or the DecodeError. A Reader moves forward through its input, so reads must
 * follow the order of the writes, and remaining() tells whether anything is left. The last tests
 * cover claimed lengths far larger than the input.
 */
#include "common/compact.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace orvel::common {
namespace {

using Read = std::variant<std::uint64_t, DecodeError>;

// Widens the result of any unsigned read to one variant type, so that a single table can hold
// values and errors for three widths. The error is checked first because a failed result has no
// value to dereference.
template <class T>
Read result_of(const Decoded<T>& d) {
  if (!d) return d.error();
  return static_cast<std::uint64_t>(*d);
}

// Each call starts with a new Writer, so the result holds just the bytes that f wrote.
template <class F>
Bytes written(F&& f) {
  Writer w;
  f(w);
  return w.take();
}

TEST(CompactVarint, UnsignedBytes) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  };
  // Seven bits go in each byte, lowest group first, and the high bit says that another byte
  // follows. For 300 the low seven bits are 0x2C, written as 0xAC, and the remaining 2 follows as
  // 0x02. The largest 64-bit value fills nine bytes with 63 bits, leaving one bit for the tenth.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {std::numeric_limits<std::uint16_t>::max(), {0xFF, 0xFF, 0x03}},
      {std::numeric_limits<std::uint32_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<std::uint64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(written([&](Writer& w) { w.u64(c.value); }), c.bytes);
    // varint_size computes the length without writing, so it has to agree with the bytes written
    // at each step in length.
    EXPECT_EQ(varint_size(c.value), c.bytes.size());
    Reader r(c.bytes);
    EXPECT_EQ(r.u64(), c.value);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(CompactVarint, ReadingChecksWidthAndLength) {
  enum Width { W16, W32, W64 };
  struct Case {
    Width width;
    Bytes bytes;
    Read expected;
  };
  // The last permitted byte has few usable bits: two for u16, four for u32 and one for u64. Hence
  // 0x03 is accepted as the third byte of a u16, while 0x04 would set bit 16. A continuation bit
  // on that last byte is also too long, even where the input ends there; Truncated is for input
  // that ends earlier. Padding with zero groups is accepted within the limit, so 0x80 0x00 reads
  // as 0.
  const std::vector<Case> cases = {
      {W16, {0x80, 0x80, 0x04}, DecodeError::VarintTooLong},
      {W16, {0xFF, 0xFF, 0x03}, std::uint64_t{65535}},
      {W16, {0x80, 0x80, 0x00}, std::uint64_t{0}},
      {W16, {0x80, 0x80, 0x80}, DecodeError::VarintTooLong},
      {W32, {0x80, 0x00}, std::uint64_t{0}},
      {W32, {0x80, 0x80, 0x80, 0x80, 0x00}, std::uint64_t{0}},
      {W32, {0xFF, 0xFF, 0xFF, 0xFF, 0x10}, DecodeError::VarintTooLong},
      {W32, {0x80}, DecodeError::Truncated},
      {W32, {}, DecodeError::Truncated},
      {W64, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, DecodeError::VarintTooLong},
      {W64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, DecodeError::VarintTooLong},
      {W64, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::uint64_t{0}},
      {W64, {0x80, 0x80, 0x80}, DecodeError::Truncated},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    Reader r(c.bytes);
    // The width selects the read method, because the limit on length and value belongs to the
    // method and not to the bytes.
    Read got = c.width == W16 ? result_of(r.u16()) : c.width == W32 ? result_of(r.u32()) : result_of(r.u64());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(CompactZigzag, SignedBytes) {
  struct Case {
    const char* what;
    Bytes got;
    Bytes want;
  };
  // Zigzag maps n to 2n and a negative n to -2n - 1, which keeps small magnitudes short. For i16,
  // -32768 becomes 65535 and 32767 becomes 65534, so both ends of the range still fit the three
  // bytes of an unsigned 16-bit varint.
  const std::vector<Case> cases = {
      {"i16 -1", written([](Writer& w) { w.i16(-1); }), {0x01}},
      {"i16 1", written([](Writer& w) { w.i16(1); }), {0x02}},
      {"i16 min", written([](Writer& w) { w.i16(-32768); }), {0xFF, 0xFF, 0x03}},
      {"i16 max", written([](Writer& w) { w.i16(32767); }), {0xFE, 0xFF, 0x03}},
      {"i32 min", written([](Writer& w) { w.i32(std::numeric_limits<std::int32_t>::min()); }),
       {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"i64 0", written([](Writer& w) { w.i64(0); }), {0x00}},
      {"i64 min", written([](Writer& w) { w.i64(std::numeric_limits<std::int64_t>::min()); }),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(CompactZigzag, SignedValuesSurviveEveryWidth) {
  EXPECT_EQ((std::vector<std::uint64_t>{zigzag(0), zigzag(-1), zigzag(1), zigzag(-2), zigzag(2)}),
            (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  // -64 and 64 sit on either side of a length step: they map to 127, which takes one byte, and
  // 128, which takes two. The rest are small values and the limits of each width.
  const std::vector<std::int64_t> values = {0, -1, 1, -2, 2, -64, 64, 127, -128, 32767, -32768,
                                            std::numeric_limits<std::int32_t>::max(),
                                            std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int64_t>::max(),
                                            std::numeric_limits<std::int64_t>::min()};
  for (auto v : values) {
    SCOPED_TRACE(v);
    // A value is tried in each width that can hold it; the range check keeps the cast from
    // changing it.
    if (v >= INT16_MIN && v <= INT16_MAX) {
      Bytes b = written([&](Writer& w) { w.i16(static_cast<std::int16_t>(v)); });
      // The size is worked out from the 64-bit zigzag value, so this also shows that the narrow
      // form is no longer than the wide one.
      EXPECT_EQ(b.size(), varint_size(zigzag(v)));
      Reader r(b);
      EXPECT_EQ(r.i16(), static_cast<std::int16_t>(v));
    }
    if (v >= INT32_MIN && v <= INT32_MAX) {
      Bytes b = written([&](Writer& w) { w.i32(static_cast<std::int32_t>(v)); });
      Reader r(b);
      EXPECT_EQ(r.i32(), static_cast<std::int32_t>(v));
    }
    Bytes b = written([&](Writer& w) { w.i64(v); });
    Reader r(b);
    EXPECT_EQ(r.i64(), v);
  }
}

TEST(CompactScalars, BoolOptionStringBytes) {
  EXPECT_EQ(written([](Writer& w) { w.string(""); }), Bytes{0x00});
  EXPECT_EQ(written([](Writer& w) { w.count(0); }), Bytes{0x00});
  EXPECT_EQ(written([](Writer& w) { w.option_tag(false); }), Bytes{0x00});
  // The tag says only whether a value follows; writing the value after it is left to the caller.
  EXPECT_EQ(written([](Writer& w) { w.option_tag(true); w.u32(5); }), (Bytes{0x01, 0x05}));
  // Strings and byte strings share one layout, a varint length and then the content. 0xFF is
  // allowed in the byte string although it could not appear in UTF-8 text.
  EXPECT_EQ(written([](Writer& w) { w.string("ab"); w.bytes(Bytes{0xFF}); }), (Bytes{0x02, 'a', 'b', 0x01, 0xFF}));

  struct Case {
    const char* what;
    Bytes input;
    DecodeError error;
    int kind;  // 0 bool, 1 option, 2 string, 3 byte string
  };
  // In the C3 28 row the length is right, but 0xC3 must be followed by a continuation byte and
  // 0x28 is not one. In the last row the tenth byte exceeds 1, so the length itself is refused
  // before it can be compared with the input.
  const std::vector<Case> cases = {
      {"bool 2", {0x02}, DecodeError::InvalidBool, 0},
      {"bool empty", {}, DecodeError::Truncated, 0},
      {"option 2", {0x02}, DecodeError::InvalidOptionTag, 1},
      {"string C3 28", {0x02, 0xC3, 0x28}, DecodeError::InvalidUtf8, 2},
      {"string short", {0x05, 'a', 'b', 'c'}, DecodeError::Truncated, 2},
      {"bytes short", {0x05, 1, 2, 3}, DecodeError::Truncated, 3},
      {"bytes length too long", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
       DecodeError::VarintTooLong, 3},
  };
  for (const auto& c : cases) {
    Reader r(c.input);
    DecodeError got{};
    switch (c.kind) {
      case 0: got = r.boolean().error(); break;
      case 1: got = r.option_tag().error(); break;
      case 2: got = r.string().error(); break;
      default: got = r.bytes().error(); break;
    }
    EXPECT_EQ(got, c.error) << c.what;
  }

  // Five values stand back to back: a true bool, an absent option, a present option's tag, a
  // string of length 2 and an empty byte string. A read that took a byte too many or too few would
  // spoil the ones after it.
  Bytes ok = {0x01, 0x00, 0x01, 0x02, 'h', 'i', 0x00};
  Reader r(ok);
  EXPECT_EQ(r.boolean(), true);
  EXPECT_EQ(r.option_tag(), false);
  EXPECT_EQ(r.option_tag(), true);
  EXPECT_EQ(r.string(), "hi");
  EXPECT_EQ(r.bytes(), Bytes{});
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(CompactUtf8, StrictCheck) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The explicit length 3 is needed because a string built from the bare literal would end at the
  // NUL. The pairs around the limit are F4 8F BF BF, the last code point, and F4 90 80 80, the one
  // just after it.
  const std::vector<Case> cases = {
      {"plain", true},
      {"\xC3\xA9", true},               // e acute
      {"\xE2\x82\xAC", true},           // euro sign
      {"\xF0\x9F\x98\x80", true},       // emoji
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {std::string("a\0b", 3), true},   // NUL is a character
      {"\xC3\x28", false},
      {"\xC0\x80", false},              // overlong NUL
      {"\xE0\x80\xAF", false},          // overlong slash
      {"\xF0\x8F\xBF\xBF", false},      // overlong 3-byte range
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xE2\x82", false},              // cut short
      {"\x80", false},                  // stray continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << ::testing::PrintToString(c.text);
}

TEST(CompactArrays, RawAndPrefixed) {
  // A prefixed array carries its length as a varint, here 0x40 for 64, and then the elements.
  Bytes sig(1 + 64, 0xAB);
  sig[0] = 0x40;
  {
    Reader r(sig);
    auto a = r.prefixed<64>();
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[63], 0xAB);
  }
  // All 63 announced bytes are present, so the error comes from the length not being 64. The next
  // case has the right length but too few bytes, and gives Truncated instead.
  Bytes short_len(1 + 63, 0xAB);
  short_len[0] = 0x3F;
  {
    Reader r(short_len);
    EXPECT_EQ(r.prefixed<64>().error(), DecodeError::OutOfRange);
  }
  Bytes cut = {0x40, 1, 2, 3};
  {
    Reader r(cut);
    EXPECT_EQ(r.prefixed<64>().error(), DecodeError::Truncated);
  }
  // Raw arrays have no length in front, so one byte short of 32 can only show up as the input
  // running out.
  Bytes key(31, 7);
  {
    Reader r(key);
    EXPECT_EQ(r.raw<32>().error(), DecodeError::Truncated);
  }
  key.push_back(7);
  {
    Reader r(key);
    EXPECT_TRUE(r.raw<32>());
    EXPECT_EQ(r.remaining(), 0u);
  }
  std::array<std::uint8_t, 32> k{};
  k[0] = 9;
  EXPECT_EQ(written([&](Writer& w) { w.prefixed(k); }).size(), 33u);
  EXPECT_EQ(written([&](Writer& w) { w.raw(k); }).size(), 32u);
}

TEST(CompactSocketAddress, BytesAndErrors) {
  auto v4 = SocketAddress::ipv4({192, 0, 2, 1}, 443);
  // Tag 0 and four octets are followed by the port as a varint: 443 is 3 * 128 + 59, so it is
  // written as 0xBB 0x03.
  EXPECT_EQ(written([&](Writer& w) { w.socket_address(v4); }), (Bytes{0x00, 0xC0, 0x00, 0x02, 0x01, 0xBB, 0x03}));

  std::array<std::uint8_t, 16> loop{};
  loop[15] = 1;
  auto v6 = SocketAddress::ipv6(loop, 80);
  Bytes b6 = written([&](Writer& w) { w.socket_address(v6); });
  Bytes want6(1 + 16 + 1, 0);
  // The sixteen octets occupy positions 1 to 16, which puts the final 1 of the address at 16 and
  // the one-byte port 80 at 17.
  want6[0] = 0x01;
  want6[16] = 0x01;
  want6[17] = 0x50;
  EXPECT_EQ(b6, want6);

  for (const auto& a : {v4, v6}) {
    Bytes b = written([&](Writer& w) { w.socket_address(a); });
    Reader r(b);
    EXPECT_EQ(r.socket_address(), a);
  }

  struct Case {
    Bytes input;
    DecodeError error;
  };
  // An unknown tag is OutOfRange, whatever follows it. Missing octets or a missing port are
  // Truncated, and the last port would be 65536, one more than a u16 holds.
  const std::vector<Case> cases = {
      {{0x02, 1, 2, 3, 4, 0}, DecodeError::OutOfRange},
      {{0x00, 1, 2, 3}, DecodeError::Truncated},
      {{0x01, 1, 2, 3, 4, 5, 6, 7, 8}, DecodeError::Truncated},
      {{0x00, 1, 2, 3, 4}, DecodeError::Truncated},
      {{0x00, 1, 2, 3, 4, 0x80, 0x80, 0x04}, DecodeError::VarintTooLong},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Reader r(cases[i].input);
    EXPECT_EQ(r.socket_address().error(), cases[i].error) << i;
  }
}

TEST(CompactSocketAddress, Ipv4EqualityIgnoresUnusedOctets) {
  auto a = SocketAddress::ipv4({10, 0, 0, 1}, 1);
  auto b = a;
  // An IPv4 address uses the first four octets; position 10 is outside them and must not affect
  // equality, while the port still does.
  b.octets[10] = 0xEE;
  EXPECT_EQ(a, b);
  b.port = 2;
  EXPECT_NE(a, b);
}

TEST(CompactEnum, IndexCheckedAgainstVariants) {
  Bytes b = {0x02};
  Reader ok(b);
  // The argument is the number of variants, so an index must be below it: 2 passes for 3 variants
  // and fails for 2.
  EXPECT_EQ(ok.index(3), 2u);
  Reader bad(b);
  EXPECT_EQ(bad.index(2).error(), DecodeError::OutOfRange);
}

// 2^40 as a varint: five empty groups, then 0x20.
const Bytes kHugeCount = {0x80, 0x80, 0x80, 0x80, 0x80, 0x20};

// The prefix claims 2^40 bytes and three follow. Reserving the claimed length before comparing it
// with the input would ask for a tebibyte.
TEST(CompactMemory, HugeLengthIsTruncatedWithoutAllocating) {
  Bytes input = kHugeCount;
  input.insert(input.end(), {1, 2, 3});
  Reader r(input);
  EXPECT_EQ(r.bytes().error(), DecodeError::Truncated);
  Reader s(input);
  EXPECT_EQ(s.string().error(), DecodeError::Truncated);
}

TEST(CompactMemory, HugeCountStopsAfterTheElementsPresent) {
  Bytes input = kHugeCount;
  input.insert(input.end(), {1, 2, 3});
  Reader r(input);
  int read = 0;
  // The callback counts successful reads because the failed sequence returns only its error. The
  // fourth element finds no input and ends the loop, long before the claimed count.
  auto seq = r.sequence<std::uint8_t>([&](Reader& rr) -> Decoded<std::uint8_t> {
    auto v = rr.u8();
    if (v) ++read;
    return v;
  });
  EXPECT_EQ(seq.error(), DecodeError::Truncated);
  EXPECT_EQ(read, 3);
}

TEST(CompactMemory, ReserveHint) {
  Bytes input(100, 0);
  Reader r(input);
  // A count above the number of bytes left gives 0. Otherwise the hint is the count, capped at 1
  // MiB divided by the element size given as the second argument.
  EXPECT_EQ(r.reserve_hint(std::uint64_t{1} << 40, 1), 0u);  // more than the bytes left
  EXPECT_EQ(r.reserve_hint(101, 1), 0u);
  EXPECT_EQ(r.reserve_hint(100, 1), 100u);
  EXPECT_EQ(r.reserve_hint(100, 1u << 20), 1u);  // at most 1 MiB worth of elements

  Bytes big((1u << 20) + 10, 0);
  Reader rb(big);
  // The count passes the check against the input here, so only the cap applies: 1048576 elements
  // of one byte, or 65536 of sixteen.
  EXPECT_EQ(rb.reserve_hint(big.size(), 1), 1u << 20);
  EXPECT_EQ(rb.reserve_hint(big.size(), 16), (1u << 20) / 16);
}

// Reader does not object to unread bytes; a caller that needs the whole input used has to check
// remaining() itself.
TEST(CompactReader, TrailingBytesAreLeftAlone) {
  Bytes b = {0x05, 0xAA, 0xBB};
  Reader r(b);
  EXPECT_EQ(r.u32(), 5u);
  EXPECT_EQ(r.position(), 1u);
  EXPECT_EQ(r.remaining(), 2u);
}

}  // namespace
}  // namespace orvel::common
