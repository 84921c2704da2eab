/*
 * Draws the lens elements as a column of selectable rows, each with a hand-drawn icon, a numbered
 * label and, for lens faces, a colour swatch for the medium after it. An invisible button gives
 * each row its layout and input, and the row's look is then painted into the window's draw list
 * over the same rectangle. Selection, the request to scroll and the ghost focus belong to the
 * caller and are changed through references.
 */
#include "gui/widgets/element_list.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "gui/ui/controls.hpp"
#include "gui/ui/item_probe.hpp"

namespace zelvik::gui::widgets {
namespace {

enum class IconShape { Circle, Cylinder, Iris, Sensor };

// Two shapes stand for more than one thing: the circle for flat and spherical faces, the cylinder
// for cylindrical faces and body barrels. The row's text tells them apart.
IconShape icon_shape(const core::Element& e) {
  if (const auto* surface = std::get_if<core::LensSurface>(&e.kind)) {
    return std::holds_alternative<core::CylindricalLens>(*surface) ? IconShape::Cylinder
                                                                   : IconShape::Circle;
  }
  if (std::holds_alternative<core::BodyBarrel>(e.kind)) return IconShape::Cylinder;
  if (std::holds_alternative<core::Iris>(e.kind)) return IconShape::Iris;
  return IconShape::Sensor;
}

ImU32 u32(ui::Rgb c, std::uint8_t a = 255) {
  return IM_COL32(c.r, c.g, c.b, a);
}

// A selected row is drawn in the selection stroke colour; where the theme makes it the selection
// fill itself (the light theme), the row would go blank, so it keeps the text colour there.
ImU32 selected_row_ink(bool dark) {
  const ui::Palette& p = dark ? ui::dark_palette() : ui::light_palette();
  // One channel that differs by 16 or more is enough to count the colours as distinct; 200 against
  // 190 differs by 10 and does not.
  const auto apart = [](std::uint8_t a, std::uint8_t b) { return std::abs(int(a) - int(b)) >= 16; };
  const ui::Rgb s = p.selection_stroke, f = p.selection_fill;
  if (apart(s.r, f.r) || apart(s.g, f.g) || apart(s.b, f.b)) return u32(s);
  return ImGui::GetColorU32(ImGuiCol_Text);
}

// Traces 24 points, 15 degrees apart. The start point is not repeated at the end, because
// ImDrawFlags_Closed joins the last point to the first.
void add_ellipse(ImDrawList* draw, ImVec2 c, float rx, float ry, ImU32 ink, float width) {
  constexpr int segments = 24;
  for (int k = 0; k < segments; ++k) {
    const float a = 2.0f * IM_PI * float(k) / float(segments);
    draw->PathLineTo(ImVec2(c.x + rx * std::cos(a), c.y + ry * std::sin(a)));
  }
  draw->PathStroke(ink, ImDrawFlags_Closed, width);
}

// The background colour serves the iris alone, whose hole is painted over a filled disc.
void draw_icon(ImDrawList* draw, IconShape shape, ImVec2 c, ImU32 ink, ImU32 background) {
  const float w = 1.25f;
  const float top = c.y - 6.5f, bottom = c.y + 6.5f, left = c.x - 6.5f, right = c.x + 6.5f;
  switch (shape) {
    case IconShape::Circle:
      draw->AddCircle(c, 4.75f, ink, 24, w);
      break;
    case IconShape::Cylinder:
      // The side lines stand 6.5 - 1.5 = 5 from the centre, the same as the ellipses' horizontal
      // radius, so they meet the ellipses at their ends. The two numbers have to change together.
      add_ellipse(draw, ImVec2(c.x, top + 3.0f), 5.0f, 2.25f, ink, w);
      add_ellipse(draw, ImVec2(c.x, bottom - 3.0f), 5.0f, 2.25f, ink, w);
      draw->AddLine(ImVec2(left + 1.5f, top + 3.0f), ImVec2(left + 1.5f, bottom - 3.0f), ink, w);
      draw->AddLine(ImVec2(right - 1.5f, top + 3.0f), ImVec2(right - 1.5f, bottom - 3.0f), ink, w);
      break;
    case IconShape::Iris:
      draw->AddCircleFilled(c, 4.75f, ink, 24);
      draw->AddCircleFilled(c, 1.5f, background, 12);
      break;
    case IconShape::Sensor:
      draw->AddRect(ImVec2(c.x - 5.0f, c.y - 2.5f), ImVec2(c.x + 5.0f, c.y + 2.5f), ink, 1.0f, 0,
                    w);
      break;
  }
}

}  // namespace

std::string element_kind_label(const core::Element& e) {
  if (const auto* surface = std::get_if<core::LensSurface>(&e.kind)) {
    if (std::holds_alternative<core::FlatLens>(*surface)) return "LensFace (Flat)";
    if (std::holds_alternative<core::SphericalLens>(*surface)) return "LensFace (Spherical)";
    return "LensFace (Cylindrical)";
  }
  if (std::holds_alternative<core::BodyBarrel>(e.kind)) return "BodyBarrel (Advanced)";
  if (std::holds_alternative<core::Iris>(e.kind)) return "Iris";
  return "Sensor";
}

// Numbers start at 1, so an iris at index 0 reads 1 | Iris.
std::string element_row_text(std::size_t index, const core::Element& e) {
  return std::to_string(index + 1) + " | " + element_kind_label(e);
}

// No value means a row without swatch or tooltip. The strings are keys that the two functions
// below compare, so a renamed one must change there too; a key they do not know is treated as
// simple glass.
std::optional<std::string> medium_class(const core::Element& e) {
  if (!std::holds_alternative<core::LensSurface>(e.kind)) return std::nullopt;
  if (std::holds_alternative<core::Air>(e.material_after)) return "AIR";
  if (std::holds_alternative<core::SellmeierCoefficients>(e.material_after)) return "SELL";
  return "GLASS";
}

std::string medium_tooltip(const std::string& c) {
  if (c == "AIR") return "Medium after this surface is air.";
  if (c == "SELL") return "Medium after this surface uses Sellmeier coefficients.";
  return "Medium after this surface is simple glass.";
}

// Sellmeier and simple glass share one colour, so the tooltip is what tells them apart.
ui::Rgb medium_swatch_color(const std::string& c, bool dark) {
  if (c == "AIR") return dark ? ui::Rgb{132, 215, 243} : ui::Rgb{93, 181, 222};
  return dark ? ui::Rgb{72, 133, 207} : ui::Rgb{48, 111, 182};
}

// A set element_picked asks for the selected row to be brought into view; it is cleared when that
// row is reached and stays set while no row is selected.
void draw_element_list_rows(const std::vector<core::Element>& elements, bool& element_picked,
                            std::optional<std::size_t>& selected_element, bool& ghost_focus) {
  const bool dark = ui::dark_theme();
  const ImGuiStyle& style = ImGui::GetStyle();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const core::Element& element = elements[i];
    // An empty selection equals no index. The value is taken before the click is handled, so a
    // newly clicked row gets its selected look in the next frame.
    const bool selected = selected_element == i;
    const std::string text = element_row_text(i, element);
    const float width = 0.95f * ImGui::GetContentRegionAvail().x;
    const float height = std::max(ImGui::GetFrameHeight(), 22.0f);
    ImGui::PushID(int(i));
    const ImVec2 min = ImGui::GetCursorScreenPos();
    // ImGui does not accept an InvisibleButton of zero width, hence the lower bound of 1.
    const bool clicked =
        ImGui::InvisibleButton("##element_row", ImVec2(std::max(width, 1.0f), height));
    const bool hovered = ImGui::IsItemHovered();
    const bool held = ImGui::IsItemActive();
    ui::probe_item(text);
    const ImVec2 max(min.x + width, min.y + height);
    // Rows scrolled out of view skip only the painting; the button above still takes up their
    // height, and the scroll request below has to work for them too.
    if (ImGui::IsItemVisible()) {
      ImDrawList* draw = ImGui::GetWindowDrawList();
      ImU32 fill;
      if (selected) {
        fill = ImGui::GetColorU32(ImGuiCol_Header);
      } else if (held) {
        fill = ImGui::GetColorU32(ImGuiCol_HeaderActive);
      } else if (hovered) {
        fill = ImGui::GetColorU32(ImGuiCol_HeaderHovered);
      } else {
        fill = ImGui::GetColorU32(ImGuiCol_FrameBg, 0.0f);
      }
      draw->AddRectFilled(min, max, fill, style.FrameRounding);
      const ImU32 ink = selected ? selected_row_ink(dark) : ImGui::GetColorU32(ImGuiCol_Text);
      const ImU32 background = selected ? fill : ImGui::GetColorU32(ImGuiCol_WindowBg);
      const float cy = (min.y + max.y) * 0.5f;
      draw_icon(draw, icon_shape(element), ImVec2(min.x + 14.5f, cy), ink, background);
      const std::optional<std::string> medium = medium_class(element);
      // With max.x at 200 the swatch spans 180 to 192 and the text is cut off at 174; without a
      // swatch the text may run to 192.
      float clip_right = max.x - 8.0f;
      if (medium) {
        const ImVec2 s0(max.x - 8.0f - 12.0f, cy - 6.0f);
        const ImVec2 s1(max.x - 8.0f, cy + 6.0f);
        draw->AddRectFilled(s0, s1, u32(medium_swatch_color(*medium, dark)), 2.0f);
        draw->AddRect(s0, s1, IM_COL32(0, 0, 0, 44), 2.0f, 0, 1.0f);
        clip_right = s0.x - 6.0f;
      }
      const ImVec2 text_size = ImGui::CalcTextSize(text.c_str());
      // The max keeps the clip rectangle from turning inside out when the row is narrower than the
      // swatch and its margins.
      draw->PushClipRect(min, ImVec2(std::max(clip_right, min.x), max.y), true);
      draw->AddText(ImVec2(min.x + 28.0f, cy - text_size.y * 0.5f), ink, text.c_str());
      draw->PopClipRect();
      if (medium && hovered) {
        ImGui::SetTooltip("%s", medium_tooltip(*medium).c_str());
      }
    }
    // Clearing the flag makes the scroll happen once; otherwise the list would jump back to this
    // row each frame and the user could not scroll away.
    if (element_picked && selected) {
      ImGui::SetScrollHereY(0.5f);
      element_picked = false;
    }
    // A click on the selected row clears the selection, and either kind of click ends the ghost
    // focus.
    if (clicked) {
      if (selected) {
        selected_element.reset();
      } else {
        selected_element = i;
      }
      ghost_focus = false;
    }
    ImGui::PopID();
  }
}

}  // namespace zelvik::gui::widgets
