/*
 * Works purely on text: checks a request path, words an errno value, numbers a name that is taken
 * and orders a folder listing. Nothing here touches a file system or keeps state between calls;
 * the listing order rests on keys made once for each entry with lower_case.
 */
#include "orvel-core/files/names.hpp"

#include <algorithm>
#include <cstring>
#include <numeric>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orvel::core::files {

bool is_request_path(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r may return a fixed string and leave buffer unwritten, so only the returned
  // pointer is used.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code);
}

std::string numbered_name(std::string_view name, unsigned n) {
  std::string_view stem = name;
  std::string_view extension;
  // Kept apart from an empty extension so that a final dot survives: "notes." with 1 gives "notes
  // (1).".
  bool has_extension = false;
  if (name != "..") {
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      stem = name.substr(0, dot);
      extension = name.substr(dot + 1);
      has_extension = true;
    }
  }
  if (!has_extension) return fmt::format("{} ({})", stem, n);
  return fmt::format("{} ({}).{}", stem, n, extension);
}

std::string lower_case(std::string_view utf8) {
  auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

void sort_entries(std::vector<common::FsEntry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(lower_case(e.name));
  // Indexes are sorted instead of entries, so each key stays matched to its entry; the entries
  // move only after the last comparison has read them.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::string compares as unsigned bytes, which is UTF-8 order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].is_dir != entries[b].is_dir) return entries[a].is_dir;
    return keys[a] < keys[b];
  });
  std::vector<common::FsEntry> sorted;
  sorted.reserve(entries.size());
  for (auto i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace orvel::core::files
