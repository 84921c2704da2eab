#pragma once
// What an X server shows: the pixels it holds in a window, read back through Xlib (kept out of
// the tests' own sources, whose names Xlib's macros would clash with).

#include <optional>
#include <string>

#include "gui/ui/image.hpp"

namespace zelvik::gui::test {

// What the X server `display_name` holds in the editor's window (a top-level window whose title
// names Zelvik Studio), as RGBA rows; nothing while there is no such window.
std::optional<ui::RgbaImage> window_on_screen(const std::string& display_name);

}  // namespace zelvik::gui::test
