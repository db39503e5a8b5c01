// The server's session relay and UDP probe port as the Points see them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "testserver/http.hpp"

namespace orvel::testserver {

inline constexpr std::string_view kRelayPath = "/orvel/v1/relay";
inline constexpr std::size_t kRelayMaxMessage = 8 * 1024 * 1024 + 1024;
// Messages waiting for one side before the relay stops reading from the other.
inline constexpr std::size_t kRelayQueue = 2;

// Switches tests flip to make the relay misbehave; they take effect at once.
struct RelayFaults {
  // Answer the next message from a Point (its join, or any later one) with a close frame and
  // keep the TCP connection open, neither reading nor writing, until the server drops it.
  std::atomic<bool> close_and_hold{false};
  // Each side's next message is the last read from it: nothing more is passed on or written to
  // it, and its TCP connection stays open, as a path that drops every packet.
  std::atomic<bool> silent{false};
};

// Pairs the two joins of a session and forwards their messages unchanged and in order. A join is
// admitted once per allowed token; messages wait until the other side has joined; when one side
// goes, the other is closed.
class Relay {
 public:
  explicit Relay(HttpServer& server);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // May be called from any thread.
  void allow(std::uint64_t session_id, const std::array<std::uint8_t, 32>& token);
  // Drops both sides of every joined session (a relay that goes away), with a TCP reset when
  // `reset` is set. On the server's thread.
  void drop_all(bool reset = false);
  // Sessions where both sides have joined. Any thread.
  std::size_t paired() const;
  // Lets go of every connection it holds; on the server's thread, before its loop stops (the
  // connections' timers belong to that loop).
  void forget_sessions();
  // Messages passed from one side to the other so far. Any thread.
  std::size_t forwarded() const;
  RelayFaults& faults();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Answers every well-formed "OVQ1" request with "OVA1", the probe id and the address it came
// from, sent from the same port.
class ProbePort {
 public:
  ProbePort(boost::asio::any_io_executor executor, std::string address = "127.0.0.1");
  ~ProbePort();
  ProbePort(const ProbePort&) = delete;
  ProbePort& operator=(const ProbePort&) = delete;

  std::expected<std::uint16_t, std::string> listen();
  std::size_t requests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The exact join text a Point sends for a session.
std::string relay_join_text(std::uint64_t session_id, const std::array<std::uint8_t, 32>& token);

}  // namespace orvel::testserver
