#pragma once
// Frames of several lights: the final target is cleared once, and each light's finished image
// is added into it. Also the per-frame copies of the effect settings.

#include <expected>
#include <span>
#include <string>

#include "core/model/lens_system.hpp"
#include "core/model/render_settings.hpp"
#include "core/render/render_pipelines.hpp"

namespace zelvik::core {

// Clears the final target to transparent black.
void record_final_clear(RenderPipelines& r, gpu::CommandEncoder& encoder);

// Clears the output target to transparent black.
void record_output_clear(RenderPipelines& r, gpu::CommandEncoder& encoder);

// Adds the output target's colour into the final target, keeping the final target's alpha.
void record_rgb_composite_pass(RenderPipelines& r, gpu::Device& device,
                               gpu::CommandEncoder& encoder);

// The light sum target sized as the final target and cleared to transparent black.
std::expected<void, std::string> record_light_sum_clear(RenderPipelines& r, gpu::Device& device,
                                                        gpu::CommandEncoder& encoder);
// Adds the output target's colour into the light sum target, keeping its alpha.
std::expected<void, std::string> record_light_sum_composite(RenderPipelines& r, gpu::Device& device,
                                                            gpu::CommandEncoder& encoder);
// Adds the light sum target's colour into the final target, keeping its alpha.
void record_light_sum_to_final(RenderPipelines& r, gpu::Device& device,
                               gpu::CommandEncoder& encoder);

// The starburst and glow settings one frame uses: the lens system's iris shapes the starburst
// aperture when asked for, and a light behind the lens draws neither.
struct FrameEffects {
  StarburstSettings starburst;
  GlowSettings glow;
};
FrameEffects prepare_frame_effects(const RenderSettings& settings,
                                   std::span<const Element> elements, bool light_in_front);

}  // namespace zelvik::core
