// A gateway on a real loopback listener, its drive calls answered from a temporary folder, and
// a raw-socket client that sees exactly the bytes the gateway writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "common/session.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/drive/operations.hpp"
#include "orvel-core/webdav/calls.hpp"
#include "orvel-core/webdav/gateway.hpp"

namespace orvel::test {

namespace fs = std::filesystem;
using common::DriveErrorKind;
using common::DriveOp;
using common::DriveResult;
using common::FsEntry;

// Answers drive calls with the controller's own drive operations over one shared folder;
// records every call and can answer chosen calls itself.
class FolderAnswerer {
 public:
  using Override = std::function<std::optional<DriveResult>(const DriveOp&)>;

  // `root` is shared as the folder "s": its files are at /s/... on the drive.
  FolderAnswerer(fs::path root, core::async::Receiver<core::webdav::DriveCall> calls, bool writable)
      : root_(std::move(root)), calls_(std::move(calls)) {
    state_.share({core::drive::SharedFolder{"s", root_.string()}}, writable);
    thread_ = std::thread([this] { run(); });
  }
  ~FolderAnswerer() {
    stop_ = true;
    thread_.join();
  }

  void set_override(Override o) {
    std::lock_guard lock(mutex_);
    override_ = std::move(o);
  }
  // Calls are gathered until none arrives for this long, then answered in order.
  void set_batching(std::chrono::milliseconds quiet) { batch_quiet_ = quiet; }
  // No answer at all while set.
  void set_silent(bool silent) { silent_ = silent; }

  std::vector<DriveOp> ops() {
    std::lock_guard lock(mutex_);
    return ops_;
  }
  std::size_t largest_batch() const { return largest_batch_; }
  void clear() {
    std::lock_guard lock(mutex_);
    ops_.clear();
    largest_batch_ = 0;
  }

 private:
  void run() {
    std::vector<core::webdav::DriveCall> batch;
    while (!stop_) {
      auto quiet = batch_quiet_.load();
      auto call = calls_.blocking_receive_within(batch.empty() ? std::chrono::milliseconds(20) : quiet);
      if (call) {
        {
          std::lock_guard lock(mutex_);
          ops_.push_back(call->op);
        }
        batch.push_back(std::move(*call));
        if (quiet.count() > 0) continue;
      } else if (call.error() == core::async::RecvError::Closed) {
        break;
      }
      if (batch.empty() || silent_) {
        if (silent_) held_.insert(held_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
        batch.clear();
        continue;
      }
      largest_batch_ = std::max(largest_batch_.load(), batch.size());
      for (auto& c : batch) c.reply.send(answer(c.op));
      batch.clear();
    }
  }

  DriveResult answer(const DriveOp& op) {
    {
      std::lock_guard lock(mutex_);
      if (override_)
        if (auto r = override_(op)) return *r;
    }
    return state_.run(op);
  }

  fs::path root_;
  core::async::Receiver<core::webdav::DriveCall> calls_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<std::chrono::milliseconds> batch_quiet_{std::chrono::milliseconds(0)};
  std::atomic<std::size_t> largest_batch_{0};
  std::mutex mutex_;
  Override override_;
  std::vector<DriveOp> ops_;
  std::vector<core::webdav::DriveCall> held_;
  core::drive::DriveWorkerState state_;
};

// A blocking TCP client with a time limit on every read.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads until `pred` holds for what has arrived, the peer closes, or the limit passes.
  void read_until(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(in_) && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      char buf[65536];
      auto n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        closed_ = true;
        return;
      }
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

  struct Response {
    std::string status;  // "404 Not Found"
    std::map<std::string, std::string> headers;
    std::string head;
    std::string body;
  };

  // The next whole answer (head and Content-Length body), if one arrives.
  std::optional<Response> response(std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                                   bool head_only = false) {
    read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, limit);
    auto end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Response r;
    r.head = in_.substr(0, end + 4);
    auto first = r.head.find("\r\n");
    r.status = r.head.substr(9, first - 9);
    for (auto at = first + 2; at < end;) {
      auto next = r.head.find("\r\n", at);
      auto line = r.head.substr(at, next - at);
      auto colon = line.find(": ");
      r.headers[line.substr(0, colon)] = line.substr(colon + 2);
      at = next + 2;
    }
    std::size_t length = 0;
    if (auto it = r.headers.find("Content-Length"); it != r.headers.end()) length = std::stoull(it->second);
    in_.erase(0, end + 4);
    if (r.status.starts_with("100 ") || head_only) return r;
    read_until([length](const std::string& s) { return s.size() >= length; }, limit);
    r.body = in_.substr(0, std::min(length, in_.size()));
    in_.erase(0, r.body.size());
    return r;
  }

  // True when the peer closes and nothing (more) arrives.
  bool closed_without_answer(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    read_until([](const std::string&) { return false; }, limit);
    return closed_ && in_.empty();
  }
  bool peer_closed(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    read_until([](const std::string&) { return false; }, limit);
    return closed_;
  }
  const std::string& pending() const { return in_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string in_;
};

// Waits until nothing accepts on `port` any more, at most `limit`: a listener closed on another
// thread is gone when the close has run there, not at a fixed time.
inline bool stops_accepting(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (RawClient(port).connected()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The runtime of a test: two threads, stopped at the end.
class Runtime {
 public:
  Runtime() : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace orvel::test
