// The 4-byte little-endian length in front of a frame: direct-link frames and local pipe frames.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvel::common {

// Readers and writers share this width as a fixed span extent, so a fixed-size buffer of another
// length does not compile.
inline constexpr std::size_t kLengthPrefixSize = 4;

// Lowest byte first: 300 is 0x12C and gives 2C 01 00 00.
inline constexpr void write_length_prefix(std::span<std::uint8_t, kLengthPrefixSize> out, std::uint32_t length) {
  for (std::size_t i = 0; i < kLengthPrefixSize; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
}

inline constexpr std::array<std::uint8_t, kLengthPrefixSize> length_prefix(std::uint32_t length) {
  std::array<std::uint8_t, kLengthPrefixSize> out{};
  write_length_prefix(out, length);
  return out;
}

inline constexpr std::uint32_t read_length_prefix(std::span<const std::uint8_t, kLengthPrefixSize> in) {
  return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 | std::uint32_t(in[3]) << 24;
}

static_assert(read_length_prefix(length_prefix(0x800040)) == 0x800040);
// A round trip would also pass if both functions used the opposite order, so this pins the low
// byte in front.
static_assert(length_prefix(0x01020304)[0] == 0x04);

}  // namespace orvel::common
