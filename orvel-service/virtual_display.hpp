// A display for a console without one. A console whose X server has gone gets an Xvfb started on
// the console's own display number, as the user this service last saw serving it (never as root,
// never for whoever merely owns a socket file there), reached only with a fresh cookie. A server
// that runs with no monitor gets a RandR monitor over its screen, added by a process of the user
// who serves it. Either goes again when the session that needed it ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "orvel-service/agent_launch.hpp"
#include "orvel-service/child_process.hpp"

namespace orvel::service {

inline constexpr std::string_view kVirtualDisplayPidFile = "virtual-display.pid";

// The service program started again as the console user to add the monitor.
inline constexpr std::string_view kVirtualMonitorOption = "--virtual-monitor";
inline constexpr std::string_view kVirtualMonitorName = "VANTORELLE-VIRTUAL";
// Its one answer line.
inline constexpr std::string_view kMonitorMade = "made";
inline constexpr std::string_view kMonitorPresent = "present";
inline constexpr std::string_view kMonitorUnreachable = "unreachable";
inline constexpr std::string_view kMonitorFailed = "failed";  // then a space and the reason

struct VirtualDisplayConfig {
  std::filesystem::path x11_socket_dir = "/tmp/.X11-unix";
  std::filesystem::path lock_dir = "/tmp";  // where "/tmp/.X<n>-lock" lives
  std::string program = "Xvfb";            // looked up on PATH
  // Where the pid of a running display is kept for --remove-virtual-display; none: not kept.
  std::optional<std::filesystem::path> data_dir;
  std::chrono::milliseconds answer_limit{10000};
  // A root-owned folder for the display's authority file (the file itself is the user's, 0600).
  std::filesystem::path authority_dir{kAuthorityDir};
  // The program run with kVirtualMonitorOption; unset: this process's own program.
  std::optional<std::filesystem::path> monitor_program;
  // Where the console user's ~/.Xauthority is looked for; unset: their home.
  std::optional<std::filesystem::path> home_override;
  // Called right before Xvfb is started (tests act in that moment).
  std::function<void()> before_start;
};

// The monitor's process itself: the display in DISPLAY (and XAUTHORITY), the answer line on
// standard output; once a monitor was made, it is held until standard input closes. Returns the
// exit status.
int run_virtual_monitor();

// True while a server accepts connections on the socket; a stale socket refuses them.
bool display_answers(const std::filesystem::path& socket);

class VirtualDisplay {
 public:
  // Looks at the console once, so that the user serving it now is known should its server go.
  explicit VirtualDisplay(VirtualDisplayConfig config = {});
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Blocking. True when this call started a display that release() must stop.
  bool ensure();
  // Blocking. Stops the display that ensure() started, once.
  void release();

  std::optional<pid_t> running_pid() const;
  // The authority file with the running display's cookie.
  std::optional<std::filesystem::path> authority() const;

 private:
  VirtualDisplayConfig config_;
  mutable std::mutex mutex_;  // one start or stop at a time
  std::atomic<bool> enabled_here_{false};
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::filesystem::path socket_, authority_;
  // The process that holds the monitor, and the end of its standard input.
  std::optional<Child> monitor_;
  int monitor_input_ = -1;

  bool add_monitor(const ConsoleDisplay& console);
  void remove_monitor();
};

// --remove-virtual-display: stops an Xvfb that a service recorded in `data_dir` (only when the
// recorded process still is Xvfb) and removes the record. Logs nothing.
void remove_virtual_display(const std::filesystem::path& data_dir);

}  // namespace orvel::service
