/*
 * Pins the exact results of the file-name helpers against literal inputs; the tests share no state
 * and open no files, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "orvel-core/files/names.hpp"

namespace orvel::core::files {
namespace {

// A dot at index 0 starts no extension, so ".a.b" splits at its second dot into ".a" and ".b", and
// ".." is numbered as a whole.
TEST(Names, NumberedNameSplitsAtTheLastDotUnlessItLeadsTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "report (1).pdf"}, {"archive.tar.gz", "archive.tar (1).gz"}, {"README", "README (1)"},
      {".profile", ".profile (1)"},     {"a.", "a (1)."},                         {"..", ".. (1)"},
      {".a.b", ".a (1).b"},
  };
  for (auto [name, want] : cases) EXPECT_EQ(numbered_name(name, 1), want) << name;
  EXPECT_EQ(numbered_name("report.pdf", 9999), "report (9999).pdf");
}

TEST(Names, RequestPathsAreAbsoluteAndFreeOfNul) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the bytes after the NUL; without it the view would end at "/tmp/a", a
  // valid path.
  const std::pair<std::string_view, bool> cases[] = {
      {"/", true},       {"/home/a b/c.txt", true}, {"//server/x", true}, {"", false},
      {"home/a", false}, {"./a", false},            {"C:\\x", false},     {"/tmp/a\0b"sv, false},
  };
  for (auto [path, valid] : cases) EXPECT_EQ(is_request_path(path), valid) << path;
}

TEST(Names, OsErrorsCarryTheSystemTextAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

TEST(Names, ListingOrderIsFoldersFirstThenFullLowerCase) {
  // The last two fields are zero in every entry, so they cannot decide the order.
  auto entry = [](const char* name, bool dir) { return common::FsEntry{name, dir, 0, 0}; };
  // "a" stands before "A" here: a tie broken by byte value (0x41 before 0x61) would swap them and
  // fail.
  std::vector<common::FsEntry> entries = {
      entry("C", false),     entry("b", false),   entry("ab", false), entry("a", false),
      entry("zeta", true),   entry("Alpha", true), entry("\xC3\x89t\xC3\xA9", false),  // Été
      entry("f", false),     entry("A", false),
  };
  sort_entries(entries);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  // "a" and "A" have one key and keep their order; "é" (C3 A9) sorts after every ASCII letter.
  const std::vector<std::string> want = {"Alpha", "zeta", "a", "A", "ab", "b", "C", "f", "\xC3\x89t\xC3\xA9"};
  EXPECT_EQ(names, want);
  // Full lower-casing, not one code point for one: U+0130 becomes "i" and a combining dot.
  EXPECT_EQ(lower_case("\xC4\xB0"), "i\xCC\x87");
  // The last capital sigma becomes CF 82, not the CF 83 used inside a word, so lower-casing must
  // look at neighbouring letters.
  EXPECT_EQ(lower_case("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
}

}  // namespace
}  // namespace orvel::core::files
