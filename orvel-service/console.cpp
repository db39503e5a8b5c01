/*
 * Finds out which user really serves a display socket, and remembers such findings for the life of
 * the process. probe_socket keeps no state and records nothing itself; storing a result with
 * note_served is up to its caller. The other functions read and write one shared set of records
 * under a mutex, keyed by the normalized socket path.
 */
#include "orvel-service/console.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace orvel::service::console {
namespace {

// A server whose backlog stays full this long is taken as not answering.
constexpr int kBusyTries = 10;
// Ten tries make up to 200 ms of sleep, for which probe_socket holds its thread.
constexpr std::chrono::milliseconds kBusyPause{20};

// The mutex guards both maps. Entries in `served` are overwritten but not removed, so they outlast
// the server they describe.
struct Records {
  std::mutex mutex;
  std::map<std::string, uid_t> served;
  std::map<std::string, std::filesystem::path> virtual_displays;
};

Records& records() {
  static Records r;
  return r;
}

// Purely textual: "/a/../b/X0" and "/b/X0" share a key, links are not resolved, and it works after
// the socket has gone.
std::string key(const std::filesystem::path& socket) { return socket.lexically_normal().string(); }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid;
}

}  // namespace

SocketProbe probe_socket(const std::filesystem::path& socket) {
  SocketProbe probe;
  struct stat before {};
  // lstat does not follow links, so a link to a socket counts as Absent.
  if (::lstat(socket.c_str(), &before) != 0 || !S_ISSOCK(before.st_mode)) return probe;
  probe.owner = before.st_uid;
  // From here on, each early return means Unknown unless something better was proved.
  probe.state = SocketState::Unknown;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto text = socket.string();
  if (text.size() >= sizeof addr.sun_path) return probe;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);

  for (int attempt = 0; attempt < kBusyTries; ++attempt) {
    // Non-blocking, so a full backlog gives EAGAIN instead of hanging the service.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return probe;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved before getsockopt and close can overwrite errno.
    int err = rc == 0 ? 0 : errno;
    ucred cred{};
    socklen_t len = sizeof cred;
    bool have_cred = rc == 0 && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
    ::close(fd);
    if (err == EAGAIN) {
      std::this_thread::sleep_for(kBusyPause);
      continue;
    }
    // The file must still be the one whose owner was read: a socket swapped meanwhile says
    // nothing about either.
    struct stat after {};
    if (::lstat(socket.c_str(), &after) != 0) {
      probe.state = SocketState::Absent;
      return probe;
    }
    if (!same_file(before, after)) return probe;
    if (have_cred) {
      probe.state = SocketState::Served;
      probe.server = cred.uid;
    } else if (err == ECONNREFUSED) {
      probe.state = SocketState::Stale;
    }
    return probe;
  }
  return probe;
}

void note_served(const std::filesystem::path& socket, uid_t uid) {
  auto& r = records();
  std::lock_guard lock(r.mutex);
  r.served[key(socket)] = uid;
}

std::optional<uid_t> last_served_by(const std::filesystem::path& socket) {
  auto& r = records();
  std::lock_guard lock(r.mutex);
  auto it = r.served.find(key(socket));
  if (it == r.served.end()) return std::nullopt;
  return it->second;
}

void note_virtual_display(const std::filesystem::path& socket, const std::filesystem::path& authority) {
  auto& r = records();
  std::lock_guard lock(r.mutex);
  r.virtual_displays[key(socket)] = authority;
}

void forget_virtual_display(const std::filesystem::path& socket) {
  auto& r = records();
  std::lock_guard lock(r.mutex);
  r.virtual_displays.erase(key(socket));
}

// Returns a copy, which stays valid after the lock is released and the entry forgotten.
std::optional<std::filesystem::path> virtual_display_authority(const std::filesystem::path& socket) {
  auto& r = records();
  std::lock_guard lock(r.mutex);
  auto it = r.virtual_displays.find(key(socket));
  if (it == r.virtual_displays.end()) return std::nullopt;
  return it->second;
}

}  // namespace orvel::service::console
