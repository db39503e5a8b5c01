/*
 * Converts BGRA pictures to NV12, finds NAL unit types in H.264 and HEVC byte streams, and
 * computes bitrates. The conversion walks the picture two rows at a time: the SSE2 path takes
 * blocks of eight pixel pairs and the scalar path finishes the row, so a change to the arithmetic
 * of one must be made in the other. The stream queries share one start code scanner and differ in
 * how they decode the header byte. Nothing is kept between calls.
 */
#include "orvel-core/media/video.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvel::core::media {

namespace {

// Every intermediate fits 16 bits (luma sums stay below 56,229, chroma sums within +-28,688),
// so sixteen pixels of two rows go through eight-lane 16-bit arithmetic at a time.
void convert_pairs_scalar(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                          std::uint8_t* y1, std::uint8_t* uv, std::uint32_t from, std::uint32_t pairs) {
  auto luma = [](const std::uint8_t* p) {
    const std::uint32_t b = p[0], g = p[1], r = p[2];
    // Black gives 128 >> 8 = 0, so 16; white gives 56,228 >> 8 = 219, so 235.
    return static_cast<std::uint8_t>(((47 * r + 157 * g + 16 * b + 128) >> 8) + 16);
  };
  for (std::uint32_t j = from; j < pairs; ++j) {
    const std::uint8_t* a = r0 + 8 * j;
    const std::uint8_t* c = r1 + 8 * j;
    y0[2 * j] = luma(a);
    y0[2 * j + 1] = luma(a + 4);
    y1[2 * j] = luma(c);
    y1[2 * j + 1] = luma(c + 4);
    const std::int32_t b = (a[0] + a[4] + c[0] + c[4]) >> 2;
    const std::int32_t g = (a[1] + a[5] + c[1] + c[5]) >> 2;
    const std::int32_t r = (a[2] + a[6] + c[2] + c[6]) >> 2;
    // Pure blue gives 28,688 >> 8 = 112, so U is 240, and -2,422 >> 8 = -10, so V is 118. The
    // shift of a negative sum rounds down, as _mm_srai_epi16 does in the SSE2 path.
    uv[2 * j] = static_cast<std::uint8_t>(((112 * b - 87 * g - 26 * r + 128) >> 8) + 128);
    uv[2 * j + 1] = static_cast<std::uint8_t>(((112 * r - 102 * g - 10 * b + 128) >> 8) + 128);
  }
}

#if defined(__SSE2__)
struct Channels {
  __m128i b, g, r;  // eight pixels, one 16-bit lane each
};

inline Channels load8(const std::uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  const __m128i m = _mm_set1_epi32(0xFF);
  auto pick = [&](int shift) {
    // Shift and mask leave 0 to 255 in each 32-bit lane, so the signed saturation of the pack
    // changes nothing. The fourth byte of a pixel is not used.
    return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, shift), m),
                           _mm_and_si128(_mm_srli_epi32(hi, shift), m));
  };
  return {pick(0), pick(8), pick(16)};
}

inline __m128i luma8(const Channels& px) {
  const __m128i sum = _mm_add_epi16(
      _mm_add_epi16(_mm_mullo_epi16(px.r, _mm_set1_epi16(47)), _mm_mullo_epi16(px.g, _mm_set1_epi16(157))),
      _mm_add_epi16(_mm_slli_epi16(px.b, 4), _mm_set1_epi16(128)));
  // Sums above 32,767 look negative as signed lanes, but their bits are right as unsigned ones, so
  // this shift must be the logical one.
  return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

// The 2x2 block averages of one channel: sixteen columns of two rows give eight blocks.
inline __m128i block_average(__m128i top_lo, __m128i bottom_lo, __m128i top_hi, __m128i bottom_hi) {
  const __m128i ones = _mm_set1_epi16(1);
  // Multiplying by one and adding neighbours sums two columns into a 32-bit lane. Four samples
  // reach at most 1,020, which the pack below keeps intact.
  const __m128i lo = _mm_madd_epi16(_mm_add_epi16(top_lo, bottom_lo), ones);
  const __m128i hi = _mm_madd_epi16(_mm_add_epi16(top_hi, bottom_hi), ones);
  return _mm_srli_epi16(_mm_packs_epi32(lo, hi), 2);
}

// Returns how many pairs it converted, a multiple of eight, and the scalar path goes on from
// there. A row of 20 pairs gives 16 here and leaves 4.
std::uint32_t convert_pairs_sse2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0,
                                 std::uint8_t* y1, std::uint8_t* uv, std::uint32_t pairs) {
  std::uint32_t j = 0;
  for (; j + 8 <= pairs; j += 8) {
    const std::size_t x = 2 * static_cast<std::size_t>(j);
    const Channels t0 = load8(r0 + 4 * x), t1 = load8(r0 + 4 * x + 32);
    const Channels b0 = load8(r1 + 4 * x), b1 = load8(r1 + 4 * x + 32);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm_packus_epi16(luma8(t0), luma8(t1)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm_packus_epi16(luma8(b0), luma8(b1)));
    const __m128i b = block_average(t0.b, b0.b, t1.b, b1.b);
    const __m128i g = block_average(t0.g, b0.g, t1.g, b1.g);
    const __m128i r = block_average(t0.r, b0.r, t1.r, b1.r);
    const __m128i round = _mm_set1_epi16(128);
    __m128i u = _mm_sub_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(112)), _mm_mullo_epi16(g, _mm_set1_epi16(87)));
    u = _mm_add_epi16(_mm_sub_epi16(u, _mm_mullo_epi16(r, _mm_set1_epi16(26))), round);
    __m128i v = _mm_sub_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(112)), _mm_mullo_epi16(g, _mm_set1_epi16(102)));
    v = _mm_add_epi16(_mm_sub_epi16(v, _mm_mullo_epi16(b, _mm_set1_epi16(10))), round);
    u = _mm_add_epi16(_mm_srai_epi16(u, 8), round);
    v = _mm_add_epi16(_mm_srai_epi16(v, 8), round);
    // U goes into the low byte and V into the high byte, which little-endian memory stores in
    // NV12's order, U then V.
    const __m128i pairs_uv = _mm_or_si128(_mm_and_si128(u, _mm_set1_epi16(0xFF)), _mm_slli_epi16(v, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * static_cast<std::size_t>(j)), pairs_uv);
  }
  return j;
}
#endif

// Passes the byte after each 00 00 01 start code to `match` and stops with true once `match`
// returns true. A four-byte start code is found too, from its second zero.
template <class Match>
bool scan(std::span<const std::uint8_t> data, Match&& match) {
  const std::size_t n = data.size();
  std::size_t p = 0;
  // Needs a header byte after the start code, so a code at the very end is not reported. Adding to
  // `p` avoids the unsigned wrap that n - 3 would have on short input.
  while (p + 3 < n) {
    if (data[p] == 0 && data[p + 1] == 0 && data[p + 2] == 1) {
      if (match(data[p + 3])) return true;
      p += 4;
    } else {
      ++p;
    }
  }
  return false;
}

}  // namespace

// `src` must hold `height` rows that start `pitch` bytes apart, with four bytes per pixel. Rows
// and columns are taken in pairs, so both dimensions must be even for the whole output to be
// written.
void bgra_to_nv12(const std::uint8_t* src, std::size_t /*len*/, std::size_t pitch, std::uint32_t width,
                  std::uint32_t height, std::vector<std::uint8_t>& out) {
  const std::size_t luma = static_cast<std::size_t>(width) * height;
  // A full Y plane is followed by a half-height plane of UV pairs: 1920x1080 takes 2,073,600 +
  // 1,036,800 bytes.
  out.resize(luma * 3 / 2);
  if (width == 0 || height == 0) return;
  std::uint8_t* y = out.data();
  std::uint8_t* uv = out.data() + luma;
  const std::uint32_t pairs = width / 2;
  for (std::uint32_t i = 0; i < height / 2; ++i) {
    const std::uint8_t* r0 = src + static_cast<std::size_t>(2 * i) * pitch;
    const std::uint8_t* r1 = r0 + pitch;
    std::uint8_t* y0 = y + static_cast<std::size_t>(2 * i) * width;
    std::uint8_t* y1 = y0 + width;
    // A chroma row holds width / 2 pairs of two bytes, so it is as long as a luma row.
    std::uint8_t* row_uv = uv + static_cast<std::size_t>(i) * width;
    std::uint32_t done = 0;
#if defined(__SSE2__)
    done = convert_pairs_sse2(r0, r1, y0, y1, row_uv, pairs);
#endif
    convert_pairs_scalar(r0, r1, y0, y1, row_uv, done, pairs);
  }
}

std::vector<std::uint8_t> h264_nal_types(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> types;
  scan(data, [&](std::uint8_t header) {
    // The type is the low five bits: 0x65 gives 5. Returning false keeps the scan going to the
    // end.
    types.push_back(header & 0x1F);
    return false;
  });
  return types;
}

bool h264_is_keyframe(std::span<const std::uint8_t> data) {
  auto types = h264_nal_types(data);
  // Type 5 is a slice of an IDR picture.
  return std::find(types.begin(), types.end(), 5) != types.end();
}

bool h264_has_sps(std::span<const std::uint8_t> data) {
  auto types = h264_nal_types(data);
  return std::find(types.begin(), types.end(), 7) != types.end();
}

std::vector<std::uint8_t> hevc_nal_types(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> types;
  scan(data, [&](std::uint8_t header) {
    // In HEVC the type is the six bits below the top bit: 0x42 gives 33, a sequence parameter set.
    types.push_back((header >> 1) & 0x3F);
    return false;
  });
  return types;
}

bool hevc_is_keyframe(std::span<const std::uint8_t> data) {
  return scan(data, [](std::uint8_t header) {
    const int type = (header >> 1) & 0x3F;
    // Types 16 to 21 are the BLA, IDR and CRA pictures, where decoding can start.
    return type >= 16 && type <= 21;
  });
}

bool hevc_has_sps(std::span<const std::uint8_t> data) {
  return scan(data, [](std::uint8_t header) { return ((header >> 1) & 0x3F) == 33; });
}

std::uint32_t max_bitrate(common::Quality quality, std::uint32_t width, std::uint32_t height,
                          std::uint32_t fps, bool hevc) {
  const std::uint64_t m = std::min<std::uint32_t>(fps, 60);
  // Frames above 30 per second count half, so 60 fps weighs 45.
  const std::uint64_t motion = m < 30 ? 30 : 30 + (m - 30) / 2;
  std::uint64_t weight = 70;
  switch (quality) {
    case common::Quality::Speed: weight = 35; break;
    case common::Quality::Balanced: weight = 70; break;
    case common::Quality::Quality: weight = 130; break;
  }
  // The 64-bit weight comes first so that the whole product is computed in 64 bits. Balanced
  // 1920x1080 at 60 fps gives 6,531,840, and HEVC lowers that to 4,245,696.
  std::uint64_t b = weight * width * height * motion / 1000;
  if (hevc) b = b * 65 / 100;
  // Clamping after the HEVC reduction holds both codecs to the same limits and makes the result
  // fit 32 bits.
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(b, 600'000, 30'000'000));
}

std::uint32_t adapt_bitrate(std::uint32_t current, std::uint32_t max, float ratio) {
  // NaN returns the current rate as it is, without applying the floor or the maximum.
  if (std::isnan(ratio)) return current;
  std::uint64_t proposed = current;
  if (ratio > 0.5f) {
    proposed = std::uint64_t{current} * 60 / 100;
  } else if (ratio > 0.2f) {
    proposed = std::uint64_t{current} * 85 / 100;
  } else if (ratio < 0.05f) {
    proposed = std::uint64_t{current} * 112 / 100;
  }
  const std::uint64_t floor = std::max<std::uint64_t>(max / 12, 300'000);
  // The maximum is applied last, so it wins over the floor: with a max of 200,000 the floor is
  // 300,000 and the result 200,000.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::max(proposed, floor), max));
}

}  // namespace orvel::core::media
