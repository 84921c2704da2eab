#pragma once
// Records of a render request that the model's compact readers decode: clip images and the
// OpenFX integer rectangle.

#include <cstdint>
#include <optional>
#include <vector>

namespace zelvik::core {

// OpenFX integer rectangle: x2 and y2 are exclusive; y runs up.
struct IntRect {
  std::int32_t x1 = 0;
  std::int32_t y1 = 0;
  std::int32_t x2 = 0;
  std::int32_t y2 = 0;
  bool operator==(const IntRect&) const = default;
};

// Four f32 a pixel: red, green, blue, alpha.
enum class PixelFormat : std::uint32_t { RgbaF32 };

// A lookup coordinate u (0..1) becomes u * scale + offset on each axis.
struct HostTextureMapping {
  float scale_x = 1.0f;
  float scale_y = 1.0f;
  float offset_x = 0.0f;
  float offset_y = 0.0f;
  bool operator==(const HostTextureMapping&) const = default;
};

// A clip image, rows from the top. The decoder does not relate the pixel count to the size:
// every consumer checks pixels.size() == width * height * 4 itself.
struct HostTexture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  PixelFormat format = PixelFormat::RgbaF32;
  std::vector<float> pixels;
  std::optional<HostTextureMapping> mapping;
  bool operator==(const HostTexture&) const = default;
};

// The six clips of a render request, in their wire order.
struct HostTextureSet {
  std::optional<HostTexture> format_texture;
  std::optional<HostTexture> drive_texture;
  std::optional<HostTexture> iris_texture;
  std::optional<HostTexture> dirtmap_texture;
  std::optional<HostTexture> barrel_texture;
  std::optional<HostTexture> occlusion_texture;
  bool operator==(const HostTextureSet&) const = default;
};

}  // namespace zelvik::core
