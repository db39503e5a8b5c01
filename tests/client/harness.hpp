// What the client suites share: the shared library loaded as a host loads it, a recorder of
// the host callbacks, and pipe servers scripted by the test over real Unix sockets.
#pragma once

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "include/orvel_client.h"
#include "orvel-core/ipc/envelope.hpp"
#include "orvel-core/ipc/frame.hpp"

namespace orvel::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One pipe directory for the whole process, set before the library first reads it.
inline const std::filesystem::path& pipe_dir() {
  // A static local is initialized once even when several threads call first, so the process gets
  // one directory and one setenv.
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/orvel-client-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    ::setenv("ORVEL_PIPE_DIR", tmpl, 1);
    return std::filesystem::path(tmpl);
  }();
  // Registered after dir is constructed, so at exit it runs before dir is destroyed and can still
  // read the path. The error code keeps a failed removal from throwing during exit.
  static const bool removed_at_exit = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }) == 0;
  (void)removed_at_exit;
  return dir;
}

// The C interface as function pointers, with the signatures repeated by hand: dlsym checks no
// types, so a change in the header must be made here too.
struct Library {
  ClientHandle* (*control_open)(orvel_message_fn, void*);
  int32_t (*control_send)(ClientHandle*, const char*);
  void (*control_close)(ClientHandle*);
  ClientHandle* (*viewer_open)(const char*, orvel_frame_fn, orvel_message_fn, void*);
  int32_t (*viewer_send)(ClientHandle*, const char*);
  void (*viewer_close)(ClientHandle*);
  const char* (*version)();
};

inline const Library& library() {
  static const Library lib = [] {
    // Called for its side effect: ORVEL_PIPE_DIR has to be set before the library is loaded.
    pipe_dir();
    void* so = ::dlopen(ORVEL_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!so) std::abort();
    Library l{};
    // Stores the address through a void pointer, as dlsym returns no function type. A missing
    // symbol leaves its member null.
    auto get = [so](auto& fn, const char* name) { *reinterpret_cast<void**>(&fn) = ::dlsym(so, name); };
    get(l.control_open, "orvel_control_open");
    get(l.control_send, "orvel_control_send");
    get(l.control_close, "orvel_control_close");
    get(l.viewer_open, "orvel_viewer_open");
    get(l.viewer_send, "orvel_viewer_send");
    get(l.viewer_close, "orvel_viewer_close");
    get(l.version, "orvel_version");
    return l;
  }();
  return lib;
}

// Everything the callbacks of one handle saw; checks that no two of them overlap.
class Recorder {
 public:
  // One received frame. The stride is in bytes per row, and bgra stays empty unless keep_pixels is
  // set.
  struct Frame {
    std::uint32_t monitor, width, height, stride;
    std::vector<std::uint8_t> bgra;
  };

  static void on_message(void* self, const char* text) {
    auto* r = static_cast<Recorder*>(self);
    r->enter();
    {
      std::lock_guard lock(r->mutex_);
      r->messages_.emplace_back(text);
      // Records how messages and frames interleave: one message followed by two frames reads
      // "mff".
      r->order_.push_back('m');
    }
    r->leave();
  }
  static void on_frame(void* self, std::uint32_t monitor, const std::uint8_t* bgra, std::uint32_t width,
                       std::uint32_t height, std::uint32_t stride) {
    auto* r = static_cast<Recorder*>(self);
    r->enter();
    {
      std::lock_guard lock(r->mutex_);
      Frame f{monitor, width, height, stride, {}};
      // The pixels are copied during the callback, so the record does not depend on the library's
      // buffer afterwards. The cast makes the product 64-bit on 64-bit platforms: a stride of 256
      // and a height of 48 copy 12288 bytes.
      if (r->keep_pixels) f.bgra.assign(bgra, bgra + static_cast<std::size_t>(stride) * height);
      r->frames_.push_back(std::move(f));
      r->order_.push_back('f');
    }
    r->leave();
  }

  // Waits until `done` holds for what was seen so far.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::milliseconds limit = 10s) {
    // The predicate runs with the mutex held, so it must use the list it is given; calling
    // messages() from it would lock the same mutex twice.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done(messages_); });
  }
  bool wait_for_message(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return wait_until([&](const auto& m) { return std::find(m.begin(), m.end(), text) != m.end(); }, limit);
  }
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
  }

  // The getters return copies taken under the lock, so a test can examine them while callbacks go
  // on.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::string order() const {
    std::lock_guard lock(mutex_);
    return order_;
  }
  int overlaps() const { return overlaps_.load(); }

  // Callbacks read this and in_callback without the mutex, so set both before opening the handle.
  bool keep_pixels = false;
  std::function<void()> in_callback;  // runs inside every callback

 private:
  void enter() {
    // exchange returns the old value: true means another callback has entered and not yet left.
    // The hook runs after the flag is set and outside the mutex, so it may block to widen the
    // window for an overlap, or call the getters.
    if (inside_.exchange(true)) ++overlaps_;
    if (in_callback) in_callback();
  }
  void leave() {
    inside_ = false;
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::vector<Frame> frames_;
  std::string order_;
  std::atomic<bool> inside_{false};
  std::atomic<int> overlaps_{0};
};

// The service's end of one named pipe, scripted by the test with blocking calls that all
// have a limit.
class PipeServer {
 public:
  // The socket listens from construction on, so the library can connect before the test calls
  // accept. A leftover socket file is unlinked first, since bind fails on an existing path.
  explicit PipeServer(std::string name, int backlog = 16) : name_(std::move(name)) {
    path_ = (pipe_dir() / name_).string();
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, backlog) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_;
    }
  }
  ~PipeServer() {
    close_client();
    if (listener_ >= 0) ::close(listener_);
    ::unlink(path_.c_str());
  }
  // A copy would close the same descriptors and unlink the same path a second time.
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  int native_client() const { return client_; }

  // A new connection replaces the current one and drops its unread bytes. When none comes in time,
  // the current one is kept.
  bool accept(std::chrono::milliseconds limit = 10s) {
    if (!wait_readable(listener_, limit)) return false;
    close_client();
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    buffer_.clear();
    return client_ >= 0;
  }
  void close_client() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }

  bool write_raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer a
      // false result where SIGPIPE would end the test process.
      const ssize_t w = ::send(client_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool write_text(const std::string& s) { return write_raw(s.data(), s.size()); }
  bool send(const core::ipc::ServiceToViewer& message) {
    auto frame = core::ipc::encode_frame(message);
    return frame && write_raw(frame->data(), frame->size());
  }
  bool send_session(common::SessionMessage message) {
    return send(core::ipc::ServiceToViewer::Session{std::move(message)});
  }

  // The next frame from the library; empty at the end of the pipe or when nothing came in time.
  std::optional<core::ipc::ViewerToService> receive(std::chrono::milliseconds limit = 10s) {
    // A frame is a four-byte length in the machine's byte order and then that many bytes: a length
    // of 10 needs 14 buffered. Nothing is removed until the whole frame is there, so a call that
    // timed out can be repeated. Each of the two waits has the full limit.
    if (!fill(4, limit)) return std::nullopt;
    std::uint32_t len = 0;
    std::memcpy(&len, buffer_.data(), 4);
    if (!fill(4 + len, limit)) return std::nullopt;
    common::Reader r(common::ByteView(buffer_.data() + 4, len));
    auto m = core::ipc::read_viewer_to_service(r);
    // Removed before the result is checked, so the next call starts at the next frame even after
    // an undecodable one.
    buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + len);
    if (!m) {
      ADD_FAILURE() << "undecodable frame from the library";
      return std::nullopt;
    }
    return std::move(*m);
  }
  // The next line from the library, without its line feed.
  std::optional<std::string> receive_line(std::chrono::milliseconds limit = 10s) {
    // One deadline covers all the reads, so a peer that sends in small pieces cannot extend the
    // limit.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      auto lf = std::find(buffer_.begin(), buffer_.end(), '\n');
      if (lf != buffer_.end()) {
        std::string line(buffer_.begin(), lf);
        buffer_.erase(buffer_.begin(), lf + 1);
        return line;
      }
      if (!read_more(deadline)) return std::nullopt;
    }
  }
  // True once the library has closed its end (everything it sent before is skipped).
  bool peer_closed(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (read_more(deadline)) buffer_.clear();
    // read_more also stops at the deadline; only eof_ tells a closed pipe from a quiet one.
    return eof_;
  }

 private:
  static bool wait_readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    // poll reports a hangup as well as data, so the end of the pipe reaches recv and is seen
    // there.
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  bool read_more(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !wait_readable(client_, left)) return false;
    std::uint8_t chunk[65536];
    const ssize_t n = ::recv(client_, chunk, sizeof chunk, 0);
    // Zero is an orderly end; an error such as a reset connection counts as the end too.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.insert(buffer_.end(), chunk, chunk + n);
    return true;
  }
  // Waits for at least n buffered bytes. A read may bring more, which stay for the next call.
  bool fill(std::size_t n, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (buffer_.size() < n)
      if (!read_more(deadline)) return false;
    return true;
  }

  std::string name_, path_;
  int listener_ = -1, client_ = -1;
  // Bytes received but not yet consumed, shared by receive, receive_line and peer_closed.
  std::vector<std::uint8_t> buffer_;
  bool eof_ = false;
};

inline std::string unique_pipe_name() {
  static std::atomic<int> n{0};
  char buf[64];
  // Process 4242 is 1092 in hexadecimal, so its first name ends in 000000001092000000000000. The
  // process number separates test programs running side by side, the counter the pipes within one.
  std::snprintf(buf, sizeof buf, "Vantorelle.viewer.%012x%012x", static_cast<unsigned>(::getpid()), n.fetch_add(1));
  return buf;
}

}  // namespace orvel::test
