/*
 * Turns a platform pointer image into tightly packed BGRA with its size and hot spot. Dimensions,
 * pitch and buffer length are checked per layout before any pixel is read; a failed check or an
 * unknown type gives nullopt.
 */
#include "orvel-agent/pointer_shape.hpp"

#include <algorithm>

namespace orvel::agent {

std::optional<common::CursorShape> pointer_shape_to_bgra(const PointerShapeInfo& info,
                                                         std::span<const std::uint8_t> buffer) {
  const std::uint64_t w = info.width, h = info.height, pitch = info.pitch;
  common::CursorShape shape;
  std::uint64_t image_h = 0;
  if (info.type == static_cast<std::uint32_t>(PointerShapeType::Monochrome)) {
    // Two masks of `pitch`-byte rows; a row shorter than its width's bits would be read past.
    if (w < 1 || w > 256 || h < 2 || h >= 514 || pitch < (w + 7) / 8) return std::nullopt;
    // The height covers both masks, AND rows first and XOR rows after: 64 means a 32-row image.
    image_h = h / 2;
    if (buffer.size() < 2 * image_h * pitch) return std::nullopt;
    shape.bgra.resize(w * image_h * 4);
    for (std::uint64_t y = 0; y < image_h; ++y) {
      for (std::uint64_t x = 0; x < w; ++x) {
        // The leftmost pixel is the top bit: x = 10 reads byte 1 with mask 0x20.
        const std::uint8_t bit = static_cast<std::uint8_t>(0x80 >> (x % 8));
        const bool and_bit = buffer[y * pitch + x / 8] & bit;
        const bool xor_bit = buffer[(y + image_h) * pitch + x / 8] & bit;
        std::uint8_t* px = &shape.bgra[(y * w + x) * 4];
        // AND alone is transparent and XOR alone is white. Neither is black, and so are both:
        // inverting the screen has no BGRA equivalent.
        if (and_bit && !xor_bit) {
          px[0] = px[1] = px[2] = px[3] = 0;
        } else if (!and_bit && xor_bit) {
          px[0] = px[1] = px[2] = px[3] = 255;
        } else {
          px[0] = px[1] = px[2] = 0;
          px[3] = 255;
        }
      }
    }
  } else if (info.type == static_cast<std::uint32_t>(PointerShapeType::Color) ||
             info.type == static_cast<std::uint32_t>(PointerShapeType::MaskedColor)) {
    if (w < 1 || w > 256 || h < 1 || h > 256 || pitch < w * 4) return std::nullopt;
    if (buffer.size() < h * pitch) return std::nullopt;
    image_h = h;
    shape.bgra.resize(w * h * 4);
    for (std::uint64_t y = 0; y < h; ++y) {
      // Drops the row padding: at width 32 and pitch 256, 128 bytes of each row are kept.
      std::copy_n(buffer.data() + y * pitch, w * 4, shape.bgra.data() + y * w * 4);
    }
    if (info.type == static_cast<std::uint32_t>(PointerShapeType::MaskedColor)) {
      for (std::size_t p = 0; p < shape.bgra.size(); p += 4) {
        std::uint8_t* px = &shape.bgra[p];
        const bool black = px[0] == 0 && px[1] == 0 && px[2] == 0;
        // Here alpha is a mask: 0 means a plain opaque colour, anything else XOR with the screen.
        // XOR with black changes nothing, so it becomes transparent; other colours are shown
        // opaque.
        px[3] = (px[3] == 0 || !black) ? 255 : 0;
      }
    }
  } else {
    return std::nullopt;
  }
  shape.width = static_cast<std::uint16_t>(w);
  shape.height = static_cast<std::uint16_t>(image_h);
  // Clamped into the image: at width 32, 40 becomes 31 and -3 becomes 0.
  shape.hot_x = static_cast<std::uint16_t>(std::clamp<std::int64_t>(info.hot_x, 0, static_cast<std::int64_t>(w) - 1));
  shape.hot_y =
      static_cast<std::uint16_t>(std::clamp<std::int64_t>(info.hot_y, 0, static_cast<std::int64_t>(image_h) - 1));
  return shape;
}

}  // namespace orvel::agent
