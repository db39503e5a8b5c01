// Starting orvel-agent on the console display, and the handle that ends it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-core/daemon/platform.hpp"

namespace orvel::service {

inline constexpr std::string_view kNoInteractiveSession = "no interactive session";
// Where the authority files of the service's virtual displays are kept (root's, 0755).
inline constexpr std::string_view kAuthorityDir = "/run/vantorelle/display";
// An authority file larger than this is not read.
inline constexpr std::size_t kMaxAuthoritySize = 256 * 1024;

struct LaunchConfig {
  // Unset: "orvel-agent" beside the running program.
  std::optional<std::filesystem::path> agent_program;
  std::filesystem::path x11_socket_dir = "/tmp/.X11-unix";
  // Unset: the console user's home from the password database.
  std::optional<std::filesystem::path> home_override;
  // The virtual display's authority files: an agent started before that display exists is
  // told where its cookie will be.
  std::filesystem::path authority_dir{kAuthorityDir};
  // The only variables of the service's own environment that the agent is given, when set.
  std::vector<std::string> pass_env{"ORVEL_PIPE_DIR", "PULSE_SERVER"};
};

// Tells the agent which user's X server it may talk to: a connection answered by anyone else is
// dropped.
inline constexpr std::string_view kDisplayUidVariable = "ORVEL_DISPLAY_UID";

// The display the console user sees: $ORVEL_CONSOLE_DISPLAY (default ":0"). Its user is the user
// of the server that really serves its socket (the peer credentials of a connection to it, which
// must match the socket's owner); a socket that nobody serves names nobody. Only a socket whose
// server went away, and whose owner this process saw serving it, is still that user's console
// (`served` false): the virtual display takes it over.
struct ConsoleDisplay {
  std::string display;
  unsigned number = 0;
  unsigned uid = 0;
  std::filesystem::path socket;
  bool served = true;
  // A display served by root is the sign-in screen: the console exists (the agent starts there)
  // but nobody is signed in, so nothing runs as that "user".
  bool signed_in() const { return uid != 0; }
};
std::optional<ConsoleDisplay> find_console_display(const std::filesystem::path& socket_dir = "/tmp/.X11-unix");

struct XCookie {
  std::string name;  // "MIT-MAGIC-COOKIE-1"
  std::string data;
};
// The first cookie in the authority file for display `number`. The file is read only when it is a
// regular file (links are not followed) of at most kMaxAuthoritySize bytes, owned by `owner` when
// given; a short entry ends the reading.
std::optional<XCookie> find_cookie(const std::filesystem::path& xauthority, unsigned number,
                                   std::optional<unsigned> owner = std::nullopt);
// The same, read with the ids of `owner` when that is another user than this process's.
std::optional<XCookie> find_cookie_as_owner(const std::filesystem::path& xauthority, unsigned number, unsigned owner);
inline bool has_cookie_for(const std::filesystem::path& xauthority, unsigned number) {
  return find_cookie(xauthority, number).has_value();
}
// The authority file for the console display: the one of the service's virtual display while
// that display runs there, else the console user's ~/.Xauthority when it passed the checks of
// find_cookie (owned by that user) and holds a cookie for the display. Another user's file is
// read with that user's ids, on a thread of its own.
std::optional<std::filesystem::path> console_xauthority(const ConsoleDisplay& console,
                                                        const std::optional<std::filesystem::path>& home_override);
// The clean environment of a program of the console user's on that display: the user's basics,
// DISPLAY and, when there is one, XAUTHORITY.
std::vector<std::string> console_client_environment(const ConsoleDisplay& console,
                                                    const std::optional<std::filesystem::path>& home_override);

// Writes `dir`/X<number> afresh (mode 0600, owned by uid/gid) holding `cookie` for the display.
// `dir` must be a folder of this process's user that nobody else may write to; it is made when
// missing. The file's path, or none.
std::optional<std::filesystem::path> write_authority(const std::filesystem::path& dir, unsigned number, uid_t uid,
                                                     gid_t gid, const XCookie& cookie);
// The same under the file name `name` in `dir`.
std::optional<std::filesystem::path> write_authority_as(const std::filesystem::path& dir, std::string_view name,
                                                        unsigned number, uid_t uid, gid_t gid, const XCookie& cookie);

class SpawnedAgent final : public core::daemon::AgentProcess {
 public:
  SpawnedAgent(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~SpawnedAgent() override;
  SpawnedAgent(const SpawnedAgent&) = delete;
  SpawnedAgent& operator=(const SpawnedAgent&) = delete;

  void terminate() override;
  std::optional<std::int32_t> process_id() const override { return pid_; }
  pid_t pid() const { return pid_; }

 private:
  bool try_reap();
  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
};

// The agent runs as the user whose server serves the console display (root only on the sign-in
// screen), with that user's groups, a clean environment and a network namespace of its own.
// `grant`, when given, is called with that user before the agent starts.
std::expected<std::unique_ptr<SpawnedAgent>, core::ipc::IoError> launch_agent_process(
    std::string_view pipe_name, const LaunchConfig& config, const core::daemon::AgentPipeGrant& grant = {});

}  // namespace orvel::service
