/*
 * Opens its own connection to the named X server, looks through the direct children of the root
 * window for one whose title matches, and copies that window's pixels out as opaque RGBA. The
 * connection lasts for this one call. A display that cannot be opened gives an empty result, as
 * does a search without a match.
 */
#include "gui/tests/window_capture.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zelvik::gui::test {

std::optional<ui::RgbaImage> window_on_screen(const std::string& display_name) {
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return std::nullopt;
  std::optional<ui::RgbaImage> shown;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count && !shown; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    // Untitled windows are skipped here, before there is a name to free.
    if (XFetchName(display, children[i], &name) == 0 || name == nullptr) continue;
    const bool editor = std::string(name).find("Zelvik Studio") != std::string::npos;
    XFree(name);
    if (!editor || XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    XImage* image = XGetImage(display, children[i], 0, 0, unsigned(attributes.width),
                              unsigned(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) continue;
    ui::RgbaImage rgba;
    rgba.width = std::uint32_t(attributes.width);
    rgba.height = std::uint32_t(attributes.height);
    rgba.pixels.resize(std::size_t(rgba.width) * rgba.height * 4);
    for (std::uint32_t y = 0; y < rgba.height; ++y) {
      for (std::uint32_t x = 0; x < rgba.width; ++x) {
        const unsigned long p = XGetPixel(image, int(x), int(y));
        std::uint8_t* out = &rgba.pixels[(std::size_t(y) * rgba.width + x) * 4];
        // Red comes from bits 16 to 23, green from 8 to 15 and blue from 0 to 7: 0x336699 becomes
        // 0x33, 0x66, 0x99.
        out[0] = std::uint8_t(p >> 16);
        out[1] = std::uint8_t(p >> 8);
        out[2] = std::uint8_t(p);
        out[3] = 255;
      }
    }
    XDestroyImage(image);
    shown = std::move(rgba);
  }
  if (children != nullptr) XFree(children);
  XCloseDisplay(display);
  return shown;
}

}  // namespace zelvik::gui::test
