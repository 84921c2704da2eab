// Image memory as the host hands it to a plug-in: rows from the bottom of the image up, a chosen
// row stride (which may be negative or padded) and guard bands that reveal writes outside it.
#pragma once

#include "platform/ofx/ofx_core.h"

#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zelvik::ofx_host {

struct HostError {
  std::string message;
};

// A float RGBA picture, top row first, as image files store it.
struct FloatImage {
  int width = 0;
  int height = 0;
  std::vector<float> rgba;  // width * height * 4
};

// What an image tells the plug-in about itself, where a test wants a host that misreports it.
// The memory stays laid out as the buffer says, so a plug-in that trusts a smaller figure still
// stays inside it.
struct ImageOverrides {
  std::optional<int> row_bytes;
  std::optional<OfxRectI> bounds;
  std::optional<std::string> depth;
  std::optional<std::string> components;
  bool null_data = false;
};

struct ImageBuffer {
  std::string depth;       // kOfxBitDepth*
  std::string components;  // kOfxImageComponent*
  std::string premultiplication;
  OfxRectI bounds{0, 0, 0, 0};
  // The region of definition the image reports, in pixels; the bounds unless told otherwise.
  OfxRectI rod{0, 0, 0, 0};
  int row_bytes = 0;
  std::vector<unsigned char> storage;
  std::size_t data_offset = 0;  // where pixel (bounds.x1, bounds.y1) starts
  ImageOverrides shown;

  int width() const { return bounds.x2 - bounds.x1; }
  int height() const { return bounds.y2 - bounds.y1; }
  void* data() { return storage.empty() ? nullptr : storage.data() + data_offset; }
  const void* data() const { return storage.empty() ? nullptr : storage.data() + data_offset; }
  bool guards_intact() const;
  // Pixel (x, y) in image coordinates, widened to float RGBA (Alpha gives a = value, rgb = 0;
  // RGB gives a = 1).
  std::array<float, 4> pixel(int x, int y) const;
  // The whole image as float RGBA, top row first.
  FloatImage to_float_rgba() const;
};

// Float to int without undefined behaviour: NaN gives 0, out-of-range values the nearest limit.
int saturate_int(double value);

int channel_count(const std::string& components);
int bytes_per_channel(const std::string& depth);

struct BufferLayout {
  std::string depth = "OfxBitDepthFloat";
  std::string components = "OfxImageComponentRGBA";
  std::string premultiplication = "OfxImageAlphaPremultiplied";
  OfxRectI bounds{0, 0, 0, 0};
  // 0 means tightly packed rows; a negative value stores the rows top-down in memory.
  int row_bytes = 0;
};

// A buffer with every pixel set to `fill` (float RGBA, converted to the layout's format).
std::expected<ImageBuffer, HostError> make_buffer(const BufferLayout& layout,
                                                  std::array<float, 4> fill);
// A buffer holding `picture` at the layout's bounds origin; the bounds' size is the picture's.
std::expected<ImageBuffer, HostError> make_buffer_from(const BufferLayout& layout,
                                                       const FloatImage& picture);

std::expected<FloatImage, HostError> read_image_file(const std::filesystem::path& path);
// Writes an OpenEXR file (float RGBA) through a temporary file beside it.
std::expected<void, HostError> write_exr(const std::filesystem::path& path,
                                         const FloatImage& picture);

// The 8-bit sRGB view (RGB, top row first) of a linear picture: scaled so that the brightest
// half percent of colour values reaches 1, then a soft shoulder (v / (1 + v)) and the sRGB
// curve. Alpha is left out; negative values and values that are not finite show as 0.
std::vector<unsigned char> preview_rgb8(const FloatImage& picture);
// Writes preview_rgb8 of the picture as a PNG file through a temporary file beside it.
std::expected<void, HostError> write_png_preview(const std::filesystem::path& path,
                                                 const FloatImage& picture);

}  // namespace zelvik::ofx_host
