/*
 * Keeps one control connection to the server alive and lets other tasks use it. Link is the
 * callers' side: its methods queue commands and wait for replies, while a LinkTask on its own
 * strand logs in, runs the online loop, and backs off and retries after a loss. In the online loop
 * a separate reader feeds server messages in one at a time, next to commands and pings. Requests
 * that expect an answer carry an id and wait in a pending map, and status goes out through a watch
 * channel. Revocation ends the retries, and destroying the Link stops the task.
 */
#include "orvel-core/link/link.hpp"

#include <random>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/payloads.hpp"
#include "orvel-core/async/select.hpp"
#include "orvel-core/log.hpp"

namespace orvel::core::link {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using common::ClientMessage;
using common::ServerMessage;

constexpr std::string_view kTarget = "orvel_core::link";

// ---- errors ---------------------------------------------------------------------------------

LinkError LinkError::net(ConnectionError e) {
  LinkError out(Kind::Net);
  out.net_ = std::move(e);
  return out;
}

LinkError LinkError::server(common::ErrorCode code, std::string message) {
  LinkError out(Kind::Server);
  out.code_ = code;
  out.message_ = std::move(message);
  return out;
}

std::string LinkError::text() const {
  switch (kind_) {
    case Kind::Net: return net_ ? net_->text() : "connection error";
    case Kind::Server: return message_;
    case Kind::NotConnected: return "not connected to the server";
    case Kind::OrganizationRequired: return "the server has no organization yet; an organization name is required";
    case Kind::InvalidCode: return "the enrollment code is not well formed";
  }
  return "link error";
}

// Doubles the wait with each failure in a row. With a start of 1 s and a cap of 30 s, one failure
// gives 1 s, three give 4 s, and six reach 32 s, which is cut to 30 s. The loop stops doubling at
// the cap, so a long run of failures cannot overflow the value.
std::chrono::milliseconds backoff_after(unsigned failures, const LinkLimits& limits) {
  auto wait = limits.backoff_start;
  for (unsigned i = 1; i < failures && wait < limits.backoff_cap; ++i) wait *= 2;
  return std::min(wait, limits.backoff_cap);
}

// ---- messages -------------------------------------------------------------------------------

Task<net::NetResult<void>> send_message(ServerSocket& socket, const ClientMessage& message) {
  std::string text = message.to_json();
  co_return co_await socket.send_text(std::move(text));
}

namespace {

// Turns what the socket delivered into a message. A transport error passes through unchanged; a
// payload that is not text, or text that does not parse, becomes a protocol error, which callers
// treat like a broken connection.
net::NetResult<ServerMessage> parse_message(net::NetResult<net::WsPayload> payload) {
  if (!payload) return std::unexpected(payload.error());
  if (payload->kind != net::WsPayload::Kind::Text) return std::unexpected(ConnectionError::protocol());
  auto message = ServerMessage::from_json(payload->text);
  if (!message) return std::unexpected(ConnectionError::protocol());
  return std::move(*message);
}

}  // namespace

// Has no time limit of its own. The online loop's reader uses it and leaves a silent server to the
// loop's own check, while the login steps use recv_message_within.
Task<net::NetResult<ServerMessage>> recv_message(ServerSocket& socket) {
  auto payload = co_await socket.recv();
  co_return parse_message(std::move(payload));
}

namespace {

// recv_message within `limit`; on expiry the socket is dropped and the result is Timeout.
Task<net::NetResult<ServerMessage>> recv_message_within(ServerSocket& socket, std::chrono::milliseconds limit) {
  auto payload = co_await net::recv_within(socket, limit);
  co_return parse_message(std::move(payload));
}

// send_message within `limit`: a server that stops reading cannot hold the link for ever.
Task<net::NetResult<void>> send_within(ServerSocket& socket, const ClientMessage& message,
                                       std::chrono::milliseconds limit) {
  std::string text = message.to_json();
  auto sent = co_await net::send_text_within(socket, std::move(text), limit);
  co_return sent;
}

// The state is a handle shared with the running coroutine, so one fetched at its start also shows
// a stop requested later.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// Runs the login exchange in its fixed order: hello, challenge, the caller's answer, welcome. The
// socket is owned here until the welcome arrives, so each earlier return drops the connection.
// Login and enrollment differ only in the answer callback.
Task<LinkResult<LoginResult>> connect_and_answer(NetConfig config, ServerEndpoint endpoint, LinkLimits limits,
                                                 std::string client_version, ChallengeAnswer answer) {
  std::string path(kControlPath);
  auto connected = co_await net::connect(config, endpoint, path, kMaxControlMessage);
  if (!connected) co_return std::unexpected(LinkError::net(connected.error()));
  auto socket = std::make_unique<ServerSocket>(std::move(*connected));

  ClientMessage hello{ClientMessage::Hello{common::kControlProtocol, client_version}};
  auto sent = co_await send_within(*socket, hello, limits.send);
  if (!sent) co_return std::unexpected(LinkError::net(sent.error()));

  auto first = co_await recv_message_within(*socket, limits.login_answer);
  if (!first) co_return std::unexpected(LinkError::net(first.error()));
  // An Error in place of the challenge keeps its server code, because run() decides by that code
  // whether to retry. Any other message here breaks the protocol.
  const auto* challenge = std::get_if<ServerMessage::Challenge>(&first->value);
  if (!challenge) {
    if (const auto* e = std::get_if<ServerMessage::Error>(&first->value))
      co_return std::unexpected(LinkError::server(e->code, e->message));
    co_return std::unexpected(LinkError::net(ConnectionError::protocol()));
  }

  // The callback may refuse, as enrollment does when an organization name is needed. Its error is
  // returned as it is and nothing more is sent.
  auto reply = answer(*challenge);
  if (!reply) co_return std::unexpected(reply.error());
  sent = co_await send_within(*socket, *reply, limits.send);
  if (!sent) co_return std::unexpected(LinkError::net(sent.error()));

  auto second = co_await recv_message_within(*socket, limits.login_answer);
  if (!second) co_return std::unexpected(LinkError::net(second.error()));
  if (auto* welcome = std::get_if<ServerMessage::Welcome>(&second->value))
    co_return LoginResult{std::move(socket), std::move(*welcome)};
  if (const auto* e = std::get_if<ServerMessage::Error>(&second->value))
    co_return std::unexpected(LinkError::server(e->code, e->message));
  // A Revoked message is turned into a server error with the same code, so run() needs one check
  // for both forms of the refusal.
  if (std::holds_alternative<ServerMessage::Revoked>(second->value))
    co_return std::unexpected(LinkError::server(common::ErrorCode::Revoked, "this Point was revoked"));
  co_return std::unexpected(LinkError::net(ConnectionError::protocol()));
}

// Not a coroutine itself: it builds the answer and hands back connect_and_answer's task. That task
// takes its arguments by value, so nothing in it refers to this call's locals after the return.
// The callback shares ownership of the identity for the same reason.
Task<LinkResult<LoginResult>> connect_and_authenticate(NetConfig config, ServerEndpoint endpoint,
                                                       std::shared_ptr<const common::SigningKey> identity,
                                                       LinkLimits limits, std::string client_version) {
  ChallengeAnswer answer = [identity](const ServerMessage::Challenge& c) -> LinkResult<ClientMessage> {
    auto payload = common::login_payload(c.nonce, identity->public_key());
    return ClientMessage{ClientMessage::Login{identity->public_key(), identity->sign(payload)}};
  };
  return connect_and_answer(std::move(config), std::move(endpoint), limits, std::move(client_version), std::move(answer));
}

// ---- the link task --------------------------------------------------------------------------

struct Link::Shared {
  // The link task runs on this strand and the stop signal is raised on it. A cancellation signal
  // has no locking of its own, so connecting its slot and emitting it must not overlap.
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal stop;  // touched only on the strand
  explicit Shared(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
};

namespace {

using ConnectReply = async::OneshotSender<LinkResult<ConnectReady>>;
using AdminReply = async::OneshotSender<LinkResult<common::AdminResult>>;
using Pending = std::variant<ConnectReply, AdminReply>;

// Answers a command that arrives while there is no connection. Connect and Admin have a caller
// waiting and get NotConnected; the other kinds have no reply and are dropped. A dropped rename
// can still reach the server through stored_name at the next login.
void reject_command(LinkCommand& command) {
  if (auto* c = std::get_if<LinkCommand::Connect>(&command.value)) c->reply.send(std::unexpected(LinkError::not_connected()));
  else if (auto* a = std::get_if<LinkCommand::Admin>(&command.value)) a->reply.send(std::unexpected(LinkError::not_connected()));
}

// Gives each open request its one reply before the map is emptied, so no caller is left waiting
// for an answer that belonged to a finished connection.
void answer_all(std::unordered_map<std::uint64_t, Pending>& pending) {
  for (auto& [id, entry] : pending)
    std::visit([](auto& reply) { reply.send(std::unexpected(LinkError::not_connected())); }, entry);
  pending.clear();
}

// Reads the socket for the online loop: one message per permit, so nothing is read until the
// loop has handed on the message before (a cancelled Beast read would ruin the stream, so the
// loop never cancels a read; it only starts none).
Task<void> read_loop(std::shared_ptr<ServerSocket> socket, async::Receiver<std::monostate> permits,
                     async::Sender<net::NetResult<ServerMessage>> out) {
  // Ends when the permits are closed, when nobody takes the message any more, or after handing on
  // a read error. The error itself is sent first, so the online loop learns the cause.
  for (;;) {
    auto permit = co_await permits.receive();
    if (!permit) co_return;
    auto message = co_await recv_message(*socket);
    // Noted before the message is moved into the channel.
    bool last = !message;
    auto sent = co_await out.send(std::move(message));
    if (!sent || last) co_return;
  }
}

// The state machine behind a Link: run() alternates between login, online() and wait_backoff()
// until the link is closed or the Point is revoked. Its members are used by that one coroutine
// chain, so they need no lock; the reader task shares only the socket and two channels with it.
class LinkTask {
 public:
  LinkTask(NetConfig config, ServerEndpoint endpoint, std::shared_ptr<const common::SigningKey> identity,
           async::Sender<IncomingSession> incoming, LinkOptions options, async::Receiver<LinkCommand> commands,
           async::WatchSender<LinkStatus> status)
      : config_(std::move(config)),
        endpoint_(std::move(endpoint)),
        identity_(std::move(identity)),
        incoming_(std::move(incoming)),
        options_(std::move(options)),
        commands_(std::move(commands)),
        status_tx_(std::move(status)) {}

  Task<void> run();

 private:
  // Tells run() what comes next: Lost leads to a backoff and a new login, Revoked to
  // revoked_loop(), and Closed ends the task. The text beside it is read only for Lost.
  enum class End { Lost, Revoked, Closed };
  struct Online {
    End end;
    std::string text;
  };

  void publish() { status_tx_.send(status_); }
  void apply_welcome(const Welcome& w);
  void mark_lost(const std::string& text);
  void mark_revoked();
  Task<bool> wait_backoff(std::chrono::milliseconds wait);  // false: the link is over
  Task<void> revoked_loop();
  Task<Online> online(std::unique_ptr<ServerSocket> socket);
  // Handles one server message; a set optional ends the online loop.
  Task<std::optional<Online>> handle(ServerMessage message, std::unordered_map<std::uint64_t, Pending>& pending);

  NetConfig config_;
  ServerEndpoint endpoint_;
  std::shared_ptr<const common::SigningKey> identity_;
  async::Sender<IncomingSession> incoming_;
  LinkOptions options_;
  async::Receiver<LinkCommand> commands_;
  async::WatchSender<LinkStatus> status_tx_;
  // The task's working copy. Changes here stay unseen by watchers until publish() sends it.
  LinkStatus status_;
  std::mt19937 random_{std::random_device{}()};
};

// Replaces the earlier picture of the server with the one in the welcome. The points are cleared
// first, so those removed while the link was down do not linger.
void LinkTask::apply_welcome(const Welcome& w) {
  status_.phase = LinkPhase::Connected;
  status_.error.reset();
  status_.unsupported_protocol = false;
  status_.me = w.me;
  status_.organization = w.organization;
  status_.release = w.release;
  status_.udp_port = w.udp_port;
  status_.points.clear();
  for (const auto& p : w.points) status_.points[p.id] = p;
  publish();
}

// Keeps the known points and marks them offline, so watchers still have the list during an outage.
// unsupported_protocol is left alone too; the next welcome clears it.
void LinkTask::mark_lost(const std::string& text) {
  log::warn(kTarget, "server link lost: {}", text);
  status_.phase = LinkPhase::Connecting;
  status_.error = text;
  for (auto& [id, p] : status_.points) p.online = false;
  publish();
}

void LinkTask::mark_revoked() {
  status_.phase = LinkPhase::Revoked;
  status_.error = std::string(kRevokedText);
  status_.me.reset();
  status_.points.clear();
  publish();
}

// Waits out the backoff while refusing commands at once, so callers do not hang until the next
// login. The deadline is fixed at the start, so a stream of commands does not lengthen the wait.
Task<bool> LinkTask::wait_backoff(std::chrono::milliseconds wait) {
  auto cancel = co_await asio::this_coro::cancellation_state;
  auto deadline = Clock::now() + wait;
  async::Select select;
  select.add(commands_);
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) co_return true;
    auto ready = co_await select.wait_within(std::chrono::duration_cast<async::Duration>(deadline - now));
    if (cancelled(cancel)) co_return false;
    // Nothing arrived in time; the clock check at the top of the loop then ends the wait.
    if (!ready) continue;
    auto command = commands_.try_receive();
    if (command) reject_command(*command);
    else if (command.error() == async::RecvError::Closed) co_return false;
  }
}

// Goes on taking commands after a revocation so that their callers get NotConnected instead of
// waiting for ever. It makes no new login and ends when the command channel is closed.
Task<void> LinkTask::revoked_loop() {
  for (;;) {
    auto command = co_await commands_.receive();
    if (!command) co_return;
    reject_command(*command);
  }
}

Task<std::optional<LinkTask::Online>> LinkTask::handle(ServerMessage message,
                                                       std::unordered_map<std::uint64_t, Pending>& pending) {
  // Takes a request out of the map, so a second answer with the same id finds nothing and is
  // ignored. The entry is moved out before the erase destroys its place.
  auto take = [&](std::uint64_t id) -> std::optional<Pending> {
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    Pending entry = std::move(it->second);
    pending.erase(it);
    return entry;
  };
  if (auto* m = std::get_if<ServerMessage::Release>(&message.value)) {
    status_.release = m->version;
    publish();
  } else if (auto* m = std::get_if<ServerMessage::PointUpdate>(&message.value)) {
    // Our own Point is held twice, in me and in points, so an update to it must reach both.
    if (status_.me && status_.me->id == m->point.id) status_.me = m->point;
    status_.points[m->point.id] = m->point;
    publish();
  } else if (auto* m = std::get_if<ServerMessage::PointRemoved>(&message.value)) {
    status_.points.erase(m->id);
    publish();
  } else if (auto* m = std::get_if<ServerMessage::ConnectReady>(&message.value)) {
    if (auto entry = take(m->request_id))
      if (auto* reply = std::get_if<ConnectReply>(&*entry)) reply->send(std::move(*m));
  } else if (auto* m = std::get_if<ServerMessage::IncomingSession>(&message.value)) {
    // Waits for room; meanwhile nothing is read and no ping is sent.
    (void)co_await incoming_.send(std::move(*m));
  } else if (auto* m = std::get_if<ServerMessage::AdminResult>(&message.value)) {
    if (auto entry = take(m->request_id))
      if (auto* reply = std::get_if<AdminReply>(&*entry)) reply->send(std::move(m->result));
  } else if (auto* m = std::get_if<ServerMessage::Error>(&message.value)) {
    // An error that names a pending request fails that request alone. Without an id, or with one
    // that is no longer pending, it is just logged. The link stays up in both cases.
    std::optional<Pending> entry;
    if (m->request_id) entry = take(*m->request_id);
    if (entry) {
      auto error = LinkError::server(m->code, m->message);
      std::visit([&](auto& reply) { reply.send(std::unexpected(error)); }, *entry);
    } else {
      log::warn(kTarget, "server error: {} {}", common::error_code_debug_text(m->code), m->message);
    }
  } else if (std::holds_alternative<ServerMessage::Revoked>(message.value)) {
    co_return Online{End::Revoked, {}};
  }
  // challenge, welcome and pong need nothing
  co_return std::nullopt;
}

// Serves one connection until it ends and says how it ended. Each turn does one thing: a ping, a
// server message or a command. Request ids and the pending map are local, so an id from an earlier
// connection cannot match an answer on this one.
Task<LinkTask::Online> LinkTask::online(std::unique_ptr<ServerSocket> owned) {
  auto cancel = co_await asio::this_coro::cancellation_state;
  // Shared with the reader, which runs detached and may still be inside a read when this coroutine
  // has returned.
  std::shared_ptr<ServerSocket> socket(std::move(owned));
  // One slot in each channel is enough: a new permit is given only after the message before it was
  // taken and handled, so at most one permit or message is on its way.
  auto [msg_tx, msg_rx] = async::channel<net::NetResult<ServerMessage>>(1);
  auto [permit_tx, permit_rx] = async::channel<std::monostate>(1);
  (void)permit_tx.try_send(std::monostate{});
  asio::co_spawn(co_await asio::this_coro::executor, read_loop(socket, std::move(permit_rx), std::move(msg_tx)),
                 asio::detached);

  std::unordered_map<std::uint64_t, Pending> pending;
  std::uint64_t next_id = 1;
  auto last_heard = Clock::now();
  auto next_tick = Clock::now();  // the first ping goes out at once

  // The ways out of this function below all pass through here, so pending callers are answered and
  // the socket is closed whatever the cause.
  auto finish = [&](Online result) {
    answer_all(pending);
    socket->close();  // no close handshake; the reader ends on its own
    return result;
  };
  auto lost = [&](const ConnectionError& e) { return finish(Online{End::Lost, e.text()}); };
  // A send the socket's own ending aborted: the reader has the cause ("connection closed"), not
  // the abort it led to.
  auto send_lost = [&](const ConnectionError& e) {
    // Goes through what the reader has already queued and drops good messages, since the
    // connection is ending anyway. If no read error is among them, the send's own error is
    // reported.
    for (auto r = msg_rx.try_receive(); r; r = msg_rx.try_receive())
      if (!*r) return lost(r->error());
    return lost(e);
  };

  // A name chosen while the link was down reaches the server now.
  if (options_.stored_name) {
    // Compared with the name in the welcome, so nothing is sent when both agree. status_ is not
    // changed here; a PointUpdate from the server does that.
    auto stored = options_.stored_name();
    if (stored && status_.me && *stored != status_.me->name) {
      ClientMessage rename{ClientMessage::Rename{*stored}};
      auto sent = co_await send_within(*socket, rename, options_.limits.send);
      if (!sent) co_return send_lost(sent.error());
    }
  }

  async::Select select;
  const std::size_t from_server = select.add(msg_rx);
  const std::size_t from_daemon = select.add(commands_);

  for (;;) {
    auto now = Clock::now();
    std::optional<std::size_t> ready;
    bool tick = now >= next_tick;
    // A due tick and a ready source take turns at random, so none starves.
    if (tick) {
      // With a source ready as well, an odd random number picks the source and an even one the
      // tick. A tick passed over stays due, because next_tick has not moved, and is tried again on
      // the next turn.
      if (auto polled = select.poll(); polled && (random_() & 1)) {
        ready = polled;
        tick = false;
      }
    } else {
      // Sleeps no longer than until the next tick. An empty result means that the time has come,
      // and the next turn sees the tick as due.
      ready = co_await select.wait_within(std::chrono::duration_cast<async::Duration>(next_tick - now));
      if (cancelled(cancel)) co_return finish(Online{End::Closed, {}});
      if (!ready) continue;
    }

    if (tick) {
      // Counts from the planned time, not from now, so delays do not shift the rhythm and missed
      // ticks are made up. With a keep_alive of 10 s, a tick due at 20 s but reached at 45 s moves
      // to 30, 40 and then 50, which sends three pings in a row.
      next_tick += options_.limits.keep_alive;
      // Silence is checked only at ticks, so it may be noticed up to one interval late. With ticks
      // every 10 s, a silence limit of 25 s and the last message at 0 s, the tick at 20 s passes
      // and the one at 30 s ends the link.
      if (Clock::now() - last_heard > options_.limits.silence)
        co_return finish(Online{End::Lost, std::string(kSilenceText)});
      ClientMessage ping{ClientMessage::Ping{}};
      auto sent = co_await send_within(*socket, ping, options_.limits.send);
      if (!sent) co_return send_lost(sent.error());
      // No source was chosen on this turn, so ready is empty and must not be read below.
      continue;
    }

    if (*ready == from_server) {
      auto received = msg_rx.try_receive();
      if (!received) {
        if (received.error() == async::RecvError::Empty) continue;
        // The reader has gone without leaving an error, which counts as a closed connection.
        co_return lost(ConnectionError::closed());
      }
      if (!*received) co_return lost(received->error());
      // Any message proves that the server is alive, even a pong, which handle() otherwise
      // ignores.
      last_heard = Clock::now();
      // May wait a long time for room in the incoming channel. The permit is given back only
      // afterwards, so the reader cannot run ahead; when handle() ends the loop, none is given
      // back at all.
      auto end = co_await handle(std::move(**received), pending);
      if (end) {
        if (end->end == End::Revoked) log::info(kTarget, "the server revoked this Point");
        co_return finish(std::move(*end));
      }
      (void)permit_tx.try_send(std::monostate{});  // handed on: the next read may start
      continue;
    }

    if (*ready == from_daemon) {
      auto command = commands_.try_receive();
      if (!command) {
        if (command.error() == async::RecvError::Empty) continue;
        // The command channel is closed, so no Link is left to serve and run() must not reconnect.
        co_return finish(Online{End::Closed, {}});
      }
      // Starts out as success, so only a send that really failed ends the link below.
      net::NetResult<void> sent;
      if (auto* c = std::get_if<LinkCommand::Rename>(&command->value)) {
        ClientMessage m{ClientMessage::Rename{std::move(c->name)}};
        sent = co_await send_within(*socket, m, options_.limits.send);
      } else if (auto* c = std::get_if<LinkCommand::SessionReport>(&command->value)) {
        ClientMessage m{ClientMessage::SessionReport{c->session_id, std::move(c->outcome)}};
        sent = co_await send_within(*socket, m, options_.limits.send);
      } else if (auto* c = std::get_if<LinkCommand::SessionTransport>(&command->value)) {
        ClientMessage m{ClientMessage::SessionTransport{c->session_id, c->direct}};
        sent = co_await send_within(*socket, m, options_.limits.send);
      } else if (auto* c = std::get_if<LinkCommand::Connect>(&command->value)) {
        // The claim is taken just before the request gets an id. From then on it counts as sent,
        // and a caller leaving later no longer holds it back.
        if (c->claim && !c->claim->take()) continue;  // its caller has given up: never sent
        auto id = next_id++;
        // Entered before the send, so that if the send fails, finish() still finds the caller and
        // answers it.
        pending.emplace(id, std::move(c->reply));
        ClientMessage m{ClientMessage::Connect{id, c->target}};
        sent = co_await send_within(*socket, m, options_.limits.send);
      } else if (auto* c = std::get_if<LinkCommand::Admin>(&command->value)) {
        if (c->claim && !c->claim->take()) continue;
        auto id = next_id++;
        pending.emplace(id, std::move(c->reply));
        ClientMessage m{ClientMessage::Admin{id, std::move(c->op)}};
        sent = co_await send_within(*socket, m, options_.limits.send);
      }
      if (!sent) co_return send_lost(sent.error());
    }
  }
}

// Repeats login and online() until the link is closed or the server no longer accepts this
// identity. Commands that arrive during a login stay queued: they are served once it succeeds, or
// refused in the backoff if it fails.
Task<void> LinkTask::run() {
  auto cancel = co_await asio::this_coro::cancellation_state;
  unsigned failures = 0;
  for (;;) {
    auto login = co_await connect_and_authenticate(config_, endpoint_, identity_, options_.limits, options_.client_version);
    if (cancelled(cancel)) co_return;
    std::string failure;
    if (login) {
      // A login that worked ends the run of failures, so a later loss waits only backoff_start
      // again.
      failures = 0;
      apply_welcome(login->welcome);
      auto result = co_await online(std::move(login->socket));
      if (result.end == End::Closed) co_return;
      if (result.end == End::Revoked) break;
      failure = std::move(result.text);
    } else {
      const auto& e = login.error();
      // These two codes are final, as another try with the same identity would not help. Every
      // other failure, network errors included, is retried.
      if (e.kind() == LinkError::Kind::Server &&
          (e.code() == common::ErrorCode::NotEnrolled || e.code() == common::ErrorCode::Revoked))
        break;
      // Still retried, but flagged for watchers. The flag stays set through mark_lost() and later
      // failures until a login succeeds.
      if (e.kind() == LinkError::Kind::Server && e.code() == common::ErrorCode::UnsupportedProtocol) {
        status_.unsupported_protocol = true;
        publish();
      }
      failure = e.text();
    }
    mark_lost(failure);
    // Raised before the wait is worked out, so the first failure counts as 1 and gives
    // backoff_start.
    ++failures;
    if (!co_await wait_backoff(backoff_after(failures, options_.limits))) co_return;
  }
  mark_revoked();
  co_await revoked_loop();
}

}  // namespace

// Builds the channels, keeps the callers' ends in the Link and moves the others into the task. The
// status can be read at once, with default values, before the task has run.
std::shared_ptr<Link> Link::spawn(asio::any_io_executor executor, NetConfig config, ServerEndpoint endpoint,
                                  std::shared_ptr<const common::SigningKey> identity,
                                  async::Sender<IncomingSession> incoming, LinkOptions options) {
  auto [command_tx, command_rx] = async::channel<LinkCommand>(32);
  auto [status_tx, status_rx] = async::watch(LinkStatus{});
  std::shared_ptr<Link> link(new Link());
  link->commands_ = std::move(command_tx);
  link->status_ = std::move(status_rx);
  link->shared_ = std::make_shared<Shared>(executor);
  auto task = std::make_shared<LinkTask>(std::move(config), std::move(endpoint), std::move(identity), std::move(incoming),
                                         std::move(options), std::move(command_rx), std::move(status_tx));
  // The task's frame keeps Shared (its strand and stop signal) alive; handlers queued on the
  // strand hold it only weakly, so that a runtime shut down with them queued can drop them.
  auto body = [](std::shared_ptr<Shared> keep, std::shared_ptr<LinkTask> t) -> Task<void> {
    // Both objects come in as parameters, which live in the coroutine's frame. Captures would
    // belong to the lambda object, which may be gone while the coroutine still runs.
    co_await t->run();
    (void)keep;
  };
  std::weak_ptr<Shared> weak = link->shared_;
  // Posted so that the stop slot is connected on the strand, where the destructor's emit runs too.
  // If the Link is destroyed before this handler runs, the lock fails and the task never starts.
  asio::post(link->shared_->strand, [weak, task, body] {
    if (auto shared = weak.lock())
      asio::co_spawn(shared->strand, body(shared, task), asio::bind_cancellation_slot(shared->stop.slot(), asio::detached));
  });
  return link;
}

// Does not wait for the task. It gives up the command sender, then requests a stop, which also
// reaches a task that is waiting on something other than commands.
Link::~Link() {
  commands_.reset();
  std::weak_ptr<Shared> weak = shared_;
  // Copied out because the original lives inside Shared, which may be destroyed by the reset
  // below.
  auto strand = shared_->strand;
  shared_.reset();
  asio::post(strand, [weak] {
    // Terminal is the kind of cancellation that an Asio coroutine reacts to by default; a weaker
    // one would be filtered out.
    if (auto shared = weak.lock()) shared->stop.emit(asio::cancellation_type::terminal);
  });
}

// Returns once the command is queued, not when the server has the name. It may wait while the
// queue of 32 is full, and a closed link is not reported.
Task<void> Link::rename(std::string name) {
  LinkCommand command{LinkCommand::Rename{std::move(name)}};
  (void)co_await commands_.send(std::move(command));
}

Task<void> Link::report_session(std::uint64_t session_id, common::SessionOutcome outcome) {
  LinkCommand command{LinkCommand::SessionReport{session_id, std::move(outcome)}};
  (void)co_await commands_.send(std::move(command));
}

Task<void> Link::report_transport(std::uint64_t session_id, bool direct) {
  LinkCommand command{LinkCommand::SessionTransport{session_id, direct}};
  (void)co_await commands_.send(std::move(command));
}

namespace {

// A caller that leaves while its request is still queued (its task was cancelled) takes the
// request back, so the link never sends it.
struct GiveUp {
  // Shared between the caller's frame and the queued command, since either may go first.
  std::shared_ptr<RequestClaim> claim;
  ~GiveUp() { claim->abandon(); }
};

template <class T>
Task<LinkResult<T>> await_answer(async::OneshotReceiver<LinkResult<T>>& rx) {
  auto answer = co_await rx.receive();  // answered, or NotConnected when the link ends
  // The reply sender was dropped without an answer, for instance with a command still queued when
  // the task ended.
  if (!answer) co_return std::unexpected(LinkError::not_connected());
  co_return std::move(*answer);
}

}  // namespace

// Queues the request and waits for the reply that the link task matches by id. A refusal by the
// server comes back as a Server error, and a lost link as NotConnected.
Task<LinkResult<ConnectReady>> Link::connect(std::uint32_t target) {
  auto [tx, rx] = async::oneshot<LinkResult<ConnectReady>>();
  // Created before the first wait, so it covers a caller that leaves while waiting for room in the
  // queue as well as one waiting for the answer.
  GiveUp give_up{std::make_shared<RequestClaim>()};
  LinkCommand command{LinkCommand::Connect{target, std::move(tx), give_up.claim}};
  auto sent = co_await commands_.send(std::move(command));
  if (!sent) co_return std::unexpected(LinkError::not_connected());
  co_return co_await await_answer(rx);
}

// Works like connect(), with the same claim and the same errors; only the command and the type of
// its result differ.
Task<LinkResult<common::AdminResult>> Link::admin(common::AdminOp op) {
  auto [tx, rx] = async::oneshot<LinkResult<common::AdminResult>>();
  GiveUp give_up{std::make_shared<RequestClaim>()};
  LinkCommand command{LinkCommand::Admin{std::move(op), std::move(tx), give_up.claim}};
  auto sent = co_await commands_.send(std::move(command));
  if (!sent) co_return std::unexpected(LinkError::not_connected());
  co_return co_await await_answer(rx);
}

}  // namespace orvel::core::link
