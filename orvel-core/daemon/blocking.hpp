// Work that blocks a thread (Argon2id, prompts, process waits) runs on the blocking pool, never on
// the runtime's threads; the awaiting task is resumed with the job's result.
#pragma once

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "orvel-core/async/oneshot.hpp"

namespace orvel::core::daemon {

// Queues `job` on the process-wide blocking pool.
void post_blocking(std::move_only_function<void()> job);

// Blocking jobs that run one after another, in the order posted, on threads apart from the
// blocking pool: drive tools that run for minutes never hold up consent prompts or password
// checks. Copies share one queue; a job may outlive every copy.
class SerialJobs {
 public:
  SerialJobs();
  void post(std::move_only_function<void()> job) const;

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
};

// The job's value, or a text saying why it did not complete (it threw, or it was dropped).
template <class T>
boost::asio::awaitable<std::expected<T, std::string>> run_blocking(std::move_only_function<T()> job) {
  auto [tx, rx] = async::oneshot<std::expected<T, std::string>>();
  post_blocking([job = std::move(job), tx = std::move(tx)]() mutable {
    try {
      tx.send(job());
    } catch (const std::exception& e) {
      tx.send(std::unexpected(std::string("the background job failed: ") + e.what()));
    } catch (...) {
      tx.send(std::unexpected(std::string("the background job failed")));
    }
  });
  auto result = co_await rx.receive();
  if (!result) co_return std::unexpected(std::string("the background job was cancelled"));
  co_return std::move(*result);
}

}  // namespace orvel::core::daemon
