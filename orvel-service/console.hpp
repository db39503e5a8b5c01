// What the service has seen of the console's X display: who really serves its socket, and the
// displays that the service started itself. The console user is always taken from a server that
// answers, never from whoever merely owns a socket file in a folder every user may write to.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace orvel::service::console {

enum class SocketState {
  Absent,  // no socket file there
  Served,  // a server accepted a connection
  Stale,   // a socket file that nobody listens on
  Unknown  // it could not be told (a full backlog, a file that changed meanwhile)
};

struct SocketProbe {
  SocketState state = SocketState::Absent;
  uid_t owner = 0;   // the socket file's owner
  uid_t server = 0;  // Served: the user of the process that listens (its peer credentials)
};

// Connects to the socket once, without blocking, and closes the connection again.
SocketProbe probe_socket(const std::filesystem::path& socket);

// The user whose server this process last saw serving `socket`; none when never seen.
void note_served(const std::filesystem::path& socket, uid_t uid);
std::optional<uid_t> last_served_by(const std::filesystem::path& socket);

// The authority file of the virtual display that this process runs on `socket`, while it runs.
void note_virtual_display(const std::filesystem::path& socket, const std::filesystem::path& authority);
void forget_virtual_display(const std::filesystem::path& socket);
std::optional<std::filesystem::path> virtual_display_authority(const std::filesystem::path& socket);

}  // namespace orvel::service::console
