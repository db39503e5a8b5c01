// The server side of two Points' session in this process: the relay and the UDP probe port on a
// loop thread of their own. For tests, benchmarks and the NAT test's server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orvel-core/net/net.hpp"
#include "testserver/relay.hpp"

namespace orvel::testserver {

class LocalRelay {
 public:
  // Listens on `address` (both the relay and the probe port); error() says what failed.
  explicit LocalRelay(std::string address = "127.0.0.1");
  ~LocalRelay();
  LocalRelay(const LocalRelay&) = delete;
  LocalRelay& operator=(const LocalRelay&) = delete;

  const std::string& error() const;
  Relay& relay();
  // Drops both sides of every joined session, as a relay that goes away.
  void drop_relay();
  std::uint16_t port() const;
  std::uint16_t udp_port() const;
  std::size_t probe_requests() const;
  core::net::ServerEndpoint endpoint() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::testserver
