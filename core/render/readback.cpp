/*
 * Runs a drawn frame through post-processing and copies the result from the GPU into tightly
 * packed RGB half floats. The scene draw, the effect chain and the texture copy share one command
 * encoder, which is submitted once, just before the wait for the buffer mapping. Failures before
 * that submission drop the recorded work; a later one, in the mapping, still counts as submitted,
 * and the starburst cache commit depends on this difference. Device and size problems are returned
 * as strings, while missing inputs or inconsistent row layouts are fatal.
 */
#include "core/render/readback.hpp"

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/render/dark_pixel_filter.hpp"
#include "core/render/ghost_draw.hpp"
#include "core/render/post_process.hpp"
#include "core/render/starburst/starburst.hpp"
#include "core/sim/fatal.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "core/util/log.hpp"

namespace zelvik::core {
namespace {

// The failed text ends in a colon and a space because callers append the detail to it.
struct ReadbackTexts {
  const char* buffer_label;
  const char* closed;
  const char* failed;
};

ReadbackTexts readback_texts(ReadbackUse use) {
  if (use == ReadbackUse::Final) {
    return {"zelvik_final_render_readback", "final raw render readback channel closed",
            "final raw render readback failed: "};
  }
  return {"zelvik_raw_render_readback", "raw render readback channel closed",
          "raw render readback failed: "};
}

}  // namespace

// Rounds a row up to a multiple of 256 bytes, the row alignment for texture-to-buffer copies. 100
// texels of 8 bytes take 800 bytes and are padded to 1024, while 32 texels fill exactly 256 and
// get no padding. The product is formed in 64 bits so that it can't wrap before the rounding.
std::uint32_t padded_bytes_per_row(std::uint32_t width, std::uint32_t texel_bytes) {
  const std::uint64_t row = std::uint64_t(width) * texel_bytes;
  return static_cast<std::uint32_t>((row + 255) / 256 * 256);
}

std::vector<std::uint16_t> convert_readback_pixels(std::span<const std::byte> mapped,
                                                   std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t padded, std::uint32_t row_bytes) {
  // The last row needs only its row_bytes, not its padding: 100x2 at 8 bytes a texel needs 1024 +
  // 800 = 1824 bytes. The even stride keeps each row start on a 16-bit boundary.
  if (padded % 2 != 0 || row_bytes > padded || row_bytes < std::uint64_t(width) * 8 ||
      std::uint64_t(padded) * (height == 0 ? 0 : height - 1) + row_bytes > mapped.size()) {
    fatal("Invariant violation: readback rows outside the mapped range");
  }
  std::vector<std::uint16_t> out;
  out.reserve(std::size_t(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::byte* row = mapped.data() + std::size_t(y) * padded;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint16_t rgba[4];
      // Copies a whole RGBA texel out of the raw bytes, then keeps the first three values and
      // drops alpha. Stepping by the padded stride skips the filler at the row ends.
      std::memcpy(rgba, row + std::size_t(x) * 8, 8);
      out.insert(out.end(), rgba, rgba + 3);
    }
  }
  return out;
}

std::vector<std::uint16_t> convert_float_readback_pixels(std::span<const std::byte> mapped,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t padded) {
  // Stricter than the half-float version: the last row must be present with its padding too. For
  // 100x2 at 16 bytes a texel the stride is 1792, so 3584 bytes are needed.
  if (padded % 4 != 0 || std::uint64_t(width) * 16 > padded ||
      std::uint64_t(padded) * height > mapped.size()) {
    fatal("Invariant violation: readback rows outside the mapped range");
  }
  std::vector<std::uint16_t> out;
  out.reserve(std::size_t(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::byte* row = mapped.data() + std::size_t(y) * padded;
    for (std::uint32_t x = 0; x < width; ++x) {
      float rgba[4];
      std::memcpy(rgba, row + std::size_t(x) * 16, 16);
      for (int c = 0; c < 3; ++c) out.push_back(float_to_half(rgba[c]));
    }
  }
  return out;
}

std::expected<void, std::string> check_readback_size(const gpu::Device& device, std::uint32_t width,
                                                     std::uint32_t height,
                                                     std::uint32_t texel_bytes, ReadbackUse use) {
  // Checked so that an oversized frame is an error the caller can report, not a device
  // validation failure.
  const std::uint64_t size = std::uint64_t(padded_bytes_per_row(width, texel_bytes)) * height;
  // Compares the padded size, the same figure read_back_texture later asks for, so the row padding
  // counts towards the limit.
  const std::uint64_t max_size = device.limits().max_buffer_size;
  if (size > max_size) {
    return std::unexpected(fmt::format("{}buffer of {} bytes exceeds device limit {}",
                                       readback_texts(use).failed, size, max_size));
  }
  return {};
}

std::expected<RgbHalfImage, std::string> read_back_texture(gpu::Device& device, gpu::Queue& queue,
                                                           gpu::CommandEncoder& encoder,
                                                           const gpu::Texture& texture,
                                                           std::uint32_t width,
                                                           std::uint32_t height, ReadbackUse use,
                                                           bool* submitted) {
  // Cleared first, so that each early return below correctly reports that the encoder hasn't been
  // submitted.
  if (submitted) *submitted = false;
  const ReadbackTexts texts = readback_texts(use);
  // The scene target may be rgba32float; every other target is rgba16float.
  const bool float32 = texture.format() == gpu::TextureFormat::Rgba32Float;
  // The format decides both the texel size used here and the converter used after mapping; the two
  // choices must agree.
  const std::uint32_t padded = padded_bytes_per_row(width, float32 ? 16 : 8);
  const std::uint64_t size = std::uint64_t(padded) * height;
  if (auto ok = check_readback_size(device, width, height, float32 ? 16 : 8, use); !ok) {
    return std::unexpected(ok.error());
  }
  auto buffer = device.create_buffer(
      {texts.buffer_label, size, gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst, false});
  if (!buffer) return std::unexpected(texts.failed + buffer.error().message);
  // The buffer layout uses the padded stride, and the converters have to step through the rows
  // with the same value.
  encoder.copy_texture_to_buffer({texture}, {*buffer, {0, padded, height}}, {width, height, 1});
  auto commands = encoder.finish();
  if (!commands) return std::unexpected(texts.failed + commands.error().message);
  queue.submit(*commands);
  // Set before the wait, because from here on the GPU work is queued even if the mapping fails.
  if (submitted) *submitted = true;
  if (use == ReadbackUse::Final) {
    log_info("zelvik_core::engine", "Waiting for final render readback");
  }

  // There are two levels of failure: an empty outer result means that no mapping outcome arrived,
  // and an inner error carries the device's message.
  const auto outcome = gpu::map_and_wait(*buffer, device, 0, size);
  if (!outcome) return std::unexpected(std::string(texts.closed));
  if (!*outcome) return std::unexpected(texts.failed + outcome->error().message);
  // The span points into the mapped buffer and is valid only until unmap, so the pixels are
  // converted into their own vector first.
  const std::span<std::byte> mapped = buffer->get_mapped_range(0, size);
  RgbHalfImage image;
  image.pixels = float32 ? convert_float_readback_pixels(mapped, width, height, padded)
                         : convert_readback_pixels(mapped, width, height, padded, width * 8);
  image.width = width;
  image.height = height;
  buffer->unmap();
  return image;
}

// Strength and channels are clamped before they are multiplied, so two negatives can't produce a
// positive light. Colour (1, 0.5, -0.2) with strength 2 gives (2, 1, 0). fmax also turns a NaN
// into 0.
std::array<float, 3> frame_light_color(const LightSettings& light) {
  const float strength = std::fmax(light.strength, 0.0f);
  return {std::fmax(light.color[0], 0.0f) * strength, std::fmax(light.color[1], 0.0f) * strength,
          std::fmax(light.color[2], 0.0f) * strength};
}

std::expected<void, std::string> run_post_process_chain(RenderPipelines& r, gpu::Device& device,
                                                        gpu::CommandEncoder& encoder,
                                                        const FrameDrawInputs& inputs,
                                                        const FrameEffects& effects) {
  // Dereferenced without a check: callers must supply render_settings, as read_back_render does
  // before it gets here.
  const RenderSettings& settings = *inputs.render_settings;
  const StarburstGlowInputs light{
      effects.starburst,   effects.glow,   frame_light_color(settings.light),
      settings.light.blur, inputs.light_x, inputs.light_y};
  return run_post_process_chain(r, device, encoder, settings.image, light);
}

std::expected<void, std::string> run_post_process_chain(RenderPipelines& r, gpu::Device& device,
                                                        gpu::CommandEncoder& encoder,
                                                        const ImageSettings& image,
                                                        const StarburstGlowInputs& light) {
  // The order matters. The filters work on the padded scene before it is cropped, and the crop
  // overwrites the whole output target, so the starburst and glow can only be added after it.
  if (auto ok = record_scene_filters(r, device, encoder, image); !ok) return ok;
  record_post_process_pass(r, encoder);
  return record_starburst_and_glow(r, device, encoder, light);
}

std::expected<RgbHalfImage, std::string> read_back_frame(
    RenderPipelines& r, gpu::Device& device, gpu::Queue& queue, gpu::CommandEncoder& encoder,
    const FrameDrawInputs& inputs, const FrameEffects& effects, std::uint32_t width,
    std::uint32_t height) {
  // On an error the encoder is dropped unsubmitted, with whatever the chain recorded so far.
  if (auto ok = run_post_process_chain(r, device, encoder, inputs, effects); !ok) {
    return std::unexpected(ok.error());
  }
  bool submitted = false;
  auto image = read_back_texture(device, queue, encoder, r.output_target.texture, width, height,
                                 ReadbackUse::Raw, &submitted);
  // Tests submission rather than success of the image: if only the mapping failed, the patterns
  // were still submitted for generation and can be kept. After a failure before submission, the
  // cache must not list them.
  if (submitted) commit_starburst_cache(r, encoder);
  return image;
}

std::expected<RgbHalfImage, std::string> read_back_render(RenderPipelines& r, gpu::Device& device,
                                                          gpu::Queue& queue,
                                                          const FrameDrawInputs& inputs,
                                                          std::uint32_t width,
                                                          std::uint32_t height) {
  if (!inputs.render_settings || !inputs.ghost_setups || !inputs.lens_system) {
    fatal("No render settings!");
  }
  const RenderSettings& settings = *inputs.render_settings;
  // A zero side is raised to 1 before the size check, so a 0x0 request is drawn and returned as a
  // 1x1 image.
  const std::uint32_t w = std::max(width, 1u), h = std::max(height, 1u);
  // Refused before anything is drawn: the output target is read back as half floats.
  if (auto ok = check_readback_size(device, w, h, 8, ReadbackUse::Raw); !ok)
    return std::unexpected(ok.error());
  // Must precede the uniform writes and passes below: it sets the frame margins and provides
  // targets of the right size.
  if (auto ok = resize_frame_targets(r, device, w, h); !ok) return std::unexpected(ok.error());
  gpu::CommandEncoder encoder =
      device.create_command_encoder({"zelvik_raw_render_readback_encoder"});
  update_ghost_draw_uniforms(r, queue, settings, inputs.lens_system->elements);
  const FrameEffects effects =
      prepare_frame_effects(settings, inputs.lens_system->elements, inputs.light_in_front);
  write_post_process_image_settings(r, queue, settings.image, settings.working_color_space);
  // Recorded into the encoder before the chain, because the filters and the crop read the scene
  // drawn here.
  record_ghost_draw_pass(r, queue, encoder, *inputs.ghost_setups, inputs.selected_path_id,
                         inputs.selected_kind, frame_light_color(settings.light),
                         settings.working_color_space);
  return read_back_frame(r, device, queue, encoder, inputs, effects, w, h);
}

}  // namespace zelvik::core
