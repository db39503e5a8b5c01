// The screen agent of one incoming session: launched on the console, given a private pipe,
// relaunched when it fails, stopped and ended with the session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "common/control.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/async/notify.hpp"
#include "orvel-core/daemon/platform.hpp"
#include "orvel-core/ipc/envelope.hpp"
#include "orvel-core/ipc/pipe.hpp"

namespace orvel::core::daemon {

inline constexpr std::size_t kAgentCommandCapacity = 256;
inline constexpr std::size_t kAgentEventCapacity = 4;

struct SupervisorConfig {
  std::filesystem::path pipe_dir = ipc::default_pipe_dir();
  std::chrono::milliseconds connect_limit{15000};
  std::chrono::milliseconds quick_failure{10000};  // a launch that ends sooner counts as quick
  std::chrono::milliseconds relaunch_pause{1000};
  std::chrono::milliseconds stop_grace{500};  // from Stop to termination
  std::uint32_t max_quick_failures = 5;
  // How long a local end waits for the session to take its Disconnect before giving up.
  std::chrono::milliseconds disconnect_hand_over{1000};
};

struct AgentSupervision {
  common::PeerInfo controller;
  PlatformPtr platform;
  async::Receiver<ipc::ServiceToAgent> commands;
  async::Sender<ipc::AgentToService> events;
  // Ended on this computer (Disconnect pressed elsewhere, end_incoming_session, shutdown).
  async::Notifier end;
  // The session itself is ending: stop at once, whatever the agent is doing.
  async::Notifier halt;
  // Set before the supervisor reports a local end, so that the session can tell the controller
  // why even when the Disconnect could not be handed over.
  std::shared_ptr<std::atomic<bool>> ended_locally = std::make_shared<std::atomic<bool>>(false);
  SupervisorConfig config;
};

// Ends on its own: at a final stop, after too many quick failures, or once the session is gone.
boost::asio::awaitable<void> supervise_agent(AgentSupervision supervision);

}  // namespace orvel::core::daemon
