/*
 * Reads from the kernel which user a socket's peer runs as and compares it with the one named in
 * the environment.
 */
#include "orvel-agent/x11/server_check.hpp"

#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace orvel::agent::x11 {

std::optional<uid_t> expected_server_uid() {
  const char* text = std::getenv("ORVEL_DISPLAY_UID");
  if (!text || !*text) return std::nullopt;
  std::string_view value(text);
  uid_t uid = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
  // Set but unreadable: nobody's server is trusted.
  if (ec != std::errc{} || end != value.data() + value.size()) return static_cast<uid_t>(-1);
  return uid;
}

bool served_by_expected_user(int fd) {
  auto expected = expected_server_uid();
  if (!expected) return true;
  ucred cred{};
  socklen_t len = sizeof cred;
  // A socket without peer credentials reports pid 0 and uid -1; without the pid test it would
  // match the -1 of an unreadable setting.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred || cred.pid <= 0) return false;
  return cred.uid == *expected;
}

}  // namespace orvel::agent::x11
