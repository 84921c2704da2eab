/*
 * Maps the layer's enums to byte sizes, capabilities, display names and Vulkan formats, and turns
 * VkResult codes into GpuError values. The functions keep no state, so they can be called in any
 * order. The switches have no default case, which lets a compiler warn when a new enumerator is
 * left out; a value outside the enum falls through to 0, "?" or VK_FORMAT_UNDEFINED. The instance
 * code relies on these tables when it probes an adapter's formats and words its errors.
 */
#include <fmt/format.h>

#include "platform/gpu/src/internal.hpp"

namespace zelvik::gpu {

// Bytes per texel: channel count times channel width, so Rgba16Float gives 4 * 2 = 8 and a tightly
// packed row of 256 such texels takes 2048 bytes. A result of 0 means an unknown format, so test
// it before dividing by it.
uint32_t block_copy_size(TextureFormat format) {
  switch (format) {
    case TextureFormat::Rgba8Unorm:
      return 4;
    case TextureFormat::Rgba16Float:
      return 8;
    case TextureFormat::Rgba32Float:
      return 16;
    case TextureFormat::Bgra8Unorm:
      return 4;
    case TextureFormat::Bgra8UnormSrgb:
      return 4;
    case TextureFormat::R32Uint:
      return 4;
  }
  return 0;
}

// R32Uint is refused whatever the features say, because integer texels cannot be linearly
// filtered. Rgba32Float depends on the feature flag, and the remaining formats pass.
bool is_filterable(TextureFormat format, const Features& features) {
  if (format == TextureFormat::R32Uint) return false;
  return format != TextureFormat::Rgba32Float || features.float32_filterable;
}
// Same shape as is_filterable, but keyed on float32_blendable: the two flags are independent, so a
// format may blend without filtering.
bool is_blendable(TextureFormat format, const Features& features) {
  if (format == TextureFormat::R32Uint) return false;
  return format != TextureFormat::Rgba32Float || features.float32_blendable;
}

const char* format_name(TextureFormat format) {
  switch (format) {
    case TextureFormat::Rgba8Unorm:
      return "rgba8unorm";
    case TextureFormat::Rgba16Float:
      return "rgba16float";
    case TextureFormat::Rgba32Float:
      return "rgba32float";
    case TextureFormat::Bgra8Unorm:
      return "bgra8unorm";
    case TextureFormat::Bgra8UnormSrgb:
      return "bgra8unorm-srgb";
    case TextureFormat::R32Uint:
      return "r32uint";
  }
  return "?";
}

// Component count times component width: Float32x3 gives 3 * 4 = 12 and Float16x4 gives 4 * 2 = 8.
uint32_t vertex_format_size(VertexFormat format) {
  switch (format) {
    case VertexFormat::Float16:
      return 2;
    case VertexFormat::Float16x2:
      return 4;
    case VertexFormat::Float16x4:
      return 8;
    case VertexFormat::Float32:
      return 4;
    case VertexFormat::Float32x2:
      return 8;
    case VertexFormat::Float32x3:
      return 12;
    case VertexFormat::Float32x4:
      return 16;
    case VertexFormat::Uint32:
      return 4;
  }
  return 0;
}

const char* error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Validation:
      return "validation";
    case ErrorKind::OutOfMemory:
      return "out of memory";
    case ErrorKind::Internal:
      return "internal";
    case ErrorKind::DeviceLost:
      return "device lost";
  }
  return "?";
}

const char* device_type_name(DeviceType type) {
  switch (type) {
    case DeviceType::Other:
      return "Other";
    case DeviceType::IntegratedGpu:
      return "IntegratedGpu";
    case DeviceType::DiscreteGpu:
      return "DiscreteGpu";
    case DeviceType::VirtualGpu:
      return "VirtualGpu";
    case DeviceType::Cpu:
      return "Cpu";
  }
  return "?";
}

// The argument is ignored, as Vulkan is the one backend that enumerate_adapters assigns.
const char* backend_name(Backend) {
  return "Vulkan";
}

namespace detail {

std::string quoted(const std::string& label) {
  return label.empty() ? std::string("(unlabelled)") : fmt::format("\"{}\"", label);
}

// Both memory errors, host and device, become OutOfMemory, and a lost device keeps its own kind;
// other codes fall back to Internal. For example, VK_ERROR_DEVICE_LOST with "Creating the Vulkan
// device" yields DeviceLost and the text "Creating the Vulkan device failed (VkResult -4)".
GpuError vk_error(VkResult result, const std::string& what) {
  ErrorKind kind = ErrorKind::Internal;
  if (result == VK_ERROR_OUT_OF_HOST_MEMORY || result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
    kind = ErrorKind::OutOfMemory;
  } else if (result == VK_ERROR_DEVICE_LOST) {
    kind = ErrorKind::DeviceLost;
  }
  return {kind, fmt::format("{} failed (VkResult {})", what, static_cast<int>(result))};
}

// The channel order must match exactly: swapping an RGBA format for a BGRA one exchanges red and
// blue. Bgra8Unorm and Bgra8UnormSrgb share a layout and differ in whether Vulkan converts to and
// from sRGB.
VkFormat to_vk(TextureFormat format) {
  switch (format) {
    case TextureFormat::Rgba8Unorm:
      return VK_FORMAT_R8G8B8A8_UNORM;
    case TextureFormat::Rgba16Float:
      return VK_FORMAT_R16G16B16A16_SFLOAT;
    case TextureFormat::Rgba32Float:
      return VK_FORMAT_R32G32B32A32_SFLOAT;
    case TextureFormat::Bgra8Unorm:
      return VK_FORMAT_B8G8R8A8_UNORM;
    case TextureFormat::Bgra8UnormSrgb:
      return VK_FORMAT_B8G8R8A8_SRGB;
    case TextureFormat::R32Uint:
      return VK_FORMAT_R32_UINT;
  }
  return VK_FORMAT_UNDEFINED;
}

// Some results equal those for textures, such as Float32x4 and Rgba32Float, but support is
// separate: vertex use is read from bufferFeatures, texture use from the tiling features.
VkFormat to_vk(VertexFormat format) {
  switch (format) {
    case VertexFormat::Float16:
      return VK_FORMAT_R16_SFLOAT;
    case VertexFormat::Float16x2:
      return VK_FORMAT_R16G16_SFLOAT;
    case VertexFormat::Float16x4:
      return VK_FORMAT_R16G16B16A16_SFLOAT;
    case VertexFormat::Float32:
      return VK_FORMAT_R32_SFLOAT;
    case VertexFormat::Float32x2:
      return VK_FORMAT_R32G32_SFLOAT;
    case VertexFormat::Float32x3:
      return VK_FORMAT_R32G32B32_SFLOAT;
    case VertexFormat::Float32x4:
      return VK_FORMAT_R32G32B32A32_SFLOAT;
    case VertexFormat::Uint32:
      return VK_FORMAT_R32_UINT;
  }
  return VK_FORMAT_UNDEFINED;
}

}  // namespace detail
}  // namespace zelvik::gpu
