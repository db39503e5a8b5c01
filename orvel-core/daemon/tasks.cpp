// The long-lived tasks whose work arrives later: incoming sessions and the update scheduler.
// Each keeps the shape the run loop relies on (it holds its daemon reference and never ends by
// itself until aborted).
#include <boost/asio/this_coro.hpp>

#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/update/scheduler.hpp"

namespace orvel::core::daemon {
namespace {
constexpr std::string_view kTarget = "orvel_core::daemon";
}

// Takes every request so that the link never waits for room; the session service replaces this.
boost::asio::awaitable<void> accept_sessions(DaemonPtr daemon, async::Receiver<link::IncomingSession> incoming) {
  (void)daemon;
  for (;;) {
    auto request = co_await incoming.receive();
    if (!request) co_return;  // cancelled; the daemon holds a sender while it lives
    log::warn(kTarget, "incoming session {} from {} not served: {}", request->session_id, request->peer.id,
              kNotAvailable);
  }
}

boost::asio::awaitable<void> update_loop(DaemonPtr daemon) { return update::update_loop(std::move(daemon)); }

}  // namespace orvel::core::daemon
