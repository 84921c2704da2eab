/*
 * Measures text in the current ImGui font, to shorten labels that are too wide and to decide
 * whether the next item stays on the row.
 */
#include "gui/ui/fit_text.hpp"

#include <imgui.h>

namespace zelvik::gui::ui {
namespace {

float text_width(std::string_view text) {
  return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
}

}  // namespace

bool text_is_cut(std::string_view text, float width) {
  return text_width(text) > width;
}

void same_line_if_fits(float width, float spacing) {
  const float gap = spacing < 0.0f ? ImGui::GetStyle().ItemSpacing.x : spacing;
  const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
  if (ImGui::GetItemRectMax().x + gap + width <= right) ImGui::SameLine(0.0f, gap);
}

float button_width(std::string_view label) {
  return text_width(label) + ImGui::GetStyle().FramePadding.x * 2.0f;
}

std::string fit_text(std::string_view text, float width) {
  if (!text_is_cut(text, width)) return std::string(text);
  constexpr std::string_view kMore = "...";
  // Negative when even the dots are too wide; the loop then stops at its first measured prefix and
  // the result is just the dots.
  const float room = width - text_width(kMore);
  // The longest prefix that ends on a character boundary and fits beside the dots.
  std::size_t fits = 0;
  for (std::size_t end = 1; end <= text.size(); ++end) {
    // Skips ends that would split a UTF-8 character: for "é" (bytes C3 A9), end 1 sees the
    // continuation byte A9 and only end 2 is measured.
    if (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    if (text_width(text.substr(0, end)) > room) break;
    fits = end;
  }
  std::string out(text.substr(0, fits));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + std::string(kMore);
}

}  // namespace zelvik::gui::ui
