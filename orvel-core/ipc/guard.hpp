// The top of every task that serves one pipe connection.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "orvel-core/ipc/pipe.hpp"

namespace orvel::core::ipc {

// Runs `task` to its end. An exception it lets out (a programming error, such as a message that
// cannot be serialized) is logged under `target` as "{what}: {exception}", ends this task alone
// and closes its connection through `connection` (a task of its own may still hold the other
// end); the runtime and every other connection go on.
boost::asio::awaitable<void> guard_connection(std::string target, std::string what,
                                              boost::asio::awaitable<void> task, PipeCloser connection);

}  // namespace orvel::core::ipc
