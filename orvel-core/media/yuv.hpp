// YUV 4:2:0 to BGRA, BT.709 limited range in integer arithmetic: the inverse of bgra_to_nv12.
// The vector paths give exactly the bytes of the plain formula.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel::core::media {

// Chroma pairs U, V interleaved in one plane. Every row i < height must have its width bytes
// of luma at i * luma_stride and width (rounded up to even) bytes of chroma at
// (i / 2) * chroma_stride within the given lengths; rows that do not are left unwritten.
void nv12_to_bgra(const std::uint8_t* luma, std::size_t luma_len, std::size_t luma_stride,
                  const std::uint8_t* chroma, std::size_t chroma_len, std::size_t chroma_stride,
                  std::uint32_t width, std::uint32_t height, std::uint8_t* out, std::size_t out_len,
                  std::size_t out_stride);

// U and V in planes of their own, each (width + 1) / 2 bytes a row.
void i420_to_bgra(const std::uint8_t* luma, std::size_t luma_stride, const std::uint8_t* u,
                  std::size_t u_stride, const std::uint8_t* v, std::size_t v_stride, std::uint32_t width,
                  std::uint32_t height, std::uint8_t* out, std::size_t out_stride);

}  // namespace orvel::core::media
