/*
 * Turns a generated display program and its binding plan into GPU objects. Uniform values are
 * packed into one zero-padded byte block, table values are expanded to half-float RGBA texels and
 * uploaded, and the resource layout and bind group take their binding numbers from the plan.
 * Layout, tables and bind group must come from the same plan, because tables are matched to slots
 * by position. Failures come back as OcioGpuError, with device errors wrapped by
 * ocio_device_error. No state is kept here; ensure_ocio_target replaces a target that the caller
 * owns.
 */
#include "gui/colour/ocio_resources.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/sim/mesh/half_float.hpp"

namespace zelvik::gui::colour {

namespace {

using K = OcioGpuError::Kind;

// Stores the low byte first whatever the host's byte order: 0x3F800000 becomes 00 00 80 3F. The
// caller must have checked that `at` + 4 lies within the vector.
void put_u32(std::vector<std::byte>& bytes, std::uint64_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = std::byte((value >> (8 * i)) & 0xFF);
}

// Copies the bit pattern instead of converting the number, so 1.0f gives 0x3F800000 and not 1.
// memcpy does this without breaking the aliasing rules.
std::uint32_t float_bits(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// Writes `count` 32-bit values from `value_at` at `offset`, `offset` + 4, ...
template <typename ValueAt>
std::expected<void, OcioGpuError> write_values(std::vector<std::byte>& bytes, std::uint64_t size,
                                               std::uint64_t offset, std::size_t count,
                                               ValueAt value_at) {
  // Values lie 4 bytes apart with no padding between them. With a count of 0 the loop does not
  // run, so even an offset beyond the buffer is accepted.
  for (std::size_t j = 0; j < count; ++j) {
    std::uint64_t step = 0, p = 0;
    // The last test keeps p + 4 in the range check below from wrapping round to a small number and
    // passing.
    if (__builtin_mul_overflow(std::uint64_t(j), std::uint64_t(4), &step) ||
        __builtin_add_overflow(offset, step, &p) || p > UINT64_MAX - 4) {
      return std::unexpected(OcioGpuError::of(K::UniformOffsetOverflow));
    }
    // Checked for each value, so the ones before the failing one are already written. Three values
    // at offset 12 need 24 bytes; in a 20-byte block those at 12 and 16 fit and the one at 20
    // fails.
    if (p + 4 > size) return std::unexpected(OcioGpuError::of(K::UniformOutOfRange, {}, p, size));
    put_u32(bytes, p, value_at(j));
  }
  return {};
}

gpu::TextureDimension slot_dimension(std::uint32_t dimension) {
  return dimension == 0   ? gpu::TextureDimension::D1
         : dimension == 1 ? gpu::TextureDimension::D2
                          : gpu::TextureDimension::D3;
}

}  // namespace

OcioGpuError ocio_device_error(const gpu::GpuError& error) {
  return OcioGpuError::of(K::Device, error.message);
}

// Starts from a zeroed block and writes each uniform at its own offset, so bytes that no uniform
// covers stay zero. The first failure drops the whole block. Where uniforms overlap, the later one
// in the list wins.
std::expected<std::optional<std::vector<std::byte>>, OcioGpuError> pack_ocio_uniforms(
    const OcioGpuProgram& program) {
  const std::uint64_t size = program.uniform_buffer_size;
  // An empty optional means the program has no block, which is different from an error. The
  // uniform list is not looked at in this case.
  if (size == 0) return std::optional<std::vector<std::byte>>{};
  // Has to come before the vector is made, so that a huge size is refused instead of allocated.
  if (size > kMaxOcioUniformBufferBytes) {
    return std::unexpected(
        OcioGpuError::of(K::UniformBufferTooLarge, {}, size, kMaxOcioUniformBufferBytes));
  }
  std::vector<std::byte> bytes(size, std::byte{0});
  for (const OcioUniform& uniform : program.uniforms) {
    const std::uint64_t at = uniform.buffer_offset;
    std::expected<void, OcioGpuError> written = std::visit(
        [&](const auto& value) -> std::expected<void, OcioGpuError> {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, OcioUniformDouble>) {
            // float_bits takes a float, so a value of higher precision is rounded to single
            // precision here.
            return write_values(bytes, size, at, 1,
                                [&](std::size_t) { return float_bits(value.value); });
          } else if constexpr (std::is_same_v<T, OcioUniformBool>) {
            // A flag takes a full 4 bytes, as the integer 0 or 1.
            return write_values(bytes, size, at, 1,
                                [&](std::size_t) { return value.value ? 1u : 0u; });
          } else if constexpr (std::is_same_v<T, OcioUniformFloat3>) {
            return write_values(bytes, size, at, 3,
                                [&](std::size_t j) { return float_bits(value.value[j]); });
          } else if constexpr (std::is_same_v<T, OcioUniformFloatVector>) {
            return write_values(bytes, size, at, value.values.size(),
                                [&](std::size_t j) { return float_bits(value.values[j]); });
          } else {
            // The remaining kind is converted by value and not through float_bits, so the shader
            // receives integers; a negative one keeps its two's complement form, -1 becoming
            // 0xFFFFFFFF.
            return write_values(bytes, size, at, value.values.size(),
                                [&](std::size_t j) { return std::uint32_t(value.values[j]); });
          }
        },
        uniform.value);
    if (!written) return std::unexpected(written.error());
  }
  // Padding comes last so that the range checks above use the program's own size: a uniform that
  // reaches into the padding is still an error. A size of 20 grows to 32 and 16 stays 16. The
  // largest permitted size is itself a multiple of 16, so padding cannot exceed it.
  bytes.resize((size + 15) / 16 * 16, std::byte{0});
  return std::optional<std::vector<std::byte>>(std::move(bytes));
}

// The result holds 4 halves per texel: six RGB values make two texels and 8 halves, while six
// single-channel values make six texels and 24 halves. Empty input gives an empty result.
std::expected<std::vector<std::uint16_t>, OcioGpuError> expand_ocio_lut_texels(
    std::span<const float> values, bool rgb) {
  const std::size_t channels = rgb ? 3 : 1;
  // Ensures that values[i + 1] and values[i + 2] exist for each RGB texel below. Seven RGB values
  // fail here; a single-channel table cannot.
  if (values.size() % channels != 0) {
    return std::unexpected(OcioGpuError::of(K::TextureValueCount, {}, values.size(), channels));
  }
  const std::uint16_t zero = core::float_to_half(0.0f);
  const std::uint16_t one = core::float_to_half(1.0f);
  std::vector<std::uint16_t> texels;
  texels.reserve(values.size() / channels * 4);
  for (std::size_t i = 0; i < values.size(); i += channels) {
    texels.push_back(core::float_to_half(values[i]));
    texels.push_back(rgb ? core::float_to_half(values[i + 1]) : zero);
    texels.push_back(rgb ? core::float_to_half(values[i + 2]) : zero);
    texels.push_back(one);
  }
  return texels;
}

gpu::FilterMode ocio_lut_filter(OcioInterpolation interpolation) {
  return interpolation == OcioInterpolation::Unknown || interpolation == OcioInterpolation::Nearest
             ? gpu::FilterMode::Nearest
             : gpu::FilterMode::Linear;
}

// One filter serves both magnification and minification. The address modes are not set, so the
// descriptor's defaults decide what happens outside the 0 to 1 range.
gpu::SamplerDescriptor ocio_sampler_descriptor(std::string label, gpu::FilterMode filter) {
  gpu::SamplerDescriptor desc;
  desc.label = std::move(label);
  desc.mag_filter = filter;
  desc.min_filter = filter;
  desc.mipmap_filter = gpu::FilterMode::Nearest;
  desc.lod_min_clamp = 0.0f;
  desc.lod_max_clamp = 32.0f;
  desc.max_anisotropy = 1;
  return desc;
}

// Checks the extent and the amount of data before it creates any GPU object, then creates the
// texture, fills it, and adds the view and sampler. `texels` counts halves, not texels, so its
// length is four times the number of places.
std::expected<OcioLutTexture, OcioGpuError> create_ocio_lut_texture(
    gpu::Device& device, gpu::Queue& queue, const std::string& label, gpu::Extent3D extent,
    gpu::TextureDimension dimension, OcioInterpolation interpolation,
    std::span<const std::uint16_t> texels) {
  if (extent.width == 0 || extent.height == 0 || extent.depth_or_array_layers == 0) {
    return std::unexpected(OcioGpuError::of(K::EmptyTextureExtent, label));
  }
  const gpu::Limits& limits = device.limits();
  // The limit depends on the dimension but is applied to all three sides, so unused sides should
  // be passed as 1.
  const std::uint32_t max = dimension == gpu::TextureDimension::D1 ? limits.max_texture_dimension_1d
                            : dimension == gpu::TextureDimension::D2
                                ? limits.max_texture_dimension_2d
                                : limits.max_texture_dimension_3d;
  if (extent.width > max || extent.height > max || extent.depth_or_array_layers > max) {
    // OcioGpuError::of takes only two numbers, so the depth and the limit are added afterwards.
    OcioGpuError e = OcioGpuError::of(K::TextureExtentLimit, label, extent.width, extent.height);
    e.c = extent.depth_or_array_layers;
    e.d = max;
    return std::unexpected(e);
  }
  // The extent is within the limits, so the texel count fits in 64 bits.
  const std::uint64_t count =
      std::uint64_t(extent.width) * extent.height * extent.depth_or_array_layers;
  // A 1-D table whose record names more rows keeps its first row only.
  if (texels.size() < count * 4) {
    return std::unexpected(OcioGpuError::of(
        K::Device,
        fmt::format("texture '{}' has {} texels for {} places", label, texels.size() / 4, count)));
  }
  // The upload must match the extent exactly. A table 4 wide and 1 high uses 16 halves; if 32 were
  // given, the last 16 are dropped.
  texels = texels.first(count * 4);
  gpu::TextureDescriptor desc;
  desc.label = label;
  desc.size = extent;
  desc.dimension = dimension;
  desc.format = gpu::TextureFormat::Rgba16Float;
  // CopyDst is needed by the write_texture call below, and TextureBinding lets the shader sample
  // the result.
  desc.usage = gpu::TextureUsage::TextureBinding | gpu::TextureUsage::CopyDst;
  auto texture = device.create_texture(desc);
  if (!texture) return std::unexpected(ocio_device_error(texture.error()));
  gpu::TextureDataLayout layout;
  // A texel is four 2-byte halves, hence 8 bytes: a row of 33 texels takes 264.
  layout.bytes_per_row = extent.width * 8;
  layout.rows_per_image = extent.height;
  queue.write_texture({*texture, 0, {}}, std::as_bytes(texels), layout, extent);
  auto view = texture->create_view({label});
  if (!view) return std::unexpected(ocio_device_error(view.error()));
  auto sampler =
      device.create_sampler(ocio_sampler_descriptor(label, ocio_lut_filter(interpolation)));
  if (!sampler) return std::unexpected(ocio_device_error(sampler.error()));
  return OcioLutTexture{*sampler, *texture, *view};
}

// Returns one table per slot in slot order, which create_ocio_resource_bind_group relies on when
// it pairs them by index. A failure on one table discards those already made.
std::expected<std::vector<OcioLutTexture>, OcioGpuError> create_ocio_luts(
    gpu::Device& device, gpu::Queue& queue, const std::vector<OcioResourceSlot>& slots,
    const OcioGpuProgram& program) {
  std::vector<OcioLutTexture> luts;
  for (const OcioResourceSlot& slot : slots) {
    // Starts as an error so that no empty OcioLutTexture has to be made; both branches below
    // assign it.
    std::expected<OcioLutTexture, OcioGpuError> lut = std::unexpected(OcioGpuError{});
    if (slot.kind == OcioResourceSlot::Kind::Lut) {
      const OcioTexture& t = program.textures.at(slot.index);
      auto texels = expand_ocio_lut_texels(t.values, t.rgb);
      if (!texels) return std::unexpected(texels.error());
      // A table that is not 2-D gets height 1 whatever height its record gives, and the surplus
      // texels are cut off during creation.
      lut = create_ocio_lut_texture(device, queue, t.name, {t.width, t.two_d ? t.height : 1u, 1u},
                                    t.two_d ? gpu::TextureDimension::D2 : gpu::TextureDimension::D1,
                                    t.interpolation, *texels);
    } else {
      const OcioTexture3d& t = program.textures_3d.at(slot.index);
      // 3-D tables are taken as RGB and as cubes with a single edge length. An edge of 33 needs 33
      // * 33 * 33 = 35937 texels, or 107811 floats.
      auto texels = expand_ocio_lut_texels(t.values, true);
      if (!texels) return std::unexpected(texels.error());
      lut = create_ocio_lut_texture(device, queue, t.name,
                                    {t.edge_length, t.edge_length, t.edge_length},
                                    gpu::TextureDimension::D3, t.interpolation, *texels);
    }
    if (!lut) return std::unexpected(lut.error());
    luts.push_back(std::move(*lut));
  }
  return luts;
}

// Its binding numbers are fixed, unlike those of the resource group, which come from the plan.
std::expected<gpu::BindGroupLayout, OcioGpuError> create_ocio_source_layout(gpu::Device& device) {
  gpu::BindGroupLayoutDescriptor desc;
  desc.label = "ocio_source_bind_group_layout";
  desc.entries.push_back({0, gpu::ShaderStage::Fragment, gpu::TextureBindingLayout{}});
  desc.entries.push_back({1, gpu::ShaderStage::Fragment, gpu::SamplerBindingLayout{}});
  auto layout = device.create_bind_group_layout(desc);
  if (!layout) return std::unexpected(ocio_device_error(layout.error()));
  return *layout;
}

// Declares the same binding numbers that create_ocio_resource_bind_group later fills, so both need
// the same plan. A plan with neither a uniform block nor slots still gives a layout, with no
// entries.
std::expected<gpu::BindGroupLayout, OcioGpuError> create_ocio_resource_layout(
    gpu::Device& device, const OcioBindingPlan& plan) {
  gpu::BindGroupLayoutDescriptor desc;
  desc.label = "ocio_resource_bind_group_layout";
  if (plan.has_uniform_buffer) {
    desc.entries.push_back({plan.uniform_binding, gpu::ShaderStage::Fragment,
                            gpu::BufferBindingLayout{gpu::BufferBindingType::Uniform, false,
                                                     plan.uniform_buffer_size}});
  }
  for (const OcioResourceSlot& slot : plan.slots) {
    // The declared dimension must agree with the texture made for the slot: a 3-D table cannot be
    // bound where a 2-D one is declared.
    desc.entries.push_back(
        {slot.texture_binding, gpu::ShaderStage::Fragment,
         gpu::TextureBindingLayout{gpu::TextureSampleType::Float, slot_dimension(slot.dimension)}});
    desc.entries.push_back(
        {slot.sampler_binding, gpu::ShaderStage::Fragment, gpu::SamplerBindingLayout{}});
  }
  // Entries were added as the uniform block followed by texture and sampler pairs, which need not
  // be in ascending binding order.
  std::sort(desc.entries.begin(), desc.entries.end(),
            [](const auto& a, const auto& b) { return a.binding < b.binding; });
  auto layout = device.create_bind_group_layout(desc);
  if (!layout) return std::unexpected(ocio_device_error(layout.error()));
  return *layout;
}

std::expected<gpu::BindGroup, OcioGpuError> create_ocio_resource_bind_group(
    gpu::Device& device, const gpu::BindGroupLayout& layout, const OcioBindingPlan& plan,
    const std::optional<gpu::Buffer>& uniform_buffer, const std::vector<OcioLutTexture>& luts) {
  std::vector<gpu::BindGroupEntry> entries;
  // The buffer is bound only if the plan declares a block and the caller supplies one.
  if (plan.has_uniform_buffer && uniform_buffer) {
    entries.push_back({plan.uniform_binding, gpu::BufferBinding{*uniform_buffer}});
  }
  // Keeps the indexing in range if the two lists differ in length; matching lengths are needed to
  // fill each declared slot.
  const std::size_t n = std::min(luts.size(), plan.slots.size());
  for (std::size_t i = 0; i < n; ++i) {
    entries.push_back({plan.slots[i].texture_binding, luts[i].view});
    entries.push_back({plan.slots[i].sampler_binding, luts[i].sampler});
  }
  // In binding order; the handles are moved once, by index.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions rather than entries: bindings 3, 1, 2 give the order 1, 2, 0. The loop below
  // then empties `entries`, which must not be read afterwards.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return entries[a].binding < entries[b].binding; });
  gpu::BindGroupDescriptor desc;
  desc.label = "ocio_resource_bind_group";
  desc.layout = layout;
  for (std::size_t i : order) desc.entries.push_back(std::move(entries[i]));
  auto group = device.create_bind_group(desc);
  if (!group) return std::unexpected(ocio_device_error(group.error()));
  return *group;
}

// Keeps the present target when the size is unchanged. Otherwise the slot gets a new texture and
// view, so bind groups made from the old view must be made again to see the new image.
std::expected<void, OcioGpuError> ensure_ocio_target(gpu::Device& device,
                                                     std::optional<OcioRenderTarget>& slot,
                                                     std::uint32_t width, std::uint32_t height,
                                                     const std::string& label) {
  // Raised before the comparison, because the slot stores the raised size: a repeated request for
  // 0x720 finds the 1x720 target and keeps it.
  width = std::max(width, 1u);
  height = std::max(height, 1u);
  if (slot && slot->width == width && slot->height == height) return {};
  gpu::TextureDescriptor desc;
  desc.label = label;
  desc.size = {width, height, 1};
  desc.format = gpu::TextureFormat::Rgba16Float;
  // The target is drawn into, then sampled by a later pass or copied out, and each use needs its
  // own flag.
  desc.usage = gpu::TextureUsage::RenderAttachment | gpu::TextureUsage::TextureBinding |
               gpu::TextureUsage::CopySrc;
  auto texture = device.create_texture(desc);
  if (!texture) return std::unexpected(ocio_device_error(texture.error()));
  auto view = texture->create_view({label});
  if (!view) return std::unexpected(ocio_device_error(view.error()));
  // Assigned only once both texture and view exist, so a failure leaves the previous target in
  // place.
  slot = OcioRenderTarget{*texture, *view, width, height};
  return {};
}

}  // namespace zelvik::gui::colour
