#pragma once
// Shared steps of the image-pass recorders: a parameter buffer made with its contents, a bind
// group on a pass's layout, and one full-screen triangle drawn into the given attachments.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/render/image_passes.hpp"
#include "core/render/uniforms.hpp"

namespace zelvik::core {

// Labelled `<pipeline label>:params`.
gpu::Buffer create_params_buffer(gpu::Device& device, const ImagePass& pass,
                                 std::span<const std::byte> contents);

gpu::BindGroup create_pass_bind_group(gpu::Device& device, const ImagePass& pass,
                                      std::vector<gpu::BindGroupEntry> entries);

// Draws 3 vertices, one instance, over the whole of each attachment. The triangle writes every
// texel, so the attachments are loaded, never cleared: a clear would be overwritten at once,
// and a software device fills the whole target for it on the submitting thread. Passes that
// blend onto their target load it for its contents.
// With `scissor` (x, y, width, height), only those pixels of the targets are written.
void record_fullscreen_pass(gpu::CommandEncoder& encoder, const std::string& pass_label,
                            const ImagePass& pass, const gpu::BindGroup& bind_group,
                            std::vector<gpu::TextureView> targets,
                            const std::optional<std::array<std::uint32_t, 4>>& scissor = {});

}  // namespace zelvik::core
