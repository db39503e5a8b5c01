#include "orvel-client/drive/worker.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace orvel::client::viewer {

namespace async = core::async;
using M = common::SessionMessage;

void run_drive_worker(async::Receiver<DriveCommand> queue, WriterSender writer, core::drive::DriveLimits limits) {
  core::drive::DriveWorkerState state(limits);
  for (;;) {
    auto command = queue.blocking_receive();
    if (!command) break;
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
      core::ipc::ViewerToService reply = core::ipc::ViewerToService::Session{M::DriveReply{request.request, std::move(result)}};
      if (!writer.blocking_send(std::move(reply))) break;
    }
  }
  state.stop();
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
