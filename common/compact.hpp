// Compact binary encoding shared by every binary message of the system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace orvel::common {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, for hashing and key derivation labels.
inline ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

enum class DecodeError { Truncated, VarintTooLong, InvalidBool, InvalidUtf8, InvalidOptionTag, OutOfRange };

std::string_view describe(DecodeError error);

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Raised (as std::logic_error) when an encoder meets a value it cannot write; never expected.
[[noreturn]] void serializable_failure();

// IPv4 or IPv6 address with port; flow information and scope id are never carried.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> octets{};  // IPv4 uses the first four
  std::uint16_t port = 0;

  static SocketAddress ipv4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  static SocketAddress ipv6(std::array<std::uint8_t, 16> a, std::uint16_t port);
  std::string to_string() const;  // "1.2.3.4:5" or "[::1]:5"
  // An IPv4 address compares only the octets it carries.
  bool operator==(const SocketAddress& o) const;
};

// Zigzag mapping; the result does not depend on the width the value came from.
constexpr std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// Bytes taken by the LEB128 varint of v.
constexpr std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { buffer_.reserve(reserve); }
  void reserve(std::size_t n) { buffer_.reserve(n); }

  void u8(std::uint8_t v) { buffer_.push_back(v); }
  void boolean(bool v) { buffer_.push_back(v ? 1 : 0); }
  void u16(std::uint16_t v) { varint(v); }
  void u32(std::uint32_t v) { varint(v); }
  void u64(std::uint64_t v) { varint(v); }
  void length(std::uint64_t v) { varint(v); }
  void count(std::uint64_t v) { varint(v); }
  void index(std::uint32_t v) { varint(v); }
  void i16(std::int16_t v);
  void i32(std::int32_t v);
  void i64(std::int64_t v);
  void string(std::string_view s);
  void bytes(ByteView b);
  void raw(ByteView b);
  void prefixed(ByteView b);  // fixed array in prefixed form: length, then the bytes
  void option_tag(bool present) { buffer_.push_back(present ? 1 : 0); }
  void socket_address(const SocketAddress& a);

  const Bytes& buffer() const { return buffer_; }
  Bytes take() { return std::move(buffer_); }

 private:
  void varint(std::uint64_t v);
  Bytes buffer_;
};

class Reader {
 public:
  explicit Reader(ByteView input) : data_(input) {}

  Decoded<std::uint8_t> u8();
  Decoded<bool> boolean();
  Decoded<std::uint16_t> u16();
  Decoded<std::uint32_t> u32();
  Decoded<std::uint64_t> u64();
  Decoded<std::uint64_t> length() { return u64(); }
  Decoded<std::uint64_t> count() { return u64(); }
  Decoded<std::int16_t> i16();
  Decoded<std::int32_t> i32();
  Decoded<std::int64_t> i64();
  Decoded<std::string> string();
  Decoded<Bytes> bytes();
  Decoded<bool> option_tag();
  // Enum index, checked against the number of variants.
  Decoded<std::uint32_t> index(std::uint32_t variants);
  Decoded<SocketAddress> socket_address();

  template <std::size_t N>
  Decoded<std::array<std::uint8_t, N>> raw() {
    std::array<std::uint8_t, N> out{};
    if (remaining() < N) return std::unexpected(DecodeError::Truncated);
    copy_out(out.data(), N);
    return out;
  }

  template <std::size_t N>
  Decoded<std::array<std::uint8_t, N>> prefixed() {
    auto n = u64();
    if (!n) return std::unexpected(n.error());
    if (*n > remaining()) return std::unexpected(DecodeError::Truncated);
    if (*n != N) return std::unexpected(DecodeError::OutOfRange);
    return raw<N>();
  }

  // Reads a count, then that many elements with `element(Reader&)`; never reserves more than
  // 1 MiB worth of elements up front, and nothing when the count exceeds the bytes left.
  template <class T, class F>
  Decoded<std::vector<T>> sequence(F&& element) {
    auto n = count();
    if (!n) return std::unexpected(n.error());
    std::vector<T> out;
    out.reserve(reserve_hint(*n, sizeof(T)));
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto v = element(*this);
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  std::size_t reserve_hint(std::uint64_t count, std::size_t element_size) const;

 private:
  Decoded<std::uint64_t> varint(unsigned max_bytes, std::uint8_t last_max);
  void copy_out(std::uint8_t* dst, std::size_t n);

  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace orvel::common

#define ORVEL_CAT_(a, b) a##b
#define ORVEL_CAT(a, b) ORVEL_CAT_(a, b)
// Assigns the value of an expected expression or returns its error from the enclosing function.
#define ORVEL_TRY(lhs, expr) ORVEL_TRY_IMPL_(ORVEL_CAT(orvel_try_, __LINE__), lhs, expr)
#define ORVEL_TRY_IMPL_(tmp, lhs, expr)                           \
  auto tmp = (expr);                                              \
  if (!tmp) return std::unexpected(std::move(tmp).error());       \
  lhs = std::move(*tmp)
