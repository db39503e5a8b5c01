// The outgoing session behind a viewer pipe. Until sessions are carried, the pipe is offered for
// the viewer's time to connect and then closed, with the reason in the log.
#include <chrono>

#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/log.hpp"

namespace orvel::core::daemon {
namespace {
constexpr std::string_view kTarget = "orvel_core::daemon";
constexpr std::chrono::seconds kViewerConnect{15};
}  // namespace

boost::asio::awaitable<void> viewer_session_task(DaemonPtr daemon, ipc::LocalListener listener,
                                                 ipc::PipeClient requester, link::ConnectReady ready) {
  ++daemon->viewer_sessions;
  auto accepted = co_await listener.accept_within(kViewerConnect);
  if (!accepted) {
    log::warn(kTarget, "viewer did not connect: {}", accepted.error().text());
  } else if (accepted->client.user_sid != requester.user_sid) {
    log::warn(kTarget, "viewer pipe opened by a different user; refusing");
  } else {
    log::warn(kTarget, "outgoing session {} to {} not served: {}", ready.session_id, ready.peer.id, kNotAvailable);
  }
  --daemon->viewer_sessions;
}

}  // namespace orvel::core::daemon
