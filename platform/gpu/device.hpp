// The device and its one queue (graphics, compute and transfer), the factory of every object.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/binding.hpp"
#include "platform/gpu/command.hpp"
#include "platform/gpu/pipeline.hpp"
#include "platform/gpu/resources.hpp"
#include "platform/gpu/shader.hpp"
#include "platform/gpu/types.hpp"

namespace zelvik::gpu {

namespace detail {
struct DeviceImpl;
struct DeviceOwner;
}  // namespace detail

enum class ErrorFilter { Validation, OutOfMemory, Internal };

// How many objects of each kind a device has created so far (never decremented), so tests can
// prove that a steady frame allocates nothing.
struct ObjectCounters {
  uint64_t buffers = 0;
  uint64_t textures = 0;
  uint64_t texture_views = 0;
  uint64_t samplers = 0;
  uint64_t bind_group_layouts = 0;
  uint64_t bind_groups = 0;
  uint64_t pipeline_layouts = 0;
  uint64_t shader_modules = 0;
  uint64_t render_pipelines = 0;
  uint64_t compute_pipelines = 0;
  uint64_t command_encoders = 0;
  uint64_t submissions = 0;
  bool operator==(const ObjectCounters&) const = default;
};

// Test fault injection for the next `map_async` of any buffer of the device.
enum class MapFault {
  None,
  Fail,  // the callback receives an error
  Drop,  // the callback is destroyed without being called
};

// Poll: retire what is done, without blocking. Wait: first block until all submitted work is
// done. Maps: first block until every mapping asked for so far is ready (the work submitted
// before each request is done), leaving work submitted after the requests in flight.
enum class PollType { Poll, Wait, Maps };

// One step of what the caller asked of the device, recorded while tracing is on, so tests can
// check pass sequences and caching without reading pixels.
enum class TraceKind {
  CreateBuffer,
  CreateTexture,
  CreateTextureView,
  CreateSampler,
  CreateBindGroupLayout,
  CreateBindGroup,
  CreatePipelineLayout,
  CreateShaderModule,
  CreateRenderPipeline,
  CreateComputePipeline,
  CreateCommandEncoder,
  BeginRenderPass,
  BeginComputePass,
  Draw,
  DrawIndexed,
  DrawIndirect,
  Dispatch,
  ClearBuffer,
  CopyBufferToBuffer,
  CopyTextureToBuffer,
  CopyBufferToTexture,
  CopyTextureToTexture,
  WriteTimestamp,
  WriteBuffer,
  WriteTexture,
  Submit,
};
const char* trace_kind_name(TraceKind kind);

struct TraceEvent {
  TraceKind kind = TraceKind::Submit;
  std::string label = {};   // the object, pass or pipeline the step concerns
  std::string detail = {};  // counts and sizes, e.g. "3 vertices x 1 instances"
};

class Queue {
 public:
  Queue() = default;
  explicit operator bool() const { return owner_ != nullptr; }

  // Runs the command buffers in order, after every queue write made before this call.
  void submit(std::span<const CommandBuffer> command_buffers);
  void submit(const CommandBuffer& command_buffer) { submit(std::span(&command_buffer, 1)); }

  // Takes effect before the next submission, in call order. Offset and size multiples of 4.
  void write_buffer(const Buffer& buffer, uint64_t offset, std::span<const std::byte> data);
  // Rows in `data` may be tightly packed (no row alignment rule for queue writes). A large
  // image is copied into staging memory without holding the device's lock, so other threads'
  // work on the device goes on meanwhile; a submission made before the call returns carries
  // none of it.
  void write_texture(const ImageCopyTexture& destination, std::span<const std::byte> data,
                     const TextureDataLayout& layout, Extent3D size);

 private:
  friend class Device;
  std::shared_ptr<detail::DeviceOwner> owner_;
};

class Device {
 public:
  Device() = default;
  explicit Device(std::shared_ptr<detail::DeviceOwner> owner);
  explicit operator bool() const { return owner_ != nullptr; }

  const std::string& label() const;
  // The limits this device enforces (those it was requested with).
  const Limits& limits() const;
  // The features this device enables (those it was requested with).
  const Features& features() const;
  Queue queue() const;

  std::expected<Buffer, GpuError> create_buffer(const BufferDescriptor& desc);
  std::expected<Buffer, GpuError> create_buffer_init(const BufferInitDescriptor& desc);
  std::expected<Texture, GpuError> create_texture(const TextureDescriptor& desc);
  std::expected<Sampler, GpuError> create_sampler(const SamplerDescriptor& desc);
  std::expected<BindGroupLayout, GpuError> create_bind_group_layout(
      const BindGroupLayoutDescriptor& desc);
  std::expected<BindGroup, GpuError> create_bind_group(const BindGroupDescriptor& desc);
  std::expected<PipelineLayout, GpuError> create_pipeline_layout(
      const PipelineLayoutDescriptor& desc);
  std::expected<ShaderModule, GpuError> create_shader_module(const ShaderModuleDescriptor& desc);
  std::expected<RenderPipeline, GpuError> create_render_pipeline(
      const RenderPipelineDescriptor& desc);
  std::expected<ComputePipeline, GpuError> create_compute_pipeline(
      const ComputePipelineDescriptor& desc);
  // Fails when the queue cannot write timestamps (`supports_timestamps`).
  std::expected<QuerySet, GpuError> create_query_set(const QuerySetDescriptor& desc);
  bool supports_timestamps() const;
  // Whether buffers can have ShaderAddress usage.
  bool supports_buffer_addresses() const;
  CommandEncoder create_command_encoder(const CommandEncoderDescriptor& desc = {});

  // Retires finished submissions and fires the callbacks of mappings that are ready, first
  // blocking as `type` says: Wait for what was submitted before the call, Maps for what the
  // mappings asked for before it wait on. A blocking poll waits with the device's lock released,
  // so other threads' writes, submissions and polls go on meanwhile. Returns true when the queue
  // is idle.
  bool poll(PollType type);
  // The labels of the submissions the device has not finished, oldest first (those another
  // thread made run ahead of a later one), without retiring any or answering any mapping.
  std::vector<std::string> unfinished_submissions() const;

  // Errors raised while a scope is open go to the innermost scope with a matching filter
  // instead of the error sink. `pop_error_scope` returns the first captured error.
  void push_error_scope(ErrorFilter filter);
  std::optional<GpuError> pop_error_scope();

  // Errors outside any scope (our own checks and the Vulkan validation layer's messages) are
  // logged and counted; a handler, when set, also receives them. They never abort.
  void set_uncaptured_error_handler(std::function<void(const GpuError&)> handler);
  uint64_t uncaptured_error_count() const;

  // Test support.
  ObjectCounters object_counters() const;
  void inject_map_fault(MapFault fault);
  // Runs `hook` once, within the next texture write large enough to be staged without the
  // device's lock: after its image is staged and before its copy is recorded, with the lock
  // released (what another thread could do meanwhile, the hook may do).
  void pause_next_unlocked_write(std::function<void()> hook);
  // Runs `hook` once, within the next poll that waits for the GPU, before it waits and with the
  // device's lock released.
  void pause_next_unlocked_wait(std::function<void()> hook);
  void set_tracing(bool enabled);
  // The events recorded since the last call.
  std::vector<TraceEvent> take_trace();

  const std::shared_ptr<detail::DeviceImpl>& impl() const;

 private:
  std::shared_ptr<detail::DeviceOwner> owner_;
};

// Maps [offset, offset + size) of `buffer` and waits until the device answers. The outcome of
// the mapping, or nothing when the request was dropped unanswered. `meanwhile` runs between the
// request and the wait: what it submits runs on after the mapping is ready, and does not hold it
// up.
std::optional<std::expected<void, GpuError>> map_and_wait(
    const Buffer& buffer, Device& device, uint64_t offset, uint64_t size,
    const std::function<void()>& meanwhile = {});

}  // namespace zelvik::gpu
