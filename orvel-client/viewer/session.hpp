// The viewer session: one remote-control session over a viewer pipe of the local service.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel-client/lib/callbacks.hpp"
#include "orvel-client/lib/runtime.hpp"

namespace orvel::client {

inline constexpr std::size_t kWriterQueue = 16;
// Frames of further monitors are dropped: each live monitor holds a thread of its own.
inline constexpr int kMaxVideoThreads = 16;

struct ViewerConfig {
  // Once the host's Close is written, how long the service may take to end the pipe.
  std::chrono::milliseconds close_wait{5000};
};

boost::asio::awaitable<void> run_viewer(std::string pipe_name, Callbacks callbacks, CommandReceiver commands,
                                        ViewerConfig config = {});

}  // namespace orvel::client
