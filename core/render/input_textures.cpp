/*
 * Turns the host's float images and the embedded JPEG into RGBA half-float texels and keeps them
 * in the three slots of r.input_textures. A host image passes through host_texture_source, which
 * checks and converts it, then through upload_texture, which compares it with the bytes kept in
 * its slot and skips, rewrites or replaces the texture. A change to a slot ends in
 * create_ghost_draw_bind_group, which rewrites the texture settings and binds the new views. Bad
 * input and failed texture creation come back as error strings and leave the slot as it was; an
 * unusable texel size or a failed bind group is fatal.
 */
#include "core/render/input_textures.hpp"

#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <turbojpeg.h>

#include "assets/barrel/default_barrel.hpp"
#include "core/sim/fatal.hpp"
#include "core/sim/mesh/half_float.hpp"

namespace zelvik::core {
namespace {

// Decoded images may not need more than this much memory.
constexpr std::uint64_t kDecodeLimitBytes = 512ull << 20;

// The name appears in error messages and becomes the texture's label. A slot that is neither of
// the first two counts as the barrel.
const char* slot_name(std::size_t slot) {
  return slot == kDirtMapSlot ? "dirtmap" : slot == kIrisSlot ? "iris" : "barrel";
}

// An empty name drops the prefix, so the message does not start with a stray space.
std::unexpected<std::string> upload_error(const std::string& name, const std::string& detail) {
  if (name.empty()) return std::unexpected(fmt::format("texture upload {}", detail));
  return std::unexpected(fmt::format("{} texture upload {}", name, detail));
}

// This order, scale before offset, is also the one texture_settings stores for the GPU, so both
// uses must change together.
std::array<float, 4> mapping_values(const HostTextureMapping& m) {
  return {m.scale_x, m.scale_y, m.offset_x, m.offset_y};
}

// Value by value, so a NaN never compares equal and is always treated as a change.
bool same_mapping(const HostTextureMapping& a, const HostTextureMapping& b) {
  const auto x = mapping_values(a), y = mapping_values(b);
  for (int i = 0; i < 4; ++i) {
    if (!(x[i] == y[i])) return false;
  }
  return true;
}

// Rows are sent without padding: an RGBA half-float image 100 pixels wide has 800 bytes per row.
void write_texels(gpu::Queue& queue, const gpu::Texture& texture, std::span<const std::byte> bytes,
                  std::uint32_t w, std::uint32_t h, std::uint32_t texel) {
  queue.write_texture({texture}, bytes, {0, w * texel, h}, {w, h, 1});
}

// An absent texture empties the slot and counts as success. The flag from upload_texture, which
// tells whether the bind group was rebuilt, is dropped here.
std::expected<void, std::string> upload_host_texture(RenderPipelines& r, std::size_t slot,
                                                     gpu::Device& device, gpu::Queue& queue,
                                                     const std::optional<HostTexture>& texture) {
  if (!texture) {
    clear_input_texture(r, slot, device, queue);
    return {};
  }
  auto source = host_texture_source(*texture, slot_name(slot), device);
  if (!source) return std::unexpected(source.error());
  // The source only has to live until this call returns, because the slot keeps its own copy of
  // the bytes.
  auto uploaded = upload_texture(r, slot, device, queue, *source);
  if (!uploaded) return std::unexpected(uploaded.error());
  return {};
}

}  // namespace

std::vector<std::uint16_t> convert_to_half_floats(std::span<const float> values) {
  std::vector<std::uint16_t> out;
  out.reserve(values.size());
  for (float v : values) out.push_back(float_to_half(v));
  return out;
}

// The checks run from cheap to costly, so the conversion and its allocations start only once the
// size and float count are known to fit.
std::expected<TextureSource, std::string> host_texture_source(const HostTexture& texture,
                                                              const std::string& name,
                                                              const gpu::Device& device) {
  const std::uint32_t w = texture.width, h = texture.height;
  // Zero sides are refused here because upload_texture would otherwise raise them to 1.
  if (w == 0 || h == 0)
    return std::unexpected(fmt::format("{} texture has empty dimensions", name));
  if (w > kMaxTextureSide || h > kMaxTextureSide) {
    return std::unexpected(fmt::format("{} texture requires {}x{}, but Zelvik is capped at {}x{}",
                                       name, w, h, kMaxTextureSide, kMaxTextureSide));
  }
  const std::uint32_t m = device.limits().max_texture_dimension_2d;
  if (w > m || h > m) {
    return std::unexpected(fmt::format(
        "{} texture requires {}x{}, but this GPU device is limited to {}x{}", name, w, h, m, m));
  }
  // The count is in floats, four per pixel: a 2x2 image must bring exactly 16.
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(std::uint64_t{w}, std::uint64_t{h}, &expected) ||
      __builtin_mul_overflow(expected, std::uint64_t{4}, &expected)) {
    return std::unexpected(fmt::format("{} texture dimensions overflow", name));
  }
  if (texture.pixels.size() != expected) {
    return std::unexpected(fmt::format("{} texture has {} floats, expected {}", name,
                                       texture.pixels.size(), expected));
  }
  TextureSource source;
  const std::vector<std::uint16_t> halves = convert_to_half_floats(texture.pixels);
  // Two bytes per half: the 16 floats of a 2x2 image become 32 bytes, the length upload_texture
  // expects for 2 * 8 * 2.
  source.owned.resize(halves.size() * 2);
  std::memcpy(source.owned.data(), halves.data(), source.owned.size());
  // The span points into this object's own vector. Moving the source keeps the vector's storage
  // and the span valid, but a copy's span would still refer to the storage of the object it was
  // copied from.
  source.bytes = source.owned;
  source.name = name;
  source.mapping = texture.mapping.value_or(HostTextureMapping{});
  source.format = gpu::TextureFormat::Rgba16Float;
  source.width = w;
  source.height = h;
  return source;
}

// Each check, and the creation of a replacement texture, comes before the slot is modified, so an
// error return keeps the previous texture bound and its saved bytes in step with it.
std::expected<bool, std::string> upload_texture(RenderPipelines& r, std::size_t slot,
                                                gpu::Device& device, gpu::Queue& queue,
                                                const TextureSource& source) {
  const std::uint32_t texel = gpu::block_copy_size(source.format);
  // Row length and expected size are both multiples of the texel size, so a format without one
  // cannot be uploaded at all.
  if (texel == 0) fatal("render textures must have a fixed block copy size");
  // A zero side counts as 1, so a 0x0 source must still bring the bytes of one texel, 8 for
  // Rgba16Float.
  const std::uint32_t w = std::max(source.width, 1u), h = std::max(source.height, 1u);
  std::uint64_t expected = 0;
  if (__builtin_mul_overflow(std::uint64_t{w}, std::uint64_t{texel}, &expected) ||
      __builtin_mul_overflow(expected, std::uint64_t{h}, &expected)) {
    return upload_error(source.name, "byte length overflow");
  }
  // An exact match is required, as the queue write reads h full rows from this span.
  if (source.bytes.size() != expected) {
    return upload_error(source.name,
                        fmt::format("has {} bytes, expected {}", source.bytes.size(), expected));
  }
  if (w > kMaxTextureSide || h > kMaxTextureSide) {
    return upload_error(source.name, fmt::format("requires {}x{}, but Zelvik is capped at {}x{}", w,
                                                 h, kMaxTextureSide, kMaxTextureSide));
  }
  const std::uint32_t m = device.limits().max_texture_dimension_2d;
  if (w > m || h > m) {
    return upload_error(
        source.name,
        fmt::format("requires {}x{}, but this GPU device is limited to {}x{}", w, h, m, m));
  }

  // Makes the texture and its view but leaves bytes and mapping to the caller. The result is a
  // separate slot value, so a failure here does not disturb the current one.
  const auto new_texture = [&]() -> std::expected<InputTextureSlot, std::string> {
    auto texture =
        device.create_texture({source.name,
                               {w, h, 1},
                               1,
                               1,
                               gpu::TextureDimension::D2,
                               source.format,
                               gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst});
    if (!texture) return upload_error(source.name, texture.error().message);
    auto view = texture->create_view();
    if (!view) return upload_error(source.name, view.error().message);
    InputTextureSlot s;
    s.texture = *texture;
    s.view = *view;
    s.format = source.format;
    s.width = w;
    s.height = h;
    return s;
  };

  std::optional<InputTextureSlot>& current = r.input_textures[slot];
  bool written = false;
  // With nothing to compare against, the first upload of a slot writes the texels and rebuilds the
  // bind group unconditionally.
  if (!current) {
    auto created = new_texture();
    if (!created) return std::unexpected(created.error());
    write_texels(queue, created->texture, source.bytes, w, h, texel);
    created->bytes.assign(source.bytes.begin(), source.bytes.end());
    created->mapping = source.mapping;
    current = std::move(*created);
    create_ghost_draw_bind_group(r, device, queue);
    return true;
  }
  const bool same_shape =
      current->width == w && current->height == h && current->format == source.format;
  // The kept bytes stand in for the texture's content, which spares a GPU upload when a request
  // repeats an image. The sizes are compared first so that memcmp stays within both buffers.
  if (same_shape && current->bytes.size() == source.bytes.size() &&
      std::memcmp(current->bytes.data(), source.bytes.data(), source.bytes.size()) == 0) {
    written = false;
  } else if (same_shape) {
    // With the same size and format the texture and view are reused; the saved bytes must be
    // replaced along with the texels, or the next comparison would be made against old content.
    write_texels(queue, current->texture, source.bytes, w, h, texel);
    current->bytes.assign(source.bytes.begin(), source.bytes.end());
    written = true;
  } else {
    // A texture's size and format are fixed at creation, so a new shape needs a new texture, and
    // the bind group must then pick up its view.
    auto created = new_texture();
    if (!created) return std::unexpected(created.error());
    write_texels(queue, created->texture, source.bytes, w, h, texel);
    created->bytes.assign(source.bytes.begin(), source.bytes.end());
    // Carries the old mapping over so that the comparison below sees the slot's previous mapping
    // in this branch too.
    created->mapping = current->mapping;
    current = std::move(*created);
    written = true;
  }
  // Must be compared before the next line overwrites the old value. A new mapping alone needs no
  // texel write, but the settings buffer has to be rewritten, which the bind group rebuild does.
  const bool mapping_changed = !same_mapping(current->mapping, source.mapping);
  current->mapping = source.mapping;
  if (written || mapping_changed) {
    create_ghost_draw_bind_group(r, device, queue);
    return true;
  }
  return false;
}

// Clearing an empty slot returns early and avoids a needless rebuild. Otherwise the rebuild drops
// the slot's flag and binds the fallback view in its place.
void clear_input_texture(RenderPipelines& r, std::size_t slot, gpu::Device& device,
                         gpu::Queue& queue) {
  if (!r.input_textures[slot]) return;
  r.input_textures[slot].reset();
  create_ghost_draw_bind_group(r, device, queue);
}

std::expected<void, std::string> create_dirtmap_texture(RenderPipelines& r, gpu::Device& device,
                                                        gpu::Queue& queue,
                                                        const std::optional<HostTexture>& texture) {
  return upload_host_texture(r, kDirtMapSlot, device, queue, texture);
}

std::expected<void, std::string> create_iris_texture(RenderPipelines& r, gpu::Device& device,
                                                     gpu::Queue& queue,
                                                     const std::optional<HostTexture>& texture) {
  return upload_host_texture(r, kIrisSlot, device, queue, texture);
}

// With use_default the texture argument is ignored. Without it a null pointer is an error, whereas
// a missing dirt map or iris clears its slot.
std::expected<void, std::string> create_barrel_texture(RenderPipelines& r, gpu::Device& device,
                                                       gpu::Queue& queue, bool use_default,
                                                       const HostTexture* texture) {
  if (!use_default) {
    if (texture == nullptr) return std::unexpected(std::string("barrel texture is missing"));
    return upload_host_texture(r, kBarrelSlot, device, queue, *texture);
  }
  const auto& image = load_image_texture();
  if (!image) return std::unexpected(image.error());
  // The format and mapping keep their defaults; Rgba16Float matches the eight bytes per pixel the
  // decoder writes.
  TextureSource source;
  source.bytes = image->bytes;  // read where the one-time result keeps them
  source.name = "default_barrel";
  source.width = image->width;
  source.height = image->height;
  auto uploaded = upload_texture(r, kBarrelSlot, device, queue, source);
  if (!uploaded) return std::unexpected(uploaded.error());
  return {};
}

std::expected<DefaultBarrelImage, std::string> decode_image_texture(
    std::span<const std::uint8_t> data) {
  const auto failed = [](const std::string& why) {
    return std::unexpected(fmt::format("default barrel texture could not be decoded: {}", why));
  };
  // The length test comes first so the three signature bytes can be read from a short span.
  if (data.size() < 3 || data[0] != 0xFF || data[1] != 0xD8 || data[2] != 0xFF) {
    return failed("the image format is not recognised");
  }
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) return failed("the JPEG decoder could not be started");
  // Releases the decoder on every later return. The error text is copied into a string before this
  // runs, so it outlives the handle.
  struct Closer {
    tjhandle h;
    ~Closer() { tjDestroy(h); }
  } closer{handle};
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle, data.data(), static_cast<unsigned long>(data.size()), &width,
                          &height, &subsampling, &colorspace) != 0) {
    return failed(tjGetErrorStr2(handle));
  }
  // The signs are tested before the casts, since a negative side would become a huge unsigned one.
  // The limit applies to the 3-byte RGB buffer: 13000x13000 needs 507,000,000 bytes and passes,
  // 14000x14000 needs 588,000,000 and fails.
  if (width <= 0 || height <= 0 ||
      std::uint64_t(width) * std::uint64_t(height) * 3 > kDecodeLimitBytes) {
    return failed(fmt::format("an image of {}x{} exceeds the decoding limit", width, height));
  }
  std::vector<unsigned char> rgb(std::size_t(width) * std::size_t(height) * 3);
  // The 0 after the width is the pitch and means tightly packed rows, which the i * 3 indexing
  // below relies on.
  if (tjDecompress2(handle, data.data(), static_cast<unsigned long>(data.size()), rgb.data(), width,
                    0, height, TJPF_RGB, 0) != 0) {
    return failed(tjGetErrorStr2(handle));
  }
  DefaultBarrelImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.bytes.resize(std::size_t(width) * std::size_t(height) * 8);
  const std::uint16_t one = float_to_half(1.0f);
  for (std::size_t i = 0; i < std::size_t(width) * std::size_t(height); ++i) {
    // Maps 0..255 to 0..1, so 51 becomes 0.2 and 255 becomes 1, with no transfer curve applied.
    // JPEG carries no alpha, so it is set to 1.
    const std::uint16_t texel[4] = {float_to_half(rgb[i * 3] / 255.0f),
                                    float_to_half(rgb[i * 3 + 1] / 255.0f),
                                    float_to_half(rgb[i * 3 + 2] / 255.0f), one};
    std::memcpy(image.bytes.data() + i * 8, texel, 8);
  }
  return image;
}

const std::expected<DefaultBarrelImage, std::string>& load_image_texture() {
  // A function-local static is initialised once even when threads race to it, and it lives until
  // the process ends, so create_barrel_texture can point a span at its bytes.
  static const std::expected<DefaultBarrelImage, std::string> image =
      decode_image_texture(assets::default_barrel_jpeg());
  return image;
}

// Both tables are indexed by slot number, so their order must follow the slot constants. An empty
// slot leaves its flag unset and its mapping at the default.
TextureSettings texture_settings(const RenderPipelines& r) {
  TextureSettings s;
  const std::uint32_t bits[3] = {kTextureFlagDirtMap, kTextureFlagIris, kTextureFlagBarrel};
  std::array<float, 4>* mappings[3] = {&s.dirt_map_mapping, &s.iris_mapping, &s.barrel_mapping};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!r.input_textures[i]) continue;
    s.flags |= bits[i];
    *mappings[i] = mapping_values(r.input_textures[i]->mapping);
  }
  return s;
}

// A bind group holds the views it was created with, so this must run after any slot gains, loses
// or replaces its texture. The settings are written in the same call to keep the flags in step
// with the bound views.
void create_ghost_draw_bind_group(RenderPipelines& r, gpu::Device& device, gpu::Queue& queue) {
  const TextureSettings settings = texture_settings(r);
  queue.write_buffer(r.texture_settings_buffer, 0, record_bytes(settings));
  // The layout needs a view at each texture binding, so empty slots get the fallback; their unset
  // flags mark them as unused.
  const auto view = [&](std::size_t slot) {
    return r.input_textures[slot] ? r.input_textures[slot]->view : r.fallback_view;
  };
  auto group = device.create_bind_group({"zelvik_ghost_draw",
                                         r.ghost_draw_layout,
                                         {{0, gpu::BufferBinding{r.draw_settings_buffer}},
                                          {1, gpu::BufferBinding{r.ghost_tweaks_buffer, 0, 128}},
                                          {2, gpu::BufferBinding{r.iris_settings_buffer}},
                                          {3, gpu::BufferBinding{r.texture_settings_buffer}},
                                          {4, r.repeat_sampler},
                                          {5, r.clamp_sampler},
                                          {6, view(kDirtMapSlot)},
                                          {7, view(kIrisSlot)},
                                          {8, view(kBarrelSlot)}}});
  if (!group) fatal(fmt::format("ghost-draw bind group: {}", group.error().message));
  r.ghost_draw_bind_group = *group;
}

}  // namespace zelvik::core
