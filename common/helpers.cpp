#include "common/helpers.hpp"

#include <fmt/format.h>

#include "common/compact.hpp"
#include "common/crypto.hpp"

namespace orvel::common {

namespace {

struct Char {
  char32_t code;
  std::size_t offset;
  std::size_t length;
};

// Decodes text already checked to be UTF-8.
std::vector<Char> decode_utf8(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = s[i];
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t code = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) code = (code << 6) | (s[i + k] & 0x3F);
    out.push_back({code, i, len});
    i += len;
  }
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The text between leading and trailing white space.
std::string_view trim(std::string_view text, const std::vector<Char>& chars, std::size_t& first, std::size_t& last) {
  first = 0;
  last = chars.size();
  while (first < last && is_unicode_white_space(chars[first].code)) ++first;
  while (last > first && is_unicode_white_space(chars[last - 1].code)) --last;
  if (first == last) return {};
  std::size_t begin = chars[first].offset;
  std::size_t end = chars[last - 1].offset + chars[last - 1].length;
  return text.substr(begin, end - begin);
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::optional<std::string> validate_display_name(std::string_view name) {
  if (!is_valid_utf8(name)) return std::nullopt;
  auto chars = decode_utf8(name);
  std::size_t first = 0, last = 0;
  std::string_view trimmed = trim(name, chars, first, last);
  if (first == last || last - first > 64) return std::nullopt;
  for (std::size_t i = first; i < last; ++i)
    if (is_control(chars[i].code)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> normalize_enrollment_code(std::string_view code) {
  if (code.empty() || !is_valid_utf8(code)) return std::nullopt;
  std::string out;
  for (const Char& c : decode_utf8(code)) {
    if (c.code == U'-' || is_unicode_white_space(c.code)) continue;
    if (c.code >= 0x80) return std::nullopt;  // never one of the symbols
    char ch = static_cast<char>(c.code);
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (kEnrollmentAlphabet.find(ch) == std::string_view::npos) return std::nullopt;
    out.push_back(ch);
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
  auto chars = decode_utf8(text);
  std::size_t first = 0, last = 0;
  std::string_view rest = trim(text, chars, first, last);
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
    std::uint64_t x = i < va->size() ? (*va)[i] : 0;
    std::uint64_t y = i < vb->size() ? (*vb)[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::string format_point_id(std::uint32_t id) {
  return fmt::format("{:03} {:03} {:03}", id / 1000000, (id / 1000) % 1000, id % 1000);
}

}  // namespace orvel::common
