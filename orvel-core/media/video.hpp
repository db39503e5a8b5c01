// Pixel conversion, access-unit scanning and the bitrate rule of the video streams: pure
// functions, shared by the agent and the client library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/session.hpp"

namespace orvel::core::media {

// BT.709 limited range, 4:2:0 by averaging each 2x2 block. `out` is resized to
// width * height * 3 / 2 bytes; width and height are even, and every row r < height has
// r * pitch + width * 4 <= len. A zero width or height writes nothing.
void bgra_to_nv12(const std::uint8_t* src, std::size_t len, std::size_t pitch, std::uint32_t width,
                  std::uint32_t height, std::vector<std::uint8_t>& out);

// Annex B scans: the NAL type after every 00 00 01 whose header byte lies inside the data.
std::vector<std::uint8_t> h264_nal_types(std::span<const std::uint8_t> data);
bool h264_is_keyframe(std::span<const std::uint8_t> data);  // an IDR slice (5)
bool h264_has_sps(std::span<const std::uint8_t> data);      // a sequence parameter set (7)
std::vector<std::uint8_t> hevc_nal_types(std::span<const std::uint8_t> data);
bool hevc_is_keyframe(std::span<const std::uint8_t> data);  // an IRAP picture (16..21)
bool hevc_has_sps(std::span<const std::uint8_t> data);      // a sequence parameter set (33)

// The ceiling of a stream's bitrate, bit/s.
std::uint32_t max_bitrate(common::Quality quality, std::uint32_t width, std::uint32_t height,
                          std::uint32_t fps, bool hevc);
// The next bitrate from the share of time that sending waited for room.
std::uint32_t adapt_bitrate(std::uint32_t current, std::uint32_t max, float ratio);

}  // namespace orvel::core::media
