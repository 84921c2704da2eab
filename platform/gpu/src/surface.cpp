/*
 * Puts rendered images on a window through a Vulkan swapchain. A surface starts as a bare
 * window-system handle, is tied to a device by its first configure that passes validation, and
 * then runs a frame cycle: get_current_texture acquires one swapchain image and hands it out as a
 * texture, and present moves that image to the presentable layout and queues it. The index of the
 * acquired image is the state linking the two halves, and reconfiguring drops it with the old
 * swapchain. Ordering against the presentation engine relies on fences waited on by the CPU, not
 * on semaphores.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/gpu/src/internal.hpp"

namespace zelvik::gpu {
namespace detail {

// Shared state behind a Surface. It holds the instance so that the VkSurfaceKHR can still be
// destroyed when this object is the last user.
struct SurfaceImpl {
  std::shared_ptr<InstanceImpl> instance;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  // Empty until configure passes its checks for the first time; the fences, pool and swapchain
  // below belong to this device.
  std::shared_ptr<DeviceImpl> device;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  // Indexed by swapchain image index, so textures[i] wraps the image that an acquire reports as i.
  std::vector<std::shared_ptr<TextureImpl>> textures;
  // Holds the extent actually applied, which may differ from the requested one.
  std::optional<SurfaceConfiguration> config;
  // Set while an image is acquired but not yet presented.
  std::optional<uint32_t> current;
  // Both fences start unsignalled and are reset after each successful submission or acquire has
  // been waited for, so one of each serves every frame.
  VkFence acquire_fence = VK_NULL_HANDLE;
  VkFence present_fence = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;

  // Can be called repeatedly. Without a device there is nothing to release, as no swapchain can
  // exist before one is bound.
  void destroy_swapchain() {
    if (!device) return;
    if (swapchain != VK_NULL_HANDLE) {
      // The GPU may still be using the swapchain images, so they cannot be freed before it is
      // idle.
      vkDeviceWaitIdle(device->device);
      vkDestroySwapchainKHR(device->device, swapchain, nullptr);
      swapchain = VK_NULL_HANDLE;
    }
    // These textures only borrow images that went away with the swapchain, and the current index
    // would point into an emptied list.
    textures.clear();
    current.reset();
  }

  // The swapchain has to go before the surface it was made for. Destroying the pool also frees its
  // command buffer, and the instance reference is released only after this body has run.
  ~SurfaceImpl() {
    destroy_swapchain();
    if (device) {
      if (acquire_fence) vkDestroyFence(device->device, acquire_fence, nullptr);
      if (present_fence) vkDestroyFence(device->device, present_fence, nullptr);
      if (pool) vkDestroyCommandPool(device->device, pool, nullptr);
    }
    if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance->instance, surface, nullptr);
  }
};

namespace {

// Formats without a counterpart here give nullopt, which makes formats() leave them out.
std::optional<TextureFormat> from_vk(VkFormat format) {
  switch (format) {
    case VK_FORMAT_B8G8R8A8_UNORM:
      return TextureFormat::Bgra8Unorm;
    case VK_FORMAT_B8G8R8A8_SRGB:
      return TextureFormat::Bgra8UnormSrgb;
    case VK_FORMAT_R8G8B8A8_UNORM:
      return TextureFormat::Rgba8Unorm;
    default:
      return std::nullopt;
  }
}

VkPresentModeKHR present_mode_of(PresentMode mode) {
  switch (mode) {
    case PresentMode::Fifo:
      return VK_PRESENT_MODE_FIFO_KHR;
    case PresentMode::Mailbox:
      return VK_PRESENT_MODE_MAILBOX_KHR;
    case PresentMode::Immediate:
      return VK_PRESENT_MODE_IMMEDIATE_KHR;
  }
  // Reached only by a value outside the enumerators.
  return VK_PRESENT_MODE_FIFO_KHR;
}

// Records a full layout transition for a colour image with one mip level and one layer. Waiting on
// all commands on both sides trades some parallelism for not having to know which passes or copies
// touch the image. Passing UNDEFINED as the old layout lets the driver discard the contents.
void image_barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier2 barrier{};
  barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
  barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkDependencyInfo dep{};
  dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
  dep.imageMemoryBarrierCount = 1;
  dep.pImageMemoryBarriers = &barrier;
  vkCmdPipelineBarrier2(cmd, &dep);
}

}  // namespace
}  // namespace detail

using namespace detail;

// The factory receives the VkInstance as an untyped pointer and returns the surface handle as an
// integer; an empty result and 0 both count as failure. From here on the new Surface owns the
// handle and destroys it.
std::expected<Surface, GpuError> Instance::create_surface(const SurfaceFactory& factory) const {
  if (!impl_)
    return std::unexpected(GpuError{ErrorKind::Internal, "Surface of an empty instance."});
  auto made = factory(static_cast<void*>(impl_->instance));
  if (!made || *made == 0) {
    return std::unexpected(
        GpuError{ErrorKind::Internal, "The window system could not make a Vulkan surface."});
  }
  auto impl = std::make_shared<SurfaceImpl>();
  impl->instance = impl_;
  impl->surface = reinterpret_cast<VkSurfaceKHR>(*made);
  return Surface(std::move(impl));
}

// Asks about the adapter's own queue family, since presenting happens on that queue. A failed
// query reads as unsupported.
bool Surface::supported_by(const Adapter& adapter) const {
  if (!impl_ || !adapter) return false;
  VkBool32 supported = VK_FALSE;
  const auto& a = *adapter.impl();
  if (vkGetPhysicalDeviceSurfaceSupportKHR(a.physical, a.queue_family, impl_->surface,
                                           &supported) != VK_SUCCESS) {
    return false;
  }
  return supported == VK_TRUE;
}

// Lists the usable formats in the order the driver reports them, each once. For example,
// B8G8R8A8_UNORM, R16G16B16A16_SFLOAT, R8G8B8A8_UNORM, all in the sRGB colour space, become
// Bgra8Unorm, Rgba8Unorm.
std::vector<TextureFormat> Surface::formats(const Adapter& adapter) const {
  std::vector<TextureFormat> out;
  if (!impl_ || !adapter) return out;
  VkPhysicalDevice physical = adapter.impl()->physical;
  uint32_t count = 0;
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical, impl_->surface, &count, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(count);
  vkGetPhysicalDeviceSurfaceFormatsKHR(physical, impl_->surface, &count, formats.data());
  for (const auto& f : formats) {
    if (f.colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) continue;
    if (auto known = from_vk(f.format);
        known && std::find(out.begin(), out.end(), *known) == out.end()) {
      out.push_back(*known);
    }
  }
  return out;
}

// Needs a non-empty surface. The reference points into shared state, so a later configure changes
// what it shows; it holds no value before the first successful configure.
const std::optional<SurfaceConfiguration>& Surface::configuration() const {
  return impl_->config;
}

// Validates everything first, so a request rejected by these checks leaves the existing swapchain
// and configuration in place. Success replaces the swapchain and drops any image acquired but not
// presented.
std::expected<void, GpuError> Surface::configure(const Device& device,
                                                 const SurfaceConfiguration& config) {
  if (!impl_ || !device)
    return std::unexpected(
        GpuError{ErrorKind::Validation, "Configure of an empty surface or device."});
  SurfaceImpl& s = *impl_;
  const auto& dev = device.impl();
  if (!dev->presentation) {
    return std::unexpected(GpuError{
        ErrorKind::Validation,
        fmt::format("Device {} was not requested with presentation.", quoted(dev->label))});
  }
  // The fences and command pool are made once on the first device and cannot be used with another.
  if (s.device && s.device != dev) {
    return std::unexpected(
        GpuError{ErrorKind::Validation, "A surface serves one device for its whole life."});
  }
  if (config.width == 0 || config.height == 0) {
    return std::unexpected(
        GpuError{ErrorKind::Validation, "A surface cannot be configured with a zero size."});
  }
  VkPhysicalDevice physical = dev->adapter->physical;
  VkSurfaceCapabilitiesKHR caps{};
  VkResult r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, s.surface, &caps);
  if (r != VK_SUCCESS) return std::unexpected(vk_error(r, "Reading the surface capabilities"));

  // Rendering is always possible, whatever the caller asks for; only the two copy usages are added
  // on request.
  VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (contains(config.usage, TextureUsage::CopySrc)) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (contains(config.usage, TextureUsage::CopyDst)) usage |= VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // Every requested bit must be offered: colour attachment plus transfer source is 0x11, so a
  // surface offering just 0x10 is refused.
  if ((caps.supportedUsageFlags & usage) != usage) {
    return std::unexpected(
        GpuError{ErrorKind::Validation, "The surface does not offer the requested texture usage."});
  }
  bool format_offered = false;
  {
    uint32_t count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical, s.surface, &count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(count);
    vkGetPhysicalDeviceSurfaceFormatsKHR(physical, s.surface, &count, formats.data());
    for (const auto& f : formats) {
      // Format and colour space must match within the same entry, because the driver offers them
      // as pairs.
      format_offered |= f.format == detail::to_vk(config.format) &&
                        f.colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    }
  }
  if (!format_offered) {
    return std::unexpected(GpuError{
        ErrorKind::Validation,
        fmt::format("The surface does not offer the format {}.", format_name(config.format))});
  }
  VkExtent2D extent{config.width, config.height};
  // The maximum uint32 value means the swapchain decides the size, so the request is clamped:
  // 5000x300 with limits 1 to 4096 gives 4096x300. With any other value the window dictates the
  // extent and the request is ignored.
  if (caps.currentExtent.width != std::numeric_limits<uint32_t>::max()) {
    extent = caps.currentExtent;
  } else {
    extent.width = std::clamp(extent.width, caps.minImageExtent.width, caps.maxImageExtent.width);
    extent.height =
        std::clamp(extent.height, caps.minImageExtent.height, caps.maxImageExtent.height);
  }
  // A window can report a zero extent, for example while minimised, and a swapchain cannot be
  // created with one.
  if (extent.width == 0 || extent.height == 0) {
    return std::unexpected(
        GpuError{ErrorKind::Validation, "The window has no area to present to."});
  }
  // One image above the minimum leaves room to acquire without waiting on the driver. A maximum of
  // 0 means no limit: minimum 2 and maximum 0 gives 3, while minimum 2 and maximum 2 gives 2.
  uint32_t images = caps.minImageCount + 1;
  if (caps.maxImageCount != 0) images = std::min(images, caps.maxImageCount);

  // Runs once per surface; later calls reuse these objects.
  if (!s.device) {
    s.device = dev;
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    vkCreateFence(dev->device, &fence, nullptr, &s.acquire_fence);
    vkCreateFence(dev->device, &fence, nullptr, &s.present_fence);
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // Lets present reset the single command buffer on its own instead of resetting the whole pool.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = dev->queue_family;
    vkCreateCommandPool(dev->device, &pool, nullptr, &s.pool);
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = s.pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    vkAllocateCommandBuffers(dev->device, &alloc, &s.cmd);
  }

  // Held until return, because waiting for the device to go idle requires that no other thread
  // uses its queues meanwhile.
  std::lock_guard lock(dev->mutex);
  vkDeviceWaitIdle(dev->device);
  VkSwapchainCreateInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  info.surface = s.surface;
  info.minImageCount = images;
  info.imageFormat = detail::to_vk(config.format);
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  info.imageUsage = usage;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  // Exactly one bit is allowed here. Without opaque support, x & -x picks the lowest supported
  // bit: 0b1100 gives 0b0100.
  info.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR) != 0
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VkCompositeAlphaFlagBitsKHR(caps.supportedCompositeAlpha &
                                                          -caps.supportedCompositeAlpha);
  info.presentMode = VK_PRESENT_MODE_FIFO_KHR;  // always offered
  {
    // The requested mode is taken only if the surface lists it. Otherwise FIFO stays in effect,
    // although the stored configuration still names the requested mode.
    uint32_t mode_count = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical, s.surface, &mode_count, nullptr);
    std::vector<VkPresentModeKHR> modes(mode_count);
    vkGetPhysicalDeviceSurfacePresentModesKHR(physical, s.surface, &mode_count, modes.data());
    if (std::find(modes.begin(), modes.end(), present_mode_of(config.present_mode)) !=
        modes.end()) {
      info.presentMode = present_mode_of(config.present_mode);
    }
  }
  info.clipped = VK_TRUE;
  // Lets the driver reuse resources of the swapchain being replaced; null on the first configure.
  info.oldSwapchain = s.swapchain;
  VkSwapchainKHR created = VK_NULL_HANDLE;
  r = vkCreateSwapchainKHR(dev->device, &info, nullptr, &created);
  if (r != VK_SUCCESS) return std::unexpected(vk_error(r, "Creating the swapchain"));
  // Must come after creation, which refers to the old swapchain, and before the new handle is
  // stored, or the new one would be destroyed.
  s.destroy_swapchain();
  s.swapchain = created;

  uint32_t count = 0;
  vkGetSwapchainImagesKHR(dev->device, s.swapchain, &count, nullptr);
  std::vector<VkImage> vk_images(count);
  vkGetSwapchainImagesKHR(dev->device, s.swapchain, &count, vk_images.data());
  for (uint32_t i = 0; i < count; ++i) {
    auto t = std::make_shared<TextureImpl>();
    t->device = dev;
    t->image = vk_images[i];
    // Swapchain images are freed with the swapchain, never one by one.
    t->owns_image = false;
    t->label = fmt::format("surface texture {}", i);
    t->size = {extent.width, extent.height, 1};
    t->format = config.format;
    // Mirrors the usage given to the swapchain, so any other requested flags are dropped.
    t->usage = TextureUsage::RenderAttachment |
               (config.usage & (TextureUsage::CopySrc | TextureUsage::CopyDst));
    s.textures.push_back(std::move(t));
  }
  SurfaceConfiguration applied = config;
  applied.width = extent.width;
  applied.height = extent.height;
  s.config = applied;
  return {};
}

// Outdated, Timeout and Lost come back as a status with an empty texture, while unexpected Vulkan
// results become errors.
std::expected<SurfaceTexture, GpuError> Surface::get_current_texture() {
  if (!impl_ || impl_->swapchain == VK_NULL_HANDLE) {
    return std::unexpected(GpuError{ErrorKind::Validation, "The surface is not configured."});
  }
  SurfaceImpl& s = *impl_;
  DeviceImpl& dev = *s.device;
  // Repeated calls before present return the same image, without acquiring a second one.
  if (s.current) return SurfaceTexture{Texture(s.textures[*s.current]), SurfaceStatus::Good};
  uint32_t index = 0;
  // Waits at most one second, given in nanoseconds. The fence stands in for a semaphore, which is
  // why it is waited on below.
  VkResult r = vkAcquireNextImageKHR(dev.device, s.swapchain, 1'000'000'000, VK_NULL_HANDLE,
                                     s.acquire_fence, &index);
  switch (r) {
    case VK_SUCCESS:
    // A suboptimal acquire still delivers an image and signals the fence, so it continues like a
    // success.
    case VK_SUBOPTIMAL_KHR:
      break;
    case VK_ERROR_OUT_OF_DATE_KHR:
      return SurfaceTexture{{}, SurfaceStatus::Outdated};
    case VK_TIMEOUT:
    case VK_NOT_READY:
      return SurfaceTexture{{}, SurfaceStatus::Timeout};
    case VK_ERROR_SURFACE_LOST_KHR:
      return SurfaceTexture{{}, SurfaceStatus::Lost};
    default:
      return std::unexpected(vk_error(r, "Acquiring a swapchain image"));
  }
  // The index may arrive before the presentation engine has finished with the image; no work may
  // touch it until the fence signals. The reset readies the fence for the next acquire.
  vkWaitForFences(dev.device, 1, &s.acquire_fence, VK_TRUE, std::numeric_limits<uint64_t>::max());
  vkResetFences(dev.device, 1, &s.acquire_fence);
  s.current = index;
  {
    // Passes and copies expect the general layout; what the image held before is not kept.
    std::lock_guard lock(dev.mutex);
    auto cmd = dev.pending();
    if (!cmd) return std::unexpected(cmd.error());
    image_barrier(*cmd, s.textures[index]->image, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_GENERAL);
  }
  return SurfaceTexture{Texture(s.textures[index]),
                        r == VK_SUBOPTIMAL_KHR ? SurfaceStatus::Suboptimal : SurfaceStatus::Good};
}

// Ends the frame begun by get_current_texture. With no acquired image it returns Outdated and does
// no GPU work.
SurfaceStatus Surface::present() {
  if (!impl_ || !impl_->current) return SurfaceStatus::Outdated;
  SurfaceImpl& s = *impl_;
  DeviceImpl& dev = *s.device;
  const uint32_t index = *s.current;
  // Cleared before anything can fail, so whatever the outcome the next get_current_texture
  // acquires afresh.
  s.current.reset();
  std::lock_guard lock(dev.mutex);
  // Work recorded for this frame has to precede the transition below, which takes the image out of
  // the general layout.
  dev.flush_pending();
  // The buffer is free for reuse because the previous present waited for its submission to finish.
  vkResetCommandBuffer(s.cmd, 0);
  VkCommandBufferBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(s.cmd, &begin);
  image_barrier(s.cmd, s.textures[index]->image, VK_IMAGE_LAYOUT_GENERAL,
                VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
  vkEndCommandBuffer(s.cmd);
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &s.cmd;
  // Waiting here keeps the presentation simple: the frame is complete before it is shown.
  if (vkQueueSubmit(dev.queue, 1, &submit, s.present_fence) != VK_SUCCESS)
    return SurfaceStatus::Lost;
  // The present request below carries no wait semaphore, so this wait is what guarantees finished
  // rendering.
  vkWaitForFences(dev.device, 1, &s.present_fence, VK_TRUE, std::numeric_limits<uint64_t>::max());
  vkResetFences(dev.device, 1, &s.present_fence);
  VkPresentInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  info.swapchainCount = 1;
  info.pSwapchains = &s.swapchain;
  info.pImageIndices = &index;
  VkResult r = vkQueuePresentKHR(dev.queue, &info);
  switch (r) {
    case VK_SUCCESS:
      return SurfaceStatus::Good;
    // The image was still queued for display; the status only says the swapchain no longer matches
    // the surface exactly.
    case VK_SUBOPTIMAL_KHR:
      return SurfaceStatus::Suboptimal;
    case VK_ERROR_OUT_OF_DATE_KHR:
      return SurfaceStatus::Outdated;
    // Every other failure is reported as Lost, a lost device included.
    default:
      return SurfaceStatus::Lost;
  }
}

}  // namespace zelvik::gpu
