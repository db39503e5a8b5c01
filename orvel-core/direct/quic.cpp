// QUIC engine on ngtcp2 with GnuTLS. One mutex per endpoint guards the socket, every connection
// and every stream; library callbacks run under it. A waiting operation clears its notifier and
// checks its condition under the lock, then waits on the notifier outside it; every state change
// signals under the lock, so no signal is lost in between.
#include "orvel-core/direct/quic.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orvel-core/async/notify.hpp"
#include "orvel-core/direct/addr.hpp"
#include "orvel-core/direct/tls.hpp"
#include "orvel-core/direct/udp.hpp"
#include "orvel-core/log.hpp"

namespace orvel::core::direct {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Log tag handed to log::debug when the TLS session of an incoming connection cannot be set up.
constexpr std::string_view kLog = "orvel_core::direct";
// Short-header packets do not carry the length of their connection id, so on_datagram has to
// assume one. The ids this endpoint picks for itself in accept_new and connect therefore use
// exactly this length; with another length, lookups in by_cid would miss.
constexpr std::size_t kCidLen = 16;
constexpr std::size_t kMaxPacket = 1500;
// Counts live connections that nobody has taken through accept yet. With 16 waiting, a first
// packet from a new peer is dropped without an answer, so the peer can retry later.
constexpr std::size_t kMaxPendingAccept = 16;
constexpr std::size_t kReceiveBatch = 64;  // packets read before acknowledging them
// Requested for both directions in bind. The kernel may grant less, and the setsockopt results are
// ignored because a smaller buffer costs throughput but not correctness.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Packets of one connection leave in batches through one segmented send, and arrive coalesced:
// the per-packet system call, not the cipher, is what limits a QUIC connection here.
constexpr std::size_t kMaxSegments = 64;
// 65535 bytes of IPv4 packet less 20 of IP header and 8 of UDP header.
constexpr std::size_t kMaxBatch = 65507;  // largest UDP payload
// A write waits while this much of its stream is still unsent, so that a small message queues
// behind little more than one bulk message; the send window still bounds what is kept for
// retransmission.
constexpr std::uint64_t kUnsentLowWater = 64 * 1024;
// Application error code of a peer stream that nobody will accept.
constexpr std::uint64_t kStreamRefused = 1;

// ngtcp2 sees time as a plain nanosecond count. It is counted from Clock's epoch so that an expiry
// computed by the library can go back through from_ts into the connection's timer; both functions
// must stay on the same clock.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Must not be given UINT64_MAX, which ngtcp2 uses for "no expiry": as signed nanoseconds it
// becomes -1 and would lie in the past. arm_timer returns before converting that value.
Clock::time_point from_ts(ngtcp2_tstamp ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// Copies by length, so connection ids containing zero bytes stay distinct map keys.
std::string key_of(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void random_bytes(std::uint8_t* out, std::size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, out, len); }

// The raw address form that recvmsg, sendmsg and ngtcp2 paths take. `len` tells how much of
// `storage` is in use, since IPv4 and IPv6 addresses differ in size.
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

// Turns the peer's close frame into the text kept as the connection's error. Transport codes 0x100
// to 0x1ff carry a TLS alert in the low byte: 0x128 gives alert 0x28, which is 40, the handshake
// failure alert.
std::string close_error_text(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return reason.empty() ? fmt::format("closed by peer: {}", e.error_code)
                            : fmt::format("closed by peer: {} ({})", e.error_code, reason);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "timed out";
    default:
      if (e.error_code >= 0x100 && e.error_code <= 0x1ff) {
        const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(e.error_code - 0x100));
        return fmt::format("aborted by peer: the cryptographic handshake failed: {}", alert ? alert : "unknown alert");
      }
      return reason.empty() ? fmt::format("aborted by peer: transport error {:#x}", e.error_code)
                            : fmt::format("aborted by peer: transport error {:#x} ({})", e.error_code, reason);
  }
}

}  // namespace

struct EndpointCore;

// One stream, shared between the connection's map, the incoming queue and the stream handles. It
// can outlive its place in the map: cb_stream_close removes it there, while a handle may still
// read what is buffered. All fields are guarded by the endpoint's mutex.
struct StreamState {
  std::int64_t id = -1;
  bool local = false;
  // receiving half
  std::deque<Bytes> rx;
  // A read may end in the middle of a chunk; the next one continues from here.
  std::size_t rx_pos = 0;  // into rx.front()
  // Received bytes not yet read. They still occupy the connection's receive window, so whoever
  // discards them must add this amount to owed_credit or the window shrinks for good.
  std::uint64_t rx_buffered = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_stopped = false;
  async::Notifier read_signal;
  // sending half: bytes stay queued until acknowledged
  std::deque<Bytes> tx;
  // Together with the sizes of the queued chunks this maps stream offsets to chunks. It moves
  // forward when cb_acked drops a whole chunk, not on a partial acknowledgement.
  std::uint64_t tx_base = 0;   // stream offset of tx.front()[0]
  std::uint64_t tx_total = 0;  // end offset of everything queued
  std::uint64_t tx_sent = 0;
  std::uint64_t tx_acked = 0;
  // An index into tx and an offset in that chunk. cb_acked lowers the index whenever it pops the
  // front chunk, so that it keeps naming the same chunk.
  std::size_t cur_chunk = 0, cur_pos = 0;  // position of tx_sent
  bool fin_wanted = false, fin_sent = false, fin_acked = false;
  bool tx_failed = false;
  bool closed = false;
  async::Notifier write_signal, fin_signal;

  // True for a bare end of stream as well: with tx_sent equal to tx_total and finish already
  // called, one more frame is needed to carry the FIN.
  bool has_tx() const { return !tx_failed && !closed && (tx_sent < tx_total || (fin_wanted && !fin_sent)); }
};

// Phases move forward. Handshaking and Open own the library and TLS objects. Closing answers late
// packets with the stored close packet, Draining swallows them silently, and Dead means that bury
// has removed the connection from the endpoint.
enum class ConnPhase { Handshaking, Open, Closing, Draining, Dead };

struct ConnState {
  // A plain pointer, because the endpoint holds its connections by shared_ptr and an owning
  // pointer back would form a cycle. Handles keep the core alive through ConnOwner, and timer
  // handlers capture it themselves.
  EndpointCore* core = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  std::string alpn_wanted;
  QuicSettings transport;
  ConnPhase phase = ConnPhase::Handshaking;
  bool handshake_done = false;
  // Set once by leave, where the first reason wins. Waiting operations take its presence as the
  // sign that the connection is over.
  std::optional<IoError> error;
  std::string callback_error;  // set by a callback that fails the connection
  // The keys under which by_cid holds this connection. Both must change together, because bury
  // uses this list to clear the map.
  std::vector<std::string> cids;
  Sockaddr remote;
  SocketAddress remote_addr;
  std::map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> incoming;
  // Bytes queued on all streams and not yet acknowledged. write_all compares the sum with the send
  // window, so every path that drops queued data has to subtract it here.
  std::uint64_t retained = 0;
  // Connection window credit gathered while packets are read and handed to the library by
  // apply_owed, so that one window update can cover a whole batch.
  std::uint64_t owed_credit = 0;
  std::uint64_t owed_streams = 0;
  bool refuse_streams = false;
  std::vector<std::int64_t> to_refuse;  // peer streams reset once the packet is read
  std::int64_t rr_last = -1;  // stream served last, for round robin
  Bytes close_packet;
  Bytes blocked_packet;  // waits for room in the socket's send buffer (one batch)
  std::size_t blocked_segment = 0;
  Sockaddr blocked_to;
  std::unique_ptr<asio::steady_timer> timer;
  // The expiry the timer is currently set for, with UINT64_MAX for none; arm_timer uses it to skip
  // needless rearming.
  ngtcp2_tstamp armed = UINT64_MAX;
  // Cancelling a timer cannot recall a handler that is already queued with success. Each handler
  // carries the generation it was armed with and does nothing once the number has moved on.
  std::uint64_t timer_gen = 0;
  bool owned = false;
  async::Notifier handshake_signal, accept_signal, closed_signal;
  std::uint64_t peer_bidi = 0, peer_uni = 0;

  // The condition for touching `conn` and `tls`: leave frees both and sets them to null in the
  // same step in which it ends the live phases.
  bool alive() const { return phase == ConnPhase::Handshaking || phase == ConnPhase::Open; }
  ~ConnState() {  // a runtime torn down mid-connection
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

// State behind an endpoint handle. Pending socket waits and timers hold it through
// shared_from_this, so its own destructor cannot be what stops them; EndpointOwner does that by
// calling shutdown.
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
  // Set while a writability wait is outstanding, so that several blocked connections share one
  // wait.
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

// The last handle to go closes the endpoint. Shutdown closes the socket, which completes the
// pending waits with an error, and they then let go of the core.
struct EndpointOwner {
  std::shared_ptr<EndpointCore> core;
  ~EndpointOwner() { core->shutdown(); }
};

// Shared by a connection handle and its stream handles. Dropping the last one closes a live
// connection with code 0. It holds the endpoint too, so the socket stays open while a connection
// is in use.
struct ConnOwner {
  std::shared_ptr<EndpointOwner> endpoint;
  std::shared_ptr<ConnState> state;
  // Takes the endpoint's mutex, which is not recursive, so the last reference must not be released
  // by code that already holds the lock. The guard ends with this body, before the members are
  // destroyed, which lets EndpointOwner lock again for its shutdown.
  ~ConnOwner() {
    std::lock_guard lk(endpoint->core->mutex);
    if (state->alive()) endpoint->core->close_app(*state, 0, {}, "closed locally");
  }
};

namespace {

// Waits for a signal; false at the deadline or when the wait is cancelled.
Task<bool> wait_signal(async::Notifier signal, std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    bool woken = co_await signal.wait();
    co_return woken;
  }
  bool woken = co_await signal.wait_within(*deadline - Clock::now());
  co_return woken;
}

ConnState* conn_of(void* user_data) { return static_cast<ConnState*>(user_data); }

StreamState* stream_of(ConnState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second.get();
}

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// Called when ngtcp2 needs a further id for the peer to address us by. The id is entered into
// by_cid at once, as the peer may use it in its next packet. The connection must already be in
// `conns`, or find returns null and the callback fails.
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
  auto& c = *conn_of(ud);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c.core->reset_secret.data(), c.core->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  auto key = key_of(cid->data, cid->datalen);
  auto self = c.core->find(&c);
  if (!self) return NGTCP2_ERR_CALLBACK_FAILURE;
  c.core->by_cid[key] = self;
  c.cids.push_back(key);
  return 0;
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto& c = *conn_of(ud);
  auto key = key_of(cid->data, cid->datalen);
  c.core->by_cid.erase(key);
  std::erase(c.cids, key);
  return 0;
}

// Opens the connection after checking the negotiated protocol. ngtcp2 reports a failing callback
// just as a generic code, so the readable reason goes through callback_error, from where
// read_packet passes it to fail. Closing here directly would delete the library object while it is
// still on the call stack.
int cb_handshake_completed(ngtcp2_conn* conn, void* ud) {
  auto& c = *conn_of(ud);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c.tls, &proto) != 0 ||
      std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) != c.alpn_wanted) {
    c.callback_error = "the peer does not speak the direct-link protocol (ALPN)";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c.handshake_done = true;
  c.phase = ConnPhase::Open;
  if (auto* p = ngtcp2_conn_get_remote_transport_params(conn)) {
    c.peer_bidi = p->initial_max_streams_bidi;
    c.peer_uni = p->initial_max_streams_uni;
  }
  c.handshake_signal.notify();
  return 0;
}

// Queues a stream opened by the peer for accept_bi. After refuse_streams it gets no StreamState;
// its id is noted and apply_owed shuts it down once the packet has been read.
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto& c = *conn_of(ud);
  if (c.streams.contains(id)) return 0;
  if (c.refuse_streams) {
    c.to_refuse.push_back(id);  // its data only returns window credit
    return 0;
  }
  auto s = std::make_shared<StreamState>();
  s->id = id;
  c.streams[id] = s;
  c.incoming.push_back(s);
  c.accept_signal.notify();
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t len, void* ud, void*) {
  auto& c = *conn_of(ud);
  auto* s = stream_of(c, id);
  // Credit goes back for the connection but not for the stream. If 1200 bytes arrive for a refused
  // stream, other streams regain those 1200 bytes, while the refused one is given no new room.
  if (!s || s->rx_stopped) {
    c.owed_credit += len;  // nobody reads it; keep the connection window open
    return 0;
  }
  if (len) {
    s->rx.emplace_back(data, data + len);
    s->rx_buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->read_signal.notify();
  return 0;
}

// Discards everything still queued and takes its unacknowledged part out of `retained`. A second
// call subtracts nothing, since tx_acked then equals tx_total; cb_stream_close and leave may
// therefore follow an earlier release.
void release_tx(ConnState& c, StreamState& s) {
  c.retained -= s.tx_total - s.tx_acked;
  s.tx_acked = s.tx_total;
  s.tx.clear();
  s.cur_chunk = s.cur_pos = 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto& c = *conn_of(ud);
  auto* s = stream_of(c, id);
  if (!s) return 0;
  std::uint64_t upto = offset + len;
  // With chunks of 1000 and 500 bytes, an acknowledgement up to 1200 subtracts 1200 from
  // `retained` and drops the first chunk, so tx_base becomes 1000. The second chunk ends at 1500
  // and stays whole until that offset is acknowledged.
  if (upto > s->tx_acked) {
    c.retained -= upto - s->tx_acked;
    s->tx_acked = upto;
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
      s->tx_base += s->tx.front().size();
      s->tx.pop_front();
      if (s->cur_chunk > 0) --s->cur_chunk;
    }
  }
  if (s->fin_sent && s->tx_acked >= s->tx_total) {
    s->fin_acked = true;
    s->fin_signal.notify();
  }
  for (auto& [_, other] : c.streams) other->write_signal.notify();  // the shared send window opened
  return 0;
}

// Ends the stream in the library's view. A sender whose FIN was not acknowledged sees a failure,
// while received chunks stay readable through any handle still holding the state.
int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto& c = *conn_of(ud);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  auto& s = *it->second;
  s.closed = true;
  if (!s.fin_acked) s.tx_failed = true;
  release_tx(c, s);
  s.read_signal.notify();
  s.write_signal.notify();
  s.fin_signal.notify();
  // A closed peer stream lets the peer open another one; apply_owed announces it. After
  // refuse_streams nothing is returned, so the peer's stream limit stops growing.
  if (!s.local && !c.refuse_streams) ++c.owed_streams;
  c.streams.erase(it);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto& c = *conn_of(ud);
  if (auto* s = stream_of(c, id)) {
    s->rx_reset = code;
    s->read_signal.notify();
  }
  return 0;
}

// The ngtcp2 TLS glue finds the connection through the reference that setup_tls stores as the
// session pointer. It reads `conn` at the time of the call, so the pointer need not be known when
// the reference is filled.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.stream_open = cb_stream_open;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  return cb;
}

// The initial windows equal the maximum ones, so the configured values apply from the start.
// Timeouts are converted from milliseconds to the library's nanoseconds: a count of 30000 becomes
// 30000000000.
void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const QuicSettings& t) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.max_window = t.receive_window;
  s.max_stream_window = t.stream_receive_window;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = t.max_concurrent_uni_streams;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

// Builds the TLS session of a new connection.
int setup_tls(ConnState& c, bool server, gnutls_certificate_credentials_t cred, const std::string& priority,
              std::string_view server_name) {
  // Needs c.conn to exist, because the last step attaches the session to it. Returns 0 or a
  // negative GnuTLS code.
  int rv = gnutls_init(&c.tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return rv;
  if ((rv = gnutls_priority_set_direct(c.tls, priority.c_str(), nullptr)) < 0) return rv;
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls) : ngtcp2_crypto_gnutls_configure_client_session(c.tls)) != 0)
    return GNUTLS_E_INTERNAL_ERROR;
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  if ((rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred)) < 0) return rv;
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(c.alpn_wanted.data()), static_cast<unsigned>(c.alpn_wanted.size())};
  // Mandatory ALPN makes the handshake fail when the two sides share no protocol.
  // cb_handshake_completed still compares the selected name.
  if ((rv = gnutls_alpn_set_protocols(c.tls, &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0) return rv;
  if (server) {
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_IGNORE);
  } else if ((rv = gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size())) < 0) {
    return rv;
  }
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Endpoint internals (always under the lock).

std::shared_ptr<ConnState> EndpointCore::find(ConnState* c) {
  for (auto& p : conns)
    if (p.get() == c) return p;
  return nullptr;
}

// Waits for readability, reads one batch and waits again. The lock is released between batches,
// which lets writers and timers in under steady traffic; datagrams left in the socket make the
// next wait complete at once.
void EndpointCore::start_receive() {
  if (closed) return;
  socket.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    std::lock_guard lk(self->mutex);
    if (ec || self->closed) return;
    self->on_readable();
    self->start_receive();
  });
}

void EndpointCore::on_readable() {
  std::vector<ConnState*> touched;
  std::array<std::uint8_t, 65536> buf;
  // Also checks `closed`, as nothing may be read from the socket after shutdown.
  for (std::size_t packets = 0; packets < kReceiveBatch && !closed;) {
    Sockaddr from;
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr msg{};
    msg.msg_name = &from.storage;
    msg.msg_namelen = sizeof from.storage;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    auto got = ::recvmsg(socket.native_handle(), &msg, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;  // would block, or an ICMP error on the socket: nothing to read now
    }
    from.len = msg.msg_namelen;
    auto n = static_cast<std::size_t>(got);
    // Coalesced datagrams arrive as one buffer with their common size alongside.
    std::size_t segment = n;
    for (auto* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    // With 3000 bytes received and a segment size of 1200, the pieces are 1200, 1200 and 600
    // bytes; just the last one may be shorter. Each piece counts as a packet of the batch.
    for (std::size_t off = 0; off < n && !closed; off += segment, ++packets)
      on_datagram(buf.data() + off, std::min(segment, n - off), from, touched);
    // An empty datagram skips the loop above but has to count, or a run of them could keep this
    // batch going while the lock is held.
    if (n == 0) ++packets;
  }
  // Flush once per batch: acknowledgements and window updates for everything read.
  std::vector<std::shared_ptr<ConnState>> keep;
  // Reading may have buried a connection and freed it, so the collected pointers are looked up
  // again before use. The shared pointers then keep the connections alive through a flush that
  // might end them.
  for (auto* c : touched) {
    if (auto p = find(c)) keep.push_back(std::move(p));
  }
  // Credit is applied before the flush so that the window updates leave with the acknowledgements.
  for (auto& c : keep) {
    apply_owed(*c);
    flush(*c);
  }
}

// Routes one datagram by its destination connection id, not by its sender address, so a peer whose
// address changes still reaches its connection. An unknown id can start a new connection when this
// endpoint has a server configuration and still accepts.
void EndpointCore::on_datagram(std::uint8_t* data, std::size_t len, const Sockaddr& from,
                               std::vector<ConnState*>& touched) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;  // not ours
  std::shared_ptr<ConnState> c;
  if (auto it = by_cid.find(key_of(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    c = it->second;
  } else {
    if (!server || !accepting) return;
    c = accept_new(data, len, from);
    if (!c) return;
  }
  // The peer evidently missed the close, so it is sent again. No library state is needed for this,
  // as leave has already freed it.
  if (c->phase == ConnPhase::Closing) {
    if (!c->close_packet.empty()) send_packet(*c, c->close_packet.data(), c->close_packet.size(), from);
    return;
  }
  if (!c->alive()) return;
  read_packet(*c, data, len, from);
  if (std::find(touched.begin(), touched.end(), c.get()) == touched.end()) touched.push_back(c.get());
}

// Creates the server side of a connection from a first packet, and returns null when the packet
// cannot start one, the waiting limit is reached or setup fails. The connection is queued for
// accept before its handshake has finished; the caller of accept waits for that with handshake.
std::shared_ptr<ConnState> EndpointCore::accept_new(const std::uint8_t* data, std::size_t len, const Sockaddr& from) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  std::size_t waiting = 0;
  for (auto& p : pending_accept)
    if (p->alive()) ++waiting;
  if (waiting >= kMaxPendingAccept) return nullptr;

  auto c = std::make_shared<ConnState>();
  c->core = this;
  c->server = true;
  c->alpn_wanted = server->alpn;
  c->transport = server->transport;
  c->remote = from;
  c->remote_addr = from_udp(from.endpoint());
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local.storage), local.len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote.storage), c->remote.len},
                   nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, c->transport);
  // The server must echo the destination id from the client's first packet in its transport
  // parameters, because the client checks it against what it sent.
  settings.token = hd.token;
  params.original_dcid = hd.dcid;
  auto callbacks = make_callbacks(true);
  // Entered before the library object is made, so that cb_new_cid can resolve the connection
  // through find.
  conns.push_back(c);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr,
                             c.get()) != 0) {
    conns.pop_back();
    return nullptr;
  }
  if (int rv = setup_tls(*c, true, server->credentials, server->priority, {}); rv < 0) {
    log::debug(kLog, "server TLS session: {}", gnutls_strerror(rv));
    ngtcp2_conn_del(c->conn);
    if (c->tls) gnutls_deinit(c->tls);
    conns.pop_back();
    return nullptr;
  }
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(c->transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  c->timer = std::make_unique<asio::steady_timer>(executor);
  // The client keeps using the destination id it invented until it has learned ours, so both ids
  // must lead here. Without the first, a repeated first packet would create a second connection.
  for (auto key : {key_of(hd.dcid.data, hd.dcid.datalen), key_of(scid.data, scid.datalen)}) {
    by_cid[key] = c;
    c->cids.push_back(key);
  }
  pending_accept.push_back(c);
  accept_signal.notify();
  return c;
}

// Feeds one packet to ngtcp2 and maps the result to a phase. A close by the peer leads to
// Draining, a drop or a demand for address validation ends the connection silently, and any other
// error is reported to the peer through fail. Afterwards c.conn may be null, so callers have to
// check alive again.
void EndpointCore::read_packet(ConnState& c, const std::uint8_t* data, std::size_t len, const Sockaddr& from) {
  Sockaddr remote = from;
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local.storage), local.len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote.storage), remote.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, now_ts());
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(c.conn, &e);
    leave(c, ConnPhase::Draining, close_error_text(e));
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    leave(c, ConnPhase::Dead, "connection dropped");
    return;
  }
  if (rv == NGTCP2_ERR_CALLBACK_FAILURE && !c.callback_error.empty()) {
    fail(c, NGTCP2_ERR_CALLBACK_FAILURE, c.callback_error);
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(c.conn)));
    fail(c, rv, fmt::format("the cryptographic handshake failed: {}", alert ? alert : ngtcp2_strerror(rv)));
    return;
  }
  fail(c, rv, ngtcp2_strerror(rv));
}

// 0, or the errno of the send.
int EndpointCore::send_now(const std::uint8_t* data, std::size_t len, std::size_t segment, const Sockaddr& to) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&to.storage);
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
  // Asks the kernel to cut the buffer into datagrams of `segment` bytes: 3000 bytes with a segment
  // of 1200 leave as 1200, 1200 and 600. When the length is one packet or less, no control message
  // is attached.
  if (segment < len) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    auto* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &size, sizeof size);
  }
  for (;;) {
    if (::sendmsg(socket.native_handle(), &msg, 0) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Sends packets that lie back to back in `data`, each `segment` bytes long except perhaps the
// last. False means the endpoint is closed or the unsent rest was kept in blocked_packet; the
// caller must then stop producing packets. True does not promise delivery.
bool EndpointCore::send_batch(ConnState& c, const std::uint8_t* data, std::size_t len, std::size_t segment,
                              const Sockaddr& to) {
  if (closed) return false;
  auto full = [](int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS; };
  std::size_t off = 0;
  int err = 0;
  // Three outcomes: a refused segmented send leaves `off` at 0 and falls through to the loop
  // below, a full buffer keeps the whole batch for later, and anything else counts the batch as
  // gone.
  if (segment < len && gso) {
    err = send_now(data, len, segment, to);
    if (err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP) {
      gso = false;  // no segmentation on this path: one packet at a time from now on
      err = 0;
    } else if (!full(err)) {
      off = len;
    }
  }
  if (!full(err)) {
    for (; off < len; off += segment) {
      std::size_t n = std::min(segment, len - off);
      err = send_now(data + off, n, n, to);
      if (full(err)) break;
    }
  }
  if (full(err)) {
    // With 3000 bytes in segments of 1200 and the buffer full at the second packet, `off` is 1200
    // and the remaining 1800 bytes are kept. Because packets start at multiples of the segment
    // size, the rest can be split the same way later.
    c.blocked_packet.assign(data + off, data + len);
    c.blocked_segment = segment;
    c.blocked_to = to;
    wait_writable();
    return false;
  }
  // Other errors (unreachable, for instance) are like a lost packet: recovery handles them.
  return true;
}

void EndpointCore::wait_writable() {
  if (write_wait || closed) return;
  write_wait = true;
  socket.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
    std::lock_guard lk(self->mutex);
    // Cleared first, because send_batch below may need to start the next wait.
    self->write_wait = false;
    if (ec || self->closed) return;
    // A copy, since a flush can fail a connection and remove it from `conns` during the loop.
    auto list = self->conns;
    for (auto& c : list) {
      if (c->blocked_packet.empty()) continue;
      // Moved out before sending: if the socket is still full, send_batch assigns the rest to
      // blocked_packet, which must not be the storage it is reading from.
      auto packet = std::move(c->blocked_packet);
      c->blocked_packet.clear();
      // The socket is full again and send_batch has started a new wait. Connections not reached
      // keep their packets until it completes.
      if (!self->send_batch(*c, packet.data(), packet.size(), c->blocked_segment, c->blocked_to)) return;
    }
    for (auto& c : list) self->flush(*c);
  });
}

// Writes what the connection may send now: stream data, acknowledgements, window updates and
// handshake packets. It runs after anything that could give the library something to send. While
// an earlier batch is still blocked it does nothing, so at most one batch is held back; the
// writable handler flushes again.
void EndpointCore::flush(ConnState& c) {
  if (!c.alive() || closed || !c.blocked_packet.empty()) return;
  std::array<std::uint8_t, kMaxBatch> buf;
  ngtcp2_tstamp ts = now_ts();
  std::size_t mtu = std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn), kMaxPacket);
  // Room for a path-size probe, which is larger than the path's packets so far.
  std::size_t room = std::max(mtu, std::min(ngtcp2_conn_get_max_tx_udp_payload_size(c.conn), kMaxPacket));
  // Full-sized packets to one address gather in `buf` and leave together; a shorter packet, a
  // full batch or the end of the pass sends them.
  std::size_t batch = 0, segments = 0;
  Sockaddr batch_to;
  auto send_gathered = [&] {
    bool ok = segments == 0 || send_batch(c, buf.data(), batch, mtu, batch_to);
    batch = segments = 0;
    return ok;
  };
  std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  // The quantum limits one burst. A quantum of 14520 bytes with 1452-byte packets allows 10
  // packets, and a quantum below one packet still allows one.
  std::size_t budget = std::max<std::size_t>(1, quantum / mtu);
  // Streams the library would take no data from in this pass. They are skipped when choosing, so
  // one stalled stream does not stop the others.
  std::vector<std::int64_t> blocked;
  for (std::size_t sent = 0; sent < budget;) {
    // Round robin over the streams that have something to send.
    StreamState* s = nullptr;
    if (!c.streams.empty()) {
      // Starts after the stream served last and wraps around. With streams 0, 4 and 8 and rr_last
      // at 4, the order is 8, 0, 4.
      auto it = c.streams.upper_bound(c.rr_last);
      for (std::size_t k = 0; k < c.streams.size(); ++k, ++it) {
        if (it == c.streams.end()) it = c.streams.begin();
        auto& cand = *it->second;
        if (cand.has_tx() && std::find(blocked.begin(), blocked.end(), cand.id) == blocked.end()) {
          s = &cand;
          break;
        }
      }
    }
    std::array<ngtcp2_vec, 16> vec;
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    std::int64_t sid = -1;
    if (s) {
      sid = s->id;
      std::size_t ci = s->cur_chunk, pos = s->cur_pos;
      while (ci < s->tx.size() && nvec < vec.size()) {
        auto& chunk = s->tx[ci];
        vec[nvec].base = chunk.data() + pos;
        vec[nvec].len = chunk.size() - pos;
        ++nvec;
        ++ci;
        pos = 0;
      }
      // The FIN may be offered just when the gathered vectors reach the end of the queue. With 20
      // unsent chunks the first 16 are offered without it, and a later packet carries it.
      if (s->fin_wanted && ci == s->tx.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize datalen = -1;
    // A stream id of -1 asks for a packet without stream data, which is how acknowledgements and
    // handshake data leave when no stream is ready. A positive result is the packet's size, 0
    // means nothing can be sent now, and `datalen` tells how much stream data was taken.
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf.data() + batch, room, &datalen, flags, sid,
                                       nvec ? vec.data() : nullptr, nvec, ts);
    if (n < 0) {
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED)) {
        blocked.push_back(s->id);
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // The peer or the library has ended this sending side. Its queue is dropped and both
        // signals wake any waiting writer, and has_tx keeps the stream from being chosen again.
        s->tx_failed = true;
        release_tx(c, *s);
        s->write_signal.notify();
        s->fin_signal.notify();
        continue;
      }
      fail(c, static_cast<int>(n), ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    if (s && datalen >= 0) {
      c.rr_last = s->id;
      auto left = static_cast<std::uint64_t>(datalen);
      s->tx_sent += left;
      // Moves the cursor by what the packet took. From the start of chunks of 1000 and 500 bytes,
      // 1200 bytes finish the first chunk and leave cur_chunk at 1 and cur_pos at 200. The chunks
      // stay queued until acknowledged.
      while (left > 0) {
        std::size_t avail = s->tx[s->cur_chunk].size() - s->cur_pos;
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(avail, left));
        s->cur_pos += take;
        left -= take;
        if (s->cur_pos == s->tx[s->cur_chunk].size()) {
          ++s->cur_chunk;
          s->cur_pos = 0;
        }
      }
      // The library leaves the FIN out when not all offered data fitted into the packet, so it
      // counts as sent only once the data has been consumed to the end.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx_sent == s->tx_total) s->fin_sent = true;
    }
    if (n == 0) {
      if (s && datalen < 0) {
        blocked.push_back(s->id);  // congestion limited for data; try a control packet
        if (blocked.size() > c.streams.size()) break;
        continue;
      }
      break;
    }
    ++sent;
    Sockaddr to;
    std::memcpy(&to.storage, ps.path.remote.addr, ps.path.remote.addrlen);
    to.len = ps.path.remote.addrlen;
    auto size = static_cast<std::size_t>(n);
    if (segments > 0 && (to.len != batch_to.len || std::memcmp(&to.storage, &batch_to.storage, to.len) != 0)) {
      // Another path (a migration probe): what was gathered leaves first.
      std::uint8_t* packet = buf.data() + batch;
      std::size_t gathered = batch;
      if (!send_batch(c, buf.data(), gathered, mtu, batch_to)) break;
      // The packet was written behind the gathered ones and now opens a new batch. The two ranges
      // may overlap, hence memmove.
      std::memmove(buf.data(), packet, size);
      batch = segments = 0;
    }
    if (size > mtu) {
      // A probe leaves alone, after what was gathered.
      std::size_t gathered = batch;
      if (!send_gathered()) break;
      if (!send_batch(c, buf.data() + gathered, size, size, to)) break;
      continue;
    }
    if (segments == 0) batch_to = to;
    batch += size;
    ++segments;
    // A segmented send permits a short packet just at its end, so one closes the batch. There must
    // also be room for another packet: with 1200-byte packets and `room` at 1500, the batch leaves
    // after 54 packets, since 64800 + 1500 exceeds 65507.
    if (size < mtu || segments == kMaxSegments || batch + room > buf.size() || !gso) {
      if (!send_gathered()) break;
    }
  }
  (void)send_gathered();  // when blocked, the rest waits for the socket
  // Tells the library's pacing about the burst. The expiry read by arm_timer then includes the
  // time at which more may be sent, which is how a transfer continues after the budget is used up;
  // this must therefore come before arm_timer.
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  // A writer waits for its stream's unsent bytes to run low (a writer about to park finds the
  // signal kept in its slot).
  for (auto& [_, st] : c.streams)
    if (st->tx_total - st->tx_sent <= kUnsentLowWater) st->write_signal.notify();
  arm_timer(c);
}

// Sets the one timer to the library's next deadline, be it loss detection, pacing, keep-alive or
// idle timeout. It has to run after each change of library state that can move the deadline, which
// flush takes care of.
void EndpointCore::arm_timer(ConnState& c) {
  if (!c.alive()) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c.conn);
  if (expiry == c.armed) return;
  c.armed = expiry;
  ++c.timer_gen;
  c.timer->cancel();
  if (expiry == UINT64_MAX) return;
  c.timer->expires_at(from_ts(expiry));
  auto self = find(&c);
  c.timer->async_wait([core = shared_from_this(), self, gen = c.timer_gen](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lk(core->mutex);
    if (gen != self->timer_gen) return;
    // Forgotten before the handler runs; otherwise arm_timer could find the same expiry again and
    // leave the connection without a timer.
    self->armed = UINT64_MAX;
    core->on_timer(*self);
  });
}

void EndpointCore::on_timer(ConnState& c) {
  if (c.phase == ConnPhase::Closing || c.phase == ConnPhase::Draining) {
    bury(c);
    return;
  }
  if (!c.alive()) return;
  int rv = ngtcp2_conn_handle_expiry(c.conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    leave(c, ConnPhase::Dead, "timed out");
    return;
  }
  if (rv != 0) {
    fail(c, rv, ngtcp2_strerror(rv));
    return;
  }
  // Handling an expiry just marks what is due, such as a probe or a retransmission; the flush
  // sends it and rearms the timer.
  flush(c);
}

// Hands the library what the callbacks have collected. It must be followed by a flush, as the
// updates are sent with the next packets. Refused streams are shut down in both directions.
void EndpointCore::apply_owed(ConnState& c) {
  if (!c.alive()) return;
  if (c.owed_credit) {
    ngtcp2_conn_extend_max_offset(c.conn, c.owed_credit);
    c.owed_credit = 0;
  }
  if (c.owed_streams) {
    ngtcp2_conn_extend_max_streams_bidi(c.conn, c.owed_streams);
    c.owed_streams = 0;
  }
  for (auto id : c.to_refuse) ngtcp2_conn_shutdown_stream(c.conn, id, kStreamRefused);
  c.to_refuse.clear();
}

// A local failure: tells the peer with a transport error and leaves.
void EndpointCore::fail(ConnState& c, int liberr, std::string text) {
  if (!c.alive()) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, liberr, nullptr, 0);
  std::array<std::uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Written before leave, which deletes the library object. If no packet can be made, close_packet
  // stays empty and late packets get no answer.
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &e, now_ts());
  if (n > 0) {
    c.close_packet.assign(buf.data(), buf.data() + n);
    send_packet(c, buf.data(), static_cast<std::size_t>(n), c.remote);
  }
  leave(c, ConnPhase::Closing, std::move(text));
}

// An orderly close with an application code. `code` and `reason` travel to the peer, whereas
// `text` is what local operations report. Nothing happens when the connection is already over, so
// the first close decides.
void EndpointCore::close_app(ConnState& c, std::uint64_t code, std::string_view reason, std::string text) {
  if (!c.alive()) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_default(&e);
  ngtcp2_connection_close_error_set_application_error(&e, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                       reason.size());
  std::array<std::uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &e, now_ts());
  if (n > 0) {
    c.close_packet.assign(buf.data(), buf.data() + n);
    // Data waiting for the socket has no purpose after the close, and the close packet may need
    // the same slot if the socket is still full.
    c.blocked_packet.clear();
    send_packet(c, buf.data(), static_cast<std::size_t>(n), c.remote);
  }
  leave(c, ConnPhase::Closing, std::move(text));
}

// Called after the new state has been stored, so that every woken operation finds the error when
// it checks again.
void EndpointCore::wake_all(ConnState& c) {
  c.handshake_signal.notify();
  c.accept_signal.notify();
  c.closed_signal.notify();
  for (auto& [_, s] : c.streams) {
    s->read_signal.notify();
    s->write_signal.notify();
    s->fin_signal.notify();
  }
  // A stream that closed before anyone accepted it is gone from the map but may still be in this
  // queue.
  for (auto& s : c.incoming) s->read_signal.notify();
}

// Leaves the live phases: the library state goes at once, the connection ids stay for the
// closing or draining period (three PTOs) so that late packets are absorbed.
void EndpointCore::leave(ConnState& c, ConnPhase phase, std::string text) {
  if (!c.alive()) return;
  if (!c.error) c.error = IoError{std::move(text)};
  // Read while the library object still exists. A probe timeout of 100 ms gives a linger of 300
  // ms.
  ngtcp2_duration linger = 3 * ngtcp2_conn_get_pto(c.conn);
  // Data that can no longer be delivered is dropped and its streams are marked as failed, except
  // where the FIN was acknowledged. Received data is left alone, so readers can still drain it.
  for (auto& [_, s] : c.streams) {
    release_tx(c, *s);
    s->tx_failed = !s->fin_acked;
  }
  c.retained = 0;
  ngtcp2_conn_del(c.conn);
  c.conn = nullptr;
  gnutls_deinit(c.tls);
  c.tls = nullptr;
  c.phase = phase;
  wake_all(c);
  if (phase == ConnPhase::Dead) {
    bury(c);
    return;
  }
  // Invalidates a library expiry handler that may already be queued; the timer now serves the
  // linger period.
  ++c.timer_gen;
  c.timer->expires_after(std::chrono::nanoseconds(linger));
  c.timer->async_wait([core = shared_from_this(), self = find(&c), gen = c.timer_gen](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lk(core->mutex);
    if (gen == self->timer_gen) core->bury(*self);
  });
}

// Final removal: afterwards packets with the old ids count as unknown. The endpoint's reference
// goes last, so a caller that still needs the connection must hold its own, as shutdown does with
// its list.
void EndpointCore::bury(ConnState& c) {
  if (c.alive()) leave(c, ConnPhase::Dead, "closed");
  c.phase = ConnPhase::Dead;
  ++c.timer_gen;
  if (c.timer) c.timer->cancel();
  for (auto& key : c.cids) by_cid.erase(key);
  c.cids.clear();
  std::erase_if(pending_accept, [&](auto& p) { return p.get() == &c && !p->owned; });
  wake_all(c);
  std::erase_if(conns, [&](auto& p) { return p.get() == &c; });  // may drop the last reference
}

void EndpointCore::shutdown() {
  std::lock_guard lk(mutex);
  if (closed) return;
  auto list = conns;
  // Works on a copy, because bury removes entries from `conns`. Lingering is skipped here, since
  // the socket is about to close.
  for (auto& c : list) {
    close_app(*c, 0, {}, "endpoint closed");
    bury(*c);
  }
  // Set after the loop because send_batch refuses to send on a closed endpoint and the close
  // packets would be lost.
  closed = true;
  pending_accept.clear();
  by_cid.clear();
  boost::system::error_code ec;
  socket.close(ec);
  accept_signal.notify();
}

// ---------------------------------------------------------------------------------------------
// Public operations.

IoResult<Endpoint> Endpoint::bind(UdpSocket socket, std::shared_ptr<const ServerConfig> server) {
  if (!socket) return io_error("socket closed");
  auto ex = socket.executor();
  auto core = std::make_shared<EndpointCore>(ex);
  auto local = socket.local_address();
  if (!local) return std::unexpected(local.error());
  int fd = socket.release();
  boost::system::error_code ec;
  auto lep = to_udp(*local);
  core->socket.assign(lep.protocol(), fd, ec);
  if (ec) return io_error(ec.message());
  core->socket.non_blocking(true, ec);
  if (ec) return io_error(ec.message());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  int gro = 1;  // optional: without it datagrams simply arrive one by one
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &gro, sizeof gro);
  core->local = Sockaddr::of(lep);
  core->local_addr = *local;
  core->server = std::move(server);
  random_bytes(core->reset_secret.data(), core->reset_secret.size());
  {
    std::lock_guard lk(core->mutex);
    core->start_receive();
  }
  Endpoint e;
  e.owner_ = std::make_shared<EndpointOwner>();
  e.owner_->core = std::move(core);
  return e;
}

void Endpoint::set_default_client_config(std::shared_ptr<const ClientConfig> config) {
  std::lock_guard lk(owner_->core->mutex);
  owner_->core->client = std::move(config);
}

SocketAddress Endpoint::local_address() const { return owner_->core->local_addr; }

// Starts a connection and returns at once; the first packet is sent by the flush, and the caller
// awaits handshake for the outcome. The target must be of the same address family as the socket
// and have a nonzero port.
IoResult<Connection> Endpoint::connect(const SocketAddress& to, std::string_view server_name) {
  auto& core = *owner_->core;
  std::lock_guard lk(core.mutex);
  if (core.closed) return io_error("endpoint closed");
  if (!core.client) return io_error("no default client configuration");
  if (to.v6 != core.local_addr.v6 || to.port == 0) return io_error("invalid remote address");
  auto c = std::make_shared<ConnState>();
  c->core = &core;
  c->alpn_wanted = core.client->alpn;
  c->transport = core.client->transport;
  c->remote = Sockaddr::of(to_udp(to));
  c->remote_addr = to;
  ngtcp2_cid dcid, scid;
  // A random placeholder for the server's id, used until the server announces its own. Long
  // headers state the id length, so this one need not match kCidLen.
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&core.local.storage), core.local.len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&c->remote.storage), c->remote.len},
                   nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, c->transport);
  auto callbacks = make_callbacks(false);
  core.conns.push_back(c);
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                      nullptr, c.get());
      rv != 0) {
    core.conns.pop_back();
    return io_error(ngtcp2_strerror(rv));
  }
  if (int rv = setup_tls(*c, false, core.client->credentials, core.client->priority, server_name); rv < 0) {
    ngtcp2_conn_del(c->conn);
    if (c->tls) gnutls_deinit(c->tls);
    core.conns.pop_back();
    return io_error(gnutls_strerror(rv));
  }
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(c->transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  c->timer = std::make_unique<asio::steady_timer>(core.executor);
  c->owned = true;
  auto key = key_of(scid.data, scid.datalen);
  core.by_cid[key] = c;
  c->cids.push_back(key);
  core.flush(*c);
  auto owner = std::make_shared<ConnOwner>();
  owner->endpoint = owner_;
  owner->state = std::move(c);
  return Connection(std::move(owner));
}

Task<IoResult<Connection>> Endpoint::accept(std::optional<Clock::time_point> deadline) {
  // Holding the owner in the coroutine keeps the endpoint open while it is suspended, even if the
  // handle it was called on goes away.
  auto keep = owner_;
  auto core = owner_->core;
  for (;;) {
    {
      std::lock_guard lk(core->mutex);
      if (!core->pending_accept.empty()) {
        auto c = std::move(core->pending_accept.front());
        core->pending_accept.pop_front();
        c->owned = true;
        auto owner = std::make_shared<ConnOwner>();
        owner->endpoint = keep;
        owner->state = std::move(c);
        co_return Connection(std::move(owner));
      }
      if (core->closed || !core->accepting) co_return io_error("socket closed");
      (void)core->accept_signal.try_wait();
    }
    if (!co_await wait_signal(core->accept_signal, deadline)) co_return io_error(deadline ? "timed out" : "cancelled");
  }
}

// Ends the intake but leaves accepted connections running, as their packets are found by id before
// `accepting` is looked at. Connections nobody has taken are closed, and waiting accepts wake to
// report an error.
void Endpoint::stop_accepting() {
  auto& core = *owner_->core;
  std::lock_guard lk(core.mutex);
  core.accepting = false;
  auto pending = std::move(core.pending_accept);
  core.pending_accept.clear();
  for (auto& c : pending) core.close_app(*c, 0, {}, "endpoint stopped accepting");
  core.accept_signal.notify();
}

// Waits until the connection is usable. If it completed and has since closed, the close reason is
// returned. A timeout leaves the connection as it is; dropping its handles is what closes it.
Task<IoResult<void>> Connection::handshake(std::optional<Clock::time_point> deadline) {
  auto keep = owner_;
  auto core = owner_->endpoint->core;
  auto& c = *owner_->state;
  for (;;) {
    {
      std::lock_guard lk(core->mutex);
      if (c.handshake_done && c.alive()) co_return IoResult<void>{};
      if (c.error) co_return std::unexpected(*c.error);
      (void)c.handshake_signal.try_wait();
    }
    if (!co_await wait_signal(c.handshake_signal, deadline)) co_return io_error(deadline ? "timed out" : "cancelled");
  }
}

// Does not wait: when the peer's stream limit is used up, the library's error is returned. Nothing
// is sent either, so the peer learns of the stream with its first data or FIN.
IoResult<BiStream> Connection::open_bi() {
  auto& core = *owner_->endpoint->core;
  auto& c = *owner_->state;
  std::lock_guard lk(core.mutex);
  if (c.error) return std::unexpected(*c.error);
  if (!c.handshake_done) return io_error("the handshake is not complete");
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr); rv != 0) return io_error(ngtcp2_strerror(rv));
  auto s = std::make_shared<StreamState>();
  s->id = id;
  s->local = true;
  c.streams[id] = s;
  return BiStream{SendStream(owner_, s), RecvStream(owner_, s)};
}

Task<IoResult<BiStream>> Connection::accept_bi(std::optional<Clock::time_point> deadline) {
  auto keep = owner_;
  auto core = owner_->endpoint->core;
  auto& c = *owner_->state;
  for (;;) {
    {
      std::lock_guard lk(core->mutex);
      // Checked before the error, so streams that arrived before a close are still handed out.
      if (!c.incoming.empty()) {
        auto s = std::move(c.incoming.front());
        c.incoming.pop_front();
        co_return BiStream{SendStream(owner_, s), RecvStream(owner_, s)};
      }
      if (c.error) co_return std::unexpected(*c.error);
      (void)c.accept_signal.try_wait();
    }
    if (!co_await wait_signal(c.accept_signal, deadline)) co_return io_error(deadline ? "timed out" : "cancelled");
  }
}

// Permanent for this connection. Streams already waiting are refused too, and later ones are
// turned away in cb_stream_open. On a connection that has ended, just the flag and counter change.
void Connection::refuse_streams() {
  auto& core = *owner_->endpoint->core;
  auto& c = *owner_->state;
  std::lock_guard lk(core.mutex);
  c.refuse_streams = true;
  c.owed_streams = 0;
  if (!c.alive()) return;
  for (auto& s : c.incoming) {
    c.owed_credit += s->rx_buffered;
    s->rx.clear();
    s->rx_buffered = 0;
    c.to_refuse.push_back(s->id);
    // With the entry gone, data still in flight finds no stream in cb_recv_stream_data and returns
    // its credit, so refused streams cannot use up the connection window.
    c.streams.erase(s->id);
  }
  c.incoming.clear();
  core.apply_owed(c);
  core.flush(c);
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  auto& core = *owner_->endpoint->core;
  std::lock_guard lk(core.mutex);
  core.close_app(*owner_->state, code, reason, "closed locally");
}

// Waits for the end of the connection, whichever side causes it, and returns the reason; it does
// not close anything itself.
Task<IoError> Connection::closed() {
  auto keep = owner_;
  auto core = owner_->endpoint->core;
  auto& c = *owner_->state;
  for (;;) {
    {
      std::lock_guard lk(core->mutex);
      if (c.error) co_return *c.error;
      (void)c.closed_signal.try_wait();
    }
    if (!co_await wait_signal(c.closed_signal, std::nullopt)) co_return IoError{"cancelled"};
  }
}

std::optional<IoError> Connection::close_reason() const {
  std::lock_guard lk(owner_->endpoint->core->mutex);
  return owner_->state->error;
}

// Read without the lock because it is written before the connection gets a handle. It stays the
// address from the start and does not follow a change of path.
SocketAddress Connection::remote_address() const { return owner_->state->remote_addr; }

// The wanted name can stand for the negotiated one, because handshake_done is set after
// cb_handshake_completed has compared the two. Empty until then.
std::string Connection::alpn() const {
  std::lock_guard lk(owner_->endpoint->core->mutex);
  return owner_->state->handshake_done ? owner_->state->alpn_wanted : std::string();
}

std::uint64_t Connection::peer_max_bidi_streams() const {
  std::lock_guard lk(owner_->endpoint->core->mutex);
  return owner_->state->peer_bidi;
}

std::uint64_t Connection::peer_max_uni_streams() const {
  std::lock_guard lk(owner_->endpoint->core->mutex);
  return owner_->state->peer_uni;
}

// ---------------------------------------------------------------------------------------------
// Streams.

SendStream::SendStream(std::shared_ptr<ConnOwner> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

// Assigning over a live stream finishes it first, just as destroying it would.
SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

// Dropping a sender ends its stream with a FIN rather than a reset. finish has unlocked the mutex
// before conn_ is reset, which matters because the last reference locks it again in ~ConnOwner.
// That last drop also closes the connection and discards unacknowledged data, so await finished
// first when delivery matters.
void SendStream::release() {
  if (!stream_) return;
  finish();
  stream_.reset();
  conn_.reset();
}

// Queues the whole message at once or waits, so a message is not split by another writer. Success
// means it is queued, not that it was sent or received. It is woken by acknowledgements, which
// free the send window, and by flush, once the unsent part is low.
Task<IoResult<void>> SendStream::write_all(Bytes data) {
  auto keep = conn_;
  auto stream = stream_;
  auto core = conn_->endpoint->core;
  auto& c = *conn_->state;
  auto& s = *stream;
  for (;;) {
    {
      std::lock_guard lk(core->mutex);
      if (c.error) co_return std::unexpected(*c.error);
      if (s.tx_failed || s.closed) co_return io_error("stream stopped by peer");
      if (s.fin_wanted) co_return io_error("stream already finished");
      if (data.empty()) co_return IoResult<void>{};
      // With a window of 1000 and 600 bytes retained, a message of 500 waits until at most 500
      // remain. An empty connection admits any size, since a message larger than the window would
      // otherwise wait forever.
      bool window = c.retained == 0 || c.retained + data.size() <= c.transport.send_window;
      if (window && s.tx_total - s.tx_sent <= kUnsentLowWater) {
        auto n = data.size();
        s.tx.push_back(std::move(data));
        s.tx_total += n;
        c.retained += n;
        core->flush(c);
        co_return IoResult<void>{};
      }
      (void)s.write_signal.try_wait();
    }
    if (!co_await wait_signal(s.write_signal, std::nullopt)) co_return io_error("cancelled");
  }
}

// Queues the end of the stream behind the data already written; later writes are refused. Repeated
// calls have no effect.
void SendStream::finish() {
  if (!stream_) return;
  auto& core = *conn_->endpoint->core;
  std::lock_guard lk(core.mutex);
  auto& c = *conn_->state;
  if (stream_->fin_wanted || !c.alive()) return;
  stream_->fin_wanted = true;
  core.flush(c);
}

// True means there is nothing left to wait for: the FIN was acknowledged, or the stream or
// connection has ended. It is therefore no proof of delivery. False means the deadline passed or
// the wait was cancelled.
Task<bool> SendStream::finished(Clock::time_point deadline) {
  auto keep = conn_;
  auto stream = stream_;
  auto core = conn_->endpoint->core;
  auto& c = *conn_->state;
  for (;;) {
    {
      std::lock_guard lk(core->mutex);
      if (stream->fin_acked || stream->tx_failed || stream->closed || !c.alive()) co_return true;
      (void)stream->fin_signal.try_wait();
    }
    if (!co_await wait_signal(stream->fin_signal, deadline)) co_return false;
  }
}

RecvStream::RecvStream(std::shared_ptr<ConnOwner> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

// Dropping a receiver tells the peer to stop sending, unless the stream has already ended, and
// returns the window credit of unread bytes.
void RecvStream::release() {
  if (!stream_) return;
  {
    auto& core = *conn_->endpoint->core;
    std::lock_guard lk(core.mutex);
    auto& c = *conn_->state;
    auto& s = *stream_;
    if (c.alive() && !s.rx_stopped) {
      s.rx_stopped = true;
      if (!s.closed && !s.rx_fin && !s.rx_reset) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
      c.owed_credit += s.rx_buffered;
      s.rx.clear();
      s.rx_buffered = 0;
      core.apply_owed(c);
      core.flush(c);
    }
  }
  stream_.reset();
  conn_.reset();
}

// Fills `out` completely or fails; the buffer must stay valid while the coroutine is suspended.
// Bytes taken before a failure are consumed and not put back. The deadline is a point in time and
// so covers the whole read, not each wait.
Task<IoResult<void>> RecvStream::read_exact(std::span<std::uint8_t> out, std::optional<Clock::time_point> deadline) {
  auto keep = conn_;
  auto stream = stream_;
  auto core = conn_->endpoint->core;
  auto& c = *conn_->state;
  auto& s = *stream;
  std::size_t got = 0;
  for (;;) {
    {
      std::lock_guard lk(core->mutex);
      std::size_t taken = 0;
      // For 10 bytes out of chunks of 4 and 8, the first chunk is used up and 6 bytes come from
      // the second, leaving rx_pos at 6 for the next read.
      while (got < out.size() && !s.rx.empty()) {
        auto& chunk = s.rx.front();
        std::size_t n = std::min(chunk.size() - s.rx_pos, out.size() - got);
        std::memcpy(out.data() + got, chunk.data() + s.rx_pos, n);
        got += n;
        taken += n;
        s.rx_pos += n;
        if (s.rx_pos == chunk.size()) {
          s.rx.pop_front();
          s.rx_pos = 0;
        }
      }
      s.rx_buffered -= taken;
      if (taken && c.alive()) {
        // Reading is what reopens the windows, so a slow reader slows the peer down. The library
        // no longer knows a closed stream, but the connection window still needs its bytes back.
        if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, taken);
        ngtcp2_conn_extend_max_offset(c.conn, taken);
        core->flush(c);
      }
      // Success comes before the end and error checks, so data that arrived before a FIN, a reset
      // or a close can still be read.
      if (got == out.size()) co_return IoResult<void>{};
      if (s.rx_fin) co_return io_error("stream finished early");
      if (s.rx_reset) co_return io_error(fmt::format("stream reset by peer: error {}", *s.rx_reset));
      if (c.error) co_return std::unexpected(*c.error);
      (void)s.read_signal.try_wait();
    }
    if (!co_await wait_signal(s.read_signal, deadline)) co_return io_error(deadline ? "timed out" : "cancelled");
  }
}

}  // namespace orvel::core::direct
