// The process-wide runtime of the library, and the queue through which a handle's texts reach
// its session.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "orvel-core/async/channel.hpp"

namespace orvel::client {

inline constexpr std::size_t kRuntimeThreads = 2;

// Built on first use with its worker threads; never shut down.
boost::asio::any_io_executor client_runtime();
// A strand of its own on the runtime: every task of one session runs on one, so that one of
// them may cancel another.
boost::asio::any_io_executor session_executor();

// No capacity limit: a send never waits and never fails while the session receives.
using CommandSender = core::async::Sender<std::string>;
using CommandReceiver = core::async::Receiver<std::string>;
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() / 2;

}  // namespace orvel::client
