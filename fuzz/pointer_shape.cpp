// Arbitrary pointer images: the shape conversion reads only inside the buffer it is given and
// gives images of the size it reports.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "orvel-agent/pointer_shape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel::agent::PointerShapeInfo info;
  if (size < 12) return 0;
  std::uint16_t fields[6];
  std::memcpy(fields, data, sizeof(fields));
  info.type = fields[0] % 6;
  info.width = fields[1] % 300;
  info.height = fields[2] % 600;
  info.pitch = fields[3] % 1200;
  info.hot_x = static_cast<std::int16_t>(fields[4]);
  info.hot_y = static_cast<std::int16_t>(fields[5]);
  auto shape = orvel::agent::pointer_shape_to_bgra(info, {data + 12, size - 12});
  if (!shape) return 0;
  if (shape->bgra.size() != std::size_t{shape->width} * shape->height * 4) std::abort();
  if (shape->hot_x >= shape->width || shape->hot_y >= shape->height) std::abort();
  return 0;
}
