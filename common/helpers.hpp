// Small pure helpers shared across the service: Point names, enrollment codes, versions and
// Point IDs as people see them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"

namespace orvel::common {

inline constexpr std::string_view kEnrollmentAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Trimmed, 1 to 64 characters, no control characters (below U+0020, U+007F to U+009F).
std::optional<std::string> validate_display_name(std::string_view name);

// White space and hyphens dropped, ASCII letters upper-cased; exactly 12 alphabet symbols.
std::optional<std::string> normalize_enrollment_code(std::string_view code);
// SHA-256 of the normalized code.
std::optional<std::array<std::uint8_t, 32>> hash_enrollment_code(std::string_view code);

// 1 to 4 dot-separated unsigned 64-bit numbers; the whole text may be surrounded by white space.
std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);
// True when both parse and a is newer than b (missing parts count as zero).
bool compare_versions(std::string_view a, std::string_view b);

// "012 345 678": three groups of at least three digits.
std::string format_point_id(std::uint32_t id);

}  // namespace orvel::common
