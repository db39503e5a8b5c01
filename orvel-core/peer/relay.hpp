// Relay join, the handshake messages on the joined socket, and the lock-out of controllers
// after wrong passwords.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/handshake.hpp"
#include "common/peer_handshake.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/ipc/envelope.hpp"
#include "orvel-core/net/net.hpp"

namespace orvel::core::peer {

using net::ConnectionError;
using net::ServerSocket;
template <class T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kRelayPath = "/orvel/v1/relay";
inline constexpr std::size_t kMaxRelayMessage = 8 * 1024 * 1024;

class PeerError {
 public:
  struct Net {
    ConnectionError error;
  };
  struct Handshake {
    common::HandshakeError error;
  };
  struct Timeout {};
  struct Decrypt {};
  using Value = std::variant<Net, Handshake, Timeout, Decrypt>;

  PeerError(Value v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Value value;

  std::string text() const;
  explicit operator std::string() && { return text(); }
};

template <class T>
using PeerResult = std::expected<T, PeerError>;

// The first message on the relay: {"session_id":N,"token":"<base64>"}.
std::string join_text(std::uint64_t session_id, const std::array<std::uint8_t, 32>& token);

Task<PeerResult<ServerSocket>> join_relay(net::NetConfig config, net::ServerEndpoint endpoint, std::uint64_t session_id,
                                          std::array<std::uint8_t, 32> token);
Task<PeerResult<common::HandshakeMessage>> recv_handshake(ServerSocket& socket, std::chrono::milliseconds limit);
Task<PeerResult<void>> send_handshake(ServerSocket& socket, const common::HandshakeMessage& message);

// Declared apart so that the choice is default-constructible.
namespace viewer_choice {
struct Chosen {
  common::AuthMode method = common::AuthMode::Open;
  std::optional<std::string> password;
};
struct ViewerGone {};
struct TimedOut {};
}  // namespace viewer_choice

struct ViewerChoice {
  using Chosen = viewer_choice::Chosen;
  using ViewerGone = viewer_choice::ViewerGone;
  using TimedOut = viewer_choice::TimedOut;
  std::variant<Chosen, ViewerGone, TimedOut> value;
};

inline constexpr std::chrono::seconds kViewerChoiceLimit{150};

// The viewer's method and password; its session messages meanwhile are discarded.
Task<ViewerChoice> wait_viewer_choice(async::Receiver<ipc::ViewerToService>& viewer,
                                      std::chrono::milliseconds limit = kViewerChoiceLimit);

struct LockoutConfig {
  std::uint32_t threshold = 5;
  std::chrono::seconds duration{300};
};

// Wrong-password counts per controller Point ID, in memory only.
class FailureLockout {
 public:
  explicit FailureLockout(LockoutConfig config = {}) : config_(config) {}

  // Seconds left of a lock (rounded down, at least 1); none when not locked.
  std::optional<std::uint32_t> locked_for(std::uint32_t id);
  // Attempts left; 0 means the controller is now locked.
  std::uint32_t record_failure(std::uint32_t id);
  void clear(std::uint32_t id);

 private:
  struct Attempts {
    std::uint32_t failures = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until;
  };
  LockoutConfig config_;
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, Attempts> table_;
};

}  // namespace orvel::core::peer
