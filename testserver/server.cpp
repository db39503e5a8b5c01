/*
 * Runs the test server's life cycle and lets callers on other threads reach its live state. The
 * constructor creates one control object that lasts across restarts, while start() builds a fresh
 * HTTP server, relay and optional probe on the runner's loop thread and stop() takes them down.
 * Operations on live connections are passed through the runner's call(), so they run on that loop
 * thread and the caller waits for the result. The received-message log is guarded by a mutex
 * instead.
 */
#include "testserver/server.hpp"

#include "testserver/control.hpp"

namespace orvel::testserver {

TestServer::TestServer(ServerOptions options)
    : options_(std::move(options)), organization_(options_.state_file), port_(options_.port) {
  control_ = std::make_shared<Control>(organization_, faults_, options_);
}

TestServer::~TestServer() { stop(); }

HttpFaults& TestServer::http_faults() { return *http_faults_; }

// A path registered twice keeps the later handler. The map is read only in start(), so a route
// added while running is served from the next start.
void TestServer::route(std::string path, Handler handler) { routes_[std::move(path)] = std::move(handler); }

std::expected<std::uint16_t, std::string> TestServer::start() {
  if (running()) return port_;
  // Loading comes before the thread starts, so a failure here leaves nothing to tear down.
  if (auto loaded = organization_.load(); !loaded) return std::unexpected(loaded.error());
  runner_.start();
  auto result = runner_.call([&]() -> std::expected<std::uint16_t, std::string> {
    HttpServer::Options http_options{options_.address, port_, options_.tls, http_faults_};
    http_ = std::make_unique<HttpServer>(runner_.context().get_executor(), http_options);
    auto control = control_;
    http_->route(std::string(kControlPath), [control](HttpExchange& ex) { return control->serve(ex); });
    relay_ = std::make_unique<Relay>(*http_);
    // The relay is new on each start, so the tokens of sessions already on record must be admitted
    // again.
    for (const auto& s : organization_.sessions()) {
      relay_->allow(s.session_id, s.controller_token);
      relay_->allow(s.session_id, s.target_token);
    }
    // Holds a raw relay pointer, so stop() clears this callback before it destroys the relay.
    control_->on_session = [relay = relay_.get()](const SessionRecord& s) {
      relay->allow(s.session_id, s.controller_token);
      relay->allow(s.session_id, s.target_token);
    };
    for (const auto& [path, handler] : routes_) http_->route(path, handler);
    // Set afresh on each start, so a probe port from an earlier run is not mistaken for a
    // configured one below.
    control_->udp_port = options_.udp_port;
    if (options_.probe) {
      probe_ = std::make_unique<ProbePort>(runner_.context().get_executor(), options_.address);
      auto udp = probe_->listen();
      if (!udp) return std::unexpected("probe port: " + udp.error());
      if (!control_->udp_port) control_->udp_port = *udp;
    }
    return http_->listen();
  });
  // Both failure returns come after http_ and relay_ are set, which stop() dereferences.
  if (!result) {
    stop();
    return result;
  }
  // With port 0 and a listener that got 50000, port_ becomes 50000 and the next start asks for
  // 50000 again.
  port_ = *result;
  return port_;
}

void TestServer::stop() {
  if (!running()) return;
  runner_.call([&] {
    http_->close_all();
    control_->online.clear();
    control_->on_session = nullptr;
    relay_->forget_sessions();  // its connections' timers belong to this loop
    probe_.reset();
  });
  runner_.stop();
  // The relay was built on a reference to the HTTP server, so it goes first.
  relay_.reset();
  http_.reset();
}

std::optional<std::uint16_t> TestServer::udp_port() const {
  if (!runner_.running()) return std::nullopt;
  auto& self = const_cast<TestServer&>(*this);
  return self.runner_.call([&] { return control_->udp_port; });
}

std::uint32_t TestServer::enroll(std::string name, const Key32& public_key, bool is_admin) {
  if (!organization_.initialized()) organization_.set_name("Test Organization");
  return organization_.add_point(std::move(name), public_key, is_admin);
}

std::vector<std::uint32_t> TestServer::online() const {
  if (!runner_.running()) return {};
  auto& self = const_cast<TestServer&>(*this);
  return self.runner_.call([&] {
    std::vector<std::uint32_t> out;
    for (const auto& [id, conn] : control_->online) out.push_back(id);
    return out;
  });
}

bool TestServer::push_text(std::uint32_t point, std::string text) {
  if (!running()) return false;
  return runner_.call([&] {
    auto it = control_->online.find(point);
    if (it == control_->online.end()) return false;
    // True means the text was queued, not that the Point has received it.
    it->second.queue_text(std::move(text));
    return true;
  });
}

bool TestServer::push_binary(std::uint32_t point, std::string bytes) {
  if (!running()) return false;
  return runner_.call([&] {
    auto it = control_->online.find(point);
    if (it == control_->online.end()) return false;
    it->second.queue_binary(std::move(bytes));
    return true;
  });
}

void TestServer::drop_point(std::uint32_t point) {
  if (!running()) return;
  runner_.call([&] {
    if (auto it = control_->online.find(point); it != control_->online.end()) it->second.drop();
  });
}

void TestServer::drop_connections() {
  if (!running()) return;
  runner_.call([&] { http_->drop_connections(); });
}

void TestServer::announce_release(std::string version) {
  auto send = [&] {
    control_->release = version;
    control_->broadcast(R"({"type":"release","version":")" + version + "\"}");
  };
  if (running()) runner_.call(send);
  else control_->release = version;
}

std::vector<Received> TestServer::received() const {
  // Needs no running loop, so messages can still be read after stop().
  std::lock_guard lock(control_->received_mutex);
  return control_->received;
}

void TestServer::clear_received() {
  std::lock_guard lock(control_->received_mutex);
  control_->received.clear();
}

}  // namespace orvel::testserver
