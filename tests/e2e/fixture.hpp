// Whole sessions on this machine: the test server, two daemons (a controller and a target, each
// with its own data and pipe folders and a runtime of its own), the test agent that the target
// launches, and the test viewer program on the controller's viewer pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "common/crypto.hpp"
#include "daemon/fixture.hpp"
#include "files/test_user.hpp"
#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/store/state.hpp"
#include "orvel-service/agent_launch.hpp"
#include "orvel-service/user_context.hpp"
#include "service/harness.hpp"
#include "testserver/server.hpp"

namespace orvel::e2e {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::daemon::ConsentAnswer;
using core::daemon::DaemonPtr;
using test::Clock;
using test::TempDirs;

// The target's platform: the test agent launched by the service's own launch code, consent
// answered as the test says.
class SessionPlatform : public core::daemon::Platform {
 public:
  explicit SessionPlatform(service::LaunchConfig launch) : launch_(std::move(launch)) {}
  std::atomic<ConsentAnswer> consent{ConsentAnswer::Allow};
  std::atomic<int> consent_asked{0};

  std::string computer_name() override { return "e2e-box"; }
  std::optional<core::daemon::ProxyEndpoint> proxy_for(std::string_view, std::uint16_t) override { return std::nullopt; }
  std::optional<core::daemon::InstallSetup> read_install_setup() override { return std::nullopt; }
  void forget_enroll_code() override {}
  asio::awaitable<ConsentAnswer> ask_consent(std::uint32_t, std::string) override {
    ++consent_asked;
    co_return consent.load();
  }
  std::expected<std::unique_ptr<core::daemon::AgentProcess>, core::ipc::IoError> launch_agent(
      std::string_view pipe_name) override {
    return launch_agent_granting(pipe_name, {});
  }
  // A signed-in user's agent runs as that user: the pipe becomes theirs first.
  std::expected<std::unique_ptr<core::daemon::AgentProcess>, core::ipc::IoError> launch_agent_granting(
      std::string_view pipe_name, const core::daemon::AgentPipeGrant& grant) override {
    auto agent = service::launch_agent_process(pipe_name, launch_, grant);
    if (!agent) return std::unexpected(agent.error());
    return std::unique_ptr<core::daemon::AgentProcess>(std::move(*agent));
  }
  bool send_secure_attention() override { return true; }
  std::expected<void, core::ipc::IoError> install_update(const std::filesystem::path&, std::string_view) override {
    return std::unexpected(core::ipc::IoError::of(core::ipc::IoErrorKind::Other, "no updates here"));
  }
  std::shared_ptr<core::daemon::UserContext> user_context() override { return users; }
  std::shared_ptr<core::daemon::DriveMounter> drive_mounter() override {
    std::lock_guard lock(drive_mutex_);
    return drive_;
  }
  // None unless a test gives one; sessions that begin afterwards use it.
  void set_drive_mounter(std::shared_ptr<core::daemon::DriveMounter> mounter) {
    std::lock_guard lock(drive_mutex_);
    drive_ = std::move(mounter);
  }
  bool ensure_display() override { return false; }
  void release_display() override {}
  void restart_ui() override {}

  // Whom the file worker acts for; set before the session starts. Nobody by default.
  std::shared_ptr<core::daemon::UserContext> users;

 private:
  service::LaunchConfig launch_;
  std::mutex drive_mutex_;
  std::shared_ptr<core::daemon::DriveMounter> drive_;
};

// The test viewer (or another viewer program) as a child process: its lines, its standard input
// for commands.
class ViewerProcess {
 public:
  ViewerProcess(const std::filesystem::path& pipe_dir, std::vector<std::string> args,
                std::string program = ORVEL_TEST_VIEWER) {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return;
    // A command written after the viewer has ended fails with EPIPE instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv_text{std::move(program)};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Built before the fork: the child of a threaded process may only exec.
    std::vector<std::string> env_text{"ORVEL_PIPE_DIR=" + pipe_dir.string()};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("ORVEL_PIPE_DIR=", 0) != 0) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~ViewerProcess() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ViewerProcess(const ViewerProcess&) = delete;
  ViewerProcess& operator=(const ViewerProcess&) = delete;

  // The next line; empty once the viewer has ended or at the limit.
  std::optional<std::string> line(std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        auto text = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        seen_.push_back(text);
        return text;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[65536];
      auto n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Lines up to and including the first that starts with `prefix`; empty if it never comes.
  std::optional<std::vector<std::string>> until(std::string_view prefix, std::chrono::milliseconds limit = 30s) {
    std::vector<std::string> lines;
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto l = line(left);
      if (!l) return std::nullopt;
      lines.push_back(*l);
      if (l->rfind(prefix, 0) == 0) return lines;
    }
  }
  void command(const std::string& text) {
    std::string line = text + "\n";
    (void)!::write(in_, line.data(), line.size());
  }
  // The exit status, empty when it did not end within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s) {
    // waitpid(-1) would collect some other child of the test.
    if (pid_ <= 0 || reaped_) return std::nullopt;
    auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Only a child not yet collected: kill(-1) would reach every process.
  void kill() const {
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1, in_ = -1;
  std::string buffer_;
  std::vector<std::string> seen_;
};

// The console's X display as the launch sees it: a socket really served (by root: the sign-in
// screen, until a test signs a user in); the test agent draws nothing.
using ConsoleSocket = test::ConsoleSocket;

// Two enrolled Points on one test server: `controller` asks, `target` is controlled.
class TwoPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start());
    ::setenv("ORVEL_CONSOLE_DISPLAY", ":0", 1);
    // The agent opens its pipe where its environment says; only the target launches agents.
    ::setenv("ORVEL_PIPE_DIR", target_dirs.pipe.c_str(), 1);
    agent_options = target_dirs.root / "agent-options";
    agent_record = target_dirs.root / "agent-record";
    ::setenv("ORVEL_TEST_AGENT_OPTIONS", agent_options.c_str(), 1);
    set_agent_options("");
    std::filesystem::permissions(controller_dirs.root, std::filesystem::perms(0755));
    std::filesystem::permissions(controller_dirs.pipe, std::filesystem::perms(0755));
    // A signed-in user's agent runs as that user and must reach its pipe and its options.
    std::filesystem::permissions(target_dirs.root, std::filesystem::perms(0755));
    std::filesystem::permissions(target_dirs.pipe, std::filesystem::perms(0755));
  }

  // Enrolls both Points (the target with `password` when given) and starts their daemons.
  void start(std::optional<std::string> password = std::nullopt, core::daemon::DaemonConfig target_config = {},
             core::daemon::DaemonConfig controller_config = {}) {
    controller_id = enroll(controller_dirs, "controller-box", std::nullopt);
    target_id = enroll(target_dirs, "target-box", password);
    service::LaunchConfig launch;
    launch.agent_program = ORVEL_TEST_AGENT;
    launch.x11_socket_dir = target_dirs.root / "x11";
    launch.pass_env.push_back("ORVEL_TEST_AGENT_OPTIONS");
    console.emplace(launch.x11_socket_dir);
    platform = std::make_shared<SessionPlatform>(launch);
    target_config.supervisor.relaunch_pause = 50ms;
    target.emplace(target_dirs, platform, target_config);
    controller.emplace(controller_dirs, std::make_shared<SessionPlatform>(launch), std::move(controller_config));
    ASSERT_TRUE(target->daemon() && controller->daemon());
    auto deadline = Clock::now() + 20s;
    while (server.online().size() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(server.online().size(), 2u);
  }

  std::uint32_t enroll(const TempDirs& dirs, std::string name, const std::optional<std::string>& password) {
    auto key = common::SigningKey::generate();
    core::store::State state;
    state.server = core::store::ServerEndpoint{"127.0.0.1", server.port(), true};
    state.identity = key.seed();
    state.point_id = server.enroll(name, key.public_key(), false);
    state.name = name;
    if (password) {
      core::store::StoredPassword stored;
      common::random_bytes(stored.params.salt);
      stored.params.m_cost = 8192;
      stored.params.t_cost = 1;
      stored.params.p_cost = 1;
      auto hash = common::hash_password(*password, stored.params);
      EXPECT_TRUE(hash);
      stored.verifier = hash->array();
      state.password = stored;
    }
    EXPECT_TRUE(core::store::save_state(dirs.data, state));
    return *state.point_id;
  }

  void set_agent_options(const std::string& options) {
    std::ofstream(agent_options) << options << " --record " << agent_record.string() << "\n";
  }
  // What the agent received so far, one line per envelope.
  std::vector<std::string> agent_lines() const {
    std::ifstream in(agent_record);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Waits until the agent has recorded `line`.
  bool agent_saw(const std::string& line, std::chrono::milliseconds limit = 20s) const {
    auto deadline = Clock::now() + limit;
    for (;;) {
      for (const auto& l : agent_lines())
        if (l == line) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Waits until the target has no incoming session and the controller no outgoing one.
  bool both_idle(std::chrono::milliseconds limit = 20s) const {
    auto deadline = Clock::now() + limit;
    for (;;) {
      bool idle = controller->daemon()->viewer_sessions.load() == 0;
      {
        std::lock_guard lock(target->daemon()->active_mutex);
        idle = idle && !target->daemon()->active.has_value();
      }
      if (idle) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  std::unique_ptr<ViewerProcess> viewer(std::vector<std::string> args) {
    args.insert(args.begin(), {"--connect", std::to_string(target_id)});
    return std::make_unique<ViewerProcess>(controller_dirs.pipe, std::move(args));
  }

  testserver::TestServer server;
  TempDirs controller_dirs, target_dirs;
  std::filesystem::path agent_options, agent_record;
  std::optional<ConsoleSocket> console;
  std::shared_ptr<SessionPlatform> platform;
  std::optional<core::daemon::RunningDaemon> target, controller;
  std::uint32_t controller_id = 0, target_id = 0;
};

// A session from the library's example host to the target, whose file worker acts as an
// unprivileged user signed in at a console socket of the suite's own: `remote_` is a folder of
// that user's, `local_` one of the host's.
class HostSession : public TwoPoints {
 protected:
  void SetUp() override {
    if (!test::is_root()) GTEST_SKIP() << "needs root: the target acts as a user of its own";
    TwoPoints::SetUp();
    const auto home = scratch_.folder("home", 0, 0);
    user_.emplace(home);
    ASSERT_TRUE(user_->ok()) << "useradd failed";
    seat_.emplace(scratch_.root() / "seat");
    seat_->sign_in(user_->uid());
    remote_ = scratch_.folder("remote", user_->uid(), user_->gid());
    local_ = scratch_.root() / "local";
    std::filesystem::create_directories(local_);
    start();
    platform->users = std::make_shared<service::LinuxUserContext>(seat_->dir());
    host_ = std::make_unique<ViewerProcess>(
        controller_dirs.pipe, std::vector<std::string>{"--target", std::to_string(target_id), "--seconds", "900"},
        ORVEL_HOST);
    ASSERT_TRUE(host_->until("{\"event\":\"established\"")) << "no session";
  }
  // A test that ended the session itself has nothing left to close.
  void TearDown() override {
    if (!host_ || !controller) return;
    host_->command(R"({"cmd":"close"})");
    EXPECT_TRUE(host_->until("{\"event\":\"closed\"", 30s));
    EXPECT_EQ(host_->wait_exit(30s), 0);
    EXPECT_TRUE(both_idle());
  }

  test::Scratch scratch_;
  std::optional<test::TestUser> user_;
  std::optional<test::ConsoleSocket> seat_;
  std::filesystem::path remote_, local_;
  std::unique_ptr<ViewerProcess> host_;
};

}  // namespace orvel::e2e
