// The encoders as the worker drives them: key frames on request are IDR pictures that carry
// their parameter sets, and only libx264 takes a new rate live.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "orvel-agent/encoder.hpp"
#include "orvel-core/media/video.hpp"

namespace orvel::agent::test {
namespace {

namespace media = core::media;

TEST(Encoder, KeyFramesAreIdrWithParameterSets) {
  for (bool hevc : {false, true}) {
    SCOPED_TRACE(hevc ? "HEVC" : "H.264");
    auto encoder = create_video_encoder({320, 180, 30, 800'000, true, hevc});
    ASSERT_TRUE(encoder) << encoder.error();
    Decoder decoder(hevc ? common::VideoCodec::Hevc : common::VideoCodec::H264);
    int keys = 0;
    for (int i = 0; i < 40; ++i) {
      const bool force = i == 0 || i == 17 || i == 31;
      const Bytes nv12 = to_nv12(pattern(320, 180, i % 3, i), 320, 320, 180);
      auto packets = (*encoder)->encode(nv12, std::chrono::milliseconds(33 * i), force);
      ASSERT_TRUE(packets) << packets.error();
      ASSERT_EQ(packets->size(), 1u) << "frame " << i << ": one access unit at once";
      const auto& p = packets->front();
      EXPECT_EQ(p.keyframe, force) << "frame " << i;
      ASSERT_TRUE(decoder.decode(p.data)) << "frame " << i;
      if (!p.keyframe) continue;
      ++keys;
      if (hevc) {
        EXPECT_TRUE(media::hevc_has_sps(p.data));
        for (auto type : media::hevc_nal_types(p.data)) {
          EXPECT_TRUE(type < 16 || type == 19 || type == 20 || type > 21) << "an IDR, never CRA or BLA: " << int{type};
        }
      } else {
        EXPECT_TRUE(media::h264_has_sps(p.data));
        auto types = media::h264_nal_types(p.data);
        EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end()) << "and its picture parameter set";
      }
      Decoder alone(hevc ? common::VideoCodec::Hevc : common::VideoCodec::H264);
      EXPECT_TRUE(alone.decode(p.data)) << "frame " << i << " decodes alone";
    }
    EXPECT_EQ(keys, 3);
    EXPECT_EQ((*encoder)->set_bitrate(400'000), !hevc);
    EXPECT_EQ((*encoder)->params().bitrate, hevc ? 800'000u : 400'000u);
  }
}

TEST(Encoder, LowerRateTakesEffectLive) {
  auto encoder = create_video_encoder({640, 360, 30, 4'000'000, true, false});
  ASSERT_TRUE(encoder);
  auto bytes_over = [&](int from, int count) {
    std::size_t total = 0;
    for (int i = from; i < from + count; ++i) {
      auto packets = (*encoder)->encode(to_nv12(noise(640, 360, static_cast<std::uint32_t>(i)), 640, 640, 360),
                                        std::chrono::milliseconds(33 * i), false);
      EXPECT_TRUE(packets);
      if (packets)
        for (const auto& p : *packets) total += p.data.size();
    }
    return total;
  };
  const auto high = bytes_over(0, 60);
  ASSERT_TRUE((*encoder)->set_bitrate(500'000));
  bytes_over(60, 30);  // the rate control's buffer drains
  const auto low = bytes_over(90, 60);
  EXPECT_LT(low * 3, high) << high << " then " << low;
}

// libx265 cannot change its rate live, so each change of rate starts a new encoder with a key
// frame: on a link near the rate, that key frame must not hold the link for long. A gradient
// under fine noise asks for more than that (with a second's buffer: 0.57 s of the rate in H.264,
// 0.31 s in HEVC) and can still be coded within it.
TEST(Encoder, AKeyFrameTakesAtMostAQuarterSecondOfTheRate) {
  constexpr std::uint32_t kRate = 2'000'000, kWidth = 1280, kHeight = 720;
  Bytes bgra(std::size_t(kWidth) * kHeight * 4);
  std::uint32_t seed = 5;
  for (std::size_t i = 0; i < bgra.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const auto pixel = i / 4;
    bgra[i] = static_cast<std::uint8_t>((pixel % kWidth + pixel / kWidth) / 8 + (seed >> 24 & 31));
  }
  const Bytes nv12 = to_nv12(bgra, kWidth, kWidth, kHeight);
  for (bool hevc : {false, true}) {
    SCOPED_TRACE(hevc ? "HEVC" : "H.264");
    auto encoder = create_video_encoder({kWidth, kHeight, 30, kRate, true, hevc});
    ASSERT_TRUE(encoder) << encoder.error();
    auto packets = (*encoder)->encode(nv12, std::chrono::milliseconds(0), true);
    ASSERT_TRUE(packets) << packets.error();
    ASSERT_EQ(packets->size(), 1u);
    ASSERT_TRUE(packets->front().keyframe);
    EXPECT_LE(packets->front().data.size(), kRate / 8 / 4) << "bytes of the first key frame";
  }
}

TEST(Encoder, RefusesWhatItCannotEncode) {
  EXPECT_FALSE(create_video_encoder({0, 180, 30, 800'000, false, false}));
  EXPECT_FALSE(create_video_encoder({321, 180, 30, 800'000, false, false}));
  auto encoder = create_video_encoder({320, 180, 30, 800'000, false, false});
  ASSERT_TRUE(encoder);
  EXPECT_FALSE((*encoder)->encode(Bytes(100), std::chrono::milliseconds(0), false));
}

}  // namespace
}  // namespace orvel::agent::test
