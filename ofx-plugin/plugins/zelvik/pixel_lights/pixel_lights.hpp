#pragma once
// Lights found in the drive clip, and the preview that shows where they would be.

#include "ofx-plugin/plugins/zelvik/actions/render_manager.hpp"
#include "ofx-plugin/plugins/zelvik/pixel_lights/blob_finder.hpp"

#include <vector>

namespace zelvik::ofx_plugin {

struct PixelLightSettings {
  float render_threshold = 0.0f;
  double strength = 0.0;  // stops
  double size_multiplier = 1.0;
};

std::vector<FrameLight> blobs_to_lights(const std::vector<Blob>& blobs,
                                        const PixelLightSettings& settings);

// Nearest-neighbour resize; rows from the top on both sides. Empty when it cannot be done.
std::vector<float> resize_nearest(const MaskImage& mask, std::uint32_t width, std::uint32_t height);

// The preview of width x height pixels, rows bottom-up: the mask with a marker per blob, green
// for a blob at or above the render threshold, red otherwise.
std::vector<float> build_pixel_preview(const MaskImage& mask, const std::vector<Blob>& blobs,
                                       float render_threshold, std::uint32_t width,
                                       std::uint32_t height);

}  // namespace zelvik::ofx_plugin
