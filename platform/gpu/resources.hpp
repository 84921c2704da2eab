// Buffers, textures, texture views and samplers. All are cheap reference-counted handles: copies
// share one GPU object, which lives until the last handle is gone and the GPU has finished every
// submission that used it.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/handle.hpp"
#include "platform/gpu/types.hpp"

namespace zelvik::gpu {

namespace detail {
struct BufferImpl;
struct TextureImpl;
struct TextureViewImpl;
struct SamplerImpl;
struct QuerySetImpl;
}  // namespace detail

struct BufferDescriptor {
  std::string label = {};
  uint64_t size = 0;
  BufferUsage usage = BufferUsage::None;
  // The buffer starts mapped for writing; `unmap` hands the contents to the GPU.
  bool mapped_at_creation = false;
  // False for a buffer that is never read beyond what the GPU wrote into it first: its first
  // contents are then undefined, and no pass (nor, on a software driver, the first touch of
  // every page of it) is spent clearing it.
  bool zero_filled = true;
};

// A buffer created with its contents (size = contents size, rounded up to 4 bytes).
struct BufferInitDescriptor {
  std::string label = {};
  std::span<const std::byte> contents = {};
  BufferUsage usage = BufferUsage::None;
};

enum class MapMode { Read };
enum class MapState { Unmapped, Pending, Mapped };

// Called exactly once with the outcome of `map_async`: from `Device::poll`, or with an error
// when the device goes away first. A mapping dropped by test fault injection instead destroys
// the callback uncalled, so whatever it owns (a channel's sender) is released.
using MapCallback = std::move_only_function<void(std::expected<void, GpuError>)>;

class Buffer : public Handle<detail::BufferImpl> {
 public:
  using Handle::Handle;

  const std::string& label() const;
  uint64_t size() const;
  BufferUsage usage() const;
  MapState map_state() const;
  // Where shaders reach the buffer (ShaderAddress usage; 0 without it). Nothing bounds such an
  // access: the shader keeps within the buffer itself.
  uint64_t device_address() const;

  // Maps [offset, offset + size) for reading once all work submitted so far is done. The
  // offset must be a multiple of 8 and the size of 4; the buffer needs MapRead.
  void map_async(MapMode mode, uint64_t offset, uint64_t size, MapCallback callback) const;
  // The mapped bytes; empty (and an error to the device) when the range is not mapped.
  std::span<std::byte> get_mapped_range(uint64_t offset = 0, uint64_t size = WHOLE_SIZE) const;
  void unmap() const;
};

enum class TextureDimension { D1, D2, D3 };

struct TextureDescriptor {
  std::string label = {};
  Extent3D size = {};
  uint32_t mip_level_count = 1;
  uint32_t sample_count = 1;
  TextureDimension dimension = TextureDimension::D2;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  TextureUsage usage = TextureUsage::None;
};

// Only whole-texture views exist, of the texture's own dimension; the descriptor carries the
// label.
struct TextureViewDescriptor {
  std::string label = {};
};

class TextureView;

class Texture : public Handle<detail::TextureImpl> {
 public:
  using Handle::Handle;

  const std::string& label() const;
  Extent3D size() const;
  uint32_t width() const { return size().width; }
  uint32_t height() const { return size().height; }
  TextureFormat format() const;
  TextureUsage usage() const;
  TextureDimension dimension() const;

  std::expected<TextureView, GpuError> create_view(const TextureViewDescriptor& desc = {}) const;
};

class TextureView : public Handle<detail::TextureViewImpl> {
 public:
  using Handle::Handle;

  const std::string& label() const;
  Texture texture() const;
};

enum class AddressMode { ClampToEdge, Repeat, MirrorRepeat };
enum class FilterMode { Nearest, Linear };

struct SamplerDescriptor {
  std::string label = {};
  AddressMode address_mode_u = AddressMode::ClampToEdge;
  AddressMode address_mode_v = AddressMode::ClampToEdge;
  AddressMode address_mode_w = AddressMode::ClampToEdge;
  FilterMode mag_filter = FilterMode::Nearest;
  FilterMode min_filter = FilterMode::Nearest;
  FilterMode mipmap_filter = FilterMode::Nearest;
  float lod_min_clamp = 0.0f;
  float lod_max_clamp = 32.0f;
  uint16_t max_anisotropy = 1;
};

class Sampler : public Handle<detail::SamplerImpl> {
 public:
  using Handle::Handle;

  const std::string& label() const;
  // True when either filter is linear: such a sampler needs a filtering binding.
  bool is_filtering() const;
};

// Timestamps that command encoders write between their commands (`write_timestamp`), read on
// the host once the work that wrote them is done. For measuring the GPU's time per pass.
struct QuerySetDescriptor {
  std::string label = {};
  uint32_t count = 0;  // 1 to MAX_TIMESTAMP_QUERIES
};
inline constexpr uint32_t MAX_TIMESTAMP_QUERIES = 65536;

class QuerySet : public Handle<detail::QuerySetImpl> {
 public:
  using Handle::Handle;

  const std::string& label() const;
  uint32_t count() const;
  // Timestamps [first, first + count) in nanoseconds from an origin of the device's choosing.
  // Fails when the range is outside the set or a timestamp in it is not written yet (its
  // submission is still running, or no command wrote it).
  std::expected<std::vector<uint64_t>, GpuError> read_nanoseconds(uint32_t first,
                                                                  uint32_t count) const;
};

}  // namespace zelvik::gpu
