// Another local user who takes the addresses a client of display :n tries besides its path
// socket: the abstract name "@/tmp/.X11-unix/X<n>" and TCP port 6000+n on the loopback. Bound
// at once, listening from listen() on (until then a client is refused there and goes on to the
// path socket); it accepts and counts every connection and never answers.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace orvel::test {

class DisplaySquatter {
 public:
  DisplaySquatter(unsigned number, uid_t uid, bool tcp = true) {
    sockaddr_un abstract{};
    abstract.sun_family = AF_UNIX;
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    std::memcpy(abstract.sun_path + 1, name.data(), name.size());
    const socklen_t abstract_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    sockaddr_in port{};
    port.sin_family = AF_INET;
    port.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
    port.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(counts_, O_CLOEXEC) != 0 || ::pipe2(go_, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ::close(counts_[0]);
      ::close(go_[1]);
      if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(1);
      int fds[2] = {::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), -1};
      if (fds[0] < 0 || ::bind(fds[0], reinterpret_cast<sockaddr*>(&abstract), abstract_len) != 0) ::_exit(1);
      if (tcp) {
        fds[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        (void)::setsockopt(fds[1], SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (fds[1] < 0 || ::bind(fds[1], reinterpret_cast<sockaddr*>(&port), sizeof port) != 0) ::_exit(1);
      }
      (void)!::write(ready[1], "x", 1);
      char go = 0;
      if (::read(go_[0], &go, 1) != 1) ::_exit(0);
      if (::listen(fds[0], 64) != 0 || (tcp && ::listen(fds[1], 64) != 0)) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      for (;;) {
        pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
        if (::poll(p, tcp ? 2 : 1, 500) > 0)
          for (int i = 0; i < 2; ++i)
            if (p[i].revents & POLLIN) {
              // Kept open and never answered, as a listener that only wants the cookie would.
              if (::accept4(fds[i], nullptr, nullptr, SOCK_CLOEXEC) >= 0) (void)!::write(counts_[1], "c", 1);
            }
        if (::getppid() != parent) ::_exit(0);
      }
    }
    ::close(ready[1]);
    ::close(counts_[1]);
    ::close(go_[0]);
    counts_[1] = go_[0] = -1;
    if (child < 0) {
      ::close(ready[0]);
      return;
    }
    pid_ = child;
    ready_ = ready[0];
    ok_ = wait_ready();
  }
  // From now on it takes the connections that reach its addresses.
  bool listen() {
    if (!ok_ || ::write(go_[1], "g", 1) != 1) return false;
    return wait_ready();
  }
  ~DisplaySquatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    for (int fd : {counts_[0], go_[1], ready_})
      if (fd >= 0) ::close(fd);
  }
  DisplaySquatter(const DisplaySquatter&) = delete;
  DisplaySquatter& operator=(const DisplaySquatter&) = delete;

  // Both addresses are bound.
  bool ok() const { return ok_; }
  // Connections it has taken so far.
  int connections() {
    char buffer[64];
    for (;;) {
      pollfd p{counts_[0], POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(counts_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      seen_ += static_cast<int>(n);
    }
    return seen_;
  }

 private:
  bool wait_ready() {
    pollfd p{ready_, POLLIN, 0};
    char c = 0;
    return ::poll(&p, 1, 10000) > 0 && ::read(ready_, &c, 1) == 1;
  }
  pid_t pid_ = -1;
  int counts_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  int ready_ = -1;
  int seen_ = 0;
  bool ok_ = false;
};

}  // namespace orvel::test
