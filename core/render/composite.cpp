#include "core/render/composite.hpp"

#include <fmt/format.h>

#include "core/sim/fatal.hpp"

namespace zelvik::core {

void record_final_clear(RenderPipelines& r, gpu::CommandEncoder& encoder) {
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

void record_rgb_composite_pass(RenderPipelines& r, gpu::Device& device,
                               gpu::CommandEncoder& encoder) {
  auto group = device.create_bind_group(
      {"zelvik:rgb_composite", r.rgb_composite_layout, {{0, r.output_target.view}}});
  if (!group) fatal(fmt::format("rgb composite bind group: {}", group.error().message));
  gpu::RenderPass pass = encoder.begin_render_pass(
      {"zelvik:rgb_composite",
       {{r.final_target.view, gpu::LoadOp::Load, gpu::StoreOp::Store, {}}}});
  pass.set_pipeline(r.rgb_composite_pipeline);
  pass.set_bind_group(0, *group);
  pass.draw(3, 1);
  pass.end();
}

FrameEffects prepare_frame_effects(const RenderSettings& settings,
                                   std::span<const Element> elements, bool light_in_front) {
  FrameEffects effects{settings.starburst, settings.glow};
  if (effects.starburst.aperture.use_lens_system_aperture) {
    for (const Element& e : elements) {
      const auto* iris = std::get_if<Iris>(&e.kind);
      if (iris == nullptr) continue;
      effects.starburst.aperture.blade_count = iris->blade_count;
      effects.starburst.aperture.rotation_deg = static_cast<float>(iris->rotation);
      effects.starburst.aperture.roundness = static_cast<float>(iris->roundness);
      break;
    }
  }
  if (!light_in_front) {
    effects.starburst.enabled = false;
    effects.glow.enabled = false;
  }
  return effects;
}

}  // namespace zelvik::core
