// Pointer images as the platform hands them over, turned into the controller's BGRA shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/session.hpp"

namespace orvel::agent {

// The pointer image as the platform hands it over.
enum class PointerShapeType : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };
struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0, height = 0, pitch = 0;
  std::int32_t hot_x = 0, hot_y = 0;
};
std::optional<common::CursorShape> pointer_shape_to_bgra(const PointerShapeInfo& info,
                                                         std::span<const std::uint8_t> buffer);

}  // namespace orvel::agent
