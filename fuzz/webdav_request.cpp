// Request heads, targets and chunk-size lines of the WebDAV gateway, and the hrefs and ranges
// built from what they yield.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "orvel-core/webdav/http.hpp"
#include "orvel-core/webdav/representation.hpp"

using namespace orvel::core::webdav;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_head(text);
  if (auto* head = std::get_if<ParsedHead>(&parsed)) {
    if (head->headers.size() > kMaxHeaders || head->length > text.size()) __builtin_trap();
    if (auto request = parse_dav_request(*head, "Orvel-0123456789abcdef")) {
      if (request->path) {
        if (request->path->front() != '/') __builtin_trap();
        (void)dav_href("Orvel-0123456789abcdef", *request->path, true);
      }
      if (request->range) {
        auto r = parse_range(*request->range, request->content_length.value_or(size));
        if (r && (r->start >= r->end || r->end > request->content_length.value_or(size))) __builtin_trap();
      }
      if (request->destination) (void)map_destination(parse_request_target(*request->destination), "Orvel-x");
    }
    text.remove_prefix(head->length);
  }
  // What follows a head is read as the lines of a chunked body.
  while (!text.empty()) {
    auto end = text.find("\r\n");
    auto line = text.substr(0, end);
    (void)parse_chunk_size(line);
    if (valid_utf8(line)) (void)xml_escape(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 2);
  }
  return 0;
}
