// The organization's server as a Point sees it, for tests (in-process, start/stop on its own
// thread) and for the orvel-testserver program: the control channel at "/orvel/v1/control"
// with login, registration, presence, connect, session reports and administration, plaintext
// or TLS; the session relay at "/orvel/v1/relay" admitting the tokens that "connect" issues, and
// the UDP probe port. Further endpoints plug in through route().
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testserver/http.hpp"
#include "testserver/organization.hpp"
#include "testserver/relay.hpp"
#include "testserver/runner.hpp"

namespace orvel::testserver {

inline constexpr std::string_view kControlPath = "/orvel/v1/control";
inline constexpr std::size_t kMaxControlMessage = 1 << 20;

// Switches tests flip to make the control channel misbehave. All take effect at once.
struct ControlFaults {
  std::atomic<bool> silent{false};                // accept the WebSocket, then never send anything
  std::atomic<bool> unsupported_protocol{false};  // answer every hello with error unsupported_protocol
  std::atomic<bool> mute{false};                  // after the welcome, answer nothing (no pong either)
  std::atomic<bool> ignore_connect{false};        // record "connect" requests but never answer them
  std::atomic<int> challenge_delay_ms{0};         // wait this long before the challenge
  std::atomic<int> welcome_delay_ms{0};           // wait this long before the welcome
  // Answer the next message from a Point (its hello, or any later one) with a close frame and
  // keep the TCP connection open, neither reading nor writing, until the server drops it.
  std::atomic<bool> close_and_hold{false};
};

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port (kept across restarts)
  std::optional<TlsFiles> tls;
  std::optional<std::filesystem::path> state_file;
  std::optional<std::uint16_t> udp_port;  // announced in every welcome instead of the probe port's
  std::optional<std::string> release;     // announced in every welcome
  bool probe = true;                      // run the UDP probe port beside the control channel
};

// A client message as the server received it.
struct Received {
  std::uint32_t point = 0;  // 0 before the login
  std::string text;
};

class TestServer {
 public:
  explicit TestServer(ServerOptions options = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Listens (again, on the same port after a stop) and returns the port.
  std::expected<std::uint16_t, std::string> start();
  // Stops listening and drops every connection, as a server that goes away.
  void stop();
  bool running() const { return runner_.running(); }
  std::uint16_t port() const { return port_; }
  // The probe port announced in welcomes (while running).
  std::optional<std::uint16_t> udp_port() const;
  // The relay of the running server, or null while stopped.
  Relay* relay() { return relay_.get(); }

  Organization& organization() { return organization_; }
  ControlFaults& faults() { return faults_; }
  HttpFaults& http_faults();

  // Further endpoints; added before start(), kept across restarts.
  void route(std::string path, Handler handler);

  // A Point enrolled directly (no registration), as tests need one.
  std::uint32_t enroll(std::string name, const Key32& public_key, bool is_admin = false);

  // Online Points and what the server can do to them.
  std::vector<std::uint32_t> online() const;
  bool push_text(std::uint32_t point, std::string text);
  bool push_binary(std::uint32_t point, std::string bytes);
  void drop_point(std::uint32_t point);
  void drop_connections();
  // Announces a release to every online Point and in later welcomes.
  void announce_release(std::string version);

  std::vector<Received> received() const;
  void clear_received();

  // Runs `fn` on the server's thread and waits for it.
  template <class F>
  auto call(F&& fn) {
    return runner_.call(std::forward<F>(fn));
  }

  struct Control;

 private:
  ServerOptions options_;
  Organization organization_;
  ControlFaults faults_;
  Runner runner_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<ProbePort> probe_;
  std::shared_ptr<HttpFaults> http_faults_ = std::make_shared<HttpFaults>();
  std::map<std::string, Handler> routes_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Control> control_;
};

}  // namespace orvel::testserver
