// The playback side of the sound path: 48 kHz stereo from the decoder mapped to the output
// device's rate and channel count.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "orvel-core/media/audio.hpp"

namespace orvel::core::media {
namespace {

TEST(ConvertChannels, Mappings) {
  struct Case { std::vector<float> in; std::size_t channels; std::vector<float> out; };
  const Case cases[] = {
      {{1, 2, 3, 4}, 0, {}},
      {{1, 0.5f, -1, 0.5f}, 1, {0.75f, -0.25f}},
      {{1, 2, 3}, 1, {1.5f}},  // the odd sample has no partner
      {{1, 2, 3, 4, 5}, 2, {1, 2, 3, 4, 5}},
      {{1, 2, 3, 4}, 3, {1, 2, 0, 3, 4, 0}},
      {{1, 2, 3}, 6, {1, 2, 0, 0, 0, 0}},
      {{}, 6, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> out{42};  // appends, keeps what was there
    convert_channels(c.in, c.channels, out);
    std::vector<float> expected{42};
    expected.insert(expected.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(out, expected) << "channels " << c.channels;
  }
}

std::vector<float> tone(std::size_t first, std::size_t frames, double hz, double rate) {
  std::vector<float> v;
  for (std::size_t i = first; i < first + frames; ++i) {
    const auto s = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    v.push_back(s);
    v.push_back(s);
  }
  return v;
}

// Rising zero crossings of the left channel.
std::size_t cycles(const std::vector<float>& stereo) {
  std::size_t n = 0;
  for (std::size_t i = 2; i < stereo.size(); i += 2)
    if (stereo[i - 2] < 0 && stereo[i] >= 0) ++n;
  return n;
}

TEST(PlaybackResampling, PacketsToA44100DeviceKeepLengthAndPitch) {
  Resampler r(48000.0 / 44100.0);
  std::vector<float> out;
  std::vector<std::size_t> per_packet;
  for (std::size_t p = 0; p < 100; ++p) {  // 2 s of 20 ms packets of a 1 kHz tone
    const auto before = out.size();
    r.process(tone(p * 960, 960, 1000, 48000), out);
    per_packet.push_back((out.size() - before) / 2);
  }
  for (auto n : per_packet) EXPECT_NEAR(static_cast<double>(n), 882.0, 1.0);
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 88200.0, 2.0);
  // 2 s of output at 44.1 kHz still hold 2000 cycles.
  EXPECT_NEAR(static_cast<double>(cycles(out)), 2000.0, 2.0);
  // Interpolated points lie on the tone: the output is the tone sampled at 44.1 kHz.
  const auto reference = tone(0, out.size() / 2, 1000, 44100);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], reference[i], 0.005) << i;
}

}  // namespace
}  // namespace orvel::core::media
