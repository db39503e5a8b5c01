// What the update tests share: a test CA trusted through SSL_CERT_FILE, the test server over
// TLS with its release endpoints, captured log lines, and the daemon on a runtime of its own
// with a platform whose installer start is the real one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/log.hpp"
#include "orvel-service/platform_linux.hpp"
#include "service/harness.hpp"
#include "testserver/pki.hpp"
#include "testserver/release.hpp"
#include "testserver/server.hpp"

namespace orvel::update_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDirs;

// Waits until `ready` holds, polling; false after `limit`.
template <class F>
bool eventually(F&& ready, std::chrono::milliseconds limit = 30s) {
  auto deadline = Clock::now() + limit;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Every log line of the process, for the tests to wait on.
class CapturedLog final : public core::log::Sink {
 public:
  static CapturedLog& get() {
    static auto sink = [] {
      auto s = std::make_shared<CapturedLog>();
      core::log::set_sink(s);
      core::log::set_max_level(core::log::Level::Debug);
      return s;
    }();
    return *sink;
  }
  void write(core::log::Level level, std::string_view, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {}", core::log::level_name(level), message));
  }
  std::size_t count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string last_containing(std::string_view text) const {
    std::lock_guard lock(mutex_);
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it)
      if (it->find(text) != std::string::npos) return *it;
    return {};
  }
  bool wait_for(std::string_view text, std::size_t times = 1, std::chrono::milliseconds limit = 30s) const {
    return eventually([&] { return count(text) >= times; }, limit);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The test CA, made once per process before any TLS settings are built; its folder goes when
// the process ends.
inline const testserver::TestPki& pki() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string pattern = (std::filesystem::temp_directory_path() / "orvel-update-pki-XXXXXX").string();
      path = ::mkdtemp(pattern.data());
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Folder folder;
  static testserver::TestPki made = [] {
    auto p = testserver::make_test_pki(folder.path, {"localhost", "127.0.0.1"});
    if (!p) std::abort();
    ::setenv("SSL_CERT_FILE", p->ca_cert.c_str(), 1);
    return *p;
  }();
  return made;
}

// The test server with its release endpoints; TLS unless asked otherwise.
struct ReleaseServer {
  explicit ReleaseServer(bool tls = true) : server(options(tls)), releases(server) {
    auto started = server.start();
    if (!started) ADD_FAILURE() << started.error();
  }
  static testserver::ServerOptions options(bool tls) {
    testserver::ServerOptions o;
    if (tls) o.tls = testserver::TlsFiles{pki().server_cert, pki().server_key};
    return o;
  }
  core::store::ServerEndpoint endpoint(bool plaintext = false) const {
    return {"localhost", server.port(), plaintext};
  }
  testserver::TestServer server;
  testserver::ReleaseEndpoints releases;
};

// An installer stand-in: a shell script that writes its arguments, one a line, to `record`
// (through a temporary name, so that a reader never sees half of it). `padding` bytes of
// comment make it span several pieces of the download.
inline std::string recording_installer(const std::filesystem::path& record, std::size_t padding = 0) {
  std::string script = fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{0}.tmp' && mv '{0}.tmp' '{0}'\nexit 0\n",
                                   record.string());
  if (padding) script += "#" + std::string(padding, 'x') + "\n";
  return script;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The daemon's platform: the real installer start, counted, and everything else inert.
class UpdatePlatform final : public core::daemon::Platform {
 public:
  std::string computer_name() override { return "update-box"; }
  std::optional<core::daemon::ProxyEndpoint> proxy_for(std::string_view, std::uint16_t) override { return std::nullopt; }
  std::optional<core::daemon::InstallSetup> read_install_setup() override { return std::nullopt; }
  void forget_enroll_code() override {}
  asio::awaitable<core::daemon::ConsentAnswer> ask_consent(std::uint32_t, std::string) override {
    co_return core::daemon::ConsentAnswer::NoAnswer;
  }
  std::expected<std::unique_ptr<core::daemon::AgentProcess>, core::ipc::IoError> launch_agent(std::string_view) override {
    return std::unexpected(core::ipc::IoError::of(core::ipc::IoErrorKind::Other, "no agent"));
  }
  bool send_secure_attention() override { return true; }
  std::expected<void, core::ipc::IoError> install_update(const std::filesystem::path& installer,
                                                         std::string_view version) override {
    {
      std::lock_guard lock(mutex_);
      installs_.push_back(std::string(version));
    }
    return linux_.install_update(installer, version);
  }
  std::shared_ptr<core::daemon::UserContext> user_context() override { return nullptr; }
  std::shared_ptr<core::daemon::DriveMounter> drive_mounter() override { return nullptr; }
  bool ensure_display() override { return false; }
  void release_display() override {}
  void restart_ui() override { ++restarts; }

  std::vector<std::string> installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
  }
  std::atomic<int> restarts{0};

 private:
  service::LinuxPlatform linux_;
  mutable std::mutex mutex_;
  std::vector<std::string> installs_;
};

// Limits short enough for tests; the scheduler is woken by hand (or by the status watcher).
inline core::daemon::DaemonConfig quick_config() {
  core::daemon::DaemonConfig config;
  config.link_limits.backoff_start = 100ms;
  config.link_limits.backoff_cap = 400ms;
  config.restart_ui_delay = 100ms;
  config.update_limits.check_interval = 1h;
  config.update_limits.read_limit = 1500ms;
  config.update_limits.check_limit = 3s;
  config.update_limits.session_poll = 100ms;
  config.update_limits.install_wait = 200ms;
  return config;
}

class RunningDaemon {
 public:
  RunningDaemon(const TempDirs& dirs, std::shared_ptr<core::daemon::Platform> platform,
                core::daemon::DaemonConfig config = quick_config())
      : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    config.pipe_dir = dirs.pipe;
    auto started = std::make_shared<std::promise<core::daemon::DaemonPtr>>();
    auto ready = started->get_future();
    config.on_started = [started](const core::daemon::DaemonPtr& d) { started->set_value(d); };
    done_ = asio::co_spawn(io_, core::daemon::run_daemon(dirs.data, std::move(platform), shutdown_, std::move(config)),
                           asio::use_future);
    if (ready.wait_for(20s) == std::future_status::ready) daemon_ = ready.get();
  }
  ~RunningDaemon() {
    daemon_.reset();
    shutdown_.notify();
    if (done_.valid()) done_.wait_for(20s);
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  const core::daemon::DaemonPtr& daemon() const { return daemon_; }
  std::optional<std::string> pending_update() const {
    std::lock_guard lock(daemon_->pending_update_mutex);
    return daemon_->pending_update;
  }

 private:
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  core::async::Notifier shutdown_;
  std::future<std::expected<void, std::string>> done_;
  core::daemon::DaemonPtr daemon_;
};

}  // namespace orvel::update_test
