#include "tools/ghost-reference/engine_frames.hpp"

#include "core/render/ghost_draw.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/readback.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "core/sim/tracer/gpu_trace_scene.hpp"
#include "core/sim/tracer/pinhole.hpp"

namespace zelvik::tools {

const char* engine_name(Engine engine) { return engine == Engine::Legacy ? "legacy" : "standard"; }

core::RenderSettings ghost_term_settings(core::RenderSettings settings) {
  settings.starburst.enabled = false;
  settings.glow.enabled = false;
  settings.light.blur.reset();
  settings.image.dark_pixel_filter_enabled = false;
  settings.image.median_filter = false;
  settings.image.diffraction_filter = false;
  return settings;
}

std::expected<void, std::string> bind_plain_textures(core::RenderPipelines& r, gpu::Device& device,
                                                     gpu::Queue& queue) {
  if (auto ok = core::create_iris_texture(r, device, queue, std::nullopt); !ok) return ok;
  if (auto ok = core::create_dirtmap_texture(r, device, queue, std::nullopt); !ok) return ok;
  // The barrel slot always holds an image (the default one here); only body ghosts read it.
  return core::create_barrel_texture(r, device, queue, true, nullptr);
}

std::expected<ReferenceImage, std::string> render_engine_frame(Engine engine, core::RenderPipelines& r,
                                                               gpu::Device& device, gpu::Queue& queue,
                                                               core::GhostTracer& tracer, const core::LensSystem& lens,
                                                               const core::GhostSetups& setups, std::uint32_t width,
                                                               std::uint32_t height, core::ThreadPool& pool) {
  const core::RenderSettings& settings = core::tracer_settings(tracer);
  const auto light = core::light_screen_position(tracer);
  core::FrameDrawInputs inputs;
  inputs.render_settings = &settings;
  inputs.ghost_setups = &setups;
  inputs.lens_system = &lens;
  inputs.light_x = light[0];
  inputs.light_y = light[1];
  inputs.light_in_front = core::light_in_front(tracer);
  std::expected<core::RgbHalfImage, std::string> image;
  if (engine == Engine::Legacy) {
    core::GhostMeshBatch batch;
    if (auto traced = core::run_ghost_traces(tracer, setups, batch, pool); !traced) {
      return std::unexpected(traced.error());
    }
    core::geometry_buffer_upload(r, device, queue, batch);
    image = core::read_back_render(r, device, queue, inputs, width, height);
  } else {
    auto scene = core::prepare_gpu_trace_scene(tracer);
    if (!scene) return std::unexpected(scene.error());
    image = core::read_back_render_variant(r, device, queue, inputs, *scene,
                                           core::gpu_preview_settings(settings.rendering.standard), width, height);
  }
  if (!image) return std::unexpected(image.error());
  ReferenceImage out;
  out.width = image->width;
  out.height = image->height;
  out.rgb.resize(image->pixels.size());
  for (std::size_t i = 0; i < out.rgb.size(); ++i) out.rgb[i] = core::half_to_float(image->pixels[i]);
  return out;
}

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
