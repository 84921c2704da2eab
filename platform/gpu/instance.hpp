// The entry point of the layer: an instance lists adapters (one per Vulkan physical device that
// can run the layer), and an adapter hands out a device.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu/device.hpp"
#include "platform/gpu/handle.hpp"
#include "platform/gpu/surface.hpp"
#include "platform/gpu/types.hpp"

namespace zelvik::gpu {

namespace detail {
struct InstanceImpl;
struct AdapterImpl;
}  // namespace detail

enum class ValidationMode {
  Off,
  IfAvailable,  // use the Khronos validation layer when it is installed
  Required,     // fail instance creation when it is not
};

struct InstanceDescriptor {
  ValidationMode validation = ValidationMode::Off;
  // Instance extensions the window system needs for its surfaces; each must be available.
  std::vector<std::string> extensions = {};
};

struct AdapterInfo {
  std::string name = {};
  Backend backend = Backend::Vulkan;
  DeviceType device_type = DeviceType::Other;
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  std::string driver = {};
  std::string driver_info = {};
};

struct DeviceDescriptor {
  std::string label = {};
  // May be lower than the adapter's limits (the device then enforces these), never higher.
  Limits required_limits = Limits::defaults();
  // Unset: every feature the adapter offers. Set: only these, and each must be offered.
  std::optional<Features> features = std::nullopt;
  // The device presents to window surfaces.
  bool presentation = false;
};

class Adapter : public Handle<detail::AdapterImpl> {
 public:
  using Handle::Handle;

  const AdapterInfo& info() const;
  // What the hardware and driver offer.
  const Limits& limits() const;
  const Features& features() const;
  // A one-line description for logs (name, type, driver, API version, limits).
  std::string describe() const;

  std::expected<Device, GpuError> request_device(const DeviceDescriptor& desc) const;
};

class Instance {
 public:
  Instance() = default;
  static std::expected<Instance, GpuError> create(const InstanceDescriptor& desc = {});
  explicit operator bool() const { return impl_ != nullptr; }

  bool validation_enabled() const;
  // Adapters in the driver's order; devices without Vulkan 1.3 are left out.
  std::vector<Adapter> enumerate_adapters() const;
  // A surface for a window, made by the window system's factory.
  std::expected<Surface, GpuError> create_surface(const SurfaceFactory& factory) const;

 private:
  std::shared_ptr<detail::InstanceImpl> impl_;
};

}  // namespace zelvik::gpu
