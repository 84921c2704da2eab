/*
 * Checks requested sizes, creates 2-D textures with their views, and replaces a target when its
 * wanted size changes. Size checks and GPU creation errors travel back as strings, which the fatal
 * variant turns into a stop. The size stored in a target is what later resizing compares against,
 * so it has to describe the texture really held.
 */
#include "core/render/render_target.hpp"

#include <fmt/format.h>

#include "core/sim/fatal.hpp"

namespace zelvik::core {

std::expected<void, std::string> check_texture_size(const gpu::Device& device,
                                                    const std::string& label, std::uint32_t width,
                                                    std::uint32_t height) {
  // The raised sides also go into the messages: a request of 0x20000 is reported as 1x20000.
  const std::uint32_t w = width == 0 ? 1 : width;
  const std::uint32_t h = height == 0 ? 1 : height;
  if (width > kMaxTextureSide || height > kMaxTextureSide) {
    return std::unexpected(fmt::format("{} requires {}x{}, but Zelvik is capped at {}x{}", label, w,
                                       h, kMaxTextureSide, kMaxTextureSide));
  }
  // Tested after the fixed cap, so the message names the limit that applies first. On a device
  // limited to 8192, a side of 20000 reports the cap of 16384, while 10000 reports the device.
  const std::uint32_t m = device.limits().max_texture_dimension_2d;
  if (w > m || h > m) {
    return std::unexpected(fmt::format("{} requires {}x{}, but this GPU device is limited to {}x{}",
                                       label, w, h, m, m));
  }
  return {};
}

std::expected<RenderTarget, std::string> create_render_target(gpu::Device& device,
                                                              std::uint32_t width,
                                                              std::uint32_t height,
                                                              gpu::TextureFormat format) {
  if (auto ok = check_texture_size(device, "render target", width, height); !ok) {
    return std::unexpected(ok.error());
  }
  RenderTarget target;
  // Stores the raised size, not the requested one, so that ensure_render_target_size finds a match
  // when 0 is requested again.
  target.width = width == 0 ? 1 : width;
  target.height = height == 0 ? 1 : height;
  target.format = format;
  auto texture = device.create_texture({"zelvik_render_target",
                                        {target.width, target.height, 1},
                                        1,
                                        1,
                                        gpu::TextureDimension::D2,
                                        format,
                                        gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst |
                                            gpu::TextureUsage::TextureBinding |
                                            gpu::TextureUsage::RenderAttachment});
  if (!texture) return std::unexpected(texture.error().message);
  auto view = texture->create_view();
  if (!view) return std::unexpected(view.error().message);
  target.texture = *texture;
  target.view = *view;
  return target;
}

RenderTarget create_render_target_or_fatal(gpu::Device& device, std::uint32_t width,
                                           std::uint32_t height, gpu::TextureFormat format) {
  auto target = create_render_target(device, width, height, format);
  if (!target) {
    // The dereference below needs a value, so it relies on this call not returning.
    fatal(fmt::format("render target dimensions must fit Zelvik GPU texture policy: \"{}\"",
                      target.error()));
  }
  return std::move(*target);
}

RenderTargetPair create_render_target_pair(gpu::Device& device, std::uint32_t width,
                                           std::uint32_t height) {
  RenderTargetPair pair;
  pair.a = create_render_target_or_fatal(device, width, height, gpu::TextureFormat::Rgba32Float);
  pair.b = create_render_target_or_fatal(device, width, height, gpu::TextureFormat::Rgba32Float);
  return pair;
}

void drop_render_target_pair(RenderTargetPair& pair) {
  // Lets go of the handles the pair held and restores the member defaults, so the recorded format
  // becomes Rgba16Float, not the Rgba32Float the pair was created with.
  pair = RenderTargetPair{};
}

std::expected<void, std::string> ensure_render_target_size(RenderTarget& target,
                                                           gpu::Device& device, std::uint32_t width,
                                                           std::uint32_t height) {
  const std::uint32_t w = width == 0 ? 1 : width;
  const std::uint32_t h = height == 0 ? 1 : height;
  // A default-constructed target records 1x1 without a texture, so size alone would wrongly accept
  // it for a 1x1 request.
  if (target.texture && w == target.width && h == target.height) return {};
  auto replacement = create_render_target(device, w, h, target.format);
  if (!replacement) return std::unexpected(replacement.error());
  // Texture and view are both exchanged here, so callers must read target.view again after this
  // call.
  target = std::move(*replacement);
  return {};
}

}  // namespace zelvik::core
