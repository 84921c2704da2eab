#pragma once
// The dark-pixel filter, in place on the padded scene.

#include <expected>
#include <string>

#include "core/model/render_settings.hpp"
#include "core/render/image_passes.hpp"
#include "core/render/render_target.hpp"

namespace zelvik::core {

// Whether the filter changes anything: enabled with a positive finite strength.
bool dark_pixel_filter_on(bool enabled, float strength);

// Records nothing unless dark_pixel_filter_on.
std::expected<void, std::string> record_dark_pixel_filter_pass(
    const ImagePasses& passes, RenderTarget& dark_pixel_target, gpu::Device& device,
    gpu::CommandEncoder& encoder, const RenderTarget& scene, bool enabled, float strength);

// The filtered `scene` written into `sum` (`first`) or added onto it: the scenes of several
// lights, each filtered on its own, summed. `sum` has the scene's size and format.
std::expected<void, std::string> record_dark_pixel_filter_sum(
    ImagePasses& passes, RenderTarget& sum, gpu::Device& device, gpu::CommandEncoder& encoder,
    const RenderTarget& scene, float strength, bool first);

struct RenderPipelines;

// The filters that run in place on the padded scene before the post-process pass: the
// dark-pixel filter, then the spectral filter. The first error is returned.
std::expected<void, std::string> record_scene_filters(RenderPipelines& r, gpu::Device& device,
                                                      gpu::CommandEncoder& encoder,
                                                      const ImageSettings& image);

}  // namespace zelvik::core
