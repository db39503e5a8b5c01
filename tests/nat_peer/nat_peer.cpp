// nat_peer: one party of the hole-punching test that scripts/nat-test runs in network namespaces.
//
//   nat_peer server --address A
//   nat_peer point --target|--controller --server A --port P --udp-port U
//
// The server serves the relay (session 1, one fixed token per side) and the UDP probe port on A,
// prints "ports <tcp> <udp>" and runs until SIGINT or SIGTERM, at most 60 s.
// A point joins session 1, waits for the direct link, sends numbered messages of several sizes
// over it and checks that the other point's arrive complete and in order. It prints
// "<role>: direct link with <address>" and exits 0, or "<role> failed: <reason>" and exits 1.
// Every wait is bounded.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "orvel-core/log.hpp"
#include "orvel-core/peer/relay.hpp"
#include "orvel-core/transport/transport.hpp"
#include "testserver/local_relay.hpp"

namespace {

namespace asio = boost::asio;
namespace core = orvel::core;
using core::transport::Transport;
using core::transport::TransportEvent;
using orvel::common::SessionMessage;
using namespace std::chrono_literals;

constexpr std::uint64_t kSession = 1;
constexpr auto kServerLifetime = 60s;
constexpr auto kJoinLimit = 20s;
constexpr auto kExchangeLimit = 30s;
constexpr auto kEndLimit = 10s;
constexpr auto kRuntimeLimit = 15s;
// Small ones, one of about a full datagram, and bulk ones that keep the link busy for a while.
constexpr std::size_t kSizes[] = {16, 1400, 30000, 300000, 4000000, 4000000, 16};
constexpr std::uint64_t kDone = 1000;  // timestamp of the last frame: "I have all of yours"

std::array<std::uint8_t, 32> token_of(bool target) {
  std::array<std::uint8_t, 32> t{};
  t.fill(target ? 0x71 : 0x72);
  return t;
}

int usage() {
  std::fprintf(stderr,
               "usage: nat_peer server --address A\n"
               "       nat_peer point --target|--controller --server A --port P --udp-port U\n");
  return 2;
}

std::optional<std::uint16_t> parse_port(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || *end || v <= 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

int run_server(const std::string& address) {
  namespace ts = orvel::testserver;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server thread inherits the mask

  std::string error;
  {
    ts::LocalRelay server(address);
    error = server.error();
    if (error.empty()) {
      server.relay().allow(kSession, token_of(true));
      server.relay().allow(kSession, token_of(false));
      std::printf("ports %u %u\n", unsigned(server.port()), unsigned(server.udp_port()));
      std::fflush(stdout);
      timespec limit{std::chrono::duration_cast<std::chrono::seconds>(kServerLifetime).count(), 0};
      sigtimedwait(&signals, nullptr, &limit);
      std::printf("relay forwarded %zu, probe requests %zu\n", server.relay().forwarded(), server.probe_requests());
    }
  }
  if (!error.empty()) {
    std::printf("failed: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// Passes every log line to stderr and notes what the transport says about the direct link.
class WatchingSink : public core::log::Sink {
 public:
  explicit WatchingSink(std::string role) : role_(std::move(role)) {}
  void write(core::log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mutex_);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_);
    std::fprintf(stderr, "%6lld ms [%s] %.*s %.*s: %.*s\n", static_cast<long long>(ms.count()), role_.c_str(),
                 int(core::log::level_name(level).size()),
                 core::log::level_name(level).data(), int(target.size()), target.data(), int(message.size()),
                 message.data());
    constexpr std::string_view kEstablished = "direct link established with ";
    if (message.starts_with(kEstablished)) peer_ = std::string(message.substr(kEstablished.size()));
    if (message.starts_with("direct link lost")) lost_ = true;
  }
  std::optional<std::string> peer() {
    std::lock_guard lock(mutex_);
    return peer_;
  }
  bool lost() {
    std::lock_guard lock(mutex_);
    return lost_;
  }

 private:
  std::string role_;
  std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::optional<std::string> peer_;
  bool lost_ = false;
};

SessionMessage numbered(bool from_target, std::uint64_t index, std::size_t size) {
  SessionMessage::VideoFrame f;
  f.timestamp_ms = index;
  f.data.resize(size);
  for (std::size_t i = 0; i < size; ++i) f.data[i] = static_cast<std::uint8_t>(i * 7 + index + (from_target ? 128 : 0));
  return SessionMessage{std::move(f)};
}

std::optional<Transport> join_and_start(asio::thread_pool& pool, const std::string& server, std::uint16_t port,
                                        std::uint16_t udp_port, bool is_target, std::string& error) {
  core::direct::DirectParams params;
  params.host = server;
  params.session_id = kSession;
  params.relay_token = token_of(is_target);
  params.udp_port = udp_port;
  using Result = std::expected<Transport, std::string>;
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  asio::co_spawn(
      asio::make_strand(pool),
      [](core::net::ServerEndpoint endpoint, core::direct::DirectParams params, bool is_target,
         std::shared_ptr<std::promise<Result>> promise) -> asio::awaitable<void> {
        core::net::NetConfig net;
        auto socket = co_await core::peer::join_relay(net, endpoint, kSession, params.relay_token);
        if (!socket) {
          promise->set_value(std::unexpected("relay join: " + socket.error().text()));
          co_return;
        }
        // Both sides use the same session keys: the peer handshake is not what is tested here.
        std::array<std::uint8_t, 64> keys{};
        for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(i * 29 + 3);
        promise->set_value(Transport::start(std::move(*socket), keys, is_target, params));
      }(core::net::ServerEndpoint{server, port, true}, params, is_target, promise),
      asio::detached);
  if (future.wait_for(kJoinLimit) != std::future_status::ready) {
    error = "relay join did not complete within 20 s";
    return std::nullopt;
  }
  auto result = future.get();
  if (!result) {
    error = result.error();
    return std::nullopt;
  }
  return std::move(*result);
}

// Direct link, the other side's numbered frames in order, then "done" both ways.
std::optional<std::string> exchange(Transport& transport, bool is_target, WatchingSink& sink) {
  auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  bool direct = false, peer_done = false, ended = false;
  std::size_t received = 0;
  std::thread sender;
  std::optional<std::string> failure;
  auto fail = [&](std::string reason) {
    if (!failure) failure = std::move(reason);
  };
  while (!failure && !peer_done && !ended) {
    if (direct && received == std::size(kSizes)) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto event = transport.inbound.blocking_receive_within(std::max(left, 0ms));
    if (!event) {
      if (event.error() == core::async::RecvError::Closed) {
        ended = true;
      } else if (!direct) {
        fail("no direct link within 30 s");
      } else {
        fail(fmt::format("{} of {} frames from the other side within 30 s", received, std::size(kSizes)));
      }
      break;
    }
    if (auto* d = std::get_if<TransportEvent::Direct>(&event->value)) {
      if (!d->active) {
        fail("the direct link was lost");
      } else if (!direct) {
        direct = true;
        // From its own thread: both sides send while they also receive.
        sender = std::thread([&transport, is_target] {
          for (std::size_t i = 0; i < std::size(kSizes); ++i)
            if (!transport.outbound.blocking_send_within(numbered(is_target, i, kSizes[i]), kExchangeLimit)) return;
        });
      }
      continue;
    }
    auto& m = std::get<TransportEvent::Message>(event->value).message;
    if (m.is<SessionMessage::Close>()) {
      ended = true;
    } else if (auto* f = m.get_if<SessionMessage::VideoFrame>(); f && f->timestamp_ms == kDone) {
      peer_done = true;
    } else if (f && received < std::size(kSizes) && *f == *numbered(!is_target, received, kSizes[received])
                                                           .get_if<SessionMessage::VideoFrame>()) {
      ++received;
    } else {
      fail(fmt::format("unexpected message after {} of the other side's frames", received));
    }
  }
  if (sender.joinable()) sender.join();
  if (failure) return failure;
  if (sink.lost()) return "the direct link was lost";
  core::log::info("nat_peer", "{} of the other side's frames arrived", received);
  if (!direct) return "the session ended before the direct link came up";
  if (received < std::size(kSizes))
    return fmt::format("the session ended after {} of {} frames from the other side", received, std::size(kSizes));

  // The other side may still be waiting for ours: let it say so before the session ends.
  SessionMessage::VideoFrame done;
  done.timestamp_ms = kDone;
  if (!ended && !transport.outbound.blocking_send_within(SessionMessage{std::move(done)}, kEndLimit))
    return "could not send the last frame";
  auto end_deadline = std::chrono::steady_clock::now() + kEndLimit;
  while (!peer_done && !ended) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_deadline - std::chrono::steady_clock::now());
    auto event = transport.inbound.blocking_receive_within(std::max(left, 0ms));
    if (!event) {
      if (event.error() != core::async::RecvError::Closed) return "the other side did not finish within 10 s";
      break;
    }
    if (auto* m = std::get_if<TransportEvent::Message>(&event->value)) {
      if (m->message.is<SessionMessage::Close>()) break;
      if (auto* f = m->message.get_if<SessionMessage::VideoFrame>(); f && f->timestamp_ms == kDone) peer_done = true;
    }
  }
  core::log::info("nat_peer", "exchange finished");
  if (sink.lost()) return "the direct link was lost";
  return std::nullopt;
}

// Ends the session as a session does, with a Close first (the peer then takes the end of the
// link for the end of the session, not for a lost link), and waits, bounded, until the transport
// has finished.
void finish(std::optional<Transport>& transport) {
  (void)transport->outbound.blocking_send_within(SessionMessage{SessionMessage::Close{}}, kEndLimit);
  transport->outbound = {};
  auto deadline = std::chrono::steady_clock::now() + kEndLimit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !transport->inbound.blocking_receive_within(left)) break;
  }
  transport.reset();
}

int run_point(bool is_target, const std::string& server, std::uint16_t port, std::uint16_t udp_port) {
  std::string role = is_target ? "target" : "controller";
  auto sink = std::make_shared<WatchingSink>(role);
  core::log::set_sink(sink);
  core::log::set_max_level(core::log::Level::Debug);

  core::log::info("nat_peer", "joining the relay");
  asio::thread_pool pool(2);
  std::string error;
  auto transport = join_and_start(pool, server, port, udp_port, is_target, error);
  std::optional<std::string> failure;
  if (!transport) {
    failure = error;
  } else {
    failure = exchange(*transport, is_target, *sink);
    finish(transport);
    core::log::info("nat_peer", "session ended");
  }
  // Everything the session started must end by itself: a losing connection attempt ends at its
  // handshake limit. Stopping the pool instead would strand parked tasks.
  auto joined = std::async(std::launch::async, [&pool] { pool.join(); });
  if (joined.wait_for(kRuntimeLimit) != std::future_status::ready) {
    std::printf("%s failed: work still running %lld s after the session ended\n", role.c_str(),
                static_cast<long long>(kRuntimeLimit.count()));
    std::fflush(stdout);
    std::_Exit(1);
  }
  if (failure) {
    std::printf("%s failed: %s\n", role.c_str(), failure->c_str());
    return 1;
  }
  auto peer = sink->peer();
  std::printf("%s: direct link with %s\n", role.c_str(), peer ? peer->c_str() : "an unlogged address");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string_view mode = argv[1];
  std::optional<std::string> address, server;
  std::optional<std::uint16_t> port, udp_port;
  std::optional<bool> is_target;
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--target" || a == "--controller") {
      is_target = a == "--target";
      continue;
    }
    if (!value) return usage();
    ++i;
    if (a == "--address") {
      address = value;
    } else if (a == "--server") {
      server = value;
    } else if (a == "--port" || a == "--udp-port") {
      auto p = parse_port(value);
      if (!p) return usage();
      (a == "--port" ? port : udp_port) = *p;
    } else {
      return usage();
    }
  }
  if (mode == "server" && address) return run_server(*address);
  if (mode == "point" && is_target && server && port && udp_port) return run_point(*is_target, *server, *port, *udp_port);
  return usage();
}
