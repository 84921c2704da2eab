#pragma once
// The diffraction starburst (aperture image, its FFT, the blurred pattern, cached between
// frames), the glow around the light, and the two-pass light blur, all on the output target.

#include <array>
#include <expected>
#include <optional>
#include <string>

#include "core/model/render_settings.hpp"
#include "core/render/image_passes.hpp"
#include "core/render/pass_records.hpp"
#include "core/render/render_target.hpp"

namespace zelvik::core {

struct RenderPipelines;

struct StarburstGlowInputs {
  StarburstSettings starburst;
  GlowSettings glow;
  std::array<float, 3> light_color{0.0f, 0.0f, 0.0f};
  std::optional<LightBlur> light_blur;
  float light_x = 0.5f;
  float light_y = 0.5f;
};

std::expected<void, std::string> record_starburst_and_glow(RenderPipelines& r, gpu::Device& device,
                                                           gpu::CommandEncoder& encoder,
                                                           const StarburstGlowInputs& inputs);

// The mip levels of the blurred pattern, each from the one before; recorded whenever the
// pattern is, so frames only read them.
void record_starburst_pattern_levels(RenderPipelines& r, gpu::Device& device,
                                     gpu::CommandEncoder& encoder);

// Adds the pattern onto the output target, read at the params' level (clamped to the levels
// there are) from the two levels around it.
void record_starburst_composite(RenderPipelines& r, gpu::Device& device,
                                gpu::CommandEncoder& encoder, StarburstCompositeParams params);

// To be called once `submitted`, an encoder given to `record_starburst_and_glow`, has been
// submitted: the starburst targets now hold what that encoder generated. Keys pending on any
// other encoder stay pending.
void commit_starburst_cache(RenderPipelines& r, const gpu::CommandEncoder& submitted);

void record_light_blur_pass(const ImagePass& pass, gpu::Device& device,
                            gpu::CommandEncoder& encoder, const gpu::TextureView& source,
                            const gpu::TextureView& destination, std::array<float, 2> direction,
                            float radius, float sigma, std::uint32_t width, std::uint32_t height);

}  // namespace zelvik::core
