// The controlled side of one incoming session, from the joined relay to its end: the lock-out,
// the target handshake and the admission, then the routing of every message between the
// controller, the agent, the file worker and the shared drive.
#pragma once

#include <cstdint>
#include <memory>

#include "common/crypto.hpp"
#include "orvel-core/async/notify.hpp"
#include "orvel-core/daemon/daemon.hpp"
#include "orvel-core/net/net.hpp"
#include "orvel-core/store/state.hpp"

namespace orvel::core::peer {

struct IncomingContext {
  daemon::DaemonPtr daemon;
  link::IncomingSession request;
  store::State state;  // as it was when the request was accepted
  std::shared_ptr<const common::SigningKey> identity;
  bool busy = false;
  async::Notifier end;  // the one the active record holds
};

boost::asio::awaitable<void> serve_session(net::ServerSocket relay, IncomingContext& context,
                                           direct::DirectParams direct);

}  // namespace orvel::core::peer
