/*
 * Derives the colours and ImGui style of both themes from their palettes, and keeps the font atlas
 * in step with the text the program draws. Text passed to cover_text goes to the theme current on
 * that thread, which marks new code points and sets a pending flag. The next install turns the
 * marks into glyph ranges, rebuilds the fonts at the current zoom, clears the flag and replaces
 * the style. An ImGui context must exist by then, and font pointers taken before an install must
 * not be used after it.
 */
#include "gui/ui/theme.hpp"

#include <imgui.h>
#include <imgui_freetype.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "gui/ui/font_data.hpp"

namespace zelvik::gui::ui {
namespace {

ImVec4 colour(Rgb c, float alpha = 1.0f) {
  return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha);
}

}  // namespace

const Palette& dark_palette() {
  // Filled by position, so the order must follow the members of Palette: base first,
  // selection_stroke last.
  static const Palette p{{19, 19, 19},   {27, 27, 27},    {15, 55, 114},   {71, 101, 148},
                         {84, 84, 89},   {196, 196, 199}, {142, 142, 147}, {99, 122, 156},
                         {92, 106, 128}, {126, 138, 155}};
  return p;
}

const Palette& light_palette() {
  static const Palette p{{223, 223, 223}, {250, 250, 248}, {243, 243, 241}, {232, 232, 229},
                         {209, 209, 209}, {59, 59, 59},    {112, 112, 116}, {116, 116, 116},
                         {157, 200, 204}, {157, 200, 204}};
  return p;
}

Rgb mix(Rgb a, Rgb b, float t) {
  // Works in float because the difference may be negative. The dark base 19 towards border 84 at
  // 0.18 gives 30.7, stored as 31. The clamp matters only for t outside 0 to 1.
  const auto channel = [t](std::uint8_t x, std::uint8_t y) {
    const float v = float(x) + (float(y) - float(x)) * t;
    return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
  };
  return {channel(a.r, b.r), channel(a.g, b.g), channel(a.b, b.b)};
}

DerivedColours derive(const Palette& p) {
  // Also filled by position, in the member order of DerivedColours. Open and pressed fills both
  // lean from the surface to press_tint, the pressed one further (0.75 against 0.6).
  return {mix(p.base, p.border, 0.18f),        mix(p.surface, p.border, 0.35f),
          mix(p.surface, p.border, 0.45f),     mix(p.surface, p.hover_tint, 0.55f),
          mix(p.hover_tint, p.accent, 0.55f),  mix(p.surface, p.press_tint, 0.6f),
          mix(p.surface, p.press_tint, 0.75f), mix(p.base, p.surface, 0.65f)};
}

ImGuiStyle build_style(const Palette& p) {
  const DerivedColours d = derive(p);
  ImGuiStyle style;
  // Gives every colour a value first, so entries not set below are still defined; the light theme
  // starts from the same defaults.
  ImGui::StyleColorsDark(&style);
  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = colour(p.text);
  c[ImGuiCol_TextDisabled] = colour(p.muted_text);
  c[ImGuiCol_WindowBg] = colour(p.surface);
  // Transparent, so a child region shows the background of the window or popup it sits in.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = colour(p.surface);
  c[ImGuiCol_Border] = colour(d.window_border);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  // Text fields and similar wells.
  c[ImGuiCol_FrameBg] = colour(p.base);
  c[ImGuiCol_FrameBgHovered] = colour(d.hovered_fill);
  c[ImGuiCol_FrameBgActive] = colour(d.pressed_fill);
  c[ImGuiCol_TitleBg] = colour(p.base);
  c[ImGuiCol_TitleBgActive] = colour(p.base);
  c[ImGuiCol_TitleBgCollapsed] = colour(p.base);
  c[ImGuiCol_MenuBarBg] = colour(p.base);
  c[ImGuiCol_ScrollbarBg] = colour(p.base);
  c[ImGuiCol_ScrollbarGrab] = colour(d.idle_border);
  c[ImGuiCol_ScrollbarGrabHovered] = colour(d.hovered_border);
  c[ImGuiCol_ScrollbarGrabActive] = colour(p.accent);
  c[ImGuiCol_CheckMark] = colour(p.text);
  c[ImGuiCol_SliderGrab] = colour(p.accent);
  c[ImGuiCol_SliderGrabActive] = colour(p.selection_stroke);
  c[ImGuiCol_Button] = colour(p.surface);
  c[ImGuiCol_ButtonHovered] = colour(d.hovered_fill);
  c[ImGuiCol_ButtonActive] = colour(d.pressed_fill);
  c[ImGuiCol_Header] = colour(p.selection_fill);
  c[ImGuiCol_HeaderHovered] = colour(d.hovered_fill);
  c[ImGuiCol_HeaderActive] = colour(d.open_fill);
  c[ImGuiCol_Separator] = colour(d.static_border);
  c[ImGuiCol_SeparatorHovered] = colour(d.hovered_border);
  c[ImGuiCol_SeparatorActive] = colour(p.accent);
  c[ImGuiCol_ResizeGrip] = colour(d.idle_border);
  c[ImGuiCol_ResizeGripHovered] = colour(d.hovered_border);
  c[ImGuiCol_ResizeGripActive] = colour(p.accent);
  c[ImGuiCol_Tab] = colour(p.surface);
  c[ImGuiCol_TabHovered] = colour(d.hovered_fill);
  c[ImGuiCol_TabActive] = colour(d.open_fill);
  c[ImGuiCol_TabUnfocused] = colour(p.surface);
  c[ImGuiCol_TabUnfocusedActive] = colour(d.open_fill);
  c[ImGuiCol_TableHeaderBg] = colour(p.base);
  c[ImGuiCol_TableBorderStrong] = colour(d.static_border);
  c[ImGuiCol_TableBorderLight] = colour(d.static_border);
  c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TableRowBgAlt] = colour(d.faint_background);
  c[ImGuiCol_TextSelectedBg] = colour(p.selection_fill);
  c[ImGuiCol_NavHighlight] = colour(p.accent);
  c[ImGuiCol_DragDropTarget] = colour(p.accent);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.35f);

  style.FrameRounding = 6.0f;
  style.GrabRounding = 6.0f;
  style.TabRounding = 6.0f;
  style.ScrollbarRounding = 6.0f;
  style.WindowRounding = 8.0f;
  style.PopupRounding = 8.0f;
  style.ChildRounding = 8.0f;
  style.FrameBorderSize = 1.0f;
  style.ItemSpacing = ImVec2(8.0f, 6.0f);
  style.FramePadding = ImVec2(8.0f, 4.0f);
  style.WindowPadding = ImVec2(12.0f, 12.0f);
  style.IndentSpacing = 18.0f;
  style.WindowMinSize = ImVec2(32.0f, 32.0f);
  return style;
}

ImFont* heading_font() {
  // regular, bold, semibold, heading, monospace: the order the install adds them in.
  constexpr int kHeading = 3;
  const ImFontAtlas* atlas = ImGui::GetIO().Fonts;
  // Fall-back faces merged into a font take no entry of their own in Fonts, so the index counts
  // only the faces added separately.
  return atlas != nullptr && atlas->Fonts.Size > kHeading ? atlas->Fonts[kHeading] : nullptr;
}

float clamp_gui_zoom(float zoom) {
  // Must come before the clamp, which would let NaN through. Infinity also becomes 1 here, not the
  // maximum zoom.
  if (!std::isfinite(zoom)) return 1.0f;
  return std::clamp(zoom, min_gui_zoom, max_gui_zoom);
}

namespace {

// Latin-1 and the few symbols the panels draw as text: always in the atlas.
constexpr ImWchar kBaseRanges[] = {0x0020, 0x00FF, 0x2013, 0x2014, 0x2018, 0x201D, 0x2022,
                                   0x2022, 0x2026, 0x2026, 0x2190, 0x2193, 0x2212, 0x2212,
                                   0x25CF, 0x25CF, 0x29C9, 0x29C9, 0xFFFD, 0xFFFD};

// The next code point of UTF-8 text from `i` on (invalid bytes give U+FFFD, one byte each).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b = byte(i);
  // The leading bits of the first byte give the sequence length. A stray continuation byte (0x80
  // to 0xBF) matches none of them and gets 0.
  std::size_t n = b < 0x80           ? 1
                  : (b >> 5) == 0x6  ? 2
                  : (b >> 4) == 0xE  ? 3
                  : (b >> 3) == 0x1E ? 4
                                     : 0;
  // Also catches a sequence cut off by the end of the text. The index moves on by one byte even
  // then, so a caller's loop always ends.
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the payload bits of the first byte; each following byte adds six. E2 80 A6 goes 0x2,
  // 0x80, 0x2026 (the ellipsis).
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += n;
  return c;
}

// One pointer per thread, so text noted on a thread reaches only the theme made current there.
thread_local ThemeState* current_theme = nullptr;

}  // namespace

ThemeState::ThemeState() : covered_(0x10000, false) {
  // The table holds inclusive first and last pairs, hence the step of two and the <= below. A
  // single character appears as a pair of equal values.
  for (std::size_t r = 0; r + 1 < std::size(kBaseRanges); r += 2) {
    for (char32_t c = kBaseRanges[r]; c <= kBaseRanges[r + 1]; ++c) covered_[c] = true;
  }
}

ThemeState::~ThemeState() {
  // Without this, cover_text on this thread would go on writing to a destroyed theme.
  if (current_theme == this) current_theme = nullptr;
}

bool ThemeState::covers(char32_t c) const {
  return c < covered_.size() && covered_[c];
}

// Characters are marked at once, so a second call with the same text returns false even though the
// atlas gets them only at the next install. Invalid bytes decode to U+FFFD, which the base ranges
// already cover, so broken text asks for no rebuild.
bool ThemeState::cover(std::string_view utf8) {
  bool added = false;
  for (std::size_t i = 0; i < utf8.size();) {
    if (static_cast<unsigned char>(utf8[i]) < 0x80) {
      ++i;  // ASCII is always there
      continue;
    }
    const char32_t c = next_code_point(utf8, i);
    // Only the Basic Multilingual Plane has room in the atlas's 16-bit glyph table.
    if (c >= covered_.size() || covered_[c]) continue;
    covered_[c] = true;
    added = true;
  }
  // Or-ed in, so a call that adds nothing does not drop a request still waiting.
  coverage_pending_ |= added;
  return added;
}

void ThemeState::make_current() {
  current_theme = this;
}

void cover_text(std::string_view utf8) {
  if (current_theme != nullptr) current_theme->cover(utf8);
}

void ThemeState::install_loaders_and_fonts(bool dark) {
  // One SVG loader per context: a repeated install keeps it and its cache.
  if (!svg_) svg_ = std::make_unique<SvgLoader>();
  make_current();

  ImGuiIO& io = ImGui::GetIO();
  ImFontAtlas& atlas = *io.Fonts;
  // Drops the fonts of the previous install; the pointers in fonts_ are stale from here until they
  // are set again below.
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
  atlas.FontBuilderFlags = 0;

  // The covered code points as ranges, zero-terminated.
  ranges_.clear();
  for (std::size_t c = 1; c < covered_.size(); ++c) {
    // Only the first code point of a run passes; starting at 1 keeps c - 1 in range. With U+0100
    // noted, the run from 0x20 to 0xFF grows into one range, 0x20 to 0x100.
    if (!covered_[c] || covered_[c - 1]) continue;
    std::size_t last = c;
    while (last + 1 < covered_.size() && covered_[last + 1]) ++last;
    ranges_.push_back(static_cast<ImWchar>(c));
    ranges_.push_back(static_cast<ImWchar>(last));
  }
  ranges_.push_back(0);
  coverage_pending_ = false;

  // Each Inter face with the fall-backs merged in after it: a character Inter lacks comes from
  // DejaVu Sans (symbols), then from Droid Sans Fallback (Chinese, Japanese, Korean). A label
  // drawn bold or as a card title needs them as much as body text does.
  const auto add = [&](FontData data, float size) {
    ImFontConfig config;
    // The atlas would otherwise free font bytes it did not allocate.
    config.FontDataOwnedByAtlas = false;
    config.OversampleH = 1;
    config.OversampleV = 1;
    ImFont* font =
        atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.bytes), int(data.size),
                                   size * zoom_, &config, ranges_.data());
    for (const FontData fallback : {dejavu_sans(), cjk_fallback()}) {
      ImFontConfig merge;
      merge.FontDataOwnedByAtlas = false;
      // Merging goes into the font added last, so the fall-backs must directly follow their face.
      merge.MergeMode = true;
      merge.OversampleH = 1;
      merge.OversampleV = 1;
      atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(fallback.bytes), int(fallback.size),
                                 size * zoom_, &merge, ranges_.data());
    }
    return font;
  };
  // The order of these calls fixes the indices in the atlas: heading is added fourth, which is the
  // index 3 that heading_font reads.
  fonts_.regular = add(inter_regular(), body_font_size);
  fonts_.bold = add(inter_bold(), body_font_size);
  fonts_.semibold = add(inter_semibold(), body_font_size);
  fonts_.heading = add(inter_semibold(), heading_font_size);
  {
    ImFontConfig config;
    // ImGui's built-in font, without the covered ranges or the fall-back faces the others get.
    config.SizePixels = 13.0f * zoom_;
    fonts_.monospace = atlas.AddFontDefault(&config);
  }
  io.FontDefault = fonts_.regular;
  atlas.Build();
  // Lets the renderer learn, through take_atlas_changed, that its copy of the atlas is out of
  // date.
  atlas_changed_ = true;

  dark_ = dark;
  // Scaling starts from a fresh style at zoom 1 each time. Scaling the live style would compound:
  // at zoom 2 a rounding of 6 becomes 12, and a second install would make it 24.
  ImGuiStyle style = build_style(dark ? dark_palette() : light_palette());
  style.ScaleAllSizes(zoom_);
  ImGui::GetStyle() = style;
}

}  // namespace zelvik::gui::ui
