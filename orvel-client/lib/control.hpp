// The control session: the host's lines to the service's control pipe and the service's lines
// back, unread, until either side ends.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "orvel-client/lib/callbacks.hpp"
#include "orvel-client/lib/runtime.hpp"

namespace orvel::client {

inline constexpr std::string_view kDisconnected = R"({"type":"disconnected"})";
inline constexpr std::size_t kControlReadBuffer = 8192;

boost::asio::awaitable<void> run_control_session(Callbacks callbacks, CommandReceiver commands);

}  // namespace orvel::client
