#include "orvel-core/daemon/blocking.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace orvel::core::daemon {

void post_blocking(std::move_only_function<void()> job) {
  // Never destroyed: a job still blocked at exit must not hold the process's end.
  static auto* pool = new boost::asio::thread_pool(std::max(4u, std::thread::hardware_concurrency()));
  auto shared = std::make_shared<std::move_only_function<void()>>(std::move(job));
  boost::asio::post(*pool, [shared] { (*shared)(); });
}

struct SerialJobs::Queue {
  std::mutex mutex;
  std::deque<std::move_only_function<void()>> jobs;
  bool running = false;
};

namespace {

boost::asio::thread_pool& serial_pool() {
  // Never destroyed, as the blocking pool. Queues run one job at a time each: a few threads
  // serve every session's queue and a drive still being let go of.
  static auto* pool = new boost::asio::thread_pool(4);
  return *pool;
}

void drain(const std::shared_ptr<SerialJobs::Queue>& queue) {
  for (;;) {
    std::move_only_function<void()> job;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->jobs.empty()) {
        queue->running = false;
        return;
      }
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A failed job does not stop the ones behind it.
    }
  }
}

}  // namespace

SerialJobs::SerialJobs() : queue_(std::make_shared<Queue>()) {}

void SerialJobs::post(std::move_only_function<void()> job) const {
  {
    std::lock_guard lock(queue_->mutex);
    queue_->jobs.push_back(std::move(job));
    if (queue_->running) return;
    queue_->running = true;
  }
  boost::asio::post(serial_pool(), [queue = queue_] { drain(queue); });
}

}  // namespace orvel::core::daemon
