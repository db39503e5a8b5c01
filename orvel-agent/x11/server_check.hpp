// Whose X server the agent reached: the service names the user whose server it checked, and a
// connection answered by any other process is not the console.
#pragma once

#include <optional>
#include <sys/types.h>

namespace orvel::agent::x11 {

// The user named by ORVEL_DISPLAY_UID; none when it is unset.
std::optional<uid_t> expected_server_uid();

// True when the peer of the connected socket `fd` runs as the expected user, or when no user is
// expected. A peer whose credentials cannot be read (not a local socket) is never that user.
bool served_by_expected_user(int fd);

}  // namespace orvel::agent::x11
