/*
 * Keeps the state of one Vulkan device and its queue: error scopes, counters, tracing, staging
 * memory, cached allocations, submissions and buffer mappings. Queue writes copy the caller's
 * bytes into staging buffers and record copies into one pending command buffer, which the next
 * submit puts ahead of the given command buffers. Each successful submission gets a rising serial
 * and a fence; retiring submissions in that order advances last_completed, recycles staging
 * buffers and makes mappings due. A recursive mutex guards this state and is released for long
 * fence waits, large texture copies and mapping callbacks. Shutdown must flush and drain the queue
 * before it marks the device as shut down, since submit refuses work after that.
 */
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>

#include "platform/gpu/src/internal.hpp"

namespace zelvik::gpu {
namespace detail {

namespace {
// Smallest staging buffer that gets allocated, so that many small writes share one buffer instead
// of each paying for an allocation.
constexpr VkDeviceSize kStagingChunk = VkDeviceSize{4} << 20;
// Upper limit on the idle staging bytes held in staging_free; a buffer that would push the sum
// past it is destroyed instead.
constexpr VkDeviceSize kStagingKeep = VkDeviceSize{128} << 20;
// Blocks below this size are freed at once rather than cached.
constexpr VkDeviceSize kCacheMinimum = VkDeviceSize{1} << 20;
// Limit for one cached block and also for the sum of all cached blocks.
constexpr VkDeviceSize kCacheKeep = VkDeviceSize{512} << 20;
// Texture writes of at least this many bytes are copied into staging memory without the lock.
constexpr VkDeviceSize kUnlockedWriteMinimum = VkDeviceSize{1} << 20;
}  // namespace

namespace {
// After every earlier write, before the given later accesses.
void memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags2 dst_stage,
                    VkAccessFlags2 dst_access) {
  VkMemoryBarrier2 barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER_2;
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.dstStageMask = dst_stage;
  barrier.dstAccessMask = dst_access;
  VkDependencyInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  info.memoryBarrierCount = 1;
  info.pMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(cmd, &info);
}
}  // namespace

// Lets a copy see everything written before it and keeps overlapping writes in the order they were
// recorded. It is coarse on purpose: no per-resource state is tracked here, so every stage and
// access is covered.
void full_barrier(VkCommandBuffer cmd) {
  memory_barrier(cmd, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
                 VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// A fence alone does not make device writes visible to the CPU; this barrier does that for memory
// read through a mapping afterwards.
void host_read_barrier(VkCommandBuffer cmd) {
  memory_barrier(cmd, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
}

// Hands the error to the innermost scope whose filter matches, and only without such a scope
// counts it, logs it and calls the handler. The lock is taken here, so callers may hold it or not;
// those that hold it, such as submit, still hold it while the handler runs.
void DeviceImpl::report(GpuError error) {
  std::function<void(const GpuError&)> handler;
  {
    std::lock_guard lock(mutex);
    // Kinds other than Validation and OutOfMemory, DeviceLost among them, land in Internal scopes.
    ErrorFilter filter = error.kind == ErrorKind::Validation    ? ErrorFilter::Validation
                         : error.kind == ErrorKind::OutOfMemory ? ErrorFilter::OutOfMemory
                                                                : ErrorFilter::Internal;
    // Searched from the back because the newest scope is the innermost one. With scopes
    // [Validation, OutOfMemory], a validation error skips the last entry and is stored in the
    // first.
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
      if (it->filter == filter) {
        // A scope keeps its first error. Later ones it matches are dropped without a log line or a
        // count, since the return below is taken either way.
        if (!it->error) it->error = std::move(error);
        return;
      }
    }
    ++uncaptured_errors;
    // Copied so that the call below works on its own function object, even if the handler installs
    // another one.
    handler = error_handler;
  }
  spdlog::error("gpu: {} error on device {}: {}", error_kind_name(error.kind), quoted(label),
                error.message);
  if (handler) handler(error);
}

void DeviceImpl::trace_event(TraceKind kind, const std::string& name, std::string detail) {
  std::lock_guard lock(mutex);
  if (tracing) trace.push_back({kind, name, std::move(detail)});
}

// The counter and the trace entry change under one lock, so a reader sees both or neither.
// trace_event locks again, which works only because the mutex is recursive.
void DeviceImpl::created(TraceKind kind, const std::string& name, std::string detail) {
  std::lock_guard lock(mutex);
  switch (kind) {
    case TraceKind::CreateBuffer:
      ++counters.buffers;
      break;
    case TraceKind::CreateTexture:
      ++counters.textures;
      break;
    case TraceKind::CreateTextureView:
      ++counters.texture_views;
      break;
    case TraceKind::CreateSampler:
      ++counters.samplers;
      break;
    case TraceKind::CreateBindGroupLayout:
      ++counters.bind_group_layouts;
      break;
    case TraceKind::CreateBindGroup:
      ++counters.bind_groups;
      break;
    case TraceKind::CreatePipelineLayout:
      ++counters.pipeline_layouts;
      break;
    case TraceKind::CreateShaderModule:
      ++counters.shader_modules;
      break;
    case TraceKind::CreateRenderPipeline:
      ++counters.render_pipelines;
      break;
    case TraceKind::CreateComputePipeline:
      ++counters.compute_pipelines;
      break;
    case TraceKind::CreateCommandEncoder:
      ++counters.command_encoders;
      break;
    // Other kinds have no counter and are only traced.
    default:
      break;
  }
  trace_event(kind, name, std::move(detail));
}

void DeviceImpl::set_name(VkObjectType type, uint64_t handle, const std::string& name) const {
  auto fn = adapter->instance->set_object_name;
  // The function pointer is null when the instance did not provide it, so naming is optional and
  // must not be relied on.
  if (!fn || name.empty() || handle == 0) return;
  VkDebugUtilsObjectNameInfoEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT;
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = name.c_str();
  fn(device, &info);
}

// Each label begun here needs a matching end_label in the same command buffer.
void DeviceImpl::begin_label(VkCommandBuffer cmd, const std::string& name) const {
  auto fn = adapter->instance->cmd_begin_label;
  if (!fn) return;
  VkDebugUtilsLabelEXT info{};
  info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT;
  info.pLabelName = name.c_str();
  fn(cmd, &info);
}

void DeviceImpl::end_label(VkCommandBuffer cmd) const {
  if (auto fn = adapter->instance->cmd_end_label) fn(cmd);
}

// Returns the first allowed type that has both the required and the preferred flags, or else the
// first with the required ones. If types 1 and 2 are allowed and only 2 has the preferred flags,
// the result is 2; if neither has them, it is 1. With preferred set to 0, the first type with the
// required flags wins. Empty means no type qualifies.
std::optional<uint32_t> DeviceImpl::find_memory_type(uint32_t type_bits,
                                                     VkMemoryPropertyFlags required,
                                                     VkMemoryPropertyFlags preferred) const {
  std::optional<uint32_t> fallback;
  for (uint32_t i = 0; i < memory_properties.memoryTypeCount; ++i) {
    if ((type_bits & (1u << i)) == 0) continue;
    VkMemoryPropertyFlags flags = memory_properties.memoryTypes[i].propertyFlags;
    if ((flags & required) != required) continue;
    if ((flags & preferred) == preferred) return i;
    if (!fallback) fallback = i;
  }
  return fallback;
}

// Takes no lock itself, so the caller must hold it. The buffer leaves the free list and belongs to
// the caller. With free buffers of 4, 16 and 8 MiB, a request for 5 MiB gets the one of 8 MiB.
std::optional<StagingBuffer> DeviceImpl::take_free_staging(VkDeviceSize size) {
  // The smallest that fits, so a small write never takes the buffer a large one could reuse.
  auto best = staging_free.end();
  for (auto it = staging_free.begin(); it != staging_free.end(); ++it) {
    if (it->size >= size && (best == staging_free.end() || it->size < best->size)) best = it;
  }
  if (best == staging_free.end()) return std::nullopt;
  StagingBuffer reused = *best;
  staging_free.erase(best);
  staging_free_bytes -= reused.size;
  reused.used = 0;
  return reused;
}

// Touches none of the device's lists or counters, which is why write_texture can call it without
// the lock. The memory stays mapped for the life of the buffer.
std::expected<StagingBuffer, GpuError> DeviceImpl::allocate_staging(VkDeviceSize size) const {
  StagingBuffer s;
  s.size = std::max(size, kStagingChunk);
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = s.size;
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  VkResult r = vkCreateBuffer(device, &info, nullptr, &s.buffer);
  if (r != VK_SUCCESS) return std::unexpected(vk_error(r, "Creating a staging buffer"));
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, s.buffer, &req);
  // Coherent memory is required because the bytes are written through the mapping and no flush
  // follows.
  auto type = find_memory_type(
      req.memoryTypeBits,
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, 0);
  if (!type) {
    // destroy_staging skips null handles, so a partly built buffer can be handed to it at any
    // step.
    destroy_staging(s);
    return std::unexpected(GpuError{ErrorKind::Internal, "No host-visible memory for staging."});
  }
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  r = vkAllocateMemory(device, &alloc, nullptr, &s.memory);
  if (r == VK_SUCCESS) r = vkBindBufferMemory(device, s.buffer, s.memory, 0);
  void* mapped = nullptr;
  if (r == VK_SUCCESS) r = vkMapMemory(device, s.memory, 0, VK_WHOLE_SIZE, 0, &mapped);
  if (r != VK_SUCCESS) {
    destroy_staging(s);
    return std::unexpected(
        vk_error(r, fmt::format("Allocating {} bytes of staging memory", s.size)));
  }
  s.mapped = static_cast<std::byte*>(mapped);
  return s;
}

// Hands out a piece of the last pending staging buffer, or starts another buffer when the rest is
// too small. The caller must hold the lock and fill the slice before the batch is submitted.
std::expected<DeviceImpl::StagingSlice, GpuError> DeviceImpl::stage(VkDeviceSize size) {
  // Rounds up to a multiple of 16, with 16 as the minimum, so every slice starts at an aligned
  // offset: 20 bytes take 32, and 0 bytes take 16.
  size = std::max<VkDeviceSize>((size + 15) & ~VkDeviceSize{15}, 16);
  if (!pending_staging.empty()) {
    StagingBuffer& last = pending_staging.back();
    // Only the last buffer is looked at; space left in earlier ones stays unused until the batch
    // retires.
    if (last.size - last.used >= size) {
      StagingSlice slice{last.buffer, last.used, last.mapped + last.used};
      last.used += size;
      return slice;
    }
  }
  std::optional<StagingBuffer> s = take_free_staging(size);
  if (!s) {
    auto made = allocate_staging(size);
    if (!made) return std::unexpected(made.error());
    s = *made;
  }
  s->used = size;
  pending_staging.push_back(*s);
  return StagingSlice{s->buffer, 0, s->mapped};
}

// Picks the smallest cached block of the same memory type that fits. A request for 3 MiB accepts
// blocks of 3 to 6 MiB, so the block returned can be larger than asked, and its size field must be
// kept for release_memory.
std::optional<DeviceMemory> DeviceImpl::take_cached_memory(uint32_t type, VkDeviceSize size) {
  std::lock_guard lock(mutex);
  auto best = memory_cache.end();
  for (auto it = memory_cache.begin(); it != memory_cache.end(); ++it) {
    // At most twice the size, so a small buffer never pins a large allocation.
    if (it->type == type && it->size >= size && it->size <= 2 * size &&
        (best == memory_cache.end() || it->size < best->size)) {
      best = it;
    }
  }
  if (best == memory_cache.end()) return std::nullopt;
  DeviceMemory m = *best;
  memory_cache.erase(best);
  memory_cache_bytes -= m.size;
  return m;
}

// Takes ownership of the block: it is cached for take_cached_memory or freed right away. The GPU
// must be done with it, because a cached block can be handed out again immediately.
void DeviceImpl::release_memory(DeviceMemory m) {
  if (m.memory == VK_NULL_HANDLE) return;
  std::lock_guard lock(mutex);
  // The upper bound keeps one huge block from emptying the whole cache. After shutdown nothing is
  // cached any more.
  if (m.size >= kCacheMinimum && m.size <= kCacheKeep && !shut_down) {
    memory_cache.push_back(m);
    memory_cache_bytes += m.size;
    // Evicts the oldest blocks first. With 500 MiB cached and 100 MiB added, blocks go from the
    // front until at most 512 MiB remain; the new block stays, since it fits the limit by itself.
    while (memory_cache_bytes > kCacheKeep) {
      DeviceMemory old = memory_cache.front();
      memory_cache.pop_front();
      memory_cache_bytes -= old.size;
      if (old.mapped) vkUnmapMemory(device, old.memory);
      vkFreeMemory(device, old.memory, nullptr);
    }
    return;
  }
  if (m.mapped) vkUnmapMemory(device, m.memory);
  vkFreeMemory(device, m.memory, nullptr);
}

// Call only once the GPU has finished reading the buffer. Either way the argument is cleared, so
// the caller's copy cannot be released twice. With 126 MiB idle, a 4 MiB buffer would make 130 and
// is destroyed.
void DeviceImpl::recycle_staging(StagingBuffer& s) {
  if (staging_free_bytes + s.size <= kStagingKeep) {
    s.used = 0;
    staging_free_bytes += s.size;
    staging_free.push_back(s);
    s = {};
  } else {
    destroy_staging(s);
  }
}

// Freeing the memory also ends its mapping, so no separate unmap is needed. It leaves
// staging_free_bytes alone; a buffer from the free list must be subtracted by whoever removes it.
void DeviceImpl::destroy_staging(StagingBuffer& s) const {
  if (s.buffer) vkDestroyBuffer(device, s.buffer, nullptr);
  if (s.memory) vkFreeMemory(device, s.memory, nullptr);
  s = {};
}

// Opens the command buffer for queue writes on first use and returns the same one until submit
// takes it. The caller must hold the lock, as the pool and the handle are shared.
std::expected<VkCommandBuffer, GpuError> DeviceImpl::pending() {
  if (pending_commands != VK_NULL_HANDLE) return pending_commands;
  VkCommandBufferAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  alloc.commandPool = pending_pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 1;
  VkCommandBuffer cmd;
  VkResult r = vkAllocateCommandBuffers(device, &alloc, &cmd);
  if (r != VK_SUCCESS) return std::unexpected(vk_error(r, "Allocating a command buffer"));
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &begin);
  pending_commands = cmd;
  return cmd;
}

// Runs under the caller's lock. The fill callback is called before this returns, so the source
// bytes need not outlive the call, but the copy on the GPU happens only once the pending batch is
// submitted.
std::expected<void, GpuError> DeviceImpl::stage_buffer_write(
    const std::shared_ptr<BufferImpl>& buffer, uint64_t offset, uint64_t size,
    const std::function<void(std::byte*)>& fill) {
  // Returns early so that an empty write does not open a command buffer; Vulkan also forbids a
  // copy region of size 0.
  if (size == 0) return {};
  auto cmd = pending();
  if (!cmd) return std::unexpected(cmd.error());
  auto slice = stage(size);
  if (!slice) return std::unexpected(slice.error());
  fill(slice->data);
  // Orders this copy after earlier writes, so two writes to the same range end with the later
  // data.
  full_barrier(*cmd);
  VkBufferCopy region{slice->offset, offset, size};
  vkCmdCopyBuffer(*cmd, slice->buffer, buffer->buffer, 1, &region);
  // Holds the buffer until the batch retires, even if the caller drops its handle right after the
  // write.
  pending_keep_alive.push_back(buffer);
  return {};
}

void DeviceImpl::flush_pending() {
  // Without queued writes there is nothing to send, so no empty submission or fence is made.
  if (pending_commands == VK_NULL_HANDLE) return;
  submit({});
}

// All command buffers are checked before any state changes, so a refused call leaves the pending
// queue writes in place for the next submission.
void DeviceImpl::submit(std::span<const CommandBuffer> command_buffers) {
  std::lock_guard lock(mutex);
  if (shut_down || lost) {
    report({ErrorKind::DeviceLost, "Submit on a device that is lost or destroyed."});
    return;
  }
  std::vector<std::shared_ptr<EncoderImpl>> encoders;
  for (const CommandBuffer& cb : command_buffers) {
    if (!cb.impl()) {
      report({ErrorKind::Validation, "Submit of an empty command buffer handle."});
      return;
    }
    auto& enc = cb.impl()->encoder;
    if (enc->submitted) {
      report({ErrorKind::Validation,
              fmt::format("Command buffer {} was already submitted.", quoted(enc->label))});
      return;
    }
    if (enc->device.get() != this) {
      report({ErrorKind::Validation,
              fmt::format("Command buffer {} belongs to another device.", quoted(enc->label))});
      return;
    }
    // The CPU may be using a mapped buffer, so one that is mapped or waiting for its mapping must
    // not reach the GPU.
    for (auto& b : enc->buffers) {
      if (b->state != MapState::Unmapped) {
        report({ErrorKind::Validation,
                fmt::format(
                    "Buffer {} is used in command buffer {} while mapped or pending a mapping.",
                    quoted(b->label), quoted(enc->label))});
        return;
      }
    }
    encoders.push_back(enc);
  }

  Submission sub;
  std::vector<VkCommandBuffer> cmds;
  if (pending_commands != VK_NULL_HANDLE) {
    host_read_barrier(pending_commands);
    vkEndCommandBuffer(pending_commands);
    // Goes in first, so the command buffers of this call see the queue writes made before it.
    cmds.push_back(pending_commands);
    sub.pending_commands = pending_commands;
    // Cleared so that the next queue write opens a new command buffer instead of recording into
    // one that has ended.
    pending_commands = VK_NULL_HANDLE;
    sub.staging = std::move(pending_staging);
    sub.keep_alive = std::move(pending_keep_alive);
    // A moved-from vector has no guaranteed content, so both are cleared before the next batch
    // uses them.
    pending_staging.clear();
    pending_keep_alive.clear();
  }
  for (auto& enc : encoders) {
    cmds.push_back(enc->cmd);
    enc->submitted = true;
    // Keeps the encoder, and the buffers it lists, alive until the GPU is done with them.
    sub.keep_alive.push_back(enc);
    sub.label += (sub.label.empty() ? "" : ", ") + enc->label;
  }
  if (cmds.empty()) return;
  // This label shows up in unfinished_submissions for batches that hold only queue writes.
  if (sub.label.empty()) sub.label = "queue writes";

  VkFenceCreateInfo fence_info{};
  fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkResult r = vkCreateFence(device, &fence_info, nullptr, &sub.fence);
  if (r == VK_SUCCESS) {
    VkSubmitInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    info.commandBufferCount = uint32_t(cmds.size());
    info.pCommandBuffers = cmds.data();
    r = vkQueueSubmit(queue, 1, &info, sub.fence);
  }
  if (r != VK_SUCCESS) {
    if (r == VK_ERROR_DEVICE_LOST) lost = true;
    report(vk_error(r, "Submitting to the queue"));
    // Nothing ran, so everything can be released at once.
    vkDeviceWaitIdle(device);
    if (sub.fence) vkDestroyFence(device, sub.fence, nullptr);
    if (sub.pending_commands) vkFreeCommandBuffers(device, pending_pool, 1, &sub.pending_commands);
    for (auto& s : sub.staging) destroy_staging(s);
    return;
  }
  // The pointer is null, but a shared_ptr built with a deleter still calls it when the last owner
  // goes. That lets wait_unlocked share the fence's lifetime. The handles are captured by value
  // because sub is moved into the deque below.
  sub.fence_owner = std::shared_ptr<void>(nullptr, [device = device, fence = sub.fence](void*) {
    vkDestroyFence(device, fence, nullptr);
  });
  // Raised only after a successful submit, so the serials in in_flight have no gaps and rise from
  // front to back.
  sub.serial = ++last_submitted;
  ++counters.submissions;
  // Flushes that carry only queue writes are not traced.
  if (tracing && !encoders.empty()) {
    std::string labels;
    for (auto& enc : encoders) labels += (labels.empty() ? "" : ", ") + enc->label;
    trace.push_back(
        {TraceKind::Submit, labels, fmt::format("{} command buffers", encoders.size())});
  }
  in_flight.push_back(std::move(sub));
  // Mappings that come due here are answered by the next poll, which takes them.
  retire_submissions(PollType::Poll);
}

// Walks in_flight from the oldest and stops at the first submission that is not finished.
// last_completed therefore means that every serial up to it is done. The caller must hold the
// lock.
void DeviceImpl::retire_submissions(PollType type) {
  // Whether a mapping that will be answered still waits for submissions not yet retired.
  const auto map_waits = [&] {
    return std::any_of(pending_maps.begin(), pending_maps.end(), [&](const PendingMap& m) {
      return !m.error && !m.drop && m.wait_serial > last_completed;
    });
  };
  while (!in_flight.empty()) {
    Submission& sub = in_flight.front();
    // Asked again on each turn, because retiring one submission can already satisfy the last
    // waiting mapping.
    const bool block = type == PollType::Wait || (type == PollType::Maps && map_waits());
    VkResult r = block ? vkWaitForFences(device, 1, &sub.fence, VK_TRUE, UINT64_MAX)
                       : vkGetFenceStatus(device, sub.fence);
    if (r == VK_NOT_READY || r == VK_TIMEOUT) break;
    // After a failure the submission is still released like a finished one, so the loop goes on
    // and drains the deque. The lost flag limits the report to the first failure.
    if (r != VK_SUCCESS) {
      if (!lost) {
        lost = true;
        report(vk_error(r, "Waiting for the GPU"));
      }
      vkDeviceWaitIdle(device);
    }
    sub.fence_owner.reset();  // the fence goes now, or once the last thread waiting on it is back
    if (sub.pending_commands) vkFreeCommandBuffers(device, pending_pool, 1, &sub.pending_commands);
    for (auto& s : sub.staging) recycle_staging(s);
    last_completed = sub.serial;
    // Released outside the deque so destructors that take the lock see a consistent state.
    std::vector<std::shared_ptr<void>> release = std::move(sub.keep_alive);
    in_flight.pop_front();
    release.clear();
  }
}

// Removes and returns the mappings that can be answered: failed, dropped, finished on the GPU, or
// all of them once the device is lost. As they leave the list under the caller's lock, only one
// thread answers each.
std::vector<PendingMap> DeviceImpl::take_due_maps() {
  std::vector<PendingMap> due;
  for (auto it = pending_maps.begin(); it != pending_maps.end();) {
    if (it->error || it->drop || lost || it->wait_serial <= last_completed) {
      due.push_back(std::move(*it));
      it = pending_maps.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

// Waits for the oldest submission with the lock released. in_flight must not be empty, and the
// lock must be held only once: the mutex is recursive, so an outer hold would keep other threads
// out. State read before the call may have changed when it returns.
void DeviceImpl::wait_unlocked(std::unique_lock<std::recursive_mutex>& lock) {
  const VkFence fence = in_flight.front().fence;
  // Another thread may retire this submission during the wait; the shared owner keeps the fence
  // from being destroyed under vkWaitForFences.
  std::shared_ptr<void> keep = in_flight.front().fence_owner;
  // Taken out before the call, so the hook runs for one wait only.
  std::function<void()> hook = std::exchange(unlocked_wait_hook, {});
  lock.unlock();
  if (hook) hook();
  const VkResult r = vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
  lock.lock();
  keep.reset();
  if (r != VK_SUCCESS && !lost) {
    lost = true;
    report(vk_error(r, "Waiting for the GPU"));
  }
}

// Retires finished work, waits as far as the type asks, then answers due mappings. Returns true
// when no submission and no mapping is left, or when the device is shut down.
bool DeviceImpl::poll(PollType type) {
  std::vector<PendingMap> due;
  {
    std::unique_lock lock(mutex);
    if (shut_down) return true;
    if (type == PollType::Wait) flush_pending();
    // What the call waits for, fixed as it starts: everything submitted so far (Wait), or the
    // submissions the mappings asked for so far wait on (Maps). It waits for each with the lock
    // released, so other threads' queue writes, submissions and polls go on meanwhile.
    uint64_t until = 0;
    if (type == PollType::Wait) until = last_submitted;
    if (type == PollType::Maps) {
      for (const PendingMap& m : pending_maps) {
        if (!m.error && !m.drop) until = std::max(until, m.wait_serial);
      }
    }
    for (;;) {
      retire_submissions(PollType::Poll);
      // Checked again because the lock was released during the wait and another thread may have
      // shut the device down.
      if (shut_down) return true;
      if (lost || in_flight.empty() || last_completed >= until) break;
      wait_unlocked(lock);
    }
    // Drains what is left, so buffers and encoders held by a lost device are released.
    if (lost) retire_submissions(PollType::Wait);
    due = take_due_maps();
    for (PendingMap& m : due) {
      if (m.error || m.drop) continue;
      if (lost) {
        m.error = GpuError{ErrorKind::DeviceLost,
                           fmt::format("Mapping of buffer {} failed: the device was lost.",
                                       quoted(m.buffer->label))};
        m.buffer->state = MapState::Unmapped;
        continue;
      }
      BufferImpl& b = *m.buffer;
      // On memory that is not coherent, the CPU could read stale cached bytes without this
      // invalidation. It must come before the callback reads the buffer.
      if (!b.coherent) {
        VkMappedMemoryRange range{};
        range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
        range.memory = b.memory.memory;
        range.offset = 0;
        range.size = VK_WHOLE_SIZE;
        vkInvalidateMappedMemoryRanges(device, 1, &range);
      }
      b.state = MapState::Mapped;
      b.map_offset = m.offset;
      b.map_size = m.size;
    }
  }
  // The callbacks run without the lock, since they are foreign code that may block or call the
  // device again.
  for (PendingMap& m : due) {
    if (m.drop) continue;  // the callback is destroyed with `due`, never called
    if (m.error) {
      m.callback(std::unexpected(std::move(*m.error)));
    } else {
      m.callback({});
    }
  }
  // Looked up anew because a callback may have submitted work or asked for another mapping.
  std::lock_guard lock(mutex);
  return in_flight.empty() && pending_maps.empty();
}

// Finishes all work, then answers every remaining mapping with DeviceLost, including those whose
// GPU work completed. Later calls return at once, so both the owner and the destructor can call
// it.
void DeviceImpl::shutdown() {
  std::vector<PendingMap> due;
  {
    std::lock_guard lock(mutex);
    if (shut_down) return;
    // Must come before shut_down is set, because submit rejects everything afterwards and the
    // queued writes would not run.
    flush_pending();
    vkDeviceWaitIdle(device);
    retire_submissions(PollType::Wait);
    due = take_due_maps();
    shut_down = true;
    for (auto& m : pending_maps) due.push_back(std::move(m));
    pending_maps.clear();
  }
  {
    auto& inst = *adapter->instance;
    // Taken only after the device's own lock is released, so the two are not held together here
    // and no lock order arises between them.
    std::lock_guard lock(inst.devices_mutex);
    std::erase(inst.devices, this);
  }
  for (PendingMap& m : due) {
    if (m.drop) continue;
    m.buffer->state = MapState::Unmapped;
    m.callback(std::unexpected(GpuError{
        ErrorKind::DeviceLost, fmt::format("Mapping of buffer {} failed: the device was destroyed.",
                                           quoted(m.buffer->label))}));
  }
}

// Child objects go first and the device last, as Vulkan requires. The memory cache can be emptied
// without accounting because nothing is added to it after shutdown.
DeviceImpl::~DeviceImpl() {
  shutdown();
  if (pending_pool) vkDestroyCommandPool(device, pending_pool, nullptr);
  for (auto& s : pending_staging) destroy_staging(s);
  for (auto& s : staging_free) destroy_staging(s);
  for (auto& m : memory_cache) {
    if (m.mapped) vkUnmapMemory(device, m.memory);
    vkFreeMemory(device, m.memory, nullptr);
  }
  if (device) vkDestroyDevice(device, nullptr);
}

// Device and Queue handles share this owner, so shutdown runs when the last of them goes, even
// while encoders still keep the DeviceImpl itself alive.
DeviceOwner::~DeviceOwner() {
  if (impl) impl->shutdown();
}

}  // namespace detail

using namespace detail;

Device::Device(std::shared_ptr<DeviceOwner> owner) : owner_(std::move(owner)) {}
const std::shared_ptr<DeviceImpl>& Device::impl() const {
  return owner_->impl;
}
const std::string& Device::label() const {
  return owner_->impl->label;
}
const Limits& Device::limits() const {
  return owner_->impl->limits;
}
const Features& Device::features() const {
  return owner_->impl->features;
}

// The queue shares the owner, so holding only a Queue keeps the device from shutting down.
Queue Device::queue() const {
  Queue q;
  q.owner_ = owner_;
  return q;
}

bool Device::poll(PollType type) {
  return owner_->impl->poll(type);
}

// Scopes form a stack shared by all threads of the device, so errors raised by another thread can
// land in this one too.
void Device::push_error_scope(ErrorFilter filter) {
  std::lock_guard lock(owner_->impl->mutex);
  owner_->impl->scopes.push_back({filter, std::nullopt});
}

// Returns the first error the innermost scope caught, or nothing if it caught none. An unmatched
// pop returns a validation error directly instead of going through report.
std::optional<GpuError> Device::pop_error_scope() {
  auto& d = *owner_->impl;
  std::lock_guard lock(d.mutex);
  if (d.scopes.empty()) {
    return GpuError{ErrorKind::Validation, "pop_error_scope without a matching push_error_scope."};
  }
  std::optional<GpuError> error = std::move(d.scopes.back().error);
  d.scopes.pop_back();
  return error;
}

void Device::set_uncaptured_error_handler(std::function<void(const GpuError&)> handler) {
  std::lock_guard lock(owner_->impl->mutex);
  owner_->impl->error_handler = std::move(handler);
}

uint64_t Device::uncaptured_error_count() const {
  std::lock_guard lock(owner_->impl->mutex);
  return owner_->impl->uncaptured_errors;
}

ObjectCounters Device::object_counters() const {
  std::lock_guard lock(owner_->impl->mutex);
  return owner_->impl->counters;
}

void Device::inject_map_fault(MapFault fault) {
  std::lock_guard lock(owner_->impl->mutex);
  owner_->impl->next_map_fault = fault;
}

// The hook runs once, in wait_unlocked, after the lock is released and before the fence wait, so
// it can hold the wait open. Setting it again before then replaces it.
void Device::pause_next_unlocked_wait(std::function<void()> hook) {
  std::lock_guard lock(owner_->impl->mutex);
  owner_->impl->unlocked_wait_hook = std::move(hook);
}

// The hook runs once, in a texture write of at least 1 MiB, after the bytes are in staging memory
// and before the lock is taken again.
void Device::pause_next_unlocked_write(std::function<void()> hook) {
  std::lock_guard lock(owner_->impl->mutex);
  owner_->impl->unlocked_write_hook = std::move(hook);
}

std::vector<std::string> Device::unfinished_submissions() const {
  DeviceImpl& d = *owner_->impl;
  std::lock_guard lock(d.mutex);
  std::vector<std::string> labels;
  for (const Submission& sub : d.in_flight) {
    // Asks the fences directly, since in_flight can still hold work that finished but has not been
    // retired. A fence that reports an error is not listed.
    if (vkGetFenceStatus(d.device, sub.fence) == VK_NOT_READY) labels.push_back(sub.label);
  }
  return labels;
}

void Device::set_tracing(bool enabled) {
  std::lock_guard lock(owner_->impl->mutex);
  owner_->impl->tracing = enabled;
}

std::vector<TraceEvent> Device::take_trace() {
  std::lock_guard lock(owner_->impl->mutex);
  // Leaves an empty trace behind, so each event is returned once. The tracing switch is not
  // changed.
  return std::exchange(owner_->impl->trace, {});
}

// The strings do not all follow the enumerator names, for example create_view and
// dispatch_workgroups, so code that compares traces must use these exact texts. The switch has no
// default, which lets compilers point out a missing kind.
const char* trace_kind_name(TraceKind kind) {
  switch (kind) {
    case TraceKind::CreateBuffer:
      return "create_buffer";
    case TraceKind::CreateTexture:
      return "create_texture";
    case TraceKind::CreateTextureView:
      return "create_view";
    case TraceKind::CreateSampler:
      return "create_sampler";
    case TraceKind::CreateBindGroupLayout:
      return "create_bind_group_layout";
    case TraceKind::CreateBindGroup:
      return "create_bind_group";
    case TraceKind::CreatePipelineLayout:
      return "create_pipeline_layout";
    case TraceKind::CreateShaderModule:
      return "create_shader_module";
    case TraceKind::CreateRenderPipeline:
      return "create_render_pipeline";
    case TraceKind::CreateComputePipeline:
      return "create_compute_pipeline";
    case TraceKind::CreateCommandEncoder:
      return "create_command_encoder";
    case TraceKind::BeginRenderPass:
      return "begin_render_pass";
    case TraceKind::BeginComputePass:
      return "begin_compute_pass";
    case TraceKind::Draw:
      return "draw";
    case TraceKind::DrawIndexed:
      return "draw_indexed";
    case TraceKind::DrawIndirect:
      return "draw_indirect";
    case TraceKind::Dispatch:
      return "dispatch_workgroups";
    case TraceKind::ClearBuffer:
      return "clear_buffer";
    case TraceKind::CopyBufferToBuffer:
      return "copy_buffer_to_buffer";
    case TraceKind::CopyTextureToBuffer:
      return "copy_texture_to_buffer";
    case TraceKind::CopyBufferToTexture:
      return "copy_buffer_to_texture";
    case TraceKind::CopyTextureToTexture:
      return "copy_texture_to_texture";
    case TraceKind::WriteTimestamp:
      return "write_timestamp";
    case TraceKind::WriteBuffer:
      return "write_buffer";
    case TraceKind::WriteTexture:
      return "write_texture";
    case TraceKind::Submit:
      return "submit";
  }
  return "?";
}

void Queue::submit(std::span<const CommandBuffer> command_buffers) {
  owner_->impl->submit(command_buffers);
}

// Checks the request, copies the data into staging memory and records the copy. The caller may
// reuse its data on return, and the buffer changes only when the batch runs. Failures go to report
// and leave the buffer as it was.
void Queue::write_buffer(const Buffer& buffer, uint64_t offset, std::span<const std::byte> data) {
  DeviceImpl& d = *owner_->impl;
  std::lock_guard lock(d.mutex);
  if (!buffer) return d.report({ErrorKind::Validation, "write_buffer on an empty buffer handle."});
  const BufferImpl& b = *buffer.impl();
  std::string name = quoted(b.label);
  if (!contains(b.usage, BufferUsage::CopyDst)) {
    return d.report({ErrorKind::Validation,
                     fmt::format("write_buffer: buffer {} lacks COPY_DST usage.", name)});
  }
  if (offset % COPY_BUFFER_ALIGNMENT != 0 || data.size() % COPY_BUFFER_ALIGNMENT != 0) {
    return d.report(
        {ErrorKind::Validation,
         fmt::format("write_buffer: offset {} and size {} into buffer {} must be multiples of 4.",
                     offset, data.size(), name)});
  }
  // The offset is tested first so that the subtraction cannot wrap. For a buffer of 16 bytes, 8
  // bytes at offset 12 fail because only 4 are left.
  if (offset > b.size || data.size() > b.size - offset) {
    return d.report(
        {ErrorKind::Validation,
         fmt::format("write_buffer: {} bytes at offset {} overrun buffer {} of {} bytes.",
                     data.size(), offset, name, b.size)});
  }
  if (b.state != MapState::Unmapped) {
    return d.report(
        {ErrorKind::Validation, fmt::format("write_buffer: buffer {} is mapped.", name)});
  }
  auto r = d.stage_buffer_write(buffer.impl(), offset, data.size(), [&](std::byte* dst) {
    std::memcpy(dst, data.data(), data.size());
  });
  if (!r) return d.report(r.error());
  d.trace_event(TraceKind::WriteBuffer, b.label,
                fmt::format("{} bytes at {}", data.size(), offset));
}

// Repacks the caller's rows without padding into staging memory and records one copy into mip
// level 0. Small images share staging buffers under the lock; larger ones get their own buffer,
// filled with the lock released.
void Queue::write_texture(const ImageCopyTexture& destination, std::span<const std::byte> data,
                          const TextureDataLayout& layout, Extent3D size) {
  DeviceImpl& d = *owner_->impl;
  std::unique_lock lock(d.mutex);
  if (!destination.texture)
    return d.report({ErrorKind::Validation, "write_texture on an empty texture handle."});
  const auto& t = destination.texture.impl();
  std::string name = quoted(t->label);
  const uint64_t texel = block_copy_size(t->format);
  const uint64_t row_bytes = uint64_t(size.width) * texel;
  const uint64_t bytes_per_row = layout.bytes_per_row.value_or(uint32_t(row_bytes));
  if (!contains(t->usage, TextureUsage::CopyDst)) {
    return d.report({ErrorKind::Validation,
                     fmt::format("write_texture: texture {} lacks COPY_DST usage.", name)});
  }
  const uint32_t depth = size.depth_or_array_layers;
  // The sums are widened to 64 bits so that a large origin plus size cannot wrap past the check. A
  // depth of 0 is refused, as depth - 1 is used below.
  if (destination.mip_level != 0 || depth == 0 ||
      uint64_t(destination.origin.z) + depth > t->size.depth_or_array_layers ||
      uint64_t(destination.origin.x) + size.width > t->size.width ||
      uint64_t(destination.origin.y) + size.height > t->size.height) {
    return d.report(
        {ErrorKind::Validation,
         fmt::format(
             "write_texture: region {}x{}x{} at ({}, {}, {}) is outside texture {} of {}x{}x{}.",
             size.width, size.height, depth, destination.origin.x, destination.origin.y,
             destination.origin.z, name, t->size.width, t->size.height,
             t->size.depth_or_array_layers)});
  }
  // An empty region inside the texture is accepted and does nothing; returning here also keeps
  // size.height - 1 from wrapping.
  if (size.width == 0 || size.height == 0) return;
  if (bytes_per_row < row_bytes) {
    return d.report(
        {ErrorKind::Validation,
         fmt::format("write_texture: bytes_per_row {} is below the row size {} for texture {}.",
                     bytes_per_row, row_bytes, name)});
  }
  const uint64_t rows_per_image = layout.rows_per_image.value_or(size.height);
  if (rows_per_image < size.height) {
    return d.report(
        {ErrorKind::Validation,
         fmt::format("write_texture: rows_per_image {} is below the height {} for texture {}.",
                     rows_per_image, size.height, name)});
  }
  const uint64_t image_bytes = bytes_per_row * rows_per_image;
  // The last row and the last image need no padding. With rows of 16 bytes, bytes_per_row 32,
  // rows_per_image 3, height 2, depth 2 and offset 0, an image takes 96 bytes and the data needs
  // 96 + 32 + 16 = 144.
  const uint64_t needed =
      layout.offset + image_bytes * (depth - 1) + bytes_per_row * (size.height - 1) + row_bytes;
  if (needed > data.size()) {
    return d.report({ErrorKind::Validation,
                     fmt::format("write_texture: {} bytes given, {} needed for texture {}.",
                                 data.size(), needed, name)});
  }
  // Size without any padding: the same example stages 16 * 2 * 2 = 64 bytes, and its last row
  // moves from byte 128 of the data to byte 48.
  const uint64_t staged = row_bytes * size.height * depth;
  const auto fill = [&](std::byte* staging) {
    for (uint32_t z = 0; z < depth; ++z) {
      for (uint32_t y = 0; y < size.height; ++y) {
        std::memcpy(staging + (uint64_t(z) * size.height + y) * row_bytes,
                    data.data() + layout.offset + z * image_bytes + y * bytes_per_row, row_bytes);
      }
    }
  };
  VkBuffer source = VK_NULL_HANDLE;
  VkDeviceSize source_offset = 0;
  if (staged < kUnlockedWriteMinimum) {
    auto slice = d.stage(staged);
    if (!slice) return d.report(slice.error());
    fill(slice->data);
    source = slice->buffer;
    source_offset = slice->offset;
  } else {
    // A large image is copied into a staging buffer of its own without the device's lock, so
    // the device's other users (a window drawing and presenting its frames) never wait for the
    // copy. The buffer joins the pending batch only once it holds the whole image: a submission
    // made meanwhile carries none of it, and the buffer is reused only after the batch that
    // reads it has retired.
    std::optional<StagingBuffer> own = d.take_free_staging(staged);
    std::function<void()> hook = std::exchange(d.unlocked_write_hook, {});
    lock.unlock();
    if (!own) {
      auto made = d.allocate_staging(staged);
      if (!made) return d.report(made.error());
      own = *made;
    }
    fill(own->mapped);
    if (hook) hook();
    lock.lock();
    own->used = own->size;  // nothing else goes into it
    // Inserted before the last entry, because stage fills only the last one; at the back, this
    // full buffer would hide the space still left there.
    d.pending_staging.insert(
        d.pending_staging.empty() ? d.pending_staging.end() : std::prev(d.pending_staging.end()),
        *own);
    source = own->buffer;
  }
  auto cmd = d.pending();
  if (!cmd) return d.report(cmd.error());
  full_barrier(*cmd);
  // The row length and image height stay 0, which tells Vulkan that the rows are tightly packed,
  // just as fill wrote them.
  VkBufferImageCopy region{};
  region.bufferOffset = source_offset;
  // One layer from layer 0; slices are chosen by the z offset and the depth of the extent instead.
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageOffset = {int32_t(destination.origin.x), int32_t(destination.origin.y),
                        int32_t(destination.origin.z)};
  region.imageExtent = {size.width, size.height, depth};
  vkCmdCopyBufferToImage(*cmd, source, t->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  d.pending_keep_alive.push_back(t);
  d.trace_event(TraceKind::WriteTexture, t->label, fmt::format("{}x{}", size.width, size.height));
}

// Asks for a read mapping, runs the optional work, then waits for the mapping. The outer optional
// is empty if no answer came by the time poll returned, as for a dropped mapping; otherwise the
// inner value tells success or the error.
std::optional<std::expected<void, GpuError>> map_and_wait(const Buffer& buffer, Device& device,
                                                          uint64_t offset, uint64_t size,
                                                          const std::function<void()>& meanwhile) {
  // Shared with the callback: a device that answers late must not write into a finished frame.
  auto answer = std::make_shared<std::optional<std::expected<void, GpuError>>>();
  buffer.map_async(MapMode::Read, offset, size, [answer](std::expected<void, GpuError> outcome) {
    *answer = std::move(outcome);
  });
  if (meanwhile) meanwhile();
  // The request waits on the work submitted before it; whatever came after may still run.
  device.poll(PollType::Maps);
  return *answer;
}

}  // namespace zelvik::gpu
