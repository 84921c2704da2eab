#pragma once
// SVG pictures (the icons) rasterised with librsvg, cached by source and size.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "gui/ui/image.hpp"

namespace zelvik::gui::ui {

// The SVG text drawn to fit `width` x `height` pixels, as straight (not premultiplied) RGBA.
std::expected<RgbaImage, std::string> rasterize_svg(std::string_view svg, std::uint32_t width,
                                                    std::uint32_t height);

class SvgLoader {
 public:
  // The picture of `svg` (named by `uri`) at the size; rasterised once per uri and size.
  std::expected<const RgbaImage*, std::string> load(const std::string& uri, std::string_view svg,
                                                    std::uint32_t width, std::uint32_t height);
  std::size_t cached() const { return cache_.size(); }

 private:
  std::map<std::tuple<std::string, std::uint32_t, std::uint32_t>, RgbaImage> cache_;
};

}  // namespace zelvik::gui::ui
