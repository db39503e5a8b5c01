// A console display that misbehaves: a process of the console user listening on a free display
// number under /tmp/.X11-unix (and its abstract twin, which Xlib tries first) that either
// completes the connection set-up and hangs up, or accepts and never says a word.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "orvel-service/child_process.hpp"

namespace orvel::test {

class FakeXServer {
 public:
  enum class Mode { SetUpThenClose, NeverAnswer };

  FakeXServer(Mode mode, uid_t uid) {
    auto ids = service::account_ids(uid);
    if (!ids) return;
    // A number nobody uses: its lock file is ours once made.
    for (unsigned n = 700; n < 900 && number_ < 0; ++n) {
      auto lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (std::filesystem::exists(socket_path(n))) continue;
      int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      ::close(fd);
      number_ = static_cast<int>(n);
    }
    if (number_ < 0) return;
    // Everything the server needs is made before fork: the child of a threaded test allocates nothing.
    const auto path = socket_path(static_cast<unsigned>(number_));
    const auto reply = setup_reply();
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(ids->groups.size(), ids->groups.data()) != 0 || ::setgid(ids->gid) != 0 ||
          ::setuid(ids->uid) != 0)
        ::_exit(1);
      serve(mode, ready[1], path, reply);
    }
    ::close(ready[1]);
    char ok = 0;
    pollfd p{ready[0], POLLIN, 0};
    if (pid_ < 0 || ::poll(&p, 1, 10000) != 1 || ::read(ready[0], &ok, 1) != 1) number_ = -1;
    ::close(ready[0]);
  }
  ~FakeXServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (number_ >= 0) {
      ::unlink(socket_path(static_cast<unsigned>(number_)).c_str());
      ::unlink(("/tmp/.X" + std::to_string(number_) + "-lock").c_str());
    }
  }
  FakeXServer(const FakeXServer&) = delete;
  FakeXServer& operator=(const FakeXServer&) = delete;

  bool ok() const { return number_ >= 0; }
  std::string display() const { return ":" + std::to_string(number_); }

 private:
  static std::string socket_path(unsigned n) { return "/tmp/.X11-unix/X" + std::to_string(n); }

  static int listen_on(const std::string& path, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + (abstract ? 1 : 0), path.data(), path.size());
    auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(fd, 8) != 0) return -1;
    return fd;
  }

  static bool read_exactly(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      ssize_t got = ::read(fd, out, n);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }

  // A set-up reply Xlib accepts: one screen, one depth of 24 with one TrueColor visual.
  static std::vector<std::uint8_t> setup_reply() {
    std::vector<std::uint8_t> body;
    auto u8 = [&](unsigned v) { body.push_back(static_cast<std::uint8_t>(v)); };
    auto u16 = [&](unsigned v) { u8(v & 0xff), u8(v >> 8); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
    const std::string vendor = "fake";
    u32(1);           // release
    u32(0x00200000);  // resource id base
    u32(0x001fffff);  // resource id mask
    u32(0);           // motion buffer
    u16(static_cast<unsigned>(vendor.size()));
    u16(65535);  // maximum request length
    u8(1);       // screens
    u8(1);       // formats
    u8(0), u8(0), u8(32), u8(32), u8(8), u8(255);
    u32(0);
    for (char c : vendor) u8(static_cast<unsigned char>(c));
    while (body.size() % 4) u8(0);
    u8(24), u8(32), u8(32), u8(0), u32(0);  // format: depth 24, 32 bits per pixel
    // The screen.
    u32(0x100), u32(0x101), u32(0xffffff), u32(0), u32(0);
    u16(1024), u16(768), u16(270), u16(203), u16(1), u16(1);
    u32(0x102);  // root visual
    u8(0), u8(0), u8(24), u8(1);
    u8(24), u8(0), u16(1), u32(0);  // depth 24, one visual
    u32(0x102), u8(4), u8(8), u16(256), u32(0xff0000), u32(0x00ff00), u32(0x0000ff), u32(0);
    std::vector<std::uint8_t> reply{1, 0, 11, 0, 0, 0};
    reply.push_back(static_cast<std::uint8_t>((body.size() / 4) & 0xff));
    reply.push_back(static_cast<std::uint8_t>((body.size() / 4) >> 8));
    reply.insert(reply.end(), body.begin(), body.end());
    return reply;
  }

  [[noreturn]] static void serve(Mode mode, int ready, const std::string& path, const std::vector<std::uint8_t>& reply) {
    int abstract = listen_on(path, true);
    int named = listen_on(path, false);
    if (abstract < 0 || named < 0) ::_exit(1);
    (void)!::write(ready, "1", 1);
    ::close(ready);
    int held = 0;
    for (;;) {
      pollfd p[2] = {{abstract, POLLIN, 0}, {named, POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0) continue;
      for (auto& one : p) {
        if (!(one.revents & POLLIN)) continue;
        int fd = ::accept4(one.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (mode == Mode::NeverAnswer) {
          if (++held > 64) ::close(fd);  // kept open, unanswered
          continue;
        }
        std::uint8_t head[12];
        if (read_exactly(fd, head, sizeof head)) {
          auto pad = [](unsigned n) { return (n + 3) & ~3u; };
          unsigned name = head[6] | (head[7] << 8), data = head[8] | (head[9] << 8);
          std::uint8_t auth[2 * 65536];
          if (read_exactly(fd, auth, pad(name) + pad(data))) (void)!::write(fd, reply.data(), reply.size());
        }
        ::close(fd);
      }
    }
  }

  int number_ = -1;
  pid_t pid_ = -1;
};

}  // namespace orvel::test
