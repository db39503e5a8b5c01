/*
 * Parses the head of an HTTP/1.x response into a ResponseHead and answers lookups on it. The
 * parser finds the blank line, then takes the status line and each header line in turn, and stops
 * with a short error text at the first violation. The lookups scan the stored headers in the order
 * received.
 */
#include "common/response_head.hpp"

#include "common/text.hpp"

namespace orvel::common {
namespace {

// Accepts visible ASCII except the separators listed below. Space, tab and bytes from 0x7f up are
// refused.
bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return std::string_view(value);
  return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  std::optional<std::uint64_t> length;
  for (const auto& [key, value] : headers) {
    if (!iequals(key, "content-length")) continue;
    // Clearing first makes a later malformed field cancel an earlier good one: "5" followed by "x"
    // gives no length.
    length.reset();
    if (!is_valid_utf8(value)) continue;
    auto text = trim_white_space(value);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) continue;
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : text) {
      // Tests before multiplying, so n never wraps. With n at 1844674407370955161, a next digit of
      // 5 gives exactly UINT64_MAX and passes, while 6 is refused.
      if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) length = n;
  }
  return length;
}

std::expected<ResponseHead, std::string> parse_response_head(std::string_view head,
                                                             std::size_t max_headers) {
  auto fail = [](const char* text) { return std::unexpected(std::string(text)); };
  constexpr std::string_view kEnd = "\r\n\r\n";
  auto end = head.find(kEnd);
  if (end == std::string_view::npos) return fail("incomplete head");
  if (end + kEnd.size() != head.size()) return fail("bytes after the head");
  // Keeps the CRLF of the last line and drops the blank one, so the loop below ends when rest is
  // empty.
  std::string_view rest = head.substr(0, end + 2);  // every line ends in CRLF

  auto next_line = [&](std::string_view& line) -> bool {
    auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return false;
    line = rest.substr(0, eol);
    rest.remove_prefix(eol + 2);
    return true;
  };

  ResponseHead out;
  std::string_view line;
  if (!next_line(line)) return fail("invalid status line");
  // "HTTP/1.x SSS reason"
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' ||
      line[8] != ' ')
    return fail("invalid HTTP version");
  out.minor_version = line[7] - '0';
  for (int i = 9; i < 12; ++i)
    if (line[i] < '0' || line[i] > '9') return fail("invalid status code");
  out.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  // A line ending right after the code is accepted and leaves the reason empty.
  if (line.size() > 12) {
    if (line[12] != ' ') return fail("invalid status code");
    auto reason = line.substr(13);
    for (unsigned char c : reason)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("invalid reason phrase");
    out.reason = std::string(reason);
  }

  while (next_line(line)) {
    if (line.empty()) return fail("invalid header line");  // only the final CRLF may be blank
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("invalid header name");
    auto name = line.substr(0, colon);
    // Also refuses a space before the colon and continuation lines, which start with white space.
    for (unsigned char c : name)
      if (!is_token_char(c)) return fail("invalid header name");
    auto value = trim(line.substr(colon + 1), kHttpOws);
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return fail("invalid header value");
    // Checked before adding, so exactly max_headers fields are allowed.
    if (out.headers.size() == max_headers) return fail("too many headers");
    out.headers.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

}  // namespace orvel::common
