// The sound path's sample operations: stereo mapping, the resampler across blocks, silence.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "orvel-core/media/audio.hpp"

namespace orvel::core::media {
namespace {

// Mono is doubled to both sides, and from three channels up the first two samples of each whole
// frame are kept. Two channels pass through as they are, even with an odd sample at the end; zero
// channels append nothing.
TEST(ToStereo, Mappings) {
  struct Case { std::vector<float> in; std::size_t channels; std::vector<float> out; };
  const Case cases[] = {
      {{1, 2, 3}, 0, {}},
      {{0.5f, -1}, 1, {0.5f, 0.5f, -1, -1}},
      {{1, 2, 3, 4, 5}, 2, {1, 2, 3, 4, 5}},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 3, {1, 2, 4, 5}},  // the partial third frame is dropped
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 5, {1, 2, 6, 7}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 6, {1, 2, 7, 8}},
      {{}, 1, {}},
  };
  for (const auto& c : cases) {
    std::vector<float> out{42};  // appends, keeps what was there
    to_stereo(c.in, c.channels, out);
    std::vector<float> expected{42};
    expected.insert(expected.end(), c.out.begin(), c.out.end());
    EXPECT_EQ(out, expected) << "channels " << c.channels;
  }
}

// Left rises by one per frame and right is its negation, so swapped or mixed channels show in the
// values. The start value lets blocks join: ramp(3, 5) goes on at 5, 6, 7 where ramp(5) ended at
// 4.
std::vector<float> ramp(std::size_t frames, float start = 0) {
  std::vector<float> v;
  for (std::size_t i = 0; i < frames; ++i) {
    v.push_back(start + static_cast<float>(i));
    v.push_back(-(start + static_cast<float>(i)));
  }
  return v;
}

// The ratio is input rate over output rate. At exactly 1 no frame is held back for the next block:
// both whole frames come out at once and the position stays 0.
TEST(Resampler, BypassAtOneDropsOnlyAnOddSample) {
  Resampler r(48000.0 / 48000.0);
  std::vector<float> out;
  r.process(std::vector<float>{1, 2, 3, 4, 5}, out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(r.position(), 0);
}

// Only the amount of output is checked, as the ramp restarts with each block. For 44100 / 441, 400
// blocks hold 176,400 frames and should give about 192,000.
TEST(Resampler, RatesFollowTheRatioOverManyBlocks) {
  struct Case { double in_rate; std::size_t block; };
  const Case cases[] = {{44100, 441}, {44100, 100}, {96000, 960}, {32000, 320}, {22050, 7}, {8000, 1}};
  for (const auto& c : cases) {
    Resampler r(c.in_rate / 48000.0);
    std::vector<float> out;
    std::size_t in_frames = 0;
    for (int b = 0; b < 400; ++b) {
      r.process(ramp(c.block), out);
      in_frames += c.block;
    }
    const double expected = static_cast<double>(in_frames) * 48000.0 / c.in_rate;
    // The last input frame waits for the next block: within one input frame of the ratio.
    EXPECT_NEAR(static_cast<double>(out.size() / 2), expected, 48000.0 / c.in_rate + 1) << c.in_rate << " / " << c.block;
    EXPECT_EQ(out.size() % 2, 0u);
  }
}

TEST(Resampler, InterpolatesLinearlyAcrossBlockEdges) {
  // Upsampling 2x a ramp: every output is the ramp at half steps, the block edge included.
  Resampler r(0.5);
  std::vector<float> out;
  r.process(ramp(4, 0), out);
  r.process(ramp(4, 4), out);
  // Eight input frames cover the half steps 0 to 6.5 before the last one is needed: 14 frames, 28
  // samples. Output 7 is 3.5, halfway between the first block's last frame and the second block's
  // first.
  ASSERT_GE(out.size(), 28u);
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    EXPECT_FLOAT_EQ(out[2 * i], static_cast<float>(i) * 0.5f) << i;
    EXPECT_FLOAT_EQ(out[2 * i + 1], -static_cast<float>(i) * 0.5f) << i;
  }
}

TEST(Resampler, BlocksWithoutAWholeFrameChangeNothing) {
  for (double ratio : {0.91875, 2.0, 0.5}) {
    Resampler r(ratio);
    std::vector<float> out;
    r.process(ramp(5), out);
    const auto size = out.size();
    const double pos = r.position();
    r.process(std::vector<float>{}, out);
    // The lone sample must be dropped, not kept: held over, it would shift left and right in the
    // next block, and the comparison with the reference below would fail.
    r.process(std::vector<float>{7}, out);
    EXPECT_EQ(out.size(), size) << ratio;
    EXPECT_EQ(r.position(), pos) << ratio;
    // And the next block goes on from the earlier one's last frame.
    Resampler reference(ratio);
    std::vector<float> a, b;
    reference.process(ramp(5), a);
    reference.process(ramp(3, 5), a);
    r.process(ramp(3, 5), out);
    EXPECT_EQ(out, a) << ratio;
  }
}

TEST(Resampler, OneSampleFramesAtATime) {
  // One frame per block: each output interpolates between the previous block's frame and this one.
  Resampler split(0.91875), whole(0.91875);
  std::vector<float> a, b;
  const auto input = ramp(441);
  for (std::size_t i = 0; i < 441; ++i) split.process(std::span(input).subspan(2 * i, 2), a);
  whole.process(input, b);
  // Sizes count samples, so 2 leaves room for one stereo frame more or less at the end.
  ASSERT_NEAR(static_cast<double>(a.size()), static_cast<double>(b.size()), 2.0);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) EXPECT_NEAR(a[i], b[i], 1e-3) << i;
}

TEST(Resampler, AnySplitMatchesOneBlock) {
  const auto input = ramp(1000);
  for (double ratio : {0.91875, 0.6666666, 2.0, 1.5}) {
    Resampler whole(ratio);
    std::vector<float> expected;
    whole.process(input, expected);
    // At ratio 2.0 a step is longer than a one-frame piece, so some calls append nothing and the
    // position has to carry over into the next call.
    for (std::size_t piece : {1u, 2u, 3u, 7u, 64u, 333u}) {
      Resampler r(ratio);
      std::vector<float> out;
      for (std::size_t at = 0; at < 1000; at += piece) {
        // The last piece may be shorter: pieces of 333 leave a single frame, pieces of 64 leave
        // 40.
        const std::size_t n = std::min(piece, 1000 - at);
        r.process(std::span(input).subspan(2 * at, 2 * n), out);
      }
      ASSERT_NEAR(static_cast<double>(out.size()), static_cast<double>(expected.size()), 2.0) << ratio << "/" << piece;
      for (std::size_t i = 0; i < std::min(out.size(), expected.size()); ++i)
        ASSERT_NEAR(out[i], expected[i], 1e-3) << ratio << "/" << piece << " at " << i;
    }
  }
}

TEST(Silence, Threshold) {
  struct Case { float loudest; bool silent; };
  const Case cases[] = {{0, true}, {0.000009f, true}, {-0.000009f, true}, {0.00001f, false}, {-0.00001f, false}, {1, false}};
  for (const auto& c : cases) {
    std::vector<float> frame(1920, 0);
    // A single sample of either sign decides for the whole frame. The limit itself already counts
    // as sound: 0.00001 is not silent, 0.000009 is.
    frame[777] = c.loudest;
    EXPECT_EQ(is_silent(frame), c.silent) << c.loudest;
  }
}

}  // namespace
}  // namespace orvel::core::media
