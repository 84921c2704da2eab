#pragma once
// How much of the preview an edit asks to redo.

#include <cstdint>

namespace zelvik::gui {

// Higher levels include the lower ones.
enum class PreviewUpdate : std::uint8_t { None = 0, PostProcess = 1, Redraw = 2, Retrace = 3 };

}  // namespace zelvik::gui
