// The test server's HTTP layer: a listener (plaintext or TLS) with a route table from path to
// handler. Handlers answer plain HTTP requests or take the connection over as a WebSocket.
// Runs on one single-threaded io_context; handlers need no locking among themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace orvel::testserver {

template <class T>
using Task = boost::asio::awaitable<T>;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // target without the query
  Headers headers;
  std::string body;
  std::optional<std::string_view> header(std::string_view name) const;  // ASCII case-insensitive
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

// The server end of one WebSocket. Writes are queued and sent in order by the connection's own
// writer, so any handler may queue at any time.
class WsConn {
 public:
  struct Impl;
  explicit WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next data message; the error is "closed" after a close frame or the end of the stream.
  Task<std::expected<WsMessage, std::string>> read();
  void queue_text(std::string text);
  void queue_binary(std::string bytes);
  void queue_ping();
  // Waits until at most `queued` messages wait to be written (or the connection is gone).
  Task<void> drained(std::size_t queued);
  // Queues a close frame after what is already queued; the connection drops after it.
  void queue_close();
  // A misbehaving server: sends a close frame after what is already queued, then neither reads
  // nor writes nor drops the TCP connection; returns once the connection is dropped otherwise.
  Task<void> close_and_hold();
  // A server that goes silent: writes nothing more (what is queued is dropped) and reads nothing,
  // yet keeps the TCP connection; returns once the connection is dropped otherwise.
  Task<void> go_silent();
  // Drops the TCP connection at once.
  void drop();
  // Drops it with a TCP reset: the other end's next write fails.
  void reset();
  bool is_open() const;
  std::string remote_address() const;

  std::shared_ptr<Impl> impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

class HttpExchange {
 public:
  struct Impl;
  explicit HttpExchange(Impl& impl) : impl_(impl) {}

  const HttpRequest& request() const;
  std::string remote_address() const;
  // Answers and ends the connection.
  Task<void> respond(int status, std::string body, Headers headers = {});
  // Writes `bytes` as they are, no framing added, and counts as the answer; false when the
  // write failed. The connection ends with the handler unless it holds it.
  Task<bool> write_raw(std::string bytes);
  // Keeps the connection open without a word until the client ends it or the server drops it.
  Task<void> hold();
  // Completes the upgrade with `max_message` as the largest message read; empty when the
  // request is not an upgrade or the handshake fails.
  Task<std::optional<WsConn>> accept_websocket(std::size_t max_message);

 private:
  Impl& impl_;
};

using Handler = std::function<Task<void>(HttpExchange&)>;

struct TlsFiles {
  std::filesystem::path cert_chain;
  std::filesystem::path key;
};

struct HttpFaults {
  std::atomic<bool> refuse{false};  // answer every request with 503
  std::atomic<bool> stall{false};   // accept connections but never read or answer
};

class HttpServer {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    std::optional<TlsFiles> tls;
    std::shared_ptr<HttpFaults> faults;  // shared with whoever flips them; null: the server's own
  };

  HttpServer(boost::asio::any_io_executor executor, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void route(std::string path, Handler handler);
  // Binds and starts accepting; returns the bound port.
  std::expected<std::uint16_t, std::string> listen();
  // Stops accepting and drops every open connection. Call on the server's executor.
  void close_all();
  // Drops every open connection but keeps accepting. Call on the server's executor.
  void drop_connections();
  HttpFaults& faults() { return *faults_; }

  struct Impl;

 private:
  std::shared_ptr<HttpFaults> faults_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::testserver
