#pragma once
// What a frame of the application may ask of the window shell. The real shell implements it
// over the window; tests implement it without one.

#include <chrono>
#include <memory>
#include <string>

#include "gui/ui/image.hpp"
#include "gui/ui/input_log.hpp"
#include "gui/ui/theme.hpp"
#include "gui/ui/user_texture.hpp"

namespace zelvik::gpu {
class TextureView;
}

namespace zelvik::gui::ui {

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  virtual InputLog& input() = 0;
  // A close of the window was requested for this frame (its close button, or send_close).
  virtual bool close_requested() const = 0;
  // The window closes after this frame unless a later call cancels it.
  virtual void send_close() = 0;
  virtual void cancel_close() = 0;
  // Another frame right after this one, or no later than after `delay`.
  virtual void request_repaint() = 0;
  virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
  // The application shows its picture in this frame (the editor: the flare view holds its first
  // preview image); the shell's screenshot hook may wait for it.
  virtual void picture_shown() {}
  virtual ThemeState& theme() = 0;
  // Seconds since the window opened.
  virtual double time() const = 0;
  // Uploads straight-alpha RGBA pixels as a texture named `name`; null when this toolkit draws
  // no pictures of its own or the upload failed.
  virtual std::shared_ptr<ThumbnailTexture> load_texture(const std::string& name,
                                                         const RgbaImage& image) {
    (void)name;
    (void)image;
    return nullptr;
  }
  // The texture id that draws a GPU texture of the window's device (a view rendered off-screen);
  // null when this toolkit draws no pictures of its own. Ask again every frame it is drawn.
  virtual void* gpu_texture_id(const gpu::TextureView& view) {
    (void)view;
    return nullptr;
  }
};

}  // namespace zelvik::gui::ui
