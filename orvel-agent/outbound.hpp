// The agent's one way to the service: a queue of capacity 2 that its threads share.
#pragma once

#include <utility>

#include "orvel-core/async/channel.hpp"
#include "orvel-core/ipc/envelope.hpp"

namespace orvel::agent {

using AgentToService = core::ipc::AgentToService;
using Outbound = core::async::Sender<AgentToService>;
inline constexpr std::size_t kOutboundCapacity = 2;

// Waits for room; false once the queue is closed.
inline bool send_waiting(Outbound& out, AgentToService message) {
  return out.blocking_send(std::move(message)).has_value();
}
inline bool send_waiting(Outbound& out, common::SessionMessage message) {
  return send_waiting(out, AgentToService(AgentToService::Session{std::move(message)}));
}
// Dropped when the queue is full or closed.
inline void offer(Outbound& out, AgentToService message) { (void)out.try_send(std::move(message)); }

}  // namespace orvel::agent
