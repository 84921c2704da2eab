// OpenGL for overlay tests: an X server of the test's own (Xvfb), a small off-screen GLX
// context on it, and the overlay's draw action run in that context with the pixels read back.
#pragma once

#include "tools/ofx-host/src/host.h"
#include "tools/ofx-host/src/image_buffer.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelvik::ofx_host {

// The Xvfb program on PATH, or none.
std::optional<std::string> find_xvfb();

// Xvfb on the first free display number, ended with the object.
class XvfbServer {
 public:
  static std::expected<std::unique_ptr<XvfbServer>, HostError> start(const std::string& program);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  const std::string& display_name() const { return display_; }

 private:
  XvfbServer() = default;
  pid_t pid_ = -1;
  std::string display_;
  void* keeper_ = nullptr;  // an X connection of the server's own
};

// An RGBA8 pixel buffer context. Its projection maps canonical coordinates to pixels (origin at
// the bottom left), as a viewer at zoom 1 showing the project from (0, 0) does.
class GlContext {
 public:
  static std::expected<std::unique_ptr<GlContext>, HostError> create(const std::string& display,
                                                                     int width, int height);
  ~GlContext();
  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;

  bool make_current();
  // Leaves the thread with no current context.
  static void release_current(const GlContext& any);

  int width() const { return width_; }
  int height() const { return height_; }
  // Clears to black, opaque.
  void clear();
  // Bottom row first, 4 bytes a pixel.
  std::vector<std::uint8_t> read_rgba();
  int modelview_stack_depth();

 private:
  GlContext() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int width_ = 0;
  int height_ = 0;
};

struct OverlayDraw {
  OfxStatus status = kOfxStatFailed;
  std::vector<std::uint8_t> rgba;  // bottom row first
  int width = 0;
  int height = 0;
  int modelview_stack_depth = 0;  // after the draw
  std::array<std::uint8_t, 4> pixel(int x, int y) const;
};

// Makes the context current, clears it, sends the overlay's draw action, waits for the drawing
// and reads the picture back.
OverlayDraw draw_overlay_in(GlContext& context, Host& host, const OverlayArgs& args = {});

}  // namespace zelvik::ofx_host
