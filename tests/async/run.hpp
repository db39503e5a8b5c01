#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace orvel::test {

// Runs one coroutine to its end on `io`, at most `limit` long; the result, or empty when it did
// not finish in time.
template <class T>
std::optional<T> run_for(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run_for(limit);
  io.restart();
  if (error) std::rethrow_exception(error);
  return out;
}

}  // namespace orvel::test
