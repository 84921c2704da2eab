#pragma once
// Reads a PNG back as 8-bit RGBA through the PNG library's own decoder.

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace zelvik::worker::test {

struct Rgba8Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stored_channels = 0;        // as the file holds them
  std::uint32_t stored_component_size = 0;  // bytes
  std::vector<std::uint8_t> pixels;         // rows as stored in the file
};

// Empty pixels when the file is not a readable PNG.
inline Rgba8Image read_png(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Rgba8Image out;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return out;
  out.stored_channels = PNG_IMAGE_SAMPLE_CHANNELS(image.format);
  out.stored_component_size = PNG_IMAGE_SAMPLE_COMPONENT_SIZE(image.format);
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return out;
  }
  out.width = image.width;
  out.height = image.height;
  out.pixels = std::move(pixels);
  return out;
}

}  // namespace zelvik::worker::test
