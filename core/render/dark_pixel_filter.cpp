/*
 * Records the dark-pixel filter either in place on one scene or as part of a sum over several
 * scenes, and chains the in-place form with the spectral filter. Both forms go through
 * record_filter and differ in the pass and the target they give it. Targets are brought to the
 * scene's size first, and an error there is returned before the filter is recorded. The commands
 * go into the caller's encoder and are not submitted here.
 */
#include "core/render/dark_pixel_filter.hpp"

#include <cmath>

#include "core/render/pass_records.hpp"
#include "core/render/pass_util.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/render/spectral/spectral_filter.hpp"

namespace zelvik::core {

namespace {

// The filter of `scene` through `pass` into `target`, which has the scene's size.
void record_filter(const ImagePass& pass, RenderTarget& target, gpu::Device& device,
                   gpu::CommandEncoder& encoder, const RenderTarget& scene, float strength) {
  // Each recorded filter gets its own parameter buffer, so several filters in one encoder can have
  // different strengths.
  const gpu::Buffer params =
      create_params_buffer(device, pass, record_bytes(dark_pixel_params(strength)));
  const gpu::BindGroup group =
      create_pass_bind_group(device, pass, {{0, scene.view}, {1, gpu::BufferBinding{params}}});
  record_fullscreen_pass(encoder, "zelvik_dark_pixel_filter", pass, group, {target.view});
}

}  // namespace

bool dark_pixel_filter_on(bool enabled, float strength) {
  // NaN and infinity fail the finite test, 0 and -1 the sign test.
  return enabled && std::isfinite(strength) && strength > 0.0f;
}

std::expected<void, std::string> record_dark_pixel_filter_pass(
    const ImagePasses& passes, RenderTarget& dark_pixel_target, gpu::Device& device,
    gpu::CommandEncoder& encoder, const RenderTarget& scene, bool enabled, float strength) {
  // Being off counts as success and leaves the scratch target untouched, without even a resize.
  if (!dark_pixel_filter_on(enabled, strength)) return {};
  if (auto ok = ensure_render_target_size(dark_pixel_target, device, scene.width, scene.height);
      !ok) {
    return ok;
  }
  // A pass cannot sample the texture it renders into, so the result goes to the scratch target and
  // is copied back over the scene. The copy needs both textures to agree in size and format.
  record_filter(passes.dark_pixel_filter, dark_pixel_target, device, encoder, scene, strength);
  encoder.copy_texture_to_texture({dark_pixel_target.texture}, {scene.texture},
                                  {scene.width, scene.height, 1});
  return {};
}

// The strength is not tested here, unlike in the in-place pass, so a scene enters the sum even at
// strength 0. All scenes of one sum must have the same size.
std::expected<void, std::string> record_dark_pixel_filter_sum(
    ImagePasses& passes, RenderTarget& sum, gpu::Device& device, gpu::CommandEncoder& encoder,
    const RenderTarget& scene, float strength, bool first) {
  if (auto ok = ensure_render_target_size(sum, device, scene.width, scene.height); !ok) return ok;
  if (first) {
    // Every pixel is written: the sum starts as this scene's filtered image.
    record_filter(passes.dark_pixel_filter, sum, device, encoder, scene, strength);
    return {};
  }
  // The adding pass is created when first needed, in that scene's format, and then kept in passes
  // for later calls.
  if (!passes.dark_pixel_filter_add) create_dark_pixel_add_pass(passes, device, scene.format);
  record_filter(passes.dark_pixel_filter_add, sum, device, encoder, scene, strength);
  return {};
}

std::expected<void, std::string> record_scene_filters(RenderPipelines& r, gpu::Device& device,
                                                      gpu::CommandEncoder& encoder,
                                                      const ImageSettings& image) {
  if (auto ok = record_dark_pixel_filter_pass(r.image_passes, r.dark_pixel_target, device, encoder,
                                              r.scene_target, image.dark_pixel_filter_enabled,
                                              image.dark_pixel_filter_strength);
      !ok) {
    return ok;
  }
  // Reads the scene after the dark-pixel result has been copied back into it, or the unchanged
  // scene when that filter is off.
  return record_spectral_filter(
      r.image_passes,
      {r.spectral_pairs[0], r.spectral_pairs[1], r.spectral_pairs[2], r.spectral_target}, device,
      encoder, r.scene_target, image.diffraction_filter, image.diffraction_filter_strength);
}

}  // namespace zelvik::core
