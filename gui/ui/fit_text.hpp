#pragma once
// Labels that must fit a width: shortened on purpose, never cut off by the clip rectangle, so
// that the reader sees that there is more (and the caller shows the whole text as a tooltip).

#include <string>
#include <string_view>

namespace zelvik::gui::ui {

// `text` as it fits `width` points in the current font: whole, or cut at a character boundary
// with "..." appended (just "..." when not even one character fits).
std::string fit_text(std::string_view text, float width);

// True when fit_text would shorten `text`.
bool text_is_cut(std::string_view text, float width);

}  // namespace zelvik::gui::ui
