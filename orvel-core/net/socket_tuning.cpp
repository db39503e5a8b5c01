/*
 * Applies the buffer limits to sockets through setsockopt. For a direct route the receive buffer
 * follows from the round trip the kernel reports, so the socket must already be connected.
 */
#include "orvel-core/net/socket_tuning.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

namespace orvel::core::net {

std::optional<int> receive_buffer_for_rtt(std::chrono::microseconds rtt) {
  if (rtt.count() <= 0) return std::nullopt;  // not measured: leave it to the kernel
  // At 1000 µs this gives 268435 bytes. 100 µs gives 26843, raised to 131072; from 15625 µs on,
  // kAutotunedAbove is reached and nothing is set.
  auto bytes = std::uint64_t(rtt.count()) * kSessionRate / 1'000'000;
  if (bytes >= kAutotunedAbove) return std::nullopt;
  return int(std::max<std::uint64_t>(bytes, kMinReceiveBuffer));
}

std::chrono::microseconds measured_rtt(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  // Zero on failure reads as "not measured" in receive_buffer_for_rtt.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return {};
  return std::chrono::microseconds(info.tcpi_rtt);
}

void tune_session_socket(int fd, Route route) {
  int lowat = kUnsentLimit;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
  if (route != Route::Direct) return;
  if (auto size = receive_buffer_for_rtt(measured_rtt(fd)))
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &*size, sizeof *size);
}

void tune_agent_pipe(int fd) { ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kAgentPipeBuffer, sizeof kAgentPipeBuffer); }

}  // namespace orvel::core::net
