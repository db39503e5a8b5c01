// Server link figures on loopback against the test server: one login round trip (TCP,
// WebSocket, hello, challenge, signed login, welcome), plaintext and TLS, and the time from a
// server restart until the link is logged in again (default back-off).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "orvel-core/link/link.hpp"
#include "testserver/pki.hpp"
#include "testserver/server.hpp"

namespace {

namespace asio = boost::asio;
using namespace orvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measures logins and reconnects against a test server running in the same process. Login() drives
// its own io_context by hand, one connection per iteration, while ReconnectAfterRestart blocks its
// thread on the link's status and so needs the two background threads here to run the link. Keys
// are enrolled before the server first starts, and setup stays outside the timed loops.
struct Runtime {
  asio::io_context io{2};
  // Must exist before the threads start: with no work outstanding, run() would return at once and
  // the threads would end.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  Runtime() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    // Without this the joins would hang, since run() would never run out of work. Handlers still
    // pending are finished first.
    guard.reset();
    for (auto& t : threads) t.join();
  }
};

void Login(benchmark::State& state, bool tls) {
  std::optional<testserver::TlsFiles> files;
  std::filesystem::path dir;
  core::net::NetConfig config;
  if (tls) {
    // mkdtemp writes the final name over the X characters in place, so it needs a mutable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvel-bench-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    auto pki = testserver::make_test_pki(dir, {"localhost"});
    // Set before the client configuration is built, as roots loaded at that point would miss a
    // later change. The variable stays set for the rest of the process.
    setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
    config = *core::net::make_net_config();
    files = testserver::TlsFiles{pki->server_cert, pki->server_key};
  }
  testserver::ServerOptions options;
  options.tls = files;
  testserver::TestServer server(options);
  auto key = std::make_shared<const common::SigningKey>(common::SigningKey::generate());
  server.enroll("Bench", key->public_key());
  server.start();
  // The TLS run connects by the name its certificate was made for.
  core::net::ServerEndpoint endpoint{tls ? "localhost" : "127.0.0.1", server.port(), !tls};
  asio::io_context io;
  for (auto _ : state) {
    // The coroutine reaches its data through this lambda's captures, so task has to live until
    // run() returns.
    auto task = [&]() -> core::link::Task<bool> {
      auto login = co_await core::link::connect_and_authenticate(config, endpoint, key);
      co_return login.has_value();
    };
    auto done = asio::co_spawn(io, task(), asio::use_future);
    // run() leaves the context stopped once its work is done. Without restart(), the second
    // iteration's run() would return immediately and done.get() would block forever.
    io.restart();
    io.run();
    if (!done.get()) state.SkipWithError("login failed");
  }
  server.stop();
  if (tls) std::filesystem::remove_all(dir);
}

void LoginPlain(benchmark::State& state) { Login(state, false); }
void LoginTls(benchmark::State& state) { Login(state, true); }

// Time from the server's start (it was stopped just before) until the link shows Connected.
void ReconnectAfterRestart(benchmark::State& state) {
  testserver::TestServer server;
  auto key = std::make_shared<const common::SigningKey>(common::SigningKey::generate());
  server.enroll("Bench", key->public_key());
  server.start();
  Runtime rt;
  auto [tx, rx] = core::async::channel<core::link::IncomingSession>(8);
  auto link = core::link::Link::spawn(rt.io.get_executor(), {}, {"127.0.0.1", server.port(), true}, key, tx);
  auto status = link->status();
  // The 5 s bounds one wait, not the whole: the phase is looked at again after each, until it
  // matches.
  auto wait_phase = [&](core::link::LinkPhase phase) {
    while (status.value_and_mark().phase != phase) (void)status.blocking_changed_within(5s);
  };
  wait_phase(core::link::LinkPhase::Connected);
  for (auto _ : state) {
    server.stop();
    // The link must have noticed the stop first, or the next wait could match the old Connected
    // and record almost no time.
    wait_phase(core::link::LinkPhase::Connecting);
    auto start = Clock::now();
    server.start();
    wait_phase(core::link::LinkPhase::Connected);
    // Only the span from start to Connected counts; stopping the server and waiting for the drop
    // are left out.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // Lets go of the link while the Runtime threads are still running, ahead of the joins in its
  // destructor.
  link.reset();
}

}  // namespace

BENCHMARK(LoginPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(LoginTls)->Unit(benchmark::kMicrosecond);
// UseManualTime makes the library take the time set in the loop, and the fixed count keeps it from
// adding restarts to fill its minimum run time.
BENCHMARK(ReconnectAfterRestart)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
