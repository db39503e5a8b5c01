// Sample operations of the sound streams, shared by the agent's capture and the client's
// playback: mappings to and from stereo and a linear-interpolation resampler that carries its
// position from block to block.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace orvel::core::media {

// Appends interleaved stereo frames made from `samples` of `channels` channels: mono is
// doubled, stereo copied, more channels give their first two; a trailing partial frame is dropped.
void to_stereo(std::span<const float> samples, std::size_t channels, std::vector<float>& out);

// Appends interleaved frames of `channels` channels made from interleaved `stereo`: mono is the
// mean of left and right, stereo is copied, further channels stay silent; a trailing odd sample
// is dropped except for stereo, which passes as it is.
void convert_channels(std::span<const float> stereo, std::size_t channels, std::vector<float>& out);

class Resampler {
 public:
  // ratio = input rate / output rate.
  explicit Resampler(double ratio) : ratio_(ratio) {}

  // Appends the resampled interleaved stereo samples of `input` (interleaved stereo).
  void process(std::span<const float> input, std::vector<float>& out);

  double ratio() const { return ratio_; }
  double position() const { return pos_; }

 private:
  double ratio_;
  double pos_ = 0;
  float last_[2] = {0, 0};
};

// Every sample of the frame lies below the silence threshold (1e-5 in magnitude).
bool is_silent(std::span<const float> frame);

}  // namespace orvel::core::media
