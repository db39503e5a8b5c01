/*
 * Implements the binary encoding: unsigned integers as little-endian base-128 varints, signed ones
 * zigzag-mapped first, and text and byte strings behind a length. Writer appends to a buffer it
 * owns, while Reader moves a position through a view whose bytes the caller must keep alive.
 * Reader reports bad input as a DecodeError and may already have consumed part of the item, so
 * decoding should not resume after a failure. Socket addresses also get comparison and text output
 * here.
 */
#include "common/compact.hpp"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace orvel::common {

// The views point at string literals, so they stay valid for the whole run.
std::string_view describe(DecodeError error) {
  switch (error) {
    case DecodeError::Truncated: return "message truncated";
    case DecodeError::VarintTooLong: return "varint too long";
    case DecodeError::InvalidBool: return "invalid bool";
    case DecodeError::InvalidUtf8: return "invalid utf-8";
    case DecodeError::InvalidOptionTag: return "invalid option tag";
    case DecodeError::OutOfRange: return "value out of range";
  }
  return "decode error";
}

void serializable_failure() { throw std::logic_error("serializable"); }

SocketAddress SocketAddress::ipv4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  SocketAddress s;
  // The other twelve octets stay zero from the member's initializer.
  std::memcpy(s.octets.data(), a.data(), 4);
  s.port = port;
  return s;
}

SocketAddress SocketAddress::ipv6(std::array<std::uint8_t, 16> a, std::uint16_t port) {
  SocketAddress s;
  s.v6 = true;
  s.octets = a;
  s.port = port;
  return s;
}

bool SocketAddress::operator==(const SocketAddress& o) const {
  std::size_t n = v6 ? 16 : 4;
  // The family is compared first, so memcmp runs only when n fits both addresses.
  return v6 == o.v6 && port == o.port && std::memcmp(octets.data(), o.octets.data(), n) == 0;
}

std::string SocketAddress::to_string() const {
  if (!v6) return fmt::format("{}.{}.{}.{}:{}", octets[0], octets[1], octets[2], octets[3], port);
  // RFC 5952 text: lower-case hex groups, the longest run (2+) of zero groups as "::".
  std::array<unsigned, 8> g{};
  // Octets 0x20 and 0x01 join into group 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = (unsigned(octets[2 * i]) << 8) | octets[2 * i + 1];
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equally long runs, and a single zero group is never
    // shortened: 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) { best = i; best_len = j - i; }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Moves to the run's last group; the loop's own increment then leaves it.
      i += best_len - 1;
      continue;
    }
    // The group right after the run needs no colon, since "::" has already separated it. Without a
    // run the sum is -1 and matches no group.
    if (i > 0 && i != best + best_len) out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  out += fmt::format("]:{}", port);
  return out;
}

// Low seven bits go first, and a set high bit means more bytes follow: 128 becomes 80 01. Zero
// still takes one byte.
void Writer::varint(std::uint64_t v) {
  while (v >= 0x80) {
    buffer_.push_back(static_cast<std::uint8_t>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  buffer_.push_back(static_cast<std::uint8_t>(v));
}

// The right shift spreads the sign into all bits, so the XOR flips negative values: -1 becomes 1,
// 1 becomes 2, -2 becomes 3. Small negative numbers thus stay short. The outer cast drops the bit
// that integer promotion keeps above bit 15.
void Writer::i16(std::int16_t v) {
  u16(static_cast<std::uint16_t>((static_cast<std::uint16_t>(v) << 1) ^ static_cast<std::uint16_t>(v >> 15)));
}
void Writer::i32(std::int32_t v) {
  u32((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31));
}
void Writer::i64(std::int64_t v) {
  u64((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

// The length counts bytes, not characters. Text must be valid UTF-8, because Reader::string
// refuses anything else.
void Writer::string(std::string_view s) {
  length(s.size());
  buffer_.insert(buffer_.end(), s.begin(), s.end());
}

void Writer::bytes(ByteView b) {
  length(b.size());
  raw(b);
}

// insert copies straight into the new room; resize would zero it first.
void Writer::raw(ByteView b) { buffer_.insert(buffer_.end(), b.begin(), b.end()); }

// Writes the same bytes as bytes(); the difference is on reading, where prefixed<N>() demands a
// length of exactly N.
void Writer::prefixed(ByteView b) { bytes(b); }

void Writer::socket_address(const SocketAddress& a) {
  index(a.v6 ? 1 : 0);
  raw(ByteView(a.octets.data(), a.v6 ? 16 : 4));
  u16(a.port);
}

// last_max limits the final permitted byte to the bits the type has left. A u16 gets 14 bits from
// two bytes and 2 from the third, hence 0x03, and 65535 is FF FF 03. The limit also refuses a
// continuation bit there. Longer forms within the limit, such as 80 00 for zero, are accepted.
Decoded<std::uint64_t> Reader::varint(unsigned max_bytes, std::uint8_t last_max) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos_ >= data_.size()) return std::unexpected(DecodeError::Truncated);
    std::uint8_t b = data_[pos_++];
    if (i + 1 == max_bytes && b > last_max) return std::unexpected(DecodeError::VarintTooLong);
    value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return std::unexpected(DecodeError::VarintTooLong);  // unreachable: last byte is bounded above
}

// Does no bounds check: callers must first make sure that n bytes remain. Zero is skipped because
// an empty view may hold a null pointer.
void Reader::copy_out(std::uint8_t* dst, std::size_t n) {
  if (n) std::memcpy(dst, data_.data() + pos_, n);
  pos_ += n;
}

// The count comes from the input, so it must not decide an allocation alone. For 32-byte elements
// the cap is 32768. A result of 0 only means no reservation; sequence() still reads the elements.
std::size_t Reader::reserve_hint(std::uint64_t count, std::size_t element_size) const {
  if (count > remaining()) return 0;
  std::size_t cap = (1u << 20) / (element_size ? element_size : 1);
  return static_cast<std::size_t>(count < cap ? count : cap);
}

Decoded<std::uint8_t> Reader::u8() {
  if (pos_ >= data_.size()) return std::unexpected(DecodeError::Truncated);
  return data_[pos_++];
}

Decoded<bool> Reader::boolean() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return std::unexpected(DecodeError::InvalidBool);
  return *b == 1;
}

Decoded<bool> Reader::option_tag() {
  auto b = u8();
  if (!b) return std::unexpected(b.error());
  // Same byte rule as boolean(), with its own error so the caller can tell which kind of item was
  // bad.
  if (*b > 1) return std::unexpected(DecodeError::InvalidOptionTag);
  return *b == 1;
}

Decoded<std::uint16_t> Reader::u16() {
  auto v = varint(3, 0x03);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint16_t>(*v);
}
Decoded<std::uint32_t> Reader::u32() {
  auto v = varint(5, 0x0F);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(*v);
}
Decoded<std::uint64_t> Reader::u64() { return varint(10, 0x01); }

Decoded<std::int16_t> Reader::i16() {
  auto z = u16();
  if (!z) return std::unexpected(z.error());
  // Undoes the zigzag: the lowest bit becomes a mask of all zeros or all ones, so 3 gives 1 XOR
  // all ones, which is -2.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((*z >> 1) ^ (0u - (*z & 1u))));
}
Decoded<std::int32_t> Reader::i32() {
  auto z = u32();
  if (!z) return std::unexpected(z.error());
  return static_cast<std::int32_t>((*z >> 1) ^ (0u - (*z & 1u)));
}
Decoded<std::int64_t> Reader::i64() {
  auto z = u64();
  if (!z) return std::unexpected(z.error());
  return static_cast<std::int64_t>((*z >> 1) ^ (std::uint64_t{0} - (*z & 1u)));
}

Decoded<Bytes> Reader::bytes() {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  // Comparing with the bytes left, before any addition or allocation, keeps a huge length from
  // overflowing pos_ or claiming memory.
  if (*n > remaining()) return std::unexpected(DecodeError::Truncated);
  Bytes out(data_.begin() + static_cast<std::ptrdiff_t>(pos_),
            data_.begin() + static_cast<std::ptrdiff_t>(pos_ + *n));
  pos_ += *n;
  return out;
}

Decoded<std::string> Reader::string() {
  auto n = u64();
  if (!n) return std::unexpected(n.error());
  if (*n > remaining()) return std::unexpected(DecodeError::Truncated);
  std::string_view view(reinterpret_cast<const char*>(data_.data() + pos_), static_cast<std::size_t>(*n));
  // The text is checked in place, before it is copied and before pos_ passes it.
  if (!is_valid_utf8(view)) return std::unexpected(DecodeError::InvalidUtf8);
  pos_ += *n;
  return std::string(view);
}

Decoded<std::uint32_t> Reader::index(std::uint32_t variants) {
  auto i = u32();
  if (!i) return std::unexpected(i.error());
  if (*i >= variants) return std::unexpected(DecodeError::OutOfRange);
  return *i;
}

Decoded<SocketAddress> Reader::socket_address() {
  auto i = index(2);
  if (!i) return std::unexpected(i.error());
  SocketAddress a;
  a.v6 = *i == 1;
  std::size_t n = a.v6 ? 16 : 4;
  // copy_out relies on this check.
  if (remaining() < n) return std::unexpected(DecodeError::Truncated);
  copy_out(a.octets.data(), n);
  auto port = u16();
  if (!port) return std::unexpected(port.error());
  a.port = *port;
  return a;
}

}  // namespace orvel::common
