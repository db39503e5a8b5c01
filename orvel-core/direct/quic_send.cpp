// Sending: packets of a connection gathered into segmented sends, round robin over its streams,
// and what waits for room in the socket's send buffer.
#include "orvel-core/direct/quic_engine.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>

#include <array>

namespace orvel::core::direct {

// 0, or the errno of the send.
int EndpointCore::send_now(const std::uint8_t* data, std::size_t len, std::size_t segment, const Sockaddr& to) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&to.storage);
  msg.msg_namelen = to.len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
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

bool EndpointCore::send_batch(ConnState& c, const std::uint8_t* data, std::size_t len, std::size_t segment,
                              const Sockaddr& to) {
  if (closed) return false;
  if (c.capture_probe && len > 0) {  // the last packet of the batch is the probe kept
    std::size_t last = (len - 1) / segment * segment;
    c.probe_packet.assign(data + last, data + len);
    c.probe_to = to;
  }
  auto full = [](int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS; };
  std::size_t off = 0;
  int err = 0;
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
    self->write_wait = false;
    if (ec || self->closed) return;
    auto list = self->conns;
    for (auto& c : list) {
      if (c->blocked_packet.empty()) continue;
      auto packet = std::move(c->blocked_packet);
      c->blocked_packet.clear();
      if (!self->send_batch(*c, packet.data(), packet.size(), c->blocked_segment, c->blocked_to)) return;
    }
    for (auto& c : list) self->flush(*c);
  });
}

void EndpointCore::flush(ConnState& c) {
  if (!c.alive() || closed || !c.blocked_packet.empty()) return;
  c.rx_unflushed = 0;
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
  std::size_t budget = std::max<std::size_t>(1, quantum / mtu);
  std::vector<std::int64_t> blocked;
  for (std::size_t sent = 0; sent < budget;) {
    // Round robin over the streams that have something to send.
    StreamState* s = nullptr;
    if (!c.streams.empty()) {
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
      if (s->fin_wanted && ci == s->tx.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf.data() + batch, room, &datalen, flags, sid,
                                       nvec ? vec.data() : nullptr, nvec, ts);
    if (n < 0) {
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED)) {
        blocked.push_back(s->id);
        continue;
      }
      if (s && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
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
    if (size < mtu || segments == kMaxSegments || batch + room > buf.size() || !gso) {
      if (!send_gathered()) break;
    }
  }
  (void)send_gathered();  // when blocked, the rest waits for the socket
  ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  // A writer waits for its stream's unsent bytes to run low (a writer about to park finds the
  // signal kept in its slot).
  for (auto& [_, st] : c.streams)
    if (st->tx_total - st->tx_sent <= kUnsentLowWater) st->write_signal.notify();
  arm_timer(c);
}

}  // namespace orvel::core::direct
