/*
 * Table-driven checks of the small text helpers: display names, enrollment codes, versions, point
 * ids, trimming, UTF-8 repair and case-blind comparison. Each table pairs an input with its exact
 * result, and an empty optional stands for a refusal. Many rows sit on either side of a limit, or
 * use multi-byte characters to show whether a helper counts bytes or characters.
 */
#include "common/helpers.hpp"

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace orvel::common {
namespace {

using Versions = std::vector<std::uint64_t>;

// Repeats a whole string, so a two-byte character can be multiplied without being split.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ValidateDisplayName, Cases) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // The limit of 64 counts characters, so 64 two-byte characters pass while 65 single letters do
  // not. White space is trimmed at the ends but kept as it is inside. Control characters are
  // refused inside a name, including 0x7F and the two-byte ones U+0085 and U+009F, and so is a
  // name with nothing left after trimming.
  const Case cases[] = {
      {"  Office PC ", "Office PC"},
      {"Office  PC", "Office  PC"},
      {"\xE2\x80\x83" "Desk\xC2\xA0", "Desk"},            // em space, no-break space trimmed
      {repeat("\xC3\xA9", 64), repeat("\xC3\xA9", 64)},  // 64 characters, 128 bytes
      {repeat("a", 65), std::nullopt},
      {"Office\tPC", std::nullopt},
      {"Office\xC2\x85PC", std::nullopt},  // U+0085
      {"Office\x7FPC", std::nullopt},
      {"Office\xC2\x9FPC", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"\xC3\x28", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_display_name(c.input), c.expected) << c.input;
}

TEST(EnrollmentCode, Normalization) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // Separators are dropped and letters raised to upper case before the check, and exactly 12
  // characters must remain. The look-alikes O, I, 0 and 1 are refused and not mapped to another
  // character.
  const Case cases[] = {
      {"abcd-efgh-jk23", "ABCDEFGHJK23"},
      {"ABCD EFGH JK23", "ABCDEFGHJK23"},
      {"\tABCD\xE3\x80\x80" "EFGH\xC2\xA0JK23\n", "ABCDEFGHJK23"},
      {"ABCDEFGHJK2", std::nullopt},
      {"ABCDEFGHJK234", std::nullopt},
      {"ABCDEFGHJK2O", std::nullopt},
      {"ABCDEFGHJK2I", std::nullopt},
      {"ABCDEFGHJK20", std::nullopt},
      {"ABCDEFGHJK21", std::nullopt},
      {"ABCDEFGHJK2\xC3\xA9", std::nullopt},
      {"ABCDEFGHJK2_", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_enrollment_code(c.input), c.expected) << c.input;
}

TEST(EnrollmentCode, HashIsSha256OfTheNormalizedCode) {
  auto a = hash_enrollment_code("abcd-efgh-jk23");
  auto b = hash_enrollment_code(" ABCD EFGH JK23 ");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  std::string canonical = "ABCDEFGHJK23";
  // The digest covers the 12 canonical characters without a terminator, so differently typed forms
  // of one code hash alike.
  EXPECT_EQ(*a, sha256(ByteView(reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size())));
  EXPECT_FALSE(hash_enrollment_code("ABCDEFGHJK2O"));
}

TEST(Versions, Parse) {
  struct Case {
    std::string input;
    std::optional<Versions> expected;
  };
  // One to four parts are accepted, each up to the largest 64-bit value; one more than that is
  // refused and does not wrap. Outer spaces and a single leading plus are tolerated, but a space
  // or minus sign inside, or an empty part, refuses the whole text.
  const Case cases[] = {
      {" 1.2.3 ", Versions{1, 2, 3}},
      {"+1.2", Versions{1, 2}},
      {"1.2.3.4", Versions{1, 2, 3, 4}},
      {"18446744073709551615", Versions{UINT64_MAX}},
      {"1.2.3.4.5", std::nullopt},
      {"v1.2", std::nullopt},
      {"1.-2", std::nullopt},
      {"1. 2", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"1..2", std::nullopt},
      {".1", std::nullopt},
      {"1.", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.input), c.expected) << c.input;
}

TEST(Versions, Compare) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // The result is true only if the first version is newer. Absent parts count as zero, so 1.2 and
  // 1.2.0 are equal. Parts compare as numbers, which puts 1.10 above 1.9. If either side can't be
  // parsed the answer is false in both orders.
  const Case cases[] = {
      {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false}, {"1.10", "1.9", true}, {"1.9", "1.10", false},
      {"2", "1.99.99", true},  {"1.2.1", "1.2", true},  {"x", "1.0", false},   {"1.0", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(PointId, Format) {
  EXPECT_EQ(format_point_id(0), "000 000 000");
  EXPECT_EQ(format_point_id(12'345'678), "012 345 678");
  // Padding guarantees nine digits. A tenth digit widens the first group and does not start a
  // fourth.
  EXPECT_EQ(format_point_id(4'294'967'295u), "4294 967 295");
  EXPECT_EQ(format_point_id(1'002'003), "001 002 003");
}

// Each caller trims its own set of characters; the shared trim must keep them apart.
TEST(Text, TrimKeepsEachCallersSet) {
  struct Case {
    std::string input;
    std::string white_space, ascii, ows;
  };
  // The HTTP set leaves line breaks, so in the first row the space before \r\n stays as well:
  // trimming stops at the final \n. The ASCII set leaves the two-byte spaces alone.
  const Case cases[] = {
      {" \t a b \r\n", "a b", "a b", "a b \r\n"},
      {"\xC2\xA0" "x\xE3\x80\x80", "x", "\xC2\xA0" "x\xE3\x80\x80", "\xC2\xA0" "x\xE3\x80\x80"},
      {"\v\fx\f", "x", "x", "\v\fx\f"},
      {"\xC2\x85" "x\xC2", "x\xC2", "\xC2\x85" "x\xC2", "\xC2\x85" "x\xC2"},  // a lone lead byte is not space
      {" \t", "", "", ""},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.white_space) << c.input;
    EXPECT_EQ(trim(c.input, kAsciiSpace), c.ascii) << c.input;
    EXPECT_EQ(trim(c.input, kHttpOws), c.ows) << c.input;
  }
}

// One U+FFFD for each longest prefix that could have begun a character; whole characters are
// kept, never split.
TEST(Text, ToValidUtf8ReplacesWhatIsNotUtf8) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string input, expected;
  };
  // How many replacements appear depends on where a sequence stops being possible. F0 9F 98 could
  // still become a character, so it counts once. C0 can't start one, and ED can't be followed by
  // A0, so there each byte is replaced separately.
  const Case cases[] = {
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xC3", "a" + r},
      {"\xE2\x82x", r + "x"},                 // a cut three-byte character is one replacement
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                    // overlong
      {"\xED\xA0\x80", r + r + r},            // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},    // beyond U+10FFFF
      {"\x80\xBF", r + r},
      {"\xC3\xA9\xC3", "\xC3\xA9" + r},
  };
  for (const auto& c : cases) {
    const auto out = to_valid_utf8(c.input);
    EXPECT_EQ(out, c.expected) << c.input;
    EXPECT_TRUE(is_valid_utf8(out)) << c.input;
  }
}

TEST(Text, IequalsFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("abc", "abcd"));
  EXPECT_FALSE(iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit but are not letters
  // The second bytes, 0xA9 and 0x89, also differ only by 0x20, yet bytes outside ASCII must match
  // exactly.
  EXPECT_FALSE(iequals("\xC3\xA9", "\xC3\x89"));
}

}  // namespace
}  // namespace orvel::common
