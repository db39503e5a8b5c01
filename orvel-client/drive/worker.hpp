// The session's drive worker: a thread of its own that answers the remote drive's requests on
// the folders this computer shares, one at a time, in the order they arrive.
#pragma once

#include <cstddef>

#include "orvel-client/decoder/decoder.hpp"
#include "orvel-client/viewer/commands.hpp"
#include "orvel-core/drive/operations.hpp"

namespace orvel::client::viewer {

inline constexpr std::size_t kDriveQueue = 64;

// Ends when the drive queue closes or the writer queue refuses a reply; either way what was
// shared is released, so files being written leave no partial file behind.
void run_drive_worker(core::async::Receiver<DriveCommand> queue, WriterSender writer,
                      core::drive::DriveLimits limits = {});

core::async::Sender<DriveCommand> start_drive_worker(WriterSender writer);

}  // namespace orvel::client::viewer
