// The update scheduler as the run loop starts it.
#include <boost/asio/this_coro.hpp>

#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/update/scheduler.hpp"

namespace orvel::core::daemon {
boost::asio::awaitable<void> update_loop(DaemonPtr daemon) { return update::update_loop(std::move(daemon)); }

}  // namespace orvel::core::daemon
