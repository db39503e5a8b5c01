// The session transport: sealed session messages over the relay, moved onto a direct QUIC link
// when one is found and back to the relay when it is lost.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include "common/crypto.hpp"
#include "common/session.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/async/notify.hpp"
#include "orvel-core/direct/link.hpp"
#include "orvel-core/net/net.hpp"

namespace orvel::core::transport {

using common::SessionMessage;

struct TransportEvent {
  struct Message {
    SessionMessage message;
  };
  // This side's outgoing traffic now runs over the direct link (true) or the relay again.
  struct Direct {
    bool active = false;
  };
  std::variant<Message, Direct> value;
};

struct TransportConfig {
  std::chrono::milliseconds keep_alive{25000};
  std::chrono::milliseconds end_grace{2000};
  direct::DirectConfig direct;
};

class Transport {
 public:
  async::Sender<SessionMessage> outbound;   // capacity 2
  async::Receiver<TransportEvent> inbound;  // capacity 2
  async::Notifier leave_direct;

  // Right after the handshake; never fails. `keys` (c2t then t2c) is wiped before returning.
  // Runs on the relay socket's executor (a strand on a multi-threaded runtime).
  static Transport start(net::ServerSocket relay, std::span<std::uint8_t, 64> keys, bool is_target,
                         std::optional<direct::DirectParams> direct, TransportConfig config = {});

  // Once `inbound` has closed: whether it ended because nothing came from the peer for three
  // keep-alive periods.
  bool peer_fell_silent() const { return fell_silent_ && fell_silent_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> fell_silent_;
};

// The per-direction keys of the direct link, derived from the relay keys.
direct::DirectKeys derive_direct_keys(const common::Key32& c2t, const common::Key32& t2c);

}  // namespace orvel::core::transport
