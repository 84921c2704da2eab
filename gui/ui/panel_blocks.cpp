/*
 * Draws the small widgets panels are made of and repairs the ghost view's selection. Icons go
 * through two callbacks held per thread: prepare_icons hands icons to one ahead of time, and
 * draw_icon asks the other for a texture, both with the pixel size of the current frame. Header
 * rows group icon and text so that the item probe records one rectangle for the row.
 * sanitize_ghost_view is apart from the drawing and works on the data alone.
 */
#include "gui/ui/panel_blocks.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "gui/ui/item_probe.hpp"
#include "gui/ui/theme.hpp"

namespace zelvik::gui::ui {
namespace {

// The SVG documents, generated from assets/icons at configure time.
#include "panel_icons_data.inc"

// Held per thread: a source installed on one thread is not seen by the others.
IconTextureSource& icon_source() {
  static thread_local IconTextureSource source;
  return source;
}

IconRasterSource& raster_source() {
  static thread_local IconRasterSource source;
  return source;
}

// How far prepare_icons got with the raster source: the icons done at the size they were done
// for (the source keeps the pictures).
struct IconsPrepared {
  // Zero matches no real size, as icon_pixels gives at least 1, so the first call starts a fresh
  // count.
  std::uint32_t pixels = 0;
  // Icons are done in enum order, so this is also the index of the next one.
  std::size_t count = 0;
};
IconsPrepared& icons_prepared() {
  static thread_local IconsPrepared prepared;
  return prepared;
}

bool disabled() {
  return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
}

bool is_direct_path(const core::GhostSetup& g) {
  // The kind counts too: a LensBody entry with path 0 is not direct.
  return g.kind == core::GhostKind::Lens && g.path_id == 0;
}

}  // namespace

const IconEntry& icon_entry(PanelIcon icon) {
  // Built once, on the first call, so the returned reference stays valid for the program's life. A
  // value past the last icon gives the first entry.
  static const std::array<IconEntry, panel_icon_count> table = [] {
    std::array<IconEntry, panel_icon_count> t{};
    for (std::size_t i = 0; i < panel_icon_count; ++i) t[i] = IconEntry{icon_uris[i], icon_svgs[i]};
    return t;
  }();
  return table[std::size_t(icon) < panel_icon_count ? std::size_t(icon) : 0];
}

void set_icon_texture_source(IconTextureSource source) {
  icon_source() = std::move(source);
}

void set_icon_raster_source(IconRasterSource source) {
  raster_source() = std::move(source);
  icons_prepared() = {};  // a new source has none of the pictures
}

namespace {
// The icon's side in pixels when drawn at `size` points in the current frame.
std::uint32_t icon_pixels(float size) {
  // 18 points at scale 1.25 are 22.5 pixels, rounded to 23. The floor of 1 covers a framebuffer
  // scale of 0.
  const float pixels = size * ImGui::GetIO().DisplayFramebufferScale.x;
  return std::uint32_t(std::lround(std::max(pixels, 1.0f)));
}
}  // namespace

bool prepare_icons(std::size_t count, float size) {
  if (!raster_source()) return true;
  IconsPrepared& prepared = icons_prepared();
  const std::uint32_t pixels = icon_pixels(size);
  // The count holds for one size, so a new size starts again from the first icon.
  if (pixels != prepared.pixels) prepared = {pixels, 0};
  // With count 4 the 18 icons take five calls, 4 + 4 + 4 + 4 + 2, and the fifth returns true.
  for (std::size_t done = 0; done < count && prepared.count < panel_icon_count; ++done)
    raster_source()(static_cast<PanelIcon>(prepared.count++), pixels);
  return prepared.count == panel_icon_count;
}

void draw_icon(PanelIcon icon, float size, ImVec4 tint) {
  ImTextureID texture = nullptr;
  if (icon_source()) texture = icon_source()(icon, icon_pixels(size));
  if (texture) {
    if (disabled()) tint.w *= ImGui::GetStyle().DisabledAlpha;
    ImGui::Image(texture, ImVec2(size, size), ImVec2(0, 0), ImVec2(1, 1), tint);
  } else {
    // Holds the icon's place, so a row has the same layout with and without a texture.
    ImGui::Dummy(ImVec2(size, size));
  }
}

void section_header(std::string_view text, PanelIcon icon) {
  ImGui::BeginGroup();
  ImGui::AlignTextToFramePadding();
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + (ImGui::GetFrameHeight() - 18.0f) * 0.5f);
  draw_icon(icon);
  ImGui::SameLine();
  // SameLine returns to the icon's shifted line, so the text's height is set back to the row's
  // top.
  ImGui::SetCursorPosY(y);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::EndGroup();
  probe_last_item(text);
}

void section_title(std::string_view text, PanelIcon icon) {
  ImGui::BeginGroup();
  const float y = ImGui::GetCursorPosY();
  ImGui::SetCursorPosY(y + (ImGui::GetFrameHeight() - 18.0f) * 0.5f);
  draw_icon(icon);
  ImGui::SameLine();
  ImGui::SetCursorPosY(y);
  ImGui::AlignTextToFramePadding();
  ImFont* font = heading_font();
  if (font) ImGui::PushFont(font);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (font) ImGui::PopFont();
  ImGui::EndGroup();
  // Noted before the separator, which would otherwise be the last item.
  probe_last_item(text);
  ImGui::Separator();
}

Response section_icon(std::string_view id_label, PanelIcon icon, bool selected) {
  Response response;
  const std::string id(id_label);
  // The button below has the same label for every icon; the pushed id tells them apart.
  ImGui::PushID(id.c_str());
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImGuiStyle& style = ImGui::GetStyle();
  if (selected) ImGui::PushStyleColor(ImGuiCol_Button, style.Colors[ImGuiCol_Header]);
  response.clicked = ImGui::Button("##icon", ImVec2(28, 28));
  if (selected) ImGui::PopStyleColor();
  response.changed = response.clicked;
  // Read now, while the button is still the last item; draw_icon submits another.
  response.hovered = ImGui::IsItemHovered();
  response.min = ImGui::GetItemRectMin();
  response.max = ImGui::GetItemRectMax();
  response.enabled = !disabled();
  const ImVec2 after = ImGui::GetCursorScreenPos();
  // An inset of 5 centres the 18-point icon in the 28-point cell. The cursor goes back afterwards
  // so the icon takes no space of its own.
  ImGui::SetCursorScreenPos(ImVec2(pos.x + 5, pos.y + 5));
  draw_icon(icon, 18.0f, style.Colors[ImGuiCol_Text]);
  ImGui::SetCursorScreenPos(after);
  ImGui::PopID();
  probe_last_item(id_label, response.enabled);
  return response;
}

std::string_view glyph_text(ButtonGlyph glyph) {
  switch (glyph) {
    case ButtonGlyph::Add:
      return "+";
    case ButtonGlyph::Remove:
      return "\xE2\x88\x92";
    case ButtonGlyph::Duplicate:
      return "\xE2\xA7\x89";
    case ButtonGlyph::MoveUp:
      return "\xE2\x86\x91";
    case ButtonGlyph::MoveDown:
      return "\xE2\x86\x93";
  }
  return "+";
}

Response glyph_button(ButtonGlyph glyph, std::string_view tooltip) {
  Response response;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return response;
  // The id comes from the tooltip, so two buttons with the same tooltip need different id scopes.
  const std::string label = std::string(tooltip) + "##glyph";
  const ImGuiID id = window->GetID(label.c_str());
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + 28, pos.y + 28));
  // The space is taken even when ItemAdd finds the button clipped; then the button behaviour is
  // not run and it reports neither hover nor click.
  ImGui::ItemSize(bb);
  const bool enabled = !disabled();
  bool hovered = false, held = false;
  if (ImGui::ItemAdd(bb, id)) response.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  const ImGuiStyle& style = ImGui::GetStyle();
  ImDrawList* draw = window->DrawList;
  const bool focused = GImGui->NavId == id && GImGui->NavDisableHighlight == false;
  if (enabled && (hovered || focused)) {
    const ImU32 fill = ImGui::GetColorU32(held ? ImGuiCol_ButtonActive : ImGuiCol_ButtonHovered);
    draw->AddRectFilled(bb.Min, bb.Max, fill, 6.0f);
    draw->AddRect(bb.Min, bb.Max, ImGui::GetColorU32(ImGuiCol_Border), 6.0f, 0, 1.0f);
    const ImRect inner(ImVec2(bb.Min.x + 1, bb.Min.y + 1), ImVec2(bb.Max.x - 1, bb.Max.y - 1));
    draw->AddRect(inner.Min, inner.Max, IM_COL32(0, 0, 0, held ? 96 : 64), 5.0f, 0, 1.0f);
    draw->AddLine(ImVec2(inner.Min.x + 5, inner.Min.y + 0.5f),
                  ImVec2(inner.Max.x - 5, inner.Min.y + 0.5f), IM_COL32(22, 22, 22, 22), 1.0f);
  }
  // The glyphs are drawn as strokes so they never depend on a font covering them.
  ImVec4 colour = style.Colors[ImGuiCol_Text];
  if (!enabled) colour.w *= style.DisabledAlpha;
  const ImU32 ink = ImGui::GetColorU32(colour);
  const ImVec2 c((bb.Min.x + bb.Max.x) * 0.5f, (bb.Min.y + bb.Max.y) * 0.5f);
  const float s = 5.0f, w = 1.6f;
  switch (glyph) {
    case ButtonGlyph::Add:
      draw->AddLine(ImVec2(c.x - s, c.y), ImVec2(c.x + s, c.y), ink, w);
      draw->AddLine(ImVec2(c.x, c.y - s), ImVec2(c.x, c.y + s), ink, w);
      break;
    case ButtonGlyph::Remove:
      draw->AddLine(ImVec2(c.x - s, c.y), ImVec2(c.x + s, c.y), ink, w);
      break;
    case ButtonGlyph::Duplicate:
      draw->AddRect(ImVec2(c.x - 5.5f, c.y - 5.5f), ImVec2(c.x + 2.5f, c.y + 2.5f), ink, 1.0f, 0,
                    1.2f);
      draw->AddRect(ImVec2(c.x - 2.5f, c.y - 2.5f), ImVec2(c.x + 5.5f, c.y + 5.5f), ink, 1.0f, 0,
                    1.2f);
      break;
    case ButtonGlyph::MoveUp:
    case ButtonGlyph::MoveDown: {
      // Screen y grows downwards, so -1 points up: the tip is at c.y - 5 and the barbs end at c.y
      // - 1.5.
      const float dir = glyph == ButtonGlyph::MoveUp ? -1.0f : 1.0f;
      draw->AddLine(ImVec2(c.x, c.y - s * dir), ImVec2(c.x, c.y + s * dir), ink, w);
      draw->AddLine(ImVec2(c.x, c.y + s * dir), ImVec2(c.x - 3.5f, c.y + (s - 3.5f) * dir), ink, w);
      draw->AddLine(ImVec2(c.x, c.y + s * dir), ImVec2(c.x + 3.5f, c.y + (s - 3.5f) * dir), ink, w);
      break;
    }
  }
  response.hovered = hovered;
  response.enabled = enabled;
  response.min = bb.Min;
  response.max = bb.Max;
  response.changed = response.clicked;
  if (hovered) on_hover_text(response, tooltip);
  probe_last_item(tooltip, enabled);
  return response;
}

void panel_title(std::string_view text) {
  ImGuiIO& io = ImGui::GetIO();
  ImFont* bold = io.Fonts->Fonts.Size > 1 ? io.Fonts->Fonts[1] : nullptr;
  if (bold) ImGui::PushFont(bold);
  // A 16-point font is scaled by 1.25 to reach 20. The scale belongs to the window, so it is set
  // back to 1 before later text.
  const float scale = bold ? 20.0f / bold->FontSize : 1.0f;
  ImGui::SetWindowFontScale(scale);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::SetWindowFontScale(1.0f);
  if (bold) ImGui::PopFont();
  probe_last_item(text);
}

ImVec4 alert_text_color(bool flag) {
  if (flag) return ImVec4(1.0f, 150.0f / 255.0f, 150.0f / 255.0f, 1.0f);
  return ImGui::GetStyleColorVec4(ImGuiCol_Text);
}

Response alert_check_box(std::string_view label, bool& value, bool alert) {
  ImGui::PushStyleColor(ImGuiCol_Text, alert_text_color(alert));
  const Response r = check_box(label, value);
  ImGui::PopStyleColor();
  return r;
}

void texture_input_row(std::string_view name,
                       std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
  ImGui::TextUnformatted(name.data(), name.data() + name.size());
  ImGui::SameLine();
  std::string text = "Not captured";
  if (size && size->first > 0 && size->second > 0) {
    text = std::to_string(size->first) + " x " + std::to_string(size->second);
  }
  ImGui::TextDisabled("%s", text.c_str());
  // The value is part of the noted label, for example "Format: 1920 x 1080", so a lookup can check
  // it.
  probe_last_item(std::string(name) + ": " + text);
}

float ease_out_cubic(float t) {
  // Fast at first, slow at the end: 0 gives 0, 0.5 gives 0.875 and 1 gives 1. t is not clamped, so
  // 2 gives 2.
  const float u = t - 1.0f;
  return u * u * u + 1.0f;
}

// Works in order: the active kind, each selection, then the isolating filter, which depends on the
// results of the others. A second call on the same lists changes nothing and returns false.
bool sanitize_ghost_view(GhostViewSelection& view, const core::GhostSetups& setups) {
  using core::GhostKind;
  using core::GhostVisibilityFilter;
  bool changed = false;
  const std::size_t lens_len = setups.lens_ghosts.size();
  const std::size_t body_len = setups.lens_body_ghosts.size();
  // The list and the render count both limit the index: 12 ghosts with a count of 8 leave 0 to 7.
  const std::size_t nL =
      std::size_t(std::min<std::uint64_t>(lens_len, setups.lens_ghost_render_count));
  const std::size_t nB =
      std::size_t(std::min<std::uint64_t>(body_len, setups.body_ghost_render_count));
  const bool direct_only = view.filter == GhostVisibilityFilter::DirectLightOnly;
  if (direct_only && view.active_kind == GhostKind::LensBody) {
    view.active_kind = GhostKind::Lens;
    changed = true;
  }
  if (view.selected_lens_ghost) {
    const std::size_t i = *view.selected_lens_ghost;
    bool keep;
    if (direct_only) {
      // Direct paths are checked against the whole list, not the render count, so one past that
      // count can stay selected.
      keep = i < lens_len && is_direct_path(setups.lens_ghosts[i]);
    } else {
      // Under the other filters a direct path cannot stay selected.
      keep = i < nL && !is_direct_path(setups.lens_ghosts[i]);
    }
    if (!keep) {
      view.selected_lens_ghost.reset();
      changed = true;
    }
  }
  if (view.selected_lens_body_ghost && (direct_only || *view.selected_lens_body_ghost >= nB)) {
    view.selected_lens_body_ghost.reset();
    changed = true;
  }
  if (view.filter == GhostVisibilityFilter::IsolateSelected) {
    const bool lens = view.active_kind == GhostKind::Lens;
    const auto& selected = lens ? view.selected_lens_ghost : view.selected_lens_body_ghost;
    const std::size_t limit = lens ? nL : nB;
    // The limit is tested first, which keeps the index inside the list for the path test.
    const bool valid =
        selected && *selected < limit && !(lens && is_direct_path(setups.lens_ghosts[*selected]));
    if (!valid) {
      view.filter = GhostVisibilityFilter::None;
      changed = true;
    }
  }
  return changed;
}

void heading_label(std::string_view text) {
  ImFont* font = heading_font();
  if (font) ImGui::PushFont(font);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  if (font) ImGui::PopFont();
  probe_last_item(text);
}

void spinner(std::string_view id, float size, double time) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  // The space and the note come before the visibility test, so scrolling the spinner out of view
  // drops neither.
  ImGui::Dummy(ImVec2(size, size));
  probe_last_item(id);
  if (!ImGui::IsItemVisible()) return;
  constexpr float kTwoPi = 6.2831855f;
  // Reduced as a double first: a large time turned straight into a float would lose the fractions
  // that make the arc move smoothly.
  const float t = float(std::fmod(time, 1000.0));
  // The arc turns once a second and breathes between a quarter and three quarters of a turn.
  const float start = t * kTwoPi;
  const float length = kTwoPi * (0.5f + 0.25f * std::sin(t * 2.0f));
  const float stroke = std::max(2.0f, size * 0.1f);
  // A full stroke is left free, so the line stays inside the square: size 40 gives stroke 4,
  // radius 16 and an outer edge at 18 of 20.
  const float radius = size * 0.5f - stroke;
  const ImVec2 centre(min.x + size * 0.5f, min.y + size * 0.5f);
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->PathArcTo(centre, radius, start, start + length, 32);
  draw->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, stroke);
}

void probed_text(std::string_view text) {
  // Zero wraps at the right edge of the window's content area.
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  probe_last_item(text);
}

void probed_weak_text(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::PushTextWrapPos(0.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();
  probe_last_item(text);
}

}  // namespace zelvik::gui::ui
