#pragma once
// Shared steps of the image-pass recorders: a parameter buffer made with its contents, a bind
// group on a pass's layout, and one full-screen triangle drawn into the given attachments.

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

// Clears or loads each attachment, then draws 3 vertices, one instance.
void record_fullscreen_pass(gpu::CommandEncoder& encoder, const std::string& pass_label,
                            const ImagePass& pass, const gpu::BindGroup& bind_group,
                            std::vector<gpu::TextureView> targets,
                            gpu::LoadOp load = gpu::LoadOp::Clear);

}  // namespace zelvik::core
