#include "orvel-core/daemon/blocking.hpp"

#include <algorithm>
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

}  // namespace orvel::core::daemon
