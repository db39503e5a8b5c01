// Both services for the session benchmarks: the test server with a controller and a target
// enrolled on it, their daemons, a platform that admits every session, and an agent stand-in in
// this process.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "common/crypto.hpp"
#include "daemon/fixture.hpp"
#include "orvel-core/ipc/frame.hpp"
#include "orvel-core/ipc/pipe.hpp"
#include "orvel-core/store/state.hpp"
#include "testserver/pki.hpp"
#include "testserver/server.hpp"

namespace orvel::bench {

namespace asio = boost::asio;

// An agent on a thread of its own: it connects its pipe, gives both halves to `serve` and closes
// the pipe when `serve` returns. `stop` turns true once the service ends it.
class PipeAgent final : public core::daemon::AgentProcess {
 public:
  using Serve = std::function<asio::awaitable<void>(core::ipc::PipeReadHalf&, core::ipc::PipeWriteHalf&,
                                                    const bool& stop)>;
  PipeAgent(std::string pipe, std::filesystem::path dir, Serve serve = hold) : serve_(std::move(serve)) {
    thread_ = std::thread([this, pipe, dir] {
      asio::co_spawn(io_, run(pipe, dir), asio::detached);
      io_.run();
    });
  }
  ~PipeAgent() override {
    terminate();
    thread_.join();
  }
  void terminate() override {
    asio::post(io_, [this] {
      stop_ = true;
      closer_.close();
    });
  }

  // Shows nothing: holds the pipe until the service says stop.
  static asio::awaitable<void> hold(core::ipc::PipeReadHalf& read_half, core::ipc::PipeWriteHalf&, const bool&) {
    for (;;) {
      auto m = co_await core::ipc::read_message<core::ipc::ServiceToAgent>(read_half);
      if (!m || !*m || (*m)->is<core::ipc::ServiceToAgent::Stop>()) break;
    }
  }

 private:
  asio::awaitable<void> run(std::string pipe, std::filesystem::path dir) {
    core::ipc::ConnectOptions options;
    options.dir = dir;
    auto connected = co_await core::ipc::connect_local_pipe(pipe, options);
    if (!connected) co_return;
    closer_ = (*connected)->closer();
    if (stop_) closer_.close();
    auto [read_half, write_half] = std::move(**connected).split();
    co_await serve_(read_half, write_half, stop_);
    closer_.close();
  }

  Serve serve_;
  asio::io_context io_{1};
  std::thread thread_;
  core::ipc::PipeCloser closer_;
  bool stop_ = false;
};

// Admits every session; the agent, whom the file worker acts for and the drive mounter are the
// benchmark's.
class BenchPlatform final : public core::daemon::Platform {
 public:
  using Launch = std::function<std::unique_ptr<core::daemon::AgentProcess>(std::string_view pipe)>;
  explicit BenchPlatform(Launch launch, std::shared_ptr<core::daemon::UserContext> users = nullptr,
                         std::shared_ptr<core::daemon::DriveMounter> mounter = nullptr, std::string name = "bench-box")
      : launch_(std::move(launch)), users_(std::move(users)), mounter_(std::move(mounter)), name_(std::move(name)) {}
  std::string computer_name() override { return name_; }
  std::optional<core::daemon::ProxyEndpoint> proxy_for(std::string_view, std::uint16_t) override { return std::nullopt; }
  std::optional<core::daemon::InstallSetup> read_install_setup() override { return std::nullopt; }
  void forget_enroll_code() override {}
  asio::awaitable<core::daemon::ConsentAnswer> ask_consent(std::uint32_t, std::string) override {
    co_return core::daemon::ConsentAnswer::Allow;
  }
  std::expected<std::unique_ptr<core::daemon::AgentProcess>, core::ipc::IoError> launch_agent(
      std::string_view pipe) override {
    return launch_(pipe);
  }
  bool send_secure_attention() override { return true; }
  std::expected<void, core::ipc::IoError> install_update(const std::filesystem::path&, std::string_view) override {
    return std::unexpected(core::ipc::IoError::of(core::ipc::IoErrorKind::Other, "no updates here"));
  }
  std::shared_ptr<core::daemon::UserContext> user_context() override { return users_; }
  std::shared_ptr<core::daemon::DriveMounter> drive_mounter() override { return mounter_; }
  bool ensure_display() override { return false; }
  void release_display() override {}
  void restart_ui() override {}

 private:
  Launch launch_;
  std::shared_ptr<core::daemon::UserContext> users_;
  std::shared_ptr<core::daemon::DriveMounter> mounter_;
  std::string name_;
};

// The agent that holds its pipe in `dir` and shows nothing.
inline BenchPlatform::Launch idle_agent(std::filesystem::path dir) {
  return [dir](std::string_view pipe) { return std::make_unique<PipeAgent>(std::string(pipe), dir); };
}

// Without an answer in time the controller stays on the relay.
inline core::daemon::DaemonConfig controller_config(bool direct) {
  core::daemon::DaemonConfig config;
  if (!direct) config.transport.direct.answer_wait = std::chrono::milliseconds(1);
  return config;
}

// The server's TLS, as a real server has: a certificate authority of its own that the daemons
// started next trust.
struct BenchPki {
  BenchPki() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-bench-pki-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder for the test PKI");
    dir = pattern;
    auto made = testserver::make_test_pki(dir, {"127.0.0.1"});
    if (!made) throw std::runtime_error("test PKI: " + made.error());
    files = *made;
    ::setenv("SSL_CERT_FILE", files.ca_cert.c_str(), 1);
  }
  ~BenchPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  testserver::ServerOptions options() const {
    testserver::ServerOptions o;
    o.tls = testserver::TlsFiles{files.server_cert, files.server_key};
    return o;
  }
  std::filesystem::path dir;
  testserver::TestPki files;
};

// The test server (over TLS) with both Points enrolled; their daemons once `start` is called.
struct TwoServices {
  explicit TwoServices(const std::string& controller_name = "controller", const std::string& target_name = "target")
      : server(pki.options()) {
    if (!server.start()) throw std::runtime_error("test server");
    enroll(controller_dirs, controller_name);
    target_id = enroll(target_dirs, target_name);
  }

  // Both daemons; whether both are online within 20 s.
  bool start(core::daemon::PlatformPtr target_platform, core::daemon::PlatformPtr controller_platform,
             core::daemon::DaemonConfig controller_config = {}) {
    target.emplace(target_dirs, std::move(target_platform));
    controller.emplace(controller_dirs, std::move(controller_platform), std::move(controller_config));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.online().size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return server.online().size() >= 2;
  }

  // A session from the controller to the target, served on a fresh viewer pipe in `dir`; the
  // pipe's name.
  std::string open_session(asio::thread_pool& pool, const std::filesystem::path& dir) {
    auto daemon = controller->daemon();
    auto link = core::daemon::current_link(*daemon);
    if (!link) throw std::runtime_error("no link");
    auto ready = asio::co_spawn(pool, link->connect(target_id), asio::use_future).get();
    if (!ready) throw std::runtime_error("connect: " + ready.error().text());
    core::ipc::ListenerOptions options;
    options.dir = dir;
    auto name = core::ipc::fresh_pipe_name("viewer");
    auto listener = core::ipc::create_listener(daemon->executor, name, false, options);
    if (!listener) throw std::runtime_error("viewer pipe");
    asio::co_spawn(asio::make_strand(daemon->executor),
                   core::daemon::viewer_session_task(daemon, std::move(*listener),
                                                     core::ipc::client_for_uid(::geteuid()), std::move(*ready)),
                   asio::detached);
    return name;
  }

  // The controller first, then the target.
  void stop() {
    controller.reset();
    target.reset();
  }

  BenchPki pki;
  testserver::TestServer server;
  test::TempDirs controller_dirs, target_dirs;
  std::optional<core::daemon::RunningDaemon> target, controller;
  std::uint32_t target_id = 0;

 private:
  std::uint32_t enroll(const test::TempDirs& dirs, const std::string& name) {
    auto key = common::SigningKey::generate();
    core::store::State state;
    state.server = core::store::ServerEndpoint{"127.0.0.1", server.port(), false};
    state.identity = key.seed();
    state.point_id = server.enroll(name, key.public_key(), false);
    state.name = name;
    if (!core::store::save_state(dirs.data, state)) throw std::runtime_error("cannot save the state");
    return *state.point_id;
  }
};

}  // namespace orvel::bench
