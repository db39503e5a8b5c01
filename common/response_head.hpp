// Reader of an HTTP/1.x response head (status line and header fields, ending in a blank line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::common {

struct ResponseHead {
  int minor_version = 0;  // HTTP/1.<minor>
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // The last "Content-Length" decides: white space around it and one leading plus sign are
  // allowed, the rest must be a decimal number that fits 64 bits; anything else gives none.
  std::optional<std::uint64_t> content_length() const;
};

// `head` must be the whole head including the final "\r\n\r\n"; bytes after it are refused.
// The error is a short lower-case description ("invalid status line", "too many headers").
std::expected<ResponseHead, std::string> parse_response_head(std::string_view head,
                                                             std::size_t max_headers = 32);

}  // namespace orvel::common
