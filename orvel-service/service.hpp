// The program entry of orvel-service: options, data-directory hardening, the Ctrl+Alt+Del
// policy, console mode and service mode under a supervisor.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-core/async/notify.hpp"
#include "orvel-core/daemon/platform.hpp"
#include "orvel-core/os/registry.hpp"

namespace orvel::service {

inline constexpr std::string_view kServiceName = "Vantorelle";
inline constexpr std::string_view kSasPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr std::string_view kSasPolicyValue = "SoftwareSASGeneration";

// The data directory and everything below it owned by the service's user and closed to every
// other user (folders 0700, files without group or other bits). Links are neither followed nor
// changed. True only when every entry was restricted.
bool restrict_data_dir(const std::filesystem::path& dir);

// Makes the data directory (0700) when missing and checks that the service can read, write and enter
// it; the error names the folder and the reason.
std::expected<void, std::string> check_data_dir(const std::filesystem::path& dir);

// The text printed when service mode is started by hand: `error` and the way to run it.
std::string service_hint_error(std::string_view error);

// Lets services generate the Secure Attention Sequence; reports a failed restriction first,
// since logging starts after it.
void enable_software_sas(const core::os::Registry& registry, const std::filesystem::path& dir, bool restricted);

// Sends one state line to the supervisor at NOTIFY_SOCKET; nothing to do when it is unset.
std::expected<void, std::string> notify_supervisor(std::string_view state);

// Builds the runtime, logs the start line and runs the daemon until `shutdown` is notified.
std::expected<void, std::string> run_service(core::daemon::PlatformPtr platform, core::async::Notifier shutdown);

// The whole program; returns the exit status.
int program_main(const std::vector<std::string>& args);

}  // namespace orvel::service
