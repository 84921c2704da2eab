// Vulkan side of the layer: the objects behind the public handles.
#pragma once

#include <vulkan/vulkan.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu/instance.hpp"

namespace zelvik::gpu::detail {

struct DeviceImpl;

// "label" in quotes, or "(unlabelled)", for messages.
std::string quoted(const std::string& label);
GpuError vk_error(VkResult result, const std::string& what);

VkFormat to_vk(TextureFormat format);
VkFormat to_vk(VertexFormat format);

struct InstanceImpl {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  bool validation = false;
  PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
  PFN_vkCmdBeginDebugUtilsLabelEXT cmd_begin_label = nullptr;
  PFN_vkCmdEndDebugUtilsLabelEXT cmd_end_label = nullptr;

  // Devices that receive the validation layer's messages.
  std::mutex devices_mutex;
  std::vector<DeviceImpl*> devices;

  void route_message(const std::string& message);
  ~InstanceImpl();
};

struct AdapterImpl {
  std::shared_ptr<InstanceImpl> instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  AdapterInfo info;
  Limits limits;
  Features features;
  uint32_t api_version = 0;
  uint32_t queue_family = 0;
  bool has_robustness2 = false;
  // Bits of a timestamp the queue writes (0: none) and nanoseconds per tick.
  uint32_t timestamp_bits = 0;
  double timestamp_period = 1.0;
};

// A host-visible buffer that feeds one queue write; freed when its submission retires.
struct StagingBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::byte* mapped = nullptr;
  VkDeviceSize size = 0;
  VkDeviceSize used = 0;
};

// One device memory allocation; `mapped` is its persistent mapping when host-visible.
struct DeviceMemory {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize size = 0;
  uint32_t type = 0;
  std::byte* mapped = nullptr;
};

struct ErrorScope {
  ErrorFilter filter;
  std::optional<GpuError> error;
};

struct Submission {
  uint64_t serial = 0;
  VkFence fence = VK_NULL_HANDLE;
  VkCommandBuffer pending_commands = VK_NULL_HANDLE;  // from the device's pending pool
  // Its command buffers' labels, or "queue writes" when it carries only those.
  std::string label;
  // Holds the fence: a thread that waits on it with the device's lock released keeps a copy,
  // so the fence outlives the submission's retirement by another thread until that wait is over.
  std::shared_ptr<void> fence_owner;
  std::vector<StagingBuffer> staging;
  std::vector<std::shared_ptr<void>> keep_alive;
};

struct BufferImpl;

struct PendingMap {
  std::shared_ptr<BufferImpl> buffer;
  uint64_t wait_serial = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  MapCallback callback;
  std::optional<GpuError> error;
  bool drop = false;
};

struct DeviceImpl {
  std::shared_ptr<AdapterImpl> adapter;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  uint32_t queue_family = 0;
  bool presentation = false;
  VkPhysicalDeviceMemoryProperties memory_properties{};
  std::string label;
  Limits limits;
  Features features;
  // Buffers may carry device addresses; every allocation is then made so that they can.
  bool buffer_addresses = false;
  // Alignments actually enforced (a requested 0 falls back to the adapter's).
  uint64_t uniform_offset_alignment = 256;
  uint64_t storage_offset_alignment = 256;

  mutable std::recursive_mutex mutex;

  // Queue writes and object initialisation recorded since the last submission.
  VkCommandPool pending_pool = VK_NULL_HANDLE;
  VkCommandBuffer pending_commands = VK_NULL_HANDLE;
  std::vector<StagingBuffer> pending_staging;
  // Retired staging buffers kept for reuse, so steady uploads do not allocate.
  std::vector<StagingBuffer> staging_free;
  VkDeviceSize staging_free_bytes = 0;
  std::vector<std::shared_ptr<void>> pending_keep_alive;

  // Large freed buffer allocations kept for the next buffer of about the same size: a fresh
  // frame-sized readback buffer then costs neither an allocation nor page faults.
  std::deque<DeviceMemory> memory_cache;
  VkDeviceSize memory_cache_bytes = 0;

  std::deque<Submission> in_flight;
  uint64_t last_submitted = 0;
  uint64_t last_completed = 0;
  std::vector<PendingMap> pending_maps;

  std::vector<ErrorScope> scopes;
  uint64_t uncaptured_errors = 0;
  std::function<void(const GpuError&)> error_handler;

  ObjectCounters counters;
  MapFault next_map_fault = MapFault::None;
  std::function<void()> unlocked_write_hook;
  std::function<void()> unlocked_wait_hook;
  bool tracing = false;
  std::vector<TraceEvent> trace;
  bool lost = false;
  bool shut_down = false;

  ~DeviceImpl();

  void report(GpuError error);
  void trace_event(TraceKind kind, const std::string& label, std::string detail = {});
  // Counts a new object of the kind and traces its creation.
  void created(TraceKind kind, const std::string& label, std::string detail = {});
  void set_name(VkObjectType type, uint64_t handle, const std::string& name) const;
  void begin_label(VkCommandBuffer cmd, const std::string& name) const;
  void end_label(VkCommandBuffer cmd) const;

  std::optional<uint32_t> find_memory_type(uint32_t type_bits, VkMemoryPropertyFlags required,
                                           VkMemoryPropertyFlags preferred) const;
  // Room for `size` bytes in this batch's staging memory: the buffer, offset and pointer.
  struct StagingSlice {
    VkBuffer buffer;
    VkDeviceSize offset;
    std::byte* data;
  };
  std::expected<StagingSlice, GpuError> stage(VkDeviceSize size);
  // A retired staging buffer of at least `size` bytes, taken out of the free list. Caller holds
  // `mutex`.
  std::optional<StagingBuffer> take_free_staging(VkDeviceSize size);
  // A new mapped staging buffer of at least `size` bytes (needs no lock).
  std::expected<StagingBuffer, GpuError> allocate_staging(VkDeviceSize size) const;
  void destroy_staging(StagingBuffer& staging) const;
  std::optional<DeviceMemory> take_cached_memory(uint32_t type, VkDeviceSize size);
  void release_memory(DeviceMemory memory);
  void recycle_staging(StagingBuffer& staging);
  // Submits the pending commands on their own. Caller holds `mutex`.
  void flush_pending();

  // The pending command buffer, begun on first use. Caller holds `mutex`.
  std::expected<VkCommandBuffer, GpuError> pending();
  // Stages `size` bytes and records a copy into `buffer` at `offset`; `fill` writes them.
  std::expected<void, GpuError> stage_buffer_write(const std::shared_ptr<BufferImpl>& buffer,
                                                   uint64_t offset, uint64_t size,
                                                   const std::function<void(std::byte*)>& fill);

  void submit(std::span<const CommandBuffer> command_buffers);
  bool poll(PollType type);
  void shutdown();

 private:
  // Retires completed submissions, first waiting for all of them (Wait) or for those that a
  // pending mapping waits on (Maps). Caller holds `mutex`.
  void retire_submissions(PollType type);
  // Waits for the oldest submission in flight with `lock` (on `mutex`) released meanwhile.
  void wait_unlocked(std::unique_lock<std::recursive_mutex>& lock);
  // Takes the mappings now due out of the pending list; their callbacks are the caller's to
  // call. Caller holds `mutex`.
  std::vector<PendingMap> take_due_maps();
};

// Shared by the Device and Queue handles; when the last one goes, the device drains its work.
struct DeviceOwner {
  std::shared_ptr<DeviceImpl> impl;
  ~DeviceOwner();
};

// Orders everything before it against everything after it.
void full_barrier(VkCommandBuffer cmd);
// Makes device writes visible to the host once the submission's fence has signalled.
void host_read_barrier(VkCommandBuffer cmd);

struct BufferImpl {
  std::shared_ptr<DeviceImpl> device;
  VkBuffer buffer = VK_NULL_HANDLE;
  DeviceMemory memory;  // memory.mapped: persistent mapping of host-visible memory
  bool coherent = true;
  std::string label;
  uint64_t size = 0;
  BufferUsage usage = BufferUsage::None;
  MapState state = MapState::Unmapped;
  uint64_t map_offset = 0;
  uint64_t map_size = 0;
  std::vector<std::byte> creation_contents;  // the writable range of mapped_at_creation
  bool mapped_at_creation = false;
  ~BufferImpl();
};

struct TextureImpl {
  std::shared_ptr<DeviceImpl> device;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::string label;
  Extent3D size;
  TextureFormat format = TextureFormat::Rgba8Unorm;
  TextureUsage usage = TextureUsage::None;
  TextureDimension dimension = TextureDimension::D2;
  // False for a swapchain's images, which their swapchain owns.
  bool owns_image = true;
  ~TextureImpl();
};

struct TextureViewImpl {
  std::shared_ptr<DeviceImpl> device;
  std::shared_ptr<TextureImpl> texture;
  VkImageView view = VK_NULL_HANDLE;
  std::string label;
  ~TextureViewImpl();
};

struct SamplerImpl {
  std::shared_ptr<DeviceImpl> device;
  VkSampler sampler = VK_NULL_HANDLE;
  std::string label;
  bool filtering = false;
  ~SamplerImpl();
};

struct QuerySetImpl {
  std::shared_ptr<DeviceImpl> device;
  VkQueryPool pool = VK_NULL_HANDLE;
  std::string label;
  uint32_t count = 0;
  ~QuerySetImpl();
};

struct BindGroupLayoutImpl {
  std::shared_ptr<DeviceImpl> device;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;  // sorted by binding
  uint32_t dynamic_count = 0;
  ~BindGroupLayoutImpl();
};

struct BindGroupImpl {
  std::shared_ptr<DeviceImpl> device;
  std::shared_ptr<BindGroupLayoutImpl> layout;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  std::string label;
  // Dynamic bindings in binding order, for checking the offsets given at set_bind_group.
  struct DynamicBinding {
    uint32_t binding = 0;
    BufferBindingType type = BufferBindingType::Uniform;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint64_t buffer_size = 0;
  };
  std::vector<DynamicBinding> dynamic;
  std::vector<std::shared_ptr<BufferImpl>> buffers;
  std::vector<std::shared_ptr<TextureViewImpl>> views;
  std::vector<std::shared_ptr<SamplerImpl>> samplers;
  ~BindGroupImpl();
};

struct PipelineLayoutImpl {
  std::shared_ptr<DeviceImpl> device;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  std::string label;
  std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups;
  ~PipelineLayoutImpl();
};

struct ShaderModuleImpl {
  std::shared_ptr<DeviceImpl> device;
  std::string label;
  struct Entry {
    std::string name;
    ShaderStage stage = ShaderStage::None;
    VkShaderModule module = VK_NULL_HANDLE;
  };
  std::vector<Entry> entries;
  const Entry* find(std::string_view name, ShaderStage stage) const;
  ~ShaderModuleImpl();
};

struct RenderPipelineImpl {
  std::shared_ptr<DeviceImpl> device;
  std::shared_ptr<PipelineLayoutImpl> layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::string label;
  std::vector<TextureFormat> targets;
  uint32_t vertex_buffer_count = 0;
  ~RenderPipelineImpl();
};

struct ComputePipelineImpl {
  std::shared_ptr<DeviceImpl> device;
  std::shared_ptr<PipelineLayoutImpl> layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  std::string label;
  ~ComputePipelineImpl();
};

struct EncoderImpl {
  std::shared_ptr<DeviceImpl> device;
  std::string label;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  std::vector<std::shared_ptr<void>> keep_alive;
  std::vector<std::shared_ptr<BufferImpl>> buffers;  // checked for mappings at submit
  std::optional<GpuError> error;
  bool pass_open = false;
  bool finished = false;
  bool submitted = false;

  // Records a validation error (once to the device) and invalidates the encoder.
  void fail(std::string message);
  bool ok() const { return !error.has_value(); }
  void use(const std::shared_ptr<BufferImpl>& buffer);
  void use(std::shared_ptr<void> object) { keep_alive.push_back(std::move(object)); }
  ~EncoderImpl();
};

struct CommandBufferImpl {
  std::shared_ptr<EncoderImpl> encoder;
};

// State of the bind groups set in a pass, flushed before each draw or dispatch.
struct BoundGroups {
  struct Slot {
    std::shared_ptr<BindGroupImpl> group;
    std::vector<uint32_t> offsets;
  };
  std::vector<Slot> slots;
  bool dirty = true;
};

struct RenderPassState {
  std::shared_ptr<EncoderImpl> encoder;
  std::string label;
  bool opened = false;  // this pass holds the encoder's open-pass slot
  bool rendering = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<TextureFormat> formats;
  std::vector<std::shared_ptr<TextureImpl>> attachments;
  std::shared_ptr<RenderPipelineImpl> pipeline;
  bool pipeline_dirty = false;
  BoundGroups groups;
  std::vector<bool> vertex_buffers;
  bool index_buffer = false;
};

struct ComputePassState {
  std::shared_ptr<EncoderImpl> encoder;
  std::string label;
  bool opened = false;
  std::shared_ptr<ComputePipelineImpl> pipeline;
  bool pipeline_dirty = false;
  BoundGroups groups;
};

}  // namespace zelvik::gpu::detail
