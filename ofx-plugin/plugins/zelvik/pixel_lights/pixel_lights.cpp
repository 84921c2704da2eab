/*
 * Turns the blobs of find_blobs into lights for the renderer and draws a preview of which blobs
 * qualify. Both paths compare blob_brightness with a render threshold, so given the same threshold
 * the preview's green markers stand for the blobs that become lights. The preview scales the mask,
 * flips it to bottom-up rows and then stamps the markers.
 */
#include "ofx-plugin/plugins/zelvik/pixel_lights/pixel_lights.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zelvik::ofx_plugin {

std::vector<FrameLight> blobs_to_lights(const std::vector<Blob>& blobs,
                                        const PixelLightSettings& settings) {
  std::vector<FrameLight> lights;
  const double m = settings.size_multiplier;
  for (const Blob& blob : blobs) {
    if (blob_brightness(blob) < settings.render_threshold) continue;
    FrameLight light;
    light.position = ScreenPosition{blob.x, blob.y, 150.0f};
    if (std::isfinite(m) && m > 0.0) {
      // Sigma is the multiplier times the standard deviation: variance 9 with multiplier 2 gives
      // 6. Rounding can leave a variance slightly below zero, hence the clamp before the root.
      const auto s1 = static_cast<float>(m * std::sqrt(std::fmax(double{blob.lambda_major}, 0.0)));
      const auto s2 = static_cast<float>(m * std::sqrt(std::fmax(double{blob.lambda_minor}, 0.0)));
      // A single pixel or a straight one-pixel line has a zero variance, so its light keeps the
      // default blur.
      if (s1 != 0.0f && s2 != 0.0f && std::isfinite(s1) && std::isfinite(s2)) {
        light.blur = core::LightBlur{
            {std::cos(blob.angle), std::sin(blob.angle)}, std::fmin(4.0f * s1, 512.0f), s1, s2};
      }
    }
    light.color = {blob.r, blob.g, blob.b};
    // Stops far beyond any real light would overflow the renderer's float.
    light.strength = static_cast<float>(
        std::fmin(std::pow(2.0, settings.strength), double{std::numeric_limits<float>::max()}));
    lights.push_back(light);
  }
  return lights;
}

std::vector<float> resize_nearest(const MaskImage& mask, std::uint32_t width,
                                  std::uint32_t height) {
  const std::uint64_t w = mask.width, h = mask.height;
  if (width == 0 || height == 0 || w == 0 || h == 0 || mask.pixels.size() / 4 < w * h) return {};
  std::vector<float> out(std::uint64_t{width} * height * 4);
  for (std::uint64_t i = 0; i < height; ++i) {
    // Rounds down, so the index stays below h: 4 rows shrunk to 2 read rows 0 and 2, and 2 rows
    // grown to 4 read 0, 0, 1, 1.
    const std::uint64_t source_row = i * h / height;
    for (std::uint64_t j = 0; j < width; ++j) {
      const std::uint64_t source_column = j * w / width;
      std::copy_n(&mask.pixels[(source_row * w + source_column) * 4], 4, &out[(i * width + j) * 4]);
    }
  }
  return out;
}

std::vector<float> build_pixel_preview(const MaskImage& mask, const std::vector<Blob>& blobs,
                                       float render_threshold, std::uint32_t width,
                                       std::uint32_t height) {
  const std::uint64_t size = std::uint64_t{width} * height * 4;
  std::vector<float> image = resize_nearest(mask, width, height);
  // A mask without pixels gives a fully transparent black image with no markers.
  if (image.size() != size) return std::vector<float>(size, 0.0f);
  const std::uint64_t row_values = std::uint64_t{width} * 4;
  // Must come before the markers, because blob.y counts from the bottom. The middle row of an odd
  // height stays in place.
  for (std::uint64_t i = 0; i < height / 2; ++i) {
    std::swap_ranges(image.begin() + i * row_values, image.begin() + (i + 1) * row_values,
                     image.begin() + (height - 1 - i) * row_values);
  }
  for (const Blob& blob : blobs) {
    if (!std::isfinite(blob.x) || !std::isfinite(blob.y)) continue;
    const float cxf = std::floor(blob.x * static_cast<float>(width));
    const float cyf = std::floor(blob.y * static_cast<float>(height));
    // A blob on the top row has y = 1.0, which lands one past the last row; clamping pulls such
    // positions back before the integer cast.
    const auto cx = static_cast<std::int64_t>(std::clamp(cxf, 0.0f, float(width - 1)));
    const auto cy = static_cast<std::int64_t>(std::clamp(cyf, 0.0f, float(height - 1)));
    const bool rendered = blob_brightness(blob) >= render_threshold;
    // Green marks a blob at or above the threshold, red one below it.
    const float color[4] = {rendered ? 0.0f : 1.0f, rendered ? 1.0f : 0.0f, 0.0f, 1.0f};
    // Each marker is an 11 by 11 square cut off at the image edges. Where squares overlap, the
    // later blob in the list covers the earlier.
    for (std::int64_t y = std::max<std::int64_t>(cy - 5, 0);
         y <= std::min<std::int64_t>(cy + 5, height - 1); ++y) {
      for (std::int64_t x = std::max<std::int64_t>(cx - 5, 0);
           x <= std::min<std::int64_t>(cx + 5, width - 1); ++x) {
        std::copy_n(color, 4, &image[(static_cast<std::uint64_t>(y) * width + x) * 4]);
      }
    }
  }
  return image;
}

}  // namespace zelvik::ofx_plugin
