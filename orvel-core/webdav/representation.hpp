// The texts the gateway writes for files and folders: hrefs, dates, entity tags, ranges and the
// XML documents. The client reading them is picky, so every form is fixed to the byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/session.hpp"

namespace orvel::core::webdav {

struct DavResource {
  std::string href;
  std::optional<common::FsEntry> entry;  // none: the server-root pseudo-collection
};

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  bool operator==(const ByteRange&) const = default;
};

std::string percent_encode_segment(std::string_view text);
std::string dav_href(std::string_view token, std::string_view share_path, bool is_collection);
std::string format_http_date(std::int64_t seconds);
std::string format_creationdate(std::int64_t seconds);
std::string entity_tag(const common::FsEntry& entry);
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size);

// Escapes &, <, > and "; characters XML 1.0 cannot carry become U+FFFD.
std::string xml_escape(std::string_view text);

std::string multistatus_body(const std::vector<DavResource>& resources);
// The same document in pieces, for a listing written as it is formed: the opening, one
// response each (entry none: the server-root pseudo-collection), the closing.
std::string_view multistatus_open();
std::string_view multistatus_close();
void append_multistatus_response(std::string& out, std::string_view href, const common::FsEntry* entry);
std::string lock_body(std::string_view lock_token, std::string_view href);
std::string proppatch_body(std::string_view href);

}  // namespace orvel::core::webdav
