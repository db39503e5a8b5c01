// Internal state of the QUIC engine on ngtcp2 with GnuTLS, shared by its endpoint, connection,
// stream and sending parts; for those files only (it carries the library headers).
// One mutex per endpoint guards the socket, every connection and every stream; library callbacks
// run under it. A waiting operation clears its notifier and checks its condition under the lock,
// then waits on the notifier outside it; every state change signals under the lock, so no signal
// is lost in between.
#pragma once

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "orvel-core/async/notify.hpp"
#include "orvel-core/direct/quic.hpp"
#include "orvel-core/direct/tls.hpp"

namespace orvel::core::direct {

namespace asio = boost::asio;
using asio::ip::udp;

inline constexpr std::string_view kLog = "orvel_core::direct";
inline constexpr std::size_t kCidLen = 16;
inline constexpr std::size_t kMaxPacket = 1500;
inline constexpr std::size_t kMaxPendingAccept = 16;
inline constexpr std::size_t kReceiveBatch = 64;  // packets read before acknowledging them
inline constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Packets of one connection leave in batches through one segmented send, and arrive coalesced:
// the per-packet system call, not the cipher, is what limits a QUIC connection here.
inline constexpr std::size_t kMaxSegments = 64;
inline constexpr std::size_t kMaxBatch = 65507;  // largest UDP payload
// A write waits while this much of its stream is still unsent, so that a small message queues
// behind little more than one bulk message; the send window still bounds what is kept for
// retransmission.
inline constexpr std::uint64_t kUnsentLowWater = 64 * 1024;
// What a connection keeps (unacknowledged and unsent) before a write waits: twice its congestion
// window, at least kAheadFloor, at most the send window. On a slow link the bytes ahead of the
// window would otherwise wait here, unseen by the writer, for seconds.
inline constexpr std::uint64_t kAheadFloor = 32 * 1024;
// Received stream data is taken into chunks of this size, kept for reuse once read: at most
// kRxSpare of them per connection.
inline constexpr std::size_t kRxChunk = 64 * 1024;
inline constexpr std::size_t kRxSpare = 32;
// Longest gap between probes once one has gone unanswered (see on_timer).
inline constexpr ngtcp2_duration kProbeGap = 250 * NGTCP2_MILLISECONDS;
// Application error code of a peer stream that nobody will accept.
inline constexpr std::uint64_t kStreamRefused = 1;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

inline Clock::time_point from_ts(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

inline std::string key_of(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

inline void random_bytes(std::uint8_t* out, std::size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, out, len); }

struct Sockaddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  static Sockaddr of(const udp::endpoint& ep) {
    Sockaddr s;
    std::memcpy(&s.storage, ep.data(), ep.size());
    s.len = static_cast<socklen_t>(ep.size());
    return s;
  }
  udp::endpoint endpoint() const {
    udp::endpoint ep;
    std::memcpy(ep.data(), &storage, len);
    ep.resize(len);
    return ep;
  }
};

std::string close_error_text(const ngtcp2_connection_close_error& e);

struct EndpointCore;

struct StreamState {
  std::int64_t id = -1;
  bool local = false;
  // receiving half
  std::deque<Bytes> rx;
  std::size_t rx_pos = 0;  // into rx.front()
  std::uint64_t rx_buffered = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_stopped = false;
  async::Notifier read_signal;
  // sending half: bytes stay queued until acknowledged
  std::deque<Bytes> tx;
  std::uint64_t tx_base = 0;   // stream offset of tx.front()[0]
  std::uint64_t tx_total = 0;  // end offset of everything queued
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_acked = 0;
  std::size_t cur_chunk = 0, cur_pos = 0;  // position of tx_sent
  bool fin_wanted = false, fin_sent = false, fin_acked = false;
  bool tx_failed = false;
  bool closed = false;
  async::Notifier write_signal, fin_signal;

  bool has_tx() const { return !tx_failed && !closed && (tx_sent < tx_total || (fin_wanted && !fin_sent)); }
};

enum class ConnPhase { Handshaking, Open, Closing, Draining, Dead };

struct ConnState {
  EndpointCore* core = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  std::string alpn_wanted;
  QuicSettings transport;
  ConnPhase phase = ConnPhase::Handshaking;
  bool handshake_done = false;
  std::optional<IoError> error;
  std::string callback_error;  // set by a callback that fails the connection
  std::vector<std::string> cids;
  Sockaddr remote;
  SocketAddress remote_addr;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::uint64_t retained = 0;
  std::uint64_t owed_credit = 0;
  std::uint64_t owed_streams = 0;
  std::uint64_t rx_unflushed = 0;  // credit given by reads since the last flush
  std::vector<Bytes> rx_spare;      // read chunks, emptied, for the next stream data
  bool refuse_streams = false;
  std::vector<std::int64_t> to_refuse;  // peer streams reset once the packet is read
  std::int64_t rr_last = -1;  // stream served last, for round robin
  Bytes close_packet;
  Bytes blocked_packet;  // waits for room in the socket's send buffer (one batch)
  std::size_t blocked_segment = 0;
  Sockaddr blocked_to;
  std::unique_ptr<asio::steady_timer> timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  std::uint64_t timer_gen = 0;
  bool owned = false;
  // The library's last probe, sent again on our own timer while it goes unanswered.
  bool capture_probe = false;
  Bytes probe_packet;
  Sockaddr probe_to;
  ngtcp2_tstamp probe_repeated = 0;
  async::Notifier handshake_signal, accept_signal, closed_signal;
  std::uint64_t peer_bidi = 0, peer_uni = 0;

  bool alive() const { return phase == ConnPhase::Handshaking || phase == ConnPhase::Open; }
  ~ConnState() {  // a runtime torn down mid-connection
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

struct EndpointCore : std::enable_shared_from_this<EndpointCore> {
  explicit EndpointCore(asio::any_io_executor ex) : executor(ex), socket(ex) {}

  std::mutex mutex;
  asio::any_io_executor executor;
  udp::socket socket;
  Sockaddr local;
  SocketAddress local_addr;
  std::shared_ptr<const ServerConfig> server;
  std::shared_ptr<const ClientConfig> client;
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid;
  std::vector<std::shared_ptr<ConnState>> conns;
  std::deque<std::shared_ptr<ConnState>> pending_accept;
  async::Notifier accept_signal;
  bool closed = false;
  bool accepting = true;
  bool write_wait = false;
  bool gso = true;  // cleared when the kernel refuses segmented sends
  std::array<std::uint8_t, 32> reset_secret{};

  // all under the lock
  void start_receive();
  void on_readable();
  void on_datagram(std::uint8_t* data, std::size_t len, const Sockaddr& from, std::vector<ConnState*>& touched);
  std::shared_ptr<ConnState> accept_new(const std::uint8_t* data, std::size_t len, const Sockaddr& from);
  void read_packet(ConnState& c, const std::uint8_t* data, std::size_t len, const Sockaddr& from);
  void flush(ConnState& c);
  bool send_packet(ConnState& c, const std::uint8_t* data, std::size_t len, const Sockaddr& to) {
    return send_batch(c, data, len, len, to);
  }
  bool send_batch(ConnState& c, const std::uint8_t* data, std::size_t len, std::size_t segment, const Sockaddr& to);
  int send_now(const std::uint8_t* data, std::size_t len, std::size_t segment, const Sockaddr& to);
  void wait_writable();
  void arm_timer(ConnState& c);
  void on_timer(ConnState& c);
  void fail(ConnState& c, int liberr, std::string text);
  void close_app(ConnState& c, std::uint64_t code, std::string_view reason, std::string text);
  void leave(ConnState& c, ConnPhase phase, std::string text);
  void bury(ConnState& c);
  void wake_all(ConnState& c);
  void apply_owed(ConnState& c);
  void shutdown();
  std::shared_ptr<ConnState> find(ConnState* c);
};

struct EndpointOwner {
  std::shared_ptr<EndpointCore> core;
  ~EndpointOwner() { core->shutdown(); }
};

struct ConnOwner {
  std::shared_ptr<EndpointOwner> endpoint;
  std::shared_ptr<ConnState> state;
  ~ConnOwner() {
    std::lock_guard lk(endpoint->core->mutex);
    if (state->alive()) endpoint->core->close_app(*state, 0, {}, "closed locally");
  }
};

// Waits for a signal; false at the deadline or when the wait is cancelled.
Task<bool> wait_signal(async::Notifier signal, std::optional<Clock::time_point> deadline);

inline ConnState* conn_of(void* user_data) { return static_cast<ConnState*>(user_data); }

inline StreamState* stream_of(ConnState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

// Drops what the stream still holds for sending.
void release_tx(ConnState& c, StreamState& s);
// How much a connection may keep before a write waits (kAheadFloor).
std::uint64_t ahead_limit(const ConnState& c);
// Appends received stream data to the stream's chunks; gives a read chunk back for reuse.
void append_rx(ConnState& c, StreamState& s, const std::uint8_t* data, std::size_t len);
void recycle_rx(ConnState& c, Bytes chunk);
ngtcp2_callbacks make_callbacks(bool server);
void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const QuicSettings& t);
// Builds the TLS session of a new connection.
int setup_tls(ConnState& c, bool server, gnutls_certificate_credentials_t cred, const std::string& priority,
              std::string_view server_name);

}  // namespace orvel::core::direct
