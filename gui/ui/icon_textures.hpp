#pragma once
// The section icons as textures of the window's renderer, rasterised once per size.

#include <cstdint>
#include <map>
#include <utility>

#include <imgui.h>

#include "gui/ui/panel_blocks.hpp"
#include "gui/ui/shell.hpp"

namespace zelvik::gui::ui {

class SvgLoader;

class IconTextures {
 public:
  IconTextures(RenderState render, SvgLoader* loader)
      : render_(std::move(render)), loader_(loader) {}
  // The icon at `pixels` x `pixels`; null when it cannot be rasterised or uploaded.
  ImTextureID get(PanelIcon icon, std::uint32_t pixels);
  // Rasterises the icon at `pixels` x `pixels` without making its texture (the loader keeps the
  // picture for `get`).
  void rasterise(PanelIcon icon, std::uint32_t pixels);

 private:
  RenderState render_;
  SvgLoader* loader_;
  std::map<std::pair<int, std::uint32_t>, gpu::TextureView> views_;
};

}  // namespace zelvik::gui::ui
