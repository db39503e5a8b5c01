// The pure parts of server connections: error texts, URLs, the CONNECT request and its answer,
// and the proxy setting helpers of the platform's proxy lookup.
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "common/response_head.hpp"
#include "common/text.hpp"
#include "orvel-core/net/net.hpp"

namespace orvel::core::net {

ConnectionError ConnectionError::io(std::error_code code) { return io(code, code.message()); }

// An overload for callers that have a better text than the code's own message. The code stays in
// source_, but operator== compares only kind and detail, so two errors with different codes and
// the same text are equal.
ConnectionError ConnectionError::io(std::error_code code, std::string text) {
  ConnectionError e(Kind::Io);
  e.source_ = code;
  e.detail_ = std::move(text);
  return e;
}

ConnectionError ConnectionError::proxy(std::string text) {
  ConnectionError e(Kind::Proxy);
  e.detail_ = std::move(text);
  return e;
}

ConnectionError ConnectionError::tls(std::string text) {
  ConnectionError e(Kind::Tls);
  e.detail_ = std::move(text);
  return e;
}

// Keeps the code for source() and copies its message into detail_, because text() and debug()
// print only detail_.
ConnectionError ConnectionError::websocket(std::error_code code) {
  ConnectionError e(Kind::WebSocket);
  e.source_ = code;
  e.detail_ = code.message();
  return e;
}

std::string ConnectionError::text() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("cannot reach the server: {}", detail_);
    case Kind::Proxy: return fmt::format("the proxy refused the connection: {}", detail_);
    case Kind::Tls: return fmt::format("TLS error: {}", detail_);
    case Kind::WebSocket: return fmt::format("WebSocket error: {}", detail_);
    case Kind::Timeout: return "timed out";
    case Kind::Closed: return "connection closed";
    case Kind::Protocol: return "unexpected message from the server";
  }
  // Reached only when kind_ holds a value outside the enum, since each Kind returns from the
  // switch.
  return "connection error";
}

// The {:?} format quotes and escapes the detail, so line breaks or quotes in a text taken from
// outside stay on one readable log line.
std::string ConnectionError::debug() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({:?})", detail_);
    case Kind::Proxy: return fmt::format("Proxy({:?})", detail_);
    case Kind::Tls: return fmt::format("Tls({:?})", detail_);
    case Kind::WebSocket: return fmt::format("WebSocket({:?})", detail_);
    case Kind::Timeout: return "Timeout";
    case Kind::Closed: return "Closed";
    case Kind::Protocol: return "Protocol";
  }
  return "ConnectionError";
}

// Any colon counts, so the host must come without its port: "example.org:443" would be taken for a
// literal and put in brackets by host_port.
bool is_ipv6_literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

bool host_is_unsafe(std::string_view host) {
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 names, compare as large
  // values. As a signed char they would be negative and fall under the 0x20 test.
  for (unsigned char c : host)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

std::string host_port(std::string_view host, std::uint16_t port) {
  if (is_ipv6_literal(host)) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string websocket_url(const ServerEndpoint& endpoint, std::string_view path) {
  return fmt::format("{}://{}{}", endpoint.plaintext ? "ws" : "wss",
                     host_port(endpoint.host, endpoint.port), path);
}

// The same host:port goes into the request line and the Host header, and the empty line ends the
// head. The host is copied in verbatim, so host_is_unsafe is for the caller to check beforehand.
std::string connect_request(std::string_view host, std::uint16_t port) {
  auto target = host_port(host, port);
  return fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nProxy-Connection: keep-alive\r\n\r\n", target);
}

NetResult<void> check_proxy_answer(std::string_view head) {
  auto parsed = common::parse_response_head(head, 32);
  if (!parsed) return std::unexpected(ConnectionError::proxy(parsed.error()));
  // A status of 0 gets its own text here, otherwise the range test below would report it as "HTTP
  // 0".
  if (parsed->status == 0) return std::unexpected(ConnectionError::proxy("malformed response"));
  if (parsed->status < 200 || parsed->status > 299)
    return std::unexpected(ConnectionError::proxy(fmt::format("HTTP {}", parsed->status)));
  return {};
}

namespace {

// Folds ASCII letters only, independent of the locale; other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The pieces are views into s, so s must outlive them. Empty pieces are dropped: "a;;b" split at
// ";" gives "a" and "b".
std::vector<std::string_view> split_any(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final piece; the
  // size test comes first and keeps s[i] in range.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
      if (i > start) out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::optional<ProxyServer> parse_proxy_server(std::string_view setting) {
  setting = common::trim(setting, common::kAsciiSpace);
  if (setting.empty()) return std::nullopt;

  // A bare entry or an https= entry ends the search; the first http= entry is only a fallback.
  // "http=a:80;https=b:81" therefore gives b:81, and "http=a:80;ftp=c:21" gives a:80.
  std::optional<std::string_view> entry, http;
  for (auto piece : split_any(setting, "; ")) {
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      entry = piece;
      break;
    }
    auto scheme = piece.substr(0, eq);
    if (common::iequals(scheme, "https")) {
      entry = piece.substr(eq + 1);
      break;
    }
    if (common::iequals(scheme, "http") && !http) http = piece.substr(eq + 1);
  }
  if (!entry) entry = http;
  if (!entry) return std::nullopt;

  std::string_view text = *entry;
  if (auto s = text.find("://"); s != std::string_view::npos) text.remove_prefix(s + 3);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);

  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return ProxyServer{std::string(text), 8080};
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  // from_chars does not accept a leading plus sign, so one is removed by hand.
  if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
  if (port_text.empty()) return std::nullopt;
  std::uint16_t port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must fill the whole text and fit 16 bits: "80x" stops early and "70000" is out of
  // range, and both give no proxy.
  if (ec != std::errc() || ptr != port_text.data() + port_text.size()) return std::nullopt;
  return ProxyServer{std::string(host), port};
}

bool proxy_bypassed(std::string_view host_in, std::string_view bypass_list) {
  auto host = lower(host_in);
  for (auto piece : split_any(bypass_list, ";, ")) {
    auto entry = lower(common::trim(piece, common::kAsciiSpace));
    if (entry.empty()) continue;
    if (entry == "<local>") {
      // "<local>" stands for host names without a dot, such as "intranet".
      if (host.find('.') == std::string::npos) return true;
    } else if (entry.front() == '*') {
      // Only a leading star is a wildcard, and the rest is compared as a plain suffix.
      // "*.example.org" matches "a.example.org" but not "example.org"; a lone "*" leaves an empty
      // suffix and matches every host.
      auto rest = std::string_view(entry).substr(1);
      if (host.size() >= rest.size() && std::string_view(host).substr(host.size() - rest.size()) == rest)
        return true;
    } else if (entry == host) {
      return true;
    }
  }
  return false;
}

}  // namespace orvel::core::net
