/*
 * Runs a CONNECT proxy whose answers can be spoiled by flags. accept_loop starts one serve
 * coroutine per connection; serve records the request head, applies the faults, and otherwise
 * connects to the target and leaves the two sockets to a pair of pipe coroutines. The mutex guards
 * the recorded heads and the list of sockets. stop closes the sockets through the runner before
 * stopping it, so pending operations end with an error.
 */
#include "testserver/proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "testserver/http.hpp"
#include "testserver/runner.hpp"

namespace orvel::testserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::redirect_error;
using asio::use_awaitable;

struct TestProxy::Impl {
  ProxyFaults& faults;
  Runner runner;
  // Declared after runner so that it is destroyed first; an acceptor must not outlive the context
  // it was made with.
  std::optional<tcp::acceptor> acceptor;
  mutable std::mutex mutex;
  std::vector<std::string> requests;
  // Weak, because the coroutines own the sockets: a connection closes when its last coroutine
  // ends, and stop can still reach the ones in use.
  std::vector<std::weak_ptr<tcp::socket>> live;

  explicit Impl(ProxyFaults& f) : faults(f) {}

  // Copies one direction until a read or write fails. Each chunk is written before the next is
  // read, so a slow receiver holds back the sender. The shared pointers keep both sockets alive
  // for as long as the coroutine runs.
  Task<void> pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    char buf[16384];
    boost::system::error_code ec;
    for (;;) {
      auto n = co_await from->async_read_some(asio::buffer(buf), redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buf, n), redirect_error(use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    // The receiver sees the end of the stream; closing the source also ends the opposite pipe,
    // which writes to it.
    to->shutdown(tcp::socket::shutdown_send, ignored);
    from->close(ignored);
  }

  Task<void> serve(std::shared_ptr<tcp::socket> client) {
    boost::system::error_code ec;
    std::string head;
    // Reads single bytes so that nothing after the blank line is consumed; tunnel data sent early
    // stays in the socket for pipe. Reading stops at 16,384 bytes even without a blank line.
    while (head.size() < 16384 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
      char byte;
      co_await client->async_read_some(asio::buffer(&byte, 1), redirect_error(use_awaitable, ec));
      if (ec) co_return;
      head.push_back(byte);
    }
    {
      std::lock_guard lock(mutex);
      requests.push_back(head);
    }
    // The text is held by the coroutine itself, so the buffer stays valid during the write. The
    // result lands in the shared ec, which is checked after the success answer.
    auto answer = [&](std::string text) -> Task<void> {
      co_await asio::async_write(*client, asio::buffer(text), redirect_error(use_awaitable, ec));
    };
    // Faults are tried in this order, so close_early wins over oversize, and oversize over
    // garbage. Returning releases the client socket and thereby closes it.
    if (faults.close_early) {
      co_await answer("HTTP/1.1 200 Connection established\r\n");
      co_return;
    }
    if (faults.oversize) {
      co_await answer(std::string(16385, 'a'));
      co_return;
    }
    if (faults.garbage) {
      co_await answer("SURPRISE\r\n\r\n");
      co_return;
    }
    // Read once, so a change by a test midway cannot make the check and the answer disagree.
    int status = faults.status;
    std::string version = faults.http10 ? "HTTP/1.0" : "HTTP/1.1";
    if (status < 200 || status > 299) {
      co_await answer(version + " " + std::to_string(status) + " Refused\r\n\r\n");
      co_return;
    }
    // "CONNECT host:port HTTP/1.1"
    auto first = head.substr(0, head.find("\r\n"));
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (first.rfind("CONNECT ", 0) != 0 || sp1 == sp2) co_return co_await answer("HTTP/1.1 400 Bad Request\r\n\r\n");
    auto target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    // The last colon separates the port, as IPv6 hosts contain colons: "[::1]:443" splits into
    // "[::1]" and "443", and the brackets are then removed for the resolver.
    auto colon = target.rfind(':');
    std::string host = target.substr(0, colon), port = target.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto upstream = std::make_shared<tcp::socket>(client->get_executor());
    tcp::resolver resolver(client->get_executor());
    auto results = co_await resolver.async_resolve(host, port, redirect_error(use_awaitable, ec));
    if (!ec) co_await asio::async_connect(*upstream, results, redirect_error(use_awaitable, ec));
    if (ec) co_return co_await answer(version + " 502 Bad Gateway\r\n\r\n");
    {
      std::lock_guard lock(mutex);
      live.push_back(upstream);
    }
    // Sent before the pipes start, so that bytes from the target cannot reach the client ahead of
    // this head.
    co_await answer(version + " " + std::to_string(status) + " Connection established\r\n\r\n");
    if (ec) co_return;
    asio::co_spawn(client->get_executor(), pipe(client, upstream), asio::detached);
    asio::co_spawn(client->get_executor(), pipe(upstream, client), asio::detached);
  }

  Task<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
      co_await acceptor->async_accept(*socket, redirect_error(use_awaitable, ec));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex);
        live.push_back(socket);
      }
      asio::co_spawn(acceptor->get_executor(), serve(socket), asio::detached);
    }
  }
};

// faults_ is declared after impl_ and not yet constructed here, so Impl's constructor may bind the
// reference but not read it.
TestProxy::TestProxy() : impl_(std::make_unique<Impl>(faults_)) {}
TestProxy::~TestProxy() { stop(); }

std::expected<std::uint16_t, std::string> TestProxy::start(std::uint16_t port) {
  impl_->runner.start();
  return impl_->runner.call([&]() -> std::expected<std::uint16_t, std::string> {
    try {
      tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
      // This constructor opens, binds and listens, and throws on failure, for instance when the
      // port is taken; the catch turns that into the error text.
      impl_->acceptor.emplace(impl_->runner.context(), ep, true);
      asio::co_spawn(impl_->runner.context(), impl_->accept_loop(), asio::detached);
      return impl_->acceptor->local_endpoint().port();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  });
}

void TestProxy::stop() {
  if (!impl_->runner.running()) return;
  impl_->runner.call([&] {
    boost::system::error_code ignored;
    if (impl_->acceptor) impl_->acceptor->close(ignored);
    std::lock_guard lock(impl_->mutex);
    for (auto& w : impl_->live)
      if (auto s = w.lock()) s->close(ignored);
    impl_->live.clear();
  });
  impl_->runner.stop();
  // Only after the runner has stopped, since accept_loop uses the acceptor until then.
  impl_->acceptor.reset();
}

std::vector<std::string> TestProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace orvel::testserver
