// The gateway's HTTP framing without I/O: request heads, targets under the gateway token, the
// request fields the methods use, and the number forms of Content-Length and chunk lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel::core::webdav {

inline constexpr std::size_t kMaxHeaders = 64;
inline constexpr std::size_t kMaxHeadBuffer = 65'536;
inline constexpr std::size_t kHeadReadSize = 8'192;
inline constexpr std::size_t kBodyReadSize = 65'536;
inline constexpr std::size_t kLineReadSize = 4'096;
inline constexpr std::size_t kMaxLineBuffer = 4'097;
inline constexpr std::uint64_t kMaxChunk = 16'777'216;
inline constexpr std::uint64_t kMaxSmallBody = 1'048'576;

struct Header {
  std::string_view name;
  std::string_view value;  // raw bytes, untrimmed
};

struct ParsedHead {
  std::string_view method;
  std::string_view target;
  int minor_version = 1;  // HTTP/1.<minor>
  std::vector<Header> headers;
  std::size_t length = 0;  // bytes of the head, its empty line included
};

struct HeadIncomplete {};
struct HeadMalformed {};
using HeadParse = std::variant<ParsedHead, HeadIncomplete, HeadMalformed>;

// Views into `buffer`; valid while it is unchanged.
HeadParse parse_head(std::string_view buffer, std::size_t max_headers = kMaxHeaders);

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);

std::optional<std::vector<std::string>> parse_request_target(std::string_view text);
std::optional<std::string> map_dav_path(const std::vector<std::string>& segments, std::string_view token);
std::optional<std::string> map_destination(const std::optional<std::vector<std::string>>& segments,
                                           std::string_view token);

struct DavRequest {
  std::string method;
  std::optional<std::string> path;
  bool target_is_root = false;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  std::optional<std::string> depth;
  std::optional<std::string> destination;
  std::optional<std::string> range;
  bool overwrite = true;
  bool expect_continue = false;
  bool close = false;
};

std::optional<DavRequest> parse_dav_request(const ParsedHead& head, std::string_view token);

// Unsigned decimal with an optional leading "+"; none when empty, malformed or above 2^64-1.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
// A chunk-size line: extensions after ";" ignored, trimmed, hexadecimal with an optional "+".
std::optional<std::uint64_t> parse_chunk_size(std::string_view line);

bool valid_utf8(std::string_view text);

}  // namespace orvel::core::webdav
