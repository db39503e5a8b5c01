#pragma once

// What several whole-session suites share: a text quoted for a host command, this process's UDP
// ports, blocks of loopback UDP, and a file whose reads stop until the test lets them go on.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

namespace orvel::e2e {

inline std::string quoted(const std::string& s) {
  common::json::Writer w(common::json::Style::Compact);
  w.value(common::json::Value::string(s));
  return *w.finish();
}

// The local ports of this process's UDP sockets.
inline std::set<std::uint16_t> own_udp_ports() {
  std::set<std::string> inodes;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (auto* e = ::readdir(d)) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(std::string("/proc/self/fd/") + e->d_name, ec).string();
      if (!ec && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    ::closedir(d);
  }
  std::set<std::uint16_t> ports;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream s(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      s >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inodes.count(inode)) continue;
      ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Drops loopback datagrams to the given ports while it lives (or until open()).
class UdpBlock {
 public:
  bool add(std::uint16_t port) {
    auto rule = "INPUT -i lo -p udp --dport " + std::to_string(port) + " -j DROP";
    if (std::system(("iptables -w -I " + rule + " 2>/dev/null").c_str()) != 0) return false;
    rules_.push_back(rule);
    return true;
  }
  void open() {
    for (const auto& rule : rules_) (void)std::system(("iptables -w -D " + rule + " 2>/dev/null").c_str());
    rules_.clear();
  }
  ~UdpBlock() { open(); }

 private:
  std::vector<std::string> rules_;
};

// Lets the first `allowed` reads of one file through and holds every later one (whoever reads:
// this process or another) until release(), the hold's end, or its own limit: a source that
// stops in the middle, as a stalled disk would, however fast the build. Uses fanotify's
// permission events, which need CAP_SYS_ADMIN. The test itself must not read the file while it
// holds.
class ReadHold {
 public:
  ReadHold(const std::filesystem::path& file, int allowed, std::chrono::milliseconds limit = std::chrono::minutes(3))
      : allowed_(allowed), deadline_(std::chrono::steady_clock::now() + limit) {
    fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fan_ < 0) return;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || ::fanotify_mark(fan_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, file.c_str()) != 0) {
      ::close(fan_);
      fan_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ReadHold() {
    {
      std::lock_guard lock(mutex_);
      released_ = ending_ = true;
    }
    poke();
    if (thread_.joinable()) thread_.join();
    // Closing the group lets through whatever it still held.
    if (fan_ >= 0) ::close(fan_);
    if (wake_ >= 0) ::close(wake_);
  }
  ReadHold(const ReadHold&) = delete;
  ReadHold& operator=(const ReadHold&) = delete;

  bool ok() const { return fan_ >= 0; }
  // Waits until a read is being held, at most `limit`.
  bool wait_held(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ > 0; });
  }
  // Every held read and every later one goes on.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    poke();
  }

 private:
  void poke() {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  void allow(int fd) {
    fanotify_response answer{fd, FAN_ALLOW};
    (void)!::write(fan_, &answer, sizeof answer);
    ::close(fd);
  }
  void serve() {
    std::vector<int> pending;
    for (;;) {
      bool released = false;
      {
        std::lock_guard lock(mutex_);
        if (std::chrono::steady_clock::now() >= deadline_) released_ = true;
        if (released_) {
          for (int fd : pending) allow(fd);
          pending.clear();
          held_ = 0;
        }
        if (ending_) return;
        released = released_;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      pollfd p[2] = {{fan_, POLLIN, 0}, {wake_, POLLIN, 0}};
      (void)::poll(p, 2, released ? -1 : static_cast<int>(std::max<std::int64_t>(left.count(), 0) + 1));
      if (p[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_, &n, sizeof n);
      }
      alignas(fanotify_event_metadata) char buffer[4096];
      const auto n = ::read(fan_, buffer, sizeof buffer);
      if (n <= 0) continue;
      std::lock_guard lock(mutex_);
      auto* m = reinterpret_cast<const fanotify_event_metadata*>(buffer);
      for (auto left_bytes = n; FAN_EVENT_OK(m, left_bytes); m = FAN_EVENT_NEXT(m, left_bytes)) {
        if (m->fd < 0) continue;
        if (released_ || seen_++ < allowed_) {
          allow(m->fd);
        } else {
          pending.push_back(m->fd);
          ++held_;
        }
      }
      changed_.notify_all();
    }
  }

  const int allowed_;
  const std::chrono::steady_clock::time_point deadline_;
  int fan_ = -1, wake_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  int seen_ = 0, held_ = 0;  // guarded by `mutex_`
  bool released_ = false, ending_ = false;  // guarded by `mutex_`
  std::thread thread_;
};

}  // namespace orvel::e2e
