#pragma once
// The GPU objects of an OpenColorIO display program: the source image group, the packed
// uniform block, one texture, view and sampler per lookup table, the resource group at the
// program's descriptor set, and the flare view's off-screen targets.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gui/colour/ocio_binding.hpp"
#include "gui/colour/ocio_binding_plan.hpp"
#include "gui/colour/ocio_gpu_error.hpp"
#include "platform/gpu/device.hpp"

namespace zelvik::gui::colour {

// Uniform blocks larger than this are refused before anything is allocated for them.
inline constexpr std::uint64_t kMaxOcioUniformBufferBytes = 65536;

// The uniform block's bytes, zero-padded to a multiple of 16; none without a block.
std::expected<std::optional<std::vector<std::byte>>, OcioGpuError> pack_ocio_uniforms(
    const OcioGpuProgram& program);

// Four binary16 values per texel: (r, g, b, 1) for RGB tables, (v, 0, 0, 1) for one channel.
std::expected<std::vector<std::uint16_t>, OcioGpuError> expand_ocio_lut_texels(
    std::span<const float> values, bool rgb);

struct OcioLutTexture {
  gpu::Sampler sampler;
  gpu::Texture texture;
  gpu::TextureView view;
};

// Linear for Linear, Tetrahedral, Cubic, Default and Best; nearest otherwise.
gpu::FilterMode ocio_lut_filter(OcioInterpolation interpolation);
gpu::SamplerDescriptor ocio_sampler_descriptor(std::string label, gpu::FilterMode filter);

std::expected<OcioLutTexture, OcioGpuError> create_ocio_lut_texture(
    gpu::Device& device, gpu::Queue& queue, const std::string& label, gpu::Extent3D extent,
    gpu::TextureDimension dimension, OcioInterpolation interpolation,
    std::span<const std::uint16_t> texels);

std::expected<std::vector<OcioLutTexture>, OcioGpuError> create_ocio_luts(
    gpu::Device& device, gpu::Queue& queue, const std::vector<OcioResourceSlot>& slots,
    const OcioGpuProgram& program);

// Group 0 of the display pipeline: the source texture at 0, a filtering sampler at 1.
std::expected<gpu::BindGroupLayout, OcioGpuError> create_ocio_source_layout(gpu::Device& device);

std::expected<gpu::BindGroupLayout, OcioGpuError> create_ocio_resource_layout(
    gpu::Device& device, const OcioBindingPlan& plan);

std::expected<gpu::BindGroup, OcioGpuError> create_ocio_resource_bind_group(
    gpu::Device& device, const gpu::BindGroupLayout& layout, const OcioBindingPlan& plan,
    const std::optional<gpu::Buffer>& uniform_buffer, const std::vector<OcioLutTexture>& luts);

// An RGBA16F render target with its size and view.
struct OcioRenderTarget {
  gpu::Texture texture;
  gpu::TextureView view;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Makes sure `slot` holds a target of width x height (0 counts as 1).
std::expected<void, OcioGpuError> ensure_ocio_target(gpu::Device& device,
                                                     std::optional<OcioRenderTarget>& slot,
                                                     std::uint32_t width, std::uint32_t height,
                                                     const std::string& label);

OcioGpuError ocio_device_error(const gpu::GpuError& error);

}  // namespace zelvik::gui::colour
