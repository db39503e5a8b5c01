// Connections to the organization's server: TCP (directly or through an HTTP CONNECT proxy),
// TLS unless the endpoint is plaintext, and a WebSocket client on top.
//
// A ServerStream or ServerSocket belongs to the executor of the coroutine that opened it: start
// its operations only from coroutines on that executor (use a strand on a multi-threaded
// runtime). One receive and one send may be in flight at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/compact.hpp"
#include "orvel-core/store/endpoint.hpp"

namespace orvel::core::net {

using store::ServerEndpoint;
template <class T>
using Task = boost::asio::awaitable<T>;

class ConnectionError {
 public:
  enum class Kind : std::uint8_t { Io, Proxy, Tls, WebSocket, Timeout, Closed, Protocol };

  static ConnectionError io(std::error_code code);
  static ConnectionError io(std::error_code code, std::string text);  // text shown instead of the code's
  static ConnectionError proxy(std::string text);
  static ConnectionError tls(std::string text);
  static ConnectionError websocket(std::error_code code);
  static ConnectionError timeout() { return ConnectionError(Kind::Timeout); }
  static ConnectionError closed() { return ConnectionError(Kind::Closed); }
  static ConnectionError protocol() { return ConnectionError(Kind::Protocol); }

  Kind kind() const { return kind_; }
  // The carried text: the I/O or WebSocket error's text, the proxy or TLS text; empty otherwise.
  const std::string& detail() const { return detail_; }
  // The underlying cause of Io and WebSocket; empty for the others.
  std::error_code source() const { return source_; }

  std::string text() const;   // "cannot reach the server: ...", "timed out", ...
  std::string debug() const;  // "Timeout", "Proxy(\"HTTP 407\")"

  bool operator==(const ConnectionError& o) const { return kind_ == o.kind_ && detail_ == o.detail_; }

 private:
  explicit ConnectionError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string detail_;
  std::error_code source_;
};

template <class T>
using NetResult = std::expected<T, ConnectionError>;

struct ProxyServer {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProxyServer&) const = default;
};

// Which HTTP proxy to use for a server address; empty means connect directly. May be called
// from several connection attempts at once.
using ProxyLookup = std::function<std::optional<ProxyServer>(std::string_view host, std::uint16_t port)>;

// TLS client settings (TLS 1.2 and 1.3, ECDHE with AES-GCM or ChaCha20-Poly1305 only, the
// groups X25519, P-256 and P-384, the system trust store
// with host-name checking). Opaque so that OpenSSL stays out of this header.
class TlsConfig;
NetResult<std::shared_ptr<const TlsConfig>> build_tls_config();

struct NetLimits {
  std::chrono::milliseconds connect{20000};  // TCP + proxy + TLS + WebSocket handshake together
};

struct NetConfig {
  std::shared_ptr<const ProxyLookup> proxy;  // null: always direct
  std::shared_ptr<const TlsConfig> tls;      // needed for every endpoint that is not plaintext
  NetLimits limits;
};

// Builds the TLS settings; `proxy` may be null.
NetResult<NetConfig> make_net_config(std::shared_ptr<const ProxyLookup> proxy = nullptr);

class ServerStream {
 public:
  enum class Variant { Plain, Tls };
  struct Impl;

  explicit ServerStream(std::shared_ptr<Impl> impl);
  ServerStream(ServerStream&&) noexcept;
  ServerStream& operator=(ServerStream&&) noexcept;
  ~ServerStream();

  Variant variant() const;
  boost::asio::any_io_executor get_executor() const;
  // Reads what is there (at least one byte); 0 means the server ended the stream.
  Task<NetResult<std::size_t>> read_some(std::span<std::uint8_t> into);
  Task<NetResult<void>> write_all(std::span<const std::uint8_t> bytes);
  // Drops the connection at once; operations in flight end with an error.
  void close();
  // The TCP socket underneath (for inspecting its options; do not read or write it).
  int native_handle() const;

  std::shared_ptr<Impl> release_impl() && { return std::move(impl_); }

 private:
  std::shared_ptr<Impl> impl_;
};

struct WsPayload {
  enum class Kind { Text, Binary };
  Kind kind = Kind::Text;
  std::string text;        // Text
  common::Bytes binary;    // Binary
  bool operator==(const WsPayload&) const = default;
};

class ServerSocket {
 public:
  struct Impl;

  explicit ServerSocket(std::shared_ptr<Impl> impl);
  ServerSocket(ServerSocket&&) noexcept;
  ServerSocket& operator=(ServerSocket&&) noexcept;
  ~ServerSocket();  // drops the connection without a close handshake

  boost::asio::any_io_executor get_executor() const;
  Task<NetResult<void>> send_text(std::string text);
  Task<NetResult<void>> send_binary(common::Bytes bytes);
  // The next data message; pings and pongs are skipped (pings are answered underneath).
  Task<NetResult<WsPayload>> recv();
  // Sends a close frame (bounded by `limit`), with the normal close code or, without
  // `with_code`, with no payload at all; then drops the connection.
  Task<void> close_gracefully(std::chrono::milliseconds limit = std::chrono::seconds(2), bool with_code = true);
  // Drops the connection at once; a receive or send in flight ends with an error.
  void close();
  // Does what close() does, from a timer or another task on the socket's executor; does nothing
  // once the socket is gone.
  std::function<void()> closer() const;

 private:
  static Task<NetResult<void>> send_text_co(std::shared_ptr<Impl> keep, std::string text);
  static Task<NetResult<void>> send_binary_co(std::shared_ptr<Impl> keep, common::Bytes bytes);
  std::shared_ptr<Impl> impl_;
};

// TCP directly or through the proxy, TCP_NODELAY, TLS unless plaintext. No limit of its own.
Task<NetResult<ServerStream>> open_stream(NetConfig config, ServerEndpoint endpoint);
// open_stream within the connect limit; expiry gives Timeout.
Task<NetResult<ServerStream>> open_server_stream(NetConfig config, ServerEndpoint endpoint);
// open_stream, then the WebSocket client handshake on websocket_url(endpoint, path).
Task<NetResult<ServerSocket>> connect_websocket(NetConfig config, ServerEndpoint endpoint,
                                                std::string path, std::size_t max_size);
// connect_websocket within the connect limit; expiry gives Timeout.
Task<NetResult<ServerSocket>> connect(NetConfig config, ServerEndpoint endpoint, std::string path,
                                      std::size_t max_size);

Task<NetResult<void>> send_text(ServerSocket& socket, std::string text);
Task<NetResult<void>> send_binary(ServerSocket& socket, common::Bytes bytes);
Task<NetResult<WsPayload>> recv(ServerSocket& socket);
// recv or send_text within `limit`, whatever the server does; on expiry the socket is dropped
// and the result is Timeout. Run on the socket's executor.
Task<NetResult<WsPayload>> recv_within(ServerSocket& socket, std::chrono::milliseconds limit);
Task<NetResult<void>> send_text_within(ServerSocket& socket, std::string text, std::chrono::milliseconds limit);

// Pure helpers.
bool is_ipv6_literal(std::string_view host);
// A host that could smuggle text into a request line or header (CR, LF, blanks, controls).
bool host_is_unsafe(std::string_view host);
// "host:port" with an IPv6 literal in brackets.
std::string host_port(std::string_view host, std::uint16_t port);
// "ws://host:port/path" or "wss://...", the port always written.
std::string websocket_url(const ServerEndpoint& endpoint, std::string_view path);
std::string connect_request(std::string_view host, std::uint16_t port);
// Validates a proxy's answer head (ending in the blank line): 2xx opens the tunnel.
NetResult<void> check_proxy_answer(std::string_view head);
std::optional<ProxyServer> parse_proxy_server(std::string_view setting);
bool proxy_bypassed(std::string_view host, std::string_view bypass_list);

inline constexpr std::size_t kMaxProxyAnswer = 16384;

}  // namespace orvel::core::net
