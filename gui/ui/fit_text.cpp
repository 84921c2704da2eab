#include "gui/ui/fit_text.hpp"

#include <imgui.h>

namespace zelvik::gui::ui {
namespace {

float text_width(std::string_view text) {
  return ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
}

}  // namespace

bool text_is_cut(std::string_view text, float width) { return text_width(text) > width; }

std::string fit_text(std::string_view text, float width) {
  if (!text_is_cut(text, width)) return std::string(text);
  constexpr std::string_view kMore = "...";
  const float room = width - text_width(kMore);
  // The longest prefix that ends on a character boundary and fits beside the dots.
  std::size_t fits = 0;
  for (std::size_t end = 1; end <= text.size(); ++end) {
    if (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    if (text_width(text.substr(0, end)) > room) break;
    fits = end;
  }
  std::string out(text.substr(0, fits));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + std::string(kMore);
}

}  // namespace zelvik::gui::ui
