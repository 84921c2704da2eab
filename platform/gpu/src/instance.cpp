/*
 * Brings up Vulkan in three steps: create an instance, list the adapters that qualify, and open a
 * logical device on one of them. Each stage holds a shared pointer to the one before, so the
 * VkInstance outlives the adapters and devices made from it. Validation messages flow back the
 * other way, from the debug callback through InstanceImpl to the devices registered in its list,
 * which is guarded by devices_mutex. Requests are checked against what the adapter reports before
 * a device is created, and failures come back as GpuError values.
 */
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

#include "platform/gpu/src/internal.hpp"

namespace zelvik::gpu {
namespace detail {

namespace {

// Create uses this one name both to look for the layer and to enable it, so the two cannot
// disagree.
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Vulkan calls this on whichever thread triggered the message, possibly in the middle of another
// Vulkan call. The user pointer is the InstanceImpl that Instance::create put in pUserData.
VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT types,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                void* user) {
  const char* text = data && data->pMessage ? data->pMessage : "(no message)";
  // Severity bits grow with importance, so >= selects warnings and errors. A validation warning
  // goes to the devices, a general warning just to the log, and anything milder is dropped.
  if ((types & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT) != 0 &&
      severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    static_cast<InstanceImpl*>(user)->route_message(text);
  } else if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) {
    spdlog::warn("gpu: {}", text);
  }
  // VK_TRUE would make the Vulkan call that triggered the message fail, so the callback must
  // return VK_FALSE to remain a pure observer.
  return VK_FALSE;
}

// Uses Vulkan's two-call pattern: the first call with a null array yields the count, the second
// fills the array. With no layers the list is empty and the answer is false.
bool layer_available(const char* name) {
  uint32_t count = 0;
  vkEnumerateInstanceLayerProperties(&count, nullptr);
  std::vector<VkLayerProperties> layers(count);
  vkEnumerateInstanceLayerProperties(&count, layers.data());
  return std::any_of(layers.begin(), layers.end(), [&](const VkLayerProperties& l) {
    return std::strcmp(l.layerName, name) == 0;
  });
}

// The null layer name restricts the query to extensions from the loader, the drivers and
// implicitly enabled layers; one offered just by an explicit layer is not found.
bool instance_extension_available(const char* name) {
  uint32_t count = 0;
  vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> exts(count);
  vkEnumerateInstanceExtensionProperties(nullptr, &count, exts.data());
  return std::any_of(exts.begin(), exts.end(), [&](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, name) == 0;
  });
}

// Device extensions differ between GPUs in one machine, so this must be asked per physical device
// and not once per instance.
bool device_extension_available(VkPhysicalDevice physical, const char* name) {
  uint32_t count = 0;
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr);
  std::vector<VkExtensionProperties> exts(count);
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, exts.data());
  return std::any_of(exts.begin(), exts.end(), [&](const VkExtensionProperties& e) {
    return std::strcmp(e.extensionName, name) == 0;
  });
}

// Saturates where a plain cast would wrap: 2^32 becomes 4294967295, while a cast would give 0.
uint32_t clamp32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
}

// The default also catches values that later Vulkan headers may add, so an unfamiliar device type
// is reported as Other.
DeviceType to_device_type(VkPhysicalDeviceType type) {
  switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
      return DeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
      return DeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
      return DeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
      return DeviceType::Cpu;
    default:
      return DeviceType::Other;
  }
}

// Translates Vulkan's limits into the layer's own names with a single chained query. It needs a
// Vulkan 1.3 device, where the maintenance4 structure is core; enumerate_adapters filters out
// older ones before calling it.
Limits read_limits(VkPhysicalDevice physical) {
  VkPhysicalDeviceMaintenance4Properties m4{};
  m4.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_PROPERTIES;
  VkPhysicalDeviceMaintenance3Properties m3{};
  m3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
  // The structures are linked as props, m3, m4; Vulkan fills whatever hangs on this chain, so
  // dropping a link would leave that structure at zero.
  m3.pNext = &m4;
  VkPhysicalDeviceProperties2 props{};
  props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  props.pNext = &m3;
  vkGetPhysicalDeviceProperties2(physical, &props);
  const VkPhysicalDeviceLimits& v = props.properties.limits;
  Limits l;
  l.max_texture_dimension_1d = v.maxImageDimension1D;
  l.max_texture_dimension_2d = v.maxImageDimension2D;
  l.max_texture_dimension_3d = v.maxImageDimension3D;
  l.max_texture_array_layers = v.maxImageArrayLayers;
  l.max_bind_groups = v.maxBoundDescriptorSets;
  l.max_bindings_per_bind_group = m3.maxPerSetDescriptors;
  l.max_dynamic_uniform_buffers_per_pipeline_layout = v.maxDescriptorSetUniformBuffersDynamic;
  l.max_dynamic_storage_buffers_per_pipeline_layout = v.maxDescriptorSetStorageBuffersDynamic;
  l.max_sampled_textures_per_shader_stage = v.maxPerStageDescriptorSampledImages;
  l.max_samplers_per_shader_stage = v.maxPerStageDescriptorSamplers;
  l.max_storage_buffers_per_shader_stage = v.maxPerStageDescriptorStorageBuffers;
  l.max_storage_textures_per_shader_stage = v.maxPerStageDescriptorStorageImages;
  l.max_uniform_buffers_per_shader_stage = v.maxPerStageDescriptorUniformBuffers;
  l.max_uniform_buffer_binding_size = v.maxUniformBufferRange;
  l.max_storage_buffer_binding_size = v.maxStorageBufferRange;
  l.min_uniform_buffer_offset_alignment = clamp32(v.minUniformBufferOffsetAlignment);
  l.min_storage_buffer_offset_alignment = clamp32(v.minStorageBufferOffsetAlignment);
  l.max_vertex_buffers = v.maxVertexInputBindings;
  // A buffer is backed by a single DeviceMemory allocation, so the smaller of the two ceilings
  // applies. With a maxBufferSize of 8 GiB and an allocation limit of 4 GiB, the result is 4 GiB.
  l.max_buffer_size = std::min<uint64_t>(m4.maxBufferSize, m3.maxMemoryAllocationSize);
  l.max_vertex_attributes = v.maxVertexInputAttributes;
  l.max_vertex_buffer_array_stride = v.maxVertexInputBindingStride;
  l.max_color_attachments = v.maxColorAttachments;
  // Derived, as Vulkan reports no such limit: 16 bytes is the largest texel in block_copy_size
  // (Rgba32Float), so 8 attachments give 8 * 16 = 128.
  l.max_color_attachment_bytes_per_sample = v.maxColorAttachments * 16;
  l.max_compute_workgroup_storage_size = v.maxComputeSharedMemorySize;
  l.max_compute_invocations_per_workgroup = v.maxComputeWorkGroupInvocations;
  l.max_compute_workgroup_size_x = v.maxComputeWorkGroupSize[0];
  l.max_compute_workgroup_size_y = v.maxComputeWorkGroupSize[1];
  l.max_compute_workgroup_size_z = v.maxComputeWorkGroupSize[2];
  // Vulkan has one count per axis but the layer exposes a single number, so the smallest must win:
  // 65535, 65535 and 1024 give 1024.
  l.max_compute_workgroups_per_dimension =
      std::min({v.maxComputeWorkGroupCount[0], v.maxComputeWorkGroupCount[1],
                v.maxComputeWorkGroupCount[2]});
  return l;
}

// Every limit, with whether larger is better (maxima) or smaller is better (alignments).
template <typename F>
void for_each_limit(const Limits& a, const Limits& b, F&& f) {
// The macro turns the field name into the text used in error messages and widens both values to 64
// bits, so one callback signature serves 32-bit and 64-bit limits. A field added to Limits needs a
// line here, or request_device will not check it.
#define ZELVIK_LIMIT(name, is_max) f(#name, uint64_t(a.name), uint64_t(b.name), is_max)
  ZELVIK_LIMIT(max_texture_dimension_1d, true);
  ZELVIK_LIMIT(max_texture_dimension_2d, true);
  ZELVIK_LIMIT(max_texture_dimension_3d, true);
  ZELVIK_LIMIT(max_texture_array_layers, true);
  ZELVIK_LIMIT(max_bind_groups, true);
  ZELVIK_LIMIT(max_bindings_per_bind_group, true);
  ZELVIK_LIMIT(max_dynamic_uniform_buffers_per_pipeline_layout, true);
  ZELVIK_LIMIT(max_dynamic_storage_buffers_per_pipeline_layout, true);
  ZELVIK_LIMIT(max_sampled_textures_per_shader_stage, true);
  ZELVIK_LIMIT(max_samplers_per_shader_stage, true);
  ZELVIK_LIMIT(max_storage_buffers_per_shader_stage, true);
  ZELVIK_LIMIT(max_storage_textures_per_shader_stage, true);
  ZELVIK_LIMIT(max_uniform_buffers_per_shader_stage, true);
  ZELVIK_LIMIT(max_uniform_buffer_binding_size, true);
  ZELVIK_LIMIT(max_storage_buffer_binding_size, true);
  ZELVIK_LIMIT(min_uniform_buffer_offset_alignment, false);
  ZELVIK_LIMIT(min_storage_buffer_offset_alignment, false);
  ZELVIK_LIMIT(max_vertex_buffers, true);
  ZELVIK_LIMIT(max_buffer_size, true);
  ZELVIK_LIMIT(max_vertex_attributes, true);
  ZELVIK_LIMIT(max_vertex_buffer_array_stride, true);
  ZELVIK_LIMIT(max_color_attachments, true);
  ZELVIK_LIMIT(max_color_attachment_bytes_per_sample, true);
  ZELVIK_LIMIT(max_compute_workgroup_storage_size, true);
  ZELVIK_LIMIT(max_compute_invocations_per_workgroup, true);
  ZELVIK_LIMIT(max_compute_workgroup_size_x, true);
  ZELVIK_LIMIT(max_compute_workgroup_size_y, true);
  ZELVIK_LIMIT(max_compute_workgroup_size_z, true);
  ZELVIK_LIMIT(max_compute_workgroups_per_dimension, true);
#undef ZELVIK_LIMIT
}

// Only Rgba32Float is probed, because support for blending and filtering 32-bit floats varies
// between GPUs. The results become the adapter's features and the default set for a device.
Features read_features(VkPhysicalDevice physical) {
  VkFormatProperties p;
  vkGetPhysicalDeviceFormatProperties(physical, to_vk(TextureFormat::Rgba32Float), &p);
  const VkFormatFeatureFlags have = p.optimalTilingFeatures;
  // Demands that all the requested bits be present. A format that reports blending but not colour
  // attachment use would therefore not count as blendable.
  const auto all = [&](VkFormatFeatureFlags need) { return (have & need) == need; };
  Features f;
  f.float32_blendable =
      all(VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT);
  f.float32_filterable =
      all(VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT);
  return f;
}

// Returns the first unmet requirement as a fragment that request_device places inside its own
// sentence, or nullopt when the tested formats are all usable.
std::optional<std::string> check_formats(VkPhysicalDevice physical) {
  for (TextureFormat f :
       {TextureFormat::Rgba8Unorm, TextureFormat::Rgba16Float, TextureFormat::Rgba32Float}) {
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(physical, to_vk(f), &p);
    VkFormatFeatureFlags need =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT |
        VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    // Rgba8Unorm and Rgba16Float pass both predicates whatever the features are, so blending and
    // linear filtering are mandatory for them.
    if (is_blendable(f)) need |= VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT;
    if (is_filterable(f)) need |= VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    if ((p.optimalTilingFeatures & need) != need) {
      return fmt::format("texture format {} lacks required features", format_name(f));
    }
  }
  for (VertexFormat f : {VertexFormat::Float16, VertexFormat::Float16x2, VertexFormat::Float16x4,
                         VertexFormat::Float32, VertexFormat::Float32x2, VertexFormat::Float32x3,
                         VertexFormat::Float32x4, VertexFormat::Uint32}) {
    VkFormatProperties p;
    vkGetPhysicalDeviceFormatProperties(physical, to_vk(f), &p);
    // Vertex fetches read from buffers, so the relevant bits are in bufferFeatures and not in the
    // image tiling features checked above.
    if ((p.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) == 0) {
      return fmt::format("vertex format {} is not supported in vertex buffers", int(f));
    }
  }
  return std::nullopt;
}

}  // namespace

// Takes just the text, with no hint of which device caused it, so the message is reported to each
// registered device.
void InstanceImpl::route_message(const std::string& message) {
  std::vector<DeviceImpl*> targets;
  {
    // The list is copied in this short scope so that devices_mutex is not held while report runs.
    // Otherwise a handler that created a device would try to take the same non-recursive mutex in
    // request_device.
    std::lock_guard lock(devices_mutex);
    targets = devices;
  }
  // Messages can arrive before a device is registered, for instance during vkCreateInstance, and
  // then the log is the one place left for them.
  if (targets.empty()) {
    spdlog::error("gpu: validation: {}", message);
    return;
  }
  for (DeviceImpl* d : targets) d->report({ErrorKind::Validation, "Vulkan validation: " + message});
}

// The messenger is a child of the instance, so it has to go first. Null handles are skipped, which
// covers an InstanceImpl dropped before it was fully set up.
InstanceImpl::~InstanceImpl() {
  if (messenger != VK_NULL_HANDLE) {
    // Extension functions are looked up at run time, as the Vulkan loader does not export them for
    // direct linking.
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance, messenger, nullptr);
  }
  if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

}  // namespace detail

using namespace detail;

// Settles layers and extensions first, then creates the VkInstance, and lastly looks up the debug
// functions, which need a live instance. An error on the way returns early and the shared
// InstanceImpl cleans up after itself.
std::expected<Instance, GpuError> Instance::create(const InstanceDescriptor& desc) {
  bool validation = false;
  if (desc.validation != ValidationMode::Off) {
    validation = layer_available(kValidationLayer);
    // Only Required turns a missing layer into an error. Any other mode except Off carries on
    // without it, and validation_enabled then tells the caller what was obtained.
    if (!validation && desc.validation == ValidationMode::Required) {
      return std::unexpected(GpuError{
          ErrorKind::Internal, "The Vulkan validation layer was required but is not installed."});
    }
  }
  // Debug utils are optional and independent of validation: without the layer they still serve
  // object names, command labels and general warnings.
  bool debug_utils = instance_extension_available(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

  auto impl = std::make_shared<InstanceImpl>();
  impl->validation = validation;

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "zelvik";
  app.pEngineName = "zelvik_gpu";
  app.apiVersion = VK_API_VERSION_1_3;

  std::vector<const char*> extensions;
  std::vector<const char*> layers;
  if (debug_utils) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  // A missing extension is reported by name here, while vkCreateInstance would return just an
  // error code. The pointers stored refer to the strings in desc, which must stay alive until that
  // call.
  for (const std::string& name : desc.extensions) {
    if (!instance_extension_available(name.c_str())) {
      return std::unexpected(
          GpuError{ErrorKind::Internal,
                   fmt::format("The Vulkan instance extension {} is not available.", name)});
    }
    extensions.push_back(name.c_str());
  }
  if (validation) layers.push_back(kValidationLayer);

  VkDebugUtilsMessengerCreateInfoEXT messenger_info{};
  messenger_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
  messenger_info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                                   VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  messenger_info.messageType =
      VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
  messenger_info.pfnUserCallback = on_debug_message;
  // A raw pointer is enough: the InstanceImpl lives on the heap, so moving the shared pointer
  // later does not change its address, and its destructor removes the messenger.
  messenger_info.pUserData = impl.get();

  VkInstanceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = uint32_t(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  info.enabledLayerCount = uint32_t(layers.size());
  info.ppEnabledLayerNames = layers.data();
  // Chaining the messenger info here covers messages raised while the instance itself is being
  // created or destroyed, which the separate messenger object made below cannot see.
  if (debug_utils) info.pNext = &messenger_info;

  VkResult r = vkCreateInstance(&info, nullptr, &impl->instance);
  if (r != VK_SUCCESS) return std::unexpected(vk_error(r, "Creating the Vulkan instance"));

  if (debug_utils) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(impl->instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create) create(impl->instance, &messenger_info, nullptr, &impl->messenger);
    // These pointers stay null when the extension is absent, so code that names objects or labels
    // commands has to test them first.
    impl->set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        vkGetInstanceProcAddr(impl->instance, "vkSetDebugUtilsObjectNameEXT"));
    impl->cmd_begin_label = reinterpret_cast<PFN_vkCmdBeginDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(impl->instance, "vkCmdBeginDebugUtilsLabelEXT"));
    impl->cmd_end_label = reinterpret_cast<PFN_vkCmdEndDebugUtilsLabelEXT>(
        vkGetInstanceProcAddr(impl->instance, "vkCmdEndDebugUtilsLabelEXT"));
  }
  Instance instance;
  instance.impl_ = std::move(impl);
  return instance;
}

// Reports whether the layer was really enabled, not whether it was requested; an empty handle
// gives false.
bool Instance::validation_enabled() const {
  return impl_ && impl_->validation;
}

// Lists the GPUs that meet the layer's minimum, Vulkan 1.3 and a queue family with both graphics
// and compute. Others are skipped silently, so an empty result can mean either no GPU or no
// suitable one.
std::vector<Adapter> Instance::enumerate_adapters() const {
  std::vector<Adapter> out;
  if (!impl_) return out;
  uint32_t count = 0;
  vkEnumeratePhysicalDevices(impl_->instance, &count, nullptr);
  std::vector<VkPhysicalDevice> physicals(count);
  vkEnumeratePhysicalDevices(impl_->instance, &count, physicals.data());
  for (VkPhysicalDevice physical : physicals) {
    VkPhysicalDeviceDriverProperties driver{};
    driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    VkPhysicalDeviceProperties2 props{};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &driver;
    vkGetPhysicalDeviceProperties2(physical, &props);
    // Packed versions compare as numbers, so any 1.2 patch level is below 1.3. The check must
    // precede read_limits, which queries 1.3 structures.
    if (props.properties.apiVersion < VK_API_VERSION_1_3) continue;

    uint32_t family_count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties> families(family_count);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &family_count, families.data());
    std::optional<uint32_t> family;
    for (uint32_t i = 0; i < family_count; ++i) {
      // The first family offering both kinds is taken, as a device gets one queue that has to run
      // everything. Vulkan guarantees that such a family can also do transfers.
      VkQueueFlags need = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
      if ((families[i].queueFlags & need) == need) {
        family = i;
        break;
      }
    }
    if (!family) continue;

    auto a = std::make_shared<AdapterImpl>();
    // Sharing the instance here keeps it alive even if the caller drops the Instance handle and
    // keeps just an adapter.
    a->instance = impl_;
    a->physical = physical;
    a->api_version = props.properties.apiVersion;
    a->queue_family = *family;
    a->info.name = props.properties.deviceName;
    a->info.backend = Backend::Vulkan;
    a->info.device_type = to_device_type(props.properties.deviceType);
    a->info.vendor_id = props.properties.vendorID;
    a->info.device_id = props.properties.deviceID;
    a->info.driver = driver.driverName;
    a->info.driver_info = driver.driverInfo;
    a->limits = read_limits(physical);
    a->features = read_features(physical);
    // Recorded once so that request_device knows whether it may query and enable the robustness2
    // structure.
    a->has_robustness2 = device_extension_available(physical, VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
    a->timestamp_bits = families[*family].timestampValidBits;
    a->timestamp_period = props.properties.limits.timestampPeriod;
    out.emplace_back(std::move(a));
  }
  return out;
}

// This and the next two getters dereference impl_ untested, so the handle must refer to an
// adapter. The references point into the shared AdapterImpl and are valid only while something
// keeps it alive.
const AdapterInfo& Adapter::info() const {
  return impl_->info;
}
const Limits& Adapter::limits() const {
  return impl_->limits;
}
const Features& Adapter::features() const {
  return impl_->features;
}

std::string Adapter::describe() const {
  const AdapterInfo& i = impl_->info;
  const Limits& l = impl_->limits;
  // Doubled braces print as single ones. The ids are shown in hexadecimal with a prefix, so 255
  // appears as 0xff, and the packed API version is split into major, minor and patch.
  return fmt::format(
      "AdapterInfo {{ name: \"{}\", vendor: {:#x}, device: {:#x}, device_type: {}, driver: \"{}\", "
      "driver_info: \"{}\", backend: {}, api_version: {}.{}.{} }} limits {{ "
      "max_texture_dimension_2d: {}, max_buffer_size: {}, max_storage_buffer_binding_size: {}, "
      "max_uniform_buffer_binding_size: {}, min_uniform_buffer_offset_alignment: {} }}",
      i.name, i.vendor_id, i.device_id, device_type_name(i.device_type), i.driver, i.driver_info,
      backend_name(i.backend), VK_API_VERSION_MAJOR(impl_->api_version),
      VK_API_VERSION_MINOR(impl_->api_version), VK_API_VERSION_PATCH(impl_->api_version),
      l.max_texture_dimension_2d, l.max_buffer_size, l.max_storage_buffer_binding_size,
      l.max_uniform_buffer_binding_size, l.min_uniform_buffer_offset_alignment);
}

// Works from cheap checks to costly ones: limits, features and formats are tested first, then
// Vulkan features are queried, and only then is the device created and registered. Success hands
// back a Device whose DeviceOwner holds the implementation.
std::expected<Device, GpuError> Adapter::request_device(const DeviceDescriptor& desc) const {
  const Limits& have = impl_->limits;
  const Limits& want = desc.required_limits;
  std::optional<GpuError> limit_error;
  for_each_limit(want, have, [&](const char* name, uint64_t w, uint64_t h, bool is_max) {
    // The visitor cannot stop early, so once an error is set the remaining limits are skipped and
    // the first problem is the one reported.
    if (limit_error) return;
    if (is_max && w > h) {
      limit_error =
          GpuError{ErrorKind::Validation,
                   fmt::format("Device {} requests {} = {}, but the adapter supports at most {}.",
                               quoted(desc.label), name, w, h)};
    } else if (!is_max && w != 0 && (w < h || (w & (w - 1)) != 0)) {
      // With an adapter minimum of 64, a request for 256 passes, 32 is too small, and 96 fails
      // because 96 & 95 = 64 is not zero, so it is no power of two. A request of 0 skips the test
      // and means the adapter's own value.
      limit_error = GpuError{
          ErrorKind::Validation,
          fmt::format("Device {} requests {} = {}, but it must be a power of two of at least {}.",
                      quoted(desc.label), name, w, h)};
    }
  });
  if (limit_error) return std::unexpected(*limit_error);
  // With no explicit features the device gets everything the adapter offers, which then passes the
  // next check by definition.
  const Features enabled = desc.features.value_or(impl_->features);
  if ((enabled.float32_blendable && !impl_->features.float32_blendable) ||
      (enabled.float32_filterable && !impl_->features.float32_filterable)) {
    return std::unexpected(
        GpuError{ErrorKind::Validation,
                 fmt::format("Device {} requests a feature the adapter does not offer.",
                             quoted(desc.label))});
  }
  if (auto bad = check_formats(impl_->physical)) {
    return std::unexpected(GpuError{
        ErrorKind::Internal,
        fmt::format("Adapter \"{}\" cannot serve the layer: {}.", impl_->info.name, *bad)});
  }

  VkPhysicalDeviceVulkan12Features have12{};
  have12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  VkPhysicalDeviceVulkan13Features have13{};
  have13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  have13.pNext = &have12;
  VkPhysicalDeviceRobustness2FeaturesEXT have_r2{};
  have_r2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT;
  // The structure may be chained only if the device knows the extension. Otherwise have_r2 stays
  // zeroed and the feature reads as unsupported further down.
  if (impl_->has_robustness2) have12.pNext = &have_r2;
  VkPhysicalDeviceFeatures2 have_features{};
  have_features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  have_features.pNext = &have13;
  vkGetPhysicalDeviceFeatures2(impl_->physical, &have_features);
  if (!have13.dynamicRendering || !have13.synchronization2) {
    return std::unexpected(
        GpuError{ErrorKind::Internal,
                 fmt::format("Adapter \"{}\" lacks dynamic rendering or synchronization2.",
                             impl_->info.name)});
  }

  VkPhysicalDeviceRobustness2FeaturesEXT r2{};
  r2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT;
  // Vulkan allows robustBufferAccess2 only together with robustBufferAccess, so both must be on
  // offer.
  r2.robustBufferAccess2 = have_r2.robustBufferAccess2 && have_features.features.robustBufferAccess;
  // The two features set to VK_TRUE were verified above. Optional ones are copied from the query,
  // since asking for an unsupported feature makes vkCreateDevice fail.
  VkPhysicalDeviceVulkan13Features f13{};
  f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
  f13.dynamicRendering = VK_TRUE;
  f13.synchronization2 = VK_TRUE;
  f13.maintenance4 = have13.maintenance4;
  // WebGPU zero-initialises workgroup memory; shaders may rely on it.
  f13.shaderZeroInitializeWorkgroupMemory = have13.shaderZeroInitializeWorkgroupMemory;
  // Uniform blocks of generated shaders (the colour-management programs) are laid out tightly.
  VkPhysicalDeviceVulkan12Features f12{};
  f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
  f12.scalarBlockLayout = have12.scalarBlockLayout;
  // Buffers larger than a storage binding may take are reached through their addresses.
  f12.bufferDeviceAddress = have12.bufferDeviceAddress;
  f13.pNext = &f12;
  bool use_r2 = impl_->has_robustness2 && r2.robustBufferAccess2;
  // Linked only when in use, because its extension is enabled under the same condition below; a
  // structure from an extension that is not enabled must not be in the chain.
  if (use_r2) f12.pNext = &r2;
  VkPhysicalDeviceFeatures2 features{};
  features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
  features.pNext = &f13;
  // Out-of-bounds shader accesses must not reach other memory (on lavapipe that is our own).
  features.features.robustBufferAccess = have_features.features.robustBufferAccess;
  // These two let fragment and vertex-side shaders write to storage resources. They are enabled
  // where offered and are not a requirement.
  features.features.fragmentStoresAndAtomics = have_features.features.fragmentStoresAndAtomics;
  features.features.vertexPipelineStoresAndAtomics =
      have_features.features.vertexPipelineStoresAndAtomics;

  float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{};
  queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_info.queueFamilyIndex = impl_->queue_family;
  // One queue is created, and vkGetDeviceQueue below fetches it as index 0 of the same family.
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;

  std::vector<const char*> extensions;
  if (use_r2) extensions.push_back(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
  if (desc.presentation) {
    // VK_KHR_swapchain builds on the instance's surface extension, which create does not add by
    // itself, so a presenting caller must list it in InstanceDescriptor::extensions.
    if (!device_extension_available(impl_->physical, VK_KHR_SWAPCHAIN_EXTENSION_NAME)) {
      return std::unexpected(
          GpuError{ErrorKind::Internal,
                   fmt::format("Adapter \"{}\" cannot present to windows.", impl_->info.name)});
    }
    extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  }

  VkDeviceCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  // Features travel through pNext as a VkPhysicalDeviceFeatures2, so pEnabledFeatures has to stay
  // null; Vulkan forbids using both.
  info.pNext = &features;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue_info;
  info.enabledExtensionCount = uint32_t(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();

  auto device = std::make_shared<DeviceImpl>();
  device->adapter = impl_;
  device->label = desc.label;
  // The device reports the limits that were requested, not the adapter's: asking for 4096 on an
  // adapter that allows 16384 leaves 4096.
  device->limits = want;
  device->features = enabled;
  device->buffer_addresses = f12.bufferDeviceAddress == VK_TRUE;
  device->queue_family = impl_->queue_family;
  device->presentation = desc.presentation;
  // A requested 256 is kept as it is. A request of 0 takes the adapter's value, say 64, and the
  // max with 1 keeps the result from being zero.
  device->uniform_offset_alignment =
      want.min_uniform_buffer_offset_alignment != 0
          ? want.min_uniform_buffer_offset_alignment
          : std::max<uint32_t>(have.min_uniform_buffer_offset_alignment, 1);
  device->storage_offset_alignment =
      want.min_storage_buffer_offset_alignment != 0
          ? want.min_storage_buffer_offset_alignment
          : std::max<uint32_t>(have.min_storage_buffer_offset_alignment, 1);
  // The limits report the alignments that are enforced, so callers can lay out dynamic
  // offsets from them (a request of 0 stands for the adapter's own).
  device->limits.min_uniform_buffer_offset_alignment = device->uniform_offset_alignment;
  device->limits.min_storage_buffer_offset_alignment = device->storage_offset_alignment;
  VkResult r = vkCreateDevice(impl_->physical, &info, nullptr, &device->device);
  if (r != VK_SUCCESS) return std::unexpected(vk_error(r, "Creating the Vulkan device"));
  vkGetDeviceQueue(device->device, impl_->queue_family, 0, &device->queue);
  vkGetPhysicalDeviceMemoryProperties(impl_->physical, &device->memory_properties);

  VkCommandPoolCreateInfo pool{};
  pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // Marks command buffers from this pool as short-lived. Without the reset flag they cannot be
  // reset one by one, only freed or reset along with the whole pool.
  pool.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
  pool.queueFamilyIndex = impl_->queue_family;
  r = vkCreateCommandPool(device->device, &pool, nullptr, &device->pending_pool);
  if (r != VK_SUCCESS) return std::unexpected(vk_error(r, "Creating a command pool"));
  device->set_name(VK_OBJECT_TYPE_DEVICE, uint64_t(device->device), desc.label);
  {
    // Registration comes last, so a device whose creation failed never enters the list. The list
    // holds plain pointers and does not keep devices alive; the lock guards against route_message
    // reading it on another thread.
    std::lock_guard lock(impl_->instance->devices_mutex);
    impl_->instance->devices.push_back(device.get());
  }
  auto owner = std::make_shared<DeviceOwner>();
  // Moving the shared pointer leaves the DeviceImpl where it is, so the address registered just
  // above remains correct.
  owner->impl = std::move(device);
  return Device(std::move(owner));
}

}  // namespace zelvik::gpu
