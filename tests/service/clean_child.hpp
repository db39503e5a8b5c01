// What a child of the service may inherit: checked through /proc from outside, with the
// starting thread set up as the service's threads are.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace orvel::test {

// SIGINT and SIGTERM blocked in this thread (and the threads it starts) and one descriptor open
// without close-on-exec, as in the service, until dropped.
class ServiceLikeThread {
 public:
  explicit ServiceLikeThread(const std::filesystem::path& marker) : marker_(marker) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    fd_ = ::open(marker.c_str(), O_RDWR | O_CREAT, 0600);  // inheritable on purpose
  }
  ~ServiceLikeThread() {
    if (fd_ >= 0) ::close(fd_);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  ServiceLikeThread(const ServiceLikeThread&) = delete;
  ServiceLikeThread& operator=(const ServiceLikeThread&) = delete;
  bool ok() const { return fd_ > 2; }

 private:
  std::filesystem::path marker_;
  sigset_t old_{};
  int fd_ = -1;
};

inline std::string status_field(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(std::string(name) + ":")) {
      auto value = line.substr(name.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  return {};
}

// The pid written to `file` by a child, once it is there.
inline std::optional<pid_t> wait_pid_file(const std::filesystem::path& file,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Nothing blocked or ignored, and no descriptor above 2 except sockets it opened itself (when
// `own_sockets`); the marker of ServiceLikeThread never.
inline void expect_clean(pid_t pid, bool own_sockets = false) {
  SCOPED_TRACE("child " + std::to_string(pid));
  EXPECT_EQ(status_field(pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(pid, "SigIgn"), "0000000000000000");
  const auto fd_dir = std::filesystem::path("/proc") / std::to_string(pid) / "fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::error_code read_ec;
    auto target = std::filesystem::read_symlink(entry.path(), read_ec).string();
    EXPECT_TRUE(own_sockets && target.starts_with("socket:")) << "descriptor " << fd << " -> " << target;
  }
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace orvel::test
