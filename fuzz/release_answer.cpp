// Arbitrary bytes as the server's answer to the release request: the head, up to its blank line,
// goes through the answer-head rules, and the rest through the ReleaseInfo reader. A release
// that passes is one the scheduler may name files after: it reads back the same and its size is
// within the limit; its version text stays the server's own, and the normal form that names the
// files is digits and dots and normalizes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel-core/update/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::core::update;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  std::string_view body = answer;
  if (auto end = answer.find("\r\n\r\n"); end != std::string_view::npos && end + 4 <= kMaxAnswerHead) {
    auto head = parse_answer_head(answer.substr(0, end + 4));
    if (!head && head.error().kind() != UpdateError::Kind::UnexpectedAnswer) std::abort();
    if (head && (head->status < 1 || head->status > 999)) std::abort();
    body = answer.substr(end + 4);
  }
  auto info = read_release_info(body);
  if (!info) return 0;
  auto usable = release_info_usable(*info);
  if (!usable) return 0;
  if (usable->size > kMaxInstallerSize) std::abort();
  auto normal = normalized_version(usable->version);
  if (!normal || normal->empty() || normalized_version(*normal) != *normal) std::abort();
  const std::string& v = *normal;
  for (char c : v)
    if ((c < '0' || c > '9') && c != '.') std::abort();
  auto again = read_release_info(release_info_json(*usable));
  if (!again || *again != *usable) std::abort();
  return 0;
}
