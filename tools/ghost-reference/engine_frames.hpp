#pragma once
// Both engines' frames in the reference's form, for the measures: the ghosts a setup list
// selects drawn by the Legacy meshes or the Standard GPU trace, read back and widened to floats.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "core/model/render_settings.hpp"
#include "core/render/frame_renderer.hpp"
#include "tools/ghost-reference/ghost_reference.hpp"

namespace zelvik::tools {

enum class Engine { Legacy, Standard };
const char* engine_name(Engine engine);

// The settings with starburst, glow, light blur and every image filter off: the ghost term alone,
// as the reference draws it.
core::RenderSettings ghost_term_settings(core::RenderSettings settings);

// A frame renderer on `device` for the reference's comparisons: the scene is `elements` under
// `settings` (the screen light counted from the top), with no iris image and no dirt map, as the
// reference models neither, and the default barrel image, which only body ghosts read.
std::expected<core::FrameRenderer, std::string> engine_renderer(
    gpu::Device device, gpu::Queue queue, std::span<const core::Element> elements,
    const core::RenderSettings& settings);

// One frame of `setups` (expanded) of the renderer's scene by `engine`, at width x height.
std::expected<ReferenceImage, std::string> render_engine_frame(
    Engine engine, core::FrameRenderer& renderer, const core::LensSystem& lens,
    const core::GhostSetups& setups, std::uint32_t width, std::uint32_t height);

// Setups that draw only the ghost `setup`, tweaks kept.
core::GhostSetups only_ghost(const core::GhostSetup& setup);

}  // namespace zelvik::tools
