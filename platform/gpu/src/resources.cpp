/*
 * Creates buffers, textures, texture views, samplers and timestamp query sets, and gives the CPU
 * access to buffer contents. A creator checks its descriptor, makes the Vulkan object and, for
 * buffers and textures, allocates and binds memory. Clears and resets are recorded into the
 * device's pending commands, and the device takes a reference to the object they touch. Buffer
 * mapping moves between the states Unmapped, Pending and Mapped under the device mutex, with
 * requests queued on the device. Destructors release the handles that were set, which also covers
 * creators that return early.
 */
#include <sys/mman.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "platform/gpu/src/internal.hpp"

namespace zelvik::gpu {
namespace detail {

// The buffer goes first, so that nothing is bound to the memory when it returns to the device for
// reuse. device is used without a test, so a creator must set it before anything can fail.
BufferImpl::~BufferImpl() {
  if (buffer) vkDestroyBuffer(device->device, buffer, nullptr);
  device->release_memory(memory);
}

// An image with owns_image unset is left to its owner. Texture memory is freed outright and does
// not go through release_memory as buffer memory does.
TextureImpl::~TextureImpl() {
  if (image && owns_image) vkDestroyImage(device->device, image, nullptr);
  if (memory) vkFreeMemory(device->device, memory, nullptr);
}

// The destructor body runs before the members are released, so the view is gone before its
// reference to the texture is dropped.
TextureViewImpl::~TextureViewImpl() {
  if (view) vkDestroyImageView(device->device, view, nullptr);
}

SamplerImpl::~SamplerImpl() {
  if (sampler) vkDestroySampler(device->device, sampler, nullptr);
}

QuerySetImpl::~QuerySetImpl() {
  if (pool) vkDestroyQueryPool(device->device, pool, nullptr);
}

namespace {

GpuError invalid(std::string message) {
  return {ErrorKind::Validation, std::move(message)};
}

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// A CPU device's memory is ordinary memory of this process, first touched when the device
// clears or writes it. Marked for huge pages before that, a frame-sized target costs one page
// fault per 2 MiB instead of one per 4 KiB, which on a software driver is much of the cost of
// a fresh target. Only the whole huge pages inside the allocation are marked; the advice is a
// hint, so a refusal changes nothing.
void advise_huge_pages(const DeviceImpl& d, VkDeviceMemory memory, VkDeviceSize size,
                       uint32_t type) {
  // From 4 MiB up, at least one whole huge page fits inside the allocation however it is aligned.
  if (d.adapter->info.device_type != DeviceType::Cpu || size < 2 * kHugePage) return;
  // madvise needs an address, and only host-visible memory can be mapped to get one.
  if ((d.memory_properties.memoryTypes[type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) ==
      0)
    return;
  void* p = nullptr;
  if (vkMapMemory(d.device, memory, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS) return;
  const auto first = reinterpret_cast<std::uintptr_t>(p);
  // Rounds the start up and the end down to 2 MiB: 5 MiB at address 3 MiB give the range from 4
  // MiB to 8 MiB.
  const std::uintptr_t start = (first + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (first + size) & ~(kHugePage - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  // Vulkan allows one mapping of a memory object at a time, and allocate_buffer_memory maps host
  // memory again for lasting use, so this one must end here.
  vkUnmapMemory(d.device, memory);
}

// Picks a memory type, allocates and applies the huge page advice. coherent may be null; otherwise
// it tells whether CPU and GPU see each other's writes without explicit flushes and invalidations.
// The caller owns the returned memory.
std::expected<VkDeviceMemory, GpuError> allocate(DeviceImpl& d, const VkMemoryRequirements& req,
                                                 VkMemoryPropertyFlags required,
                                                 VkMemoryPropertyFlags preferred,
                                                 const std::string& what, bool* coherent) {
  auto type = d.find_memory_type(req.memoryTypeBits, required, preferred);
  if (!type)
    return std::unexpected(GpuError{ErrorKind::OutOfMemory, what + ": no suitable memory type."});
  if (coherent) {
    *coherent = (d.memory_properties.memoryTypes[*type].propertyFlags &
                 VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  }
  VkMemoryAllocateInfo alloc{};
  alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  // With buffer addresses on, any allocation (the freed ones are cached for other buffers) can
  // back a buffer that has one.
  VkMemoryAllocateFlagsInfo flags{};
  flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
  flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  if (d.buffer_addresses) alloc.pNext = &flags;
  VkDeviceMemory memory;
  VkResult r = vkAllocateMemory(d.device, &alloc, nullptr, &memory);
  if (r != VK_SUCCESS) return std::unexpected(vk_error(r, what));
  advise_huge_pages(d, memory, req.size, *type);
  return memory;
}

// Buffer memory, from the device's cache of freed allocations when one fits.
std::expected<DeviceMemory, GpuError> allocate_buffer_memory(DeviceImpl& d,
                                                             const VkMemoryRequirements& req,
                                                             bool host, const std::string& what,
                                                             bool* coherent) {
  // Host buffers must be mappable and preferably cached, as the CPU reads from them and uncached
  // reads are slow. For the others device-local memory is a preference, not a condition.
  const VkMemoryPropertyFlags required = host ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT : 0;
  const VkMemoryPropertyFlags preferred =
      host ? VK_MEMORY_PROPERTY_HOST_CACHED_BIT : VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  auto type = d.find_memory_type(req.memoryTypeBits, required, preferred);
  if (!type)
    return std::unexpected(GpuError{ErrorKind::OutOfMemory, what + ": no suitable memory type."});
  *coherent = (d.memory_properties.memoryTypes[*type].propertyFlags &
               VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
  DeviceMemory m;
  if (auto cached = d.take_cached_memory(*type, req.size)) {
    // A memory type can serve both kinds of buffer: memory freed by a buffer the host never
    // mapped has no mapping yet.
    if (!host || cached->mapped) return *cached;
    m = *cached;
  } else {
    // Leaves only the chosen type in the mask, so that the type stored in DeviceMemory is the one
    // allocated from: type 3 gives a mask of 8.
    VkMemoryRequirements exact = req;
    exact.memoryTypeBits = 1u << *type;
    auto memory = allocate(d, exact, required, preferred, what, nullptr);
    if (!memory) return std::unexpected(memory.error());
    m = DeviceMemory{*memory, req.size, *type, nullptr};
  }
  if (host) {
    void* p = nullptr;
    // The memory stays mapped and the pointer travels with DeviceMemory, so a later host buffer
    // that gets this block from the cache can use it without mapping again.
    VkResult r = vkMapMemory(d.device, m.memory, 0, VK_WHOLE_SIZE, 0, &p);
    if (r != VK_SUCCESS) {
      // No buffer holds the block yet, so it has to be given back here or it would leak.
      d.release_memory(m);
      return std::unexpected(vk_error(r, what));
    }
    m.mapped = static_cast<std::byte*>(p);
  }
  return m;
}

VkSamplerAddressMode to_vk(AddressMode m) {
  switch (m) {
    case AddressMode::ClampToEdge:
      return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case AddressMode::Repeat:
      return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case AddressMode::MirrorRepeat:
      return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
  }
  return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

VkFilter to_vk(FilterMode f) {
  return f == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
}

}  // namespace
}  // namespace detail

using namespace detail;

// Checks the descriptor, creates the buffer, binds memory and then settles the first contents.
// mapped_at_creation gives a zeroed CPU copy that unmap uploads; otherwise zero_filled records a
// GPU fill; with neither, the contents are undefined.
std::expected<Buffer, GpuError> Device::create_buffer(const BufferDescriptor& desc) {
  auto& dev = owner_->impl;
  DeviceImpl& d = *dev;
  std::string name = quoted(desc.label);
  if (desc.usage == BufferUsage::None) {
    return std::unexpected(invalid(fmt::format("Buffer {} has no usage.", name)));
  }
  if (contains(desc.usage, BufferUsage::MapWrite)) {
    return std::unexpected(
        invalid(fmt::format("Buffer {}: MAP_WRITE buffers are not supported.", name)));
  }
  // Clears the two permitted bits and refuses whatever is left: MapRead with CopyDst leaves 0,
  // MapRead with Vertex leaves the Vertex bit.
  if (contains(desc.usage, BufferUsage::MapRead) &&
      (uint32_t(desc.usage) & ~uint32_t(BufferUsage::MapRead | BufferUsage::CopyDst)) != 0) {
    return std::unexpected(
        invalid(fmt::format("Buffer {}: MAP_READ may only be combined with COPY_DST.", name)));
  }
  if (contains(desc.usage, BufferUsage::ShaderAddress) && !d.buffer_addresses) {
    return std::unexpected(invalid(
        fmt::format("Buffer {}: this device does not give buffers device addresses.", name)));
  }
  if (desc.size > d.limits.max_buffer_size) {
    return std::unexpected(invalid(
        fmt::format("Buffer {} of {} bytes exceeds the device's max_buffer_size of {} bytes.", name,
                    desc.size, d.limits.max_buffer_size)));
  }
  // get_mapped_range gives out sizes in multiples of 4 only, so the whole of a 10-byte mapping
  // could not be obtained.
  if (desc.mapped_at_creation && desc.size % 4 != 0) {
    return std::unexpected(invalid(
        fmt::format("Buffer {} is mapped at creation, so its size {} must be a multiple of 4.",
                    name, desc.size)));
  }

  auto b = std::make_shared<BufferImpl>();
  // Set first because ~BufferImpl dereferences device on each early return below.
  b->device = dev;
  b->label = desc.label;
  b->size = desc.size;
  b->usage = desc.usage;
  const bool host = contains(desc.usage, BufferUsage::MapRead);

  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // Rounds up to a multiple of 4 and to at least 4, since Vulkan has no empty buffers: 10 becomes
  // 12 and 0 becomes 4. The fill below works in 4-byte words and so reaches the last bytes too.
  // b->size keeps the requested size, which the mapping checks use.
  info.size = std::max<uint64_t>((desc.size + 3) & ~uint64_t{3}, 4);
  // The transfer bits are added whatever the usage, since the fill below writes even to buffers
  // without CopyDst.
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (contains(desc.usage, BufferUsage::Index)) info.usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (contains(desc.usage, BufferUsage::Vertex)) info.usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (contains(desc.usage, BufferUsage::Uniform)) info.usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (contains(desc.usage, BufferUsage::Storage)) info.usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  if (contains(desc.usage, BufferUsage::Indirect))
    info.usage |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
  if (contains(desc.usage, BufferUsage::ShaderAddress))
    info.usage |= VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
  VkResult r = vkCreateBuffer(d.device, &info, nullptr, &b->buffer);
  if (r != VK_SUCCESS) return std::unexpected(vk_error(r, fmt::format("Creating buffer {}", name)));
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(d.device, b->buffer, &req);
  auto memory = allocate_buffer_memory(
      d, req, host, fmt::format("Allocating {} bytes for buffer {}", desc.size, name),
      &b->coherent);
  if (!memory) return std::unexpected(memory.error());
  b->memory = *memory;
  // The buffer starts at offset 0 of its allocation, which lets get_mapped_range add buffer
  // offsets directly to memory.mapped.
  r = vkBindBufferMemory(d.device, b->buffer, b->memory.memory, 0);
  if (r != VK_SUCCESS)
    return std::unexpected(vk_error(r, fmt::format("Binding memory of buffer {}", name)));
  d.set_name(VK_OBJECT_TYPE_BUFFER, uint64_t(b->buffer), desc.label);

  // Guards the pending commands and the mapping state. The lock is declared after b, so on an
  // early return it is released before b's destructor runs.
  std::lock_guard lock(d.mutex);
  if (desc.mapped_at_creation) {
    // The mapping is a plain vector, so it works for buffers in memory the CPU cannot reach and
    // does not need MAP_READ. Nothing gets to the GPU until unmap.
    b->mapped_at_creation = true;
    b->creation_contents.assign(desc.size, std::byte{0});
    b->state = MapState::Mapped;
    b->map_offset = 0;
    b->map_size = desc.size;
  } else if (desc.zero_filled) {
    // New buffers read as zero, as in WebGPU.
    auto cmd = d.pending();
    if (!cmd) return std::unexpected(cmd.error());
    full_barrier(*cmd);
    vkCmdFillBuffer(*cmd, b->buffer, 0, VK_WHOLE_SIZE, 0);
    // The recorded fill refers to the buffer, so it must survive even if the caller drops its
    // Buffer at once.
    d.pending_keep_alive.push_back(b);
  }
  d.created(TraceKind::CreateBuffer, desc.label, fmt::format("{} bytes", desc.size));
  return Buffer(std::move(b));
}

// Creates the buffer mapped, copies the contents in and unmaps, which stages the upload. The size
// is rounded up to a multiple of 4: 5 bytes make a buffer of 8, which size() reports, and the last
// 3 bytes are zero because the creation mapping starts zeroed.
std::expected<Buffer, GpuError> Device::create_buffer_init(const BufferInitDescriptor& desc) {
  uint64_t size = (desc.contents.size() + 3) & ~uint64_t{3};
  auto buffer = create_buffer({desc.label, size, desc.usage, true});
  if (!buffer) return buffer;
  auto range = buffer->get_mapped_range();
  std::memcpy(range.data(), desc.contents.data(), desc.contents.size());
  buffer->unmap();
  return buffer;
}

const std::string& Buffer::label() const {
  return impl_->label;
}
uint64_t Buffer::size() const {
  return impl_->size;
}
BufferUsage Buffer::usage() const {
  return impl_->usage;
}
// 0 stands for no address. Vulkan only permits the query for buffers created with the device
// address usage, which create_buffer sets for ShaderAddress alone.
uint64_t Buffer::device_address() const {
  if (!contains(impl_->usage, BufferUsage::ShaderAddress)) return 0;
  VkBufferDeviceAddressInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
  info.buffer = impl_->buffer;
  return vkGetBufferDeviceAddress(impl_->device->device, &info);
}

// Takes the mutex because map_async and unmap change the state under it.
MapState Buffer::map_state() const {
  std::lock_guard lock(impl_->device->mutex);
  return impl_->state;
}

// Queues a mapping request together with its callback, which is called from here only if the
// device has been shut down. A request that fails a check is queued too, with error set. Only one
// that passes them all moves the buffer to Pending, so a refused request does not disturb a
// mapping already in place.
void Buffer::map_async(MapMode, uint64_t offset, uint64_t size, MapCallback callback) const {
  DeviceImpl& d = *impl_->device;
  BufferImpl& b = *impl_;
  std::string name = quoted(b.label);
  std::unique_lock lock(d.mutex);
  if (d.shut_down) {
    // Unlocked first because the callback may use the buffer again, and methods such as map_state
    // take the same mutex.
    lock.unlock();
    callback(std::unexpected(
        GpuError{ErrorKind::DeviceLost,
                 fmt::format("Mapping of buffer {} failed: the device was destroyed.", name)}));
    return;
  }
  // WHOLE_SIZE runs from offset to the end: offset 16 in a buffer of 100 bytes gives 84. An offset
  // past the end gives 0 instead of wrapping, and the range check below then refuses it.
  if (size == WHOLE_SIZE) size = offset <= b.size ? b.size - offset : 0;
  PendingMap m;
  m.buffer = impl_;
  m.offset = offset;
  m.size = size;
  m.callback = std::move(callback);
  if (!contains(b.usage, BufferUsage::MapRead)) {
    m.error = invalid(fmt::format("Mapping of buffer {} failed: it lacks MAP_READ usage.", name));
  } else if (b.state != MapState::Unmapped) {
    m.error =
        invalid(fmt::format("Mapping of buffer {} failed: it is already mapped or pending.", name));
  } else if (offset % 8 != 0 || size % 4 != 0) {
    m.error = invalid(fmt::format(
        "Mapping of buffer {} failed: offset {} must be a multiple of 8 and size {} of 4.", name,
        offset, size));
  } else if (offset > b.size || size > b.size - offset) {
    // The check compares size with b.size - offset because offset + size could overflow. The
    // subtraction cannot wrap, as offset > b.size is tested first.
    m.error = invalid(fmt::format("Mapping of buffer {} failed: range {}+{} exceeds its {} bytes.",
                                  name, offset, size, b.size));
  } else if (d.next_map_fault == MapFault::Fail) {
    m.error = GpuError{ErrorKind::Internal,
                       fmt::format("Mapping of buffer {} failed (injected fault).", name)};
  } else if (d.next_map_fault == MapFault::Drop) {
    // A dropped request is queued with its flag, while the buffer stays Unmapped.
    m.drop = true;
  } else {
    b.state = MapState::Pending;
  }
  // An injected fault lasts for one request, and a request refused for another reason uses it up
  // as well.
  d.next_map_fault = MapFault::None;
  // Queue writes made before the request must land before the bytes are read.
  d.flush_pending();
  // Read after the flush, so that the serial includes the work just submitted. Read before it, the
  // request would not wait for those writes.
  m.wait_serial = d.last_submitted;
  d.pending_maps.push_back(std::move(m));
}

// offset counts from the start of the buffer, not of the mapping: with 64 bytes mapped at 16, end
// is 80, and offset 24 with WHOLE_SIZE gives 56 bytes. A bad request is reported to the device and
// yields an empty span, so callers should check for that.
std::span<std::byte> Buffer::get_mapped_range(uint64_t offset, uint64_t size) const {
  DeviceImpl& d = *impl_->device;
  BufferImpl& b = *impl_;
  std::lock_guard lock(d.mutex);
  if (b.state != MapState::Mapped) {
    d.report(invalid(fmt::format("get_mapped_range: buffer {} is not mapped.", quoted(b.label))));
    return {};
  }
  const uint64_t end = b.map_offset + b.map_size;
  if (size == WHOLE_SIZE) size = offset <= end ? end - offset : 0;
  if (offset < b.map_offset || offset > end || size > end - offset || offset % 8 != 0 ||
      size % 4 != 0) {
    d.report(invalid(
        fmt::format("get_mapped_range: range {}+{} of buffer {} is not inside the mapping {}+{}.",
                    offset, size, quoted(b.label), b.map_offset, b.map_size)));
    return {};
  }
  // A creation mapping lives in creation_contents, a read mapping in the lasting mapping of the
  // allocation. Both are indexed from the start of the buffer.
  std::byte* base = b.mapped_at_creation ? b.creation_contents.data() : b.memory.mapped;
  return {base + offset, static_cast<size_t>(size)};
}

// What happens depends on the state. A pending request is marked as failed but stays queued with
// its callback; a creation mapping is uploaded; a read mapping only changes state, as the memory
// itself remains mapped. On an unmapped buffer the call has no effect.
void Buffer::unmap() const {
  DeviceImpl& d = *impl_->device;
  BufferImpl& b = *impl_;
  std::lock_guard lock(d.mutex);
  if (b.state == MapState::Pending) {
    for (auto& m : d.pending_maps) {
      // Requests that already failed or were dropped keep their outcome, for example a second
      // map_async refused because the first was still pending.
      if (m.buffer == impl_ && !m.error && !m.drop) {
        m.error =
            invalid(fmt::format("Mapping of buffer {} was aborted by unmap.", quoted(b.label)));
      }
    }
  } else if (b.state == MapState::Mapped && b.mapped_at_creation) {
    // The vector is moved out and freed at the end of this block, so spans obtained from
    // get_mapped_range must not be used after unmap.
    std::vector<std::byte> contents = std::move(b.creation_contents);
    b.creation_contents.clear();
    b.mapped_at_creation = false;
    auto r = d.stage_buffer_write(impl_, 0, contents.size(), [&](std::byte* dst) {
      std::memcpy(dst, contents.data(), contents.size());
    });
    // unmap returns nothing, so a failed upload can only be reported through the device.
    if (!r) d.report(r.error());
  }
  b.state = MapState::Unmapped;
}

// Accepts one mip level, one sample and one layer; the third dimension may exceed 1 only as the
// depth of a 3-D texture. The subresource ranges here and in create_view rely on this, as they
// name just level 0 and layer 0.
std::expected<Texture, GpuError> Device::create_texture(const TextureDescriptor& desc) {
  auto& dev = owner_->impl;
  DeviceImpl& d = *dev;
  std::string name = quoted(desc.label);
  const bool d1 = desc.dimension == TextureDimension::D1;
  const bool d3 = desc.dimension == TextureDimension::D3;
  if (desc.mip_level_count != 1 || desc.sample_count != 1 ||
      (!d3 && desc.size.depth_or_array_layers != 1) || (d1 && desc.size.height != 1)) {
    return std::unexpected(invalid(fmt::format(
        "Texture {}: only textures with one mip level, one sample and one layer are supported.",
        name)));
  }
  if (desc.size.width == 0 || desc.size.height == 0 || desc.size.depth_or_array_layers == 0) {
    return std::unexpected(
        invalid(fmt::format("Texture {} has an empty size {}x{}x{}.", name, desc.size.width,
                            desc.size.height, desc.size.depth_or_array_layers)));
  }
  // One limit serves all three axes. The unused axes of 1-D and 2-D textures were held to 1 above,
  // so they cannot be what exceeds it.
  const uint32_t max = d1   ? d.limits.max_texture_dimension_1d
                       : d3 ? d.limits.max_texture_dimension_3d
                            : d.limits.max_texture_dimension_2d;
  if (desc.size.width > max || desc.size.height > max || desc.size.depth_or_array_layers > max) {
    return std::unexpected(invalid(
        fmt::format("Texture {} of {}x{}x{} exceeds the device's max_texture_dimension_{} of {}.",
                    name, desc.size.width, desc.size.height, desc.size.depth_or_array_layers,
                    d1   ? "1d"
                    : d3 ? "3d"
                         : "2d",
                    max)));
  }
  if ((d1 || d3) && contains(desc.usage, TextureUsage::RenderAttachment)) {
    return std::unexpected(
        invalid(fmt::format("Texture {}: only 2-D textures can be rendered to.", name)));
  }
  if (desc.usage == TextureUsage::None) {
    return std::unexpected(invalid(fmt::format("Texture {} has no usage.", name)));
  }
  if (contains(desc.usage, TextureUsage::StorageBinding)) {
    return std::unexpected(
        invalid(fmt::format("Texture {}: storage textures are not supported.", name)));
  }

  auto t = std::make_shared<TextureImpl>();
  t->device = dev;
  t->label = desc.label;
  t->size = desc.size;
  t->format = desc.format;
  t->usage = desc.usage;
  t->dimension = desc.dimension;

  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = d1 ? VK_IMAGE_TYPE_1D : d3 ? VK_IMAGE_TYPE_3D : VK_IMAGE_TYPE_2D;
  info.format = to_vk(desc.format);
  info.extent = {desc.size.width, desc.size.height, desc.size.depth_or_array_layers};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // The clear below needs transfer destination usage, whatever the caller asked for.
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (contains(desc.usage, TextureUsage::TextureBinding)) info.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (contains(desc.usage, TextureUsage::RenderAttachment))
    info.usage |= VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkResult r = vkCreateImage(d.device, &info, nullptr, &t->image);
  if (r != VK_SUCCESS)
    return std::unexpected(vk_error(r, fmt::format("Creating texture {}", name)));
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(d.device, t->image, &req);
  auto memory =
      allocate(d, req, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
               fmt::format("Allocating {} bytes for texture {}", req.size, name), nullptr);
  if (!memory) return std::unexpected(memory.error());
  // Stored before binding, so that ~TextureImpl frees it if a later step fails.
  t->memory = *memory;
  r = vkBindImageMemory(d.device, t->image, t->memory, 0);
  if (r != VK_SUCCESS)
    return std::unexpected(vk_error(r, fmt::format("Binding memory of texture {}", name)));
  d.set_name(VK_OBJECT_TYPE_IMAGE, uint64_t(t->image), desc.label);

  // Textures live in the general layout for their whole life, so every use (attachment,
  // sampling, copies) needs only memory barriers, never a layout transition. They start zeroed.
  std::lock_guard lock(d.mutex);
  auto cmd = d.pending();
  if (!cmd) return std::unexpected(cmd.error());
  VkImageMemoryBarrier2 barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  // A new image has no earlier writes to make visible. The destination side covers reads and
  // writes in all stages, so the clear and later uses wait for the layout change. An old layout of
  // UNDEFINED discards the contents, which the clear replaces anyway.
  barrier.srcAccessMask = 0;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = t->image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkDependencyInfo dep{};
  dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(*cmd, &dep);
  VkClearColorValue zero{};
  VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(*cmd, t->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
  // Keeps the image alive for the recorded barrier and clear, even if the caller drops the Texture
  // at once.
  d.pending_keep_alive.push_back(t);
  d.created(
      TraceKind::CreateTexture, desc.label,
      d3 ? fmt::format("{}x{}x{} {}", desc.size.width, desc.size.height,
                       desc.size.depth_or_array_layers, format_name(desc.format))
         : fmt::format("{}x{} {}", desc.size.width, desc.size.height, format_name(desc.format)));
  return Texture(std::move(t));
}

const std::string& Texture::label() const {
  return impl_->label;
}
Extent3D Texture::size() const {
  return impl_->size;
}
TextureFormat Texture::format() const {
  return impl_->format;
}
TextureUsage Texture::usage() const {
  return impl_->usage;
}
TextureDimension Texture::dimension() const {
  return impl_->dimension;
}

// The view covers the whole texture in its own format and dimension; of the descriptor only the
// label is used. Vulkan wants a sampled or attachment usage on an image with such a view, so a
// texture meant only for copies is refused.
std::expected<TextureView, GpuError> Texture::create_view(const TextureViewDescriptor& desc) const {
  DeviceImpl& d = *impl_->device;
  if (!contains(impl_->usage, TextureUsage::TextureBinding) &&
      !contains(impl_->usage, TextureUsage::RenderAttachment)) {
    return std::unexpected(GpuError{
        ErrorKind::Validation,
        fmt::format("Texture {} can be neither sampled nor rendered to, so it has no views.",
                    quoted(impl_->label))});
  }
  auto v = std::make_shared<TextureViewImpl>();
  v->device = impl_->device;
  // Holding the texture lets the view outlive the caller's Texture handle and lets texture() hand
  // it out again.
  v->texture = impl_;
  v->label = desc.label;
  VkImageViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.image = impl_->image;
  info.viewType = impl_->dimension == TextureDimension::D1   ? VK_IMAGE_VIEW_TYPE_1D
                  : impl_->dimension == TextureDimension::D3 ? VK_IMAGE_VIEW_TYPE_3D
                                                             : VK_IMAGE_VIEW_TYPE_2D;
  info.format = to_vk(impl_->format);
  info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkResult r = vkCreateImageView(d.device, &info, nullptr, &v->view);
  if (r != VK_SUCCESS) {
    return std::unexpected(
        vk_error(r, fmt::format("Creating a view of texture {}", quoted(impl_->label))));
  }
  d.set_name(VK_OBJECT_TYPE_IMAGE_VIEW, uint64_t(v->view), desc.label);
  d.created(TraceKind::CreateTextureView, v->label);
  return TextureView(std::move(v));
}

const std::string& TextureView::label() const {
  return impl_->label;
}
Texture TextureView::texture() const {
  return Texture(impl_->texture);
}

std::expected<Sampler, GpuError> Device::create_sampler(const SamplerDescriptor& desc) {
  auto& dev = owner_->impl;
  if (desc.max_anisotropy != 1) {
    return std::unexpected(invalid(
        fmt::format("Sampler {}: anisotropic filtering is not supported.", quoted(desc.label))));
  }
  // The comparisons are negated so that NaN is refused: NaN >= 0 is false. Equal clamps are
  // accepted and pin the level of detail.
  if (!(desc.lod_min_clamp >= 0.0f) || !(desc.lod_max_clamp >= desc.lod_min_clamp)) {
    return std::unexpected(invalid(
        fmt::format("Sampler {} has an invalid level-of-detail clamp.", quoted(desc.label))));
  }
  auto s = std::make_shared<SamplerImpl>();
  s->device = dev;
  s->label = desc.label;
  // One linear filter is enough, and the one between mip levels counts too.
  s->filtering = desc.mag_filter == FilterMode::Linear || desc.min_filter == FilterMode::Linear ||
                 desc.mipmap_filter == FilterMode::Linear;
  VkSamplerCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  info.magFilter = to_vk(desc.mag_filter);
  info.minFilter = to_vk(desc.min_filter);
  info.mipmapMode = desc.mipmap_filter == FilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                                             : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = to_vk(desc.address_mode_u);
  info.addressModeV = to_vk(desc.address_mode_v);
  info.addressModeW = to_vk(desc.address_mode_w);
  info.minLod = desc.lod_min_clamp;
  info.maxLod = desc.lod_max_clamp;
  info.maxAnisotropy = 1.0f;
  VkResult r = vkCreateSampler(dev->device, &info, nullptr, &s->sampler);
  if (r != VK_SUCCESS)
    return std::unexpected(vk_error(r, fmt::format("Creating sampler {}", quoted(desc.label))));
  dev->set_name(VK_OBJECT_TYPE_SAMPLER, uint64_t(s->sampler), desc.label);
  dev->created(TraceKind::CreateSampler, desc.label);
  return Sampler(std::move(s));
}

const std::string& Sampler::label() const {
  return impl_->label;
}
bool Sampler::is_filtering() const {
  return impl_->filtering;
}

bool Device::supports_buffer_addresses() const {
  return owner_->impl->buffer_addresses;
}

// In Vulkan, zero timestamp bits mean the queue has no timestamps. The period must be positive
// because read_nanoseconds multiplies by it.
bool Device::supports_timestamps() const {
  const auto& adapter = *owner_->impl->adapter;
  return adapter.timestamp_bits != 0 && adapter.timestamp_period > 0.0;
}

std::expected<QuerySet, GpuError> Device::create_query_set(const QuerySetDescriptor& desc) {
  auto& dev = owner_->impl;
  if (!supports_timestamps()) {
    return std::unexpected(invalid(
        fmt::format("Query set {}: the queue cannot write timestamps.", quoted(desc.label))));
  }
  if (desc.count == 0 || desc.count > MAX_TIMESTAMP_QUERIES) {
    return std::unexpected(
        invalid(fmt::format("Query set {} asks for {} timestamps; 1 to {} are allowed.",
                            quoted(desc.label), desc.count, MAX_TIMESTAMP_QUERIES)));
  }
  // Guards the pending commands and the keep-alive list used below.
  std::lock_guard lock(dev->mutex);
  auto q = std::make_shared<QuerySetImpl>();
  q->device = dev;
  q->label = desc.label;
  q->count = desc.count;
  VkQueryPoolCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
  info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  info.queryCount = desc.count;
  VkResult r = vkCreateQueryPool(dev->device, &info, nullptr, &q->pool);
  if (r != VK_SUCCESS)
    return std::unexpected(vk_error(r, fmt::format("Creating query set {}", quoted(desc.label))));
  // Reset before any submission, so that a timestamp no command wrote reads as not written.
  auto cmd = dev->pending();
  if (!cmd) return std::unexpected(cmd.error());
  vkCmdResetQueryPool(*cmd, q->pool, 0, desc.count);
  dev->pending_keep_alive.push_back(q);
  dev->set_name(VK_OBJECT_TYPE_QUERY_POOL, uint64_t(q->pool), desc.label);
  return QuerySet(std::move(q));
}

const std::string& QuerySet::label() const {
  return impl_->label;
}
uint32_t QuerySet::count() const {
  return impl_->count;
}

// Reads without waiting for the GPU, as no wait flag is passed. It gives all the requested
// timestamps or an error: a single unwritten one fails the whole call.
std::expected<std::vector<uint64_t>, GpuError> QuerySet::read_nanoseconds(uint32_t first,
                                                                          uint32_t count) const {
  const QuerySetImpl& q = *impl_;
  // Subtracting avoids an overflow in first + count. In a set of 8, first 6 and count 3 fail
  // because 3 > 2.
  if (first > q.count || count > q.count - first) {
    return std::unexpected(invalid(fmt::format("Timestamps {}+{} are outside query set {} of {}.",
                                               first, count, quoted(q.label), q.count)));
  }
  if (count == 0) return std::vector<uint64_t>{};
  // Each timestamp with its availability word.
  std::vector<uint64_t> raw(2 * std::size_t{count});
  const VkResult r = vkGetQueryPoolResults(
      q.device->device, q.pool, first, count, raw.size() * sizeof(uint64_t), raw.data(),
      2 * sizeof(uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
  // VK_NOT_READY only says that some query is unwritten; the loop below finds out which one and
  // names it.
  if (r != VK_SUCCESS && r != VK_NOT_READY) {
    return std::unexpected(vk_error(r, fmt::format("Reading query set {}", quoted(q.label))));
  }
  const AdapterImpl& adapter = *q.device->adapter;
  // Only the low timestamp_bits of a value count: 36 bits give a mask of 2^36 - 1. 64 is handled
  // apart because shifting a 64-bit value by 64 is undefined.
  const uint64_t mask =
      adapter.timestamp_bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << adapter.timestamp_bits) - 1;
  std::vector<uint64_t> out(count);
  for (uint32_t i = 0; i < count; ++i) {
    // Results come in pairs, the value at 2 * i and its availability at 2 * i + 1, so 3 timestamps
    // fill 6 words.
    if (raw[2 * i + 1] == 0) {
      return std::unexpected(invalid(fmt::format("Timestamp {} of query set {} is not written yet.",
                                                 first + i, quoted(q.label))));
    }
    // Ticks times nanoseconds per tick, with the fraction cut off: 3 ticks at a period of 2.5 give
    // 7.
    out[i] =
        static_cast<uint64_t>(static_cast<double>(raw[2 * i] & mask) * adapter.timestamp_period);
  }
  return out;
}

}  // namespace zelvik::gpu
