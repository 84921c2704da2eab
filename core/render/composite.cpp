/*
 * Records the passes that gather the images of several lights, either from the output target
 * straight into the final target or by way of a light sum that is added to the final target
 * afterwards. The adding passes load what their target already holds, so a target has to be
 * cleared before the first light is added. record_light_sum_clear also creates or resizes the
 * light sum and therefore comes before the other light sum passes. Everything goes into the
 * caller's encoder, and submitting it is left to the caller. Apart from this, the frame's effect
 * settings are prepared as copies.
 */
#include "core/render/composite.hpp"

#include <fmt/format.h>

#include "core/render/render_target.hpp"

#include "core/sim/fatal.hpp"

namespace zelvik::core {

void record_final_clear(RenderPipelines& r, gpu::CommandEncoder& encoder) {
  // The pass has no draws: its load operation does the clearing and Store keeps the result.
  gpu::RenderPass pass = encoder.begin_render_pass(
      {"zelvik_final_clear", {{r.final_target.view, gpu::LoadOp::Clear, gpu::StoreOp::Store, {}}}});
  pass.end();
}

void record_output_clear(RenderPipelines& r, gpu::CommandEncoder& encoder) {
  gpu::RenderPass pass = encoder.begin_render_pass(
      {"zelvik_output_clear",
       {{r.output_target.view, gpu::LoadOp::Clear, gpu::StoreOp::Store, {}}}});
  pass.end();
}

namespace {

// Adds `source` into `target` through `pipeline`, keeping the target's alpha.
void record_composite(RenderPipelines& r, gpu::Device& device, gpu::CommandEncoder& encoder,
                      const gpu::TextureView& source, const gpu::TextureView& target,
                      const gpu::RenderPipeline& pipeline) {
  auto group =
      device.create_bind_group({"zelvik:rgb_composite", r.rgb_composite_layout, {{0, source}}});
  // A failure here is fatal, even when called from record_light_sum_composite, which returns only
  // a missing pipeline as an error.
  if (!group) fatal(fmt::format("rgb composite bind group: {}", group.error().message));
  // Load keeps the lights added so far; clearing here would leave only the last one.
  gpu::RenderPass pass = encoder.begin_render_pass(
      {"zelvik:rgb_composite", {{target, gpu::LoadOp::Load, gpu::StoreOp::Store, {}}}});
  pass.set_pipeline(pipeline);
  pass.set_bind_group(0, *group);
  // One triangle of three vertices with no vertex buffer bound, so the vertex shader has to derive
  // the positions from the vertex index.
  pass.draw(3, 1);
  pass.end();
}

}  // namespace

void record_rgb_composite_pass(RenderPipelines& r, gpu::Device& device,
                               gpu::CommandEncoder& encoder) {
  record_composite(r, device, encoder, r.output_target.view, r.final_target.view,
                   rgb_composite_pipeline(r));
}

std::expected<void, std::string> record_light_sum_clear(RenderPipelines& r, gpu::Device& device,
                                                        gpu::CommandEncoder& encoder) {
  // A changed scene format needs a new target, since the resize in the other branch is given only
  // a width and a height.
  if (!r.light_sum_target.texture || r.light_sum_target.format != r.scene_format) {
    auto target =
        create_render_target(device, r.final_target.width, r.final_target.height, r.scene_format);
    if (!target) return std::unexpected(target.error());
    // Replaced only once creation has succeeded, so an error leaves the previous target in place.
    r.light_sum_target = std::move(*target);
  } else if (auto ok = ensure_render_target_size(r.light_sum_target, device, r.final_target.width,
                                                 r.final_target.height);
             !ok) {
    return ok;
  }
  gpu::RenderPass pass = encoder.begin_render_pass(
      {"zelvik_light_sum_clear",
       {{r.light_sum_target.view, gpu::LoadOp::Clear, gpu::StoreOp::Store, {}}}});
  pass.end();
  return {};
}

std::expected<void, std::string> record_light_sum_composite(RenderPipelines& r, gpu::Device& device,
                                                            gpu::CommandEncoder& encoder) {
  const gpu::RenderPipeline* pipeline = light_sum_composite_pipeline(r);
  if (pipeline == nullptr) return std::unexpected(std::string("no device for the light sum"));
  record_composite(r, device, encoder, r.output_target.view, r.light_sum_target.view, *pipeline);
  return {};
}

void record_light_sum_to_final(RenderPipelines& r, gpu::Device& device,
                               gpu::CommandEncoder& encoder) {
  // Uses the same pipeline as record_rgb_composite_pass, as both draw into the final target.
  record_composite(r, device, encoder, r.light_sum_target.view, r.final_target.view,
                   rgb_composite_pipeline(r));
}

FrameEffects prepare_frame_effects(const RenderSettings& settings,
                                   std::span<const Element> elements, bool light_in_front) {
  FrameEffects effects{settings.starburst, settings.glow};
  if (effects.starburst.aperture.use_lens_system_aperture) {
    // The first iris in element order wins. Without one, the aperture keeps the values from the
    // settings.
    for (const Element& e : elements) {
      const auto* iris = std::get_if<Iris>(&e.kind);
      if (iris == nullptr) continue;
      effects.starburst.aperture.blade_count = iris->blade_count;
      effects.starburst.aperture.rotation_deg = static_cast<float>(iris->rotation);
      effects.starburst.aperture.roundness = static_cast<float>(iris->roundness);
      break;
    }
  }
  // Comes last and only switches off: an effect disabled in the settings stays disabled for a
  // light in front.
  if (!light_in_front) {
    effects.starburst.enabled = false;
    effects.glow.enabled = false;
  }
  return effects;
}

}  // namespace zelvik::core
