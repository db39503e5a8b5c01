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

// Unsent bytes a session connection keeps in the kernel before a write waits
// (the kernel adds at most one segment of up to 64 KiB to it): 16 KiB is 64 ms
// of a 2 Mbit/s link and 2.6 ms of a 50 Mbit/s one. More sits unseen between
// the encoder and the bottleneck: the agent learns of a slow link, and lowers
// its bitrate, only once that has filled.
inline constexpr int kUnsentLimit = 16 * 1024;

// On a connected TCP socket: little unsent data in the kernel (kUnsentLimit: a
// message queued behind a video stream waits for what is in flight, not for
// megabytes of buffer) and, on a direct route, the receive buffer above, from the round trip
// the kernel measured while connecting; behind a proxy the kernel's autotuning
// keeps the receive buffer. Failures are ignored: these only tune.
void tune_session_socket(int fd, Route route = Route::Direct);

// The agent's end of its pipe to the service: the kernel holds at most about
// twice this much of the agent's messages (the kernel doubles what it is given).
// The pipes' usual megabyte was ten seconds of video on a 2 Mbit/s link, queued
// before the agent waited once, so its bitrate never came down far enough to
// drain it.
inline constexpr int kAgentPipeBuffer = 16 * 1024;
void tune_agent_pipe(int fd);

}  // namespace orvel::core::net
