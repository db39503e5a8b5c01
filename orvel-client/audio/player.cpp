/*
 * Plays queued Opus packets on a detached thread. The starter makes the channel, gives the
 * receiving end to the thread and returns the sending end. The thread creates its decoder at the
 * first packet and opens the output once something has decoded; it ends on a stop item, a closed
 * channel, or a decoder or output it cannot get.
 */
#include "orvel-client/audio/player.hpp"

#include <opus/opus.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "orvel-client/audio/output.hpp"

namespace orvel::client::viewer {

namespace async = core::async;

namespace {

constexpr int kMaxFrames = 5760;  // 120 ms at 48 kHz, the longest Opus frame

struct DecoderDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
using Decoder = std::unique_ptr<OpusDecoder, DecoderDeleter>;

void run_audio_player(async::Receiver<AudioItem> packets) {
  Decoder decoder;
  std::vector<float> decoded(static_cast<std::size_t>(kMaxFrames) * 2);
  std::unique_ptr<AudioOutput> output;
  for (;;) {
    auto item = packets.blocking_receive();
    if (!item || std::holds_alternative<AudioStop>(*item)) return;
    const auto& packet = std::get<common::Bytes>(*item);
    if (!decoder) {
      int error = OPUS_OK;
      decoder.reset(opus_decoder_create(48000, 2, &error));
      if (error != OPUS_OK) decoder.reset();
      if (!decoder) return;
    }
    // An empty packet would be decoded as a lost one, into made-up sound: dropped like any bad one.
    if (packet.empty() || packet.size() > INT_MAX) continue;
    // The result counts samples per channel: a 20 ms packet gives 960, so 1920 floats are pushed.
    // Zero or a negative error code drops this packet alone, and the decoder carries on.
    const int frames = opus_decode_float(decoder.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                         decoded.data(), kMaxFrames, 0);
    if (frames <= 0) continue;
    if (!output) {
      output = open_audio_output();
      if (!output) return;
    }
    output->push(std::span<const float>(decoded.data(), static_cast<std::size_t>(frames) * 2));
  }
}

}  // namespace

AudioPlayer start_audio_player() {
  AudioPlayer player;
  auto [tx, rx] = async::channel<AudioItem>(kAudioQueue);
  player.packets = std::move(tx);
  try {
    std::thread([rx = std::move(rx)]() mutable {
      // An exception that left the thread's function would end the whole process.
      try {
        run_audio_player(std::move(rx));
      } catch (...) {
        // The thread is gone: the session stops forwarding sound.
      }
    }).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  return player;
}

}  // namespace orvel::client::viewer
