/*
 * Checks the video helpers: BGRA to NV12 conversion, the search for NAL units in H.264 and HEVC
 * data, and the choice of a bitrate. The conversion is held against fixed colours and against a
 * simple reference written here, which has to use the same integer rounding because results are
 * compared byte for byte. The other tests are tables of inputs and exact results, many of them
 * placed on the edges where a rule changes.
 */
#include "orvel-core/media/video.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

namespace {

using namespace orvel::core::media;
using orvel::common::Quality;
using Bytes = std::vector<std::uint8_t>;

// The conversion written the plain way, pixel by pixel, as the reference.
Bytes plain_nv12(const Bytes& src, std::size_t pitch, std::uint32_t w, std::uint32_t h) {
  // A full plane of Y comes first, then half as many bytes of U and V pairs, one pair for each 2 x
  // 2 block. Width and height must be even, or the last column or row would get no colour.
  Bytes out(static_cast<std::size_t>(w) * h * 3 / 2);
  // Bytes lie in the order blue, green, red, alpha, so c = 2 is red. Rows start pitch bytes apart,
  // which may be more than 4 * w.
  auto px = [&](std::uint32_t x, std::uint32_t y, int c) { return std::uint32_t{src[y * pitch + 4 * x + c]}; };
  // The weights add up to 220, so white gives (220 * 255 + 128) >> 8 = 219, and 235 with the
  // offset of 16.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      out[y * w + x] = static_cast<std::uint8_t>(
          ((47 * px(x, y, 2) + 157 * px(x, y, 1) + 16 * px(x, y, 0) + 128) >> 8) + 16);
  for (std::uint32_t i = 0; i < h / 2; ++i)
    for (std::uint32_t j = 0; j < w / 2; ++j) {
      std::int32_t sum[3] = {0, 0, 0};
      for (int c = 0; c < 3; ++c)
        for (std::uint32_t dy = 0; dy < 2; ++dy)
          for (std::uint32_t dx = 0; dx < 2; ++dx) sum[c] += static_cast<std::int32_t>(px(2 * j + dx, 2 * i + dy, c));
      // The average of the four pixels is cut, not rounded, before the weights apply; rounding
      // here would break the exact match.
      const std::int32_t b = sum[0] >> 2, g = sum[1] >> 2, r = sum[2] >> 2;
      // These weights add up to -1, not 0, so white gives (-255 + 128) >> 8 = -1 and a U of 127.
      // The V weights add up to 0, hence 128.
      out[w * h + i * w + 2 * j] = static_cast<std::uint8_t>(((112 * b - 87 * g - 26 * r + 128) >> 8) + 128);
      out[w * h + i * w + 2 * j + 1] = static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
    }
  return out;
}

TEST(Nv12, SolidBlocksGiveTheKnownValues) {
  struct Case { std::uint8_t r, g, b, y, u, v; };
  const Case cases[] = {
      {255, 255, 255, 235, 127, 128}, {0, 0, 0, 16, 128, 128},   {255, 0, 0, 63, 102, 240},
      {0, 255, 0, 172, 41, 26},       {0, 0, 255, 32, 240, 118},
  };
  for (const auto& c : cases) {
    // 36 x 2: the vector loop takes the first 32 columns, the plain tail the rest.
    const std::uint32_t w = 36, h = 2;
    Bytes src(w * 4 * h);
    for (std::size_t p = 0; p < src.size(); p += 4) {
      src[p] = c.b;
      src[p + 1] = c.g;
      src[p + 2] = c.r;
      // Alpha holds an arbitrary value that must not reach the output.
      src[p + 3] = 0x5A;
    }
    Bytes out;
    bgra_to_nv12(src.data(), src.size(), w * 4, w, h, out);
    ASSERT_EQ(out.size(), w * h * 3 / 2);
    for (std::uint32_t i = 0; i < w * h; ++i) ASSERT_EQ(out[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    for (std::uint32_t i = w * h; i < out.size(); i += 2) {
      ASSERT_EQ(out[i], c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      ASSERT_EQ(out[i + 1], c.v);
    }
  }
}

TEST(Nv12, MatchesThePlainConversionAtRandomSizesAndPitches) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const std::uint32_t w = 2 * (1 + rng() % 70), h = 2 * (1 + rng() % 12);
    // Rows get up to four spare pixels and sometimes one to three bytes more, so a row need not
    // start at a multiple of four.
    const std::size_t pitch = w * 4 + 4 * (rng() % 5) + (rng() % 2) * (rng() % 4);
    // The last row ends at its last pixel, so a read past it shows under the sanitizer.
    Bytes src((h - 1) * pitch + w * 4);
    for (auto& b : src) b = static_cast<std::uint8_t>(rng());
    // The largest picture here, 140 x 24, needs 5,040 bytes, so the buffer either has to grow from
    // nothing or shrink, with no 0xEE left in the result.
    Bytes out(rng() % 3 == 0 ? 0 : 100000, 0xEE);
    bgra_to_nv12(src.data(), src.size(), pitch, w, h, out);
    ASSERT_EQ(out, plain_nv12(src, pitch, w, h)) << w << "x" << h << " pitch " << pitch;
  }
}

TEST(Nv12, OutputIsResizedWhateverItHeld) {
  const std::uint32_t w = 1920, h = 1080;
  Bytes src(static_cast<std::size_t>(w) * 4 * h, 0x80);
  for (std::size_t held : {std::size_t{0}, std::size_t{5}, std::size_t{4'000'000}}) {
    Bytes out(held, 1);
    bgra_to_nv12(src.data(), src.size(), 7680, w, h, out);
    EXPECT_EQ(out.size(), 3'110'400u);
  }
  // A picture without columns or rows must empty the buffer, not leave the ten old bytes in it.
  Bytes out(10, 9);
  bgra_to_nv12(src.data(), src.size(), 7680, 0, h, out);
  EXPECT_TRUE(out.empty());
  bgra_to_nv12(src.data(), src.size(), 7680, w, 0, out);
  EXPECT_TRUE(out.empty());
}

// The type sits in the byte after 0 0 1: the low five bits for H.264 (0x65 gives 5, a key frame;
// 0x67 gives 7, an SPS), and for HEVC the six bits above the lowest (0x26 gives 19). A four-byte
// start code matches through its last three bytes.
TEST(NalUnits, TypesAndKeyFrames) {
  struct Case { Bytes data; std::vector<std::uint8_t> h264; bool h264_key, sps; };
  const Case cases[] = {
      {{0, 0, 0, 1, 0x65, 0x88}, {5}, true, false},
      {{0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65}, {7, 8, 5}, true, true},
      {{0, 0, 1, 0x41, 9, 0, 0, 1}, {1}, false, false},  // a trailing start code without a header
      {{0, 0, 1}, {}, false, false},
      {{}, {}, false, false},
      {{1, 0, 0, 0, 0, 1, 0x27}, {7}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h264_nal_types(c.data), c.h264);
    EXPECT_EQ(h264_is_keyframe(c.data), c.h264_key);
    EXPECT_EQ(h264_has_sps(c.data), c.sps);
  }
  struct Hevc { Bytes data; bool key, sps; };
  const Hevc hevc[] = {
      {{0, 0, 1, 0x26, 1, 0xAF}, true, false},   // 19, IDR
      {{0, 0, 1, 0x02, 1, 0xAF}, false, false},  // 1
      {{0, 0, 1, 0x20, 1}, true, false},         // 16, BLA
      {{0, 0, 1, 0x2A, 1}, true, false},         // 21, CRA
      {{0, 0, 1, 0x2C, 1}, false, false},        // 22, reserved
      {{0, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x28, 1}, true, true},  // SPS, then 20
      {{0, 0, 1}, false, false},
  };
  for (const auto& c : hevc) {
    EXPECT_EQ(hevc_is_keyframe(c.data), c.key);
    EXPECT_EQ(hevc_has_sps(c.data), c.sps);
  }
}

// Balanced at 30 fps comes to 2.1 bits per pixel, and HEVC gets 65 % of that. Frames above 30
// count half, so 45 fps counts as 37 and 60 as 45; 200 fps gives the same as 60, and 5 the same as
// 30. The 3840 x 2160 case would reach about 48.5 million and is held at 30 million.
TEST(Bitrate, Ceiling) {
  struct Case { Quality q; std::uint32_t w, h, fps; bool hevc; std::uint32_t expect; };
  const Case cases[] = {
      {Quality::Balanced, 1920, 1080, 30, false, 4'354'560},
      {Quality::Balanced, 1920, 1080, 30, true, 2'830'464},
      {Quality::Quality, 1920, 1080, 60, false, 12'130'560},
      {Quality::Quality, 1920, 1080, 200, false, 12'130'560},
      {Quality::Quality, 3840, 2160, 60, false, 30'000'000},
      {Quality::Speed, 640, 480, 15, false, 600'000},
      {Quality::Balanced, 1920, 1080, 45, false, 70ull * 1920 * 1080 * 37 / 1000},
      {Quality::Balanced, 1920, 1080, 5, false, 4'354'560},
  };
  for (const auto& c : cases) EXPECT_EQ(max_bitrate(c.q, c.w, c.h, c.fps, c.hevc), c.expect) << c.fps;
}

// Ratios of 0.6 and up cut the rate to 60 %, 0.3 and 0.5 to 85 %, 0.05 to 0.2 leave it alone, and
// 0.01 raises it by 12 %, up to max. The cut stops at a twelfth of max or at 300,000, whichever is
// higher: 400,000 * 0.6 would be 240,000 but gives 300,000. NaN changes nothing.
TEST(Bitrate, Adaptation) {
  struct Case { std::uint32_t current, max; float ratio; std::uint32_t expect; };
  const Case cases[] = {
      {4'354'560, 4'354'560, 0.6f, 2'612'736},
      {4'354'560, 4'354'560, 0.3f, 3'701'376},
      {4'354'560, 4'354'560, 0.01f, 4'354'560},
      {3'000'000, 4'354'560, 0.01f, 3'360'000},
      {3'000'000, 4'354'560, 0.1f, 3'000'000},
      {362'880, 4'354'560, 0.9f, 362'880},
      {400'000, 600'000, 0.9f, 300'000},
      {3'000'000, 4'354'560, 0.5f, 2'550'000},
      {3'000'000, 4'354'560, 0.2f, 3'000'000},
      {3'000'000, 4'354'560, 0.05f, 3'000'000},
      {3'000'000, 4'354'560, std::numeric_limits<float>::quiet_NaN(), 3'000'000},
      {100'000, 200'000, 0.0f, 200'000},  // a floor above the ceiling gives the ceiling
  };
  for (const auto& c : cases) EXPECT_EQ(adapt_bitrate(c.current, c.max, c.ratio), c.expect) << c.ratio;
}

}  // namespace
