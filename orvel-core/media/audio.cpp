/*
 * Converts blocks of interleaved float samples between channel layouts and sample rates, appending
 * to the caller's vector. The layout functions and the silence test keep no state. Resampler
 * handles stereo alone and carries its read position and last frame between calls, so each stream
 * needs its own object and its blocks in order.
 */
#include "orvel-core/media/audio.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace orvel::core::media {

void to_stereo(std::span<const float> samples, std::size_t channels, std::vector<float>& out) {
  if (channels == 0) return;
  if (channels == 1) {
    out.reserve(out.size() + samples.size() * 2);
    for (float s : samples) {
      out.push_back(s);
      out.push_back(s);
    }
    return;
  }
  if (channels == 2) {
    // A stereo block is passed as it is, an odd sample at its end included.
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  const std::size_t frames = samples.size() / channels;
  out.reserve(out.size() + frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    out.push_back(samples[i * channels]);
    out.push_back(samples[i * channels + 1]);
  }
}

void convert_channels(std::span<const float> stereo, std::size_t channels, std::vector<float>& out) {
  if (channels == 0) return;
  if (channels == 2) {
    out.insert(out.end(), stereo.begin(), stereo.end());
    return;
  }
  const std::size_t frames = stereo.size() / 2;
  out.reserve(out.size() + frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const float left = stereo[2 * i];
    const float right = stereo[2 * i + 1];
    if (channels == 1) {
      out.push_back((left + right) * 0.5f);
      continue;
    }
    out.push_back(left);
    out.push_back(right);
    out.insert(out.end(), channels - 2, 0.0f);
  }
}

void Resampler::process(std::span<const float> in, std::vector<float>& out) {
  const std::size_t len = in.size();
  // At equal rates the block is copied without its odd last sample, and the carried state is left
  // alone.
  if (std::abs(ratio_ - 1.0) < 1e-9) {
    out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len & ~std::size_t{1}));
    return;
  }
  const std::size_t frames = len / 2;
  // Without a whole frame there is nothing to interpolate towards: the state stays as it is.
  if (frames == 0) return;
  const auto f = static_cast<std::int64_t>(frames - 1);
  // The last frame has no right neighbour yet, so positions beyond it wait for the next block. The
  // tolerance still lets a position that lands on the last frame through, and the clamp of `n`
  // then keeps the read inside the block.
  const double limit = static_cast<double>(frames) - 1.0 + 1e-9;
  while (pos_ < limit) {
    const double g = std::floor(pos_);
    const auto i = static_cast<std::int64_t>(g);
    const auto t = static_cast<float>(pos_ - g);
    const auto n = static_cast<std::size_t>(std::min(std::max<std::int64_t>(i + 1, 0), f));
    float l0, r0;
    if (i >= 0) {
      l0 = in[2 * static_cast<std::size_t>(i)];
      r0 = in[2 * static_cast<std::size_t>(i) + 1];
    } else {
      // A position between -1 and 0 lies between the previous block's last frame and this block's
      // first.
      l0 = last_[0];
      r0 = last_[1];
    }
    out.push_back((in[2 * n] - l0) * t + l0);
    out.push_back((in[2 * n + 1] - r0) * t + r0);
    pos_ += ratio_;
  }
  last_[0] = in[2 * frames - 2];
  last_[1] = in[2 * frames - 1];
  // Makes the position relative to the next block. With ratio 0.5 and two frames, 0, 0.5 and 1 are
  // written, and 1.5 becomes -0.5.
  pos_ -= static_cast<double>(frames);
}

bool is_silent(std::span<const float> frame) {
  constexpr float threshold = 1e-5f;
  // An empty frame counts as silent; a NaN sample makes the frame not silent.
  return std::all_of(frame.begin(), frame.end(), [](float s) { return std::abs(s) < threshold; });
}

}  // namespace orvel::core::media
