// The session's audio, transfers and drive consumers, as far as the viewer routes to them:
// each takes its queue and ends when the queue closes. What they do with their items (playing
// Opus, moving files, answering drive calls) arrives with their own work; until then items are
// taken and set aside.
#pragma once

#include <atomic>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "orvel-client/decoder/decoder.hpp"
#include "orvel-client/lib/callbacks.hpp"
#include "orvel-client/viewer/commands.hpp"

namespace orvel::client::viewer {

inline constexpr std::size_t kAudioQueue = 64;
inline constexpr std::size_t kTransfersQueue = 16;
inline constexpr std::size_t kDriveQueue = 64;

struct AudioStop {};
using AudioItem = std::variant<common::Bytes, AudioStop>;  // one Opus packet, or the end

struct AudioPlayer {
  core::async::Sender<AudioItem> packets;
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
};
AudioPlayer start_audio_player();

using TransferItem = std::variant<TransferCommand, common::SessionMessage>;
boost::asio::awaitable<void> run_transfers(core::async::Receiver<TransferItem> items, WriterSender writer,
                                           Callbacks callbacks);

core::async::Sender<DriveCommand> start_drive_worker(WriterSender writer);

}  // namespace orvel::client::viewer
