#pragma once
// Shows frames that a software GPU driver drew in host memory in an X11 window, without the
// driver's own presentation. Mesa's software driver hands each frame of a swapchain to an X
// server without DRI3 (Xvfb, a remote display) as one image request of the whole window, which
// the server reads into a buffer it allocates for that request alone: 20-40 ms a frame of
// 1520 x 920 on a loaded machine, most of it the server faulting in fresh pages. Here the frame
// goes through a shared-memory image (MIT-SHM) where the server is on this machine, else as
// image requests of the server's usual size.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace zelvik::gui::ui {

class X11Presenter {
 public:
  enum class Transport { SharedMemory, ImageRequests };

  // A presenter for the X11 window of `sdl_window` (an SDL_Window*), or why there is none: the
  // window is not an X11 window, or its visual does not hold 8-bit blue, green and red in
  // 32-bit pixels in that byte order. `allow_shared_memory` false keeps to image requests.
  static std::expected<std::unique_ptr<X11Presenter>, std::string> open(void* sdl_window,
                                                                        bool allow_shared_memory);
  ~X11Presenter();
  X11Presenter(const X11Presenter&) = delete;
  X11Presenter& operator=(const X11Presenter&) = delete;

  // The pixels of the next frame of `width` x `height` (blue, green, red, unused; `row_bytes`
  // apart), valid until the next call or `present`. A size the window system refuses (a shared
  // segment that cannot be made or attached) falls back to image requests; an error only when
  // no store of that size can be had.
  struct Frame {
    std::span<std::byte> pixels;
    std::size_t row_bytes = 0;
  };
  std::expected<Frame, std::string> frame(std::uint32_t width, std::uint32_t height);

  // Shows the frame written into the last `frame`, and returns once the server has read it (so
  // the store can be written again). A lost connection ends the program in Xlib, as it does for
  // the window's other requests.
  void present();

  Transport transport() const { return transport_; }

 private:
  X11Presenter() = default;
  void release_image();
  bool make_shared_image(std::uint32_t width, std::uint32_t height);

  void* display_ = nullptr;  // Display*
  unsigned long window_ = 0;
  void* visual_ = nullptr;  // Visual*
  int depth_ = 0;
  void* gc_ = nullptr;     // GC
  void* image_ = nullptr;  // XImage* of the current store
  bool shared_memory_allowed_ = false;
  Transport transport_ = Transport::ImageRequests;
  // The shared segment (transport SharedMemory) or our own bytes (ImageRequests).
  struct SharedSegment;
  std::unique_ptr<SharedSegment> segment_;
  std::unique_ptr<std::byte[]> own_bytes_;
  std::uint32_t width_ = 0, height_ = 0;
};

}  // namespace zelvik::gui::ui
