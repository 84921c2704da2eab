/*
 * Carries an image through the display pass and back to the CPU for checking. A caller gets a
 * device, uploads half floats into a source texture, runs the pass into a target of its own, reads
 * that target back as floats and may write them out as an image. Only the GPU instances are kept
 * between calls. The functions that return a device, a texture or floats report failure through an
 * empty result, while the pass itself returns nothing.
 */
#include "colour_gpu.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "core/sim/mesh/half_float.hpp"

namespace zelvik::gui::colour::test {

gpu::Device colour_test_device(const gpu::Limits& limits, gpu::ValidationMode validation) {
  // Creation is tried again on a later call if it failed, because the static stays empty. The
  // modes other than Off share one instance, so the first successful one fixes the validation for
  // the rest.
  static gpu::Instance checked, unchecked;
  gpu::Instance& instance = validation == gpu::ValidationMode::Off ? unchecked : checked;
  if (!instance) {
    auto created = gpu::Instance::create({validation});
    if (created) instance = *created;
  }
  if (!instance) return {};
  auto adapters = instance.enumerate_adapters();
  if (adapters.empty()) return {};
  // The first adapter is the fallback; with several Cpu adapters the last one listed wins.
  gpu::Adapter adapter = adapters.front();
  for (auto& a : adapters) {
    if (a.info().device_type == gpu::DeviceType::Cpu) adapter = a;
  }
  auto device = adapter.request_device({"colour_test_device", limits});
  return device ? *device : gpu::Device();
}

gpu::Texture upload_half_image(gpu::Device& device, std::uint32_t width, std::uint32_t height,
                               const std::vector<std::uint16_t>& halves, const std::string& label) {
  auto texture =
      device.create_texture({label,
                             {width, height, 1},
                             1,
                             1,
                             gpu::TextureDimension::D2,
                             gpu::TextureFormat::Rgba16Float,
                             gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
  if (!texture) return {};
  device.queue().write_texture({*texture}, std::as_bytes(std::span(halves)), {},
                               {width, height, 1});
  return *texture;
}

std::vector<float> read_texture_floats(gpu::Device& device, const gpu::Texture& texture) {
  const std::uint32_t texel = gpu::block_copy_size(texture.format());
  const std::uint32_t row = texture.width() * texel;
  // Rows in a texture-to-buffer copy must start at multiples of 256 bytes. A row of 33 texels at 8
  // bytes is 264 bytes long and takes 512.
  const std::uint32_t padded = (row + 255) / 256 * 256;
  auto readback = device.create_buffer({"colour_readback", std::uint64_t(padded) * texture.height(),
                                        gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
  if (!readback) return {};
  gpu::CommandEncoder encoder = device.create_command_encoder({"colour_readback_encoder"});
  encoder.copy_texture_to_buffer({texture}, {*readback, {0, padded, texture.height()}},
                                 texture.size());
  auto commands = encoder.finish();
  if (!commands) return {};
  device.queue().submit(*commands);
  bool mapped = false;
  readback->map_async(gpu::MapMode::Read, 0, readback->size(),
                      [&](std::expected<void, gpu::GpuError> r) { mapped = r.has_value(); });
  // The callback writes to a local by reference, so the wait has to finish before mapped is read
  // or the function returns.
  device.poll(gpu::PollType::Wait);
  if (!mapped) return {};
  auto bytes = readback->get_mapped_range();
  std::vector<float> out;
  for (std::uint32_t y = 0; y < texture.height(); ++y) {
    const std::byte* p = bytes.data() + std::size_t(y) * padded;
    // Stops at the row's real size, so padding stays out of the result. The step is one component:
    // 2 bytes for 8-byte texels, otherwise 4.
    for (std::uint32_t i = 0; i < row; i += texel == 8 ? 2 : 4) {
      if (texel == 8) {
        std::uint16_t h = 0;
        std::memcpy(&h, p + i, 2);
        out.push_back(core::half_to_float(h));
      } else {
        float f = 0;
        std::memcpy(&f, p + i, 4);
        out.push_back(f);
      }
    }
  }
  readback->unmap();
  return out;
}

void run_display_pass(gpu::Device& device, const OcioDisplayPipeline& pipeline,
                      const gpu::Texture& source, const gpu::Texture& target) {
  auto source_view = source.create_view({"colour_source_view"});
  auto target_view = target.create_view({"colour_target_view"});
  if (!source_view || !target_view) return;
  auto group = create_ocio_source_group(device, pipeline, *source_view);
  if (!group) return;
  gpu::CommandEncoder encoder = device.create_command_encoder({"colour_display_encoder"});
  encode_ocio_display_pass(encoder, pipeline, *group, *target_view);
  auto commands = encoder.finish();
  if (!commands) return;
  device.queue().submit(*commands);
  device.poll(gpu::PollType::Wait);
}

void write_ppm(const std::string& path, std::uint32_t width, std::uint32_t height,
               const std::vector<float>& rgba) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  // Alpha is skipped, and a trailing group of fewer than four floats is dropped.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const float v = std::clamp(rgba[i + c], 0.0f, 1.0f);
      // Rounds to the nearest step: 0.5 gives 127.5 and is written as 128.
      out.put(static_cast<char>(std::lround(v * 255.0f)));
    }
  }
}

}  // namespace zelvik::gui::colour::test
