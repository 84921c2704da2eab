#pragma once
// The dark-pixel filter, in place on the padded scene.

#include <expected>
#include <string>

#include "core/render/image_passes.hpp"
#include "core/render/render_target.hpp"

namespace zelvik::core {

// Records nothing unless enabled with a positive finite strength.
std::expected<void, std::string> record_dark_pixel_filter_pass(const ImagePasses& passes,
                                                               RenderTarget& dark_pixel_target,
                                                               gpu::Device& device,
                                                               gpu::CommandEncoder& encoder,
                                                               const RenderTarget& scene,
                                                               bool enabled, float strength);

}  // namespace zelvik::core
