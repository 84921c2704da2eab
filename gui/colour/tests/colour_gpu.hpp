#pragma once
// Shared by the colour tests and the benchmark: a device on the software driver, and one run of
// the display pass over an RGBA16F image read back as floats.

#include <cstdint>
#include <string>
#include <vector>

#include "gui/colour/ocio_compiler.hpp"
#include "platform/gpu/device.hpp"
#include "platform/gpu/instance.hpp"

namespace zelvik::gui::colour::test {

// The software (Cpu) adapter's device, by default with the validation layer when it is
// installed; an empty device when there is no Vulkan at all.
gpu::Device colour_test_device(const gpu::Limits& limits = gpu::Limits::defaults(),
                               gpu::ValidationMode validation = gpu::ValidationMode::IfAvailable);

// A sampled RGBA16F texture holding `halves` (4 per texel, rows top first).
gpu::Texture upload_half_image(gpu::Device& device, std::uint32_t width, std::uint32_t height,
                               const std::vector<std::uint16_t>& halves, const std::string& label);

// All texels of an RGBA16F or RGBA32F texture as floats, rows top first.
std::vector<float> read_texture_floats(gpu::Device& device, const gpu::Texture& texture);

// Runs the display pass of `pipeline` over `source` into `target` and waits for it.
void run_display_pass(gpu::Device& device, const OcioDisplayPipeline& pipeline,
                      const gpu::Texture& source, const gpu::Texture& target);

// Writes RGBA floats as an 8-bit binary PPM (clamped), for looking at a result.
void write_ppm(const std::string& path, std::uint32_t width, std::uint32_t height,
               const std::vector<float>& rgba);

}  // namespace zelvik::gui::colour::test
