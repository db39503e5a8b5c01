// The controlling side of a session: a local viewer on its pipe, the relay, the controller's
// handshake with the viewer's choice of method, then session messages both ways until either
// side ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/crypto.hpp"
#include "orvel-core/direct/link.hpp"
#include "orvel-core/ipc/pipe.hpp"
#include "orvel-core/link/link.hpp"
#include "orvel-core/net/net.hpp"
#include "orvel-core/peer/viewer_choice.hpp"
#include "orvel-core/transport/transport.hpp"

namespace orvel::core::peer {

struct OutgoingConfig {
  std::chrono::milliseconds viewer_connect{15000};
  std::chrono::milliseconds offer_limit{30000};  // the target's first reply
  std::chrono::milliseconds reply_limit{90000};  // each later handshake message
  std::chrono::milliseconds choice_limit{kViewerChoiceLimit};
  // A viewer that stops reading cannot hold the session's end (and the update that waits for
  // it) beyond this: its pipe is then closed with whatever was still queued.
  std::chrono::milliseconds drain_limit{10000};
  transport::TransportConfig transport;
};

// What the controlling Point brings to one session.
struct OutgoingSession {
  net::NetConfig net;
  net::ServerEndpoint server;
  std::uint32_t own_id = 0;
  std::shared_ptr<const common::SigningKey> identity;
  link::ConnectReady ready;
  // The direct-link parameters, asked for once the relay is joined.
  std::function<direct::DirectParams()> direct;
  // Held while the session waits for its viewer: let go once the viewer is there, or once the
  // other Point has been let go after the viewer never came.
  std::shared_ptr<void> pending;
};

// Serves one viewer pipe from the viewer's connection to the pipe's close. Only `requester`'s
// user is served. Runs on a strand; returns once the viewer has been told the outcome.
Task<void> run_outgoing_session(ipc::LocalListener listener, ipc::PipeClient requester, OutgoingSession session,
                                OutgoingConfig config = {});

// Session messages that belong to the transport and never come from a viewer.
bool transport_only(const common::SessionMessage& message);

}  // namespace orvel::core::peer
