/*
 * Turns SVG text into straight-alpha RGBA pixels: librsvg draws into a Cairo image surface, then
 * each pixel is unpacked from premultiplied ARGB. SvgLoader::load puts a map in front of that, so
 * a picture is drawn on the first request for a uri and size and found again later. Failures are
 * returned as text and not stored, so the next request tries again.
 */
#include "gui/ui/svg.hpp"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <algorithm>

namespace zelvik::gui::ui {

std::expected<RgbaImage, std::string> rasterize_svg(std::string_view svg, std::uint32_t width,
                                                    std::uint32_t height) {
  if (width == 0 || height == 0 || width > 4096 || height > 4096) {
    return std::unexpected(std::string("an SVG picture needs a size of 1 to 4096 pixels"));
  }
  GError* error = nullptr;
  RsvgHandle* handle =
      rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error);
  if (handle == nullptr) {
    // The message belongs to the GError, so it is copied before the error is freed.
    std::string text = error != nullptr ? error->message : "the SVG data cannot be read";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  }
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(width), int(height));
  cairo_t* cr = cairo_create(surface);
  const RsvgRectangle viewport{0.0, 0.0, double(width), double(height)};
  const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, &error);
  cairo_destroy(cr);
  g_object_unref(handle);
  if (!drawn) {
    std::string text = error != nullptr ? error->message : "the SVG picture cannot be drawn";
    if (error != nullptr) g_error_free(error);
    cairo_surface_destroy(surface);
    return std::unexpected(text);
  }
  // Cairo may still hold pending drawing; it must be flushed before the pixels are read directly.
  cairo_surface_flush(surface);
  RgbaImage out{width, height, std::vector<std::uint8_t>(size_t(width) * height * 4)};
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (std::uint32_t y = 0; y < height; ++y) {
    // The stride is in bytes and may exceed width * 4, so rows are found by byte offset.
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + size_t(y) * size_t(stride));
    for (std::uint32_t x = 0; x < width; ++x) {
      // Cairo's pixels are premultiplied ARGB in native byte order.
      const std::uint32_t argb = row[x];
      const std::uint32_t a = argb >> 24;
      std::uint8_t* p = &out.pixels[(size_t(y) * width + x) * 4];
      // Undoes the premultiplication, rounding to nearest: c = 64 at a = 128 gives (64 * 255 + 64)
      // / 128 = 128. Zero alpha would divide by zero, so it gives 0.
      const auto straight = [a](std::uint32_t c) {
        return static_cast<std::uint8_t>(
            a == 0 ? 0 : std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
      };
      p[0] = straight((argb >> 16) & 0xFF);
      p[1] = straight((argb >> 8) & 0xFF);
      p[2] = straight(argb & 0xFF);
      p[3] = static_cast<std::uint8_t>(a);
    }
  }
  cairo_surface_destroy(surface);
  return out;
}

std::expected<const RgbaImage*, std::string> SvgLoader::load(const std::string& uri,
                                                             std::string_view svg,
                                                             std::uint32_t width,
                                                             std::uint32_t height) {
  // The SVG text is not part of the key: other text under a known uri and size returns the earlier
  // picture.
  const auto key = std::make_tuple(uri, width, height);
  if (auto it = cache_.find(key); it != cache_.end()) return &it->second;
  auto image = rasterize_svg(svg, width, height);
  if (!image) return std::unexpected(image.error());
  // Map nodes stay in place when others are added, so pointers handed out earlier remain valid.
  return &cache_.emplace(key, std::move(*image)).first->second;
}

}  // namespace zelvik::gui::ui
