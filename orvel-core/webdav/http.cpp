/*
 * Turns the bytes of a request head into a DavRequest, without any I/O. parse_head finds where the
 * head ends and splits it into views over the caller's buffer, which must stay unchanged while
 * they are in use; parse_dav_request then copies out what the gateway needs. Paths are decoded and
 * checked segment by segment and mapped below the token, which has to be their first segment. Bad
 * input comes back as an empty optional or HeadMalformed.
 */
#include "orvel-core/webdav/http.hpp"

#include <algorithm>
#include <limits>

namespace orvel::core::webdav {

namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, 'A' (0x41) to 'a' (0x61), and brings no byte
  // other than a letter into the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x |= 0x20;
    if (y >= 'A' && y <= 'Z') y |= 0x20;
    if (x != y) return false;
  }
  return true;
}

// Changes ASCII letters only, independent of the locale; other bytes pass through.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::uint64_t> parse_radix(std::string_view text, unsigned radix) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    // Tested before multiplying, so the value cannot wrap. In radix 10, 1844674407370955161 may
    // still take a 5, which gives the 64-bit maximum, but not a 6.
    if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) / radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
  }
  return value;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // The '%' and two digits must all be left; "%4" at the end fails.
    if (s.size() - i < 3) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi >= 0 && lo >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter 'A'.
      out.push_back(static_cast<char>(hi * 16 + lo));
    } else if (s[i + 1] == '+' && lo >= 0) {
      out.push_back(static_cast<char>(lo));
    } else {
      return std::nullopt;
    }
    i += 2;
  }
  return out;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The remaining count includes the lead byte, so it must exceed the n continuation bytes.
    if (text.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC, the euro sign.
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses what the byte patterns alone let through: overlong forms such as E0 80 80,
    // surrogates, and values above 0x10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

namespace {

// Takes the next line off `rest`: up to its LF, without the LF and one CR before it.
std::string_view take_line(std::string_view& rest) {
  // Without an LF, substr takes all that is left and `rest` becomes empty.
  auto lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

HeadParse parse_head(std::string_view buffer, std::size_t max_headers) {
  // Lines end in CR LF or in a bare LF; the head ends with the first empty line, which a
  // request line alone has too: "GET / HTTP/1.1\r\n\r\n".
  std::size_t end = 0;
  for (;;) {
    auto lf = buffer.find('\n', end);
    if (lf == std::string_view::npos) return HeadIncomplete{};
    bool empty = lf == end || (lf == end + 1 && buffer[end] == '\r');
    // An empty line at the very start does not end the head; it becomes the request line and is
    // refused below for having no space.
    if (empty && end > 0) {
      end = lf + 1;
      break;
    }
    end = lf + 1;
  }
  ParsedHead head;
  head.length = end;
  std::string_view rest = buffer.substr(0, end);
  std::string_view line = take_line(rest);

  auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return HeadMalformed{};
  head.method = line.substr(0, sp1);
  if (!std::all_of(head.method.begin(), head.method.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
    return HeadMalformed{};
  auto sp2 = line.find(' ', sp1 + 1);
  // Two spaces in a row would mean an empty target.
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return HeadMalformed{};
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  for (char c : head.target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return HeadMalformed{};
  }
  // Everything after the second space must equal a version, so a further space in the line fails
  // here.
  auto version = line.substr(sp2 + 1);
  if (version == "HTTP/1.1") {
    head.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    head.minor_version = 0;
  } else {
    return HeadMalformed{};
  }

  for (;;) {
    line = take_line(rest);
    if (line.empty()) break;  // the head's final empty line
    // Exactly max_headers fields are accepted; one more refuses the head.
    if (head.headers.size() == max_headers) return HeadMalformed{};
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return HeadMalformed{};
    auto name = line.substr(0, colon);
    // A space is no token character, so "Name : x" and folded lines that begin with a space are
    // refused.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); }))
      return HeadMalformed{};
    auto value = line.substr(colon + 1);
    // take_line strips just one CR, so any other CR in the value is caught here. Surrounding
    // blanks stay until find_header trims them.
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7F) return HeadMalformed{};
    }
    head.headers.push_back(Header{name, value});
  }
  return head;
}

// The first field of that name decides, and later duplicates are not looked at. A value that is
// not UTF-8 counts as absent.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (!iequals(h.name, name)) continue;
    if (!valid_utf8(h.value)) return std::nullopt;
    return std::string(trim(h.value));
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> parse_request_target(std::string_view text) {
  if (auto scheme = text.find("://"); scheme != std::string_view::npos) {
    text.remove_prefix(scheme + 3);
    auto slash = text.find('/');
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  text = text.substr(0, text.find_first_of("?#"));
  std::vector<std::string> segments;
  while (!text.empty()) {
    auto slash = text.find('/');
    auto raw = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    if (raw.empty()) continue;
    // Decoded only after the split, so an encoded slash stays inside its segment and is refused
    // below instead of adding a level.
    auto decoded = percent_decode(raw);
    if (!decoded || !valid_utf8(*decoded) || *decoded == "." || *decoded == "..") return std::nullopt;
    // The length is given because the set starts with a NUL, which would otherwise end the literal
    // at once.
    if (decoded->find_first_of(std::string_view("\0/\\", 3)) != std::string::npos) return std::nullopt;
    segments.push_back(std::move(*decoded));
  }
  return segments;
}

std::optional<std::string> map_dav_path(const std::vector<std::string>& segments, std::string_view token) {
  // With token "t", the segments t, a, b give "/a/b" and t alone gives "/"; another first segment
  // gives none.
  if (segments.empty() || segments.front() != token) return std::nullopt;
  if (segments.size() == 1) return std::string("/");
  std::string path;
  for (std::size_t i = 1; i < segments.size(); ++i) {
    path += '/';
    path += segments[i];
  }
  return path;
}

std::optional<std::string> map_destination(const std::optional<std::vector<std::string>>& segments,
                                           std::string_view token) {
  if (!segments) return std::nullopt;
  return map_dav_path(*segments, token);
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) { return parse_radix(text, 10); }

std::optional<std::uint64_t> parse_chunk_size(std::string_view line) {
  // Drops chunk extensions: "1A;name=x" is read as hex 1A, which is 26.
  return parse_radix(trim(line.substr(0, line.find(';'))), 16);
}

std::optional<DavRequest> parse_dav_request(const ParsedHead& head, std::string_view token) {
  auto segments = parse_request_target(head.target);
  if (!segments) return std::nullopt;
  DavRequest r;
  r.method = std::string(head.method);
  for (auto& c : r.method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c & ~0x20);
  // Stays empty when the token does not match, yet the request is still returned; `target_is_root`
  // tells a bare "/" from a wrong token.
  r.path = map_dav_path(*segments, token);
  r.target_is_root = segments->empty();
  if (auto v = find_header(head.headers, "Content-Length")) r.content_length = parse_decimal_u64(*v);
  if (auto v = find_header(head.headers, "Transfer-Encoding"))
    r.chunked = ascii_lower(*v).find("chunked") != std::string::npos;
  r.depth = find_header(head.headers, "Depth");
  r.destination = find_header(head.headers, "Destination");
  r.range = find_header(head.headers, "Range");
  // Only "F" or "f" turns overwriting off; without the header the default stands.
  if (auto v = find_header(head.headers, "Overwrite")) r.overwrite = !(*v == "F" || *v == "f");
  if (auto v = find_header(head.headers, "Expect")) r.expect_continue = iequals(*v, "100-continue");
  auto connection = ascii_lower(find_header(head.headers, "Connection").value_or(""));
  // "close" wins even beside "keep-alive". Otherwise HTTP/1.1 stays open, and HTTP/1.0 does so
  // only when it asks for keep-alive.
  if (connection.find("close") != std::string::npos) {
    r.close = true;
  } else {
    r.close = head.minor_version == 0 && connection.find("keep-alive") == std::string::npos;
  }
  return r;
}

}  // namespace orvel::core::webdav
