// Presenting to a window: a surface made by the window system for the layer's instance, and its
// swapchain of textures. The window system's own types stay on its side of the factory.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "platform/gpu/handle.hpp"
#include "platform/gpu/resources.hpp"
#include "platform/gpu/types.hpp"

namespace zelvik::gpu {

class Adapter;
class Device;

namespace detail {
struct SurfaceImpl;
}  // namespace detail

// Receives the instance's native handle and returns the window surface's native handle, or
// none when the window system could not make one.
using SurfaceFactory = std::function<std::optional<uint64_t>(void* native_instance)>;

enum class PresentMode { Fifo, Mailbox, Immediate };

struct SurfaceConfiguration {
  TextureFormat format = TextureFormat::Bgra8Unorm;
  uint32_t width = 0;
  uint32_t height = 0;
  // RenderAttachment always; CopySrc lets the frame be read back.
  TextureUsage usage = TextureUsage::RenderAttachment;
  // A mode the surface does not offer falls back to Fifo, which every surface offers.
  PresentMode present_mode = PresentMode::Fifo;
};

enum class SurfaceStatus {
  Good,
  Suboptimal,  // usable, but the surface should be configured again
  Outdated,    // the window changed: configure again before the next frame
  Timeout,
  Lost,
};

struct SurfaceTexture {
  // Valid for Good and Suboptimal; its contents are undefined until drawn.
  Texture texture = {};
  SurfaceStatus status = SurfaceStatus::Good;
};

class Surface : public Handle<detail::SurfaceImpl> {
 public:
  using Handle::Handle;

  // Whether the adapter's queue can present to this surface.
  bool supported_by(const Adapter& adapter) const;
  // The formats of the layer that the surface offers for the adapter, in its order.
  std::vector<TextureFormat> formats(const Adapter& adapter) const;

  // Creates or recreates the swapchain; waits for the device's work first. A zero size
  // (a minimised window) is refused.
  std::expected<void, GpuError> configure(const Device& device, const SurfaceConfiguration& config);
  const std::optional<SurfaceConfiguration>& configuration() const;

  // The next texture to draw into. Blocks until the presentation engine hands it over.
  std::expected<SurfaceTexture, GpuError> get_current_texture();
  // Shows the texture last returned, once all work submitted so far is done.
  SurfaceStatus present();
};

}  // namespace zelvik::gpu
