// System sound for the controller: the monitor of the console user's default PulseAudio sink,
// as stereo 48 kHz, in 20 ms Opus packets offered to the outbound queue while sound is on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "orvel-agent/outbound.hpp"

namespace orvel::agent {

struct AudioConfig {
  std::chrono::milliseconds off_poll{200};
  std::chrono::milliseconds chunk_wait{250};
  std::chrono::milliseconds back_off{3000};
  std::chrono::milliseconds server_wait{3000};  // connecting and each question to the server
  std::chrono::milliseconds fragment{10};
};

// The sound server to reach: `PULSE_SERVER` when set, else the console user's own socket
// (the owner of the display's X socket), with that user's cookie file.
struct SoundServer {
  std::string address;
  std::optional<std::string> cookie;
};
std::optional<SoundServer> console_sound_server();

// The thread body; ends when the outbound queue closes or no encoder can be made.
void run_audio_capture(Outbound outbound, std::shared_ptr<std::atomic<bool>> enabled, AudioConfig config = {});

}  // namespace orvel::agent
