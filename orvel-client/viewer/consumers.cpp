/*
 * Runs the queue consumers: audio and drive on detached threads that block, transfers as a
 * coroutine that awaits. Nothing joins the threads, so closing the queue, or an AudioStop for
 * audio, is what ends them.
 */
#include "orvel-client/viewer/consumers.hpp"

#include <thread>

namespace orvel::client::viewer {

namespace async = core::async;

AudioPlayer start_audio_player() {
  AudioPlayer player;
  auto [tx, rx] = async::channel<AudioItem>(kAudioQueue);
  player.packets = std::move(tx);
  std::thread([rx = std::move(rx)]() mutable {
    for (;;) {
      auto item = rx.blocking_receive();
      if (!item || std::holds_alternative<AudioStop>(*item)) return;
    }
  }).detach();
  return player;
}

boost::asio::awaitable<void> run_transfers(async::Receiver<TransferItem> items, WriterSender writer,
                                           Callbacks callbacks) {
  (void)writer;
  (void)callbacks;
  for (;;) {
    auto item = co_await items.receive();
    if (!item) co_return;
  }
}

async::Sender<DriveCommand> start_drive_worker(WriterSender writer) {
  auto [tx, rx] = async::channel<DriveCommand>(kDriveQueue);
  std::thread([rx = std::move(rx), writer = std::move(writer)]() mutable {
    for (;;) {
      if (!rx.blocking_receive()) return;
    }
  }).detach();
  // `tx` is a structured binding, which a return doesn't move by itself.
  return std::move(tx);
}

}  // namespace orvel::client::viewer
