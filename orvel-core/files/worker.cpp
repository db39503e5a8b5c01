// Until file transfers are built the worker takes every request and answers none, so that the
// session is not ended by a worker that is not there.
#include "orvel-core/files/worker.hpp"

#include <thread>

namespace orvel::core::files {

WorkerEnds spawn_file_worker(std::shared_ptr<daemon::UserContext> user) {
  auto [req_tx, req_rx] = async::channel<common::SessionMessage>(kWorkerRequestCapacity);
  auto [msg_tx, msg_rx] = async::channel<common::SessionMessage>(kWorkerMessageCapacity);
  std::thread([user = std::move(user), req_rx = std::move(req_rx), msg_tx = std::move(msg_tx)]() mutable {
    while (req_rx.blocking_receive()) {
    }
  }).detach();
  return {std::move(req_tx), std::move(msg_rx)};
}

}  // namespace orvel::core::files
