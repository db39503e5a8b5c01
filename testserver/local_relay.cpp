/*
 * Runs a relay and a UDP probe port on a loop thread of their own, so that a test can drive both
 * from its own thread. The constructor starts the runner and builds the parts through
 * runner.call(); the destructor takes them down the same way before the loop stops. A failed
 * listen is kept as text instead of thrown, so check error() before using the ports.
 */
#include "testserver/local_relay.hpp"

#include <optional>

#include "testserver/http.hpp"
#include "testserver/runner.hpp"

namespace orvel::testserver {

// Members are destroyed in reverse order: the runner stands before http, relay and probe so that
// it outlives them, and http before the relay built on it.
struct LocalRelay::Impl {
  std::string address;
  std::string error;
  Runner runner;
  std::optional<HttpServer> http;
  std::optional<Relay> relay;
  std::optional<ProbePort> probe;
  std::uint16_t port = 0;
  std::uint16_t udp_port = 0;
};

LocalRelay::LocalRelay(std::string address) : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  d.address = std::move(address);
  d.runner.start();
  d.runner.call([&d] {
    HttpServer::Options options;
    options.address = d.address;
    d.http.emplace(d.runner.context().get_executor(), options);
    // Built before listen(), so the relay exists when the first connection arrives, and relay()
    // has an object to return even when listening fails.
    d.relay.emplace(*d.http);
    auto port = d.http->listen();
    if (!port) {
      d.error = "relay: " + port.error();
      return;
    }
    d.port = *port;
    d.probe.emplace(d.runner.context().get_executor(), d.address);
    auto udp = d.probe->listen();
    if (!udp) {
      d.error = "probe port: " + udp.error();
      return;
    }
    d.udp_port = *udp;
  });
}

LocalRelay::~LocalRelay() {
  auto& d = *impl_;
  // The connections' timers belong to the loop: let go of them there, before it stops.
  d.runner.call([&d] {
    d.probe.reset();
    // The server and the relay are only emptied here, on the server's executor as close_all()
    // requires; the objects themselves go with Impl, after the loop has stopped.
    if (d.http) d.http->close_all();
    if (d.relay) d.relay->forget_sessions();
  });
  d.runner.stop();
}

const std::string& LocalRelay::error() const { return impl_->error; }
Relay& LocalRelay::relay() { return *impl_->relay; }
void LocalRelay::drop_relay() {
  impl_->runner.call([this] { impl_->relay->drop_all(); });
}
std::uint16_t LocalRelay::port() const { return impl_->port; }
std::uint16_t LocalRelay::udp_port() const { return impl_->udp_port; }
std::size_t LocalRelay::probe_requests() const { return impl_->probe ? impl_->probe->requests() : 0; }
core::net::ServerEndpoint LocalRelay::endpoint() const { return {impl_->address, impl_->port, true}; }

}  // namespace orvel::testserver
