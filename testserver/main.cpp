// orvel-testserver: the organization's server as the Points see it, for tests and demos.
//
//   orvel-testserver [--address A] [--port N] [--tls CERT KEY | --tls-dir DIR] [--state FILE]
//                    [--udp-port N] [--release V]
//   orvel-testserver --proxy [--port N]
//
// Serves the control channel and the relay on one port and the UDP probe port beside it.
// Prints "control port N" and "probe port N" (or "proxy port N"), and for a fresh organization the first
// enrollment code as "enrollment code XXXX-XXXX-XXXX"; runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel-core/allocator.hpp"
#include "testserver/pki.hpp"
#include "testserver/proxy.hpp"
#include "testserver/server.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: orvel-testserver [--address A] [--port N] [--tls CERT KEY | --tls-dir DIR] [--state FILE]\n"
               "                        [--udp-port N] [--release V]\n"
               "       orvel-testserver --proxy [--port N]\n");
  return 2;
}

std::optional<std::uint16_t> parse_port(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || *end || v < 0 || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvel::testserver;
  orvel::core::tune_allocator();
  ServerOptions options;
  bool proxy_mode = false;
  std::optional<std::string> tls_dir;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--proxy") {
      proxy_mode = true;
    } else if (a == "--address") {
      auto v = next();
      if (!v) return usage();
      options.address = v;
    } else if (a == "--port" || a == "--udp-port") {
      auto v = next();
      auto port = v ? parse_port(v) : std::nullopt;
      if (!port) return usage();
      (a == "--port" ? options.port : options.udp_port.emplace()) = *port;
    } else if (a == "--tls") {
      auto cert = next();
      auto key = next();
      if (!cert || !key) return usage();
      options.tls = TlsFiles{cert, key};
    } else if (a == "--tls-dir") {
      auto v = next();
      if (!v) return usage();
      tls_dir = v;
    } else if (a == "--state") {
      auto v = next();
      if (!v) return usage();
      options.state_file = v;
    } else if (a == "--release") {
      auto v = next();
      if (!v) return usage();
      options.release = v;
    } else {
      return usage();
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server threads inherit the mask

  if (proxy_mode) {
    TestProxy proxy;
    auto port = proxy.start(options.port);
    if (!port) {
      std::fprintf(stderr, "orvel-testserver: %s\n", port.error().c_str());
      return 1;
    }
    std::printf("proxy port %u\n", static_cast<unsigned>(*port));
    std::fflush(stdout);
    int sig;
    sigwait(&signals, &sig);
    return 0;
  }

  if (tls_dir) {
    // A fresh CA and certificate; clients trust it through SSL_CERT_FILE.
    auto pki = make_test_pki(*tls_dir, {"localhost", options.address}, "testserver");
    if (!pki) {
      std::fprintf(stderr, "orvel-testserver: %s\n", pki.error().c_str());
      return 1;
    }
    options.tls = TlsFiles{pki->server_cert, pki->server_key};
    std::printf("ca certificate %s\n", pki->ca_cert.c_str());
  }

  TestServer server(options);
  auto port = server.start();
  if (!port) {
    std::fprintf(stderr, "orvel-testserver: %s\n", port.error().c_str());
    return 1;
  }
  if (!server.organization().initialized() && server.organization().codes().empty())
    std::printf("enrollment code %s\n", server.organization().create_code(std::nullopt, std::nullopt, std::nullopt).c_str());
  std::printf("control port %u\n", static_cast<unsigned>(*port));
  if (auto udp = server.udp_port()) std::printf("probe port %u\n", static_cast<unsigned>(*udp));
  std::fflush(stdout);
  int sig;
  sigwait(&signals, &sig);
  server.stop();
  return 0;
}
