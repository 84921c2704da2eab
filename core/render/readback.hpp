#pragma once
// Bringing a finished frame back to the CPU as RGB binary16 pixels, and the Legacy frame entry
// that draws and reads back in one submission.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "core/model/render_settings.hpp"
#include "core/render/composite.hpp"
#include "core/render/render_pipelines.hpp"

namespace zelvik::core {

// Three binary16 values a pixel (R, G, B), rows from the top, not padded.
struct RgbHalfImage {
  std::vector<std::uint16_t> pixels;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};

struct FrameDrawInputs {
  std::uint64_t selected_path_id = 0;
  std::uint8_t selected_kind = 2;  // 2: no ghost selected
  const RenderSettings* render_settings = nullptr;
  const GhostSetups* ghost_setups = nullptr;
  const LensSystem* lens_system = nullptr;
  float light_x = 0.0f;
  float light_y = 0.0f;
  bool light_in_front = true;
};

enum class ReadbackUse { Raw, Final };

// Bytes per buffer row of a copy of `width` texels of `texel_bytes` each (8: rgba16float).
std::uint32_t padded_bytes_per_row(std::uint32_t width, std::uint32_t texel_bytes = 8);

std::vector<std::uint16_t> convert_readback_pixels(std::span<const std::byte> mapped,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t padded_bytes_per_row,
                                                   std::uint32_t row_bytes);
// The same for rgba32float rows (16 bytes a texel), each channel rounded to half.
std::vector<std::uint16_t> convert_float_readback_pixels(std::span<const std::byte> mapped,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t padded_bytes_per_row);

// Fails when a readback of a width x height texture of `texel_bytes` per texel needs a buffer
// larger than the device allows.
std::expected<void, std::string> check_readback_size(const gpu::Device& device, std::uint32_t width,
                                                     std::uint32_t height,
                                                     std::uint32_t texel_bytes, ReadbackUse use);

// Copies the texture into a fresh buffer, submits the encoder, waits for the mapping and
// converts the rows. `submitted`, when given, tells whether the encoder reached the queue,
// which it does before any mapping failure.
std::expected<RgbHalfImage, std::string> read_back_texture(gpu::Device& device, gpu::Queue& queue,
                                                           gpu::CommandEncoder& encoder,
                                                           const gpu::Texture& texture,
                                                           std::uint32_t width,
                                                           std::uint32_t height, ReadbackUse use,
                                                           bool* submitted = nullptr);

// The light colour a frame draws with: colour and strength clamped below at 0.
std::array<float, 3> frame_light_color(const LightSettings& light);

struct StarburstGlowInputs;

// The post-processing of one light after its scene has been drawn: the dark-pixel and spectral
// filters on the padded scene, the post-process pass into the output target, then the
// starburst, glow and light blur onto it. The first error ends the chain.
std::expected<void, std::string> run_post_process_chain(RenderPipelines& r, gpu::Device& device,
                                                        gpu::CommandEncoder& encoder,
                                                        const ImageSettings& image,
                                                        const StarburstGlowInputs& light);

// The same for a frame's own light: its colour from the render settings, its place from the
// inputs.
std::expected<void, std::string> run_post_process_chain(RenderPipelines& r, gpu::Device& device,
                                                        gpu::CommandEncoder& encoder,
                                                        const FrameDrawInputs& inputs,
                                                        const FrameEffects& effects);

// The end of both frame entries: records the chain into `encoder`, which holds the frame's
// scene draw, and reads the W x H output target back in the same submission. The starburst
// cache takes the patterns this frame generated only once the encoder has been submitted; a
// frame dropped before that leaves no key behind.
std::expected<RgbHalfImage, std::string> read_back_frame(RenderPipelines& r, gpu::Device& device,
                                                         gpu::Queue& queue,
                                                         gpu::CommandEncoder& encoder,
                                                         const FrameDrawInputs& inputs,
                                                         const FrameEffects& effects,
                                                         std::uint32_t width, std::uint32_t height);

// Draws the geometry uploaded last and reads the frame back. Width and height 0 count as 1.
std::expected<RgbHalfImage, std::string> read_back_render(RenderPipelines& r, gpu::Device& device,
                                                          gpu::Queue& queue,
                                                          const FrameDrawInputs& inputs,
                                                          std::uint32_t width,
                                                          std::uint32_t height);

}  // namespace zelvik::core
