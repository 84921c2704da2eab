#pragma once
// Render targets: 2-D textures the renderer draws into, samples, and copies from, with the
// size policy every target follows.

#include <cstdint>
#include <expected>
#include <string>

#include "platform/gpu/device.hpp"

namespace zelvik::core {

// Largest texture side the renderer allows, whatever the device offers.
inline constexpr std::uint32_t kMaxTextureSide = 16384;

struct RenderTarget {
  gpu::Texture texture;
  gpu::TextureView view;
  gpu::TextureFormat format = gpu::TextureFormat::Rgba16Float;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};

// Two targets of one size, both rgba32float, read and written in turn.
struct RenderTargetPair {
  RenderTarget a;
  RenderTarget b;
};

// The size policy of a texture: `label` names it in the error texts. A side of 0 counts as 1 for
// the device limit; the cap applies to the requested sides.
std::expected<void, std::string> check_texture_size(const gpu::Device& device,
                                                    const std::string& label, std::uint32_t width,
                                                    std::uint32_t height);

std::expected<RenderTarget, std::string> create_render_target(gpu::Device& device,
                                                              std::uint32_t width,
                                                              std::uint32_t height,
                                                              gpu::TextureFormat format);

// A creation failure is fatal: the sizes here come from the renderer itself.
RenderTarget create_render_target_or_fatal(gpu::Device& device, std::uint32_t width,
                                           std::uint32_t height, gpu::TextureFormat format);
RenderTargetPair create_render_target_pair(gpu::Device& device, std::uint32_t width,
                                           std::uint32_t height);
void drop_render_target_pair(RenderTargetPair& pair);

// Keeps the target when its size already matches, else replaces it; a failed replacement
// leaves the old target in place.
std::expected<void, std::string> ensure_render_target_size(RenderTarget& target,
                                                           gpu::Device& device, std::uint32_t width,
                                                           std::uint32_t height);

}  // namespace zelvik::core
