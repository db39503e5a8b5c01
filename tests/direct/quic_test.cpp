/*
 * Runs QUIC clients against QUIC servers over loopback UDP sockets and checks streams, credit,
 * handshakes, stray datagrams and timeouts. connect_pair brings up both ends, and the data tests
 * then move bytes made by pattern, which the receiving side rebuilds from a size and a seed. The
 * idle test wires its endpoints by hand, because a Forwarder has to sit between them and cut the
 * path. A stream becomes visible to the accepting end with its first bytes, so the opener writes
 * before or while the other end waits for it.
 */
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <thread>

#include "common/length_prefix.hpp"
#include "orvel-core/direct/quic.hpp"
#include "orvel-core/direct/udp.hpp"
#include "run.hpp"
#include "streams.hpp"

namespace orvel::core::direct {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_for;
using namespace streams;

// Since 7 is odd, i * 7 alone would repeat every 256 bytes; the i >> 11 term adds one more for
// every 2048 bytes, so misplaced blocks show. With seed 1, bytes 0 and 256 are both 1, but byte
// 2048 is 2. The whole pattern repeats after 512 KiB.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 11));
  return b;
}

// Holds the endpoints beside the connections made from them, so a test that keeps the pair keeps
// all four. Members are destroyed in reverse order, the connections before their endpoints.
struct Pair {
  Endpoint server, client;
  Connection sc, cc;
};

// A server endpoint with `options` and a client endpoint with `ccfg`, by default the product's client
// configuration. (Options travel as configurations: GCC 12 mishandles class parameters holding
// strings in coroutines.)
Task<IoResult<Pair>> connect_pair(std::shared_ptr<const ServerConfig> scfg,
                                  std::shared_ptr<const ClientConfig> ccfg = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  Pair p;
  // Port 0 in kLoopbackAny lets the system pick a free port, so the real address is known only
  // after the bind and is read back with local_address below.
  ORVEL_CO_TRY(auto ss, UdpSocket::bind(ex, kLoopbackAny));
  ORVEL_CO_TRY(p.server, Endpoint::bind(std::move(ss), scfg));
  ORVEL_CO_TRY(auto cs, UdpSocket::bind(ex, kLoopbackAny));
  if (!ccfg) {
    ORVEL_CO_TRY(ccfg, client_config());
  }
  ORVEL_CO_TRY(p.client, Endpoint::bind(std::move(cs)));
  p.client.set_default_client_config(ccfg);
  // connect is not awaited, so this one coroutine can start the client and then go on to accept on
  // the server.
  ORVEL_CO_TRY(p.cc, p.client.connect(p.server.local_address(), kServerName));
  // One deadline covers the accept and both handshakes: 5 s in total, not for each step.
  auto deadline = Clock::now() + 5s;
  ORVEL_CO_TRY(p.sc, co_await p.server.accept(deadline));
  // The client's handshake is looked at first, so when both sides fail the caller sees the
  // client's error.
  auto client_hs = co_await p.cc.handshake(deadline);
  if (!client_hs) co_return std::unexpected(client_hs.error());
  auto server_hs = co_await p.sc.handshake(deadline);
  if (!server_hs) co_return std::unexpected(server_hs.error());
  co_return p;
}

class Quic : public ::testing::Test {
 protected:
  // Coroutines spawned on this pool's executor are not on a strand and may run in parallel with
  // the test body.
  asio::thread_pool pool{3};
};

TEST_F(Quic, FramesBothWaysOnLoopback) {
  run_for(pool, []() -> Task<void> {
    auto p = co_await connect_pair(*server_config());
    // The ASSERT macros leave with a plain return, which a coroutine does not allow, so failures
    // are recorded here and followed by an explicit co_return.
    if (!p) ADD_FAILURE() << p.error().text;
    if (!p) co_return;
    EXPECT_EQ(p->cc.alpn(), "orvel-direct");
    EXPECT_EQ(p->sc.alpn(), "orvel-direct");
    // Each side reports what its peer granted it: four bidirectional streams and no unidirectional
    // ones, the same in both directions.
    EXPECT_EQ(p->cc.peer_max_bidi_streams(), 4u);
    EXPECT_EQ(p->cc.peer_max_uni_streams(), 0u);
    EXPECT_EQ(p->sc.peer_max_bidi_streams(), 4u);
    EXPECT_EQ(p->sc.peer_max_uni_streams(), 0u);

    auto opened = p->cc.open_bi();
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text);
    if (!opened) co_return;
    // The stream reaches the server with its first bytes.
    auto first = pattern(100, 1);
    EXPECT_TRUE(co_await write_prefixed(opened->send, first));
    auto accepted = co_await p->sc.accept_bi(Clock::now() + 5s);
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    auto got = co_await read_prefixed(accepted->recv);
    EXPECT_TRUE(got && *got == first);

    // Sizes around and beyond the stream's receive window (8 MiB) in both directions at once.
    std::vector<std::size_t> sizes{0, 1, 1199, 65536, 3 << 20, 8 * 1024 * 1024 + 64, 17};
    // Frame i is filled from seed + i, so a sender and its receiver must be given the same seed:
    // 10 from client to server, 50 from server to client. The frame of 8 MiB + 64 bytes from the
    // client thus uses seed 15.
    auto sender = [&](SendStream& s, std::uint8_t seed) -> Task<bool> {
      for (std::size_t i = 0; i < sizes.size(); ++i)
        if (!co_await write_prefixed(s, pattern(sizes[i], static_cast<std::uint8_t>(seed + i)))) co_return false;
      co_return true;
    };
    auto receiver = [&](RecvStream& r, std::uint8_t seed) -> Task<bool> {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto f = co_await read_prefixed(r);
        if (!f || *f != pattern(sizes[i], static_cast<std::uint8_t>(seed + i))) co_return false;
      }
      co_return true;
    };
    auto ex = co_await asio::this_coro::executor;
    // The server's two halves run in the background while the client sends and then receives here.
    // A frame larger than the window cannot get across unless the other end is reading, so the
    // server's receiver has to be running before the client's sender is awaited.
    auto back = asio::co_spawn(ex, sender(accepted->send, 50), asio::use_future);
    auto forth = asio::co_spawn(ex, receiver(accepted->recv, 10), asio::use_future);
    EXPECT_TRUE(co_await sender(opened->send, 10));
    EXPECT_TRUE(co_await receiver(opened->recv, 50));
    // Calling get at once would block a pool thread; polling with a coroutine sleep leaves it free
    // for the streams. The helpers also refer to locals of this coroutine, which therefore waits
    // for both.
    while (forth.wait_for(0s) != std::future_status::ready || back.wait_for(0s) != std::future_status::ready)
      co_await sleep_for(5ms);
    EXPECT_TRUE(forth.get());
    EXPECT_TRUE(back.get());

    // Finishing: the peer reads the end of the stream and acknowledges it.
    opened->send.finish();
    std::array<std::uint8_t, 1> one;
    // All frames have been consumed, so asking for one more byte can only meet the end of the
    // stream, which read_exact reports as a failure.
    auto end = co_await accepted->recv.read_exact(one);
    EXPECT_FALSE(end);
    EXPECT_TRUE(co_await opened->send.finished(Clock::now() + 2s));

    // Closing with a code reaches the peer.
    p->cc.close(1);
    auto why = co_await p->sc.closed();
    EXPECT_EQ(why.text, "closed by peer: 1");
    EXPECT_EQ(p->cc.close_reason()->text, "closed locally");
  }());
}

// Credit is announced in steps, not after every read: a reader that takes a few bytes at a time
// still feeds a sender many windows ahead of it.
TEST_F(Quic, CreditReachesTheSenderWhenReadsAreSmall) {
  QuicSettings t;
  // The 2 MiB sent below are 32 stream windows and 16 connection windows, so the transfer
  // completes only if both kinds of credit are renewed many times.
  t.stream_receive_window = 64 * 1024;
  t.receive_window = 128 * 1024;
  auto scfg = server_config({.transport = t});
  auto ccfg = client_config(t);
  ASSERT_TRUE(scfg && ccfg);
  // The configurations are parameters because a coroutine copies its parameters into its frame,
  // while captures stay in the lambda object.
  run_for(pool, [](std::shared_ptr<const ServerConfig> scfg, std::shared_ptr<const ClientConfig> ccfg) -> Task<void> {
    auto p = co_await connect_pair(scfg, ccfg);
    if (!p) ADD_FAILURE() << p.error().text;
    if (!p) co_return;
    auto opened = p->cc.open_bi();
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    const Bytes whole = pattern(2 << 20, 9);
    auto writer = [](SendStream& s, const Bytes& whole) -> Task<bool> {
      for (std::size_t off = 0; off < whole.size(); off += 65536) {
        Bytes piece(whole.begin() + static_cast<std::ptrdiff_t>(off),
                    whole.begin() + static_cast<std::ptrdiff_t>(std::min(whole.size(), off + 65536)));
        if (!co_await s.write_all(std::move(piece))) co_return false;
      }
      co_return true;
    };
    auto ex = co_await asio::this_coro::executor;
    // The writer starts before the accept: its first bytes make the stream appear, and awaiting it
    // here would stall once the window was full with nobody reading.
    auto sent = asio::co_spawn(ex, writer(opened->send, whole), asio::use_future);
    auto accepted = co_await p->sc.accept_bi(Clock::now() + 5s);
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;
    Bytes got(whole.size());
    // Shared by all the reads and shorter than the 30 s of run_for, so a stall is reported with
    // its offset instead of as a task that did not finish.
    const auto deadline = Clock::now() + 20s;
    for (std::size_t off = 0; off < got.size(); off += 1000) {
      // 2097152 bytes make 2097 reads of 1000 and a last one of 152, which the min provides for.
      std::span<std::uint8_t> piece(got.data() + off, std::min<std::size_t>(1000, got.size() - off));
      auto r = co_await accepted->recv.read_exact(piece, deadline);
      EXPECT_TRUE(r) << "at " << off << ": " << (r ? "" : r.error().text);
      if (!r) co_return;
    }
    EXPECT_TRUE(got == whole);
    while (sent.wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
    EXPECT_TRUE(sent.get());
  }(*scfg, *ccfg));
}

TEST_F(Quic, ClientAcceptsAnyServerCertificate) {
  struct Case {
    const char* name;
    ServerOptions options;
  };
  std::vector<Case> cases{{"expired", {.expired = true}}, {"other name", {.dns_name = "elsewhere.example"}}};
  for (auto& c : cases) {
    // connect_pair succeeds only after both handshakes, so a result here means the client took the
    // certificate.
    auto r = run_for(pool, connect_pair(*server_config(c.options)));
    EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error().text);
  }
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(client_verifier_name().rfind("AnyCertificate(", 0), 0u);
}

TEST_F(Quic, ServerWithOtherAlpnFailsTheHandshake) {
  auto r = run_for(pool, connect_pair(*server_config({.alpn = "other-proto"})));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("handshake"), std::string::npos) << r.error().text;
}

TEST_F(Quic, DatagramsThatAreNotQuicAreIgnored) {
  run_for(pool, []() -> Task<void> {
    auto p = co_await connect_pair(*server_config());
    if (!p) ADD_FAILURE() << p.error().text;
    if (!p) co_return;
    auto ex = co_await asio::this_coro::executor;
    // A third socket, so the junk comes from an address that neither endpoint has a connection
    // with.
    auto junk = UdpSocket::bind(ex, kLoopbackAny);
    std::string punch = "orvel-punch";
    Bytes probe_reply{'O', 'V', 'A', '1', 5, 0, 127, 0, 0, 1, 0x39, 0x30};
    Bytes long_junk(1300, 0xc3);  // looks like a long header, is not a packet
    for (auto* e : {&p->server, &p->client}) {
      (void)junk->send_to({reinterpret_cast<const std::uint8_t*>(punch.data()), punch.size()}, e->local_address());
      (void)junk->send_to(probe_reply, e->local_address());
      (void)junk->send_to(long_junk, e->local_address());
    }
    // The connection was up before the junk was sent, so if the junk had broken it, this exchange
    // would fail.
    auto s = p->cc.open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_TRUE(co_await write_prefixed(s->send, pattern(5000, 3)));
    auto a = co_await p->sc.accept_bi(Clock::now() + 5s);
    EXPECT_TRUE(a);
    if (!a) co_return;
    auto f = co_await read_prefixed(a->recv);
    EXPECT_TRUE(f && *f == pattern(5000, 3));
  }());
}

// Forwards datagrams between a client and a server until told to drop them.
struct Forwarder {
  UdpSocket outer;  // the client talks to this
  UdpSocket inner;  // this talks to the server
  SocketAddress server;
  // Learned from the source of what arrives on outer; until then, datagrams from the server have
  // nowhere to go and are discarded.
  std::optional<SocketAddress> client;
  std::atomic<bool> drop{false};
  std::atomic<bool> stop{false};

  Task<void> pump(UdpSocket& from, bool towards_server) {
    std::array<std::uint8_t, 2048> buf;
    while (!stop) {
      // The short deadline brings the loop back to check stop even when nothing arrives, so a pump
      // ends within about 100 ms of being told to.
      auto r = co_await from.receive_from(buf, Clock::now() + 100ms);
      if (!r) continue;
      if (towards_server) client = r->second;
      // Dropped datagrams are still read from the socket, so they cannot queue up there and be
      // delivered late.
      if (drop) continue;
      if (towards_server)
        (void)inner.send_to({buf.data(), r->first}, server);
      else if (client)
        (void)outer.send_to({buf.data(), r->first}, *client);
    }
  }
};

TEST_F(Quic, KeepAliveHoldsAnIdleConnectionAndAVanishedPeerTimesOut) {
  run_for(pool, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    QuicSettings t;
    // The keep-alive interval fits four times into the idle timeout, so a single late keep-alive
    // does not end the connection.
    t.idle_timeout = 1000ms;
    t.keep_alive = 250ms;
    auto ss = UdpSocket::bind(ex, kLoopbackAny);
    auto server = Endpoint::bind(std::move(*ss), *server_config({.transport = t}));
    Forwarder fwd;
    fwd.outer = *UdpSocket::bind(ex, kLoopbackAny);
    fwd.inner = *UdpSocket::bind(ex, kLoopbackAny);
    fwd.server = server->local_address();
    auto up = asio::co_spawn(ex, fwd.pump(fwd.outer, true), asio::use_future);
    auto down = asio::co_spawn(ex, fwd.pump(fwd.inner, false), asio::use_future);
    auto client = Endpoint::bind(*UdpSocket::bind(ex, kLoopbackAny));
    client->set_default_client_config(*client_config(t));
    // The client is pointed at the forwarder, not at the server, so that the test can cut the
    // path.
    auto cc = client->connect(*fwd.outer.local_address(), kServerName);
    auto sc = co_await server->accept(Clock::now() + 5s);
    EXPECT_TRUE(sc && cc);
    if (sc && cc) {
      EXPECT_TRUE(co_await cc->handshake(Clock::now() + 5s));
      co_await sleep_for(2500ms);  // more than twice the idle timeout without application data
      EXPECT_FALSE(cc->close_reason());
      EXPECT_FALSE(sc->close_reason());
      fwd.drop = true;
      auto started = Clock::now();
      auto why = co_await cc->closed();
      EXPECT_EQ(why.text, "timed out");
      // The idle timeout is 1 s; the bound leaves room for slow machines.
      EXPECT_LT(Clock::now() - started, 3s);
    }
    // Outside the if, so the pumps are also stopped when connecting failed; they use fwd by
    // reference and must end before it goes away.
    fwd.stop = true;
    while (up.wait_for(0s) != std::future_status::ready || down.wait_for(0s) != std::future_status::ready)
      co_await sleep_for(10ms);
  }());
}

}  // namespace
}  // namespace orvel::core::direct
