// QUIC streams: the sending half keeps bytes until they are acknowledged, the receiving half
// returns flow-control credit as bytes are taken.
#include "orvel-core/direct/quic_engine.hpp"

#include <fmt/format.h>

namespace orvel::core::direct {

// Gives up the bytes the stream still holds for resending. Its share of c.retained is tx_total
// minus tx_acked, so 1000 queued and 400 acknowledged take 600 off. Setting tx_acked to tx_total
// makes a second call subtract zero.
void release_tx(ConnState& c, StreamState& s) {
  c.retained -= s.tx_total - s.tx_acked;
  s.tx_acked = s.tx_total;
  s.tx.clear();
  s.cur_chunk = s.cur_pos = 0;
}

// Twice the congestion window, raised to kAheadFloor and then capped by send_window, so the cap
// wins if it is below the floor. Without a connection stat.cwnd stays 0 and the floor applies.
std::uint64_t ahead_limit(const ConnState& c) {
  ngtcp2_conn_stat stat{};
  if (c.conn) ngtcp2_conn_get_conn_stat(c.conn, &stat);
  return std::min<std::uint64_t>(c.transport.send_window, std::max<std::uint64_t>(kAheadFloor, 2 * stat.cwnd));
}

void append_rx(ConnState& c, StreamState& s, const std::uint8_t* data, std::size_t len) {
  while (len > 0) {
    // A tail is filled exactly to its capacity before another chunk is started, so the insert
    // below never reallocates.
    if (s.rx.empty() || s.rx.back().size() == s.rx.back().capacity()) {
      Bytes chunk;
      if (!c.rx_spare.empty()) {
        chunk = std::move(c.rx_spare.back());
        c.rx_spare.pop_back();
      }
      chunk.reserve(kRxChunk);
      s.rx.push_back(std::move(chunk));
    }
    auto& tail = s.rx.back();
    std::size_t n = std::min(len, tail.capacity() - tail.size());
    tail.insert(tail.end(), data, data + n);
    data += n;
    len -= n;
  }
}

void recycle_rx(ConnState& c, Bytes chunk) {
  // Refusing chunks below kRxChunk means a spare taken by append_rx needs no new allocation. A
  // refused chunk is freed on return, since it was passed by value.
  if (c.rx_spare.size() >= kRxSpare || chunk.capacity() < kRxChunk) return;
  chunk.clear();
  c.rx_spare.push_back(std::move(chunk));
}

SendStream::SendStream(std::shared_ptr<ConnOwner> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  if (this != &other) {
    // The stream held so far is finished before the new one takes its place. Without the
    // self-check, a self-move would finish the very stream it should keep.
    release();
    conn_ = std::move(other.conn_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!stream_) return;
  // finish() reaches the mutex through conn_, so it has to run before either pointer is reset.
  finish();
  stream_.reset();
  conn_.reset();
}

Task<IoResult<void>> SendStream::write_all(Bytes data) {
  // These copies live in the coroutine frame and keep the connection and stream alive across a
  // suspension, even if this object is moved from or destroyed meanwhile.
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
      // A buffer is queued whole, never split. With nothing retained any size passes, or one
      // larger than the limit would wait forever: at a limit of 64000, 100000 bytes go in when
      // retained is 0 but wait when it is 1.
      bool window = c.retained == 0 || c.retained + data.size() <= ahead_limit(c);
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
    // The lock is released before this wait. Waking up promises nothing, so the loop takes the
    // lock again and repeats every check.
    if (!co_await wait_signal(s.write_signal, std::nullopt)) co_return io_error("cancelled");
  }
}

void SendStream::finish() {
  if (!stream_) return;
  auto& core = *conn_->endpoint->core;
  std::lock_guard lk(core.mutex);
  auto& c = *conn_->state;
  // A repeated call is a no-op, and on a dead connection the end of the stream is not even
  // recorded.
  if (stream_->fin_wanted || !c.alive()) return;
  stream_->fin_wanted = true;
  core.flush(c);
}

Task<bool> SendStream::finished(Clock::time_point deadline) {
  auto keep = conn_;
  auto stream = stream_;
  auto core = conn_->endpoint->core;
  auto& c = *conn_->state;
  for (;;) {
    {
      std::lock_guard lk(core->mutex);
      // True means there is nothing left to wait for, not that the peer has everything: a failed
      // or closed stream and a dead connection count too.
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

void RecvStream::release() {
  if (!stream_) return;
  {
    auto& core = *conn_->endpoint->core;
    std::lock_guard lk(core.mutex);
    auto& c = *conn_->state;
    auto& s = *stream_;
    if (c.alive() && !s.rx_stopped) {
      s.rx_stopped = true;
      // The peer is told to stop only while it could still send; after a close, a final byte or a
      // reset there is nothing to stop.
      if (!s.closed && !s.rx_fin && !s.rx_reset) ngtcp2_conn_shutdown_stream_read(c.conn, s.id, 0);
      // Unread bytes still occupy the connection's window. They are added to the owed credit
      // before rx_buffered is zeroed, or that part of the window would be lost to the other
      // streams.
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

// Fills the whole span or fails. Bytes copied before a failure have already left the stream, so a
// later call continues after them. An empty span succeeds at once.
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
      while (got < out.size() && !s.rx.empty()) {
        auto& chunk = s.rx.front();
        std::size_t n = std::min(chunk.size() - s.rx_pos, out.size() - got);
        std::memcpy(out.data() + got, chunk.data() + s.rx_pos, n);
        got += n;
        taken += n;
        s.rx_pos += n;
        if (s.rx_pos == chunk.size()) {
          recycle_rx(c, std::move(chunk));
          s.rx.pop_front();
          s.rx_pos = 0;
        }
      }
      s.rx_buffered -= taken;
      if (taken && c.alive()) {
        // Stream credit is pointless once the stream is closed, but the connection's window is
        // shared and gets its credit back either way.
        if (!s.closed) ngtcp2_conn_extend_max_stream_offset(c.conn, s.id, taken);
        ngtcp2_conn_extend_max_offset(c.conn, taken);
        // The library announces new credit only once a good share of a window is owed, so a
        // flush after every read mostly sends nothing; received packets flush anyway. Flushing
        // every eighth of the smaller window still lets every announcement out in time.
        c.rx_unflushed += taken;
        // With windows of 256 KiB and 1 MiB the threshold is 32768 bytes. The lower bound of 1
        // covers windows below 8 bytes, where the division gives 0.
        if (c.rx_unflushed >= std::max<std::uint64_t>(1, std::min(c.transport.stream_receive_window,
                                                                  c.transport.receive_window) / 8))
          core->flush(c);
      }
      // Buffered bytes are handed out before the end, a reset or a connection error is looked at,
      // so data that arrived ahead of them can still be read.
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
