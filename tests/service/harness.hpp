// Real orvel-service processes for tests: temporary directories, the program started with its
// own environment, and a blocking control-pipe client over the Unix socket.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvel::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct TempDirs {
  std::filesystem::path root, data, pipe, reg;
  TempDirs() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-svc-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    data = root / "data";
    pipe = root / "pipe";
    reg = root / "reg";
    std::filesystem::create_directories(pipe);
  }
  ~TempDirs() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path control_path() const { return pipe / "Vantorelle.control"; }
};

// The suites sit one or two folders below the top of the build tree.
inline std::filesystem::path service_program() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  for (auto dir = exe.parent_path().parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    auto program = dir / "orvel-service" / "orvel-service";
    if (std::filesystem::exists(program)) return program;
  }
  return exe.parent_path().parent_path() / "orvel-service" / "orvel-service";
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ServiceProcess {
 public:
  ServiceProcess() = default;
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  ~ServiceProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Environment: the test's own, with `env` set over it and NOTIFY_SOCKET only when given.
  bool start(const TempDirs& dirs, std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    output_ = dirs.root / fmt_name(++starts_);
    env.emplace("ORVEL_DATA_DIR", dirs.data.string());
    env.emplace("ORVEL_PIPE_DIR", dirs.pipe.string());
    env.emplace("ORVEL_REGISTRY_DIR", dirs.reg.string());
    env.emplace("COMPUTERNAME", "test-box");
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      auto name = entry.substr(0, entry.find('='));
      if (env.count(name) || name == "NOTIFY_SOCKET") continue;
      env_text.push_back(entry);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = service_program().string();
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out = output_.string();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // A terminal on standard input makes service mode refuse to start.
      int in = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      if (run_as_uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(run_as_gid, run_as_gid, run_as_gid) != 0 ||
                              ::setresuid(run_as_uid, run_as_uid, run_as_uid) != 0))
        ::_exit(126);
      // The test's own sockets (a listening test server among them) stay with the test.
      for (int other = 3; other < 1024; ++other) ::close(other);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    exited_ = false;
    return true;
  }

  // Only to a child not yet collected: kill(-1) would reach every process, and a collected pid
  // may already name another program's process or thread.
  void signal(int sig) const {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }

  // Set before start: the program's standard input (else /dev/null), and the user it runs as.
  int input = -1;
  uid_t run_as_uid = 0;
  gid_t run_as_gid = 0;

  // The exit status (or 128 + signal), empty when it did not end within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    // waitpid(-1) would collect some other child of the test.
    if (pid_ <= 0 || exited_) return std::nullopt;
    auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string output() const { return read_text(output_); }
  pid_t pid() const { return pid_; }

 private:
  static std::string fmt_name(int n) { return "service-output-" + std::to_string(n) + ".txt"; }
  pid_t pid_ = -1;
  bool exited_ = true;
  int starts_ = 0;
  std::filesystem::path output_;
};

// A control-pipe client as the client library would be: lines of JSON over the Unix socket.
class ControlClient {
 public:
  ~ControlClient() { close(); }
  bool connect(const std::filesystem::path& path, std::chrono::milliseconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
      close();
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
      auto n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next line; empty on close or time-out.
  std::optional<std::string> line(std::chrono::milliseconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        auto text = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        return text;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char chunk[65536];
      auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<nlohmann::json> next(std::chrono::milliseconds limit = 20s) {
    auto text = line(limit);
    if (!text) return std::nullopt;
    return nlohmann::json::parse(*text, nullptr, false);
  }
  // Reads "status" and "points" pairs until a status satisfies `want`; the points that followed
  // it are returned beside it.
  template <class Pred>
  std::optional<std::pair<nlohmann::json, nlohmann::json>> status_until(Pred want,
                                                                         std::chrono::milliseconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto m = next(left);
      if (!m) return std::nullopt;
      if ((*m)["type"] != "status") continue;
      auto points = next(5s);
      if (!points || (*points)["type"] != "points") return std::nullopt;
      if (want((*m)["status"])) return std::make_pair((*m)["status"], (*points)["points"]);
    }
    return std::nullopt;
  }
  // True when the peer closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char chunk[65536];
        auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return true;
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace orvel::test
