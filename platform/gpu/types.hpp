// Plain value types shared by the whole GPU layer: flags, formats, extents, limits and errors.
// Names follow WebGPU so renderer code reads like its design notes.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace zelvik::gpu {

// Bit-set operators for the flag enums below.
#define ZELVIK_GPU_FLAGS(E)                                                \
  constexpr E operator|(E a, E b) {                                        \
    return E(std::underlying_type_t<E>(a) | std::underlying_type_t<E>(b)); \
  }                                                                        \
  constexpr E operator&(E a, E b) {                                        \
    return E(std::underlying_type_t<E>(a) & std::underlying_type_t<E>(b)); \
  }                                                                        \
  constexpr E& operator|=(E& a, E b) {                                     \
    return a = a | b;                                                      \
  }                                                                        \
  /* True when every bit of `bits` is set in `flags`. */                   \
  constexpr bool contains(E flags, E bits) {                               \
    return (flags & bits) == bits;                                         \
  }                                                                        \
  constexpr bool any(E flags) {                                            \
    return std::underlying_type_t<E>(flags) != 0;                          \
  }

enum class BufferUsage : uint32_t {
  None = 0,
  MapRead = 1u << 0,
  MapWrite = 1u << 1,
  CopySrc = 1u << 2,
  CopyDst = 1u << 3,
  Index = 1u << 4,
  Vertex = 1u << 5,
  Uniform = 1u << 6,
  Storage = 1u << 7,
  Indirect = 1u << 8,
  // Shaders reach the buffer through its device address (Buffer::device_address) rather than a
  // binding, so no binding's size limit applies; only on devices that support it
  // (Device::supports_buffer_addresses).
  ShaderAddress = 1u << 9,
};
ZELVIK_GPU_FLAGS(BufferUsage)

enum class TextureUsage : uint32_t {
  None = 0,
  CopySrc = 1u << 0,
  CopyDst = 1u << 1,
  TextureBinding = 1u << 2,
  StorageBinding = 1u << 3,
  RenderAttachment = 1u << 4,
};
ZELVIK_GPU_FLAGS(TextureUsage)

enum class ShaderStage : uint32_t {
  None = 0,
  Vertex = 1u << 0,
  Fragment = 1u << 1,
  Compute = 1u << 2,
};
ZELVIK_GPU_FLAGS(ShaderStage)

enum class ColorWrite : uint32_t {
  None = 0,
  Red = 1u << 0,
  Green = 1u << 1,
  Blue = 1u << 2,
  Alpha = 1u << 3,
  All = 0xF,
};
ZELVIK_GPU_FLAGS(ColorWrite)

#undef ZELVIK_GPU_FLAGS

// The bgra8 formats are those window surfaces offer; they serve as render targets and copy
// sources like rgba8unorm.
enum class TextureFormat : uint32_t {
  Rgba8Unorm,
  Rgba16Float,
  Rgba32Float,
  Bgra8Unorm,
  Bgra8UnormSrgb,
  // One 32-bit unsigned integer channel: render target and copy source only (ids, not colour).
  R32Uint,
};

// What a device may do beyond what every device of the layer does.
struct Features {
  bool float32_blendable = false;   // rgba32float colour targets accept a blend state
  bool float32_filterable = false;  // filtering samplers may read rgba32float
  bool operator==(const Features&) const = default;
};

// Bytes of one texel, the unit of copy layouts.
uint32_t block_copy_size(TextureFormat format);
// Whether a filtering sampler may read the format on a device with `features` (with none,
// rgba32float is never filtered).
bool is_filterable(TextureFormat format, const Features& features = {});
// Whether the format accepts a blend state as a colour target on a device with `features`.
bool is_blendable(TextureFormat format, const Features& features = {});
const char* format_name(TextureFormat format);

inline constexpr uint64_t WHOLE_SIZE = ~uint64_t{0};
// Row pitch that encoder copies between textures and buffers must be a multiple of.
inline constexpr uint32_t COPY_BYTES_PER_ROW_ALIGNMENT = 256;
// Buffer offsets and sizes of copies, clears and queue writes must be multiples of this.
inline constexpr uint64_t COPY_BUFFER_ALIGNMENT = 4;

struct Extent3D {
  uint32_t width = 1;
  uint32_t height = 1;
  uint32_t depth_or_array_layers = 1;
  bool operator==(const Extent3D&) const = default;
};

struct Origin3D {
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t z = 0;
};

struct Color {
  double r = 0.0;
  double g = 0.0;
  double b = 0.0;
  double a = 0.0;
};

enum class ErrorKind { Validation, OutOfMemory, Internal, DeviceLost };
const char* error_kind_name(ErrorKind kind);

// Every failure of the layer: what went wrong, as a sentence naming the object's label.
struct GpuError {
  ErrorKind kind = ErrorKind::Validation;
  std::string message = {};
};

enum class DeviceType { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };
enum class Backend { Vulkan };
const char* device_type_name(DeviceType type);
const char* backend_name(Backend backend);

// Device limits with WebGPU's names. `defaults()` is WebGPU's default set; a device request
// names the limits it needs and the device then reports and enforces exactly those.
struct Limits {
  uint32_t max_texture_dimension_1d = 8192;
  uint32_t max_texture_dimension_2d = 8192;
  uint32_t max_texture_dimension_3d = 2048;
  uint32_t max_texture_array_layers = 256;
  uint32_t max_bind_groups = 4;
  uint32_t max_bindings_per_bind_group = 1000;
  uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 8;
  uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 4;
  uint32_t max_sampled_textures_per_shader_stage = 16;
  uint32_t max_samplers_per_shader_stage = 16;
  uint32_t max_storage_buffers_per_shader_stage = 8;
  uint32_t max_storage_textures_per_shader_stage = 4;
  uint32_t max_uniform_buffers_per_shader_stage = 12;
  uint64_t max_uniform_buffer_binding_size = 65536;
  uint64_t max_storage_buffer_binding_size = 134217728;
  // 0 is accepted on a device request so callers can act out drivers that report it; the
  // device then enforces the adapter's own alignment and reports that value in its limits.
  uint32_t min_uniform_buffer_offset_alignment = 256;
  uint32_t min_storage_buffer_offset_alignment = 256;
  uint32_t max_vertex_buffers = 8;
  uint64_t max_buffer_size = 268435456;
  uint32_t max_vertex_attributes = 16;
  uint32_t max_vertex_buffer_array_stride = 2048;
  uint32_t max_color_attachments = 8;
  uint32_t max_color_attachment_bytes_per_sample = 32;
  uint32_t max_compute_workgroup_storage_size = 16384;
  uint32_t max_compute_invocations_per_workgroup = 256;
  uint32_t max_compute_workgroup_size_x = 256;
  uint32_t max_compute_workgroup_size_y = 256;
  uint32_t max_compute_workgroup_size_z = 64;
  uint32_t max_compute_workgroups_per_dimension = 65535;

  static Limits defaults() { return {}; }
  bool operator==(const Limits&) const = default;
};

}  // namespace zelvik::gpu
