/*
 * Draws the Lens System window as four framed sections: the element list, the editor of the
 * selected element, the ghost lists and the tweaks of the selected ghost. The Automatic Controls
 * menu works on the elements directly; other edits of the lens and the ghost setups are queued in
 * one PendingEdits, while selection and filters change at once in the context.
 * draw_automatic_controls_windows() runs the frame: sections, editor replacement, open dialogs,
 * then the rest of the queue. The ghost_focus flag decides whether the arrow and Escape keys act
 * on the elements or on the ghosts.
 */
#include "gui/widgets/lens_system_panel.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "gui/ui/controls.hpp"
#include "gui/ui/fit_text.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/ui/panel_blocks.hpp"
#include "gui/widgets/element_editor_panel.hpp"
#include "gui/widgets/element_list.hpp"

namespace zelvik::gui::widgets {

using core::GhostKind;
using core::GhostVisibilityFilter;

namespace {

// Path 0 is the direct path among lens ghosts only; a body ghost with path_id 0 counts as an
// ordinary ghost.
bool is_direct_path(const core::GhostSetup& g) {
  return g.kind == GhostKind::Lens && g.path_id == 0;
}

const std::vector<core::GhostSetup>& ghost_list(const core::GhostSetups& s, GhostKind kind) {
  return kind == GhostKind::Lens ? s.lens_ghosts : s.lens_body_ghosts;
}

const char* kind_name(GhostKind kind) {
  return kind == GhostKind::Lens ? "Lens" : "Lens-Body";
}

// How many leading entries of the list may be shown. With the direct-light filter the render
// counts do not matter: the whole lens list is open to the search for the direct path, and the
// body list offers nothing. Otherwise it is the smaller of the list length and the count, so 12
// ghosts with a count of 20 give 12.
std::size_t visible_limit(const core::GhostSetups& s, GhostKind kind, GhostVisibilityFilter filter,
                          std::uint64_t lens_count, std::uint64_t body_count) {
  if (filter == GhostVisibilityFilter::DirectLightOnly)
    return kind == GhostKind::Lens ? s.lens_ghosts.size() : 0;
  const auto& list = ghost_list(s, kind);
  const std::uint64_t count = kind == GhostKind::Lens ? lens_count : body_count;
  return std::size_t(std::min<std::uint64_t>(list.size(), count));
}

// Whether the active list's selection names a ghost that the current filter shows: its index must
// lie below visible_limit(), and it must be the direct path under the direct-light filter and any
// other ghost without it. The limit is tested first because it also keeps the list access in
// range.
bool usable(const core::GhostSetups& s, const GhostSelectionState& view, std::uint64_t lens_count,
            std::uint64_t body_count) {
  const auto& selected = view.selected_ghost(view.active_ghost_kind);
  if (!selected) return false;
  const std::size_t limit = visible_limit(s, view.active_ghost_kind, view.ghost_visibility_filter,
                                          lens_count, body_count);
  if (*selected >= limit) return false;
  const bool direct = is_direct_path(ghost_list(s, view.active_ghost_kind)[*selected]);
  return view.ghost_visibility_filter == GhostVisibilityFilter::DirectLightOnly ? direct : !direct;
}

// Runs the shared check of filter, active list and selections against the counts being edited. The
// setups keep their stored counts until the queue is applied, so the check gets a copy that
// carries the frame's counts. The result is written back into `view`; true means something had to
// change and the preview needs a redraw.
bool sanitize(GhostSelectionState& view, const core::GhostSetups& setups, std::uint64_t lens_count,
              std::uint64_t body_count) {
  core::GhostSetups counted = setups;
  counted.lens_ghost_render_count = lens_count;
  counted.body_ghost_render_count = body_count;
  ui::GhostViewSelection g{view.ghost_visibility_filter, view.active_ghost_kind,
                           view.selected_ghost(GhostKind::Lens),
                           view.selected_ghost(GhostKind::LensBody)};
  const bool changed = ui::sanitize_ghost_view(g, counted);
  view.ghost_visibility_filter = g.filter;
  view.active_ghost_kind = g.active_kind;
  view.selected_ghost(GhostKind::Lens) = g.selected_lens_ghost;
  view.selected_ghost(GhostKind::LensBody) = g.selected_lens_body_ghost;
  return changed;
}

// A framed group with a 6-point inner margin, after 6 points of space.
template <class Body>
void framed(const char* id, Body body) {
  ImGui::Dummy(ImVec2(0, 6));
  ImGui::PushID(id);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The background belongs under the content, but its height is known only after body() has run.
  // So the content goes to channel 1 first, the fill and border to channel 0 afterwards, and the
  // merge puts channel 0 underneath. body() must not split this draw list again, since ImGui does
  // not support nested splits.
  draw->ChannelsSplit(2);
  draw->ChannelsSetCurrent(1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos(ImVec2(start.x + 6, start.y + 6));
  ImGui::BeginGroup();
  ImGui::PushItemWidth(width - 12);
  // The height is still open here, so the clip is in effect unlimited downwards; on the right it
  // stops at the inner margin and cuts wide content before it reaches the border.
  ImGui::PushClipRect(ImVec2(start.x, start.y), ImVec2(start.x + width - 6, start.y + 1e6f), true);
  body();
  ImGui::PopClipRect();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  const ImVec2 end = ImGui::GetItemRectMax();
  draw->ChannelsSetCurrent(0);
  const ImVec2 max(start.x + width, end.y + 6);
  draw->AddRectFilled(start, max, ImGui::GetColorU32(ImGuiCol_FrameBg), 6.0f);
  draw->AddRect(start, max, ImGui::GetColorU32(ImGuiCol_Border), 6.0f);
  draw->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(start.x, max.y));
  // Setting the cursor alone does not extend the window's content. This empty item does, so the
  // bottom margin counts for layout and scrolling.
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::PopID();
}

// Moves the element selection by one step per frame, unless the ghost list has the keys. With no
// selection, up starts at the last element and down at the first; at either end the index stays.
// The clamp to n - 1 also repairs an index beyond the list: with n = 3 and index 5, up gives
// min(4, 2) = 2. An empty list clears the selection.
void element_keys(const LensSystemKeys& keys, LensSystemPanelContext& ctx, std::size_t n) {
  if (ctx.selection.ghost_focus) return;
  if (!keys.arrow_up && !keys.arrow_down) return;
  auto& selected = ctx.selected_element;
  if (keys.arrow_up) {
    if (n == 0) {
      selected.reset();
    } else {
      selected = selected ? std::min(*selected == 0 ? 0 : *selected - 1, n - 1) : n - 1;
    }
  }
  if (keys.arrow_down) {
    if (n == 0) {
      selected.reset();
    } else {
      selected = selected ? std::min(*selected + 1, n - 1) : 0;
    }
  }
  if (selected) ctx.element_picked = true;
}

// The selection stays on its index: it does not follow an inserted, removed or moved element.
// Applying the frame's edits clears an index the lens no longer has.
void element_list_buttons(LensSystemPanelContext& ctx, std::size_t n, bool locked,
                          PendingEdits& pending) {
  const auto& selected = ctx.selected_element;
  // The buttons only queue actions, so `n` and `selected` stay valid for the whole row. The outer
  // disabled state covers all of them while a dialog holds a backup, because a backup refers to
  // elements by index; the inner ones add each button's own condition.
  ImGui::BeginDisabled(locked);
  if (ui::glyph_button(ui::ButtonGlyph::Add, "Add element after selected element").clicked) {
    pending.actions.push_back(edit::InsertElement{selected});
    // An element edit hands the arrow and Escape keys back to the element list; the other buttons
    // do the same.
    ctx.selection.ghost_focus = false;
  }
  ImGui::SameLine();
  const bool remove_enabled = selected && *selected < n;
  ImGui::BeginDisabled(!remove_enabled);
  if (ui::glyph_button(ui::ButtonGlyph::Remove, "Remove selected element").clicked && selected) {
    pending.actions.push_back(edit::RemoveElement{*selected});
    ctx.selection.ghost_focus = false;
  }
  ImGui::SameLine();
  if (ui::glyph_button(ui::ButtonGlyph::Duplicate, "Duplicate selected element").clicked &&
      selected) {
    pending.actions.push_back(edit::DuplicateElement{*selected});
    ctx.selection.ghost_focus = false;
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::BeginDisabled(!(selected && *selected > 0));
  if (ui::glyph_button(ui::ButtonGlyph::MoveUp, "Move selected element up").clicked && selected) {
    pending.actions.push_back(edit::MoveElementUp{*selected});
    ctx.selection.ghost_focus = false;
  }
  ImGui::EndDisabled();
  ImGui::SameLine();
  ImGui::BeginDisabled(!(selected && *selected + 1 < n));
  if (ui::glyph_button(ui::ButtonGlyph::MoveDown, "Move selected element down").clicked &&
      selected) {
    pending.actions.push_back(edit::MoveElementDown{*selected});
    ctx.selection.ghost_focus = false;
  }
  ImGui::EndDisabled();
  ImGui::EndDisabled();
  if (locked) {
    ImGui::SameLine();
    ui::probed_weak_text("Close the Automatic Controls window to edit the element list.");
  }
}

void small_text(const char* text) {
  ImGui::PushTextWrapPos(0.0f);
  ImGui::SetWindowFontScale(0.85f);
  ui::probed_weak_text(text);
  ImGui::SetWindowFontScale(1.0f);
  ImGui::PopTextWrapPos();
}

// Draws the rows given as indices into the active list and handles clicks on them. Clicking the
// selected row clears the selection, clicking another selects it, and either gives the ghost list
// the keys. The ID comes from the list index, so it does not depend on which other rows are shown.
void ghost_rows(LensSystemPanelContext& ctx, const std::vector<std::size_t>& rows) {
  GhostSelectionState& view = ctx.selection;
  const auto& list = ghost_list(ctx.ghost_setups, view.active_ghost_kind);
  auto& selected = view.selected_ghost(view.active_ghost_kind);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  for (const std::size_t i : rows) {
    const core::GhostSetup& g = list[i];
    const std::string text = ghost_row_text(i, g);
    const bool is_selected = selected == i;
    const float width = std::max(0.95f * ImGui::GetContentRegionAvail().x, 1.0f);
    ImGui::PushID(int(i));
    const bool clicked =
        ImGui::Selectable(text.c_str(), is_selected, ImGuiSelectableFlags_None, ImVec2(width, 0));
    ui::probe_item(text);
    const ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
    const float cy = (min.y + max.y) * 0.5f;
    // The left dot is green unless the tweaks turn the ghost off; a ghost without tweaks renders.
    // The right dot is yellow when tweaks are stored, which after apply_lens_system_actions()
    // means they differ from the defaults.
    const bool renders = !g.tweaks || g.tweaks->render;
    draw->AddCircleFilled(ImVec2(max.x - 26.0f, cy), 4.0f,
                          renders ? IM_COL32(74, 201, 122, 255) : IM_COL32(80, 80, 80, 255));
    draw->AddCircleFilled(ImVec2(max.x - 12.0f, cy), 4.0f,
                          g.tweaks ? IM_COL32(230, 192, 70, 255) : IM_COL32(45, 45, 45, 255));
    // A selection made by key may lie outside the visible part, so its row is scrolled to the
    // middle once. The flag is cleared here, otherwise each frame would pull the list back while
    // the user scrolls.
    if (is_selected && view.ghost_picked) {
      ImGui::SetScrollHereY(0.5f);
      view.ghost_picked = false;
    }
    if (clicked) {
      if (is_selected) {
        selected.reset();
      } else {
        selected = i;
      }
      view.ghost_focus = true;
    }
    ImGui::PopID();
  }
}

// Edits the filter, the counts and the ghost selection. `lens_count` and `body_count` belong to
// the caller's frame: a change takes effect in them at once, so the rows below already follow it,
// and is queued for the setups as well.
void ghosts_section(LensSystemPanelContext& ctx, const LensSystemKeys& keys,
                    std::uint64_t& lens_count, std::uint64_t& body_count, PendingEdits& pending) {
  const core::GhostSetups& setups = ctx.ghost_setups;
  GhostSelectionState& view = ctx.selection;
  ChangeReport& report = pending.report;
  ui::section_header("Ghosts", ui::PanelIcon::Ghost);
  ImGui::Separator();
  if (sanitize(view, setups, lens_count, body_count)) report.raise(PreviewUpdate::Redraw);
  // Taken after the first sanitize(), which reports its own changes. The end of the section
  // compares against it, so clicks, keys and list switches that alter the selection need no redraw
  // request of their own.
  const std::optional<std::size_t> section_start = view.selected_ghost(view.active_ghost_kind);
  const GhostKind kind_start = view.active_ghost_kind;

  bool direct_only = view.ghost_visibility_filter == GhostVisibilityFilter::DirectLightOnly;
  if (ui::alert_check_box("Render direct light only", direct_only, direct_only).changed) {
    // Direct light only and isolation are values of one filter, so switching one on replaces the
    // other, and switching either off returns to None.
    view.ghost_visibility_filter =
        direct_only ? GhostVisibilityFilter::DirectLightOnly : GhostVisibilityFilter::None;
    report.raise(PreviewUpdate::Redraw);
  }
  // Computed after the direct-light box, because that box decides which ghosts count as usable.
  // Both boxes below depend on a usable selection.
  const bool u = usable(setups, view, lens_count, body_count);
  ImGui::BeginDisabled(!u);
  bool isolate = view.ghost_visibility_filter == GhostVisibilityFilter::IsolateSelected;
  if (ui::alert_check_box("Isolate selected ghost", isolate, isolate && u).changed) {
    view.ghost_visibility_filter =
        isolate ? GhostVisibilityFilter::IsolateSelected : GhostVisibilityFilter::None;
    report.raise(PreviewUpdate::Redraw);
  }
  bool highlight = view.highlight_selected_ghost;
  if (ui::alert_check_box("Highlight selected", highlight, highlight && u).changed) {
    view.highlight_selected_ghost = highlight;
    report.raise(PreviewUpdate::Redraw);
  }
  ImGui::EndDisabled();
  if (!u) small_text("Select a ghost to enable isolation.");
  ImGui::Separator();

  const std::uint64_t lens_len = setups.lens_ghosts.size();
  if (ui::fine_property_row(
          ui::row("Lens Ghost Count", lens_count, 0.2).range(0.0, double(lens_len)).decimals(0))
          .changed) {
    pending.actions.push_back(edit::SetGhostRenderCount{GhostKind::Lens, lens_count});
  }
  ImGui::SameLine();
  ImGui::BeginDisabled(lens_count == lens_len);
  const bool to_max = ImGui::Button("Set to max");
  ui::probe_item("Set to max");
  ImGui::EndDisabled();
  if (to_max) {
    // The local count is raised along with the queued action; otherwise the rows of this frame
    // would still be cut at the old count.
    lens_count = lens_len;
    pending.actions.push_back(edit::SetGhostRenderCount{GhostKind::Lens, lens_len});
  }
  const double body_len = double(setups.lens_body_ghosts.size());
  if (ui::fine_property_row(
          ui::row("Body Ghost Count", body_count, 0.2).range(0.0, body_len).decimals(0))
          .changed) {
    pending.actions.push_back(edit::SetGhostRenderCount{GhostKind::LensBody, body_count});
  }
  // A count lowered just now can leave the selection behind: with ghost index 7 selected, a count
  // going from 10 to 5 puts it past the limit. Checking again before the list is drawn keeps view
  // and rows in step.
  if (sanitize(view, setups, lens_count, body_count)) report.raise(PreviewUpdate::Redraw);

  if (ImGui::Button("Sort current list by brightness")) {
    pending.actions.push_back(edit::RequestGhostSort{view.active_ghost_kind});
  }
  ui::probe_item("Sort current list by brightness");
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s",
                      "Retrace all ghosts, score ghosts based on max brightness, and reorder only "
                      "the selected list. "
                      "If Lens is selected, only lens ghosts are sorted. If Lens-Body is selected, "
                      "only body ghosts "
                      "are sorted.");
  }
  if (ImGui::Button("Reset current list tweaks"))
    pending.actions.push_back(edit::ResetGhostTweaks{view.active_ghost_kind});
  ui::probe_item("Reset current list tweaks");
  if (ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s",
                      "Reset every ghost tweak in the selected list back to its default value.");
  }
  ImGui::Separator();

  // The two list tabs.
  const bool direct = view.ghost_visibility_filter == GhostVisibilityFilter::DirectLightOnly;
  if (ImGui::Selectable("Lens", view.active_ghost_kind == GhostKind::Lens, 0,
                        ImVec2(ImGui::CalcTextSize("Lens").x, 0))) {
    view.active_ghost_kind = GhostKind::Lens;
  }
  ui::probe_item("Lens");
  ImGui::SameLine();
  ImGui::BeginDisabled(direct);
  if (ImGui::Selectable("Lens-Body", view.active_ghost_kind == GhostKind::LensBody, 0,
                        ImVec2(ImGui::CalcTextSize("Lens-Body").x, 0))) {
    view.active_ghost_kind = GhostKind::LensBody;
  }
  ui::probe_item("Lens-Body");
  ImGui::EndDisabled();
  // If both lists have the same index selected, the comparison at the end of the section sees no
  // difference. With isolation on, the switch itself therefore asks for the redraw.
  if (view.ghost_visibility_filter == GhostVisibilityFilter::IsolateSelected &&
      view.active_ghost_kind != kind_start) {
    report.raise(PreviewUpdate::Redraw);
  }
  if (view.active_ghost_kind == GhostKind::LensBody) {
    small_text(
        "Lens-Body shows ghosts caused by body barrels. Each body barrel should produce one ghost. "
        "Sorting only "
        "affects the currently selected ghost list.");
  }

  const std::vector<std::size_t> rows = visible_ghost_rows(
      setups, view.active_ghost_kind, view.ghost_visibility_filter, lens_count, body_count);
  if (view.ghost_focus) {
    auto& s = view.selected_ghost(view.active_ghost_kind);
    const std::optional<std::size_t> before = s;
    // Steps go through the shown rows, not the raw indices, because the direct path is left out.
    // With rows 1, 2, 4 and index 2 selected, down gives 4 and up gives 1. A selection that is
    // missing from the rows starts at the last row for up and at the first for down.
    const auto position = [&]() -> std::optional<std::size_t> {
      if (!s) return std::nullopt;
      const auto it = std::find(rows.begin(), rows.end(), *s);
      if (it == rows.end()) return std::nullopt;
      return std::size_t(it - rows.begin());
    };
    if (keys.arrow_up) {
      const auto p = position();
      s = rows.empty() ? std::nullopt : std::optional(p ? rows[*p == 0 ? 0 : *p - 1] : rows.back());
    }
    if (keys.arrow_down) {
      const auto p = position();
      s = rows.empty() ? std::nullopt
                       : std::optional(p ? rows[std::min(*p + 1, rows.size() - 1)] : rows.front());
    }
    // Only a key that really moved the selection asks for scrolling; at the end of the list the
    // view stays where it is.
    if ((keys.arrow_up || keys.arrow_down) && s && s != before) view.ghost_picked = true;
    if (keys.escape) s.reset();
  } else if (keys.escape) {
    ctx.selected_element.reset();
  }

  // Grows with the rows up to the given maximum. The extra 8 keeps the requested height above zero
  // for an empty list, since ImGui reads a height of 0 as all the remaining space.
  ImGui::BeginChild(
      "ghost_rows",
      ImVec2(0, std::min(keys.list_max_height,
                         float(rows.size()) * ImGui::GetFrameHeightWithSpacing() + 8.0f)),
      false);
  ghost_rows(ctx, rows);
  ImGui::EndChild();

  auto& s = view.selected_ghost(view.active_ghost_kind);
  // Drops a selection that the active list no longer shows, before the comparison, so that losing
  // it also triggers the redraw.
  if (!usable(setups, view, lens_count, body_count)) s.reset();
  if (s != section_start) report.raise(PreviewUpdate::Redraw);
}

// Edits a copy of the selected ghost's tweaks and queues the whole set when a field differs. It
// runs after the ghosts section, so it follows a selection made in the same frame. Without a valid
// selection, or for a ghost the filter excludes, it shows a hint and queues nothing.
void ghost_settings_section(LensSystemPanelContext& ctx, PendingEdits& pending) {
  const GhostSelectionState& view = ctx.selection;
  ui::section_header("Ghost Settings", ui::PanelIcon::Ghost);
  ImGui::Separator();
  const GhostKind kind = view.active_ghost_kind;
  const auto& list = ghost_list(ctx.ghost_setups, kind);
  const auto& selected = view.selected_ghost(kind);
  if (!selected || *selected >= list.size()) {
    ui::probed_text("Select a ghost to edit its render tweaks.");
    return;
  }
  const core::GhostSetup& g = list[*selected];
  const bool direct_only = view.ghost_visibility_filter == GhostVisibilityFilter::DirectLightOnly;
  // The direct path can be edited only under the direct-light filter, and other ghosts only
  // without it. This matches usable().
  const bool tweakable =
      direct_only ? (is_direct_path(g) && kind == GhostKind::Lens) : !is_direct_path(g);
  if (!tweakable) {
    ui::probed_text("Direct path is only tweakable while Render Direct Only is enabled.");
    return;
  }
  ui::probed_text(std::string(kind_name(g.kind)) + " Ghost " + std::to_string(g.path_id));
  if (g.kind == GhostKind::LensBody) {
    // Body ghosts are matched by path and kind together, as a lens ghost may have the same
    // path_id. The element is shown counting from 1, so barrel_element 4 reads as 5.
    const auto it = std::find_if(
        ctx.ghost_draw_summaries.begin(), ctx.ghost_draw_summaries.end(),
        [&](const auto& d) { return d.path_id == g.path_id && d.kind == GhostKind::LensBody; });
    if (it != ctx.ghost_draw_summaries.end() && it->barrel_element) {
      ui::probed_text("Caused by barrel element: " + std::to_string(*it->barrel_element + 1));
    } else {
      ui::probed_text("Barrel element: unavailable");
    }
  }
  ImGui::Dummy(ImVec2(0, 4));
  // A ghost without stored tweaks is edited from the defaults. `before` stays untouched, so the
  // comparison below finds a change in any field, and an untouched panel queues nothing.
  const core::GhostTweaks before = g.tweaks.value_or(core::GhostTweaks{});
  core::GhostTweaks t = before;
  ImGui::PushID(int(*selected));
  ui::check_box("Render", t.render);
  ImGui::Separator();
  ui::fine_property_row(ui::row("Brightness", t.brightness, 0.01).range(0.0, 100.0));
  ui::fine_property_row(ui::row("Red", t.red, 0.01).range(0.0, 100.0).label_color({215, 80, 80}));
  ui::fine_property_row(
      ui::row("Green", t.green, 0.01).range(0.0, 100.0).label_color({80, 185, 105}));
  ui::fine_property_row(
      ui::row("Blue", t.blue, 0.01).range(0.0, 100.0).label_color({85, 135, 225}));
  ImGui::Separator();
  const bool legacy = ctx.engine == core::RenderEngine::Legacy;
  ImGui::BeginDisabled(!legacy);
  ui::fine_property_row(ui::row("Additional Refinement steps", t.add_refinement_steps, 0.05)
                            .range(0.0, 2.0)
                            .decimals(0));
  ui::fine_property_row(ui::row("Additional Sampling Density", t.additional_sampling_density, 0.1)
                            .range(0.0, 100.0)
                            .decimals(0));
  ImGui::EndDisabled();
  ImGui::PopID();
  if (!legacy)
    small_text(
        "Additional refinement and sampling density are supported only by the Legacy render "
        "engine.");
  if (!(t == before)) {
    pending.report.mark_changed = true;
    // Refinement steps and sampling density call for a new trace; brightness, colours and the
    // render switch need only a redraw. One heavy field is enough to ask for the retrace.
    const bool heavy = t.add_refinement_steps != before.add_refinement_steps ||
                       t.additional_sampling_density != before.additional_sampling_density;
    pending.report.raise(heavy ? PreviewUpdate::Retrace : PreviewUpdate::Redraw);
    pending.actions.push_back(edit::SetGhostTweaks{kind, *selected, t});
  }
}

}  // namespace

// Reduces the frame's input to one flag per key, so two presses of Up within a frame move one
// step. Releases are ignored. While a text field has focus no flag is set, so its cursor keys do
// not move a selection, but the list height is still passed on.
LensSystemKeys lens_system_keys(const ui::InputLog& input, bool text_field_focused,
                                float list_max_height) {
  LensSystemKeys keys;
  keys.list_max_height = list_max_height;
  if (text_field_focused) return keys;
  for (const ui::InputEvent& e : input.events()) {
    if (e.kind != ui::InputKind::Key || !e.pressed) continue;
    if (e.key == ui::Key::Up) keys.arrow_up = true;
    if (e.key == ui::Key::Down) keys.arrow_down = true;
    if (e.key == ui::Key::Escape) keys.escape = true;
  }
  return keys;
}

// The row number counts from 1 and the ghost number is the raw path_id: index 0 with lens path 0
// gives "1: Lens Ghost 0 (direct)", index 4 with body path 7 gives "5: Lens-Body Ghost 7".
std::string ghost_row_text(std::size_t index, const core::GhostSetup& g) {
  std::string text = std::string(kind_name(g.kind)) + " Ghost " + std::to_string(g.path_id);
  if (is_direct_path(g)) text += " (direct)";
  return std::to_string(index + 1) + ": " + text;
}

// Collects list indices, not path ids, in list order. The limit is applied before the direct path
// is skipped, so that path uses up one place of the count: lens paths 0, 1, 2 with a count of 2
// leave only index 1. Under the direct-light filter only direct paths are kept.
std::vector<std::size_t> visible_ghost_rows(const core::GhostSetups& setups, GhostKind kind,
                                            GhostVisibilityFilter filter, std::uint64_t lens_count,
                                            std::uint64_t body_count) {
  std::vector<std::size_t> rows;
  const auto& list = ghost_list(setups, kind);
  const std::size_t limit = visible_limit(setups, kind, filter, lens_count, body_count);
  for (std::size_t i = 0; i < limit; ++i) {
    const bool direct = is_direct_path(list[i]);
    if (filter == GhostVisibilityFilter::DirectLightOnly
            ? direct
            : (kind == GhostKind::LensBody || !direct)) {
      rows.push_back(i);
    }
  }
  return rows;
}

std::vector<std::size_t> visible_ghost_rows(const core::GhostSetups& setups, GhostKind kind,
                                            GhostVisibilityFilter filter) {
  return visible_ghost_rows(setups, kind, filter, setups.lens_ghost_render_count,
                            setups.body_ghost_render_count);
}

void draw_lens_system_window(LensSystemPanelContext& ctx, const LensSystemKeys& keys,
                             PendingEdits& pending) {
  std::uint64_t lens_count = ctx.ghost_setups.lens_ghost_render_count;
  std::uint64_t body_count = ctx.ghost_setups.body_ghost_render_count;
  ImGui::PushID("lens_system");
  ImGui::Dummy(ImVec2(0, 6));
  ui::panel_title("Lens System");

  framed("elements_section", [&] {
    ui::section_header("Lens System Elements", ui::PanelIcon::LensElements);
    // In a narrow panel the button goes below the header rather than being cut off.
    ui::same_line_if_fits(ui::button_width("Automatic Controls"), 8.0f);
    if (ImGui::Button("Automatic Controls")) ImGui::OpenPopup("automatic_controls_menu");
    ui::probe_item("Automatic Controls");
    if (ImGui::BeginPopup("automatic_controls_menu")) {
      pending.report.merge(draw_automatic_controls_menu(ctx.dialogs, ctx.elements));
      ImGui::EndPopup();
    }
    ImGui::Separator();
    // Read after the menu, since opening a window previews at once and may have altered the list.
    // From here to the end of the sections the elements stay as they are, so this length holds for
    // keys, rows and buttons.
    const std::size_t n = ctx.elements.size();
    element_keys(keys, ctx, n);
    const float rows_height =
        float(n) * (std::max(ImGui::GetFrameHeight(), 22.0f) + ImGui::GetStyle().ItemSpacing.y);
    ImGui::BeginChild("element_rows", ImVec2(0, std::min(keys.list_max_height, rows_height + 4.0f)),
                      false);
    draw_element_list_rows(ctx.elements, ctx.element_picked, ctx.selected_element,
                           ctx.selection.ghost_focus);
    ImGui::EndChild();
    ImGui::Separator();
    // Asked after the menu has run, so a window opened in this frame locks the buttons right away.
    element_list_buttons(ctx, n, ctx.dialogs.holds_backup(), pending);
  });

  framed("surface_section", [&] {
    ui::probed_text("Surface Settings");
    ImGui::Separator();
    ElementEditorInput input;
    // Copied after the keys and the list have had their say, so the editor shows the current
    // choice. The same index goes into the replacement, which must land on the element the editor
    // was given.
    const std::optional<std::size_t> selected = ctx.selected_element;
    input.selected_index = selected;
    input.element_count = ctx.elements.size();
    if (selected && *selected < ctx.elements.size()) input.element = ctx.elements[*selected];
    input.kind_locked = ctx.dialogs.holds_backup();
    ElementEditResult result = element_editor_panel(input);
    pending.report.merge(result.report);
    if (selected && result.element) {
      pending.actions.push_back(edit::ReplaceElement{*selected, std::move(*result.element)});
    }
  });

  framed("ghosts_section", [&] { ghosts_section(ctx, keys, lens_count, body_count, pending); });
  framed("ghost_settings_section", [&] { ghost_settings_section(ctx, pending); });
  ImGui::PopID();
}

// Runs one complete frame and returns its report, the ghost lists to sort and whether a drag is
// under way. `doc` holds references, so each step below works on the result of the one before. The
// report is copied out last because applying the queue still adds to it.
LensSystemFrame draw_automatic_controls_windows(LensSystemPanelContext& ctx,
                                                const LensSystemKeys& keys) {
  LensSystemFrame frame;
  PendingEdits pending;
  ImGui::BeginChild("lens_system_scroll", ImVec2(0, 0), false);
  draw_lens_system_window(ctx, keys, pending);
  ImGui::EndChild();
  LensSystemDocument doc{ctx.elements, ctx.ghost_setups, ctx.selected_element};
  // The editor's replacement was made from the lens as the frame began: it lands before any
  // dialog rewrites faces and before anything moves an element.
  apply_element_replacements(doc, pending);
  pending.report.merge(draw_automatic_controls_dialogs(ctx.dialogs, ctx.elements));
  apply_lens_system_actions(doc, pending, frame.sort_requests);
  frame.report = pending.report;
  // An active item alone may be a text field being typed in; only with the left button held does
  // it count as a gesture.
  frame.gesture_active = ImGui::IsAnyItemActive() && ImGui::GetIO().MouseDown[0];
  return frame;
}

// Ordering for sorting: true when `a` comes before `b`. The brighter ghost goes first; equal
// brightness falls back to the present list position, then to the lower path_id, then to lens
// before body. Two identical hits give false both ways, as a strict ordering requires.
bool compare_ghost_brightness(const core::GhostSetups& setups, const GhostHit& a,
                              const GhostHit& b) {
  // Maps a float to an integer of the same order, so that NaN also has a fixed place and cannot
  // break the sort. Non-negative values already order by their bits; for negative ones the larger
  // magnitude has the larger bits, so all but the sign are flipped. Thus -0.0 becomes -1, just
  // below +0.0 at 0, and a positive NaN ranks above infinity.
  const auto key = [](float x) {
    std::int32_t bits = std::bit_cast<std::int32_t>(x);
    if (bits < 0) bits ^= 0x7FFFFFFF;
    return bits;
  };
  const std::int32_t ka = key(a.brightness), kb = key(b.brightness);
  if (ka != kb) return ka > kb;
  // Position within the rendered part of both lists, lens ghosts first. A listed lens index is
  // below the lens count, so adding that count to body indices keeps the two apart: with a count
  // of 10, lens index 3 is 3 and body index 2 is 12. Ghosts not found go to the end, lens before
  // body.
  const auto position = [&](const GhostHit& h) -> std::uint64_t {
    if (h.kind == GhostKind::Lens) {
      const std::size_t n = std::size_t(
          std::min<std::uint64_t>(setups.lens_ghosts.size(), setups.lens_ghost_render_count));
      for (std::size_t i = 0; i < n; ++i) {
        if (setups.lens_ghosts[i].path_id == h.path_id &&
            setups.lens_ghosts[i].kind == GhostKind::Lens)
          return i;
      }
      return std::uint64_t(std::numeric_limits<std::int64_t>::max());
    }
    const std::size_t n = std::size_t(
        std::min<std::uint64_t>(setups.lens_body_ghosts.size(), setups.body_ghost_render_count));
    for (std::size_t i = 0; i < n; ++i) {
      if (setups.lens_body_ghosts[i].path_id == h.path_id &&
          setups.lens_body_ghosts[i].kind == GhostKind::LensBody) {
        return setups.lens_ghost_render_count + i;
      }
    }
    return std::numeric_limits<std::uint64_t>::max();
  };
  const std::uint64_t pa = position(a), pb = position(b);
  if (pa != pb) return pa < pb;
  if (a.path_id != b.path_id) return a.path_id < b.path_id;
  return a.kind == GhostKind::Lens && b.kind == GhostKind::LensBody;
}

}  // namespace zelvik::gui::widgets
