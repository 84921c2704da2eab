#pragma once
// Compares a rendered frame with a stored reference frame: the light they hold, their peaks and
// the PSNR over the part of the frame that is lit, so that a faster draw cannot quietly buy a
// different image.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/render/readback.hpp"

namespace zelvik::core::test {

struct FrameComparison {
  double reference_energy = 0.0;  // sum of all channels of all pixels
  double energy = 0.0;
  double energy_error = 0.0;    // |energy / reference_energy - 1|
  double reference_peak = 0.0;  // brightest channel value
  double peak = 0.0;
  double psnr_db = 0.0;  // over the lit pixels, values clamped to the visible [0, 1]
  std::size_t lit_pixels = 0;
};

// A pixel is lit when any channel of either frame, clamped to [0, 1], reaches `lit_level` of the
// clamped reference's brightest value. Frames of different sizes are a programming error.
FrameComparison compare_frames(const RgbHalfImage& reference, const RgbHalfImage& frame,
                               double lit_level = 1.0 / 256.0);

// The stored form of a reference frame: the 8 bytes "ZRGBHALF", width and height as
// little-endian u32, then width x height x 3 half floats, little-endian, row by row.
std::expected<RgbHalfImage, std::string> read_reference_frame(const std::filesystem::path& path);
std::expected<void, std::string> write_reference_frame(const std::filesystem::path& path,
                                                       const RgbHalfImage& image);

}  // namespace zelvik::core::test
