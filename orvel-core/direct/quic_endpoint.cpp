// QUIC endpoint: the UDP socket's receive path, new incoming connections and the public Endpoint
// operations.
#include "orvel-core/direct/quic_engine.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <array>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "orvel-core/direct/addr.hpp"
#include "orvel-core/direct/udp.hpp"
#include "orvel-core/log.hpp"

namespace orvel::core::direct {

namespace {

// A strand of the endpoint's own on the socket's runtime: datagrams, acknowledgements and timers
// are served beside the transport's sealing and copies rather than queued behind them on its
// strand. Everything the endpoint shares is under its mutex.
template <class Inner>
std::optional<asio::any_io_executor> strand_beside(const asio::any_io_executor& ex) {
  // Matches only when the type-erased executor holds exactly this type, so each kind of runtime
  // needs its own instantiation.
  if (auto* e = ex.target<Inner>()) return asio::any_io_executor(asio::make_strand(*e));
  // An executor that is already a strand is unwrapped first; a strand built on top of it would
  // still queue behind the transport's work.
  if (auto* s = ex.target<asio::strand<Inner>>()) return asio::any_io_executor(asio::make_strand(s->get_inner_executor()));
  return std::nullopt;
}

asio::any_io_executor own_strand(const asio::any_io_executor& ex) {
  if (auto s = strand_beside<asio::io_context::executor_type>(ex)) return *s;
  if (auto s = strand_beside<asio::thread_pool::executor_type>(ex)) return *s;
  // An executor of another kind is used as it is, without a strand of its own.
  return ex;
}

}  // namespace

// Compares addresses without dereferencing `c`, so a pointer whose connection has already left
// `conns` gives null.
std::shared_ptr<ConnState> EndpointCore::find(ConnState* c) {
  for (auto& p : conns)
    if (p.get() == c) return p;
  return nullptr;
}

void EndpointCore::start_receive() {
  if (closed) return;
  // Each wait serves one wakeup and the handler arms the next, so one receive chain runs per
  // endpoint. The captured `self` keeps the core alive until shutdown closes the socket, which
  // ends the wait with an error and breaks the chain.
  socket.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    std::lock_guard lk(self->mutex);
    if (ec || self->closed) return;
    self->on_readable();
    self->start_receive();
  });
}

// Drains the socket until it would block or the batch limit is reached, then answers each
// connection once. `touched` holds raw pointers, so they are looked up again before use.
void EndpointCore::on_readable() {
  std::vector<ConnState*> touched;
  std::array<std::uint8_t, 65536> buf;
  // The limit is checked between reads only: with 60 packets counted, a coalesced buffer of 10 is
  // still handled whole and ends the loop at 70.
  for (std::size_t packets = 0; packets < kReceiveBatch && !closed;) {
    Sockaddr from;
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr msg{};
    msg.msg_name = &from.storage;
    // The kernel overwrites both lengths in `msg` with what it used, so the header is built afresh
    // for each read.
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
        // A size of zero must not get through, or the loop below would never advance.
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    // With n = 3000 and segment = 1200 the offsets are 0, 1200 and 2400, the last piece being 600
    // bytes, and `packets` grows by 3. Handling a piece can close the endpoint, hence the check on
    // each round.
    for (std::size_t off = 0; off < n && !closed; off += segment, ++packets)
      on_datagram(buf.data() + off, std::min(segment, n - off), from, touched);
    // An empty datagram skips the loop above; counting it here keeps a run of them from holding
    // the mutex beyond one batch.
    if (n == 0) ++packets;
  }
  // Flush once per batch: acknowledgements and window updates for everything read.
  std::vector<std::shared_ptr<ConnState>> keep;
  // Shared pointers are collected before any flush, so a connection stays valid through its turn
  // even if it is dropped from `conns` meanwhile.
  for (auto* c : touched) {
    if (auto p = find(c)) keep.push_back(std::move(p));
  }
  for (auto& c : keep) {
    apply_owed(*c);
    flush(*c);
  }
}

// Routes a datagram by its destination connection ID. Known IDs are looked up first, so existing
// connections go on receiving after stop_accepting; only an unknown ID can start a new connection,
// and only on a server.
void EndpointCore::on_datagram(std::uint8_t* data, std::size_t len, const Sockaddr& from,
                               std::vector<ConnState*>& touched) {
  ngtcp2_version_cid vc;
  // Short-header packets do not carry the length of their connection ID, so it is given here.
  // Every ID this endpoint issues must therefore be kCidLen bytes long.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;  // not ours
  std::shared_ptr<ConnState> c;
  if (auto it = by_cid.find(key_of(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    c = it->second;
  } else {
    if (!server || !accepting) return;
    c = accept_new(data, len, from);
    if (!c) return;
  }
  // A closing connection no longer reads packets; it repeats its stored close packet, in case the
  // peer missed the first.
  if (c->phase == ConnPhase::Closing) {
    if (!c->close_packet.empty()) send_packet(*c, c->close_packet.data(), c->close_packet.size(), from);
    return;
  }
  if (!c->alive()) return;
  read_packet(*c, data, len, from);
  // Listed once however many packets arrived, so a batch of 20 for one connection leads to one
  // flush.
  if (std::find(touched.begin(), touched.end(), c.get()) == touched.end()) touched.push_back(c.get());
}

// Creates the server side of a connection from its first packet and queues it for accept. The
// packet itself is not consumed: on_datagram passes it to read_packet afterwards.
std::shared_ptr<ConnState> EndpointCore::accept_new(const std::uint8_t* data, std::size_t len, const Sockaddr& from) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  // Connections that died while queued do not count: 16 entries with 3 dead leave 13 and room for
  // another, while 16 live ones mean the packet is dropped without a reply.
  std::size_t waiting = 0;
  for (auto& p : pending_accept)
    if (p->alive()) ++waiting;
  if (waiting >= kMaxPendingAccept) return nullptr;

  auto c = std::make_shared<ConnState>();
  c->core = this;
  c->server = true;
  c->alpn_wanted = server->alpn;
  c->transport = server->transport;
  // Stored in the connection before the path is built, because the path points into this copy.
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
  settings.token = hd.token;
  // The client compares this transport parameter with the ID it chose for its first packet and
  // fails the handshake on a mismatch.
  params.original_dcid = hd.dcid;
  auto callbacks = make_callbacks(true);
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
  // The library counts in nanoseconds: a count of 5000 becomes 5,000,000,000.
  ngtcp2_conn_set_keep_alive_timeout(c->conn, static_cast<ngtcp2_duration>(c->transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  c->timer = std::make_unique<asio::steady_timer>(executor);
  // The client addresses its packets to the ID it made up until it learns ours, so both lead to
  // this connection. `cids` records the keys it is registered under.
  for (auto key : {key_of(hd.dcid.data, hd.dcid.datalen), key_of(scid.data, scid.datalen)}) {
    by_cid[key] = c;
    c->cids.push_back(key);
  }
  // Queued while still handshaking, so accept can hand out a connection whose handshake is not
  // finished.
  pending_accept.push_back(c);
  accept_signal.notify();
  return c;
}

void EndpointCore::read_packet(ConnState& c, const std::uint8_t* data, std::size_t len, const Sockaddr& from) {
  // The path needs a mutable address, and `from` is const.
  Sockaddr remote = from;
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local.storage), local.len},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote.storage), remote.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn, &path, &pi, data, len, now_ts());
  if (rv == 0) return;
  // The peer has closed: its reason is recorded and the connection leaves through `leave`, not
  // `fail`.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(c.conn, &e);
    leave(c, ConnPhase::Draining, close_error_text(e));
    return;
  }
  // No Retry packet is sent here, so a request for one ends the connection just like a drop.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
    leave(c, ConnPhase::Dead, "connection dropped");
    return;
  }
  // The library reports only that a callback failed; the text the callback left says why.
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

// Runs when the last EndpointOwner reference goes; a second call returns at once.
void EndpointCore::shutdown() {
  std::lock_guard lk(mutex);
  if (closed) return;
  // The loop walks a copy, so changes to `conns` during closing cannot invalidate it.
  auto list = conns;
  for (auto& c : list) {
    close_app(*c, 0, {}, "endpoint closed");
    bury(*c);
  }
  // Set only after the connections are closed, since send_batch refuses to send once it is true
  // and the close packets would not leave.
  closed = true;
  pending_accept.clear();
  by_cid.clear();
  boost::system::error_code ec;
  socket.close(ec);
  // A waiting accept wakes, finds the endpoint closed and returns an error.
  accept_signal.notify();
}

IoResult<Endpoint> Endpoint::bind(UdpSocket socket, std::shared_ptr<const ServerConfig> server) {
  if (!socket) return io_error("socket closed");
  auto core = std::make_shared<EndpointCore>(own_strand(socket.executor()));
  auto local = socket.local_address();
  if (!local) return std::unexpected(local.error());
  int fd = socket.release();
  boost::system::error_code ec;
  auto lep = to_udp(*local);
  core->socket.assign(lep.protocol(), fd, ec);
  if (ec) return io_error(ec.message());
  // recvmsg and sendmsg are called without flags under the mutex, so a blocking socket would stall
  // the whole endpoint instead of ending the read loop.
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
    // The handler may run on another thread as soon as the wait is armed, so everything it reads
    // is set before this point.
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

// Starts a client connection and returns without waiting for the handshake.
IoResult<Connection> Endpoint::connect(const SocketAddress& to, std::string_view server_name) {
  auto& core = *owner_->core;
  std::lock_guard lk(core.mutex);
  if (core.closed) return io_error("endpoint closed");
  if (!core.client) return io_error("no default client configuration");
  // One socket serves one address family: an endpoint bound to IPv4 cannot reach an IPv6 address.
  if (to.v6 != core.local_addr.v6 || to.port == 0) return io_error("invalid remote address");
  auto c = std::make_shared<ConnState>();
  c->core = &core;
  c->alpn_wanted = core.client->alpn;
  c->transport = core.client->transport;
  c->remote = Sockaddr::of(to_udp(to));
  c->remote_addr = to;
  ngtcp2_cid dcid, scid;
  // A temporary ID for the server, used until it answers with its own. QUIC requires at least 8
  // unpredictable bytes here and allows at most 20.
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
  // Only our own ID is registered, as the server's replies are addressed to it; `dcid` names the
  // other side.
  auto key = key_of(scid.data, scid.datalen);
  core.by_cid[key] = c;
  c->cids.push_back(key);
  // Sends the first handshake packet. The timer must exist by now, because flush ends by arming
  // it.
  core.flush(*c);
  auto owner = std::make_shared<ConnOwner>();
  // Each connection handle shares the endpoint's owner, so the socket stays open until the last of
  // them is gone, even after the Endpoint itself.
  owner->endpoint = owner_;
  owner->state = std::move(c);
  return Connection(std::move(owner));
}

Task<IoResult<Connection>> Endpoint::accept(std::optional<Clock::time_point> deadline) {
  // Held by the coroutine so that the endpoint is not shut down while it waits.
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
    // The lock is released before suspending. A wakeup is only a hint: another accept may have
    // taken the connection, so the loop checks the queue again.
    if (!co_await wait_signal(core->accept_signal, deadline)) co_return io_error(deadline ? "timed out" : "cancelled");
  }
}

void Endpoint::stop_accepting() {
  auto& core = *owner_->core;
  std::lock_guard lk(core.mutex);
  core.accepting = false;
  // Only connections not yet handed out are closed; those already accepted have left this queue
  // and carry on.
  auto pending = std::move(core.pending_accept);
  core.pending_accept.clear();
  for (auto& c : pending) core.close_app(*c, 0, {}, "endpoint stopped accepting");
  core.accept_signal.notify();
}

}  // namespace orvel::core::direct
