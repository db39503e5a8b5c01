/*
 * Tests how two peers set up a direct QUIC link, from gathering candidate addresses to sealed
 * frames on the finished link, with both sides running in this process on a thread pool. The
 * gathering tests run gather_candidates against a scripted probe server. Some link tests start an
 * initiator and a responder and carry the candidates between their event channels, while others
 * call connect_direct and accept_direct on endpoints they bind themselves. There, accepting is
 * spawned before connecting and its future read afterwards, because each side waits for the other.
 * The frame limit is tested on a bare connection with no link on it.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>

#include "common/probe.hpp"
#include "orvel-core/direct/link.hpp"
#include "run.hpp"
#include "streams.hpp"

namespace orvel::core::direct {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_for;

using streams::kLoopbackAny;

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddress::ipv4({a, b, c, d}, port);
}

// The outcome of accepting, as a text: "ok" or the error; the link is kept in `keep` so that
// closing it does not race the peer's read of the greeting.
Task<std::string> accept_text(Endpoint server, std::shared_ptr<const DirectKeys> keys, Clock::time_point deadline,
                              std::shared_ptr<std::unique_ptr<DirectLink>> keep,
                              std::size_t at_once = DirectConfig{}.concurrent_accepts) {
  // Returns after one accepted link or an error, so a test that makes several connections to one
  // call is testing what happens inside accept_direct. The default for at_once is the one
  // DirectConfig carries.
  auto r = co_await accept_direct(server, keys, deadline, at_once);
  if (!r) co_return r.error().text;
  *keep = std::make_unique<DirectLink>(std::move(*r));
  co_return std::string("ok");
}

// The same seed gives both sides equal keys, and the two directions differ. Seed 1 fills c2t with
// 1 to 32 and t2c with 101 to 132. Seed 9 gives 9 to 40 and 109 to 140, so each byte differs from
// its counterpart under seed 1. Sums above 255 wrap around.
DirectKeys keys_from(std::uint8_t seed) {
  DirectKeys k;
  for (std::size_t i = 0; i < 32; ++i) {
    k.c2t[i] = static_cast<std::uint8_t>(seed + i);
    k.t2c[i] = static_cast<std::uint8_t>(seed + 100 + i);
  }
  return k;
}

// One of the seven entries survives. The others fall out as a repeat, an unspecified address, a
// zero port, a multicast address, the broadcast address and an IPv6 address.
TEST(UsableCandidates, FiltersAndLimits) {
  std::vector<SocketAddress> mixed{v4(10, 0, 0, 1, 5000), v4(10, 0, 0, 1, 5000),       v4(0, 0, 0, 0, 1),
                                   v4(10, 0, 0, 2, 0),    v4(224, 0, 0, 1, 9),         v4(255, 255, 255, 255, 9),
                                   SocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 9)};
  EXPECT_EQ(usable_candidates(mixed), std::vector<SocketAddress>{v4(10, 0, 0, 1, 5000)});
  // All ten are usable and distinct, so what cuts the list is the limit alone: the first eight
  // stay, in their order.
  std::vector<SocketAddress> ten;
  for (std::uint8_t i = 1; i <= 10; ++i) ten.push_back(v4(10, 0, 0, i, 7000));
  EXPECT_EQ(usable_candidates(ten), std::vector<SocketAddress>(ten.begin(), ten.begin() + 8));
}

// The server's probe port as a test sees fit: `answer` decides what to send back, and from where.
struct ProbeServer {
  UdpSocket socket;
  UdpSocket other;  // a second address for answers that must be ignored
  // Each pair is one datagram to send back, in order: true sends it from other, false from socket.
  // An empty list means silence. It is called on a pool thread, so whatever it captures must live
  // until run() has ended.
  std::function<std::vector<std::pair<bool, Bytes>>(const common::ProbeRequest&, const SocketAddress&)> answer;
  // Counts well-formed requests, and is read from the test's thread.
  std::atomic<int> requests{0};
  std::atomic<bool> stop{false};

  Task<void> run() {
    std::array<std::uint8_t, 512> buf;
    while (!stop) {
      // The short deadline brings the loop back to check stop even when no datagram arrives, so
      // the server ends soon after it is told to.
      auto got = co_await socket.receive_from(buf, Clock::now() + 50ms);
      if (!got) continue;
      auto req = common::ProbeRequest::decode({buf.data(), got->first});
      // A request that does not decode or is not exactly 96 bytes long is neither counted nor
      // answered, so a change in its size shows up as a wrong request count.
      if (!req || got->first != 96) continue;
      ++requests;
      for (auto& [from_other, bytes] : answer(*req, got->second))
        (void)(from_other ? other : socket).send_to(bytes, got->second);
    }
  }
};

Bytes reply(std::uint64_t id, const SocketAddress& addr) { return common::ProbeReply{id, addr}.encode(); }

class Gather : public ::testing::Test {
 protected:
  asio::thread_pool pool{2};

  // Gathers against a probe server that answers with `answer`; returns the candidates and the
  // socket's port.
  std::pair<std::vector<SocketAddress>, std::uint16_t> gather(ProbeServer& server, bool with_port = true) {
    auto ex = pool.get_executor();
    server.socket = *UdpSocket::bind(ex, kLoopbackAny);
    // Bound separately from socket, so a reply sent through it comes from an address the client
    // did not probe.
    server.other = *UdpSocket::bind(ex, kLoopbackAny);
    auto done = asio::co_spawn(ex, server.run(), asio::use_future);
    auto params = std::make_shared<DirectParams>();
    params->host = "127.0.0.1";
    params->session_id = 77;
    // Left unset when with_port is false: the server still runs, but the gathering side is not
    // told where it listens.
    if (with_port) params->udp_port = server.socket.local_address()->port;
    auto config = std::make_shared<DirectConfig>();
    config->probe_wait = 1s;  // long enough for a loaded sanitizer build to answer the first probe
    auto r = run_for(pool, gather_candidates(params, config));
    // The server's coroutine works on the caller's ProbeServer, so it must be finished before this
    // function returns, whether or not gathering succeeded.
    server.stop = true;
    done.wait();
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    // The failure is already recorded above. The caller then gets an empty list and port 0.
    if (!r) return {};
    return {r->candidates, r->socket.local_address()->port};
  }
};

TEST_F(Gather, ReflexiveAddressComesFirstThenTheLocalOne) {
  ProbeServer server;
  // The two bad replies are sent before the good one, so a client that took the first answer would
  // list a 198.51.100.x address. The first has the right id but the wrong sender, the second the
  // right sender but an id one too high.
  server.answer = [](const common::ProbeRequest& req, const SocketAddress&) {
    return std::vector<std::pair<bool, Bytes>>{{true, reply(req.probe_id, v4(198, 51, 100, 1, 1))},  // wrong sender
                                               {false, reply(req.probe_id + 1, v4(198, 51, 100, 2, 2))},  // wrong id
                                               {false, reply(req.probe_id, v4(203, 0, 113, 7, 4000))}};
  };
  auto [list, port] = gather(server);
  EXPECT_EQ(list, (std::vector<SocketAddress>{v4(203, 0, 113, 7, 4000), v4(127, 0, 0, 1, port)}));
  // One request shows that the bad replies did not make the client probe again before the good one
  // arrived.
  EXPECT_EQ(server.requests, 1);
}

TEST_F(Gather, UnusableOrMissingAnswersLeaveOnlyTheLocalAddress) {
  struct Case {
    const char* name;
    std::optional<SocketAddress> reported;  // none: the server stays silent
    int requests;
  };
  // Silence makes the client send its probe four times. A reply with the right id ends the probing
  // after one request even when the address in it is unusable.
  std::vector<Case> cases{
      {"silent server", std::nullopt, 4},
      {"unspecified", v4(0, 0, 0, 0, 4000), 1},
      {"broadcast", v4(255, 255, 255, 255, 4000), 1},
      {"multicast", v4(239, 1, 2, 3, 4000), 1},
      {"port zero", v4(203, 0, 113, 7, 0), 1},
      {"IPv6", SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4000), 1},
  };
  for (auto& c : cases) {
    // A fresh server for each case, because requests and stop keep their values once a run is
    // over.
    ProbeServer server;
    // Capturing c by reference works because gather() waits for the server to end before the loop
    // moves on.
    server.answer = [&](const common::ProbeRequest& req, const SocketAddress&) {
      std::vector<std::pair<bool, Bytes>> out;
      if (c.reported) out.push_back({false, reply(req.probe_id, *c.reported)});
      return out;
    };
    auto [list, port] = gather(server);
    EXPECT_EQ(list, std::vector<SocketAddress>{v4(127, 0, 0, 1, port)}) << c.name;
    EXPECT_EQ(server.requests, c.requests) << c.name;
  }
}

TEST_F(Gather, AReflexiveAddressEqualToTheLocalOneIsListedOnce) {
  ProbeServer server;
  // Reports the sender's own address back. With no address translation on loopback, that is the
  // client's local address, so both sources give the same entry.
  server.answer = [](const common::ProbeRequest& req, const SocketAddress& from) {
    return std::vector<std::pair<bool, Bytes>>{{false, reply(req.probe_id, from)}};
  };
  auto [list, port] = gather(server);
  EXPECT_EQ(list, std::vector<SocketAddress>{v4(127, 0, 0, 1, port)});
}

TEST_F(Gather, WithoutAProbePortNothingIsSent) {
  ProbeServer server;
  server.answer = [](const common::ProbeRequest&, const SocketAddress&) { return std::vector<std::pair<bool, Bytes>>{}; };
  auto [list, port] = gather(server, false);
  EXPECT_EQ(server.requests, 0);
  ASSERT_LE(list.size(), 1u);  // the route towards the documentation address may not exist here
  if (!list.empty()) {
    EXPECT_EQ(list[0].port, port);
  }
}

// Plays the transport for one side: forwards Candidates to the other side's task.
struct Side {
  async::Sender<DirectEvent> tx;
  async::Receiver<DirectEvent> rx;
  // The tests read two events from a side, its candidates and then its outcome, so four slots let
  // it post both without waiting for the test.
  Side() { std::tie(tx, rx) = async::channel<DirectEvent>(4); }
};

// Sends one sealed frame, then waits for one from the peer, so both ends must run it at the same
// time. The message is a view, so its bytes must outlive the task.
Task<IoResult<Bytes>> talk(DirectLink& link, ByteView message) {
  auto sealed = link.send_state.seal(message);
  if (auto w = co_await write_frame(link.send, *sealed); !w) co_return std::unexpected(w.error());
  ORVEL_CO_TRY(auto frame, co_await read_frame(link.recv, Clock::now() + 5s));
  auto plain = link.recv_state.open(frame);
  // Turned into the same error type as a failed read or write, so callers check a single result.
  if (!plain) co_return std::unexpected(crypto_io_error(plain.error()));
  co_return *plain;
}

class Link : public ::testing::Test {
 protected:
  asio::thread_pool pool{3};

  // Both sides use the same host and session id. With udp_port unset no probe is sent, which
  // leaves the local address as the one candidate.
  DirectParams params() {
    DirectParams p;
    p.host = "127.0.0.1";
    p.session_id = 5;
    return p;
  }

  using Links = std::pair<std::unique_ptr<DirectLink>, std::unique_ptr<DirectLink>>;

  // Runs an initiator and a responder as two transports would, handing the responder's answer
  // through `rewrite` first; the controller's link, then the target's (null where it failed).
  Links establish(std::function<std::vector<SocketAddress>(std::vector<SocketAddress>)> rewrite =
                      [](std::vector<SocketAddress> a) { return a; }) {
    auto ex = pool.get_executor();
    Side controller, target;
    auto keys = keys_from(1);
    // The returned sender is how the other side's candidates reach the initiator, which waits for
    // them after making its offer.
    auto answer = spawn_initiator(ex, params(), keys, controller.tx);
    // The lambda is called in place, so the closure and the locals it captures by reference last
    // until run_for has the result.
    return run_for(pool, [&]() -> Task<Links> {
      auto offer = co_await controller.rx.receive_within(5s);
      EXPECT_TRUE(offer);
      auto& offered = std::get<DirectEvent::Candidates>(offer->value).addresses;
      EXPECT_FALSE(offered.empty());
      // The responder takes the offered addresses as an argument, so it can start only once the
      // initiator's offer has arrived.
      spawn_responder(ex, params(), offered, keys, target.tx);
      auto reply = co_await target.rx.receive_within(5s);
      auto& answered = std::get<DirectEvent::Candidates>(reply->value).addresses;
      EXPECT_FALSE(answered.empty());
      auto rewritten = rewrite(answered);
      // The initiator gets the rewritten list in place of the responder's own, which lets a test
      // add addresses for it to try.
      co_await answer.send(std::move(rewritten));
      auto c = co_await controller.rx.receive_within(15s);
      auto t = co_await target.rx.receive_within(15s);
      Links links;
      // A side ends with either Established or Failed. On failure its pointer stays null and the
      // test is marked as failed, so callers still check both pointers before using them.
      if (auto* e = std::get_if<DirectEvent::Established>(&c->value)) {
        links.first = std::move(e->link);
      } else {
        ADD_FAILURE() << "controller: " << std::get<DirectEvent::Failed>(c->value).reason;
      }
      if (auto* e = std::get_if<DirectEvent::Established>(&t->value)) {
        links.second = std::move(e->link);
      } else {
        ADD_FAILURE() << "target: " << std::get<DirectEvent::Failed>(t->value).reason;
      }
      co_return links;
    }());
  }

  // Session frames in both directions, sealed with the direction's key.
  void exchange(DirectLink& controller, DirectLink& target) {
    // The two messages differ in content and length, so a side that got its own message back would
    // not pass.
    Bytes ping{1, 2, 3}, pong{4, 5, 6, 7};
    // The target's half runs in the background, because the controller's half waits for the frame
    // it sends. Run one after the other, the first would wait out its read deadline.
    auto back = asio::co_spawn(pool.get_executor(), talk(target, pong), asio::use_future);
    auto got = run_for(pool, talk(controller, ping));
    ASSERT_TRUE(got) << "controller: " << got.error().text;
    EXPECT_EQ(*got, pong);
    auto echoed = back.get();
    ASSERT_TRUE(echoed) << "target: " << echoed.error().text;
    EXPECT_EQ(*echoed, ping);
  }
};

TEST_F(Link, InitiatorAndResponderEstablishASealedLink) {
  auto [cl, tl] = establish();
  ASSERT_TRUE(cl && tl);
  // Both counters are at 1 before any session frame: the controller has sealed one message, its
  // greeting, and the target has opened it.
  EXPECT_EQ(cl->send_state.counter(), 1u);
  EXPECT_EQ(tl->recv_state.counter(), 1u);
  EXPECT_EQ(cl->peer.port, tl->endpoint.local_address().port);
  exchange(*cl, *tl);
}

// The target's own address and loopback both reach its socket, so the controller's two attempts
// both get through: the two sides must keep the same connection, the one the target answered.
TEST_F(Link, TwoReachableAddressesOfTheTargetEndOnOneConnection) {
  // Which of the two attempts gets through first depends on timing, so the test is repeated to
  // meet both orders.
  for (int round = 0; round < 10; ++round) {
    bool two = false;
    auto [cl, tl] = establish([&](std::vector<SocketAddress> answered) {
      auto own = answered.at(0);
      two = own.octets[0] != 127;
      return std::vector<SocketAddress>{own, v4(127, 0, 0, 1, own.port)};
    });
    if (!two) GTEST_SKIP() << "no address besides loopback";
    ASSERT_TRUE(cl && tl) << "round " << round;
    exchange(*cl, *tl);
    // The assertions inside exchange() leave only that function, so the loop has to check for a
    // failure itself before it goes on.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "round " << round;
      break;
    }
  }
}

TEST_F(Link, ResponderRejectsAWrongGreetingAndAcceptsTheNextConnection) {
  auto ex = pool.get_executor();
  auto server = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny), *server_config());
  auto client = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny));
  client->set_default_client_config(*client_config());
  auto keep = std::make_shared<std::unique_ptr<DirectLink>>();
  auto right = std::make_shared<const DirectKeys>(keys_from(1));
  auto wrong = std::make_shared<const DirectKeys>(keys_from(9));
  // One accepting call has to outlast both attempts below: its 10 s cover the 1 s of the wrong one
  // and the 5 s of the right one.
  auto accepted = asio::co_spawn(ex, accept_text(*server, right, Clock::now() + 10s, keep), asio::use_future);
  auto to = std::vector<SocketAddress>{server->local_address()};
  // Seed 9 differs from the responder's keys in both directions, so its greeting cannot be opened.
  auto bad = run_for(pool, connect_direct(*client, to, wrong, Clock::now() + 1s));
  ASSERT_FALSE(bad);  // the responder dropped that connection instead of answering
  auto good = run_for(pool, connect_direct(*client, to, right, Clock::now() + 5s));
  ASSERT_TRUE(good) << good.error().text;
  EXPECT_EQ(accepted.get(), "ok");
}

// Strangers that complete the QUIC handshake and then say nothing.
struct Strangers {
  Endpoint endpoint;
  std::vector<Connection> connections;
  Strangers(asio::any_io_executor ex, const SocketAddress& to, int count)
      : endpoint(*Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny))) {
    endpoint.set_default_client_config(*client_config());
    // connect() only starts a connection. handshaken() then waits for them to complete.
    for (int i = 0; i < count; ++i) connections.push_back(*endpoint.connect(to, kServerName));
  }
  Task<bool> handshaken() {
    // Waiting in turn costs little, since the connections were all started earlier and progress
    // side by side.
    for (auto& c : connections)
      if (!co_await c.handshake(Clock::now() + 5s)) co_return false;
    co_return true;
  }
};

TEST_F(Link, ASilentStrangerDoesNotHoldTheResponderFromThePeer) {
  auto ex = pool.get_executor();
  auto server = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny), *server_config());
  auto client = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny));
  client->set_default_client_config(*client_config());
  auto keys = std::make_shared<const DirectKeys>(keys_from(1));
  auto to = std::vector<SocketAddress>{server->local_address()};
  // Connected and through its handshake before accepting begins, so the stranger is already
  // waiting at the server when the real peer arrives.
  Strangers stranger(ex, to[0], 1);
  ASSERT_TRUE(run_for(pool, stranger.handshaken()));
  auto keep = std::make_shared<std::unique_ptr<DirectLink>>();
  auto accepted = asio::co_spawn(ex, accept_text(*server, keys, Clock::now() + 10s, keep), asio::use_future);
  auto good = run_for(pool, connect_direct(*client, to, keys, Clock::now() + 5s));
  ASSERT_TRUE(good) << good.error().text;
  EXPECT_EQ(accepted.get(), "ok");
  // The winner closed the stranger's connection.
  auto why = run_for(pool, stranger.connections[0].closed(), 5s);
  // The text shows a deliberate close by the responder, with code 0, and not a connection that
  // timed out.
  EXPECT_EQ(why.text, "closed by peer: 0");
}

TEST_F(Link, TheResponderServesABoundedNumberOfConnectionsAtOnce) {
  auto ex = pool.get_executor();
  auto server = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny), *server_config());
  auto client = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny));
  client->set_default_client_config(*client_config());
  auto keys = std::make_shared<const DirectKeys>(keys_from(1));
  auto to = std::vector<SocketAddress>{server->local_address()};
  // As many strangers as the limit of 2 passed to accept_text below, so no slot is left for the
  // real peer.
  Strangers strangers(ex, to[0], 2);
  ASSERT_TRUE(run_for(pool, strangers.handshaken()));
  // Both slots are held, so the peer is never served before the limit.
  auto keep = std::make_shared<std::unique_ptr<DirectLink>>();
  // The responder gives up after 1.5 s, while the client tries for 3 s. The client is thus still
  // there when the accepting side reports its error.
  auto accepted = asio::co_spawn(ex, accept_text(*server, keys, Clock::now() + 1500ms, keep, 2), asio::use_future);
  auto shut_out = run_for(pool, connect_direct(*client, to, keys, Clock::now() + 3s));
  EXPECT_FALSE(shut_out);
  EXPECT_EQ(accepted.get(), "no direct route");
}

// Opens streams until the peer's credit runs out; each one's fate: "refused" when the peer
// reset it, "ignored" when it was left unread.
Task<std::vector<std::string>> open_extra_streams(Connection& connection) {
  std::vector<std::string> fates;
  // Eight is more than the credit expected in either direction, so the loop normally ends when
  // open_bi() fails. Credit handed back after a refusal would show up as extra entries.
  for (int i = 0; i < 8; ++i) {
    auto extra = connection.open_bi();
    if (!extra) break;
    Bytes payload(1000, 0x5a);
    // A QUIC peer learns of a stream from the first data on it, so something must be sent before
    // it can be refused.
    co_await write_frame(extra->send, payload);
    // Nothing here finishes the stream, so an end within 3 s means that the peer reset it.
    bool ended = co_await extra->send.finished(Clock::now() + 3s);
    fates.push_back(ended ? "refused" : "ignored");
  }
  co_return fates;
}

TEST_F(Link, StreamsBeyondTheLinksOwnAreRefusedWithoutNewCredit) {
  auto ex = pool.get_executor();
  auto server = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny), *server_config());
  auto client = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny));
  client->set_default_client_config(*client_config());
  auto keys = std::make_shared<const DirectKeys>(keys_from(1));
  auto keep = std::make_shared<std::unique_ptr<DirectLink>>();
  auto accepted = asio::co_spawn(ex, accept_text(*server, keys, Clock::now() + 10s, keep), asio::use_future);
  auto initiator = run_for(pool, connect_direct(*client, {server->local_address()}, keys, Clock::now() + 5s));
  ASSERT_TRUE(initiator) << initiator.error().text;
  ASSERT_EQ(accepted.get(), "ok");
  auto& responder = **keep;
  // Four streams of credit each way, one of them the link's; refused streams give none back.
  using Fates = std::vector<std::string>;
  // The initiator opened the link's own stream, so 4 - 1 = 3 are left to it. The responder opened
  // none and still has all 4.
  EXPECT_EQ(run_for(pool, open_extra_streams(initiator->connection)), Fates(3, "refused"));
  EXPECT_EQ(run_for(pool, open_extra_streams(responder.connection)), Fates(4, "refused"));
  // The link itself goes on.
  Bytes ping{1, 2, 3}, pong{4, 5};
  // Run after both sides used up their credit, to show that the refusals did not disturb the
  // link's own stream or its sealing state.
  auto back = asio::co_spawn(ex, talk(responder, pong), asio::use_future);
  auto got = run_for(pool, talk(*initiator, ping));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, pong);
  EXPECT_TRUE(back.get());
}

TEST_F(Link, InitiatorRejectsAnAnswerSealedWithOtherKeys) {
  auto ex = pool.get_executor();
  auto server = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny), *server_config());
  auto client = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny));
  client->set_default_client_config(*client_config());
  // A responder with our controller-to-target key but another key for its own direction.
  auto keep = std::make_shared<std::unique_ptr<DirectLink>>();
  auto theirs = keys_from(1);
  // The greeting still opens, since c2t is the same on both sides. The answer is sealed with bytes
  // 109 to 140 while the initiator expects 101 to 132, so it fails there and not at the responder.
  theirs.t2c = keys_from(9).t2c;
  auto accepted = asio::co_spawn(ex, accept_text(*server, std::make_shared<const DirectKeys>(theirs), Clock::now() + 2s, keep),
                                 asio::use_future);
  auto to = std::vector<SocketAddress>{server->local_address()};
  auto r = run_for(pool, connect_direct(*client, to, std::make_shared<const DirectKeys>(keys_from(1)), Clock::now() + 5s));
  ASSERT_FALSE(r);
  // The exact text matters: a failed decryption, not a timeout, shows that an answer came and was
  // turned down.
  EXPECT_EQ(r.error().text, "decryption failed");
  // Lets the accepting task end before the endpoints and the pool go away. Its outcome is not
  // checked.
  accepted.wait();
}

TEST_F(Link, FailuresOfTheAttemptAreReported) {
  auto ex = pool.get_executor();
  DirectConfig quick;
  // Shortens the wait for the other side's candidates, so the unanswered case ends after 300 ms.
  quick.answer_wait = 300ms;
  {  // nobody answers the offer
    Side controller;
    // answer is held but not used: keeping the sender alive leaves the channel open, so the
    // initiator's wait ends by time and not because the channel closed.
    auto answer = spawn_initiator(ex, params(), keys_from(1), controller.tx, quick);
    auto reasons = run_for(pool, [&]() -> Task<std::string> {
      auto offer = co_await controller.rx.receive_within(5s);
      EXPECT_TRUE(offer && std::holds_alternative<DirectEvent::Candidates>(offer->value));
      auto last = co_await controller.rx.receive_within(5s);
      co_return std::get<DirectEvent::Failed>(last->value).reason;
    }());
    EXPECT_EQ(reasons, "the other side did not answer");
  }
  {  // an offer without usable addresses: empty answer, and the controller gives up
    Side controller, target;
    auto answer = spawn_initiator(ex, params(), keys_from(1), controller.tx, quick);
    // One unspecified and one multicast address, both of which usable_candidates drops, so nothing
    // is left to try.
    std::vector<SocketAddress> useless{v4(0, 0, 0, 0, 1), v4(224, 0, 0, 1, 5)};
    spawn_responder(ex, params(), useless, keys_from(1), target.tx, quick);
    auto reasons = run_for(pool, [&]() -> Task<std::pair<std::string, std::string>> {
      auto offer = co_await controller.rx.receive_within(5s);
      auto reply = co_await target.rx.receive_within(5s);
      auto& answered = std::get<DirectEvent::Candidates>(reply->value).addresses;
      EXPECT_TRUE(answered.empty());
      // An empty list is still an answer. It ends the initiator's wait with a reason of its own,
      // different from the one for silence.
      co_await answer.send(answered);
      auto t = co_await target.rx.receive_within(5s);
      auto c = co_await controller.rx.receive_within(5s);
      co_return std::pair{std::get<DirectEvent::Failed>(t->value).reason, std::get<DirectEvent::Failed>(c->value).reason};
    }());
    EXPECT_EQ(reasons.first, "no usable address");
    EXPECT_EQ(reasons.second, "the other side cannot connect directly");
  }
}

TEST_F(Link, FrameLengthLimit) {
  auto ex = pool.get_executor();
  auto server = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny), *server_config());
  auto client = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny));
  client->set_default_client_config(*client_config());
  auto cc = client->connect(server->local_address(), kServerName);
  auto results = run_for(pool, [&]() -> Task<std::pair<std::string, std::string>> {
    auto sc = co_await server->accept(Clock::now() + 5s);
    co_await cc->handshake(Clock::now() + 5s);
    auto out = cc->open_bi();
    // The largest payload allowed comes first, to show that the limit itself still passes.
    Bytes largest(kMaxFramePayload, 0xab);
    co_await write_frame(out->send, largest);
    // A frame header alone, its length in little-endian order: 0x80 × 65,536 + 0x41 = 8,388,608 +
    // 65 = 8,388,673.
    Bytes head{0x41, 0x00, 0x80, 0x00};  // 8,388,673
    co_await out->send.write_all(head);
    auto in = co_await sc->accept_bi(Clock::now() + 5s);
    auto first = co_await read_frame(in->recv);
    // No payload follows that header, so the reader has to refuse the frame from its length alone.
    // One that waited for the bytes would not get them.
    auto second = co_await read_frame(in->recv);
    co_return std::pair{first ? std::to_string(first->size()) : first.error().text,
                        second ? std::string("accepted") : second.error().text};
  }());
  EXPECT_EQ(results.first, std::to_string(kMaxFramePayload));
  EXPECT_EQ(results.second, "direct frame too large");
}

}  // namespace
}  // namespace orvel::core::direct
