// An in-process daemon for tests: a platform whose answers the test sets, and run_daemon on a
// runtime of its own in temporary directories.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "orvel-core/daemon/daemon.hpp"
#include "service/harness.hpp"

namespace orvel::core::daemon {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::TempDirs;

class TestPlatform final : public Platform {
 public:
  explicit TestPlatform(std::string name) : name_(std::move(name)) {}
  void set_name(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }
  std::string computer_name() override {
    std::lock_guard lock(mutex_);
    return name_;
  }
  std::optional<ProxyEndpoint> proxy_for(std::string_view, std::uint16_t) override { return std::nullopt; }
  std::optional<InstallSetup> read_install_setup() override { return std::nullopt; }
  void forget_enroll_code() override {}
  asio::awaitable<ConsentAnswer> ask_consent(std::uint32_t, std::string) override {
    if (!consent) co_return ConsentAnswer::NoAnswer;
    auto answer = co_await consent();
    co_return answer;
  }
  std::expected<std::unique_ptr<AgentProcess>, ipc::IoError> launch_agent(std::string_view) override {
    return std::unexpected(ipc::IoError::of(ipc::IoErrorKind::Other, std::string(kNotAvailable)));
  }
  bool send_secure_attention() override { return true; }
  std::expected<void, ipc::IoError> install_update(const std::filesystem::path&, std::string_view) override {
    return std::unexpected(ipc::IoError::of(ipc::IoErrorKind::Other, std::string(kNotAvailable)));
  }
  std::shared_ptr<UserContext> user_context() override { return nullptr; }
  std::shared_ptr<DriveMounter> drive_mounter() override { return nullptr; }
  bool ensure_display() override { return false; }
  void release_display() override {}
  void restart_ui() override { ++restarts; }

  std::atomic<int> restarts{0};
  // How the console user answers; nobody answers at once when empty. Set before the daemon runs.
  std::function<asio::awaitable<ConsentAnswer>()> consent;

 private:
  std::mutex mutex_;
  std::string name_;
};

// The daemon on a runtime of its own, against the in-process test server.
class RunningDaemon {
 public:
  RunningDaemon(const TempDirs& dirs, PlatformPtr platform, DaemonConfig config = {})
      : guard_(io_.get_executor()) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    config.pipe_dir = dirs.pipe;
    config.link_limits.backoff_start = 100ms;
    config.link_limits.backoff_cap = 400ms;
    auto started = std::make_shared<std::promise<DaemonPtr>>();
    auto ready = started->get_future();
    config.on_started = [started](const DaemonPtr& d) { started->set_value(d); };
    done_ = asio::co_spawn(io_, run_daemon(dirs.data, std::move(platform), shutdown_, std::move(config)),
                           asio::use_future);
    // A daemon that fails to start returns without calling on_started.
    auto deadline = test::Clock::now() + 20s;
    while (test::Clock::now() < deadline) {
      if (ready.wait_for(10ms) == std::future_status::ready) {
        daemon_ = ready.get();
        break;
      }
      if (done_.wait_for(0ms) == std::future_status::ready) break;
    }
  }
  ~RunningDaemon() {
    stop();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  const DaemonPtr& daemon() const { return daemon_; }

  // Holds every thread of the daemon's runtime, as a stopped process would be held, until the
  // returned object goes; it must go before the daemon does.
  class Frozen {
   public:
    explicit Frozen(std::promise<void> gate) : gate_(std::move(gate)) {}
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    ~Frozen() { gate_.set_value(); }

   private:
    std::promise<void> gate_;
  };
  std::unique_ptr<Frozen> freeze() {
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    auto held = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads_.size()));
    for (std::size_t i = 0; i < threads_.size(); ++i)
      asio::post(io_, [opened, held] {
        held->count_down();
        opened.wait();
      });
    held->wait();
    return std::make_unique<Frozen>(std::move(gate));
  }
  // The daemon's result, empty when it did not return within the limit.
  std::optional<std::expected<void, std::string>> stop() {
    daemon_.reset();
    if (!done_.valid()) return std::nullopt;
    shutdown_.notify();
    if (done_.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return done_.get();
  }

 private:
  asio::io_context io_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  async::Notifier shutdown_;
  std::future<std::expected<void, std::string>> done_;
  DaemonPtr daemon_;
};

}  // namespace orvel::core::daemon
