// The session's sound: a thread that decodes the remote Opus packets and plays them on the
// default output device, keeping at most about 300 ms queued so that playback stays live.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <variant>

#include "common/compact.hpp"
#include "orvel-core/async/channel.hpp"

namespace orvel::client::viewer {

inline constexpr std::size_t kAudioQueue = 64;

struct AudioStop {};
using AudioItem = std::variant<common::Bytes, AudioStop>;  // one Opus packet, or the end

struct AudioPlayer {
  core::async::Sender<AudioItem> packets;
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(false);
};
AudioPlayer start_audio_player();

}  // namespace orvel::client::viewer
