#pragma once
// The dirt-map, iris and barrel textures of a request, kept in the renderer's slots and
// uploaded only when they change; and the built-in default barrel image.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/host_texture.hpp"
#include "core/render/render_pipelines.hpp"

namespace zelvik::core {

struct TextureSource {
  std::span<const std::byte> bytes;  // RGBA binary16 rows, tightly packed
  std::vector<std::byte> owned;      // holds the bytes when they are not kept elsewhere
  std::string name;
  HostTextureMapping mapping;
  gpu::TextureFormat format = gpu::TextureFormat::Rgba16Float;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The decoded default barrel image: RGBA binary16 bytes and its size.
struct DefaultBarrelImage {
  std::vector<std::byte> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

std::vector<std::uint16_t> convert_to_half_floats(std::span<const float> values);

std::expected<TextureSource, std::string> host_texture_source(const HostTexture& texture,
                                                              const std::string& name,
                                                              const gpu::Device& device);

// Changed is true when the ghost-draw bind group was rebuilt.
std::expected<bool, std::string> upload_texture(RenderPipelines& r, std::size_t slot,
                                                gpu::Device& device, gpu::Queue& queue,
                                                const TextureSource& source);
void clear_input_texture(RenderPipelines& r, std::size_t slot, gpu::Device& device,
                         gpu::Queue& queue);

std::expected<void, std::string> create_dirtmap_texture(RenderPipelines& r, gpu::Device& device,
                                                        gpu::Queue& queue,
                                                        const std::optional<HostTexture>& texture);
std::expected<void, std::string> create_iris_texture(RenderPipelines& r, gpu::Device& device,
                                                     gpu::Queue& queue,
                                                     const std::optional<HostTexture>& texture);
std::expected<void, std::string> create_barrel_texture(RenderPipelines& r, gpu::Device& device,
                                                       gpu::Queue& queue, bool use_default,
                                                       const HostTexture* texture);

// Decoded once per process; later calls return the same result, success or failure.
const std::expected<DefaultBarrelImage, std::string>& load_image_texture();

// Decodes an embedded image (JPEG) into RGBA binary16.
std::expected<DefaultBarrelImage, std::string> decode_image_texture(
    std::span<const std::uint8_t> data);

TextureSettings texture_settings(const RenderPipelines& r);
// Rewrites the texture settings and rebuilds the ghost-draw bind group from the slots.
void create_ghost_draw_bind_group(RenderPipelines& r, gpu::Device& device, gpu::Queue& queue);

}  // namespace zelvik::core
