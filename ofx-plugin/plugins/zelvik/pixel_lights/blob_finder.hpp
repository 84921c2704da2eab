#pragma once
// Bright 4-connected regions of a clip image, each summarised as one light-shaped blob.

#include <cstdint>
#include <span>
#include <vector>

namespace zelvik::ofx_plugin {

struct BlobParams {
  std::uint64_t max_lights = 0;
  float threshold = 0.0f;
  float area_weight = 0.0f;
  float distance = 150.0f;
};

struct Blob {
  float x = 0, y = 0;  // normalised, origin at the bottom-left
  float distance = 150.0f;
  float r = 0, g = 0, b = 0;
  float angle = 0;                           // radians
  float lambda_major = 0, lambda_minor = 0;  // variances along the principal axes, pixels^2
};

struct MaskImage {
  std::vector<float> pixels;  // RGBA, rows from the top
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

inline float blob_brightness(const Blob& blob) {
  return (blob.r + blob.g + blob.b) / 3.0f;
}

// Blobs brightest first, at most max_lights; pixels are RGBA rows from the top.
std::vector<Blob> find_blobs(std::span<const float> pixels, std::uint32_t width,
                             std::uint32_t height, const BlobParams& params, MaskImage& mask);

}  // namespace zelvik::ofx_plugin
