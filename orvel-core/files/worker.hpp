// The file worker of an incoming session: folder listings, folder creation and file transfers
// for the controller, done as the signed-in console user on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <utility>

#include "common/session.hpp"
#include "orvel-core/async/channel.hpp"
#include "orvel-core/daemon/platform.hpp"

namespace orvel::core::files {

inline constexpr std::size_t kWorkerRequestCapacity = 16;
inline constexpr std::size_t kWorkerMessageCapacity = 4;
// Bytes of one FileData of a download; each file sends at most one per round.
inline constexpr std::size_t kChunkSize = 65536;

// Files open at once in either direction. Each holds descriptors (an upload two) and a download
// its read-ahead too; the library moves one file at a time, so only a flood comes near this.
inline constexpr std::size_t kMaxOpenTransfers = 32;

struct WorkerConfig {
  std::size_t max_listing = 20000;
  std::size_t max_open_transfers = kMaxOpenTransfers;
  // How often an idle worker looks whether the session still reads its messages.
  std::chrono::milliseconds idle_check{1000};
  // Where the partial files of open uploads are recorded; empty: nowhere.
  std::filesystem::path partial_records;
};

struct WorkerEnds {
  async::Sender<common::SessionMessage> requests;   // the controller's file requests
  async::Receiver<common::SessionMessage> messages;  // what the worker sends the controller
};

// Starts the worker on an OS thread of its own (not joined). It ends once the session drops
// both ends; its last partial files are removed first.
WorkerEnds spawn_file_worker(std::shared_ptr<daemon::UserContext> user);
WorkerEnds spawn_file_worker(std::shared_ptr<daemon::UserContext> user, WorkerConfig config);

}  // namespace orvel::core::files
