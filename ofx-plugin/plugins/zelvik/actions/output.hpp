#pragma once
// Copies a finished tile (rows bottom-up, RGBA f32) into the host's Output image.

#include "ofx-plugin/ofx/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace zelvik::ofx_plugin {

struct OutputImage {
  void* data = nullptr;
  std::int32_t row_bytes = 0;
  // Bounds of the host image; x2 and y2 guard against an image smaller than the tile.
  std::int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

struct TileView {
  std::span<const float> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;  // render window x1
  std::int32_t y = 0;  // render window y1
};

using ColorMatrix = std::array<float, 9>;

// The largest value the worker's half-float frames carry.
inline constexpr float kLargestOutputValue = 65504.0f;

// An infinite or NaN value would poison everything downstream in a comp: infinities become the
// largest value of their sign, NaN becomes 0. Returns how many values were replaced.
std::size_t replace_non_finite(std::span<float> values);

ofx::Result<> write_output_image(const OutputImage& image, const TileView& tile,
                                 const std::optional<ColorMatrix>& transform);

}  // namespace zelvik::ofx_plugin
