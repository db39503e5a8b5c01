/*
 * Checks and converts short texts that people type or read: names, codes, version numbers and IDs.
 * The text parsers first refuse invalid UTF-8, which lets the loops step by whole characters. They
 * report bad input as an empty optional without saying which rule failed, and the hash and
 * comparison functions build on those parsers. Nothing here keeps state between calls.
 */
#include "common/helpers.hpp"

#include <fmt/format.h>

#include "common/compact.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"

namespace orvel::common {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string> validate_display_name(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return std::nullopt;
  std::size_t count = 0;
  for (std::size_t i = 0; i < trimmed.size();) {
    const Utf8Step c = utf8_step(trimmed, i);
    // Counts code points, not bytes: 64 two-byte letters pass at 128 bytes, while a 65th character
    // is refused.
    if (++count > 64 || is_control(c.code)) return std::nullopt;
    i += c.length;
  }
  return std::string(trimmed);
}

std::optional<std::string> normalize_enrollment_code(std::string_view code) {
  if (code.empty() || !is_valid_utf8(code)) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < code.size();) {
    const Utf8Step c = utf8_step(code, i);
    i += c.length;
    if (c.code == U'-' || is_unicode_white_space(c.code)) continue;
    if (c.code >= 0x80) return std::nullopt;  // never one of the symbols
    char ch = static_cast<char>(c.code);
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (kEnrollmentAlphabet.find(ch) == std::string_view::npos) return std::nullopt;
    out.push_back(ch);
    // Stops at the 13th symbol, so a long input is not read to its end.
    if (out.size() > 12) return std::nullopt;
  }
  if (out.size() != 12) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 32>> hash_enrollment_code(std::string_view code) {
  auto normalized = normalize_enrollment_code(code);
  if (!normalized) return std::nullopt;
  return sha256(ByteView(reinterpret_cast<const std::uint8_t*>(normalized->data()), normalized->size()));
}

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::string_view rest = trim_white_space(text);
  std::vector<std::uint64_t> parts;
  while (true) {
    std::size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty() || parts.size() == 4) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so value cannot wrap. With value 1844674407370955161, digit 5
      // fits and gives UINT64_MAX, while digit 6 lowers the limit to 1844674407370955160 and is
      // refused.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return parts;
}

bool compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return false;
  std::size_t n = std::max(va->size(), vb->size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter version is padded with zeros, so "1.2" and "1.2.0" are equal and neither is
    // newer.
    std::uint64_t x = i < va->size() ? (*va)[i] : 0;
    std::uint64_t y = i < vb->size() ? (*vb)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string format_point_id(std::uint32_t id) {
  // Three digits is a minimum width: 12345678 gives "012 345 678", and 4294967295 gives "4294 967
  // 295".
  return fmt::format("{:03} {:03} {:03}", id / 1000000, (id / 1000) % 1000, id % 1000);
}

}  // namespace orvel::common
