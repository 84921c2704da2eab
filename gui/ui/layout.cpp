/*
 * Builds a frame's panels as borderless windows cut from one shrinking rectangle. begin sets the
 * rectangle, panel takes a strip off one side and runs its body there, and central gets the rest,
 * so it goes last and the order of the panel calls decides which one owns a corner. Extents stay
 * in sizes_ by id between frames; what a splitter drag or content fitting writes there takes
 * effect in the next frame.
 */
#include "gui/ui/layout.hpp"

#include <imgui_internal.h>

#include <algorithm>

namespace zelvik::gui::ui {
namespace {

// Panels are placed anew in each frame, so their geometry is not saved; a click does not raise
// them over floating windows.
constexpr ImGuiWindowFlags kPanelFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
    ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing;

constexpr float kSplitterWidth = 6.0f;

}  // namespace

bool windows_need_next_frame() {
  const ImGuiContext* context = ImGui::GetCurrentContext();
  if (context == nullptr) return false;
  for (const ImGuiWindow* window : context->Windows) {
    // Hidden alone is not enough: a window may be hidden for other reasons, and a running
    // measuring count is what calls for another frame.
    if (window->Active && window->Hidden &&
        (window->HiddenFramesCannotSkipItems > 0 || window->HiddenFramesCanSkipItems > 0)) {
      return true;
    }
  }
  return false;
}

void PanelLayout::begin(ImVec2 origin, ImVec2 size) {
  origin_ = origin;
  size_ = size;
}

void PanelLayout::panel(const PanelSpec& spec, const std::function<void()>& body) {
  const bool horizontal = spec.side == Side::Left || spec.side == Side::Right;
  const float available = horizontal ? size_.x : size_.y;
  // The default counts only the first time an id is seen. The entry is written again after body
  // runs, so body must not add panels to this layout: a new id could rehash the map and invalidate
  // the iterator.
  auto [it, fresh] = sizes_.try_emplace(spec.id, spec.default_size);
  float extent = it->second;
  // Later limits win: a stored 500 with maximum 400, minimum 200 and 150 available gives 400, 400,
  // then 150. The stored size stays 500, so the panel grows back when there is room.
  if (spec.max_size) extent = std::min(extent, *spec.max_size);
  extent = std::max(extent, spec.min_size);
  extent = std::clamp(extent, 0.0f, std::max(available, 0.0f));

  ImVec2 pos = origin_;
  ImVec2 dims = size_;
  switch (spec.side) {
    case Side::Left:
      dims.x = extent;
      break;
    case Side::Right:
      pos.x = origin_.x + size_.x - extent;
      dims.x = extent;
      break;
    case Side::Top:
      dims.y = extent;
      break;
    case Side::Bottom:
      pos.y = origin_.y + size_.y - extent;
      dims.y = extent;
      break;
  }

  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(dims);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // Panels show the panel fill, which the frame is cleared to: drawing it again would only
  // cost a screenful of blending.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  ImGuiWindowFlags flags = kPanelFlags | spec.extra_flags;
  // A panel that fits its content never needs to scroll.
  if (spec.fit_content) flags |= ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
  ImGui::Begin(spec.id.c_str(), nullptr, flags);
  // Begin has taken the overrides; popping them before body keeps them from windows opened inside
  // it.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  body();
  if (spec.fit_content && (spec.extra_flags & ImGuiWindowFlags_MenuBar) != 0 && !horizontal) {
    it->second = std::max(ImGui::GetCurrentWindow()->MenuBarHeight(), spec.min_size);
  } else if (spec.fit_content && !horizontal) {
    const ImGuiStyle& style = ImGui::GetStyle();
    // The cursor stands one item spacing below the last item. With padding 8, one row of 20 and
    // spacing 4 it is at 32, so the panel needs 32 - 4 + 8 = 36.
    const float wanted = ImGui::GetCursorPosY() - style.ItemSpacing.y + style.WindowPadding.y;
    it->second = std::max(wanted, spec.min_size);
  }

  // The separator line along the inner edge, and the splitter on it.
  ImDrawList* draw = ImGui::GetForegroundDrawList();
  const ImU32 line = ImGui::GetColorU32(ImGuiCol_Separator);
  ImVec2 a, b;
  switch (spec.side) {
    case Side::Left:
      a = {pos.x + dims.x - 1, pos.y};
      b = {pos.x + dims.x - 1, pos.y + dims.y};
      break;
    case Side::Right:
      a = {pos.x, pos.y};
      b = {pos.x, pos.y + dims.y};
      break;
    case Side::Top:
      a = {pos.x, pos.y + dims.y - 1};
      b = {pos.x + dims.x, pos.y + dims.y - 1};
      break;
    case Side::Bottom:
      a = {pos.x, pos.y};
      b = {pos.x + dims.x, pos.y};
      break;
  }
  draw->AddLine(a, b, line, 1.0f);
  if (spec.resizable) {
    // The grip lies inside the panel along its inner edge and takes no layout space.
    ImRect grip;
    switch (spec.side) {
      case Side::Left:
        grip = ImRect(pos.x + dims.x - kSplitterWidth, pos.y, pos.x + dims.x, pos.y + dims.y);
        break;
      case Side::Right:
        grip = ImRect(pos.x, pos.y, pos.x + kSplitterWidth, pos.y + dims.y);
        break;
      case Side::Top:
        grip = ImRect(pos.x, pos.y + dims.y - kSplitterWidth, pos.x + dims.x, pos.y + dims.y);
        break;
      case Side::Bottom:
        grip = ImRect(pos.x, pos.y, pos.x + dims.x, pos.y + kSplitterWidth);
        break;
    }
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID id = window->GetID("##splitter");
    // The grip can reach into the window's padding, so its clip replaces the content's clip
    // instead of being intersected with it; otherwise part of the strip might not react.
    ImGui::PushClipRect(grip.Min, grip.Max, false);
    ImGui::ItemAdd(grip, id, nullptr, ImGuiItemFlags_NoNav);
    bool hovered = false, held = false;
    ImGui::ButtonBehavior(grip, id, &hovered, &held, ImGuiButtonFlags_FlattenChildren);
    ImGui::PopClipRect();
    if (hovered || held) {
      ImGui::SetMouseCursor(horizontal ? ImGuiMouseCursor_ResizeEW : ImGuiMouseCursor_ResizeNS);
    }
    if (held) {
      const ImVec2 delta = ImGui::GetIO().MouseDelta;
      float d = horizontal ? delta.x : delta.y;
      // Right and bottom panels grow towards smaller coordinates: dragging a right panel's edge 10
      // to the left takes 300 to 310.
      if (spec.side == Side::Right || spec.side == Side::Bottom) d = -d;
      float next = it->second + d;
      if (spec.max_size) next = std::min(next, *spec.max_size);
      it->second = std::max(next, spec.min_size);
    }
  }
  ImGui::End();

  // Takes off the extent this frame was drawn with, not the stored one, which may just have
  // changed. Left and top panels also move the origin.
  switch (spec.side) {
    case Side::Left:
      origin_.x += extent;
      size_.x -= extent;
      break;
    case Side::Right:
      size_.x -= extent;
      break;
    case Side::Top:
      origin_.y += extent;
      size_.y -= extent;
      break;
    case Side::Bottom:
      size_.y -= extent;
      break;
  }
}

// Leaves the remaining area as it is, so remaining_size gives the same value after the call.
void PanelLayout::central(const std::string& id, const std::function<void()>& body) {
  ImGui::SetNextWindowPos(origin_);
  ImGui::SetNextWindowSize(ImVec2(std::max(size_.x, 0.0f), std::max(size_.y, 0.0f)));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  // Panels show the panel fill, which the frame is cleared to: drawing it again would only
  // cost a screenful of blending.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  ImGui::Begin(id.c_str(), nullptr, kPanelFlags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  body();
  ImGui::End();
}

}  // namespace zelvik::gui::ui
