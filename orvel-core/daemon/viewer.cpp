// The outgoing session behind a viewer pipe: the daemon's side (state, counter, direct-link
// parameters) around the session procedure of module peer.
#include <memory>
#include <utility>

#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/peer/outgoing.hpp"

namespace orvel::core::daemon {
namespace {

// Keeps the update scheduler waiting while the session runs, however the task ends.
class RunningViewerSession {
 public:
  explicit RunningViewerSession(Daemon& daemon) : daemon_(daemon) { ++daemon_.viewer_sessions; }
  ~RunningViewerSession() { --daemon_.viewer_sessions; }
  RunningViewerSession(const RunningViewerSession&) = delete;
  RunningViewerSession& operator=(const RunningViewerSession&) = delete;

 private:
  Daemon& daemon_;
};

boost::asio::awaitable<void> run_viewer_session(DaemonPtr daemon, ipc::LocalListener listener,
                                                ipc::PipeClient requester, link::ConnectReady ready,
                                                PendingConnects::Slot pending) {
  std::optional<peer::OutgoingSession> session;
  {
    // The snapshot's seed copy is wiped when the snapshot goes, here.
    auto state = snapshot_state(*daemon);
    if (!state.server || !state.point_id || !state.identity) co_return;
    session.emplace();
    session->net = daemon->net_config;
    session->server = *state.server;
    session->own_id = *state.point_id;
    session->identity = std::make_shared<const common::SigningKey>(common::SigningKey::from_seed(*state.identity));
  }
  session->direct = [daemon, host = session->server.host, id = ready.session_id, token = ready.relay_token] {
    return direct_params(*daemon, host, id, token);
  };
  session->ready = std::move(ready);
  session->pending = std::move(pending);
  peer::OutgoingConfig config;
  config.viewer_connect = daemon->config.viewer_connect;
  config.transport = daemon->config.transport;
  co_await peer::run_outgoing_session(std::move(listener), std::move(requester), std::move(*session), config);
}

}  // namespace

boost::asio::awaitable<void> viewer_session_task(DaemonPtr daemon, ipc::LocalListener listener,
                                                 ipc::PipeClient requester, link::ConnectReady ready,
                                                 PendingConnects::Slot pending) {
  RunningViewerSession running(*daemon);
  co_await run_viewer_session(daemon, std::move(listener), std::move(requester), std::move(ready),
                              std::move(pending));
}

}  // namespace orvel::core::daemon
