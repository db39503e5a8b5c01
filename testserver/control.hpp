// The control channel handler of the test server (internal to the test server).
#pragma once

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

  mutable std::mutex received_mutex;
  std::vector<Received> received;

  Control(Organization& o, ControlFaults& f, const ServerOptions& opts)
      : org(o), faults(f), options(opts), release(opts.release) {}

  Task<void> serve(HttpExchange& exchange);

  std::string point_json(const PointRecord& p) const;
  void broadcast(const std::string& text, std::optional<std::uint32_t> except = std::nullopt);
  void broadcast_point(std::uint32_t id);
  void log(std::uint32_t point, const std::string& text);
};

}  // namespace orvel::testserver
