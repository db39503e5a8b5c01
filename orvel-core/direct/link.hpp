// The direct link between two Points: address probing, hole punching, QUIC connection attempts
// and the sealed greeting that proves the peer holds the session's keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/cipher.hpp"
#include "common/crypto.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/direct/quic.hpp"
#include "orvel-core/direct/udp.hpp"

namespace orvel::core::direct {

using common::CipherState;
using common::CryptoError;
using common::Key32;

inline constexpr std::uint32_t kMaxFramePayload = 8 * 1024 * 1024 + 64;
inline constexpr std::string_view kPunchDatagram = "orvel-punch";
inline constexpr std::size_t kMaxUsableCandidates = 8;

struct DirectParams {
  std::string host;
  std::uint64_t session_id = 0;
  std::array<std::uint8_t, 32> relay_token{};
  std::optional<std::uint16_t> udp_port;
};

// Controller-to-target key first; the controller seals with it, the target opens with it.
struct DirectKeys {
  Key32 c2t;
  Key32 t2c;
};

// Limits and repetitions; tests shorten them.
struct DirectConfig {
  int probe_attempts = 4;
  std::chrono::milliseconds probe_wait{350};
  std::chrono::milliseconds resolve_limit{5000};
  std::chrono::milliseconds answer_wait{15000};
  std::chrono::milliseconds connect_limit{10000};
  std::chrono::milliseconds accept_limit{10000};
  // Incoming connections the responder serves at once: a silent one cannot hold the peer out.
  std::size_t concurrent_accepts = 4;
  int punch_repetitions = 24;
  std::chrono::milliseconds punch_pause{250};
  SocketAddress fallback_route = SocketAddress::ipv4({192, 0, 2, 1}, 9);
};

struct DirectLink {
  RecvStream recv;
  SocketAddress peer;
  SendStream send;
  Connection connection;
  Endpoint endpoint;
  CipherState send_state;
  CipherState recv_state;
};

struct DirectEvent {
  struct Candidates {
    std::vector<SocketAddress> addresses;
  };
  struct Established {
    std::unique_ptr<DirectLink> link;
  };
  struct Failed {
    std::string reason;
  };
  std::variant<Candidates, Established, Failed> value;
};

using AnswerSender = async::Sender<std::vector<SocketAddress>>;

IoError crypto_io_error(CryptoError error);

struct Gathered {
  UdpSocket socket;
  std::vector<SocketAddress> candidates;  // reflexive first, then local; each with the socket's port
};
Task<IoResult<Gathered>> gather_candidates(std::shared_ptr<const DirectParams> params,
                                          std::shared_ptr<const DirectConfig> config);

std::vector<SocketAddress> usable_candidates(const std::vector<SocketAddress>& addresses);

// Controller: gathers, reports Candidates, waits for the answer on the returned sender,
// connects; the last event is Established or Failed.
AnswerSender spawn_initiator(boost::asio::any_io_executor executor, DirectParams params, const DirectKeys& keys,
                             async::Sender<DirectEvent> events, DirectConfig config = {});
// Target: answers an offer with its Candidates, punches and accepts.
void spawn_responder(boost::asio::any_io_executor executor, DirectParams params, std::vector<SocketAddress> offered,
                     const DirectKeys& keys, async::Sender<DirectEvent> events, DirectConfig config = {});

// Sends the punch datagram to every address, `repetitions` times, until `stop` is set.
Task<void> punch(std::shared_ptr<UdpSocket> socket, std::vector<SocketAddress> addresses,
                 std::shared_ptr<const DirectConfig> config, std::shared_ptr<std::atomic<bool>> stop);

Task<IoResult<DirectLink>> connect_direct(Endpoint endpoint, std::vector<SocketAddress> addresses,
                                          std::shared_ptr<const DirectKeys> keys, Clock::time_point deadline);
// Serves up to `at_once` incoming connections together; the first to prove itself with the
// greeting claims the win before it is answered, so only the winner is ever answered and the
// others are closed unanswered. The endpoint accepts nothing more afterwards.
Task<IoResult<DirectLink>> accept_direct(Endpoint endpoint, std::shared_ptr<const DirectKeys> keys,
                                         Clock::time_point deadline,
                                         std::size_t at_once = DirectConfig{}.concurrent_accepts);

Task<IoResult<Bytes>> read_frame(RecvStream& stream, std::optional<Clock::time_point> deadline = std::nullopt);
Task<IoResult<void>> write_frame(SendStream& stream, ByteView payload);

}  // namespace orvel::core::direct
