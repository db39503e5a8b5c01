// Kernel buffer sizes for TCP connections that carry session traffic.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace orvel::core::net {

// The receive buffer for a path of round trip `rtt`: enough for kSessionRate at
// that round trip, at least kMinReceiveBuffer; nullopt where the kernel's own
// autotuning already fits (long paths).
//
// Why: on a short path the reader, not the network, is the bottleneck, and
// autotuning grows the buffer to megabytes after any pause of the reader. Every
// small message then waits behind that backlog. A window sized to the path
// keeps the queue in our own bounded channels instead.
inline constexpr std::size_t kSessionRate = 256u << 20;  // bytes per second
inline constexpr std::size_t kMinReceiveBuffer = 128u << 10;
inline constexpr std::size_t kAutotunedAbove = 4u << 20;
std::optional<int> receive_buffer_for_rtt(std::chrono::microseconds rtt);

// The round trip the kernel has measured on a connected TCP socket; 0 when unknown.
std::chrono::microseconds measured_rtt(int fd);

// How a connection reaches the server. Through an HTTP proxy the round trip
// measured while connecting is only the proxy hop: a buffer sized from it would
// cap the rate near kMinReceiveBuffer per end-to-end round trip.
enum class Route { Direct, Proxied };

// On a connected TCP socket: little unsent data in the kernel (a message queued
// behind a video stream waits for what is in flight, not for megabytes of
// buffer) and, on a direct route, the receive buffer above, from the round trip
// the kernel measured while connecting; behind a proxy the kernel's autotuning
// keeps the receive buffer. Failures are ignored: these only tune.
void tune_session_socket(int fd, Route route = Route::Direct);

}  // namespace orvel::core::net
