// Starting orvel-agent on the console display, and the handle that ends it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel-core/daemon/platform.hpp"

namespace orvel::service {

inline constexpr std::string_view kNoInteractiveSession = "no interactive session";

struct LaunchConfig {
  // Unset: "orvel-agent" beside the running program.
  std::optional<std::filesystem::path> agent_program;
  std::filesystem::path x11_socket_dir = "/tmp/.X11-unix";
  // Unset: the console user's home from the password database.
  std::optional<std::filesystem::path> home_override;
};

// The display the console user sees: $ORVEL_CONSOLE_DISPLAY (default ":0"), present only while
// its socket exists; the user is the socket's owner.
struct ConsoleDisplay {
  std::string display;
  unsigned number = 0;
  unsigned uid = 0;
};
std::optional<ConsoleDisplay> find_console_display(const std::filesystem::path& socket_dir = "/tmp/.X11-unix");

struct XCookie {
  std::string name;  // "MIT-MAGIC-COOKIE-1"
  std::string data;
};
// The first cookie in the authority file for display `number`.
std::optional<XCookie> find_cookie(const std::filesystem::path& xauthority, unsigned number);
inline bool has_cookie_for(const std::filesystem::path& xauthority, unsigned number) {
  return find_cookie(xauthority, number).has_value();
}
// The console user's authority file, when it holds a cookie for the display.
std::optional<std::filesystem::path> console_xauthority(const ConsoleDisplay& console,
                                                        const std::optional<std::filesystem::path>& home_override);

class SpawnedAgent final : public core::daemon::AgentProcess {
 public:
  SpawnedAgent(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~SpawnedAgent() override;
  SpawnedAgent(const SpawnedAgent&) = delete;
  SpawnedAgent& operator=(const SpawnedAgent&) = delete;

  void terminate() override;
  pid_t pid() const { return pid_; }

 private:
  bool try_reap();
  pid_t pid_;
  int pidfd_;
  bool reaped_ = false;
};

std::expected<std::unique_ptr<SpawnedAgent>, core::ipc::IoError> launch_agent_process(std::string_view pipe_name,
                                                                                     const LaunchConfig& config);

}  // namespace orvel::service
