#pragma once
// Small image helpers for the program's own pictures: decoding the embedded logo and resizing.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zelvik::gui::ui {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // RGBA, 8 bits per channel, rows top to bottom
};

// A PNG file's pixels as RGBA; none when the bytes are not a PNG image.
std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);

// Resampled with a separable Lanczos-3 filter; each channel rounded and clamped to 0..255.
RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// The logo compiled into the program.
std::span<const std::uint8_t> embedded_logo_png();

}  // namespace zelvik::gui::ui
