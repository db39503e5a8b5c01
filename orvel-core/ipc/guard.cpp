/*
 * Awaits a connection's task and turns an exception from it into a log line and a closed pipe.
 */
#include "orvel-core/ipc/guard.hpp"

#include <exception>

#include "orvel-core/log.hpp"

namespace orvel::core::ipc {

boost::asio::awaitable<void> guard_connection(std::string target, std::string what,
                                              boost::asio::awaitable<void> task, PipeCloser connection) {
  try {
    co_await std::move(task);
    co_return;
  } catch (const std::exception& e) {
    log::error(target, "{}: {}", what, e.what());
  } catch (...) {
    log::error(target, "{}: unknown exception", what);
  }
  // Reached only after an exception; does nothing if the stream is already gone.
  connection.close();
}

}  // namespace orvel::core::ipc
