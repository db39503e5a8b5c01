/*
 * Forms the texts of the gateway's replies and reads the Range header, without I/O or shared
 * state. Dates go through to_civil, which turns seconds since 1970 into calendar fields. Paths go
 * through dav_href, whose output is plain ASCII and is put into the XML as it stands, while file
 * names and entity tags pass through xml_escape. append_multistatus_response forms one entry, so a
 * listing can be written piecewise or gathered by multistatus_body.
 */
#include "orvel-core/webdav/representation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "orvel-core/webdav/http.hpp"

namespace orvel::core::webdav {

namespace {

struct Civil {
  std::int64_t year;
  unsigned month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};

// C++ division rounds toward zero; this rounds down, so times before 1970 land on the right day:
// -1 / 86,400 gives -1, leaving second 86,399, which is 23:59:59.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  auto q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Both forms write the year in four digits: 0001-01-01T00:00:00 up to 9999-12-31T23:59:59.
constexpr std::int64_t kFirstSecond = -62'135'596'800;
constexpr std::int64_t kLastSecond = 253'402'300'799;

Civil to_civil(std::int64_t seconds) {
  // Clamping keeps the year in four digits and the arithmetic below far from overflow.
  seconds = std::clamp(seconds, kFirstSecond, kLastSecond);
  auto days = floor_div(seconds, 86'400);
  auto secs = seconds - days * 86'400;
  Civil c{};
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  // Adding 7 before the last modulo keeps it positive: day -1 gives (-1 + 7 + 4) % 7 = 3, a
  // Wednesday.
  c.weekday = static_cast<unsigned>(((days % 7) + 7 + 4) % 7);  // day 0 was a Thursday
  // Days to civil date in the proleptic Gregorian calendar (eras of 400 years).
  auto z = days + 719'468;
  // Years are counted from 1 March here, which puts the leap day last. For day 0, z is 719,468, so
  // era is 4 and doe 135,080.
  auto era = floor_div(z, 146'097);
  auto doe = z - era * 146'097;
  // The three corrections take out leap days before dividing: (135,080 - 92 + 3 - 0) / 365 = 369,
  // and doy becomes 306.
  auto yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  auto doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0: doy 306 gives mp 10, so day 1 of month 1.
  auto mp = (5 * doy + 2) / 153;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year that began the March before, hence the 1: 369 + 1,600
  // + 1 = 1970.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

// XML 1.0 carries tab, LF, CR, U+0020..U+D7FF, U+E000..U+FFFD and U+10000 up.
bool xml_char(std::uint32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

}  // namespace

// Works byte by byte, so "é" in UTF-8 becomes "%C3%A9". A slash is encoded too, which is why
// dav_href splits the path first.
std::string percent_encode_segment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Empty segments are skipped: token "t" with "/docs//a b" as a collection gives "/t/docs/a%20b/".
std::string dav_href(std::string_view token, std::string_view share_path, bool is_collection) {
  std::string out = "/" + percent_encode_segment(token);
  while (!share_path.empty()) {
    auto slash = share_path.find('/');
    auto seg = share_path.substr(0, slash);
    share_path = slash == std::string_view::npos ? std::string_view() : share_path.substr(slash + 1);
    if (seg.empty()) continue;
    out += '/';
    out += percent_encode_segment(seg);
  }
  if (is_collection) out += '/';
  return out;
}

// Names are cut from fixed English strings, three letters each, so the locale plays no part.
// Second 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string format_http_date(std::int64_t seconds) {
  static constexpr std::string_view days = "SunMonTueWedThuFriSat";
  static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  auto c = to_civil(seconds);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days.substr(c.weekday * 3, 3), c.day,
                     months.substr((c.month - 1) * 3, 3), c.year, c.hour, c.minute, c.second);
}

std::string format_creationdate(std::int64_t seconds) {
  auto c = to_civil(seconds);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Size and time in hex: 255 and 16 give "ff-10" in quotes. The cast keeps a minus sign out for
// times before 1970. A change that alters neither value keeps the tag.
std::string entity_tag(const common::FsEntry& entry) {
  return fmt::format("\"{:x}-{:x}\"", entry.size, static_cast<std::uint64_t>(entry.modified));
}

// Accepts a single "bytes=" range and returns it with an exclusive end. None covers malformed
// text, several ranges and ranges without a byte in the file.
std::optional<ByteRange> parse_range(std::string_view value, std::uint64_t size) {
  if (value.size() < 6 || value.substr(0, 6) != "bytes=") return std::nullopt;
  auto rest = value.substr(6);
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = rest.substr(0, dash), second = rest.substr(dash + 1);
  ByteRange r;
  if (first.empty()) {
    if (second.empty()) return std::nullopt;
    auto n = parse_decimal_u64(second);
    if (!n) return std::nullopt;
    // A suffix range: "-200" of 1,000 bytes starts at 800, and one longer than the file starts at
    // 0 instead of wrapping below it.
    r.start = *n > size ? 0 : size - *n;
    r.end = size;
  } else {
    auto start = parse_decimal_u64(first);
    if (!start) return std::nullopt;
    r.start = *start;
    if (second.empty()) {
      r.end = size;
    } else {
      auto last = parse_decimal_u64(second);
      if (!last) return std::nullopt;
      // The guard stops the largest value from wrapping to 0. An end past the file is cut:
      // "900-2000" of 1,000 bytes gives 900 to 1,000.
      auto next = *last == UINT64_MAX ? UINT64_MAX : *last + 1;
      r.end = std::min(next, size);
    }
  }
  // Also refuses a start at or past the end, "-0", and any range of an empty file.
  if (r.start >= r.end) return std::nullopt;
  return r;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;  // names are valid UTF-8
    // Keeps a sequence cut off at the end from being read past it.
    n = std::min(n, text.size() - i);
    std::uint32_t cp = c;
    // Only three-byte forms are decoded, since U+FFFE and U+FFFF are the only longer ones refused.
    // Otherwise the lead byte stands in, which passes the test from 0x20 up.
    if (n == 3) cp = ((c & 0x0Fu) << 12) | ((text[i + 1] & 0x3Fu) << 6) | (text[i + 2] & 0x3Fu);
    if (!xml_char(cp)) {
      out += "\xEF\xBF\xBD";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '"') {
      out += "&quot;";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string_view multistatus_open() {
  return R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
}

std::string_view multistatus_close() { return "</D:multistatus>"; }

// `href` is added unescaped, so it must come percent-encoded, as from dav_href. Folders get no
// length or tag.
void append_multistatus_response(std::string& out, std::string_view href, const common::FsEntry* entry) {
  out += "<D:response><D:href>";
  out += href;
  out += "</D:href><D:propstat><D:prop>";
  if (!entry) {
    out += "<D:resourcetype><D:collection/></D:resourcetype>";
  } else {
    out += "<D:displayname>";
    out += xml_escape(entry->name);
    if (entry->is_dir) {
      out += "</D:displayname><D:resourcetype><D:collection/></D:resourcetype>";
    } else {
      out += "</D:displayname><D:resourcetype/><D:getcontentlength>";
      out += std::to_string(entry->size);
      out += "</D:getcontentlength><D:getcontenttype>application/octet-stream</D:getcontenttype><D:getetag>";
      out += xml_escape(entity_tag(*entry));
      out += "</D:getetag>";
    }
    out += "<D:getlastmodified>";
    out += format_http_date(entry->modified);
    out += "</D:getlastmodified><D:creationdate>";
    // The creation date is filled from the modification time as well.
    out += format_creationdate(entry->modified);
    out += "</D:creationdate>";
  }
  out +=
      "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
      "</D:lockentry></D:supportedlock></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}

std::string multistatus_body(const std::vector<DavResource>& resources) {
  std::string out(multistatus_open());
  for (const auto& r : resources) append_multistatus_response(out, r.href, r.entry ? &*r.entry : nullptr);
  out += multistatus_close();
  return out;
}

// Both arguments go in unescaped, and the token stands bare here, without the angle brackets of
// the Lock-Token header.
std::string lock_body(std::string_view lock_token, std::string_view href) {
  return fmt::format(
      R"(<?xml version="1.0" encoding="utf-8"?><D:prop xmlns:D="DAV:"><D:lockdiscovery><D:activelock>)"
      "<D:locktype><D:write/></D:locktype><D:lockscope><D:exclusive/></D:lockscope><D:depth>0</D:depth>"
      "<D:timeout>Second-3600</D:timeout><D:locktoken><D:href>{}</D:href></D:locktoken><D:lockroot><D:href>{}"
      "</D:href></D:lockroot></D:activelock></D:lockdiscovery></D:prop>",
      lock_token, href);
}

std::string proppatch_body(std::string_view href) {
  return fmt::format(
      R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:"><D:response><D:href>{}</D:href>)"
      "<D:status>HTTP/1.1 200 OK</D:status></D:response></D:multistatus>",
      href);
}

}  // namespace orvel::core::webdav
