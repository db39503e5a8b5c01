// The output side of the session's sound: decoded 48 kHz stereo mapped to the default sink's
// rate and channel count, queued for the sink's stream, which takes from the queue as it plays.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "orvel-core/media/audio.hpp"

namespace orvel::client::viewer {

// Interleaved samples in the sink's channel count, shared with the stream's callback.
struct SampleQueue {
  std::mutex mutex;
  std::deque<float> samples;
};

// Appends at the back; beyond `max_queued` the oldest whole frames go, so at most
// `max_queued` + `channels` - 1 samples stay.
void append_samples(SampleQueue& queue, std::span<const float> samples, std::size_t channels,
                    std::size_t max_queued);

// The stream's fills: each slot from the front of the queue, silence once it is empty.
void fill_output_f32(SampleQueue& queue, std::span<float> out);
void fill_output_i16(SampleQueue& queue, std::span<std::int16_t> out);
std::int16_t to_i16(float v);

class PulseOutput;

class AudioOutput {
 public:
  // The sample path alone, without a stream; `open_audio_output` gives one that plays.
  AudioOutput(std::uint32_t rate, std::uint16_t channels);
  ~AudioOutput();
  AudioOutput(const AudioOutput&) = delete;
  AudioOutput& operator=(const AudioOutput&) = delete;

  // Decoded 48 kHz interleaved stereo.
  void push(std::span<const float> stereo);

  std::uint32_t rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }
  std::size_t max_queued() const { return max_queued_; }
  SampleQueue& queue() { return *queue_; }

 private:
  friend std::unique_ptr<AudioOutput> open_audio_output(std::chrono::milliseconds);

  std::uint32_t rate_;
  std::uint16_t channels_;
  std::size_t max_queued_;
  std::shared_ptr<SampleQueue> queue_ = std::make_shared<SampleQueue>();
  core::media::Resampler resampler_;
  std::vector<float> resampled_, converted_;
  std::unique_ptr<PulseOutput> stream_;
};

// A stream on the default sink, in its rate, channel count and format (32-bit float or
// 16-bit); nothing when there is no server, no sink, another format, or the server does not
// answer within `server_wait`.
std::unique_ptr<AudioOutput> open_audio_output(std::chrono::milliseconds server_wait = std::chrono::seconds(5));

}  // namespace orvel::client::viewer
