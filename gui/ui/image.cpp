/*
 * Decodes PNG bytes into 8-bit RGBA pixels and resamples such pictures on the CPU. The logo's PNG
 * is placed in the program's read-only data and handed out as a span that the decoder can take.
 * Resizing works out the source samples and weights for each output column and row, then filters
 * along the rows into doubles and along the columns from those, so values are rounded to bytes
 * only once.
 */
#include "gui/ui/image.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#define ZELVIK_EMBED(name, file)                 \
  asm(".section .rodata\n"                       \
      ".global " #name                           \
      "_begin\n"                                 \
      ".global " #name                           \
      "_end\n"                                   \
      ".balign 16\n" #name                       \
      "_begin:\n"                                \
      ".incbin \"" file "\"\n" #name             \
      "_end:\n"                                  \
      ".previous\n");                            \
  extern "C" const unsigned char name##_begin[]; \
  extern "C" const unsigned char name##_end[];

ZELVIK_EMBED(zelvik_logo_png, ZELVIK_LOGO_FILE)

namespace zelvik::gui::ui {
namespace {

double lanczos3(double x) {
  x = std::abs(x);
  // At zero the formula below would be 0/0, so its limit is returned.
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// One pass along rows (horizontal) of `src` (channels of doubles), to `out_len` samples.
struct Weights {
  std::vector<int> first;
  std::vector<std::vector<double>> w;
};

Weights weights_for(std::uint32_t in_len, std::uint32_t out_len) {
  Weights out;
  const double scale = double(in_len) / double(out_len);
  // Shrinking stretches the kernel by the ratio so no source sample is skipped: from 4 to 2 the
  // scale is 2, the support 6, and output 0, centred at 1, reads samples -5 to 7.
  const double support = 3.0 * std::max(scale, 1.0);
  const double filter_scale = std::max(scale, 1.0);
  for (std::uint32_t i = 0; i < out_len; ++i) {
    const double centre = (double(i) + 0.5) * scale;
    const int lo = int(std::floor(centre - support));
    const int hi = int(std::ceil(centre + support));
    std::vector<double> w;
    double sum = 0.0;
    for (int j = lo; j <= hi; ++j) {
      const double v = lanczos3((double(j) + 0.5 - centre) / filter_scale);
      w.push_back(v);
      sum += v;
    }
    // Weights that sum to 1 keep a flat colour unchanged.
    if (sum != 0.0) {
      for (double& v : w) v /= sum;
    }
    out.first.push_back(lo);
    out.w.push_back(std::move(w));
  }
  return out;
}

}  // namespace

std::optional<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  // Set after the header is read, because that call fills in the file's own format; the size macro
  // and the final read both use this one.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

RgbaImage resize_lanczos3(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
  RgbaImage out{width, height, std::vector<std::uint8_t>(size_t(width) * height * 4)};
  if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return out;
  const Weights wx = weights_for(image.width, width);
  const Weights wy = weights_for(image.height, height);
  // Horizontal pass into doubles, then vertical; edges repeat the border texel.
  std::vector<double> mid(size_t(width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[4] = {};
      for (std::size_t k = 0; k < wx.w[x].size(); ++k) {
        const int sx = std::clamp(wx.first[x] + int(k), 0, int(image.width) - 1);
        const std::uint8_t* p = &image.pixels[(size_t(y) * image.width + size_t(sx)) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += wx.w[x][k] * p[c];
      }
      for (int c = 0; c < 4; ++c) mid[(size_t(y) * width + x) * 4 + c] = acc[c];
    }
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[4] = {};
      for (std::size_t k = 0; k < wy.w[y].size(); ++k) {
        const int sy = std::clamp(wy.first[y] + int(k), 0, int(image.height) - 1);
        for (int c = 0; c < 4; ++c) acc[c] += wy.w[y][k] * mid[(size_t(sy) * width + x) * 4 + c];
      }
      for (int c = 0; c < 4; ++c) {
        // The kernel has negative lobes, so a sum next to a sharp edge can leave 0..255 and would
        // not fit a byte.
        out.pixels[(size_t(y) * width + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(std::round(acc[c]), 0.0, 255.0));
      }
    }
  }
  return out;
}

std::span<const std::uint8_t> embedded_logo_png() {
  return {zelvik_logo_png_begin,
          static_cast<std::size_t>(zelvik_logo_png_end - zelvik_logo_png_begin)};
}

}  // namespace zelvik::gui::ui
