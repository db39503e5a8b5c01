// Runs a coroutine on a small thread pool and waits for it with a limit.
#pragma once

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

namespace orvel::testing {

template <class T>
T run_for(boost::asio::thread_pool& pool, boost::asio::awaitable<T> task,
          std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<T>>();
  auto f = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(pool, std::move(task), [promise](std::exception_ptr e) {
      if (e) promise->set_exception(e);
      else promise->set_value();
    });
  } else {
    // Through an optional: the spawned result must be default constructible.
    auto wrapped = [](boost::asio::awaitable<T> t) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(t);
    };
    boost::asio::co_spawn(pool, wrapped(std::move(task)), [promise](std::exception_ptr e, std::optional<T> value) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(*value));
    });
  }
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("test task did not finish in time");
  return f.get();
}

}  // namespace orvel::testing
