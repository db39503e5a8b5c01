/*
 * Registers a newly generated key with the server and touches the running link only after the
 * welcome, so a failed registration leaves the present link and stored enrollment as they were.
 * After a welcome the order is fixed: drop the old link, save, then start a link from the saved
 * state.
 */
#include "orvel-core/daemon/enroll.hpp"

#include <fmt/format.h>

#include "orvel-core/link/enroll.hpp"

namespace orvel::core::daemon {

std::string EnrollError::text() const {
  if (const auto* e = link()) return e->text();
  // The variant holds one of two errors, so storage() is not null once link() was.
  return fmt::format("the enrollment could not be saved: {}", storage()->text());
}

boost::asio::awaitable<std::expected<void, EnrollError>> enroll(DaemonPtr daemon, store::ServerEndpoint endpoint,
                                                                std::string code,
                                                                std::optional<std::string> organization) {
  // The key's secret is wiped when the last copy goes, whatever the outcome.
  auto identity = std::make_shared<const common::SigningKey>(common::SigningKey::generate());
  link::Registration registration;
  registration.name = point_name(*daemon, snapshot_state(*daemon));
  registration.code = std::move(code);
  registration.organization = std::move(organization);

  auto welcome = co_await link::register_point(daemon->net_config, endpoint, identity, std::move(registration),
                                               daemon->config.link_limits);
  if (!welcome) co_return std::unexpected(EnrollError{welcome.error()});

  std::shared_ptr<link::Link> old;
  {
    std::lock_guard lock(daemon->link_mutex);
    old = std::move(daemon->link);
    daemon->link.reset();
  }
  // `old` kept the link alive past the locked block, so this reset can be the one that destroys
  // it.
  old.reset();  // outside the lock: stopping a link takes its own locks
  daemon->changed.notify();

  auto saved = daemon->state->save_enrollment(endpoint, *identity, welcome->me.id, welcome->organization);
  // A failed save returns with the old link already gone and no new one started here.
  if (!saved) co_return std::unexpected(EnrollError{saved.error()});
  // Must follow the save, because refresh_link reads the identity from the state.
  refresh_link(*daemon);
  co_return std::expected<void, EnrollError>{};
}

}  // namespace orvel::core::daemon
