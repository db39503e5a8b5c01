/*
 * Finds a direct path between the two sides of a session and settles on one QUIC connection. Both
 * sides gather addresses for one UDP socket and pass them out as a Candidates event; the initiator
 * then dials every usable address of the answer, while the responder punches towards the offered
 * ones and serves incoming attempts. A connection counts once a sealed greeting has gone both
 * ways, and the responder lets one attempt at a time answer, so both sides keep the same
 * connection. Each run ends with an Established or a Failed event.
 */
#include "orvel-core/direct/link.hpp"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/length_prefix.hpp"
#include "common/probe.hpp"
#include "orvel-core/direct/addr.hpp"
#include "orvel-core/log.hpp"

namespace orvel::core::direct {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::string_view kLog = "orvel_core::direct";
// GCC 12 destroys a temporary twice when it is bound to a reference inside a co_await
// expression: events are built in named variables before they are sent.

// Both sides seal this as their first frame.
constexpr std::string_view kGreeting = "orvel-direct-hello";
// The greeting is wire data that both sides compare byte for byte; this catches an edit that
// changes its length.
static_assert(kGreeting.size() == 18);

ByteView greeting_bytes() { return {reinterpret_cast<const std::uint8_t*>(kGreeting.data()), kGreeting.size()}; }

// Decides which addresses are worth sending to. A first octet of 224 to 239 is multicast and
// refused, while private and loopback addresses pass, as peers on one network need them.
bool usable_v4(const SocketAddress& a) {
  if (a.v6 || a.port == 0) return false;
  const auto& o = a.octets;
  bool zero = o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0;
  bool broadcast = o[0] == 255 && o[1] == 255 && o[2] == 255 && o[3] == 255;
  bool multicast = o[0] >= 224 && o[0] <= 239;
  return !zero && !broadcast && !multicast;
}

// Looks at the address alone, not the port, and for IPv4 only at the first 4 octets.
bool unspecified(const SocketAddress& a) {
  std::size_t n = a.v6 ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i)
    if (a.octets[i] != 0) return false;
  return true;
}

// The wait's error comes back as a value and is ignored, so a cancelled timer ends the sleep early
// and does not throw.
Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// First IPv4 address of the host's probe port, within a limit.
Task<std::optional<SocketAddress>> resolve_probe_target(std::shared_ptr<const DirectParams> params,
                                                        std::shared_ptr<const DirectConfig> config) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  udp::resolver resolver(ex);
  asio::steady_timer timer(ex, config->resolve_limit);
  // The caller must have checked that udp_port is set, as gather_candidates does.
  auto service = std::to_string(*params->udp_port);
  // Whichever finishes first cancels the other. As errors come back as values, a failed lookup
  // also counts as finished and ends the wait at once; index 0 means the resolver was first.
  auto r = co_await (resolver.async_resolve(params->host, service, asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() != 0) co_return std::nullopt;
  auto& [ec, results] = std::get<0>(r);
  if (ec) co_return std::nullopt;
  for (const auto& entry : results) {
    auto a = from_udp(entry.endpoint());
    if (!a.v6) co_return a;
  }
  co_return std::nullopt;
}

// Asks the server for the address it sees; nothing when it does not answer usefully.
Task<std::optional<SocketAddress>> probe_reflexive(UdpSocket& socket, SocketAddress target,
                                                   std::shared_ptr<const DirectParams> params,
                                                   std::shared_ptr<const DirectConfig> config) {
  // One id serves all attempts, so a late reply to the first request is still accepted during the
  // second.
  std::uint64_t probe_id = 0;
  common::random_bytes({reinterpret_cast<std::uint8_t*>(&probe_id), sizeof probe_id});
  auto datagram = common::ProbeRequest::encode(params->session_id, params->relay_token, probe_id);
  std::array<std::uint8_t, 256> buf;
  for (int attempt = 0; attempt < config->probe_attempts; ++attempt) {
    if (!socket.send_to(datagram, target)) co_return std::nullopt;
    // Fixed once per attempt: datagrams from other senders or with a wrong id are skipped below
    // without using up the attempt or extending its wait.
    auto deadline = Clock::now() + config->probe_wait;
    for (;;) {
      auto got = co_await socket.receive_from(buf, deadline);
      if (!got) break;  // expired, or a receive error: next attempt
      if (!(got->second == target)) continue;
      auto reply = common::ProbeReply::decode({buf.data(), got->first});
      if (!reply || reply->probe_id != probe_id) continue;
      if (usable_v4(reply->addr)) co_return reply->addr;
      // The server did answer, but with an address nobody can use, so no further attempt is made.
      co_return std::nullopt;
    }
  }
  co_return std::nullopt;
}

CipherState state_of(const Key32& key) { return CipherState(key); }

// Held by the run_initiator task, which goes on after spawn_initiator has returned; nothing in it
// refers to the caller's variables.
struct InitiatorState {
  std::shared_ptr<const DirectParams> params;
  std::shared_ptr<const DirectKeys> keys;
  std::shared_ptr<const DirectConfig> config;
  async::Sender<DirectEvent> events;
  async::Receiver<std::vector<SocketAddress>> answers;
};

struct ResponderState {
  std::shared_ptr<const DirectParams> params;
  std::vector<SocketAddress> offered;
  std::shared_ptr<const DirectKeys> keys;
  std::shared_ptr<const DirectConfig> config;
  async::Sender<DirectEvent> events;
};

DirectEvent failed(std::string reason) { return DirectEvent{DirectEvent::Failed{std::move(reason)}}; }

// Turns the result of either side into the run's last event; a link moves into the event, whose
// receiver then owns it.
Task<void> send_final(async::Sender<DirectEvent>& events, IoResult<DirectLink> result) {
  if (result) {
    DirectEvent event{DirectEvent::Established{std::make_unique<DirectLink>(std::move(*result))}};
    co_await events.send(std::move(event));
  } else {
    co_await events.send(failed(std::move(result.error().text)));
  }
}

Task<void> run_initiator(std::shared_ptr<InitiatorState> st) {
  auto gathered = co_await gather_candidates(st->params, st->config);
  if (!gathered) {
    co_await st->events.send(failed(gathered.error().text));
    co_return;
  }
  auto offer = DirectEvent{DirectEvent::Candidates{gathered->candidates}};
  if (!co_await st->events.send(std::move(offer))) {
    co_await st->events.send(failed("session ended"));
    co_return;
  }
  // Two failures differ here. A closed channel means the sender was dropped without an answer and
  // leaves the list empty, which ends as "cannot connect directly"; a wait that ran out ends as
  // "did not answer".
  auto answer = co_await st->answers.receive_within(st->config->answer_wait);
  std::vector<SocketAddress> addresses;
  if (answer) {
    addresses = std::move(*answer);
  } else if (answer.error() != async::RecvError::Closed) {
    co_await st->events.send(failed("the other side did not answer"));
    co_return;
  }
  auto usable = usable_candidates(addresses);
  if (usable.empty()) {
    co_await st->events.send(failed("the other side cannot connect directly"));
    co_return;
  }
  // The endpoint takes over the very socket that gathered the candidates, because the advertised
  // port and any NAT mapping belong to it.
  auto endpoint = Endpoint::bind(std::move(gathered->socket));
  if (!endpoint) {
    co_await st->events.send(failed(endpoint.error().text));
    co_return;
  }
  auto client = client_config();
  if (!client) {
    co_await st->events.send(failed(client.error().text));
    co_return;
  }
  endpoint->set_default_client_config(*client);
  auto deadline = Clock::now() + st->config->connect_limit;
  auto link = co_await connect_direct(*endpoint, std::move(usable), st->keys, deadline);
  // Past the deadline, the error of whichever attempt failed last says little, so a general one
  // replaces it. A link that was established is kept even then.
  if (!link && Clock::now() >= deadline) link = io_error("no direct route");
  co_await send_final(st->events, std::move(link));
}

Task<void> run_responder(std::shared_ptr<ResponderState> st) {
  auto usable = usable_candidates(st->offered);
  auto gathered = co_await gather_candidates(st->params, st->config);
  if (!gathered || usable.empty()) {
    // An empty list goes out before the failure, so that an initiator receiving it can give up at
    // once and need not sit out its answer_wait.
    DirectEvent none{DirectEvent::Candidates{}};
    co_await st->events.send(std::move(none));
    co_await st->events.send(failed("no usable address"));
    co_return;
  }
  // Punching must leave from the same local port as the endpoint, which takes the original socket
  // below; the duplicate therefore has to be made first.
  auto punch_socket = gathered->socket.duplicate();
  if (!punch_socket) {
    co_await st->events.send(failed(punch_socket.error().text));
    co_return;
  }
  auto server = server_config();
  if (!server) {
    co_await st->events.send(failed(server.error().text));
    co_return;
  }
  // Bound before the answer is sent, so the endpoint already exists when the initiator starts
  // dialling.
  auto endpoint = Endpoint::bind(std::move(gathered->socket), *server);
  if (!endpoint) {
    co_await st->events.send(failed(endpoint.error().text));
    co_return;
  }
  auto answer = DirectEvent{DirectEvent::Candidates{gathered->candidates}};
  if (!co_await st->events.send(std::move(answer))) {
    co_await st->events.send(failed("session ended"));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // Shared with the detached punch task, which may still be sleeping when this coroutine has
  // ended.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  asio::co_spawn(ex, punch(std::make_shared<UdpSocket>(std::move(*punch_socket)), usable, st->config, stop),
                 asio::detached);
  auto deadline = Clock::now() + st->config->accept_limit;
  auto link = co_await accept_direct(*endpoint, st->keys, deadline, st->config->concurrent_accepts);
  stop->store(true);
  if (!link && Clock::now() >= deadline) link = io_error("no direct route");
  co_await send_final(st->events, std::move(link));
}

Task<void> connect_candidate(Connection connection, std::shared_ptr<const DirectKeys> keys,
                             async::Sender<IoResult<DirectLink>> results, Clock::time_point deadline) {
  // The lambda's references stay valid because it is awaited right here, while this function's
  // frame holds everything it captures.
  auto attempt = [&]() -> Task<IoResult<DirectLink>> {
    // Every attempt derives its own pair of states, so parallel attempts do not advance each
    // other's. The initiator seals with c2t and opens with t2c; greet_incoming uses them the other
    // way round.
    auto send_state = state_of(keys->c2t);
    auto recv_state = state_of(keys->t2c);
    if (auto hs = co_await connection.handshake(deadline); !hs) co_return std::unexpected(hs.error());
    ORVEL_CO_TRY(auto stream, connection.open_bi());
    connection.refuse_streams();  // the link uses this one stream only
    // The initiator has to speak first: in QUIC the peer does not learn of a new stream until
    // something is sent on it, so accept_bi on the other side waits for this frame.
    auto sealed = send_state.seal(greeting_bytes());
    if (!sealed) co_return std::unexpected(crypto_io_error(sealed.error()));
    if (auto w = co_await write_frame(stream.send, *sealed); !w) co_return std::unexpected(w.error());
    ORVEL_CO_TRY(auto frame, co_await read_frame(stream.recv, deadline));
    auto plain = recv_state.open(frame);
    if (!plain) co_return std::unexpected(crypto_io_error(plain.error()));
    // The form with four iterators also compares the lengths, so a greeting that is cut short or
    // has extra bytes fails.
    if (!std::equal(plain->begin(), plain->end(), greeting_bytes().begin(), greeting_bytes().end()))
      co_return io_error("unexpected greeting");
    // The link gets an empty Endpoint for now; connect_direct puts the real one in if this attempt
    // wins.
    auto peer = connection.remote_address();
    co_return DirectLink{std::move(stream.recv), peer,      std::move(stream.send), connection, Endpoint{},
                         std::move(send_state), std::move(recv_state)};
  };
  auto result = co_await attempt();
  co_await results.send(std::move(result));  // refused once a winner was taken: released here
}

// Connections that accept_direct is serving, by attempt; the winner closes the rest.
struct AcceptRun {
  // Guards all fields below, which accept_loop, the attempts and accept_direct use from separate
  // tasks.
  std::mutex mutex;
  std::map<std::size_t, Connection> serving;
  // The attempt that may answer the greeting. Only one ever answers: the initiator keeps the
  // first connection whose answer it reads, so two answers would let the sides keep different ones.
  std::optional<std::size_t> claimed;
  // Set when accept_direct stops waiting; from then on no attempt may register or claim.
  bool done = false;
};

struct Served {
  std::size_t index = 0;
  IoResult<DirectLink> result;
};

// Runs one incoming connection through handshake, stream, greeting, claim and answer, in that
// order. Every wait for the peer's data ends at the shared deadline.
Task<IoResult<DirectLink>> greet_incoming(Endpoint endpoint, Connection connection, std::size_t index,
                                          std::shared_ptr<const DirectKeys> keys, Clock::time_point deadline,
                                          std::shared_ptr<AcceptRun> run) {
  auto send_state = state_of(keys->t2c);
  auto recv_state = state_of(keys->c2t);
  if (auto hs = co_await connection.handshake(deadline); !hs) co_return std::unexpected(hs.error());
  ORVEL_CO_TRY(auto stream, co_await connection.accept_bi(deadline));
  connection.refuse_streams();  // the link uses this one stream only
  ORVEL_CO_TRY(auto frame, co_await read_frame(stream.recv, deadline));
  auto plain = recv_state.open(frame);
  if (!plain) co_return std::unexpected(crypto_io_error(plain.error()));
  if (!std::equal(plain->begin(), plain->end(), greeting_bytes().begin(), greeting_bytes().end()))
    co_return io_error("unexpected greeting");
  {
    // The claim comes after the greeting was checked, so a connection with a wrong greeting never
    // blocks a right one. If attempts 0 and 1 both greet correctly and 0 gets here first, 1 ends
    // without answering.
    std::lock_guard lk(run->mutex);
    if (run->done || run->claimed) co_return io_error("another connection won");
    run->claimed = index;
  }
  // An answer that could not be written reached no one: another attempt may still win.
  auto give_up = [&] {
    // Only the attempt that holds the claim reaches this, so it never clears another's.
    std::lock_guard lk(run->mutex);
    run->claimed.reset();
  };
  auto sealed = send_state.seal(greeting_bytes());
  if (!sealed) {
    give_up();
    co_return std::unexpected(crypto_io_error(sealed.error()));
  }
  if (auto w = co_await write_frame(stream.send, *sealed); !w) {
    give_up();
    co_return std::unexpected(w.error());
  }
  auto peer = connection.remote_address();
  co_return DirectLink{std::move(stream.recv), peer,     std::move(stream.send), connection, endpoint,
                       std::move(send_state),  std::move(recv_state)};
}

// Wraps one attempt with its bookkeeping. The slot goes back last, after the result was handed
// over, which bounds the unfinished attempts by the number of slots.
Task<void> serve_incoming(Endpoint endpoint, Connection connection, std::size_t index,
                          std::shared_ptr<const DirectKeys> keys, Clock::time_point deadline,
                          std::shared_ptr<AcceptRun> run, async::Sender<Served> results, async::Sender<int> slots) {
  auto result = co_await greet_incoming(std::move(endpoint), connection, index, keys, deadline, run);
  {
    // Removed before the result is reported, so accept_direct does not find a reported attempt
    // among the connections it closes.
    std::lock_guard lk(run->mutex);
    run->serving.erase(index);
  }
  Served served{index, std::move(result)};
  co_await results.send(std::move(served));  // refused once accepting ended: released here
  (void)slots.try_send(0);
}

// Takes incoming connections while a slot is free and serves each in a task of its own.
Task<void> accept_loop(Endpoint endpoint, std::shared_ptr<const DirectKeys> keys, Clock::time_point deadline,
                       std::shared_ptr<AcceptRun> run, async::Sender<Served> results, async::Sender<int> slots_tx,
                       async::Receiver<int> slots) {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t index = 0;; ++index) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return;
    // The slot is taken before accepting: while all are in use, this loop takes no further
    // connection from the endpoint.
    auto slot = co_await slots.receive_within(left);
    // Slots come back when attempts end, at the latest at the deadline: none starts after it.
    if (!slot || Clock::now() >= deadline) co_return;
    auto connection = co_await endpoint.accept(deadline);
    if (!connection || Clock::now() >= deadline) co_return;
    {
      // Checking done and registering under one lock leaves no gap: a connection is either in the
      // map when accept_direct empties it or is not served at all.
      std::lock_guard lk(run->mutex);
      if (run->done) co_return;  // the connection is released
      run->serving.emplace(index, *connection);
    }
    // Each attempt holds its own copy of the results sender, so that channel closes only after
    // this loop and the last attempt have ended.
    asio::co_spawn(ex, serve_incoming(endpoint, std::move(*connection), index, keys, deadline, run, results, slots_tx),
                   asio::detached);
  }
}

}  // namespace

IoError crypto_io_error(CryptoError error) { return IoError{std::string(common::describe(error))}; }

// Keeps the order and drops unusable and repeated entries: A, A, an IPv6 address, B gives A, B.
// The limit counts kept entries only, so skipped ones take no room.
std::vector<SocketAddress> usable_candidates(const std::vector<SocketAddress>& addresses) {
  std::vector<SocketAddress> out;
  for (const auto& a : addresses) {
    if (out.size() >= kMaxUsableCandidates) break;
    if (!usable_v4(a)) continue;
    if (std::find(out.begin(), out.end(), a) != out.end()) continue;
    out.push_back(a);
  }
  return out;
}

// Returns the socket together with its addresses, as they are of use only with it. Only a failure
// to bind the socket or read its port is an error; a failed lookup or probe just shortens the
// list, which may end up empty.
Task<IoResult<Gathered>> gather_candidates(std::shared_ptr<const DirectParams> params,
                                          std::shared_ptr<const DirectConfig> config) {
  auto ex = co_await asio::this_coro::executor;
  ORVEL_CO_TRY(auto socket, UdpSocket::bind_any(ex));
  ORVEL_CO_TRY(auto local, socket.local_address());
  std::uint16_t port = local.port;

  std::optional<SocketAddress> target;
  if (params->udp_port) target = co_await resolve_probe_target(params, config);

  std::vector<SocketAddress> list;
  if (target) {
    // The address seen by the server comes first in the list, ahead of the local one.
    if (auto reflexive = co_await probe_reflexive(socket, *target, params, config)) list.push_back(*reflexive);
  }
  // The local address the system would use towards the server (or anywhere, without one).
  if (auto route = UdpSocket::bind_any(ex)) {
    // Connecting a UDP socket sends nothing; it makes the system choose a route and with it a
    // local address. A second socket does this, since a connected one would receive from that
    // single peer only.
    if (route->connect(target ? *target : config->fallback_route)) {
      if (auto chosen = route->local_address(); chosen && !unspecified(*chosen)) {
        // The route socket has a port of its own; peers must reach the main socket, so its port is
        // put in.
        chosen->port = port;
        // Without address translation in between, the server sees this same address, and it is
        // listed once.
        if (std::find(list.begin(), list.end(), *chosen) == list.end()) list.push_back(*chosen);
      }
    }
  }
  co_return Gathered{std::move(socket), std::move(list)};
}

// Starts the initiator and returns the sender for the other side's addresses. One answer is read,
// hence the capacity of 1; dropping the sender unused ends the wait at once.
AnswerSender spawn_initiator(asio::any_io_executor executor, DirectParams params, const DirectKeys& keys,
                             async::Sender<DirectEvent> events, DirectConfig config) {
  auto [tx, rx] = async::channel<std::vector<SocketAddress>>(1);
  auto st = std::make_shared<InitiatorState>();
  st->params = std::make_shared<const DirectParams>(std::move(params));
  st->keys = std::make_shared<const DirectKeys>(keys);
  st->config = std::make_shared<const DirectConfig>(config);
  st->events = std::move(events);
  st->answers = std::move(rx);
  asio::co_spawn(executor, run_initiator(std::move(st)), asio::detached);
  return std::move(tx);
}

// Needs no answer channel, because the initiator's addresses are already known when it starts.
void spawn_responder(asio::any_io_executor executor, DirectParams params, std::vector<SocketAddress> offered,
                     const DirectKeys& keys, async::Sender<DirectEvent> events, DirectConfig config) {
  auto st = std::make_shared<ResponderState>();
  st->params = std::make_shared<const DirectParams>(std::move(params));
  st->offered = std::move(offered);
  st->keys = std::make_shared<const DirectKeys>(keys);
  st->config = std::make_shared<const DirectConfig>(config);
  st->events = std::move(events);
  asio::co_spawn(executor, run_responder(std::move(st)), asio::detached);
}

// Sends small datagrams to the offered addresses so that NATs and firewalls on this side let the
// initiator's packets in. A failed send is ignored, as one unreachable address must not hold back
// the rest, and stop is looked at before each round.
Task<void> punch(std::shared_ptr<UdpSocket> socket, std::vector<SocketAddress> addresses,
                 std::shared_ptr<const DirectConfig> config, std::shared_ptr<std::atomic<bool>> stop) {
  ByteView datagram{reinterpret_cast<const std::uint8_t*>(kPunchDatagram.data()), kPunchDatagram.size()};
  for (int i = 0; i < config->punch_repetitions && !stop->load(); ++i) {
    for (const auto& a : addresses) (void)socket->send_to(datagram, a);
    co_await sleep_for(config->punch_pause);
  }
}

// Dials all addresses in parallel and returns the first link whose greeting was answered; a failed
// attempt only matters if none succeeds.
Task<IoResult<DirectLink>> connect_direct(Endpoint endpoint, std::vector<SocketAddress> addresses,
                                          std::shared_ptr<const DirectKeys> keys, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // Room for one result per address, so no attempt has to wait to report.
  auto [tx, rx] = async::channel<IoResult<DirectLink>>(std::max<std::size_t>(1, addresses.size()));
  for (const auto& a : addresses) {
    auto connection = endpoint.connect(a, kServerName);
    if (!connection) continue;
    asio::co_spawn(ex, connect_candidate(std::move(*connection), keys, tx, deadline), asio::detached);
  }
  // With this sender gone, the channel closes when the last attempt ends. If two attempts both
  // fail, the loop reads two errors, then Closed, and returns the second error without waiting for
  // the deadline.
  tx.reset();
  // Stays as it is when no connection could even be started: the channel is then closed from the
  // outset.
  IoError pending{"no usable address"};
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return io_error("no direct route");
    auto r = co_await rx.receive_within(left);
    if (!r) {
      if (r.error() == async::RecvError::Closed) co_return std::unexpected(pending);
      co_return io_error("no direct route");
    }
    if (*r) {
      (*r)->endpoint = endpoint;
      co_return std::move(*r);
    }
    pending = std::move(r->error());
  }
}

// Serves up to at_once attempts in parallel until one succeeds, the deadline passes or the
// endpoint accepts no more, then shuts the others down.
Task<IoResult<DirectLink>> accept_direct(Endpoint endpoint, std::shared_ptr<const DirectKeys> keys,
                                         Clock::time_point deadline, std::size_t at_once) {
  auto ex = co_await asio::this_coro::executor;
  // With zero slots accept_loop would never take a connection.
  at_once = std::max<std::size_t>(1, at_once);
  auto run = std::make_shared<AcceptRun>();
  auto [results_tx, results] = async::channel<Served>(at_once);
  auto [slots_tx, slots] = async::channel<int>(at_once);
  // The channel works as a counter of free slots: it starts full, accept_loop takes one per
  // connection and serve_incoming puts it back.
  for (std::size_t i = 0; i < at_once; ++i) (void)slots_tx.try_send(0);
  asio::co_spawn(ex, accept_loop(endpoint, keys, deadline, run, std::move(results_tx), std::move(slots_tx), std::move(slots)),
                 asio::detached);
  IoResult<DirectLink> outcome = io_error("no direct route");
  std::optional<std::size_t> winner;
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto r = co_await results.receive_within(left);
    if (!r) {
      // Closed: the endpoint accepts no more and every attempt has reported.
      if (r.error() == async::RecvError::Closed && Clock::now() < deadline) outcome = io_error("socket closed");
      break;
    }
    if (r->result) {
      winner = r->index;
      outcome = std::move(r->result);
      break;
    }
    log::debug(kLog, "direct connection attempt rejected: {}", r->result.error().text);
  }
  // New connections are cut off first; an attempt that accept_loop has already taken is caught
  // through done and the map below.
  endpoint.stop_accepting();
  std::map<std::size_t, Connection> others;
  {
    std::lock_guard lk(run->mutex);
    run->done = true;
    // Moved out so that the connections are closed without the lock, which the ending attempts
    // need for their own clean-up.
    others = std::move(run->serving);
    run->serving.clear();
  }
  // Without a winner the comparison holds for every index, so all remaining connections are
  // closed.
  for (auto& [index, connection] : others)
    if (index != winner) connection.close(0);
  co_return outcome;
}

// Reads a length prefix and then exactly that many bytes; a length of 0 gives an empty payload.
// After an error the stream may stand in the middle of a frame, so no further frame can be read
// from it.
Task<IoResult<Bytes>> read_frame(RecvStream& stream, std::optional<Clock::time_point> deadline) {
  std::array<std::uint8_t, common::kLengthPrefixSize> head;
  if (auto r = co_await stream.read_exact(head, deadline); !r) co_return std::unexpected(r.error());
  std::uint32_t n = common::read_length_prefix(head);
  // Checked before the buffer is allocated, so the peer's number cannot demand more memory than
  // one largest frame.
  if (n > kMaxFramePayload) co_return io_error("direct frame too large");
  Bytes payload(n);
  if (auto r = co_await stream.read_exact(payload, deadline); !r) co_return std::unexpected(r.error());
  co_return payload;
}

// Prefix and payload go out as one buffer in a single write. The payload must stay within
// kMaxFramePayload, as read_frame on the other side refuses anything longer.
Task<IoResult<void>> write_frame(SendStream& stream, ByteView payload) {
  Bytes frame(common::kLengthPrefixSize + payload.size());
  common::write_length_prefix(std::span(frame).first<common::kLengthPrefixSize>(),
                              static_cast<std::uint32_t>(payload.size()));
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(frame.data() + common::kLengthPrefixSize, payload.data(), payload.size());
  co_return co_await stream.write_all(std::move(frame));
}

}  // namespace orvel::core::direct
