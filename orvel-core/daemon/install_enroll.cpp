// Enrollment from the settings an installer left: tried at every start until the Point is
// enrolled, the server refuses definitely, or the settings are gone.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel-core/daemon/enroll.hpp"
#include "orvel-core/log.hpp"
#include "orvel-core/daemon/log_target.hpp"

namespace orvel::core::daemon {

boost::asio::awaitable<void> enroll_from_setup(DaemonPtr daemon) {
  for (;;) {
    if (snapshot_state(*daemon).enrolled()) co_return;
    auto setup = daemon->platform->read_install_setup();
    if (!setup) co_return;
    store::ServerEndpoint endpoint{setup->host, setup->port, setup->plaintext};

    auto enrolled = co_await enroll(daemon, endpoint, setup->code, setup->organization);
    if (enrolled) {
      log::info(kTarget, "enrolled with the code supplied at install time");
      daemon->platform->forget_enroll_code();
      co_return;
    }
    const auto* link_error = enrolled.error().link();
    // Only a server that could not be reached is worth another try: after a welcome that could
    // not be saved, a retry would use the code again and leave a second Point on the server.
    if (link_error && link_error->kind() == link::LinkError::Kind::Net) {
      log::warn(kTarget, "install-time enrollment: {}; will retry", link_error->text());
      auto executor = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer timer(executor, daemon->config.enroll_retry);
      boost::system::error_code ec;
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;  // aborted at shutdown
      continue;
    }
    auto text = enrolled.error().text();
    log::error(kTarget, "install-time enrollment failed: {}", text);
    daemon->platform->forget_enroll_code();
    (void)daemon->state->record_enroll_error(std::move(text), endpoint);
    co_return;
  }
}

}  // namespace orvel::core::daemon
