// Bind-group layouts, bind groups and pipeline layouts: how shader bindings meet resources.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/gpu/handle.hpp"
#include "platform/gpu/resources.hpp"
#include "platform/gpu/types.hpp"

namespace zelvik::gpu {

namespace detail {
// Describes shader bindings in two halves: layouts state what each numbered slot expects, and bind
// groups supply the resources for those slots. A BindGroupLayout is used twice, once to create
// bind groups and once, by position, in a PipelineLayout; that shared layout is what lets a group
// fit a pipeline. A pass then attaches the group at the matching index with set_bind_group.
struct BindGroupLayoutImpl;
struct BindGroupImpl;
struct PipelineLayoutImpl;
}  // namespace detail

enum class BufferBindingType { Uniform, Storage, ReadOnlyStorage };

struct BufferBindingLayout {
  BufferBindingType type = BufferBindingType::Uniform;
  // When true, an offset for this binding is passed in `dynamic_offsets` at set_bind_group, so one
  // group can serve several ranges of a buffer.
  bool has_dynamic_offset = false;
  uint64_t min_binding_size = 0;  // 0: no minimum
  bool operator==(const BufferBindingLayout&) const = default;
};

enum class SamplerBindingType { Filtering, NonFiltering };

struct SamplerBindingLayout {
  SamplerBindingType type = SamplerBindingType::Filtering;
  bool operator==(const SamplerBindingLayout&) const = default;
};

enum class TextureSampleType { Float, UnfilterableFloat };

// A sampled texture, single-sampled; the bound view's texture must have `view_dimension`.
struct TextureBindingLayout {
  TextureSampleType sample_type = TextureSampleType::Float;
  TextureDimension view_dimension = TextureDimension::D2;
  bool operator==(const TextureBindingLayout&) const = default;
};

using BindingLayout = std::variant<BufferBindingLayout, SamplerBindingLayout, TextureBindingLayout>;

struct BindGroupLayoutEntry {
  uint32_t binding = 0;
  ShaderStage visibility = ShaderStage::Fragment;
  // Left at its default, this holds the variant's first alternative: a uniform buffer with no
  // dynamic offset and no minimum size.
  BindingLayout layout = {};
  // Variants compare equal only when they hold the same alternative with equal values, so a
  // sampler entry never equals a texture entry.
  bool operator==(const BindGroupLayoutEntry&) const = default;
};

struct BindGroupLayoutDescriptor {
  std::string label = {};
  std::vector<BindGroupLayoutEntry> entries = {};
};

class BindGroupLayout : public Handle<detail::BindGroupLayoutImpl> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

// A buffer sub-range; size WHOLE_SIZE means "to the end of the buffer".
struct BufferBinding {
  Buffer buffer = {};
  uint64_t offset = 0;
  uint64_t size = WHOLE_SIZE;
};

using BindingResource = std::variant<BufferBinding, Sampler, TextureView>;

struct BindGroupEntry {
  // Ties the resource to the layout entry with the same number.
  uint32_t binding = 0;
  BindingResource resource = {};
};

struct BindGroupDescriptor {
  std::string label = {};
  BindGroupLayout layout = {};
  std::vector<BindGroupEntry> entries = {};
};

class BindGroup : public Handle<detail::BindGroupImpl> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

struct PipelineLayoutDescriptor {
  std::string label = {};
  std::vector<BindGroupLayout> bind_group_layouts;  // group index = position
};

class PipelineLayout : public Handle<detail::PipelineLayoutImpl> {
 public:
  using Handle::Handle;
  const std::string& label() const;
};

}  // namespace zelvik::gpu
