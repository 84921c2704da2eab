#pragma once
// Turns an OpenColorIO display program into the render pipeline of the flare view's last pass:
// the shader text is normalised (each combined sampler split into a texture and a sampler at
// planned bindings, a version line and a `main` that reads the source image), compiled with
// glslang, validated with SPIRV-Tools, its bindings compared with the plan through SPIRV-Cross,
// and the pipeline built around it with a fixed full-screen vertex shader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/colour/ocio_binding.hpp"
#include "gui/colour/ocio_binding_plan.hpp"
#include "gui/colour/ocio_gpu_error.hpp"
#include "gui/colour/ocio_resources.hpp"
#include "platform/gpu/device.hpp"

namespace zelvik::gui::colour {

struct OcioGlslToken {
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  bool identifier = false;
};

struct OcioGlslRewrite {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
};

// Splits GLSL text into tokens, skipping white space, comments and quoted runs.
std::expected<std::vector<OcioGlslToken>, OcioGpuError> scan_ocio_glsl(std::string_view text);

// Whether `name` is a non-empty ASCII identifier.
bool is_ocio_glsl_identifier(std::string_view name);

// The program's text with its samplers rewritten for the plan, a version line and the entry
// point appended: the fragment shader as it is compiled. The entry point reads the source texel
// under each pixel, so the source image must have the target's size (a larger one is cropped,
// a smaller one repeats its last row and column).
std::expected<std::string, OcioGpuError> normalize_ocio_glsl(const OcioGpuProgram& program,
                                                             const OcioBindingPlan& plan);

// The compiled and validated fragment stage of a program, before any GPU object exists.
struct OcioFragmentShader {
  OcioBindingPlan plan;
  std::string glsl;
  std::vector<std::uint32_t> spirv;
};
std::expected<OcioFragmentShader, OcioGpuError> prepare_ocio_fragment(
    const OcioGpuProgram& program);

// One text when the module's bindings differ from the plan.
std::optional<std::string> validate_ocio_bindings(const std::vector<std::uint32_t>& spirv,
                                                  const OcioBindingPlan& plan);

struct OcioDisplayPipeline {
  std::string processor_cache_id;
  std::string gpu_processor_cache_id;
  std::string shader_cache_id;
  bool has_resource_group = false;
  std::uint32_t descriptor_set = 0;
  gpu::RenderPipeline pipeline;
  gpu::BindGroupLayout source_layout;
  gpu::Sampler source_sampler;
  std::optional<gpu::BindGroup> resource_group;
  std::optional<gpu::Buffer> uniform_buffer;
  std::uint64_t uniform_buffer_size = 0;
  std::vector<OcioLutTexture> luts;  // kept alive with the group that uses them
};

// The source image group of one frame: the image to display and the pipeline's source sampler.
std::expected<gpu::BindGroup, OcioGpuError> create_ocio_source_group(
    gpu::Device& device, const OcioDisplayPipeline& pipeline, const gpu::TextureView& source);

// Records the display pass: one full-screen triangle into `target` (RGBA16F), which it
// overwrites whole (the target is not cleared first).
void encode_ocio_display_pass(gpu::CommandEncoder& encoder, const OcioDisplayPipeline& pipeline,
                              const gpu::BindGroup& source_group, const gpu::TextureView& target);

std::expected<OcioDisplayPipeline, OcioGpuError> compile_ocio_program(
    gpu::Device& device, gpu::Queue& queue, const OcioGpuProgram& program);

}  // namespace zelvik::gui::colour
