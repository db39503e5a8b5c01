// What the daemon asks of the operating system, through one shared object that the service host
// builds. Every operation may be called from several threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "orvel-core/ipc/io_error.hpp"

namespace orvel::core::daemon {

// The text of the error an operation answers where this platform cannot do it yet.
inline constexpr std::string_view kNotAvailable = "not available on this platform";
// Why a request that must run as the signed-in user was refused, when nothing more is known.
inline constexpr std::string_view kUserUnavailable = "The signed-in user's identity is not available.";

enum class ConsentAnswer : std::uint8_t { Allow = 0, Deny = 1, NoAnswer = 2 };

struct InstallSetup {
  std::string host;
  std::uint16_t port = 443;
  bool plaintext = false;
  std::string code;
  std::optional<std::string> organization;
  bool operator==(const InstallSetup&) const = default;
};

struct ProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProxyEndpoint&) const = default;
};

// One launched agent. Dropping it releases the handle without ending the process.
class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  virtual void terminate() = 0;
  // The launched process itself, when there is one: only it is let in on the agent's pipe.
  virtual std::optional<std::int32_t> process_id() const { return std::nullopt; }
};

// Makes the agent's pipe reachable for the user the agent is about to run as; called before the
// agent starts. An error stops the launch.
using AgentPipeGrant = std::function<std::expected<void, ipc::IoError>(std::uint32_t uid)>;

// Reverts to the service's own identity when dropped.
class ImpersonationGuard {
 public:
  virtual ~ImpersonationGuard() = default;
};

class UserContext {
 public:
  virtual ~UserContext() = default;
  // Acts as the signed-in console user on the calling thread while the guard lives.
  virtual std::pair<bool, std::unique_ptr<ImpersonationGuard>> impersonate() = 0;
  virtual std::vector<std::string> user_roots() = 0;
  // Why impersonate() gives nothing at the moment: a sentence for the controller.
  virtual std::string unavailable_reason() { return std::string(kUserUnavailable); }
};

class DriveMounter {
 public:
  virtual ~DriveMounter() = default;
  // The drive text, or a sentence for the controller.
  virtual std::expected<std::string, std::string> mount(std::string url, std::string label) = 0;
  virtual void unmount(std::string drive) = 0;
  // Calls `lost` once, from any thread, with a sentence for the controller if the mounted
  // `drive` stops working by itself (it is then already taken away); at once if it has already.
  virtual void watch(const std::string& drive, std::function<void(std::string reason)> lost) {
    (void)drive;
    (void)lost;
  }
};

class Platform {
 public:
  virtual ~Platform() = default;

  virtual std::string computer_name() = 0;
  virtual std::optional<ProxyEndpoint> proxy_for(std::string_view host, std::uint16_t port) = 0;
  virtual std::optional<InstallSetup> read_install_setup() = 0;
  virtual void forget_enroll_code() = 0;
  // Completes by itself; only the returned operation may wait.
  virtual boost::asio::awaitable<ConsentAnswer> ask_consent(std::uint32_t controller_id,
                                                            std::string controller_name) = 0;
  virtual std::expected<std::unique_ptr<AgentProcess>, ipc::IoError> launch_agent(std::string_view pipe_name) = 0;
  // A platform whose agent runs as another user than the service gives that user the pipe first.
  virtual std::expected<std::unique_ptr<AgentProcess>, ipc::IoError> launch_agent_granting(
      std::string_view pipe_name, const AgentPipeGrant& grant) {
    (void)grant;
    return launch_agent(pipe_name);
  }
  // False when this computer cannot perform it; the session says so once in its log.
  virtual bool send_secure_attention() = 0;
  virtual std::expected<void, ipc::IoError> install_update(const std::filesystem::path& installer,
                                                           std::string_view version) = 0;
  virtual std::shared_ptr<UserContext> user_context() = 0;
  virtual std::shared_ptr<DriveMounter> drive_mounter() = 0;
  // Blocking; true when a display was made available and must be released after the session.
  virtual bool ensure_display() = 0;
  virtual void release_display() = 0;
  // Blocking.
  virtual void restart_ui() = 0;
};

using PlatformPtr = std::shared_ptr<Platform>;

}  // namespace orvel::core::daemon
