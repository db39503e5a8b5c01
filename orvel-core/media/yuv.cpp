/*
 * Turns subsampled YUV rows into BGRA pixels, sixteen at a time where SSE2 is available and one at
 * a time for the rest. The plane functions at the bottom walk the picture row by row and pair two
 * luma rows with one chroma row. Each row helper unpacks its chroma layout into 16-bit lanes for
 * the shared vector kernel, then finishes the row with the scalar formula. No state outlives a
 * row, so rows are independent of each other.
 */
#include "orvel-core/media/yuv.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvel::core::media {

namespace {

inline std::uint8_t clamp_byte(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Fixed point with 8 fraction bits. The constants fold in the offsets of 16 and 128 and a rounding
// half of 128: with y = 16 and u = 128 blue is (4768 + 69248 - 73888) >> 8 = 128 >> 8 = 0, and
// with y = 235 it is 65390 >> 8 = 255. A changed coefficient needs its constant and the vector
// table changed too.
inline void pixel(std::int32_t y, std::int32_t u, std::int32_t v, std::uint8_t* out) {
  const std::int32_t c = 298 * y;
  out[0] = clamp_byte((c + 541 * u - 73888) >> 8);
  out[1] = clamp_byte((c - 136 * v - 55 * u + 19808) >> 8);
  out[2] = clamp_byte((c + 459 * v - 63392) >> 8);
  out[3] = 255;
}

#if defined(__SSE2__)
// Every term fits 16 bits and every sum 32, so pairs of (sample, coefficient) go through
// madd; saturating packs then clamp exactly as the plain formula does (its results lie within
// -289..547 before the clamp).
struct Coefficients {
  __m128i yu_b = _mm_set1_epi32((541 << 16) | 298);
  __m128i yu_g = _mm_set1_epi32((-55 << 16) | 298);
  // 19808 fits a signed 16-bit lane, so it rides along as the coefficient of a lane of ones. The
  // mask keeps the sign bits of -136 out of the upper half.
  __m128i v1_g = _mm_set1_epi32((19808 << 16) | (-136 & 0xFFFF));
  __m128i yv_r = _mm_set1_epi32((459 << 16) | 298);
  // This offset and the one for red are too large for 16 bits, so they are added as 32-bit values
  // after madd.
  __m128i k_b = _mm_set1_epi32(-73888);
  __m128i k_r = _mm_set1_epi32(-63392);
  __m128i ones = _mm_set1_epi16(1);
};

// Four pixels: 16-bit Y, U, V of each, in the low halves' order of the unpacks below.
inline void four(const Coefficients& k, __m128i yu, __m128i yv, __m128i v1, __m128i& b, __m128i& g, __m128i& r) {
  b = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(yu, k.yu_b), k.k_b), 8);
  g = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(yu, k.yu_g), _mm_madd_epi16(v1, k.v1_g)), 8);
  r = _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(yv, k.yv_r), k.k_r), 8);
}

// Eight pixels from 16-bit Y and per-pixel U, V lanes; B, G, R as eight 16-bit lanes.
inline void eight(const Coefficients& k, __m128i y, __m128i u, __m128i v, __m128i& b, __m128i& g, __m128i& r) {
  __m128i b0, g0, r0, b1, g1, r1;
  four(k, _mm_unpacklo_epi16(y, u), _mm_unpacklo_epi16(y, v), _mm_unpacklo_epi16(v, k.ones), b0, g0, r0);
  four(k, _mm_unpackhi_epi16(y, u), _mm_unpackhi_epi16(y, v), _mm_unpackhi_epi16(v, k.ones), b1, g1, r1);
  // Low and high halves are packed in the order they were unpacked, which restores pixel order.
  b = _mm_packs_epi32(b0, b1);
  g = _mm_packs_epi32(g0, g1);
  r = _mm_packs_epi32(r0, r1);
}

// Sixteen pixels from sixteen luma bytes and eight U and eight V samples (16-bit lanes).
inline void sixteen(const Coefficients& k, const std::uint8_t* ys, __m128i u8, __m128i v8, std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ys));
  const __m128i ylo = _mm_unpacklo_epi8(y, zero), yhi = _mm_unpackhi_epi8(y, zero);
  __m128i blo, glo, rlo, bhi, ghi, rhi;
  // Unpacking a chroma lane with itself doubles it: u0 u1 becomes u0 u0 u1 u1, one sample for two
  // neighbouring pixels.
  eight(k, ylo, _mm_unpacklo_epi16(u8, u8), _mm_unpacklo_epi16(v8, v8), blo, glo, rlo);
  eight(k, yhi, _mm_unpackhi_epi16(u8, u8), _mm_unpackhi_epi16(v8, v8), bhi, ghi, rhi);
  const __m128i b = _mm_packus_epi16(blo, bhi);
  const __m128i g = _mm_packus_epi16(glo, ghi);
  const __m128i r = _mm_packus_epi16(rlo, rhi);
  const __m128i a = _mm_set1_epi8(static_cast<char>(0xFF));
  // Bytes are paired as BG and RA first; interleaving those pairs as 16-bit units gives B, G, R, A
  // in memory.
  const __m128i bg_lo = _mm_unpacklo_epi8(b, g), bg_hi = _mm_unpackhi_epi8(b, g);
  const __m128i ra_lo = _mm_unpacklo_epi8(r, a), ra_hi = _mm_unpackhi_epi8(r, a);
  auto* o = reinterpret_cast<__m128i*>(out);
  _mm_storeu_si128(o + 0, _mm_unpacklo_epi16(bg_lo, ra_lo));
  _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bg_lo, ra_lo));
  _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bg_hi, ra_hi));
  _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bg_hi, ra_hi));
}
#endif

void row_nv12(const std::uint8_t* y, const std::uint8_t* uv, std::uint8_t* out, std::uint32_t width) {
  std::uint32_t j = 0;
#if defined(__SSE2__)
  const Coefficients k;
  const __m128i low = _mm_set1_epi16(0x00FF);
  for (; j + 16 <= width; j += 16) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uv + j));
    // Each 16-bit lane holds U in its low byte and V in its high byte, because j is a multiple of
    // 16 and so starts on a pair.
    sixteen(k, y + j, _mm_and_si128(c, low), _mm_srli_epi16(c, 8), out + 4 * static_cast<std::size_t>(j));
  }
#endif
  // Pixels 4 and 5 both use uv[4] and uv[5]. With an odd width the last pixel still reads a full
  // pair, one byte past width.
  for (; j < width; ++j) pixel(y[j], uv[j & ~1u], uv[j | 1u], out + 4 * static_cast<std::size_t>(j));
}

void row_i420(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, std::uint8_t* out,
              std::uint32_t width) {
  std::uint32_t j = 0;
#if defined(__SSE2__)
  const Coefficients k;
  const __m128i zero = _mm_setzero_si128();
  for (; j + 16 <= width; j += 16) {
    // Loads exactly the eight chroma bytes that sixteen pixels need.
    const __m128i us = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + j / 2)), zero);
    const __m128i vs = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + j / 2)), zero);
    sixteen(k, y + j, us, vs, out + 4 * static_cast<std::size_t>(j));
  }
#endif
  for (; j < width; ++j) pixel(y[j], u[j / 2], v[j / 2], out + 4 * static_cast<std::size_t>(j));
}

}  // namespace

void nv12_to_bgra(const std::uint8_t* luma, std::size_t luma_len, std::size_t luma_stride,
                  const std::uint8_t* chroma, std::size_t chroma_len, std::size_t chroma_stride,
                  std::uint32_t width, std::uint32_t height, std::uint8_t* out, std::size_t out_len,
                  std::size_t out_stride) {
  if (width == 0 || height == 0) return;
  const std::size_t chroma_width = (static_cast<std::size_t>(width) + 1) & ~std::size_t{1};
  for (std::uint32_t i = 0; i < height; ++i) {
    const std::size_t yo = i * luma_stride, co = (i / 2) * chroma_stride, oo = i * out_stride;
    // Checked before the row is touched. The first row that does not fit ends the conversion, and
    // the rows above it stay written.
    if (yo + width > luma_len || co + chroma_width > chroma_len || oo + 4 * static_cast<std::size_t>(width) > out_len) {
      return;
    }
    row_nv12(luma + yo, chroma + co, out + oo, width);
  }
}

// Takes no lengths: the caller guarantees that all planes and the output hold every row.
void i420_to_bgra(const std::uint8_t* luma, std::size_t luma_stride, const std::uint8_t* u,
                  std::size_t u_stride, const std::uint8_t* v, std::size_t v_stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* out, std::size_t out_stride) {
  for (std::uint32_t i = 0; i < height; ++i) {
    row_i420(luma + i * luma_stride, u + (i / 2) * u_stride, v + (i / 2) * v_stride, out + i * out_stride, width);
  }
}

}  // namespace orvel::core::media
