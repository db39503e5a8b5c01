#include "orvel-client/audio/player.hpp"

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

}  // namespace orvel::client::viewer
