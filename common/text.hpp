// Text helpers used across the tree: the one UTF-8 walker, trimming and ASCII
// case-insensitive comparison.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::common {

// One step of the UTF-8 walker: the scalar value that starts at a position and its byte
// length. Bytes that are not UTF-8 give `valid` false, the code U+FFFD and the length of the
// longest prefix that could have begun a character (at least 1), as Unicode recommends for
// replacement.
struct Utf8Step {
  char32_t code = 0;
  std::size_t length = 0;
  bool valid = false;
};
// Strict: overlong forms, surrogates and values beyond U+10FFFF are not UTF-8. `at` must lie
// inside `text`.
Utf8Step utf8_step(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);
// The text with every ill-formed sequence replaced by U+FFFD, for texts built from outside input
// that must be written where only UTF-8 is allowed.
std::string to_valid_utf8(std::string_view text);

// The characters with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Unicode White_Space removed from both ends; bytes that are not UTF-8 are not white space.
std::string_view trim_white_space(std::string_view text);

// Callers differ in what they trim, so each names its own byte set.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";  // C's isspace
inline constexpr std::string_view kHttpOws = " \t";               // HTTP optional white space
// The bytes of `set` removed from both ends.
std::string_view trim(std::string_view text, std::string_view set);

// Equal when ASCII letters are compared without case; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b);

// Any bytes as lower-case hex digits, for names kept in line-based records; `from_hex` gives
// nothing for text that is not such digits in pairs.
std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view text);

}  // namespace orvel::common
