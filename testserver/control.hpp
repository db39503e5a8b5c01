// The control channel handler of the test server (internal to the test server).
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "testserver/server.hpp"

namespace orvel::testserver {

struct TestServer::Control {
  Organization& org;
  ControlFaults& faults;
  const ServerOptions& options;

  // Touched only on the server's thread.
  std::map<std::uint32_t, WsConn> online;
  std::optional<std::string> release;
  std::optional<std::uint16_t> udp_port;
  std::function<void(const SessionRecord&)> on_session;  // a session was set up by "connect"

  mutable std::mutex received_mutex;
  std::vector<Received> received;

  Control(Organization& o, ControlFaults& f, const ServerOptions& opts)
      : org(o), faults(f), options(opts), release(opts.release), udp_port(opts.udp_port) {}

  Task<void> serve(HttpExchange& exchange);

  std::string point_json(const PointRecord& p) const;
  void broadcast(const std::string& text, std::optional<std::uint32_t> except = std::nullopt);
  void broadcast_point(std::uint32_t id);
  void log(std::uint32_t point, const std::string& text);
};

}  // namespace orvel::testserver
