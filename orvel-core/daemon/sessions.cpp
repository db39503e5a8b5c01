// Incoming session requests: the one active session, busy answers, and a task per request.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/helpers.hpp"
#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/peer/handshake_io.hpp"
#include "orvel-core/peer/incoming.hpp"
#include "orvel-core/peer/relay.hpp"
#include "orvel-core/daemon/log_target.hpp"

namespace orvel::core::daemon {
namespace asio = boost::asio;
namespace {

// Tells both parties that this computer is taken: the server gets a Busy outcome, the controller a
// Rejected verdict over the relay. The verdict goes out only after the controller's first
// handshake message has arrived within first_message; without one it is skipped. The relay is
// closed in both cases.
asio::awaitable<void> answer_busy(Daemon& daemon, net::ServerSocket relay, std::uint64_t session_id) {
  common::SessionOutcome busy{common::SessionOutcome::Busy{}};
  co_await send_to_server(daemon, session_id, std::move(busy));
  auto first = co_await peer::recv_handshake(relay, daemon.config.sessions.first_message);
  if (first) {
    common::HandshakeMessage verdict{common::HandshakeMessage::Verdict{
        common::Verdict{common::Verdict::Rejected{common::RejectReason{common::RejectReason::Busy{}}}}}};
    (void)co_await peer::send_handshake(relay, verdict);
  }
  co_await relay.close_gracefully();
}

// Owns the context by value, so the daemon and the request behind the two references stay alive
// across every co_await of this detached task.
asio::awaitable<void> run_incoming_session(peer::IncomingContext context) {
  auto& daemon = *context.daemon;
  const auto& request = context.request;
  auto relay = co_await peer::join_relay(daemon.net_config, *context.state.server, request.session_id,
                                         request.relay_token);
  if (!relay) {
    log::warn(kTarget, "cannot join the relay: {}", relay.error().text());
    // A busy request never took the active slot. Without this check, one that carried the same id
    // as the running session would free that session's slot.
    if (!context.busy) end_active_session(daemon, request.session_id);
    co_return;
  }
  // Even a busy request joins the relay first, because its verdict travels over it.
  if (context.busy) {
    co_await answer_busy(daemon, std::move(*relay), request.session_id);
    co_return;
  }
  // accept_sessions filled the active slot without a notify; this one makes watch_status publish
  // the incoming session, now that the relay is joined.
  daemon.changed.notify();
  // The controller's name is its own choice: only a part of a long one is logged.
  log::info(kTarget, "session requested by {} ({})", log::excerpt(request.peer.name), common::format_point_id(request.peer.id));
  auto direct = direct_params(daemon, context.state.server->host, request.session_id, request.relay_token);
  co_await peer::serve_session(std::move(*relay), context, std::move(direct));
  log::info(kTarget, "session with {} ended", log::excerpt(request.peer.name));
  end_active_session(daemon, request.session_id);
}

}  // namespace

// Frees the slot only if it still holds this session: with session 7 active, ending session 5
// clears nothing. The notify follows either way, after the lock is released, because the status
// task it wakes takes the same mutex.
void end_active_session(Daemon& daemon, std::uint64_t session_id) {
  {
    std::lock_guard lock(daemon.active_mutex);
    if (daemon.active && daemon.active->session_id == session_id) daemon.active.reset();
  }
  daemon.changed.notify();
}

// Without a current link the outcome is dropped, not queued for later.
asio::awaitable<void> send_to_server(Daemon& daemon, std::uint64_t session_id, common::SessionOutcome outcome) {
  auto link = current_link(daemon);
  if (!link) co_return;
  co_await link->report_session(session_id, std::move(outcome));
}

asio::awaitable<void> accept_sessions(DaemonPtr daemon, async::Receiver<link::IncomingSession> incoming) {
  for (;;) {
    auto request = co_await incoming.receive();
    if (!request) co_return;  // cancelled; the daemon holds a sender while it lives
    auto state = snapshot_state(*daemon);
    // A request that arrives while the enrolment is incomplete is dropped without an answer.
    if (!state.server || !state.point_id || !state.identity) continue;
    // The key has to be derived before the next line, which destroys the seed it is made from.
    auto identity = std::make_shared<const common::SigningKey>(common::SigningKey::from_seed(*state.identity));
    state.identity.reset();  // the seed is wiped here; the key lives as long as the session

    peer::IncomingContext context;
    context.daemon = daemon;
    context.request = std::move(*request);
    context.state = std::move(state);
    context.identity = std::move(identity);
    {
      // Test and claim share one lock because end_active_session can clear the slot from another
      // session's strand. Claiming here, before the task starts, lets the next request in this
      // loop already see the slot as taken.
      std::lock_guard lock(daemon->active_mutex);
      if (!daemon->active) {
        daemon->active = ActiveSession{context.request.session_id, context.request.peer.id,
                                       context.request.peer.name, std::nullopt, context.end};
      } else {
        context.busy = true;
      }
    }
    // Each request runs on its own strand, so the loop returns to receiving at once and a busy
    // answer can go out while the active session runs.
    asio::co_spawn(asio::make_strand(daemon->executor), run_incoming_session(std::move(context)), asio::detached);
  }
}

}  // namespace orvel::core::daemon
