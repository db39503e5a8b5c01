// Runs a coroutine on a small thread pool and waits for it with a limit.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

namespace orvel::testing {

template <class T>
T run_for(boost::asio::thread_pool& pool, boost::asio::awaitable<T> task,
          std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto f = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test task did not finish in time");
  return f.get();
}

}  // namespace orvel::testing
