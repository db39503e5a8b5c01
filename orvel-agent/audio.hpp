// System sound for the controller: the monitor of the console user's default PulseAudio sink,
// as stereo 48 kHz, in 20 ms Opus packets offered to the outbound queue while sound is on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel-agent/outbound.hpp"
#include "orvel-core/media/audio.hpp"

struct OpusEncoder;

namespace orvel::agent {

struct AudioConfig {
  std::chrono::milliseconds off_poll{200};
  std::chrono::milliseconds chunk_wait{250};
  std::chrono::milliseconds back_off{3000};
  std::chrono::milliseconds server_wait{3000};  // connecting and each question to the server
  std::chrono::milliseconds fragment{10};
};

// The sound server to reach: `PULSE_SERVER` when set, else the socket in this user's runtime
// folder. The agent runs as the console user, so it reaches that user's server as any of their
// programs does, with libpulse's own cookie.
struct SoundServer {
  std::string address;
};
std::optional<SoundServer> console_sound_server();

// The frame path of one stream: device chunks to stereo, 48 kHz, 20 ms frames; each frame
// that is not silent becomes one Opus packet.
class SoundEncoder {
 public:
  SoundEncoder();
  ~SoundEncoder();
  SoundEncoder(const SoundEncoder&) = delete;
  SoundEncoder& operator=(const SoundEncoder&) = delete;
  bool ok() const { return encoder_ != nullptr; }
  // A new stream: fresh resampling state, nothing pending.
  void start(std::uint32_t rate, std::uint32_t channels);
  // Calls `packet` with each packet the chunk completes.
  template <class F>
  void feed(std::span<const float> chunk, F&& packet) {
    prepare(chunk);
    while (auto p = next_packet()) packet(*p);
    compact();
  }

 private:
  void prepare(std::span<const float> chunk);
  std::optional<std::span<const std::uint8_t>> next_packet();
  void compact();

  ::OpusEncoder* encoder_ = nullptr;
  std::uint32_t channels_ = 2;
  std::unique_ptr<core::media::Resampler> resampler_;
  std::vector<float> stereo_, pending_;
  std::size_t start_ = 0;
  std::vector<std::uint8_t> packet_ = std::vector<std::uint8_t>(4000);
};

// The thread body; ends when the outbound queue closes or no encoder can be made.
void run_audio_capture(Outbound outbound, std::shared_ptr<std::atomic<bool>> enabled, AudioConfig config = {});

}  // namespace orvel::agent
