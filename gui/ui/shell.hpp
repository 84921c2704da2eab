#pragma once
// The native window and its frame loop: an SDL window presenting through a surface of the GPU
// layer (or, for a software driver in an X11 window, through an X11Presenter), input gathered
// into our input log, and a loop that sleeps until an event, a repaint deadline or a wake-up
// from another thread asks for the next frame.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/ui/imgui_renderer.hpp"
#include "gui/ui/toolkit.hpp"
#include "gui/ui/x11_presenter.hpp"
#include "platform/gpu/gpu.hpp"

namespace zelvik::gui::ui {

struct WindowOptions {
  std::string title;
  int width = 1520;
  int height = 920;
  int min_width = 1100;
  int min_height = 720;
  // RGBA, 8 bits per channel, row-major; empty for no icon.
  std::vector<std::uint8_t> icon_rgba;
  int icon_size = 0;
};

// The window's size on a display whose usable area (without panels and docks) is
// `usable_width` x `usable_height`: the asked size where it fits, else the usable area less room
// for the window's frame; the minimum size never exceeds what fits.
struct WindowSize {
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool operator==(const WindowSize&) const = default;
};
WindowSize fit_window_to_display(const WindowOptions& options, int usable_width, int usable_height);

// The GPU objects the window's renderer works with.
struct RenderState {
  gpu::Adapter adapter;
  std::vector<gpu::Adapter> adapters;
  gpu::Device device;
  gpu::Queue queue;
  ImGuiRenderer* renderer = nullptr;
  gpu::TextureFormat surface_format = gpu::TextureFormat::Bgra8Unorm;
};

// The device request of the editor: the default limit set, with the 2-D texture size, the
// buffer size and the storage binding size raised to the adapter's values up to their caps.
gpu::DeviceDescriptor editor_device_descriptor(const gpu::AdapterInfo& info,
                                               const gpu::Limits& adapter_limits,
                                               const gpu::Features& adapter_features);

// Wakes the frame loop from any thread.
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void wake() = 0;
};

class Shell final : public Toolkit {
 public:
  static std::expected<std::unique_ptr<Shell>, std::string> create(const WindowOptions& options);
  ~Shell() override;

  const RenderState& render_state() const { return render_; }
  std::shared_ptr<Waker> waker() const { return waker_; }

  // Runs frames until the window closes. `frame` runs between the toolkit's new-frame and
  // render calls. Returns an error when the window or the GPU fails.
  std::expected<void, std::string> run(const std::function<void(Toolkit&)>& frame);

  // Toolkit
  InputLog& input() override { return input_; }
  bool close_requested() const override { return close_this_frame_; }
  void send_close() override;
  void cancel_close() override;
  void request_repaint() override { repaint_now_ = true; }
  void picture_shown() override {
    if (screenshot_when_shown_ && screenshot_frame_ == 0) screenshot_frame_ = frames_ + 1;
  }
  void request_repaint_after(std::chrono::milliseconds delay) override;
  ThemeState& theme() override { return theme_; }
  double time() const override;
  std::shared_ptr<ThumbnailTexture> load_texture(const std::string& name,
                                                 const RgbaImage& image) override;
  void* gpu_texture_id(const gpu::TextureView& view) override;

 private:
  Shell() = default;
  void gather_event(const void* sdl_event);
  std::expected<bool, std::string> draw_frame(const std::function<void(Toolkit&)>& frame);
  std::expected<void, std::string> configure_surface();
  // The frame's target when the window shows frames through `x11_`: a texture of the drawable's
  // size and the buffer it is read back into.
  std::expected<gpu::TextureView, std::string> x11_target(uint32_t width, uint32_t height);
  // Copies the drawn frame into the read-back buffer and waits for it (the driver's drawing).
  std::expected<void, std::string> x11_read_back();
  // Hands the read-back frame to the X server and waits until it has taken it.
  std::expected<void, std::string> x11_show();

  void* window_ = nullptr;
  gpu::Instance instance_;
  gpu::Surface surface_;
  // A software driver's frames reach an X11 window through this instead of the surface's
  // swapchain (see x11_presenter.hpp); ZELVIK_GUI_PRESENT=swapchain keeps the swapchain.
  std::unique_ptr<X11Presenter> x11_;
  gpu::Texture x11_texture_;
  gpu::TextureView x11_view_;
  gpu::Buffer x11_readback_;
  uint32_t x11_row_bytes_ = 0;
  RenderState render_;
  std::unique_ptr<ImGuiRenderer> renderer_;
  std::shared_ptr<Waker> waker_;
  InputLog input_;
  ThemeState theme_;
  // The zoom the renderer's font atlas was built for (the theme starts at 1).
  float atlas_zoom_ = 1.0f;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_frame_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool repaint_now_ = true;
  bool resized_ = false;
  bool close_pending_ = false;
  bool close_this_frame_ = false;
  bool close_cancelled_ = false;
  bool closed_ = false;
  std::uint64_t frames_ = 0;
  // Frames that take longer are logged with their parts (ZELVIK_GUI_SLOW_FRAME_MS).
  double slow_frame_ms_ = 100.0;
  // Test hook: write the swapchain image of one frame to a PNG file.
  std::optional<std::string> screenshot_path_;
  std::uint64_t screenshot_frame_ = 0;
  // Instead of a set frame: the first frame in which the application shows its picture.
  bool screenshot_when_shown_ = false;
  std::string clipboard_;
  // Where a frame's time goes, summed over the frames of a benchmark run (milliseconds).
  struct Timing {
    // draw: the driver finishing the frame's commands; present: handing the image to the window
    // system once they are done.
    double frame_start = 0, acquire = 0, record = 0, draw = 0, present = 0;
    double longest = 0;  // the longest frame, building to presentation
  } timing_;
};

}  // namespace zelvik::gui::ui
