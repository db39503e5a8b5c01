// TCP, proxy tunnel, TLS and the WebSocket client, on Asio/Beast coroutines.
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "orvel-core/log.hpp"
#include "orvel-core/net/net.hpp"
#include "orvel-core/net/socket_tuning.hpp"

namespace orvel::core::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The context is mutable because connections hold the configuration as a pointer to const, while
// creating a TLS stream needs a non-const context.
class TlsConfig {
 public:
  TlsConfig() : context(ssl::context::tls_client) {}
  mutable ssl::context context;  // SSL_CTX is safe to share once configured
};

namespace {

// OpenSSL configures TLS 1.3 suites and older cipher suites through separate calls, hence two
// lists.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kTlsGroups = "X25519:P-256:P-384";

// Takes the oldest error of this thread's OpenSSL queue and discards the rest, so that a later
// failure does not report a leftover of this one.
std::string openssl_error_text() {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// Every setting is made before the pointer to const is handed out; after that, connections share
// the context and must not reconfigure it. The first setting that fails ends the build with an
// error, so a partly configured context is never returned.
NetResult<std::shared_ptr<const TlsConfig>> build_tls_config() {
  auto config = std::make_shared<TlsConfig>();
  SSL_CTX* ctx = config->context.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return std::unexpected(ConnectionError::tls("TLS 1.2 and 1.3 are not supported"));
  // Forward secrecy and AEAD only: no plain-RSA key exchange, no CBC, no finite-field groups.
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1 || SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1 ||
      SSL_CTX_set1_groups_list(ctx, kTlsGroups) != 1)
    return std::unexpected(ConnectionError::tls(openssl_error_text()));
  boost::system::error_code ec;
  // Trust comes from OpenSSL's default certificate locations on this machine.
  config->context.set_default_verify_paths(ec);
  if (ec) return std::unexpected(ConnectionError::tls(ec.message()));
  config->context.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return std::unexpected(ConnectionError::tls(ec.message()));
  return std::shared_ptr<const TlsConfig>(std::move(config));
}

// The proxy lookup may be null, which open_impl takes as a direct connection. The limits keep the
// defaults of NetConfig.
NetResult<NetConfig> make_net_config(std::shared_ptr<const ProxyLookup> proxy) {
  auto tls = build_tls_config();
  if (!tls) return std::unexpected(tls.error());
  NetConfig config;
  config.proxy = std::move(proxy);
  config.tls = std::move(*tls);
  return config;
}

struct ServerStream::Impl {
  // The order of the alternatives matters: variant() and the std::get<1> calls rely on plain being
  // 0 and TLS being 1.
  std::variant<beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>> stream;

  explicit Impl(beast::tcp_stream s) : stream(std::move(s)) {}
  explicit Impl(beast::ssl_stream<beast::tcp_stream> s) : stream(std::move(s)) {}

  // The TCP layer under either alternative. Its expiry timer and its socket also govern the TLS
  // stream above it, so deadlines and closing need no case of their own for TLS.
  beast::tcp_stream& tcp() {
    if (auto* p = std::get_if<beast::tcp_stream>(&stream)) return *p;
    return std::get<1>(stream).next_layer();
  }
};

struct ServerSocket::Impl {
  std::variant<PlainWs, TlsWs> ws;
  // The largest message recv accepts, in bytes; websocket_impl sets it before the handshake.
  std::size_t max_message = 0;
  beast::flat_buffer incoming;  // kept between reads: it grows once, not once per message
  // Set by the control callback when the server's close frame arrives, so that recv can report the
  // drop that follows as an orderly close instead of an I/O error.
  bool close_received = false;
  explicit Impl(PlainWs s) : ws(std::move(s)) {}
  explicit Impl(TlsWs s) : ws(std::move(s)) {}

  beast::tcp_stream& tcp() {
    return std::visit([](auto& w) -> beast::tcp_stream& { return beast::get_lowest_layer(w); }, ws);
  }
  // Ends TCP without a WebSocket or TLS farewell. Pending reads and writes then complete with an
  // error, which is how the timers here interrupt them. Errors are ignored, so a second call does
  // no harm.
  void drop() {
    boost::system::error_code ignored;
    tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().socket().close(ignored);
  }
};

namespace {

// Also counts a TLS peer that ends TCP without its closing alert as an end of the stream.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == beast::http::error::end_of_stream || ec == websocket::error::closed;
}

// A DNS name for the TLS server name: letters, digits, hyphens and underscores in dot-separated labels.
bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // One trailing dot is accepted, as in a fully qualified name. A lone dot leaves nothing and
  // fails at the final label check.
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The label counter grows with each valid character, so the 64th of a label is refused. An
    // empty label, as in "a..b", is caught at the second dot.
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// A fixed point in time rather than a duration, so all stages of a connection draw on one budget:
// with a limit of 10 s, a lookup of 4 s leaves 6 s for TCP, proxy, TLS and WebSocket together.
// Without a value it never passes.
struct Deadline {
  std::optional<Clock::time_point> at;
  bool passed() const { return at && Clock::now() >= *at; }
  // The expiry stays on the stream for later operations until it is replaced, so one call covers
  // several stages.
  void arm(beast::tcp_stream& s) const {
    if (at) s.expires_at(*at);
    else s.expires_never();
  }
};

// Looks the name up and tries the addresses found. The stream is returned with the deadline still
// armed, which proxy_tunnel and the TLS handshake depend on.
Task<NetResult<beast::tcp_stream>> tcp_connect(const std::string& host, std::uint16_t port, Deadline deadline) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  // The resolver has no timeout of its own: cancel it when the deadline passes. The timer's
  // handler may run after this frame is gone (deadline and lookup completing together), so it
  // shares the resolver instead of pointing into the frame.
  auto resolver = std::make_shared<tcp::resolver>(ex);
  asio::steady_timer watchdog(ex);
  if (deadline.at) {
    watchdog.expires_at(*deadline.at);
    watchdog.async_wait([resolver](const boost::system::error_code& e) {
      // A cancelled timer reports an error; only a real expiry may cancel the lookup.
      if (!e) resolver->cancel();
    });
  }
  auto service = std::to_string(port);
  auto results = co_await resolver->async_resolve(host, service, asio::redirect_error(asio::use_awaitable, ec));
  watchdog.cancel();
  // Asked before the error, since a lookup cancelled by the watchdog would otherwise be reported
  // as an aborted operation instead of a timeout.
  if (deadline.passed()) co_return std::unexpected(ConnectionError::timeout());
  if (ec) co_return std::unexpected(ConnectionError::io(ec));

  beast::tcp_stream stream(ex);
  deadline.arm(stream);
  co_await stream.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout || deadline.passed()) co_return std::unexpected(ConnectionError::timeout());
  if (ec) co_return std::unexpected(ConnectionError::io(ec));
  co_return stream;
}

// Asks the proxy for a tunnel to the endpoint and reads its answer up to the blank line. It sets
// no expiry itself: the stream must arrive armed by tcp_connect, or a silent proxy could hold it
// indefinitely.
Task<NetResult<void>> proxy_tunnel(beast::tcp_stream& stream, const ServerEndpoint& endpoint, Deadline deadline) {
  boost::system::error_code ec;
  auto request = connect_request(endpoint.host, endpoint.port);
  co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout || deadline.passed()) co_return std::unexpected(ConnectionError::timeout());
  if (ec) co_return std::unexpected(ConnectionError::io(ec));

  // One byte at a time, so that nothing of the tunnel is consumed.
  std::string head;
  head.reserve(512);
  for (;;) {
    char byte = 0;
    auto n = co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout || deadline.passed()) co_return std::unexpected(ConnectionError::timeout());
    // An end before the blank line is the proxy's refusal to go on, so it is reported as a proxy
    // error rather than as an I/O error.
    if (ec == asio::error::eof || (!ec && n == 0)) co_return std::unexpected(ConnectionError::proxy("connection closed"));
    if (ec) co_return std::unexpected(ConnectionError::io(ec));
    head.push_back(byte);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
    // Bounds the memory a proxy can make us use when it never sends the blank line. The terminator
    // is tested first, so an answer completed by this very byte still counts.
    if (head.size() > kMaxProxyAnswer) co_return std::unexpected(ConnectionError::proxy("response too large"));
  }
  co_return check_proxy_answer(head);
}

// Opens the transport in fixed order: host checks, proxy choice, TCP, tunnel, socket options, then
// TLS unless the endpoint is plaintext. The result has no expiry left, so the deadline bounds only
// the opening and later stages must arm their own.
Task<NetResult<std::shared_ptr<ServerStream::Impl>>> open_impl(const NetConfig& config, const ServerEndpoint& endpoint,
                                                               Deadline deadline) {
  // Comes before the lookup and before the host is written into the CONNECT request.
  if (host_is_unsafe(endpoint.host))
    co_return std::unexpected(ConnectionError::io(std::make_error_code(std::errc::invalid_argument),
                                                  "the server address is not a valid host name"));
  std::optional<ProxyServer> proxy;
  // Both the pointer and the function it holds may be empty; either way the connection is direct.
  if (config.proxy && *config.proxy) proxy = (*config.proxy)(endpoint.host, endpoint.port);
  if (proxy && host_is_unsafe(proxy->host))
    co_return std::unexpected(ConnectionError::proxy("the proxy address is not a valid host name"));

  // (GCC 12 miscompiles co_await inside a conditional expression: keep these apart.)
  std::string tcp_host = proxy ? proxy->host : endpoint.host;
  std::uint16_t tcp_port = proxy ? proxy->port : endpoint.port;
  auto tcp_result = co_await tcp_connect(tcp_host, tcp_port, deadline);
  if (!tcp_result) co_return std::unexpected(tcp_result.error());
  beast::tcp_stream stream = std::move(*tcp_result);
  if (proxy) {
    auto tunnel = co_await proxy_tunnel(stream, endpoint, deadline);
    if (!tunnel) co_return std::unexpected(tunnel.error());
  }
  boost::system::error_code ignored;
  // Turns off Nagle's algorithm, so that small messages are not held back to be merged. A failure
  // is ignored because the connection works without it.
  stream.socket().set_option(tcp::no_delay(true), ignored);
  tune_session_socket(stream.socket().native_handle(), proxy ? Route::Proxied : Route::Direct);

  if (endpoint.plaintext) {
    // Without this the deadline of the opening would later cut off an established session.
    stream.expires_never();
    co_return std::make_shared<ServerStream::Impl>(std::move(stream));
  }

  // Placed after the plaintext return, so a plaintext endpoint needs no TLS configuration.
  if (!config.tls) co_return std::unexpected(ConnectionError::tls("no TLS configuration"));
  boost::system::error_code addr_ec;
  // Decides how the certificate is matched: a literal address against its IP entries, anything
  // else against its DNS names.
  auto address = asio::ip::make_address(endpoint.host, addr_ec);
  bool is_ip = !addr_ec;
  if (!is_ip && !is_dns_name(endpoint.host)) co_return std::unexpected(ConnectionError::tls("invalid dns name"));

  beast::ssl_stream<beast::tcp_stream> tls(std::move(stream), config.tls->context);
  SSL* handle = tls.native_handle();
  // The expected identity has to be set before the handshake, because the certificate is checked
  // against it during the handshake.
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  if (is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1)
      co_return std::unexpected(ConnectionError::tls("invalid dns name"));
  } else {
    // A wildcard must be a whole label: a certificate name with a label such as "www*" does not
    // match.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // The first call sets the name the certificate must carry, the second the server name sent in
    // the handshake, by which a host with several sites picks its certificate. An IP address gets
    // no server name.
    if (SSL_set1_host(handle, endpoint.host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(handle, endpoint.host.c_str()) != 1)
      co_return std::unexpected(ConnectionError::tls("invalid dns name"));
  }
  SSL_set_verify(handle, SSL_VERIFY_PEER, nullptr);

  boost::system::error_code ec;
  co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout || deadline.passed()) co_return std::unexpected(ConnectionError::timeout());
  if (ec) {
    if (is_end_of_stream(ec)) co_return std::unexpected(ConnectionError::tls("tls handshake eof"));
    std::string text = ec.message();
    // The handshake error alone says only that verification failed; the verify result adds the
    // reason, such as an expired certificate.
    long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(verify));
    co_return std::unexpected(ConnectionError::tls(text));
  }
  tls.next_layer().expires_never();
  co_return std::make_shared<ServerStream::Impl>(std::move(tls));
}

// Runs open_impl, moves its stream into a WebSocket of the same kind and performs the upgrade. The
// Impl is created before the handshake because the control callback needs a weak pointer to it.
Task<NetResult<std::shared_ptr<ServerSocket::Impl>>> websocket_impl(const NetConfig& config, const ServerEndpoint& endpoint,
                                                                    const std::string& path, std::size_t max_size,
                                                                    Deadline deadline) {
  auto opened = co_await open_impl(config, endpoint, deadline);
  if (!opened) co_return std::unexpected(opened.error());
  auto stream_impl = std::move(*opened);
  std::shared_ptr<ServerSocket::Impl> socket;
  if (auto* plain = std::get_if<beast::tcp_stream>(&stream_impl->stream))
    socket = std::make_shared<ServerSocket::Impl>(PlainWs(std::move(*plain)));
  else
    socket = std::make_shared<ServerSocket::Impl>(TlsWs(std::move(std::get<1>(stream_impl->stream))));
  // Its stream has been moved out, so only an empty shell is released here.
  stream_impl.reset();

  socket->max_message = max_size;
  std::string host = host_port(endpoint.host, endpoint.port);
  // The lambda is a coroutine that captures by reference. Its closure lives until this whole
  // co_await expression ends, so it must be awaited here and not stored.
  auto result = co_await std::visit(
      [&](auto& ws) -> Task<NetResult<void>> {
        // open_impl cleared the expiry, so the remaining time is armed again for the upgrade.
        deadline.arm(beast::get_lowest_layer(ws));
        // Our own limits and keep-alive apply; the library's timers stay off.
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = websocket::stream_base::none();
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
        // One byte above our own limit, so that the buffer in recv refuses an oversized message
        // first.
        ws.read_message_max(max_size + 1);
        ws.write_buffer_bytes(131072);
        // Each message goes out as one frame instead of being split at the write buffer's size.
        ws.auto_fragment(false);
        // After answering a close the library waits for the server to end TCP, with no limit
        // of its own: the connection ends here instead, once the answer is on its way.
        ws.control_callback([weak = std::weak_ptr<ServerSocket::Impl>(socket)](websocket::frame_type kind,
                                                                              beast::string_view) {
          if (kind != websocket::frame_type::close) return;
          auto impl = weak.lock();
          if (!impl) return;
          impl->close_received = true;
          // Posted rather than called, so that the socket is not closed from inside the read that
          // is running this callback.
          asio::post(impl->tcp().get_executor(), [weak] {
            if (auto i = weak.lock()) i->drop();
          });
        });
        boost::system::error_code ec;
        co_await ws.async_handshake(host, path, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == beast::error::timeout || deadline.passed()) co_return std::unexpected(ConnectionError::timeout());
        if (ec) co_return std::unexpected(ConnectionError::websocket(ec));
        beast::get_lowest_layer(ws).expires_never();
        co_return NetResult<void>{};
      },
      socket->ws);
  if (!result) co_return std::unexpected(result.error());
  co_return socket;
}

Deadline deadline_after(std::chrono::milliseconds limit) { return Deadline{Clock::now() + limit}; }

}  // namespace

// ServerStream

ServerStream::ServerStream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A move leaves impl_ null, which the destructor checks. On such an object only destruction,
// assignment and close() are valid; the other methods dereference impl_.
ServerStream::ServerStream(ServerStream&&) noexcept = default;
ServerStream& ServerStream::operator=(ServerStream&&) noexcept = default;
// Closes explicitly because a read or write in progress holds its own reference to the Impl:
// releasing ours alone would leave the connection open until that operation ended.
ServerStream::~ServerStream() {
  if (impl_) close();
}

ServerStream::Variant ServerStream::variant() const {
  return impl_->stream.index() == 0 ? Variant::Plain : Variant::Tls;
}

asio::any_io_executor ServerStream::get_executor() const { return impl_->tcp().get_executor(); }

// The descriptor stays owned by the stream; the caller must not close it.
int ServerStream::native_handle() const { return impl_->tcp().socket().native_handle(); }

// Returns 0 at the end of the stream, so callers must test for 0 to leave their read loop. The
// span's memory has to stay valid until the read completes.
Task<NetResult<std::size_t>> ServerStream::read_some(std::span<std::uint8_t> into) {
  // The copy keeps the stream alive across the wait even if the ServerStream is destroyed
  // meanwhile. It is made when the coroutine first runs, so the object must still exist then.
  auto keep = impl_;
  boost::system::error_code ec;
  std::size_t n = co_await std::visit(
      [&](auto& s) { return s.async_read_some(asio::buffer(into.data(), into.size()), asio::redirect_error(asio::use_awaitable, ec)); },
      keep->stream);
  if (ec && is_end_of_stream(ec)) co_return 0;
  if (ec) co_return std::unexpected(ConnectionError::io(ec));
  co_return n;
}

// Continues over partial writes until all bytes are handed over or an error occurs. The bytes are
// not copied, so the caller keeps them alive; a second write must not start before this one ends.
Task<NetResult<void>> ServerStream::write_all(std::span<const std::uint8_t> bytes) {
  auto keep = impl_;
  boost::system::error_code ec;
  co_await std::visit(
      [&](auto& s) { return asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(asio::use_awaitable, ec)); },
      keep->stream);
  if (ec) co_return std::unexpected(ConnectionError::io(ec));
  co_return NetResult<void>{};
}

// Leaves impl_ in place, so the accessors still work and a repeated call does nothing more. TLS
// gets no closing alert: TCP is shut down directly.
void ServerStream::close() {
  if (!impl_) return;
  boost::system::error_code ignored;
  impl_->tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->tcp().socket().close(ignored);
}

// ServerSocket

ServerSocket::ServerSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerSocket::ServerSocket(ServerSocket&&) noexcept = default;
// The old connection is closed first, since a running operation may still hold its Impl and keep
// it open. The self-check prevents an object assigned to itself from closing its own connection.
ServerSocket& ServerSocket::operator=(ServerSocket&& other) noexcept {
  if (this != &other) {
    if (impl_) close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
ServerSocket::~ServerSocket() {
  if (impl_) close();
}

asio::any_io_executor ServerSocket::get_executor() const { return impl_->tcp().get_executor(); }

// Copies impl_ and moves the text into the coroutine's frame at the call itself, so the returned
// task stays valid even if this object is moved or destroyed before it is awaited.
Task<NetResult<void>> ServerSocket::send_text(std::string text) { return send_text_co(impl_, std::move(text)); }

Task<NetResult<void>> ServerSocket::send_text_co(std::shared_ptr<Impl> keep, std::string text) {
  boost::system::error_code ec;
  co_await std::visit(
      [&](auto& ws) {
        // The stream remembers the message type between writes, so each send sets it. Only one
        // send may be under way at a time, text or binary.
        ws.text(true);
        return ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      },
      keep->ws);
  if (ec) co_return std::unexpected(ConnectionError::websocket(ec));
  co_return NetResult<void>{};
}

Task<NetResult<void>> ServerSocket::send_binary(common::Bytes bytes) { return send_binary_co(impl_, std::move(bytes)); }

Task<NetResult<void>> ServerSocket::send_binary_co(std::shared_ptr<Impl> keep, common::Bytes bytes) {
  boost::system::error_code ec;
  co_await std::visit(
      [&](auto& ws) {
        ws.binary(true);
        return ws.async_write(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      },
      keep->ws);
  if (ec) co_return std::unexpected(ConnectionError::websocket(ec));
  co_return NetResult<void>{};
}

// Reads one whole message and copies it out, so the payload outlives the next call, which reuses
// the buffer. Only one recv may run at a time, because they share that buffer.
Task<NetResult<WsPayload>> ServerSocket::recv() {
  auto keep = impl_;
  // The buffer enforces the size limit: it fails the read at once, where the library's own
  // limit would first run a close handshake whose outcome hides the cause.
  auto& buffer = keep->incoming;
  // Empties the buffer but keeps its allocation for the next message.
  buffer.clear();
  buffer.max_size(keep->max_message);
  boost::system::error_code ec;
  bool text = false;
  co_await std::visit(
      [&](auto& ws) -> Task<void> {
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        text = ws.got_text();
      },
      keep->ws);
  // After a close frame the posted drop can make the read fail with an abort error; the flag turns
  // that into a plain close.
  if (ec && (keep->close_received || is_end_of_stream(ec))) co_return std::unexpected(ConnectionError::closed());
  if (ec) co_return std::unexpected(ConnectionError::websocket(ec));
  WsPayload payload;
  auto data = buffer.cdata();
  auto* p = static_cast<const std::uint8_t*>(data.data());
  if (text) {
    payload.kind = WsPayload::Kind::Text;
    payload.text.assign(reinterpret_cast<const char*>(p), data.size());
  } else {
    payload.kind = WsPayload::Kind::Binary;
    payload.binary.assign(p, p + data.size());
  }
  co_return payload;
}

// Sends a close frame, waits for the answer no longer than the limit and then drops TCP whatever
// the outcome. The last step goes through this object, so it must outlive the task. A moved-from
// socket returns at once.
Task<void> ServerSocket::close_gracefully(std::chrono::milliseconds limit, bool with_code) {
  auto keep = impl_;
  if (!keep) co_return;
  // A reason with code none is sent as a close frame without payload.
  websocket::close_reason reason = with_code ? websocket::close_reason(websocket::close_code::normal)
                                             : websocket::close_reason();
  // The stream's own expiry covers only operations started after it: a read already waiting on
  // a silent server would hold the close past its limit. The socket is dropped under both then.
  asio::steady_timer guard(co_await asio::this_coro::executor, limit);
  guard.async_wait([close = closer()](const boost::system::error_code& ec) {
    if (!ec) close();
  });
  co_await std::visit(
      [&](auto& ws) -> Task<void> {
        beast::get_lowest_layer(ws).expires_after(limit);
        boost::system::error_code ec;
        co_await ws.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
      },
      keep->ws);
  // Without the cancel, the guard's handler would stay pending until the limit even after a quick
  // close.
  guard.cancel();
  close();
}

void ServerSocket::close() {
  if (impl_) impl_->drop();
}

// The returned function can be called at any time, also after the socket is gone, because it holds
// the Impl weakly and does nothing once that is released.
std::function<void()> ServerSocket::closer() const {
  std::weak_ptr<Impl> weak = impl_;
  return [weak] {
    if (auto impl = weak.lock()) impl->drop();
  };
}

namespace {

// Drops the socket when the limit passes before the operation ends. The timer's handler holds
// only shared flags and a weak closer: it may run after the awaiting frame is gone.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, const ServerSocket& socket, std::chrono::milliseconds limit)
      : timer_(ex, limit) {
    timer_.async_wait([flags = flags_, close = socket.closer()](const boost::system::error_code& ec) {
      // The done flag matters when the expiry was already queued as the operation finished:
      // cancel() no longer stops that handler, and without the flag it would drop a healthy
      // socket.
      if (ec || flags->done) return;
      flags->expired = true;
      close();
    });
  }
  // Covers leaving the scope early, for instance when the awaiting coroutine is destroyed.
  ~Watchdog() { disarm(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // True when the limit passed first.
  bool disarm() {
    flags_->done = true;
    timer_.cancel();
    return flags_->expired;
  }

 private:
  struct Flags {
    bool done = false;
    bool expired = false;
  };
  // Declared before the timer, and both are ready before the constructor's body starts the wait
  // that copies the flags.
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  asio::steady_timer timer_;
};

}  // namespace

// A timeout is final: the watchdog has dropped the socket to end the read, so the caller has to
// connect again. The socket is held by reference and must outlive the task.
Task<NetResult<WsPayload>> recv_within(ServerSocket& socket, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  Watchdog watchdog(ex, socket, limit);
  auto payload = co_await socket.recv();
  // Asked before looking at the payload, because after an expiry the read's own error only
  // reflects the dropped socket.
  if (watchdog.disarm()) co_return std::unexpected(ConnectionError::timeout());
  co_return payload;
}

// On a timeout part of the message may already have been sent, and the socket is dropped as in
// recv_within.
Task<NetResult<void>> send_text_within(ServerSocket& socket, std::string text, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  Watchdog watchdog(ex, socket, limit);
  auto sent = co_await socket.send_text(std::move(text));
  if (watchdog.disarm()) co_return std::unexpected(ConnectionError::timeout());
  co_return sent;
}

// Entry points. The public functions are plain functions that hand their arguments to the
// coroutines by move: GCC 12 destroys a braced temporary passed straight to a coroutine twice.

namespace {

// Takes its arguments by value, so the frame owns them while open_impl works with references to
// them.
Task<NetResult<ServerStream>> open_stream_co(NetConfig config, ServerEndpoint endpoint, Deadline deadline) {
  auto impl = co_await open_impl(config, endpoint, deadline);
  if (!impl) co_return std::unexpected(impl.error());
  co_return ServerStream(std::move(*impl));
}

Task<NetResult<ServerSocket>> connect_co(NetConfig config, ServerEndpoint endpoint, std::string path,
                                         std::size_t max_size, Deadline deadline) {
  auto impl = co_await websocket_impl(config, endpoint, path, max_size, deadline);
  if (!impl) co_return std::unexpected(impl.error());
  co_return ServerSocket(std::move(*impl));
}

}  // namespace

// Sets no deadline: the lookup, proxy and handshakes may take as long as the system lets them.
Task<NetResult<ServerStream>> open_stream(NetConfig config, ServerEndpoint endpoint) {
  return open_stream_co(std::move(config), std::move(endpoint), Deadline{});
}

Task<NetResult<ServerStream>> open_server_stream(NetConfig config, ServerEndpoint endpoint) {
  // Computed in the plain function, so time counts from the call and not from the first await. It
  // is also read before config is moved away.
  auto deadline = deadline_after(config.limits.connect);
  return open_stream_co(std::move(config), std::move(endpoint), deadline);
}

// Without a deadline, like open_stream; connect below is the same with the configured limit.
Task<NetResult<ServerSocket>> connect_websocket(NetConfig config, ServerEndpoint endpoint, std::string path,
                                                std::size_t max_size) {
  return connect_co(std::move(config), std::move(endpoint), std::move(path), max_size, Deadline{});
}

Task<NetResult<ServerSocket>> connect(NetConfig config, ServerEndpoint endpoint, std::string path,
                                      std::size_t max_size) {
  auto deadline = deadline_after(config.limits.connect);
  return connect_co(std::move(config), std::move(endpoint), std::move(path), max_size, deadline);
}

// The free functions only forward to the methods, so the rules there on overlapping sends and
// reads apply here too.
Task<NetResult<void>> send_text(ServerSocket& socket, std::string text) { return socket.send_text(std::move(text)); }
Task<NetResult<void>> send_binary(ServerSocket& socket, common::Bytes bytes) { return socket.send_binary(std::move(bytes)); }
Task<NetResult<WsPayload>> recv(ServerSocket& socket) { return socket.recv(); }

}  // namespace orvel::core::net
