#include "orvel-core/transport/transport.hpp"

#include <atomic>
#include <deque>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cipher.hpp"
#include "common/length_prefix.hpp"
#include "orvel-core/async/select.hpp"
#include "orvel-core/log.hpp"

namespace orvel::core::transport {

namespace asio = boost::asio;
using common::Bytes;
using common::ByteView;
using common::CipherState;
using common::Key32;
template <class T>
using Task = asio::awaitable<T>;

namespace {

constexpr std::string_view kLog = "orvel_core::transport";
constexpr std::string_view kLabelC2T = "orvel direct c2t";
constexpr std::string_view kLabelT2C = "orvel direct t2c";
static_assert(kLabelC2T.size() == 16 && kLabelT2C.size() == 16);

constexpr std::size_t kOutbound = 2;
constexpr std::size_t kInbound = 2;
constexpr std::size_t kEvents = 4;
constexpr std::size_t kFrames = 4;
constexpr std::size_t kTag = common::kSealOverhead;
// Transport messages (pongs, path announcements) waiting for the relay writer beyond which the
// relay is no longer read: a peer that sends pings but never reads cannot grow the queue.
constexpr std::size_t kRelayBacklog = 64;
// How long the end waits for messages already handed to the relay writer: the loop has taken
// them as sent, and the peer should still get them (a Close among them).
constexpr std::chrono::seconds kRelayDrainLimit{10};
// A peer that has sent nothing for this many keep-alive periods is taken as gone: it would
// have answered at least two pings meanwhile.
constexpr int kSilentPeriods = 3;
using Clock = std::chrono::steady_clock;

Key32 derive(const Key32& key, std::string_view label) {
  auto okm = common::hkdf({}, key.view(), {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, 32);
  return Key32(okm.view());
}

using RelayItem = net::NetResult<net::WsPayload>;
using Frame = direct::IoResult<Bytes>;

// A message handed to the link's writer. Once its write has queued it on the stream the peer may
// read it, so only a message whose write failed, or never ran, goes again over the relay: a
// write is all or nothing, and closing the connection makes every later one fail.
struct DirectWrite {
  enum class Outcome { Waiting, Written, Failed };
  SessionMessage message;
  Outcome outcome = Outcome::Waiting;
};

struct FramedWrite {
  Bytes framed;
  std::shared_ptr<DirectWrite> write;
};

// Sealed messages for the relay, written in order by a task of their own, so that the transport
// keeps reading while a write waits for the server: two Points both sending at full speed
// through a relay that pushes back would otherwise wait on each other for ever.
struct RelayWriter {
  std::deque<Bytes> queue;
  bool writing = false;
  bool failed = false;
  bool draining = false;  // the transport waits for the queue to be written
  bool stop = false;      // the transport has ended: leave once the queue is written
  async::Notifier wake;  // to the writer
  async::Notifier done;  // to the transport: a write finished
};

// When the peer was last heard from, kept by the readers for the silence watch. A relay read is
// asked for only while the session keeps up, so time spent waiting for the session does not count.
struct PeerWatch {
  bool reading = false;  // a relay read is waiting for the peer
  Clock::time_point since = Clock::now();
  void heard() { since = std::max(since, Clock::now()); }
};

struct ReadAsk {};

struct State {
  std::shared_ptr<net::ServerSocket> relay;
  std::shared_ptr<RelayWriter> relay_out = std::make_shared<RelayWriter>();
  asio::any_io_executor executor;
  TransportConfig config;
  bool is_target = false;
  std::optional<direct::DirectParams> params;
  direct::DirectKeys direct_keys;
  CipherState relay_send;
  CipherState relay_recv;

  async::Receiver<SessionMessage> outbound;
  async::Sender<TransportEvent> inbound;
  async::Notifier leave;
  async::Sender<direct::DirectEvent> events_tx;
  async::Receiver<direct::DirectEvent> events_rx;
  async::Receiver<RelayItem> relay_rx;
  // One relay message is read per ask, and an ask goes out only when nothing waits for the
  // session: a read cannot be taken back (a cancelled WebSocket read ruins the stream), so at
  // most the one asked for leaves the socket while events wait.
  async::Sender<ReadAsk> relay_asks;
  bool read_asked = false;
  std::shared_ptr<PeerWatch> watch = std::make_shared<PeerWatch>();
  async::Notifier silent;
  std::shared_ptr<std::atomic<bool>> fell_silent = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<asio::steady_timer> silence_timer;
  std::optional<direct::AnswerSender> answer;

  std::deque<TransportEvent> queue;
  bool delivering = false;
  std::shared_ptr<std::atomic<bool>> delivery_failed = std::make_shared<std::atomic<bool>>(false);
  async::Notifier delivered;
  async::Notifier tick;
  std::shared_ptr<asio::steady_timer> ticker;

  std::shared_ptr<direct::DirectLink> link;
  async::Receiver<Frame> frames;
  // The link's writer task: one framed message at a time, so that a write waiting for the
  // peer's flow-control credit never stops this loop from reading (both ends sending at full
  // speed would otherwise wait on each other for ever).
  async::Sender<FramedWrite> direct_out;
  std::shared_ptr<DirectWrite> direct_pending;  // the writer's message, until its outcome is seen
  async::Notifier direct_done;
  bool direct_active = false;
  bool peer_direct = false;
  bool attempt_started = false;
  bool closing = false;
  std::uint64_t ping_counter = 0;

  State(CipherState send, CipherState recv) : relay_send(std::move(send)), relay_recv(std::move(recv)) {}
};

// Encodes into a buffer with room for the tag and `front` bytes before it, and seals in place.
std::optional<Bytes> seal_message(CipherState& state, const SessionMessage& message, std::size_t front) {
  std::size_t n = common::encoded_size(message);
  common::Writer w(front + n + kTag);
  for (std::size_t i = 0; i < front; ++i) w.u8(0);
  common::write(w, message);
  Bytes buf = w.take();
  buf.resize(front + n + kTag);
  auto sealed = state.seal_into({buf.data() + front, n}, {buf.data() + front, n + kTag});
  if (!sealed) return std::nullopt;
  return buf;
}

std::optional<SessionMessage> open_message(CipherState& state, Bytes& sealed) {
  if (sealed.size() < kTag) return std::nullopt;
  auto n = state.open_into(sealed, sealed);
  if (!n) return std::nullopt;
  auto message = common::decode_session_message({sealed.data(), *n});
  if (!message) return std::nullopt;
  return std::move(*message);
}

bool is_transport_control(const SessionMessage& m) {
  return m.is<SessionMessage::Ping>() || m.is<SessionMessage::Pong>() || m.is<SessionMessage::DirectOffer>() ||
         m.is<SessionMessage::DirectAnswer>() || m.is<SessionMessage::DirectActive>() ||
         m.is<SessionMessage::DirectLost>();
}

void queue_message(State& st, SessionMessage message) {
  TransportEvent event{TransportEvent::Message{std::move(message)}};
  st.queue.push_back(std::move(event));
}

void queue_direct(State& st, bool active) {
  TransportEvent event{TransportEvent::Direct{active}};
  st.queue.push_back(std::move(event));
}

// Hands the sealed message to the relay writer; false when sealing failed or a write already has.
bool send_via_server(State& st, const SessionMessage& message) {
  if (st.relay_out->failed) return false;
  auto sealed = seal_message(st.relay_send, message, 0);
  if (!sealed) return false;
  st.relay_out->queue.push_back(std::move(*sealed));
  st.relay_out->wake.notify();
  return true;
}

Task<void> write_relay(std::shared_ptr<net::ServerSocket> relay, std::shared_ptr<RelayWriter> out) {
  for (;;) {
    if (out->queue.empty()) {
      if (out->stop || !co_await out->wake.wait()) co_return;
      continue;
    }
    Bytes next = std::move(out->queue.front());
    out->queue.pop_front();
    out->writing = true;
    out->done.notify();  // room for the next message, sealed while this one is written
    auto sent = co_await relay->send_binary(std::move(next));
    out->writing = false;
    if (!sent) {
      out->failed = true;
      out->queue.clear();
    }
    // The loop wants to hear of a finished write only when it failed or at the end.
    if (!sent || out->draining) out->done.notify();
    if (!sent) co_return;
  }
}

Task<bool> drop_direct_link(State& st) {
  if (!st.link) co_return true;
  auto link = std::move(st.link);
  st.frames.close();
  st.direct_out.reset();
  link->connection.close(1);
  auto pending = std::move(st.direct_pending);
  st.direct_pending.reset();
  if (st.closing) {
    st.direct_active = false;
    co_return true;
  }
  log::info(kLog, "direct link lost; continuing through the server");
  if (st.direct_active) {
    st.direct_active = false;
    queue_direct(st, false);
    SessionMessage lost{SessionMessage::DirectLost{}};
    if (!send_via_server(st, lost)) co_return false;
  }
  // Only the message whose own direct write did not complete goes over the relay.
  if (pending && pending->outcome != DirectWrite::Outcome::Written) co_return send_via_server(st, pending->message);
  co_return true;
}

Task<void> write_direct(std::shared_ptr<direct::DirectLink> link, async::Receiver<FramedWrite> frames,
                        async::Notifier done) {
  for (;;) {
    auto next = co_await frames.receive();
    if (!next) co_return;
    auto written = co_await link->send.write_all(std::move(next->framed));
    next->write->outcome = written ? DirectWrite::Outcome::Written : DirectWrite::Outcome::Failed;
    done.notify();
    if (!written) co_return;
  }
}

Task<void> pump_direct_frames(std::shared_ptr<direct::RecvStream> stream, async::Sender<Frame> frames,
                              std::shared_ptr<PeerWatch> watch) {
  for (;;) {
    auto frame = co_await direct::read_frame(*stream);
    if (!frame) co_return;
    watch->heard();
    if (!co_await frames.send(std::move(frame))) co_return;
  }
}

Task<void> read_relay(std::shared_ptr<net::ServerSocket> relay, async::Receiver<ReadAsk> asks,
                      async::Sender<RelayItem> items, std::shared_ptr<PeerWatch> watch) {
  for (;;) {
    if (!co_await asks.receive()) co_return;
    watch->heard();
    watch->reading = true;
    auto item = co_await relay->recv();
    watch->reading = false;
    watch->heard();
    bool last = !item || item->kind == net::WsPayload::Kind::Text;
    if (!co_await items.send(std::move(item)) || last) co_return;
  }
}

Task<void> keep_alive(std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds period, async::Notifier tick) {
  for (;;) {
    timer->expires_after(period);  // from now: a late tick shifts the schedule
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    tick.notify();
  }
}

// Signals `silent` once a relay read has waited `limit` for the peer with nothing heard.
Task<void> watch_silence(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<PeerWatch> watch,
                         std::chrono::milliseconds limit, async::Notifier silent) {
  for (;;) {
    timer->expires_at(watch->reading ? watch->since + limit : Clock::now() + limit);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (watch->reading && Clock::now() - watch->since >= limit) {
      silent.notify();
      co_return;
    }
  }
}

void start_delivery(const std::shared_ptr<State>& st) {
  st->delivering = true;
  auto event = std::make_shared<TransportEvent>(std::move(st->queue.front()));
  st->queue.pop_front();
  auto deliver = [](async::Sender<TransportEvent> to, std::shared_ptr<TransportEvent> event,
                    std::shared_ptr<std::atomic<bool>> failed, async::Notifier done) -> Task<void> {
    auto r = co_await to.send(std::move(*event));
    if (!r) failed->store(true);
    done.notify();
  };
  asio::co_spawn(st->executor, deliver(st->inbound, std::move(event), st->delivery_failed, st->delivered),
                 asio::detached);
}

// Handles one relay message; false ends the transport.
Task<bool> on_relay(const std::shared_ptr<State>& st, RelayItem item) {
  if (!item || item->kind == net::WsPayload::Kind::Text) co_return false;
  auto message = open_message(st->relay_recv, item->binary);
  if (!message) co_return false;
  auto& m = *message;
  if (auto* ping = m.get_if<SessionMessage::Ping>()) {
    SessionMessage pong{SessionMessage::Pong{ping->counter}};
    co_return send_via_server(*st, pong);
  }
  if (m.is<SessionMessage::Pong>()) co_return true;
  if (m.is<SessionMessage::Close>()) {
    st->closing = true;
    queue_message(*st, std::move(m));
    co_return true;
  }
  if (auto* offer = m.get_if<SessionMessage::DirectOffer>()) {
    if (!st->is_target || st->attempt_started) co_return true;
    st->attempt_started = true;
    if (!st->params) {
      SessionMessage empty{SessionMessage::DirectAnswer{}};
      co_return send_via_server(*st, empty);
    }
    direct::spawn_responder(st->executor, *st->params, offer->addrs, st->direct_keys, st->events_tx, st->config.direct);
    co_return true;
  }
  if (auto* answer = m.get_if<SessionMessage::DirectAnswer>()) {
    if (st->answer) {
      auto sender = std::move(*st->answer);
      st->answer.reset();
      (void)sender.try_send(std::move(answer->addrs));
    }
    co_return true;
  }
  if (m.is<SessionMessage::DirectActive>()) {
    st->peer_direct = true;
    co_return true;
  }
  if (m.is<SessionMessage::DirectLost>()) {
    st->peer_direct = false;
    co_return co_await drop_direct_link(*st);
  }
  queue_message(*st, std::move(m));
  co_return true;
}

Task<bool> on_frame(const std::shared_ptr<State>& st, std::expected<Frame, async::RecvError> got) {
  if (!got || !*got) co_return co_await drop_direct_link(*st);  // the reader has ended
  if (!st->link) co_return true;
  auto message = open_message(st->link->recv_state, **got);
  if (!message) co_return co_await drop_direct_link(*st);
  if (is_transport_control(*message)) co_return true;  // not answered over the link
  if (message->is<SessionMessage::Close>()) st->closing = true;
  queue_message(*st, std::move(*message));
  co_return true;
}

Task<bool> on_outgoing(const std::shared_ptr<State>& st, SessionMessage message) {
  if (st->direct_active) {
    if (st->link) {
      if (auto framed = seal_message(st->link->send_state, message, common::kLengthPrefixSize)) {
        common::write_length_prefix(std::span(*framed).first<common::kLengthPrefixSize>(),
                                    static_cast<std::uint32_t>(framed->size() - common::kLengthPrefixSize));
        // Room is certain: nothing else is pending while outgoing messages are taken.
        auto write = std::make_shared<DirectWrite>(DirectWrite{std::move(message)});
        FramedWrite item{std::move(*framed), write};
        if (st->direct_out.try_send(std::move(item))) {
          st->direct_pending = std::move(write);
          co_return true;
        }
        message = std::move(write->message);
      }
    }
    if (!co_await drop_direct_link(*st)) co_return false;
  }
  co_return send_via_server(*st, message);
}

// The writer finished a message: done, or the link has failed. A writer of a link already
// given up may still report; the message in hand is then not its own.
Task<bool> on_direct_written(const std::shared_ptr<State>& st) {
  if (!st->direct_pending || st->direct_pending->outcome == DirectWrite::Outcome::Waiting) co_return true;
  if (st->direct_pending->outcome == DirectWrite::Outcome::Failed) co_return co_await drop_direct_link(*st);
  st->direct_pending.reset();
  co_return true;
}

Task<bool> on_direct_event(const std::shared_ptr<State>& st, direct::DirectEvent event) {
  if (auto* c = std::get_if<direct::DirectEvent::Candidates>(&event.value)) {
    SessionMessage out = st->is_target ? SessionMessage(SessionMessage::DirectAnswer{std::move(c->addresses)})
                                       : SessionMessage(SessionMessage::DirectOffer{std::move(c->addresses)});
    co_return send_via_server(*st, out);
  }
  if (auto* e = std::get_if<direct::DirectEvent::Established>(&event.value)) {
    auto link = std::move(e->link);
    log::info(kLog, "direct link established with {}", link->peer.to_string());
    auto [tx, rx] = async::channel<Frame>(kFrames);
    auto recv = std::make_shared<direct::RecvStream>(std::move(link->recv));
    asio::co_spawn(st->executor, pump_direct_frames(std::move(recv), std::move(tx), st->watch), asio::detached);
    if (st->link) st->link->connection.close(1);
    st->link = std::shared_ptr<direct::DirectLink>(std::move(link));
    st->frames = std::move(rx);
    st->direct_pending.reset();
    auto [out_tx, out_rx] = async::channel<FramedWrite>(1);
    st->direct_out = std::move(out_tx);
    asio::co_spawn(st->executor, write_direct(st->link, std::move(out_rx), st->direct_done), asio::detached);
    SessionMessage active{SessionMessage::DirectActive{}};
    if (!send_via_server(*st, active)) co_return false;
    st->direct_active = true;
    queue_direct(*st, true);
    co_return true;
  }
  auto& failed = std::get<direct::DirectEvent::Failed>(event.value);
  log::info(kLog, "no direct link ({}); the session stays on the server", failed.reason);
  co_return true;
}

Task<void> run_transport(std::shared_ptr<State> st) {
  {
    auto [tx, rx] = async::channel<RelayItem>(1);
    auto [ask_tx, ask_rx] = async::channel<ReadAsk>(1);
    st->relay_rx = std::move(rx);
    st->relay_asks = std::move(ask_tx);
    asio::co_spawn(st->executor, read_relay(st->relay, std::move(ask_rx), std::move(tx), st->watch), asio::detached);
    asio::co_spawn(st->executor, write_relay(st->relay, st->relay_out), asio::detached);
  }
  st->ticker = std::make_shared<asio::steady_timer>(st->executor);
  asio::co_spawn(st->executor, keep_alive(st->ticker, st->config.keep_alive, st->tick), asio::detached);
  const auto silence_limit = st->config.keep_alive * kSilentPeriods;
  st->silence_timer = std::make_shared<asio::steady_timer>(st->executor);
  asio::co_spawn(st->executor, watch_silence(st->silence_timer, st->watch, silence_limit, st->silent), asio::detached);

  constexpr std::size_t kNone = SIZE_MAX;
  for (;;) {
    // Events go straight into `inbound` while it has room; a task waits for room only when it
    // is full, so the common case costs no task and no extra pass of this loop.
    bool receiver_gone = false;
    while (!st->delivering && !st->queue.empty()) {
      auto r = st->inbound.try_send(std::move(st->queue.front()));
      if (r) {
        st->queue.pop_front();
      } else if (r.error() == async::SendError::Closed) {
        receiver_gone = true;
        break;
      } else {
        start_delivery(st);
      }
    }
    if (receiver_gone) break;
    bool waiting = st->delivering;  // an event is still on its way to the session
    async::Select select;
    std::size_t delivered = select.add(st->delivered);
    // One message being written and one waiting keeps either writer busy without a backlog.
    bool writer_busy = st->direct_active ? st->direct_pending != nullptr : !st->relay_out->queue.empty();
    std::size_t outgoing = writer_busy ? kNone : select.add(st->outbound);
    std::size_t written = select.add(st->direct_done);
    std::size_t relay_written = select.add(st->relay_out->done);
    bool backlog = st->relay_out->queue.size() >= kRelayBacklog;
    std::size_t relay = kNone;
    if (!waiting && !backlog) {
      if (!st->read_asked) st->read_asked = st->relay_asks.try_send(ReadAsk{}).has_value();
      relay = select.add(st->relay_rx);
    }  // else a read asked for before events queued up still completes; its message waits
    std::size_t frame = (!waiting && st->peer_direct && st->link) ? select.add(st->frames) : kNone;
    std::size_t event = select.add(st->events_rx);
    std::size_t tick = select.add(st->tick);
    std::size_t leave = select.add(st->leave);
    std::size_t silent = select.add(st->silent);
    auto ready = co_await select.wait();
    if (!ready) break;
    bool go_on = true;
    if (*ready == delivered) {
      st->delivering = false;
      if (st->delivery_failed->load()) go_on = false;
    } else if (*ready == written) {
      go_on = co_await on_direct_written(st);
    } else if (*ready == relay_written) {
      go_on = !st->relay_out->failed;
    } else if (*ready == outgoing) {
      auto m = st->outbound.try_receive();
      if (!m) {
        if (m.error() == async::RecvError::Closed) go_on = false;
      } else {
        go_on = co_await on_outgoing(st, std::move(*m));
      }
    } else if (*ready == relay) {
      auto item = st->relay_rx.try_receive();
      if (!item) {
        if (item.error() == async::RecvError::Closed) go_on = false;
      } else {
        st->read_asked = false;
        go_on = co_await on_relay(st, std::move(*item));
      }
    } else if (*ready == frame) {
      auto got = st->frames.try_receive();
      if (got || got.error() == async::RecvError::Closed) go_on = co_await on_frame(st, std::move(got));
    } else if (*ready == event) {
      auto e = st->events_rx.try_receive();
      if (e) go_on = co_await on_direct_event(st, std::move(*e));
    } else if (*ready == tick) {
      st->ping_counter += 1;
      SessionMessage ping{SessionMessage::Ping{st->ping_counter}};
      go_on = send_via_server(*st, ping);
    } else if (*ready == leave) {
      go_on = co_await drop_direct_link(*st);
    } else if (*ready == silent) {
      log::warn(kLog, "nothing has come from the other side for {} seconds; the session ends",
                std::chrono::duration<double>(silence_limit).count());
      st->fell_silent->store(true, std::memory_order_release);
      go_on = false;
    }
    if (!go_on) break;
  }

  // The end: the session hears it at once (nothing more is delivered), while the direct stream
  // is finished within one grace period (what its writer holds first), then what the relay
  // writer was handed goes out, then a close without a code on the relay.
  st->outbound.close();  // first: a session that sees the end finds sending refused
  st->inbound.reset();
  st->ticker->cancel();
  st->silence_timer->cancel();
  st->direct_out.reset();
  st->relay_asks.reset();
  if (auto link = std::move(st->link)) {
    auto until = direct::Clock::now() + st->config.end_grace;
    if (st->direct_pending && st->direct_pending->outcome == DirectWrite::Outcome::Waiting) {
      co_await st->direct_done.wait_within(std::chrono::duration_cast<async::Duration>(until - direct::Clock::now()));
    }
    link->send.finish();
    co_await link->send.finished(until);
    link->connection.close(0);
  }
  st->frames.close();
  {
    auto& out = *st->relay_out;
    out.draining = true;
    auto until = Clock::now() + kRelayDrainLimit;
    while (!out.failed && (out.writing || !out.queue.empty())) {
      auto now = Clock::now();
      if (now >= until) break;
      co_await out.done.wait_within(std::chrono::duration_cast<async::Duration>(until - now));
    }
    out.stop = true;
    out.queue.clear();
    out.wake.notify();
  }
  // A write still pending past the limit: the socket is closed under it instead. The close keeps
  // its limit also while the relay read of a silent server waits.
  if (!st->relay_out->writing && !st->relay_out->failed) {
    co_await st->relay->close_gracefully(st->config.end_grace, false);
  }
  st->relay->close();
  st->events_rx.close();
  st->events_tx.reset();
  st->answer.reset();
  st->relay_rx.close();
}

}  // namespace

direct::DirectKeys derive_direct_keys(const Key32& c2t, const Key32& t2c) {
  return direct::DirectKeys{derive(c2t, kLabelC2T), derive(t2c, kLabelT2C)};
}

Transport Transport::start(net::ServerSocket relay, std::span<std::uint8_t, 64> keys, bool is_target,
                           std::optional<direct::DirectParams> direct, TransportConfig config) {
  Key32 c2t(ByteView(keys.data(), 32));
  Key32 t2c(ByteView(keys.data() + 32, 32));
  common::secure_wipe(keys);

  auto [out_tx, out_rx] = async::channel<SessionMessage>(kOutbound);
  auto [in_tx, in_rx] = async::channel<TransportEvent>(kInbound);
  auto [ev_tx, ev_rx] = async::channel<direct::DirectEvent>(kEvents);

  auto st = is_target ? std::make_shared<State>(CipherState(t2c), CipherState(c2t))
                      : std::make_shared<State>(CipherState(c2t), CipherState(t2c));
  st->executor = relay.get_executor();
  st->relay = std::make_shared<net::ServerSocket>(std::move(relay));
  st->config = config;
  st->is_target = is_target;
  st->params = std::move(direct);
  st->direct_keys = derive_direct_keys(c2t, t2c);
  st->outbound = std::move(out_rx);
  st->inbound = std::move(in_tx);
  st->events_tx = ev_tx;
  st->events_rx = std::move(ev_rx);

  Transport handle;
  handle.outbound = std::move(out_tx);
  handle.inbound = std::move(in_rx);
  handle.fell_silent_ = st->fell_silent;
  st->leave = handle.leave_direct;

  if (!is_target && st->params) {
    st->attempt_started = true;
    st->answer = direct::spawn_initiator(st->executor, *st->params, st->direct_keys, ev_tx, config.direct);
  }
  auto executor = st->executor;
  asio::co_spawn(executor, run_transport(std::move(st)), asio::detached);
  return handle;
}

}  // namespace orvel::core::transport
