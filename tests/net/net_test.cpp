/*
 * Checks the client's networking code in two ways: its pure helpers against tables of inputs, and
 * its sockets against servers on loopback. A network test starts a server that runs beside it,
 * hands a coroutine to run or run_for, and asserts on the NetResult that comes back. The exchange
 * function covers the usual path of connecting, sending and reading replies, while tests about
 * closing, time limits or raw streams drive the socket themselves. The TLS fixture has to write
 * its certificates and set SSL_CERT_FILE before it builds a config, and the proxy fixture derives
 * from it and adds a proxy lookup to that config.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "orvel-core/net/net.hpp"
#include "orvel-core/net/socket_tuning.hpp"
#include "testserver/http.hpp"
#include "testserver/pki.hpp"
#include "testserver/proxy.hpp"
#include "testserver/runner.hpp"

namespace orvel::core::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testserver::HttpExchange;
using testserver::HttpServer;
using testserver::Runner;

// Runs one coroutine on a private io_context until it completes.
template <class T>
T run(Task<T> task) {
  // The context is local and run by the calling thread, so the client side of a test executes on
  // that thread. io.run() returns once no work is left, which includes detached coroutines and
  // pending timers as well as the task itself.
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  // get() also rethrows an exception that escaped the coroutine, so it surfaces in the calling
  // test.
  return future.get();
}

// The same within `limit`; none when it has not completed by then.
template <class T>
std::optional<T> run_for(Task<T> task, std::chrono::milliseconds limit) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // This returns early when the work runs out, so the limit is a ceiling and a quick task costs no
  // extra time.
  io.run_for(limit);
  // Without this check get() would block for good on an unfinished task, because nothing runs the
  // context any more. On the early return the context is destroyed here and takes the suspended
  // coroutine with it, while the caller's locals that it refers to still exist.
  if (future.wait_for(0s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::filesystem::path temp_dir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string. The pointer it
  // returns is into that string and is copied into the path before the string goes away.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvel-net-XXXXXX").string();
  return mkdtemp(pattern.data());
}

// A WebSocket server on loopback with a few behaviours chosen by path.
class Server {
 public:
  // The server is created through runner_.call, which also brings back the port, so a constructed
  // Server is already listening. Port 0 asks the system for a free port, and the number that
  // listen yields is the one tests must connect to.
  explicit Server(std::optional<testserver::TlsFiles> tls = std::nullopt, std::string address = "127.0.0.1") {
    runner_.start();
    port_ = runner_.call([&] {
      http_.emplace(runner_.context().get_executor(), HttpServer::Options{address, 0, tls, nullptr});
      http_->route("/echo", [](HttpExchange& ex) -> testserver::Task<void> {
        auto ws = co_await ex.accept_websocket(1 << 20);
        if (!ws) co_return;
        for (;;) {
          auto m = co_await ws->read();
          if (!m) co_return;
          // The reply keeps the kind of the message, so a round trip can check text and binary
          // separately.
          if (m->binary) ws->queue_binary(m->data);
          else ws->queue_text(m->data);
        }
      });
      http_->route("/pings", [](HttpExchange& ex) -> testserver::Task<void> {
        auto ws = co_await ex.accept_websocket(1 << 20);
        if (!ws) co_return;
        // The pings, the text and the close are queued in this order: a client's first receive has
        // to pass over three pings to reach the text, and its second meets the close.
        for (int i = 0; i < 3; ++i) ws->queue_ping();
        ws->queue_text("after pings");
        ws->queue_close();
        (void)co_await ws->read();
      });
      http_->route("/close-and-hold", [](HttpExchange& ex) -> testserver::Task<void> {
        auto ws = co_await ex.accept_websocket(1 << 20);
        if (!ws) co_return;
        // The text goes out ahead of the close, so a client must still deliver it before it
        // reports the connection as closed.
        ws->queue_text("before");
        co_await ws->close_and_hold();
      });
      http_->route("/quiet", [](HttpExchange& ex) -> testserver::Task<void> {
        auto ws = co_await ex.accept_websocket(1 << 20);
        if (!ws) co_return;
        // Messages are read and dropped and nothing is queued back, so a client that waits for one
        // here is ended by its own limit.
        while (co_await ws->read()) {
        }
      });
      http_->route("/silent", [](HttpExchange& ex) -> testserver::Task<void> {
        auto ws = co_await ex.accept_websocket(1 << 20);
        if (!ws) co_return;
        co_await ws->go_silent();
      });
      http_->route("/big", [](HttpExchange& ex) -> testserver::Task<void> {
        auto ws = co_await ex.accept_websocket(1 << 20);
        if (!ws) co_return;
        // This is one byte more than the 1024 that the size test passes to connect.
        ws->queue_text(std::string(1025, 'x'));
        (void)co_await ws->read();
      });
      return *http_->listen();
    });
  }
  ~Server() {
    // Closing goes through the runner as well, so it has to happen before the runner is stopped.
    runner_.call([&] { http_->close_all(); });
    runner_.stop();
  }
  std::uint16_t port() const { return port_; }
  HttpServer& http() { return *http_; }

 private:
  // Declared before http_ so that it is destroyed after it: the server was given an executor from
  // this runner's context.
  Runner runner_;
  std::optional<HttpServer> http_;
  std::uint16_t port_ = 0;
};

// Leaves everything but the connect limit at its default; the two seconds keep a failing
// connection from holding up the tests.
NetConfig plain_config() {
  NetConfig c;
  c.limits.connect = 2s;
  return c;
}

ServerEndpoint plain(std::uint16_t port, std::string host = "127.0.0.1") { return {std::move(host), port, true}; }

// Works in lockstep, one receive after each send, so it needs a server that answers every message
// once. The first failure becomes the result and discards the replies collected so far. An empty
// send list tests connecting alone and yields an empty vector.
NetResult<std::vector<WsPayload>> exchange(NetConfig config, ServerEndpoint endpoint, std::string path,
                                           std::vector<WsPayload> send, std::size_t max = 1 << 20) {
  // Capturing by reference works because run returns only after the coroutine has finished, and
  // the lambda object itself lives until the end of this statement.
  return run([&]() -> Task<NetResult<std::vector<WsPayload>>> {
    auto socket = co_await connect(config, endpoint, path, max);
    if (!socket) co_return std::unexpected(socket.error());
    std::vector<WsPayload> got;
    for (auto& p : send) {
      NetResult<void> sent;
      if (p.kind == WsPayload::Kind::Text) sent = co_await send_text(*socket, p.text);
      else sent = co_await send_binary(*socket, p.binary);
      if (!sent) co_return std::unexpected(sent.error());
      auto r = co_await recv(*socket);
      if (!r) co_return std::unexpected(r.error());
      got.push_back(std::move(*r));
    }
    co_return got;
  }());
}

TEST(NetHelpers, ErrorTexts) {
  EXPECT_EQ(ConnectionError::proxy("HTTP 407").text(), "the proxy refused the connection: HTTP 407");
  EXPECT_EQ(ConnectionError::tls("x").text(), "TLS error: x");
  EXPECT_EQ(ConnectionError::timeout().text(), "timed out");
  EXPECT_EQ(ConnectionError::closed().text(), "connection closed");
  EXPECT_EQ(ConnectionError::protocol().text(), "unexpected message from the server");
  EXPECT_EQ(ConnectionError::io(std::make_error_code(std::errc::connection_refused)).text(),
            "cannot reach the server: Connection refused");
  // debug() gives the kind and the quoted detail with inner quotes escaped, so the detail a"b
  // prints as Proxy("a\"b").
  EXPECT_EQ(ConnectionError::proxy("a\"b").debug(), "Proxy(\"a\\\"b\")");
}

TEST(NetHelpers, UrlsAndConnectLinesBracketIpv6) {
  EXPECT_EQ(websocket_url({"example.org", 443, false}, "/orvel/v1/control"), "wss://example.org:443/orvel/v1/control");
  EXPECT_EQ(websocket_url({"10.0.0.1", 80, true}, "/orvel/v1/control"), "ws://10.0.0.1:80/orvel/v1/control");
  // An IPv6 address contains colons itself, so brackets are needed to set the port apart: ::1 with
  // port 8443 becomes [::1]:8443.
  EXPECT_EQ(websocket_url({"::1", 8443, false}, "/x"), "wss://[::1]:8443/x");
  EXPECT_EQ(connect_request("example.org", 443),
            "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(connect_request("fe80::2", 443),
            "CONNECT [fe80::2]:443 HTTP/1.1\r\nHost: [fe80::2]:443\r\nProxy-Connection: keep-alive\r\n\r\n");
  // The last entry passes its length of 3 explicitly, since a view built from the bare literal
  // would stop at the NUL and hold just "a".
  for (std::string_view bad : {std::string_view("a\r\nb"), std::string_view("a b"), std::string_view("a\nb"),
                               std::string_view("a\tb"), std::string_view("a\0b", 3)})
    EXPECT_TRUE(host_is_unsafe(bad)) << bad;
  EXPECT_FALSE(host_is_unsafe("server.example-1.org"));
}

// Both 200 and 204 open the tunnel, with or without a reason phrase and headers. A well-formed
// refusal is reported by its number, a malformed answer by what failed to parse, and a bad header
// line spoils even a 200.
TEST(NetHelpers, ProxyAnswers) {
  struct Case {
    std::string head;
    std::optional<std::string> error;  // empty: accepted
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", {}},
      {"HTTP/1.0 204\r\n\r\n", {}},
      {"HTTP/1.1 200 OK\r\nVia: x\r\nProxy-Agent: y\r\n\r\n", {}},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "HTTP 407"},
      {"HTTP/1.1 302 Found\r\nLocation: /\r\n\r\n", "HTTP 302"},
      {"SURPRISE\r\n\r\n", "invalid HTTP version"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "invalid status code"},
      {"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "invalid header name"},
  };
  for (const auto& c : cases) {
    auto r = check_proxy_answer(c.head);
    if (!c.error) {
      EXPECT_TRUE(r) << c.head;
    } else {
      ASSERT_FALSE(r) << c.head;
      EXPECT_EQ(r.error().kind(), ConnectionError::Kind::Proxy);
      EXPECT_EQ(r.error().detail(), *c.error);
    }
  }
  std::string many = "HTTP/1.1 200 OK\r\n";
  // The 33 headers, X-0 to X-32, are each well formed, so it is their number alone that gets the
  // answer refused.
  for (int i = 0; i < 33; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(check_proxy_answer(many + "\r\n").error().detail(), "too many headers");
}

TEST(NetHelpers, ParseProxyServer) {
  struct Case {
    std::string setting;
    std::optional<ProxyServer> want;
  } cases[] = {
      {"proxy.corp", ProxyServer{"proxy.corp", 8080}},
      {"  proxy.corp:3128  ", ProxyServer{"proxy.corp", 3128}},
      {"http=a:1;https=b:2", ProxyServer{"b", 2}},
      {"https=b:2 http=a:1", ProxyServer{"b", 2}},
      {"http=a:1;http=c:3", ProxyServer{"a", 1}},
      {"ftp=f:21", std::nullopt},
      {"http://user:pw@proxy.corp:3128/", ProxyServer{"proxy.corp", 3128}},
      {"proxy.corp:", std::nullopt},
      {"proxy.corp:65536", std::nullopt},
      {"proxy.corp:+81", ProxyServer{"proxy.corp", 81}},
      {"proxy.corp:x1", std::nullopt},
      {"http=a:1;plain:9", ProxyServer{"plain", 9}},
      {"HTTPS=b:2", ProxyServer{"b", 2}},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proxy_server(c.setting), c.want) << c.setting;
}

// Matching ignores case, and <local> stands for a host without a dot. A leading star matches any
// prefix but the rest must be present: "*.corp.example" needs the dot and so misses corp.example,
// while "*corp.example" takes it. A star at the end is no wildcard here, so "a.*" does not match
// a.b.
TEST(NetHelpers, ProxyBypassed) {
  struct Case {
    std::string host, list;
    bool want;
  } cases[] = {
      {"intranet", "<LOCAL>", true},
      {"intra.net", "<local>", false},
      {"a.Corp.example", "*.corp.example", true},
      {"corp.example", "*.corp.example", false},
      {"corp.example", "*corp.example", true},
      {"Server.Example", "other;  server.example ,x", true},
      {"anything.at.all", "*", true},
      {"host", "", false},
      {"a.b", "a.*", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_bypassed(c.host, c.list), c.want) << c.host << " / " << c.list;
}

TEST(NetPlain, TextAndBinaryRoundTrip) {
  Server server;
  auto got = exchange(plain_config(), plain(server.port()), "/echo",
                      {{WsPayload::Kind::Text, "hello", {}}, {WsPayload::Kind::Binary, "", {0, 1, 2, 255}}});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  // Comparing whole payloads also checks that the member not used by this kind stays empty.
  EXPECT_EQ((*got)[0], (WsPayload{WsPayload::Kind::Text, "hello", {}}));
  EXPECT_EQ((*got)[1], (WsPayload{WsPayload::Kind::Binary, "", {0, 1, 2, 255}}));
}

TEST(NetPlain, PingsAreSkippedAndCloseIsClosed) {
  Server server;
  auto result = run([&]() -> Task<std::pair<NetResult<WsPayload>, NetResult<WsPayload>>> {
    auto socket = co_await connect(plain_config(), plain(server.port()), "/pings", 1 << 20);
    // A failed connect is put into the first slot, because that is the one the test asserts on
    // first and prints.
    if (!socket) co_return std::pair{NetResult<WsPayload>(std::unexpected(socket.error())), NetResult<WsPayload>()};
    auto first = co_await socket->recv();
    auto second = co_await socket->recv();
    co_return std::pair{first, second};
  }());
  ASSERT_TRUE(result.first) << result.first.error().text();
  EXPECT_EQ(result.first->text, "after pings");
  ASSERT_FALSE(result.second);
  EXPECT_EQ(result.second.error().kind(), ConnectionError::Kind::Closed);
}

// What a socket reports, and after how long, from a server that sends a close frame and then
// keeps the TCP connection open for as long as the test runs.
struct AfterClose {
  NetResult<WsPayload> first, second;
  NetResult<void> send;
  std::chrono::steady_clock::duration took;
};

// Expects the text, then the close, then a failing send, in that order. The clock starts after
// connecting and covers all three operations, so a wait in any one of them shows up in the time
// taken.
Task<NetResult<AfterClose>> read_past_close(NetConfig config, ServerEndpoint endpoint) {
  auto socket = co_await connect(config, endpoint, "/close-and-hold", 1 << 20);
  if (!socket) co_return std::unexpected(socket.error());
  auto start = std::chrono::steady_clock::now();
  AfterClose out;
  out.first = co_await socket->recv();
  out.second = co_await socket->recv();
  out.send = co_await socket->send_text("late");
  out.took = std::chrono::steady_clock::now() - start;
  co_return out;
}

// Takes two layers of failure apart: an empty optional means the time limit ran out, an error
// inside it means connecting failed. A fatal assertion returns from this helper only, so callers
// should do nothing after it that relies on success.
void expect_closed_at_once(const std::optional<NetResult<AfterClose>>& r) {
  ASSERT_TRUE(r) << "the socket waited for the server to end TCP";
  ASSERT_TRUE(*r) << (*r).error().text();
  const auto& got = **r;
  ASSERT_TRUE(got.first);
  EXPECT_EQ(got.first->text, "before");
  ASSERT_FALSE(got.second);
  EXPECT_EQ(got.second.error().text(), "connection closed");
  EXPECT_FALSE(got.send);
  EXPECT_LT(got.took, 3s);
}

TEST(NetPlain, CloseFrameEndsTheConnectionAtOnce) {
  Server server;
  // The 8s limit turns a socket that hangs into an empty result instead of a stuck test.
  expect_closed_at_once(run_for(read_past_close(plain_config(), plain(server.port())), 8s));
}

TEST(NetPlain, OperationsWithinALimit) {
  Server server;
  struct Outcome {
    NetResult<WsPayload> quiet, closed;
    std::chrono::steady_clock::duration quiet_took;
  };
  auto r = run_for([&]() -> Task<NetResult<Outcome>> {
    auto silent = co_await connect(plain_config(), plain(server.port()), "/quiet", 1 << 20);
    auto holding = co_await connect(plain_config(), plain(server.port()), "/close-and-hold", 1 << 20);
    // The protocol error serves here as a plain marker for a failed setup; the test just checks
    // that r holds a result.
    if (!silent || !holding) co_return std::unexpected(ConnectionError::protocol());
    auto start = std::chrono::steady_clock::now();
    Outcome out;
    out.quiet = co_await recv_within(*silent, 300ms);
    out.quiet_took = std::chrono::steady_clock::now() - start;
    // A receive that runs out of time gives up the connection, so this send has to fail. If it
    // succeeds, the next line turns that into an error that fails the test.
    auto sent = co_await send_text_within(*silent, "after the limit", 1s);  // the socket is gone
    if (sent) co_return std::unexpected(ConnectionError::protocol());
    (void)co_await holding->recv();
    // The receive before this one took the text "before", so this one meets the close frame, long
    // before its own 5s are over.
    out.closed = co_await recv_within(*holding, 5s);
    co_return out;
  }(), 8s);
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE((*r)->quiet);
  EXPECT_EQ((*r)->quiet.error().kind(), ConnectionError::Kind::Timeout);
  // The lower bound shows that the receive really waited for its limit instead of failing at once,
  // the upper one that it did not wait much longer.
  EXPECT_GE((*r)->quiet_took, 300ms);
  EXPECT_LT((*r)->quiet_took, 3s);
  ASSERT_FALSE((*r)->closed);  // a close is a close, not the limit
  EXPECT_EQ((*r)->closed.error().kind(), ConnectionError::Kind::Closed);
}

// A server that goes silent answers neither the close nor the read in flight: the close still
// ends within its limit, and so does the read.
TEST(NetPlain, AGracefulCloseKeepsItsLimitWhileAReadWaits) {
  Server server;
  struct Outcome {
    std::chrono::steady_clock::duration close_took{}, read_took{};
    bool read_failed = false;
  };
  auto r = run_for([&]() -> Task<NetResult<Outcome>> {
    auto socket = co_await connect(plain_config(), plain(server.port()), "/silent", 1 << 20);
    if (!socket) co_return std::unexpected(socket.error());
    auto ex = co_await asio::this_coro::executor;
    const auto start = std::chrono::steady_clock::now();
    // The result slot is shared because the detached coroutine could outlast this one. It stays
    // empty until the read ends, which is how the loop below tells a pending read from a finished
    // one.
    auto read = std::make_shared<std::optional<Outcome>>();
    // The lambda is passed uncalled, so co_spawn keeps it, and with it the captures, for as long
    // as the coroutine runs. The pointer s refers to the socket in this coroutine's frame, so the
    // socket must stay here while the read is pending.
    asio::co_spawn(ex, [s = &*socket, read, start]() -> Task<void> {
      auto got = co_await s->recv();
      *read = Outcome{{}, std::chrono::steady_clock::now() - start, !got};
    }, asio::detached);
    // start was taken before this pause, so close_took includes it: about 100ms here plus at most
    // 500ms for the close, far below the 3s allowed.
    asio::steady_timer settle(ex, 100ms);  // the read is under way
    co_await settle.async_wait(asio::use_awaitable);
    co_await socket->close_gracefully(500ms);
    Outcome out;
    out.close_took = std::chrono::steady_clock::now() - start;
    // Polls up to 300 times at 10ms, so about three seconds. Both coroutines run on the same
    // thread, and each wait lets the read go on; no lock is needed for the slot.
    for (int i = 0; i < 300 && !*read; ++i) {
      asio::steady_timer t(ex, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    if (*read) {
      out.read_took = (*read)->read_took;
      out.read_failed = (*read)->read_failed;
    }
    co_return out;
  }(), 20s);
  ASSERT_TRUE(r) << "the close waited for the silent server";
  ASSERT_TRUE(*r) << (*r).error().text();
  EXPECT_LT((*r)->close_took, 3s);
  EXPECT_TRUE((*r)->read_failed);
  // A read that never ended leaves read_took at zero and read_failed false, so zero stands for
  // "still waiting" here.
  EXPECT_GT((*r)->read_took, std::chrono::steady_clock::duration::zero()) << "the read never ended";
  EXPECT_LT((*r)->read_took, 4s);
}

TEST(NetPlain, MessageAboveTheLimitIsAWebSocketError) {
  Server server;
  auto r = run([&]() -> Task<NetResult<WsPayload>> {
    // The last argument caps the size of a received message. Connecting succeeds, and the error
    // comes from the receive that meets the 1025 bytes.
    auto socket = co_await connect(plain_config(), plain(server.port()), "/big", 1024);
    if (!socket) co_return std::unexpected(socket.error());
    co_return co_await socket->recv();
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectionError::Kind::WebSocket) << r.error().text();
}

TEST(NetPlain, ConnectFailures) {
  Server server;
  // Unknown path: the upgrade is refused with 404.
  auto refused = exchange(plain_config(), plain(server.port()), "/nothing-here", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ConnectionError::Kind::WebSocket);

  // A server that accepts TCP but never answers the upgrade.
  server.http().faults().stall = true;
  auto config = plain_config();
  // TCP connects at once in this case, so passing the test means that the limit also covers the
  // wait for the upgrade answer.
  config.limits.connect = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto stalled = exchange(config, plain(server.port()), "/echo", {});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Nobody listening.
  std::uint16_t dead_port;
  {
    // Starting and destroying a server yields a port that was free a moment ago and has no
    // listener now, so connecting to it is refused.
    Server gone;
    dead_port = gone.port();
  }
  auto nobody = exchange(plain_config(), plain(dead_port), "/echo", {});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind(), ConnectionError::Kind::Io);

  // A host that would smuggle text into the request is refused before any traffic.
  auto evil = exchange(plain_config(), plain(server.port(), "127.0.0.1\r\nX-Evil: 1"), "/echo", {});
  ASSERT_FALSE(evil);
  // An unsafe server host is reported as Io; an unsafe proxy host, in the proxy tests, as Proxy.
  EXPECT_EQ(evil.error().kind(), ConnectionError::Kind::Io);
}

TEST(NetPlain, ConnectLimitPassingAsTheNameResolves) {
  // The loop is kept busy while both the limit and the name lookup complete, so that the limit's
  // handler runs after the attempt has already returned.
  for (int i = 0; i < 10; ++i) {
    // Repeated because the order in which the two completions are handled depends on timing. Each
    // round gets a fresh context.
    asio::io_context io;
    auto config = plain_config();
    config.limits.connect = 1ms;
    // The config is a parameter taken by value, so it is copied into the coroutine frame and does
    // not depend on the caller's variable.
    auto attempt = [](NetConfig config) -> Task<std::string> {
      auto r = co_await open_server_stream(config, plain(9, "localhost"));
      co_return r ? std::string("connected") : r.error().text();
    };
    auto future = asio::co_spawn(io, attempt(config), asio::use_future);
    // Queued after the attempt, so the lookup and the limit are already started when this runs. It
    // then holds the only thread for 50ms, while the 1ms limit expires and the lookup can finish
    // in the background; both handlers wait until it returns.
    asio::post(io, [] { std::this_thread::sleep_for(50ms); });
    io.run();
    EXPECT_EQ(future.get(), "timed out");
  }
}

// TLS with a CA made for the test and trusted through SSL_CERT_FILE.
class NetTls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    auto trusted = testserver::make_test_pki(dir_, {"localhost", "127.0.0.1"}, "trusted");
    // This CA is left out of the bundle below, which is what makes its server certificate one from
    // an unknown issuer.
    auto stranger = testserver::make_test_pki(dir_, {"localhost", "127.0.0.1"}, "stranger");
    auto ip_only = testserver::make_test_pki(dir_, {"127.0.0.1"}, "iponly");
    ASSERT_TRUE(trusted && stranger && ip_only);
    trusted_ = *trusted;
    stranger_ = *stranger;
    ip_only_ = *ip_only;
    // ip_only is signed by its own CA; trust both CAs it and trusted use.
    auto bundle = dir_ / "bundle.pem";
    std::filesystem::copy_file(trusted_.ca_cert, bundle);
    {
      // PEM certificates can simply follow one another in a file, so appending the second CA makes
      // a bundle that trusts both.
      std::ifstream in(ip_only_.ca_cert);
      std::ofstream out(bundle, std::ios::app);
      out << in.rdbuf();
    }
    setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    // Must come after setenv and after the bundle is complete, or the config would not trust the
    // test's CAs.
    auto config = make_net_config();
    ASSERT_TRUE(config);
    config_ = *config;
    config_.limits.connect = 3s;
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the variable must not go on naming a file
    // that the next line deletes.
    unsetenv("SSL_CERT_FILE");
    std::filesystem::remove_all(dir_);
  }
  static testserver::TlsFiles files(const testserver::TestPki& p) { return {p.server_cert, p.server_key}; }

  std::filesystem::path dir_;
  testserver::TestPki trusted_, stranger_, ip_only_;
  NetConfig config_;
};

TEST_F(NetTls, TrustedCertificateByNameAndAddress) {
  Server server(files(trusted_));
  // The certificate lists both, so this covers matching against a DNS name and against an IP
  // address.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    auto got = exchange(config_, {host, server.port(), false}, "/echo", {{WsPayload::Kind::Text, "secure", {}}});
    ASSERT_TRUE(got) << host << ": " << got.error().text();
    EXPECT_EQ((*got)[0].text, "secure");
  }
}

TEST_F(NetTls, CloseFrameEndsTheConnectionAtOnce) {
  Server server(files(trusted_));
  expect_closed_at_once(run_for(read_past_close(config_, {"localhost", server.port(), false}), 8s));
}

TEST_F(NetTls, RefusedCertificates) {
  {
    Server server(files(stranger_));  // unknown CA
    auto r = exchange(config_, {"localhost", server.port(), false}, "/echo", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConnectionError::Kind::Tls);
    // The Tls kind covers several failures, so the text is checked too: it tells an unknown issuer
    // here from the wrong name in the next case.
    EXPECT_NE(r.error().text().find("certificate verify failed"), std::string::npos) << r.error().text();
  }
  {
    Server server(files(ip_only_));  // valid chain, but not for this name
    auto r = exchange(config_, {"localhost", server.port(), false}, "/echo", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConnectionError::Kind::Tls);
    EXPECT_NE(r.error().text().find("hostname mismatch"), std::string::npos) << r.error().text();
  }
  {
    Server server;  // plaintext server: the handshake meets an HTTP answer or an end of stream
    auto r = exchange(config_, {"127.0.0.1", server.port(), false}, "/echo", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ConnectionError::Kind::Tls);
  }
  auto invalid = exchange(config_, {"bad_name!", 1, false}, "/echo", {});
  // "bad_name!" does not resolve either; resolution comes first.
  EXPECT_FALSE(invalid);
}

// A TLS server that speaks one protocol version with only the suites and groups it is given,
// for one connection: the handshake, then it holds the connection until the client ends it.
class NarrowTlsServer {
 public:
  struct Offer {
    int version = TLS1_2_VERSION;
    const char* suites = nullptr;  // TLS 1.2 cipher list, or TLS 1.3 suites
    const char* groups = nullptr;  // null: the library's
  };
  // The acceptor listens before the thread starts, so port() is valid as soon as the constructor
  // returns, and a client that connects before accept is called waits in the system's queue.
  NarrowTlsServer(const testserver::TestPki& pki, Offer offer) : tls_(asio::ssl::context::tls_server) {
    SSL_CTX* ctx = tls_.native_handle();
    // Level 0 lets this side offer suites and key sizes that OpenSSL's higher levels rule out, so
    // that a failed handshake is due to the client's choice.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, offer.version);
    SSL_CTX_set_max_proto_version(ctx, offer.version);
    // Supplies parameters for finite-field DHE. Without them the server could not use its DHE
    // suite at all, and that case would fail without testing the client.
    SSL_CTX_set_dh_auto(ctx, 1);
    // OpenSSL keeps TLS 1.3 suites and older ciphers in separate lists with separate setters, so
    // the version decides which one the string goes to.
    bool set = offer.version == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(ctx, offer.suites) == 1
                                               : SSL_CTX_set_cipher_list(ctx, offer.suites) == 1;
    EXPECT_TRUE(set) << offer.suites;
    if (offer.groups) {
      EXPECT_EQ(SSL_CTX_set1_groups_list(ctx, offer.groups), 1) << offer.groups;
    }
    tls_.use_certificate_chain_file(pki.server_cert.string());
    tls_.use_private_key_file(pki.server_key.string(), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      asio::ssl::stream<asio::ip::tcp::socket> stream(io_, tls_);
      acceptor_.accept(stream.next_layer(), ec);
      if (ec) return;
      // Saved before the handshake, so the destructor can interrupt a handshake that is stuck as
      // well as the reads that follow it.
      accepted_ = stream.next_layer().native_handle();
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      // Whatever arrives is discarded. The loop ends with the first error, which includes the
      // client closing the connection and the shutdown in the destructor.
      char byte;
      while (!ec) stream.read_some(asio::buffer(&byte, 1), ec);
    });
  }
  ~NarrowTlsServer() {
    // Shutting the socket down makes a blocking handshake or read on the thread return, so that
    // join can finish; -1 means that no connection was accepted. The join has to come before the
    // members are destroyed, since the thread uses them.
    if (int fd = accepted_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_{io_};
  // Atomic because the server thread writes it and the destructor reads it from another thread.
  std::atomic<int> accepted_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Only ECDHE with AES-GCM or ChaCha20-Poly1305, over X25519, P-256 or P-384.
TEST_F(NetTls, OffersOnlyForwardSecretAeadSuitesAndTheThreeGroups) {
  // Suites that authenticate with RSA need an RSA key on the server; the ECDSA cases below use
  // trusted_ instead.
  auto rsa = testserver::make_test_pki(dir_, {"localhost"}, "rsa", testserver::ServerKey::Rsa2048);
  ASSERT_TRUE(rsa) << rsa.error();
  {
    std::ifstream in(rsa->ca_cert);
    std::ofstream out(dir_ / "bundle.pem", std::ios::app);
    out << in.rdbuf();
  }
  // The fixture's config_ was built before the RSA CA joined the bundle, so a new one is made
  // here. With the old one the RSA cases would fail on trust rather than on the suite.
  auto config = make_net_config();
  ASSERT_TRUE(config);
  config->limits.connect = 3s;
  struct Case {
    const char* name;
    const testserver::TestPki* pki;
    NarrowTlsServer::Offer offer;
    bool accepted;
  };
  // Refused and accepted offers are paired so that one property decides: TLS_AES_128_GCM_SHA256
  // fails over ffdhe2048 and works over P-256. The accepted rows also show that the server setup
  // itself is able to finish a handshake.
  const std::vector<Case> cases{
      {"RSA key exchange, CBC", &*rsa, {TLS1_2_VERSION, "AES256-SHA"}, false},
      {"RSA key exchange, GCM", &*rsa, {TLS1_2_VERSION, "AES128-GCM-SHA256"}, false},
      {"finite-field DHE", &*rsa, {TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256"}, false},
      {"ECDHE with CBC", &trusted_, {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256"}, false},
      {"ECDHE over P-521 only", &trusted_, {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "P-521"}, false},
      {"TLS 1.3 with CCM", &trusted_, {TLS1_3_VERSION, "TLS_AES_128_CCM_SHA256"}, false},
      {"TLS 1.3 over ffdhe2048 only", &trusted_, {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "ffdhe2048"}, false},
      {"TLS 1.3 over P-521 only", &trusted_, {TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", "P-521"}, false},
      {"ECDHE-RSA with ChaCha20", &*rsa, {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305"}, true},
      {"ECDHE-ECDSA with AES-256-GCM over P-384", &trusted_, {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", "P-384"}, true},
      {"TLS 1.3 ChaCha20 over X25519", &trusted_, {TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", "X25519"}, true},
      {"TLS 1.3 over P-256", &trusted_, {TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", "P-256"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NarrowTlsServer server(*c.pki, c.offer);
    ServerEndpoint endpoint{"localhost", server.port(), false};
    // Opening the stream stops after TLS, which is all this server speaks; a full connect would go
    // on to wait for a WebSocket upgrade.
    auto stream = run([&]() -> Task<NetResult<bool>> {
      auto opened = co_await open_server_stream(*config, endpoint);
      if (!opened) co_return std::unexpected(opened.error());
      co_return true;
    }());
    if (c.accepted) {
      EXPECT_TRUE(stream) << stream.error().text();
    } else {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().kind(), ConnectionError::Kind::Tls) << stream.error().text();
    }
  }
}

// Proxy cases: the tunnel, then TLS and WebSocket over it.
class NetProxy : public NetTls {
 protected:
  NetConfig via(std::uint16_t proxy_port) {
    NetConfig c = config_;
    // The lookup ignores the target host and port and names the test proxy each time, so every
    // connection made with this config goes through it.
    c.proxy = std::make_shared<const ProxyLookup>(
        [proxy_port](std::string_view, std::uint16_t) { return ProxyServer{"127.0.0.1", proxy_port}; });
    return c;
  }
};

TEST_F(NetProxy, TunnelCarriesTlsAndWebSocket) {
  Server server(files(trusted_));
  testserver::TestProxy proxy;
  auto proxy_port = proxy.start();
  ASSERT_TRUE(proxy_port);
  auto got = exchange(via(*proxy_port), {"localhost", server.port(), false}, "/echo", {{WsPayload::Kind::Text, "t", {}}});
  ASSERT_TRUE(got) << got.error().text();
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The proxy is asked for localhost by name, and the single request shows that TLS and WebSocket
  // share one tunnel.
  EXPECT_EQ(requests[0], connect_request("localhost", server.port()));

  // The proxy keeps running with new faults set, so the second exchange gets a 204 in HTTP/1.0 and
  // must still treat the tunnel as open.
  proxy.faults().http10 = true;
  proxy.faults().status = 204;
  EXPECT_TRUE(exchange(via(*proxy_port), {"localhost", server.port(), false}, "/echo", {}));
}

TEST_F(NetProxy, TunnelToIpv6Literal) {
  std::unique_ptr<Server> server;
  try {
    // A failure to start on ::1 arrives as an exception and skips the test. The pointer lets the
    // server be built inside the try block and used after it.
    server = std::make_unique<Server>(std::nullopt, "::1");
  } catch (...) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  testserver::TestProxy proxy;
  auto proxy_port = proxy.start();
  ASSERT_TRUE(proxy_port);
  auto got = exchange(via(*proxy_port), {"::1", server->port(), true}, "/echo", {{WsPayload::Kind::Text, "six", {}}});
  ASSERT_TRUE(got) << got.error().text();
  // The length is 8 for "CONNECT " and 6 for "[::1]:"; the port that follows varies from run to
  // run.
  EXPECT_EQ(proxy.requests().at(0).substr(0, 8 + 6), "CONNECT [::1]:");
}

TEST_F(NetProxy, ProxyFailures) {
  Server server;
  struct Case {
    const char* name;
    std::function<void(testserver::ProxyFaults&)> set;
    std::string text;
  } cases[] = {
      {"407", [](auto& f) { f.status = 407; }, "the proxy refused the connection: HTTP 407"},
      {"closed", [](auto& f) { f.close_early = true; }, "the proxy refused the connection: connection closed"},
      {"oversize", [](auto& f) { f.oversize = true; }, "the proxy refused the connection: response too large"},
      {"garbage", [](auto& f) { f.garbage = true; }, "the proxy refused the connection: invalid HTTP version"},
  };
  for (const auto& c : cases) {
    testserver::TestProxy proxy;
    // The fault is set before the proxy starts, so its first answer already shows it.
    c.set(proxy.faults());
    auto proxy_port = proxy.start();
    ASSERT_TRUE(proxy_port);
    auto r = exchange(via(*proxy_port), plain(server.port()), "/echo", {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
  // A proxy host that is itself unsafe is refused.
  NetConfig bad = config_;
  bad.proxy = std::make_shared<const ProxyLookup>([](std::string_view, std::uint16_t) { return ProxyServer{"a b", 1}; });
  auto r = exchange(bad, plain(server.port()), "/echo", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ConnectionError::Kind::Proxy);
}

// Returns the size as the kernel reports it, or 0 when the query fails.
int receive_buffer(const ServerStream& stream) {
  int size = 0;
  socklen_t length = sizeof size;
  ::getsockopt(stream.native_handle(), SOL_SOCKET, SO_RCVBUF, &size, &length);
  return size;
}

// Directly, the receive buffer follows the round trip measured while connecting. Through a proxy
// that round trip is only the proxy hop, so the kernel's autotuning stays in charge (the buffer
// keeps the size a new socket starts with).
TEST_F(NetProxy, TheReceiveBufferIsSizedOnlyOnADirectConnection) {
  Server server;
  testserver::TestProxy proxy;
  auto proxy_port = proxy.start();
  ASSERT_TRUE(proxy_port);
  // An unconnected socket shows the size the kernel starts with, the reference for the proxied
  // stream below.
  int fresh = ::socket(AF_INET, SOCK_STREAM, 0);
  int initial = 0;
  socklen_t length = sizeof initial;
  ::getsockopt(fresh, SOL_SOCKET, SO_RCVBUF, &initial, &length);
  ::close(fresh);
  auto sizes = run([&]() -> Task<std::pair<int, int>> {
    // If a stream fails to open its slot keeps -1, which matches neither expected value, so the
    // checks at the end fail too.
    std::pair<int, int> out{-1, -1};
    auto direct = co_await open_server_stream(plain_config(), plain(server.port()));
    EXPECT_TRUE(direct) << direct.error().text();
    if (!direct) co_return out;
    // Works out the expected size from the round trip of the connected socket itself, so no fixed
    // number is tied to the speed of the machine.
    auto expected = receive_buffer_for_rtt(measured_rtt(direct->native_handle()));
    EXPECT_TRUE(expected);
    // If 100000 was set, the kernel reports 200000 and the difference is 0, which is what the test
    // expects.
    out.first = receive_buffer(*direct) - 2 * expected.value_or(0);  // the kernel reports twice the size set
    NetConfig proxied = via(*proxy_port);
    proxied.limits.connect = 2s;
    auto tunnelled = co_await open_server_stream(proxied, plain(server.port()));
    EXPECT_TRUE(tunnelled) << tunnelled.error().text();
    if (tunnelled) out.second = receive_buffer(*tunnelled);
    co_return out;
  }());
  EXPECT_EQ(sizes.first, 0);
  EXPECT_EQ(sizes.second, initial);
  // Two streams were opened but the proxy saw one request, so the first really was direct.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(NetStream, PlainStreamReadsAndWrites) {
  Server server;
  auto head = run([&]() -> Task<NetResult<std::string>> {
    auto stream = co_await open_server_stream(plain_config(), plain(server.port()));
    if (!stream) co_return std::unexpected(stream.error());
    std::string request = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
    // write_all takes bytes, so the text is passed as a view of the string, which must stay alive
    // until the write has finished.
    auto w = co_await stream->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()});
    if (!w) co_return std::unexpected(w.error());
    std::string got;
    std::uint8_t buf[256];
    for (;;) {
      auto n = co_await stream->read_some(buf);
      if (!n) co_return std::unexpected(n.error());
      // Zero bytes mark the end of the stream, so the loop relies on the server closing the
      // connection after its answer. A read error is returned instead of the partial text.
      if (*n == 0) break;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
    co_return got;
  }());
  ASSERT_TRUE(head) << head.error().text();
  // The first 12 characters are the version, a space and the three-digit status, so the check does
  // not depend on the reason phrase.
  EXPECT_EQ(head->substr(0, 12), "HTTP/1.1 404");
}

}  // namespace
}  // namespace orvel::core::net
