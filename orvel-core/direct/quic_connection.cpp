// QUIC connections: the library's callbacks, the settings and TLS session of a new connection,
// its timers and the ways it ends, and the public Connection operations.
#include "orvel-core/direct/quic_engine.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace orvel::core::direct {

// Turns library events into per-connection and per-stream state, and lets coroutines wait on that
// state. Callbacks record what happened (data, acknowledgements, resets, closes) and notify a
// signal; the awaiting operation wakes, takes the mutex and looks at the state again. Window and
// stream credit is only counted in the callbacks and handed to the library later by apply_owed.
// The callbacks and EndpointCore steps take no lock themselves: timer handlers and Connection
// operations lock core->mutex before calling them. A connection ends through leave, which frees
// the library state, and then bury, which removes it from the endpoint's tables.
Task<bool> wait_signal(async::Notifier signal, std::optional<Clock::time_point> deadline) {
  if (!deadline) {
    bool woken = co_await signal.wait();
    co_return woken;
  }
  bool woken = co_await signal.wait_within(*deadline - Clock::now());
  co_return woken;
}

std::string close_error_text(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return reason.empty() ? fmt::format("closed by peer: {}", e.error_code)
                            : fmt::format("closed by peer: {} ({})", e.error_code, reason);
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "timed out";
    default:
      // Transport codes 0x100 to 0x1ff carry a TLS alert in their low byte: 0x128 minus 0x100 is
      // 40, the handshake_failure alert. GnuTLS returns null for an alert it does not know, hence
      // the fallback text.
      if (e.error_code >= 0x100 && e.error_code <= 0x1ff) {
        const char* alert = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(e.error_code - 0x100));
        return fmt::format("aborted by peer: the cryptographic handshake failed: {}", alert ? alert : "unknown alert");
      }
      return reason.empty() ? fmt::format("aborted by peer: transport error {:#x}", e.error_code)
                            : fmt::format("aborted by peer: transport error {:#x} ({})", e.error_code, reason);
  }
}

namespace {

void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// Each id handed to the library is entered twice: in by_cid, so that datagrams find the
// connection, and in c.cids, so that bury can remove exactly these keys. The reset token is
// derived from the endpoint's secret and the id, so it need not be stored. by_cid holds an owning
// pointer, which is why the connection is looked up with find instead of storing &c.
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

// Must undo both entries made by cb_new_cid; a key left in by_cid would keep the connection
// referenced.
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto& c = *conn_of(ud);
  auto key = key_of(cid->data, cid->datalen);
  c.core->by_cid.erase(key);
  std::erase(c.cids, key);
  return 0;
}

int cb_handshake_completed(ngtcp2_conn* conn, void* ud) {
  auto& c = *conn_of(ud);
  gnutls_datum_t proto{};
  // A handshake that ends without exactly the wanted protocol is turned into a callback failure,
  // and callback_error keeps the readable cause. Handshake_done stays false in that case, so
  // nobody waiting in handshake() sees success.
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

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
  auto& c = *conn_of(ud);
  // A stream already known is left alone, so it cannot be queued for accept twice. A new one goes
  // into both streams and incoming as the same shared object: data can arrive and be buffered
  // before accept_bi hands it out.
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
  if (!s || s->rx_stopped) {
    c.owed_credit += len;  // nobody reads it; keep the connection window open
    return 0;
  }
  // The arrived bytes are counted in rx_buffered but give no credit back yet, so an unread stream
  // holds its share of the window. A frame may carry only the end flag with no bytes, so the flag
  // is handled apart from the length and the reader is woken either way.
  if (len) {
    append_rx(c, *s, data, len);
    s->rx_buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->read_signal.notify();
  return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  auto& c = *conn_of(ud);
  auto* s = stream_of(c, id);
  if (!s) return 0;
  std::uint64_t upto = offset + len;
  // Only the part beyond tx_acked counts, so retained is never reduced twice for the same bytes. A
  // chunk is freed once it is wholly acknowledged: with chunks of 1000 and 500 bytes from base 0,
  // an acknowledgement up to 1200 drops the first, moves tx_base to 1000 and keeps the second,
  // which ends at 1500. cur_chunk is an index into tx, so it moves down with each chunk removed
  // from the front.
  if (upto > s->tx_acked) {
    c.retained -= upto - s->tx_acked;
    s->tx_acked = upto;
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
      s->tx_base += s->tx.front().size();
      s->tx.pop_front();
      if (s->cur_chunk > 0) --s->cur_chunk;
    }
  }
  // Checked outside the block above because an acknowledgement can bring no new bytes and still
  // complete the stream, for example when the end was sent in an empty frame.
  if (s->fin_sent && s->tx_acked >= s->tx_total) {
    s->fin_acked = true;
    s->fin_signal.notify();
  }
  for (auto& [_, other] : c.streams) other->write_signal.notify();  // the shared send window opened
  return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
  auto& c = *conn_of(ud);
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return 0;
  auto& s = *it->second;
  // Handles may still hold the stream after it leaves the map, so its final state is written into
  // the object and all three signals are raised before the erase. Sending counts as failed unless
  // the end was acknowledged. Only a stream the peer opened earns a new stream credit, and none is
  // earned once streams are refused.
  s.closed = true;
  if (!s.fin_acked) s.tx_failed = true;
  release_tx(c, s);
  s.read_signal.notify();
  s.write_signal.notify();
  s.fin_signal.notify();
  if (!s.local && !c.refuse_streams) ++c.owed_streams;
  c.streams.erase(it);
  return 0;
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  auto& c = *conn_of(ud);
  // Only notes the code and wakes the reader; the stream stays in the map until cb_stream_close,
  // since its sending half can still be in use.
  if (auto* s = stream_of(c, id)) {
    s->rx_reset = code;
    s->read_signal.notify();
  }
  return 0;
}

// The TLS glue finds the library connection through this reference on each call, so it reads conn
// at that moment and does not depend on a stored copy.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn; }

}  // namespace

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  // Only a server receives a client's first Initial packet, and only a client sends one or can be
  // answered with Retry; the rest is common to both roles. Cryptography goes to the library's own
  // helpers, while ids, handshake result and stream events go to the functions above.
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

void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const QuicSettings& t) {
  ngtcp2_settings_default(&s);
  // The start time must come from the same clock as the timestamps passed later, which are also
  // taken from now_ts.
  s.initial_ts = now_ts();
  // These upper bounds equal the initial windows set below, so automatic tuning has no room to
  // enlarge them. The keep_alive and send_window settings are not used in this function.
  s.max_window = t.receive_window;
  s.max_stream_window = t.stream_receive_window;
  // BBR paces to the rate it measures and keeps the bottleneck's queue short; loss-based Cubic
  // fills a slow link's buffer and, once it overflows, stalls the stream for seconds.
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = t.max_concurrent_uni_streams;
  // The library counts in nanoseconds: the default of 8000 ms becomes 8,000,000,000.
  p.max_idle_timeout = static_cast<ngtcp2_duration>(t.idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

// Builds the TLS session of a new connection.
int setup_tls(ConnState& c, bool server, gnutls_certificate_credentials_t cred, const std::string& priority,
              std::string_view server_name) {
  // QUIC has no EndOfEarlyData message, so GnuTLS is told not to use it. On a later error this
  // function returns without freeing c.tls; the session stays in the connection state.
  int rv = gnutls_init(&c.tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return rv;
  if ((rv = gnutls_priority_set_direct(c.tls, priority.c_str(), nullptr)) < 0) return rv;
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls) : ngtcp2_crypto_gnutls_configure_client_session(c.tls)) != 0)
    return GNUTLS_E_INTERNAL_ERROR;
  // GnuTLS keeps a pointer to c.ref, and c.ref points back to c, so the ConnState must stay at the
  // same address for as long as the session lives.
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(c.tls, &c.ref);
  if ((rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, cred)) < 0) return rv;
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(c.alpn_wanted.data()), static_cast<unsigned>(c.alpn_wanted.size())};
  // MANDATORY makes the handshake fail when there is no common protocol, instead of going on
  // without one.
  if ((rv = gnutls_alpn_set_protocols(c.tls, &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0) return rv;
  if (server) {
    // The server asks for no client certificate. The client in turn names the server it wants,
    // which must be set before the handshake starts.
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_IGNORE);
  } else if ((rv = gnutls_server_name_set(c.tls, GNUTLS_NAME_DNS, server_name.data(), server_name.size())) < 0) {
    return rv;
  }
  // Needs c.conn to exist already, so the library connection has to be created before this
  // function is called.
  ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
  return 0;
}


namespace {

std::size_t pto_count(ngtcp2_conn* conn) {
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn, &st);
  return st.pto_count;
}

// When our copy of the library's last probe is due again; none while nothing is overdue.
// Only once the handshake is done: before, the peer's address is not validated, and copies
// would leave beyond the library's limit on what an unvalidated address may be sent.
ngtcp2_tstamp probe_expiry(ConnState& c) {
  // The call also has a side effect: it clears probe_packet once the library shows no outstanding
  // probe or no bytes in flight, so a stale packet is not repeated later.
  if (c.probe_packet.empty() || !c.handshake_done) return UINT64_MAX;
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(c.conn, &st);
  if (st.pto_count == 0 || st.bytes_in_flight == 0) {
    c.probe_packet.clear();  // answered
    return UINT64_MAX;
  }
  // The gap runs from the later of two sends, the library's last application packet and our last
  // copy. If those were at 10.0 s and 10.4 s, the next copy is due kProbeGap after 10.4 s. When
  // the library's own timer fires no later than that, no copy is scheduled, as the library will
  // act by itself.
  ngtcp2_tstamp last = std::max(st.last_tx_pkt_ts[NGTCP2_PKTNS_ID_APPLICATION], c.probe_repeated);
  ngtcp2_tstamp due = last + kProbeGap;
  return st.loss_detection_timer <= due ? UINT64_MAX : due;
}

}  // namespace

void EndpointCore::arm_timer(ConnState& c) {
  if (!c.alive()) return;
  ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(c.conn), probe_expiry(c));
  // Re-arming for the same moment is skipped, so this can be called often without cancelling and
  // restarting the wait.
  if (expiry == c.armed) return;
  c.armed = expiry;
  // Cancelling cannot call back a handler that is already queued with success. The new generation
  // makes such a handler return once it has the mutex, so just the latest wait acts. The captured
  // self keeps the connection state alive until the handler has run.
  ++c.timer_gen;
  c.timer->cancel();
  if (expiry == UINT64_MAX) return;
  c.timer->expires_at(from_ts(expiry));
  auto self = find(&c);
  c.timer->async_wait([core = shared_from_this(), self, gen = c.timer_gen](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lk(core->mutex);
    if (gen != self->timer_gen) return;
    // The wait is used up. Without this reset, arm_timer would take an equal expiry for one still
    // pending and return with no timer running.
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
  ngtcp2_tstamp ts = now_ts();
  // The library doubles its probe timeout with every probe that goes unanswered, so after a
  // few seconds without a path its next probe may come seconds after the path is back, and
  // it sends nothing else while the congestion window is full (not even a keep-alive). So the
  // packet of its last probe leaves again, unchanged, at most kProbeGap after the last one: a
  // duplicate that the peer drops if it had the first, and acknowledges if it did not, which
  // ends the library's wait at once.
  if (probe_expiry(c) <= ts) {
    // Noted even when a blocked packet keeps the copy from being sent; otherwise the copy would
    // stay overdue and the timer would fire again at once.
    c.probe_repeated = ts;
    if (c.blocked_packet.empty()) (void)send_packet(c, c.probe_packet.data(), c.probe_packet.size(), c.probe_to);
  }
  // The count is taken before handle_expiry and compared after it: a rise means that the library
  // has just decided to probe. capture_probe is then set for this one flush and cleared right
  // after, so that ordinary packets are not kept as probes.
  std::size_t probes = pto_count(c.conn);
  int rv = ngtcp2_conn_handle_expiry(c.conn, ts);
  // An idle timeout ends in Dead with no closing packet and no linger, while other errors go
  // through fail, which tells the peer.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    leave(c, ConnPhase::Dead, "timed out");
    return;
  }
  if (rv != 0) {
    fail(c, rv, ngtcp2_strerror(rv));
    return;
  }
  // A new probe of the library: what this flush sends is the packet to repeat.
  c.capture_probe = c.handshake_done && pto_count(c.conn) > probes;
  flush(c);
  c.capture_probe = false;
}

void EndpointCore::apply_owed(ConnState& c) {
  if (!c.alive()) return;
  // Each debt is cleared once handed over, so a second call grants nothing twice. The calls only
  // change library state; the resulting frames leave with the next packets written, which is why
  // refuse_streams flushes afterwards.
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
  // For a TLS failure the alert itself is sent as the error code, so the peer can name the cause,
  // as close_error_text does here.
  if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&e, liberr, nullptr, 0);
  std::array<std::uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // The packet has to be written before leave, which deletes the library connection. If none can
  // be produced, n is zero or negative, nothing is sent and the connection still closes.
  auto n = ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf.data(), buf.size(), &e, now_ts());
  if (n > 0) {
    c.close_packet.assign(buf.data(), buf.data() + n);
    send_packet(c, buf.data(), static_cast<std::size_t>(n), c.remote);
  }
  leave(c, ConnPhase::Closing, std::move(text));
}

// The reason goes to the peer, while text is what local waiters receive as the error. A connection
// that is no longer alive is left untouched, so the first close decides both.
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
    c.blocked_packet.clear();
    send_packet(c, buf.data(), static_cast<std::size_t>(n), c.remote);
  }
  leave(c, ConnPhase::Closing, std::move(text));
}

void EndpointCore::wake_all(ConnState& c) {
  c.handshake_signal.notify();
  c.accept_signal.notify();
  c.closed_signal.notify();
  for (auto& [_, s] : c.streams) {
    s->read_signal.notify();
    s->write_signal.notify();
    s->fin_signal.notify();
  }
  // A stream the peer has already finished is gone from streams but may still wait in incoming, so
  // the loop above does not reach it.
  for (auto& s : c.incoming) s->read_signal.notify();
}

// Leaves the live phases: the library state goes at once, the connection ids stay for the
// closing or draining period (three PTOs) so that late packets are absorbed.
void EndpointCore::leave(ConnState& c, ConnPhase phase, std::string text) {
  // Runs its body once per connection. It frees conn and tls, so it must not be called from inside
  // a library callback, where the library is still working on them; callbacks return a failure
  // code instead.
  if (!c.alive()) return;
  // The first cause is kept. After this, error is set whenever conn is null, which lets the public
  // operations test error before they touch conn.
  if (!c.error) c.error = IoError{std::move(text)};
  // Must be read before conn is deleted. With a PTO of 100 ms the ids stay for 300 ms.
  ngtcp2_duration linger = 3 * ngtcp2_conn_get_pto(c.conn);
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
  // Woken only after error, phase and the streams' failure flags are set, so whoever wakes finds
  // the final state.
  wake_all(c);
  if (phase == ConnPhase::Dead) {
    bury(c);
    return;
  }
  // Makes any handler queued by arm_timer obsolete, since from here the timer belongs to the
  // linger period.
  ++c.timer_gen;
  c.timer->expires_after(std::chrono::nanoseconds(linger));
  c.timer->async_wait([core = shared_from_this(), self = find(&c), gen = c.timer_gen](boost::system::error_code ec) {
    if (ec) return;
    std::lock_guard lk(core->mutex);
    if (gen == self->timer_gen) core->bury(*self);
  });
}

void EndpointCore::bury(ConnState& c) {
  if (c.alive()) leave(c, ConnPhase::Dead, "closed");
  c.phase = ConnPhase::Dead;
  ++c.timer_gen;
  if (c.timer) c.timer->cancel();
  // From here datagrams with these ids no longer find the connection. It also drops the owning
  // pointers that by_cid held.
  for (auto& key : c.cids) by_cid.erase(key);
  c.cids.clear();
  // Only a connection that nobody has taken is removed from the accept queue; an entry marked
  // owned is left in place.
  std::erase_if(pending_accept, [&](auto& p) { return p.get() == &c && !p->owned; });
  wake_all(c);
  std::erase_if(conns, [&](auto& p) { return p.get() == &c; });  // may drop the last reference
}

Task<IoResult<void>> Connection::handshake(std::optional<Clock::time_point> deadline) {
  // Keeps the connection's owner, and so the state that c refers to, alive while the coroutine is
  // suspended, even if the caller's Connection object goes away.
  auto keep = owner_;
  auto core = owner_->endpoint->core;
  auto& c = *owner_->state;
  for (;;) {
    {
      // The state is checked and an old signal discarded under the same lock. A change after that
      // raises a new signal, so the wait below cannot miss it, and a leftover one does not cause
      // an empty round. The lock ends before co_await, because a suspended coroutine must not hold
      // the mutex. The other waiting operations follow the same pattern.
      std::lock_guard lk(core->mutex);
      if (c.handshake_done && c.alive()) co_return IoResult<void>{};
      if (c.error) co_return std::unexpected(*c.error);
      (void)c.handshake_signal.try_wait();
    }
    if (!co_await wait_signal(c.handshake_signal, deadline)) co_return io_error(deadline ? "timed out" : "cancelled");
  }
}

IoResult<BiStream> Connection::open_bi() {
  auto& core = *owner_->endpoint->core;
  auto& c = *owner_->state;
  std::lock_guard lk(core.mutex);
  if (c.error) return std::unexpected(*c.error);
  // Tested after error, because handshake_done stays true when a connection ends.
  if (!c.handshake_done) return io_error("the handshake is not complete");
  std::int64_t id = -1;
  // Does not wait for stream credit: when the peer's limit is reached, the library's error is
  // returned at once. Opening sends nothing by itself; the peer learns of the stream when
  // something is sent on it.
  if (int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr); rv != 0) return io_error(ngtcp2_strerror(rv));
  auto s = std::make_shared<StreamState>();
  s->id = id;
  // Tells cb_stream_close not to return a stream credit, since this stream used the peer's
  // allowance and not ours.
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
      // Looked at before error, so streams that arrived before the connection ended can still be
      // accepted and their buffered data read.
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

void Connection::refuse_streams() {
  auto& core = *owner_->endpoint->core;
  auto& c = *owner_->state;
  std::lock_guard lk(core.mutex);
  c.refuse_streams = true;
  // Credit earned but not yet granted is dropped too, so the peer gets no further streams from it.
  c.owed_streams = 0;
  if (!c.alive()) return;
  for (auto& s : c.incoming) {
    // Nobody will read these bytes, so their connection window is given back: two waiting streams
    // with 3000 and 500 bytes add 3500. The erase sends later data for the stream to the branch in
    // cb_recv_stream_data that only returns credit.
    c.owed_credit += s->rx_buffered;
    s->rx.clear();
    s->rx_buffered = 0;
    c.to_refuse.push_back(s->id);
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

SocketAddress Connection::remote_address() const { return owner_->state->remote_addr; }

std::string Connection::alpn() const {
  std::lock_guard lk(owner_->endpoint->core->mutex);
  // The wanted name is also the agreed one, because cb_handshake_completed rejects a connection
  // that chose anything else. Before that the result is empty.
  return owner_->state->handshake_done ? owner_->state->alpn_wanted : std::string();
}

std::uint64_t Connection::peer_max_bidi_streams() const {
  std::lock_guard lk(owner_->endpoint->core->mutex);
  // The initial limit from the peer's transport parameters, copied when the handshake completes;
  // later increases are not reflected.
  return owner_->state->peer_bidi;
}

std::uint64_t Connection::peer_max_uni_streams() const {
  std::lock_guard lk(owner_->endpoint->core->mutex);
  return owner_->state->peer_uni;
}

}  // namespace orvel::core::direct
