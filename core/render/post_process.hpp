#pragma once
// Frame geometry (output size, padded scene size, margins), the sizing of the frame targets,
// and the post-process pass that crops the padded XYZ scene into working RGB.

#include <cstdint>
#include <expected>
#include <string>

#include "core/model/render_settings.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/render/uniforms.hpp"

namespace zelvik::core {

// Float to u32, saturating; NaN and negatives give 0.
std::uint32_t saturating_u32(float value);

// The padded scene around a W x H output and its limits; `max_side` is the device's largest
// 2-D texture side.
std::expected<FrameGeometry, std::string> frame_geometry(std::uint32_t width, std::uint32_t height,
                                                         float scene_padding,
                                                         std::uint32_t max_side);

// Sizes the scene, output and final targets and the intermediate targets for a W x H output
// (both at least 1). Targets whose size is unchanged are kept.
std::expected<void, std::string> resize_frame_targets(RenderPipelines& r, gpu::Device& device,
                                                      std::uint32_t width, std::uint32_t height);

gpu::BindGroup create_post_process_bind_group(const RenderPipelines& r, gpu::Device& device);

PostProcessImageSettings post_process_image_settings(const ImageSettings& image,
                                                     WorkingColorSpace space,
                                                     const FrameGeometry& frame);
void write_post_process_image_settings(RenderPipelines& r, gpu::Queue& queue,
                                       const ImageSettings& image, WorkingColorSpace space);

// Crops the padded scene into the output target: two triangles covering it.
void record_post_process_pass(RenderPipelines& r, gpu::CommandEncoder& encoder);

}  // namespace zelvik::core
