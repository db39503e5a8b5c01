#include "orvel-client/drive/worker.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace orvel::client::viewer {

namespace async = core::async;
using M = common::SessionMessage;

namespace {

// A worker's state, reachable from the process's exit: a host may close its handle and exit
// while the session still serves, and the files being written then go all the same.
struct LiveShares {
  explicit LiveShares(core::drive::DriveLimits limits) : state(limits) {}
  std::mutex mutex;  // held while the state is used
  core::drive::DriveWorkerState state;
  bool released = false;  // by the process's exit: nothing is served any more
};

struct Workers {
  std::mutex mutex;
  std::set<std::shared_ptr<LiveShares>> live;
};

Workers& workers() {
  // Never destroyed: worker threads may still end after the exit handlers have run.
  static auto* all = new Workers();
  return *all;
}

void release_all() {
  auto& all = workers();
  std::lock_guard lock(all.mutex);
  for (const auto& shares : all.live) {
    std::lock_guard hold(shares->mutex);
    shares->state.stop();
    shares->released = true;
  }
}

std::shared_ptr<LiveShares> enlist(core::drive::DriveLimits limits) {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(release_all);
    std::at_quick_exit(release_all);
  });
  auto shares = std::make_shared<LiveShares>(limits);
  auto& all = workers();
  std::lock_guard lock(all.mutex);
  all.live.insert(shares);
  return shares;
}

void serve_drive(async::Receiver<DriveCommand>& queue, WriterSender& writer, LiveShares& shares) {
  for (;;) {
    auto command = queue.blocking_receive();
    if (!command) break;
    std::optional<core::ipc::ViewerToService> reply;
    {
      std::lock_guard hold(shares.mutex);
      if (shares.released) break;
      auto& state = shares.state;
      if (auto* share = std::get_if<drive::Share>(&*command)) {
        std::vector<core::drive::SharedFolder> folders;
        folders.reserve(share->shares.size());
        for (const auto& folder : share->shares) folders.push_back({folder.name, folder.path.string()});
        state.share(std::move(folders), share->writable);
      } else if (std::holds_alternative<drive::Stop>(*command)) {
        state.stop();
      } else {
        auto& request = std::get<drive::Request>(*command);
        auto result = state.run(request.op);
        reply = core::ipc::ViewerToService::Session{M::DriveReply{request.request, std::move(result)}};
      }
    }
    if (reply && !writer.blocking_send(std::move(*reply))) break;
  }
}

void dismiss(const std::shared_ptr<LiveShares>& shares) {
  {
    std::lock_guard hold(shares->mutex);
    shares->state.stop();
  }
  auto& all = workers();
  std::lock_guard lock(all.mutex);
  all.live.erase(shares);
}

}  // namespace

void run_drive_worker(async::Receiver<DriveCommand> queue, WriterSender writer, core::drive::DriveLimits limits) {
  const auto shares = enlist(limits);
  try {
    serve_drive(queue, writer, *shares);
  } catch (...) {
    // The worker ends; the session's next hand-over to it ends the session.
  }
  dismiss(shares);
}

async::Sender<DriveCommand> start_drive_worker(WriterSender writer) {
  auto [tx, rx] = async::channel<DriveCommand>(kDriveQueue);
  try {
    std::thread(run_drive_worker, std::move(rx), std::move(writer), core::drive::DriveLimits{}).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return std::move(tx);
}

}  // namespace orvel::client::viewer
