// The daemon's Platform on Linux, over the stand-ins: the registry folder, environment
// variables, and processes started detached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel-core/daemon/platform.hpp"
#include "orvel-core/os/registry.hpp"
#include "orvel-service/agent_launch.hpp"
#include "orvel-service/consent_x11.hpp"
#include "orvel-service/virtual_display.hpp"

namespace orvel::service {

inline constexpr std::string_view kSetupKey = "SOFTWARE\\Vantorelle\\Setup";
// The machine's named proxy: text values "ProxyServer" and "ProxyBypass".
inline constexpr std::string_view kProxyKey = "SOFTWARE\\Vantorelle\\Proxy";
inline constexpr std::string_view kDefaultComputerName = "Windows PC";

// "Port" as the installer writes it: a decimal number up to 65535 with an optional plus sign and
// blanks around it; anything else is 443.
std::uint16_t parse_setup_port(std::optional<core::os::RegValue> value);

// The proxy for `host` from a named proxy with its bypass list, else from HTTPS_PROXY.
std::optional<core::daemon::ProxyEndpoint> choose_proxy(std::string_view host,
                                                        std::optional<std::string> named_proxy,
                                                        std::optional<std::string> bypass,
                                                        const char* https_proxy);

// Starts `program` with `args` in a session of its own, standard streams on /dev/null, and does
// not wait for it. Runs it as `uid`/`gid` (with that user's groups and an environment of that
// user's, not the service's) when given.
struct DetachedStart {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::string> extra_env;  // "NAME=value"
  std::optional<std::filesystem::path> working_dir;
  std::optional<unsigned> uid;
  std::optional<unsigned> gid;
};
std::expected<void, core::ipc::IoError> start_detached(const DetachedStart& start);

struct PlatformConfig {
  LaunchConfig launch;
  // Its display folder and home are the launch's.
  ConsentConfig consent;
  VirtualDisplayConfig display;
  // Unset: "Vantorelle" beside the running program.
  std::optional<std::filesystem::path> ui_program{};
};

class LinuxPlatform final : public core::daemon::Platform {
 public:
  explicit LinuxPlatform(core::os::Registry registry = core::os::Registry{}, PlatformConfig config = {})
      : registry_(std::move(registry)),
        config_(std::move(config)),
        display_(std::make_shared<VirtualDisplay>(config_.display)) {}

  std::string computer_name() override;
  std::optional<core::daemon::ProxyEndpoint> proxy_for(std::string_view host, std::uint16_t port) override;
  std::optional<core::daemon::InstallSetup> read_install_setup() override;
  void forget_enroll_code() override;
  boost::asio::awaitable<core::daemon::ConsentAnswer> ask_consent(std::uint32_t controller_id,
                                                                  std::string controller_name) override;
  std::expected<std::unique_ptr<core::daemon::AgentProcess>, core::ipc::IoError> launch_agent(
      std::string_view pipe_name) override;
  std::expected<std::unique_ptr<core::daemon::AgentProcess>, core::ipc::IoError> launch_agent_granting(
      std::string_view pipe_name, const core::daemon::AgentPipeGrant& grant) override;
  bool send_secure_attention() override;
  std::expected<void, core::ipc::IoError> install_update(const std::filesystem::path& installer,
                                                         std::string_view version) override;
  std::shared_ptr<core::daemon::UserContext> user_context() override;
  std::shared_ptr<core::daemon::DriveMounter> drive_mounter() override;
  bool ensure_display() override;
  void release_display() override;
  void restart_ui() override;

  const core::os::Registry& registry() const { return registry_; }

 private:
  core::os::Registry registry_;
  PlatformConfig config_;
  std::shared_ptr<VirtualDisplay> display_;  // one per process: the display this service started
};

}  // namespace orvel::service
