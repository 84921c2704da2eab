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

// Continues the current row when an item `width` points wide still fits beside the last one
// (`spacing` apart, the style's spacing when negative), else lets it start the next line.
void same_line_if_fits(float width, float spacing = -1.0f);

// The width of a button labelled `label`.
float button_width(std::string_view label);

}  // namespace zelvik::gui::ui
