/*
 * Turns panel icons into GPU textures on demand and keeps one view per icon and pixel size. get
 * returns the id of a stored view, or else loads the SVG as an image, uploads it and stores the
 * new view; rasterise only runs the load and leaves the texture work to get.
 */
#include "gui/ui/icon_textures.hpp"

#include <span>
#include <string>

#include "gui/ui/frame_parts.hpp"
#include "gui/ui/imgui_renderer.hpp"
#include "gui/ui/svg.hpp"

namespace zelvik::gui::ui {

ImTextureID IconTextures::get(PanelIcon icon, std::uint32_t pixels) {
  const auto key = std::make_pair(int(icon), pixels);
  if (auto it = views_.find(key); it != views_.end())
    return render_.renderer->texture_id(it->second);
  if (loader_ == nullptr || render_.renderer == nullptr) return nullptr;
  FramePartTimer part("icons");
  const IconEntry& entry = icon_entry(icon);
  auto image = loader_->load(std::string(entry.uri), entry.svg, pixels, pixels);
  // Nothing is stored on failure, so the next call with this key tries again.
  if (!image) return nullptr;
  const RgbaImage& rgba = **image;
  gpu::TextureDescriptor desc;
  desc.label = std::string(entry.uri);
  desc.size = {rgba.width, rgba.height, 1};
  desc.format = gpu::TextureFormat::Rgba8Unorm;
  // CopyDst allows the upload below, TextureBinding the sampling when the icon is drawn.
  desc.usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst;
  auto texture = render_.device.create_texture(desc);
  if (!texture) return nullptr;
  render_.queue.write_texture({*texture}, std::as_bytes(std::span(rgba.pixels)), {},
                              {rgba.width, rgba.height, 1});
  auto view = texture->create_view();
  if (!view) return nullptr;
  views_.emplace(key, *view);
  return render_.renderer->texture_id(*view);
}

void IconTextures::rasterise(PanelIcon icon, std::uint32_t pixels) {
  if (loader_ == nullptr || views_.contains(std::make_pair(int(icon), pixels))) return;
  FramePartTimer part("icon rasters");
  const IconEntry& entry = icon_entry(icon);
  (void)loader_->load(std::string(entry.uri), entry.svg, pixels, pixels);
}

}  // namespace zelvik::gui::ui
