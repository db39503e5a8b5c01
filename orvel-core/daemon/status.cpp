// The status that control clients see: computed from the state, the link and the daemon, and
// published only when it changed.
#include <boost/asio/this_coro.hpp>

#include "common/helpers.hpp"
#include "orvel-core/async/select.hpp"
#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/daemon/log_target.hpp"

namespace orvel::core::daemon {
namespace {

// The stored state outranks the link: a revoked state without a server reads as Revoked, not
// NotEnrolled, and the link's phase counts only once server, identity and id are all present.
local::ConnectionState connection_of(const store::State& state, const std::optional<link::LinkStatus>& link_status) {
  using local::ConnectionState;
  if (state.revoked) return ConnectionState::Revoked;
  if (!state.server || !state.identity || !state.point_id) return ConnectionState::NotEnrolled;
  if (!link_status) return ConnectionState::Connecting;
  switch (link_status->phase) {
    case link::LinkPhase::Connecting: return ConnectionState::Connecting;
    case link::LinkPhase::Connected: return ConnectionState::Connected;
    case link::LinkPhase::Revoked: return ConnectionState::Revoked;
  }
  // Reached only for a phase outside the listed ones; the switch has no default, so compilers that
  // check enum switches can point at a newly added phase.
  return ConnectionState::Connecting;
}

// An unsupported protocol is enough by itself, even when the server names no release.
bool announces_update(const std::optional<std::string>& release, bool unsupported) {
  if (release && common::compare_versions(*release, kVersion)) return true;
  return unsupported;
}

}  // namespace

// Always yields a name: the stored one, else the computer's name if it passes validation, else the
// product name.
std::string point_name(Daemon& daemon, const store::State& state) {
  if (state.name) return *state.name;
  if (auto valid = common::validate_display_name(daemon.platform->computer_name())) return *valid;
  return std::string(kProductName);
}

StatusSnapshot build_status(Daemon& daemon, const std::optional<link::LinkStatus>& link_status) {
  auto state = snapshot_state(daemon);
  StatusSnapshot snapshot;
  auto& s = snapshot.status;
  s.version = std::string(kVersion);
  s.connection = connection_of(state, link_status);
  // An error of the live link hides a stored enrolment error, which shows only while the link has
  // none.
  if (link_status && link_status->error) {
    s.last_error = link_status->error;
  } else if (state.enroll_error) {
    s.last_error = state.enroll_error;
  }
  if (state.server) {
    s.server_host = state.server->host;
    s.server_port = state.server->port;
  }
  s.point_id = state.point_id;
  s.name = point_name(daemon, state);
  // The link's organization wins; the stored one fills in while there is no link or it has not
  // named one.
  s.organization = link_status && link_status->organization ? link_status->organization : state.organization;
  // Without a link, or before the link knows this Point's own entry, the answer is false.
  s.is_admin = link_status && link_status->me && link_status->me->is_admin;
  s.has_password = state.password.has_value();
  {
    // Both locks are held together, so the session and the pending update come from one moment.
    // Code that needs both must take them in this order, or two threads could block each other.
    std::lock_guard active_lock(daemon.active_mutex);
    std::lock_guard pending_lock(daemon.pending_update_mutex);
    if (daemon.active)
      s.incoming = local::IncomingInfo{daemon.active->controller_id, daemon.active->controller_name,
                                       daemon.active->mode};
    s.pending_update = daemon.pending_update;
  }
  if (link_status) {
    for (const auto& [id, info] : link_status->points) snapshot.points.push_back(info);
  }
  s.caller_elevated = false;
  return snapshot;
}

// Returns whether anything was sent. Since an equal snapshot is not sent, watch_status can rebuild
// the status on every wake.
bool publish_status(async::WatchSender<StatusSnapshot>& status_tx, StatusSnapshot snapshot) {
  return status_tx.send_if_changed(std::move(snapshot));
}

// Each pass fetches the current link anew, so a replaced link is picked up at the next wake; the
// pass then works on one copy of its status throughout.
boost::asio::awaitable<void> watch_status(DaemonPtr daemon) {
  std::optional<std::string> last_release;
  bool last_unsupported = false;
  for (;;) {
    auto link = current_link(*daemon);
    async::WatchReceiver<link::LinkStatus> link_rx;
    std::optional<link::LinkStatus> copy;
    if (link) {
      link_rx = link->status();
      copy = link_rx.value_and_mark();
    }

    // Stored before build_status runs, so the status published in this pass already says Revoked.
    // The check of the stored flag keeps later passes from logging and marking again.
    if (copy && copy->phase == link::LinkPhase::Revoked && !snapshot_state(*daemon).revoked) {
      log::warn(kTarget, "this Point is no longer accepted by the server");
      (void)daemon->state->mark_revoked();
    }

    std::optional<std::string> release = copy ? copy->release : std::nullopt;
    bool unsupported = copy && copy->unsupported_protocol;
    // Only a change asks for an update check: the same release seen in two passes notifies once. A
    // pass without a link resets the memory, so the release is announced again after a reconnect.
    if (release != last_release || unsupported != last_unsupported) {
      if (announces_update(release, unsupported)) daemon->check_update.notify();
      last_release = std::move(release);
      last_unsupported = unsupported;
    }

    publish_status(daemon->status_tx, build_status(*daemon, copy));

    async::Select select;
    select.add(daemon->changed);
    // With no link or a closed one, only daemon->changed can wake the loop, so a new link must
    // come with a notify.
    if (link && !link_rx.is_closed()) select.add(link_rx);
    auto woke = co_await select.wait();
    if (!woke) co_return;  // cancelled: the daemon is shutting down
  }
}

}  // namespace orvel::core::daemon
