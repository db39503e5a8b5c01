// The service's core: the one shared Daemon object, the run loop and the helpers that every
// daemon task uses on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/auth.hpp"
#include "common/control.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/async/notify.hpp"
#include "orvel-core/async/watch.hpp"
#include "orvel-core/daemon/platform.hpp"
#include "orvel-core/daemon/supervisor.hpp"
#include "orvel-core/direct/link.hpp"
#include "orvel-core/link/link.hpp"
#include "orvel-core/local/control.hpp"
#include "orvel-core/net/net.hpp"
#include "orvel-core/peer/lockout.hpp"
#include "orvel-core/store/state.hpp"
#include "orvel-core/transport/transport.hpp"
#include "orvel-core/update/limits.hpp"

namespace orvel::core::daemon {

inline constexpr std::string_view kVersion = "26.344.4";
inline constexpr std::string_view kProductName = "Vantorelle";
inline constexpr std::size_t kIncomingCapacity = 8;

// The limits of an incoming session's handshake.
struct SessionLimits {
  std::chrono::milliseconds first_message{30000};  // the controller's Hello, also of a busy request
  std::chrono::milliseconds next_message{180000};
  std::chrono::milliseconds consent{65000};
};

// The accounts that count as interactive users: UID_MIN to UID_MAX of login.defs.
struct LoginRange {
  std::uint32_t min = 1000;
  std::uint32_t max = 60000;
  bool operator==(const LoginRange&) const = default;
};
// `ORVEL_LOGIN_DEFS`, else "/etc/login.defs".
std::filesystem::path default_login_defs();
// The range a login.defs file gives; the defaults for what it leaves out, and for a file that
// cannot be read or gives an empty range.
LoginRange read_login_range(const std::filesystem::path& path);
// Root, or an account in the login range; system accounts are not served on the control pipe.
bool may_use_control_pipe(const LoginRange& range, std::uint32_t uid);

// Every delay of the run loop; tests shorten them.
struct DaemonConfig {
  std::filesystem::path pipe_dir = ipc::default_pipe_dir();
  std::filesystem::path login_defs = default_login_defs();
  link::LinkLimits link_limits;
  std::chrono::milliseconds accept_retry{1000};
  std::chrono::milliseconds viewer_connect{15000};  // an outgoing session's wait for its viewer
  std::chrono::milliseconds shutdown_pause{300};
  std::chrono::milliseconds restart_ui_delay{5000};
  std::chrono::milliseconds enroll_retry{30000};  // install-time enrollment after a network failure
  update::UpdateLimits update_limits;
  SessionLimits sessions;
  SupervisorConfig supervisor;  // its pipe folder is pipe_dir
  transport::TransportConfig transport;
  // Called once the daemon serves control clients; tests reach the daemon's state through it.
  std::function<void(const std::shared_ptr<struct Daemon>&)> on_started;
};

// The value of the status watch: what every control client sees.
struct StatusSnapshot {
  local::Status status;
  std::vector<common::PointInfo> points;  // ascending by Point ID; empty without a link
  bool operator==(const StatusSnapshot&) const = default;
};

// The one admitted incoming session, as far as the status and the shutdown need it.
struct ActiveSession {
  std::uint64_t session_id = 0;
  std::uint32_t controller_id = 0;
  std::string controller_name;
  std::optional<common::AuthMode> mode;  // set once the handshake has admitted the session
  async::Notifier end;                   // asks the session to end
};

// Outgoing sessions that wait for their viewer, from the "connect" request to the viewer's
// arrival (or the other Point let go after it never came). Each holds a viewer pipe and the
// other Point's only incoming slot, so they are bounded per user and in total; root's are
// counted apart, so other users cannot crowd it out.
class PendingConnects : public std::enable_shared_from_this<PendingConnects> {
 public:
  static constexpr std::size_t kPerUser = 4;
  static constexpr std::size_t kTotal = 32;

  // Given back when the last copy goes.
  using Slot = std::shared_ptr<void>;
  // Empty when `uid` already holds its share or every slot of other users is taken.
  Slot take(std::uint32_t uid);

 private:
  void release(std::uint32_t uid);
  std::mutex mutex_;
  std::size_t others_ = 0;  // held by users other than root
  std::vector<std::pair<std::uint32_t, std::size_t>> per_user_;
};

struct Daemon {
  std::filesystem::path data_dir;
  PlatformPtr platform;
  net::NetConfig net_config;
  async::Sender<link::IncomingSession> incoming_tx;
  async::WatchSender<StatusSnapshot> status_tx;
  std::shared_ptr<store::StateStore> state;

  std::mutex link_mutex;
  std::shared_ptr<link::Link> link;

  std::mutex active_mutex;
  std::optional<ActiveSession> active;

  peer::FailureLockout lockouts;  // its own lock
  async::Notifier changed;
  std::atomic<unsigned> viewer_sessions{0};
  std::shared_ptr<PendingConnects> pending_connects = std::make_shared<PendingConnects>();

  std::mutex pending_update_mutex;
  std::optional<std::string> pending_update;

  async::Notifier check_update;

  boost::asio::any_io_executor executor;
  DaemonConfig config;
};

using DaemonPtr = std::shared_ptr<Daemon>;

// Runs until `shutdown` is notified (a notification given before the wait is kept), then shuts
// down in order. A failure to start is returned with its text.
boost::asio::awaitable<std::expected<void, std::string>> run_daemon(std::filesystem::path data_dir,
                                                                    PlatformPtr platform,
                                                                    async::Notifier shutdown,
                                                                    DaemonConfig config = {});

store::State snapshot_state(const Daemon& daemon);
std::shared_ptr<link::Link> current_link(Daemon& daemon);
// Replaces the server link after the enrollment changed; reads the state under the link lock,
// so two refreshes close together always leave the newer identity running.
void refresh_link(Daemon& daemon);
direct::DirectParams direct_params(Daemon& daemon, std::string host, std::uint64_t session_id,
                                   const std::array<std::uint8_t, 32>& relay_token);
net::NetResult<net::NetConfig> build_net_config(const PlatformPtr& platform);

// ---- status ---------------------------------------------------------------------------------

std::string point_name(Daemon& daemon, const store::State& state);
StatusSnapshot build_status(Daemon& daemon, const std::optional<link::LinkStatus>& link_status);
bool publish_status(async::WatchSender<StatusSnapshot>& status_tx, StatusSnapshot snapshot);
boost::asio::awaitable<void> watch_status(DaemonPtr daemon);

// ---- control clients ------------------------------------------------------------------------

boost::asio::awaitable<void> serve_ui_client(ipc::PipeClient client, DaemonPtr daemon,
                                             std::unique_ptr<ipc::LocalStream> stream);

// ---- incoming sessions ----------------------------------------------------------------------

// Clears the active record when it still belongs to `session_id`; wakes the status in any case.
void end_active_session(Daemon& daemon, std::uint64_t session_id);
// Hands one outcome to the current link; without a link it is dropped.
boost::asio::awaitable<void> send_to_server(Daemon& daemon, std::uint64_t session_id, common::SessionOutcome outcome);

// ---- long-lived tasks ---------------------------------------------

boost::asio::awaitable<void> accept_sessions(DaemonPtr daemon, async::Receiver<link::IncomingSession> incoming);
boost::asio::awaitable<void> enroll_from_setup(DaemonPtr daemon);
boost::asio::awaitable<void> update_loop(DaemonPtr daemon);

// The outgoing session behind a viewer pipe that "connect" created; it owns the listener and
// accepts only `requester`'s user. `pending` is given back once the viewer is there, or the
// other Point let go after it never came.
boost::asio::awaitable<void> viewer_session_task(DaemonPtr daemon, ipc::LocalListener listener,
                                                 ipc::PipeClient requester, link::ConnectReady ready,
                                                 PendingConnects::Slot pending = nullptr);

}  // namespace orvel::core::daemon
