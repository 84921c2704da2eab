/*
 * Renders a frame with either engine and converts its half-float pixels to the float image that
 * the reference uses. Settings pass through ghost_term_settings first if only ghosts are to show,
 * engine_renderer then puts them and the elements into a renderer, and render_engine_frame draws
 * with the scene held there.
 */
#include "tools/ghost-reference/engine_frames.hpp"

#include <utility>

#include "core/sim/mesh/half_float.hpp"

namespace zelvik::tools {

const char* engine_name(Engine engine) {
  return engine == Engine::Legacy ? "legacy" : "standard";
}

// Works on its own copy, so the caller's settings keep their effects.
core::RenderSettings ghost_term_settings(core::RenderSettings settings) {
  settings.starburst.enabled = false;
  settings.glow.enabled = false;
  settings.light.blur.reset();
  settings.image.dark_pixel_filter_enabled = false;
  settings.image.median_filter = false;
  settings.image.diffraction_filter = false;
  return settings;
}

std::expected<core::FrameRenderer, std::string> engine_renderer(
    gpu::Device device, gpu::Queue queue, std::span<const core::Element> elements,
    const core::RenderSettings& settings) {
  core::FrameRenderer renderer(std::move(device), std::move(queue));
  // Three empty textures: no image is supplied for any slot.
  if (auto ok = renderer.set_textures(std::nullopt, std::nullopt, std::nullopt); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = renderer.set_scene(elements, settings, core::ScreenLightOrigin::Top, false); !ok) {
    return std::unexpected("invalid trace inputs: " + core::debug_string(ok.error()));
  }
  return renderer;
}

std::expected<ReferenceImage, std::string> render_engine_frame(
    Engine engine, core::FrameRenderer& renderer, const core::LensSystem& lens,
    const core::GhostSetups& setups, std::uint32_t width, std::uint32_t height) {
  core::FrameRequest request;
  request.engine =
      engine == Engine::Legacy ? core::RenderEngine::Legacy : core::RenderEngine::Standard;
  // The request holds plain pointers to `setups` and `lens`, which therefore have to outlive the
  // render_frame call.
  request.ghosts = &setups;
  request.lens_system = &lens;
  request.width = width;
  request.height = height;
  auto image = renderer.render_frame(request);
  if (!image) return std::unexpected(std::move(image.error().message));
  ReferenceImage out;
  out.width = image->width;
  out.height = image->height;
  // Sized by stored values, not by pixels, because the loop widens one half float at a time.
  out.rgb.resize(image->pixels.size());
  for (std::size_t i = 0; i < out.rgb.size(); ++i)
    out.rgb[i] = core::half_to_float(image->pixels[i]);
  return out;
}

// Empties both lists before filling one, so nothing that a default GhostSetups may hold is drawn.
// The render counts are set to match, 1 for the list in use and 0 for the other.
core::GhostSetups only_ghost(const core::GhostSetup& setup) {
  core::GhostSetups s;
  s.lens_ghosts.clear();
  s.lens_body_ghosts.clear();
  if (setup.kind == core::GhostKind::Lens) {
    s.lens_ghosts = {setup};
    s.lens_ghost_render_count = 1;
    s.body_ghost_render_count = 0;
  } else {
    s.lens_body_ghosts = {setup};
    s.lens_ghost_render_count = 0;
    s.body_ghost_render_count = 1;
  }
  return s;
}

}  // namespace zelvik::tools
