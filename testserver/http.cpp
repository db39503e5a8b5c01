/*
 * Serves HTTP and WebSocket connections over plain TCP or TLS, with coroutines on one executor. An
 * accept loop starts a coroutine per socket, which reads a single request, finds the handler by
 * path and sees to it that something is answered. A handler may instead upgrade the connection,
 * which moves the stream into a WebSocket object; from then on the handler reads, while messages
 * to send pass through a queue emptied by one writer coroutine, as Beast allows one write at a
 * time. Both kinds of connection are tracked by weak pointers so that the server can drop them.
 * There are no locks, so all of this has to run on one thread.
 */
#include "testserver/http.hpp"

#include <deque>
#include <list>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "orvel-core/net/socket_tuning.hpp"

#include <sys/socket.h>

namespace orvel::testserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<TlsStream>;

namespace {

// Bytes a server connection's kernel holds of what a client sent (the kernel doubles it).
constexpr int kReceiveBuffer = 32 * 1024;

// The casts matter: std::tolower is undefined for negative values, which a plain char above 127
// can have.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The ways a peer ends a connection, including a TLS stream cut off without its closing message.
// read() reports them all as "closed".
bool is_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated ||
         ec == http::error::end_of_stream;
}

}  // namespace

// The first match wins. The view points into the stored headers and is valid only as long as the
// request.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

// Something that can be dropped by close_all: a connection in any stage.
struct Droppable {
  virtual ~Droppable() = default;
  virtual void drop() = 0;
};

// Has to be created by make_shared, because the writer takes a shared pointer to itself. The
// handles and the running coroutines keep it alive; the server's list does not.
struct WsConn::Impl : Droppable, std::enable_shared_from_this<WsConn::Impl> {
  struct Out {
    enum Kind { Text, Binary, Ping, Close, CloseAndHold } kind;
    std::string data;
  };

  std::variant<PlainWs, TlsWs> ws;
  std::string remote;
  std::deque<Out> queue;
  // The three timers serve as signals: they are set to the far future and cancel() wakes whoever
  // waits. A cancel reaches only those already waiting, so waiters test their condition in a loop.
  asio::steady_timer wake;
  asio::steady_timer room;  // cancelled whenever a message has been written
  asio::steady_timer gone;  // cancelled when the connection is dropped
  beast::flat_buffer incoming;  // kept between reads: it grows once, not once per message
  // Set while a message has left the queue but is not fully written, so that drained() still
  // counts it.
  bool writing = false;
  bool open = true;
  bool held = false;  // a close frame went out by hand: nothing more is written

  // The timers take their executor from the stream, so ws must stay declared before them.
  template <class S>
  Impl(S stream, std::string remote_address)
      : ws(std::move(stream)),
        remote(std::move(remote_address)),
        wake(lowest().get_executor()),
        room(lowest().get_executor()),
        gone(lowest().get_executor()) {}

  beast::tcp_stream& lowest() {
    return std::visit([](auto& w) -> beast::tcp_stream& { return beast::get_lowest_layer(w); }, ws);
  }

  // Can be called repeatedly, as errors are ignored. open is cleared first so that the loops woken
  // by the cancels see it and end; closing the socket makes a pending read or write fail.
  void drop() override {
    open = false;
    boost::system::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
    wake.cancel();
    room.cancel();
    gone.cancel();
  }

  void push(Out out) {
    // Messages for a dropped or held connection are discarded without notice.
    if (!open || held) return;
    queue.push_back(std::move(out));
    // Matters only to a writer that sleeps on an empty queue; a busy one looks at the queue again
    // after its write.
    wake.cancel();
  }

  Task<void> writer() {
    // Keeps the connection alive until it is dropped, even when no handle is left, so messages
    // queued just before a handler returns still go out.
    auto self = shared_from_this();
    while (open) {
      if (queue.empty()) {
        boost::system::error_code ec;
        wake.expires_at(asio::steady_timer::time_point::max());
        // The cancel arrives as an error code, which is ignored on purpose; without the redirect
        // it would be thrown.
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // Moved out of the queue because the write refers to its data while go_silent() may clear
      // the queue.
      Out out = std::move(queue.front());
      queue.pop_front();
      writing = true;
      boost::system::error_code ec;
      co_await std::visit(
          [&](auto& w) -> Task<void> {
            switch (out.kind) {
              case Out::Text:
                w.text(true);
                co_await w.async_write(asio::buffer(out.data), asio::redirect_error(asio::use_awaitable, ec));
                break;
              case Out::Binary:
                w.binary(true);
                co_await w.async_write(asio::buffer(out.data), asio::redirect_error(asio::use_awaitable, ec));
                break;
              case Out::Ping:
                co_await w.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
                break;
              case Out::Close:
                // async_close waits for the peer's close frame; this bounds the wait for a peer
                // that does not answer.
                beast::get_lowest_layer(w).expires_after(std::chrono::seconds(2));
                co_await w.async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
                // Set even when the close went well, so that the check after the write drops the
                // connection.
                ec = asio::error::eof;
                break;
              case Out::CloseAndHold: {
                // Written under the library, which would otherwise wait for the answer and end
                // the connection itself.
                static constexpr unsigned char frame[] = {0x88, 0x02, 0x03, 0xe8};  // close, 1000
                // Set before the write, so nothing can be queued behind the close frame. Unlike
                // Close, success leaves ec empty and the connection stays open.
                held = true;
                queue.clear();
                // next_layer() is the TLS stream if there is one, so the frame is encrypted like
                // the rest.
                co_await asio::async_write(w.next_layer(), asio::buffer(frame),
                                           asio::redirect_error(asio::use_awaitable, ec));
                break;
              }
            }
          },
          ws);
      writing = false;
      room.cancel();
      if (ec) drop();
    }
  }

  // Waits until at most this many messages are unsent, the one being written included. With three
  // queued and one in writing, drained(2) returns after two more are written. It also returns when
  // the connection is dropped, so returning does not prove delivery.
  Task<void> drained(std::size_t queued) {
    auto self = shared_from_this();
    while (open && queue.size() + (writing ? 1 : 0) > queued) {
      boost::system::error_code ec;
      room.expires_at(asio::steady_timer::time_point::max());
      co_await room.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
};

// One read at a time, as the buffer is shared between calls. An error, an orderly close included,
// drops the connection. The local copy of the pointer keeps the connection alive during the wait.
Task<std::expected<WsMessage, std::string>> WsConn::read() {
  auto impl = impl_;
  auto& buffer = impl->incoming;
  buffer.clear();
  boost::system::error_code ec;
  bool text = false;
  co_await std::visit(
      [&](auto& w) -> Task<void> {
        co_await w.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        text = w.got_text();
      },
      impl->ws);
  if (ec) {
    impl->drop();
    co_return std::unexpected(is_end(ec) ? std::string("closed") : ec.message());
  }
  co_return WsMessage{!text, beast::buffers_to_string(buffer.cdata())};
}

void WsConn::queue_text(std::string text) { impl_->push({Impl::Out::Text, std::move(text)}); }
void WsConn::queue_binary(std::string bytes) { impl_->push({Impl::Out::Binary, std::move(bytes)}); }
void WsConn::queue_ping() { impl_->push({Impl::Out::Ping, {}}); }
Task<void> WsConn::drained(std::size_t queued) { return impl_->drained(queued); }
void WsConn::queue_close() { impl_->push({Impl::Out::Close, {}}); }
// Returns once the connection has been dropped, at once if it already was. Nothing is read
// meanwhile, so the peer's close frame goes unprocessed.
Task<void> WsConn::close_and_hold() {
  auto impl = impl_;
  impl->push({Impl::Out::CloseAndHold, {}});
  while (impl->open) {
    boost::system::error_code ec;
    impl->gone.expires_at(asio::steady_timer::time_point::max());
    co_await impl->gone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}
// A message already being written is still completed; queued ones are lost. Returns when the
// connection is dropped.
Task<void> WsConn::go_silent() {
  auto impl = impl_;
  impl->held = true;
  impl->queue.clear();
  while (impl->open) {
    boost::system::error_code ec;
    impl->gone.expires_at(asio::steady_timer::time_point::max());
    co_await impl->gone.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}
void WsConn::drop() { impl_->drop(); }
void WsConn::reset() {
  boost::system::error_code ignored;
  // Lingering for zero seconds makes close() send a reset instead of an orderly end. It must
  // happen before drop(), whose shutdown would announce the orderly end first; drop() then wakes
  // the waiters.
  impl_->lowest().socket().set_option(asio::socket_base::linger(true, 0), ignored);
  impl_->open = false;
  impl_->lowest().socket().close(ignored);
  impl_->drop();
}
bool WsConn::is_open() const { return impl_->open; }
std::string WsConn::remote_address() const { return impl_->remote; }

struct HttpServer::Impl {
  asio::any_io_executor executor;
  Options options;
  HttpFaults& faults;
  std::map<std::string, Handler> routes;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  // Weak, so that a finished connection is freed without having to leave the list; track() sweeps
  // out the expired entries.
  std::list<std::weak_ptr<Droppable>> live;
  bool closed = false;

  Impl(asio::any_io_executor ex, Options opts, HttpFaults& f)
      : executor(ex), options(std::move(opts)), faults(f), acceptor(ex) {}

  void track(const std::shared_ptr<Droppable>& d) {
    live.remove_if([](const auto& w) { return w.expired(); });
    live.push_back(d);
  }

  void drop_all() {
    for (auto& w : live)
      if (auto d = w.lock()) d->drop();
    live.clear();
  }

  Task<void> accept_loop();
  Task<void> serve(tcp::socket socket);
};

// A connection before it becomes a WebSocket.
struct Conn : Droppable {
  std::variant<beast::tcp_stream, TlsStream> stream;
  bool upgraded = false;
  template <class S>
  explicit Conn(S s) : stream(std::move(s)) {}
  beast::tcp_stream& lowest() {
    if (auto* p = std::get_if<beast::tcp_stream>(&stream)) return *p;
    return std::get<1>(stream).next_layer();
  }
  void drop() override {
    // After the upgrade the stream has been moved away and must not be touched. The WebSocket that
    // took it over is tracked by itself.
    if (upgraded) return;
    boost::system::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }
};

// Lives in the frame of serve, which checks answered after the handler, so an exchange must not be
// used once its handler has returned.
struct HttpExchange::Impl {
  HttpServer::Impl& server;
  std::shared_ptr<Conn> conn;
  http::request<http::string_body> raw;
  HttpRequest request;
  std::string remote;
  bool answered = false;
};

const HttpRequest& HttpExchange::request() const { return impl_.request; }
std::string HttpExchange::remote_address() const { return impl_.remote; }

// The first answer wins and later calls do nothing. The connection is dropped afterwards whether
// or not the write succeeded.
Task<void> HttpExchange::respond(int status, std::string body, Headers headers) {
  if (impl_.answered) co_return;
  impl_.answered = true;
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  for (auto& [k, v] : headers) res.set(k, v);
  // Set after the caller's headers so that it overrides a Connection header among them.
  res.set(http::field::connection, "close");
  res.body() = std::move(body);
  // Works out Content-Length, so the body must be in place.
  res.prepare_payload();
  boost::system::error_code ec;
  co_await std::visit(
      [&](auto& s) -> Task<void> {
        beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
        co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
      },
      impl_.conn->stream);
  impl_.conn->drop();
}

// Sends the bytes as they are and can be called several times to build an answer in pieces.
// Marking the exchange as answered keeps serve from adding its 500. The connection stays open
// until serve ends and frees it.
Task<bool> HttpExchange::write_raw(std::string bytes) {
  impl_.answered = true;
  boost::system::error_code ec;
  co_await std::visit(
      [&](auto& s) -> Task<void> {
        beast::get_lowest_layer(s).expires_after(std::chrono::seconds(30));
        co_await asio::async_write(s, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
      },
      impl_.conn->stream);
  co_return !ec;
}

// Reads and discards until the peer or the server ends the connection. It reads below TLS, so
// encrypted bytes are thrown away undecoded. The limit left from reading the request has to be
// lifted first.
Task<void> HttpExchange::hold() {
  impl_.answered = true;
  auto& s = impl_.conn->lowest();
  s.expires_never();
  char byte;
  boost::system::error_code ec;
  while (!ec) co_await s.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
}

Task<std::optional<WsConn>> HttpExchange::accept_websocket(std::size_t max_message) {
  // A request that is no upgrade is left unanswered, so the handler can still respond; otherwise
  // serve sends the 500.
  if (impl_.answered || !websocket::is_upgrade(impl_.raw)) co_return std::nullopt;
  impl_.answered = true;
  std::shared_ptr<WsConn::Impl> ws;
  impl_.conn->upgraded = true;
  if (auto* plain = std::get_if<beast::tcp_stream>(&impl_.conn->stream))
    ws = std::make_shared<WsConn::Impl>(PlainWs(std::move(*plain)), impl_.remote);
  else
    ws = std::make_shared<WsConn::Impl>(TlsWs(std::move(std::get<1>(impl_.conn->stream))), impl_.remote);
  boost::system::error_code ec;
  co_await std::visit(
      [&](auto& w) -> Task<void> {
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(10);
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        // The websocket layer keeps its own timeouts, so the limit set on the TCP stream for
        // reading the request must be off, or it would cut the connection later.
        beast::get_lowest_layer(w).expires_never();
        w.set_option(t);
        // A longer message makes the read fail, which drops the connection.
        w.read_message_max(max_message);
        // Whole messages in large writes: 4 KiB fragments cost a wake-up each on both ends.
        w.auto_fragment(false);
        w.write_buffer_bytes(131072);
        // The upgrade request has already been read from the stream, so it is passed in instead of
        // being awaited again.
        co_await w.async_accept(impl_.raw, asio::redirect_error(asio::use_awaitable, ec));
      },
      ws->ws);
  if (ec) {
    ws->drop();
    co_return std::nullopt;
  }
  impl_.server.track(ws);
  // Started after the handshake, so that no queued message can be written before the upgrade
  // reply.
  asio::co_spawn(impl_.server.executor, ws->writer(), asio::detached);
  co_return WsConn(ws);
}

Task<void> HttpServer::Impl::accept_loop() {
  while (!closed) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor ends the pending accept with operation_aborted. Other errors concern
      // a single attempt and the loop goes on.
      if (closed || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
  }
}

Task<void> HttpServer::Impl::serve(tcp::socket socket) {
  boost::system::error_code ec;
  std::string remote;
  // Fails if the peer has already gone; remote then stays empty.
  if (auto ep = socket.remote_endpoint(ec); !ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  socket.set_option(tcp::no_delay(true), ec);
  // As the Points do; a relay that buffered megabytes per connection would hide back-pressure.
  core::net::tune_session_socket(socket.native_handle());
  // What the server takes in is relayed traffic: a small window holds back a sender whose
  // receiver is behind instead of queueing seconds of a slow link's video here.
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  std::shared_ptr<Conn> conn;
  if (tls)
    conn = std::make_shared<Conn>(TlsStream(beast::tcp_stream(std::move(socket)), *tls));
  else
    conn = std::make_shared<Conn>(beast::tcp_stream(std::move(socket)));
  track(conn);

  // Comes before the TLS handshake, so a TLS client gets no reply to its first message either.
  if (faults.stall) {
    // Hold the connection open without a word until the client or close_all ends it.
    char byte;
    while (true) {
      auto& s = conn->lowest();
      s.expires_never();
      co_await s.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  if (auto* t = std::get_if<TlsStream>(&conn->stream)) {
    t->next_layer().expires_after(std::chrono::seconds(10));
    co_await t->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return conn->drop();
  }

  HttpExchange::Impl ex{*this, conn, {}, {}, remote};
  beast::flat_buffer buffer;
  co_await std::visit(
      [&](auto& s) -> Task<void> {
        beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
        http::request_parser<http::string_body> parser;
        // Larger requests, over 32 KiB of headers or 1 MiB of body, fail the read and are dropped
        // without a response.
        parser.header_limit(32 * 1024);
        parser.body_limit(1024 * 1024);
        co_await http::async_read(s, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        ex.raw = parser.release();
      },
      conn->stream);
  if (ec) co_return conn->drop();

  ex.request.method = std::string(ex.raw.method_string());
  ex.request.target = std::string(ex.raw.target());
  // "/a?b=1" gives "/a". Without a question mark find() returns npos and the whole target is kept.
  ex.request.path = ex.request.target.substr(0, ex.request.target.find('?'));
  for (const auto& field : ex.raw) ex.request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  ex.request.body = ex.raw.body();

  HttpExchange exchange(ex);
  if (faults.refuse) {
    co_await exchange.respond(503, "refused\n");
    co_return;
  }
  auto route = routes.find(ex.request.path);
  if (route == routes.end()) {
    co_await exchange.respond(404, "not found\n");
    co_return;
  }
  Handler handler = route->second;  // the table may change while the handler runs
  co_await handler(exchange);
  if (!ex.answered) co_await exchange.respond(500, "no answer\n");
}

// Impl refers to the faults, so faults_ must be declared before impl_, and options.faults is read
// before the options are moved.
HttpServer::HttpServer(asio::any_io_executor executor, Options options)
    : faults_(options.faults ? options.faults : std::make_shared<HttpFaults>()),
      impl_(std::make_unique<Impl>(executor, std::move(options), *faults_)) {}

HttpServer::~HttpServer() = default;

void HttpServer::route(std::string path, Handler handler) { impl_->routes[std::move(path)] = std::move(handler); }

// Returns the port actually bound, which with a configured port of 0 is the one the system chose.
// Exceptions from loading the certificate, binding and so on become the error text.
std::expected<std::uint16_t, std::string> HttpServer::listen() {
  try {
    if (impl_->options.tls) {
      impl_->tls.emplace(ssl::context::tls_server);
      impl_->tls->use_certificate_chain_file(impl_->options.tls->cert_chain.string());
      impl_->tls->use_private_key_file(impl_->options.tls->key.string(), ssl::context::pem);
    }
    tcp::endpoint ep(asio::ip::make_address(impl_->options.address), impl_->options.port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // Allows listening again after close_all(), and must precede the accept loop, which checks it
    // first.
    impl_->closed = false;
    asio::co_spawn(impl_->executor, impl_->accept_loop(), asio::detached);
    return impl_->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

void HttpServer::close_all() {
  // Set before the acceptor is closed, so the accept loop sees it when it wakes and ends.
  impl_->closed = true;
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  impl_->drop_all();
}

// The acceptor stays open, so clients can connect again at once.
void HttpServer::drop_connections() { impl_->drop_all(); }

}  // namespace orvel::testserver
