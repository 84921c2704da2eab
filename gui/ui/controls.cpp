/*
 * Draws value controls on Dear ImGui: drag values, labelled rows, a slider paired with a value
 * field, a switch and a check box, with the parsing, rounding and colours they share. Typed fields
 * funnel into drag_value_core, which works in double and reaches the real field through a get and
 * a set, so conversion to the field's type happens in one place. State that must outlive a frame
 * sits in per-thread maps keyed by ImGui context and item id. The drawing calls need a current
 * ImGui context and window, and report each item to the probe before the next one is submitted.
 */
#include "gui/ui/controls.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "gui/ui/item_probe.hpp"
#include "gui/ui/panel_blocks.hpp"

namespace zelvik::gui::ui {
namespace {

ImU32 u32(Rgb c, std::uint8_t alpha = 255) {
  return IM_COL32(c.r, c.g, c.b, alpha);
}
ImVec4 vec4(Rgb c) {
  return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f);
}

// Reads the flags that apply to items about to be submitted, not those of the last item, so it has
// to be called inside the same disabled scope as the control.
bool item_disabled() {
  return (GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled) != 0;
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Per-widget memory of a drag value between frames: the drag in progress or the text being typed.
struct DragMemory {
  // Set by a mouse press on the field and kept until release, or until another item takes the
  // active id.
  bool pressed = false;
  // Once the pointer has moved past ImGui's drag threshold this stays set until release, even if
  // the pointer comes back. It is what tells a drag from a click.
  bool dragging = false;
  float press_x = 0.0f;
  // The value at the press. Each frame of a drag is computed from it, so rounding in the field
  // never builds up.
  double start = 0.0;
  bool editing = false;
  // Keyboard focus has been asked for but the text field has not become active yet.
  bool focus_pending = false;
  int pending_frames = 0;
  char buffer[128] = {};
  std::string initial;  // the text the field opened with
};
// ImGui ids are unique at best within one context, so the context pointer is part of the key.
struct MemoryKey {
  ImGuiContext* context;
  ImGuiID id;
  bool operator==(const MemoryKey&) const = default;
};
// The id is multiplied by a large odd constant to spread its 32 bits over the whole word before
// being mixed with the pointer's hash.
struct MemoryKeyHash {
  std::size_t operator()(const MemoryKey& k) const {
    return std::hash<const void*>()(k.context) ^ (std::size_t(k.id) * 0x9E3779B97F4A7C15ull);
  }
};
// References into an unordered_map survive rehashing, so a caller can hold its entry while other
// fields add theirs.
std::unordered_map<MemoryKey, DragMemory, MemoryKeyHash>& drag_memories() {
  static thread_local std::unordered_map<MemoryKey, DragMemory, MemoryKeyHash> memories;
  return memories;
}

std::string edit_text(double value) {
  // The full value, so typing starts from what is stored rather than from its rounded display.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  // Prefer the shortest form that reads back the same.
  for (int precision = 1; precision <= 17; ++precision) {
    // For 0.1 the first try gives "0.1", which reads back equal and is returned in place of
    // 0.10000000000000001.
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, value);
    if (std::strtod(shorter, nullptr) == value) return shorter;
  }
  // Reached for NaN, which never compares equal to itself. Any other double reads back the same by
  // 17 digits at the latest.
  return buf;
}

// The ends of the range may come in either order: with {10, 0}, 12 becomes 10. NaN passes through
// unchanged, as does any value when there is no range.
double clamp_to(double v, const std::optional<std::pair<double, double>>& range) {
  if (!range) return v;
  if (std::isnan(v)) return v;
  return std::clamp(v, std::min(range->first, range->second),
                    std::max(range->first, range->second));
}

// The f64 drag value over a field reached through get and set.
template <class Get, class Set>
Response drag_value_core(std::string_view id_label, Get get, Set set, const DragValueSpec& spec) {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  Response response;
  response.enabled = !item_disabled();
  // Nothing is laid out in a window that skips its items, and the field's memory is left as it
  // was.
  if (window->SkipItems) return response;

  // The id depends on the ImGui id stack as well as the label. Two fields with the same label
  // under the same stack would share one drag and edit state.
  const ImGuiID id = window->GetID(id_label.data(), id_label.data() + id_label.size());
  DragMemory& memory = drag_memories()[MemoryKey{&g, id}];
  const ImGuiStyle& style = g.Style;
  const FieldLook look = field_look(dark_theme());
  const double current = get();

  std::string text = value_field_text(current, spec.decimals, spec.formatter);
  text.append(spec.suffix);
  const ImVec2 text_size = ImGui::CalcTextSize(text.c_str());
  const float height = ImGui::GetFrameHeight();
  // The width follows the shown text and can change from frame to frame, but never drops below 40.
  const float width = std::max(text_size.x + style.FramePadding.x * 2.0f, 40.0f);
  const ImVec2 pos = window->DC.CursorPos;
  const ImRect bb(pos, ImVec2(pos.x + width, pos.y + height));

  // This branch replaces the drag field for the frame. If the field has been disabled while
  // typing, control falls through to the reset below and the typed text is dropped.
  if (memory.editing && response.enabled) {
    // Typing: a plain text field over the value's place until Enter, Escape or a click elsewhere.
    ImGui::PushID(int(id));
    // Asked for again each frame until the text field reports itself active.
    if (memory.focus_pending) ImGui::SetKeyboardFocusHere();
    ImGui::SetNextItemWidth(std::max(width, 80.0f));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, vec4(look.fill[2]));
    ImGui::PushStyleColor(ImGuiCol_Text, vec4(spec.text_color));
    ImGui::InputText("##typed", memory.buffer, sizeof memory.buffer,
                     ImGuiInputTextFlags_AutoSelectAll);
    ImGui::PopStyleColor(2);
    // These queries describe the last submitted item, so they must come before anything else is
    // drawn.
    const bool deactivated = ImGui::IsItemDeactivated();
    const bool active = ImGui::IsItemActive();
    response.min = ImGui::GetItemRectMin();
    response.max = ImGui::GetItemRectMax();
    response.hovered = ImGui::IsItemHovered();
    response.active = true;
    ImGui::PopID();
    probe_last_item(id_label, response.enabled);
    if (active) memory.focus_pending = false;
    // A field that never got the keyboard (its window lost focus first) gives up quietly.
    if (memory.focus_pending && ++memory.pending_frames > 3) memory.focus_pending = false;
    // Typing ends when the field had focus and is no longer active, or when focus has not arrived
    // by the fourth frame of waiting.
    const bool lost = !memory.focus_pending && !active;
    if (deactivated || lost) {
      memory.editing = false;
      const bool escaped = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
      // Enter on untouched text keeps the value exactly, whatever the display rounded away.
      if (!escaped && memory.initial != memory.buffer) {
        // A custom parser replaces the default one entirely. Text that does not parse leaves the
        // value untouched and closes the field.
        const std::optional<double> typed =
            spec.parser ? spec.parser(memory.buffer) : parse_value_text(memory.buffer);
        if (typed) {
          // set returns what the field really holds after conversion, and that is what gets
          // compared. Typing 3.4 into a u32 field holding 3 stores 3 again and reports no change.
          const double stored = set(clamp_to(*typed, spec.range));
          // Two NaNs compare unequal, so without the second test replacing NaN with NaN would
          // count as a change.
          response.changed = stored != current && !(std::isnan(stored) && std::isnan(current));
        }
      }
    }
    return response;
  }
  // A disabled field forgets any press, drag or edit, so enabling it again does not resume an old
  // one.
  if (!response.enabled) memory = DragMemory{};

  ImGui::ItemSize(bb, style.FramePadding.y);
  // A clipped field is still reported to the probe, but takes no input and is not drawn.
  if (!ImGui::ItemAdd(bb, id)) {
    probe_last_item(id_label, response.enabled);
    return response;
  }
  const bool hovered = response.enabled && ImGui::ItemHoverable(bb, id);
  if (hovered && g.IO.MouseClicked[0]) {
    // Taking the active id keeps other items from reacting to the mouse while this field is held.
    ImGui::SetActiveID(id, window);
    ImGui::SetFocusID(id, window);
    ImGui::FocusWindow(window);
    memory.pressed = true;
    memory.dragging = false;
    memory.press_x = g.IO.MousePos.x;
    memory.start = current;
  }
  // The press counts only while this item still owns the active id. If another item has taken it,
  // the branch further down drops the press without opening the text field.
  const bool held = memory.pressed && g.ActiveId == id;
  if (held) {
    const float dx = g.IO.MousePos.x - memory.press_x;
    if (!memory.dragging && std::fabs(dx) >= g.IO.MouseDragThreshold) memory.dragging = true;
    if (memory.dragging) {
      // Computed from the press position, not from the last frame. With start 10 and speed 0.25 in
      // a whole-number field, one pixel gives 10.25, stored as 10, and two give 10.5, stored as
      // 11. Adding each frame's step to the rounded value would lose such slow movement.
      const double wanted = clamp_to(memory.start + double(dx) * spec.speed, spec.range);
      const double before = get();
      const double stored = set(wanted);
      // Compares stored values, so a frame in which the pointer moved but the rounded value did
      // not is no change.
      if (stored != before) response.changed = true;
    }
    // Checked after the value has been updated, so movement in the release frame still counts.
    if (!g.IO.MouseDown[0]) {
      // Released: a press that did not drag opens the field for typing.
      if (!memory.dragging) {
        // The text field itself appears on the next call, when the editing branch above is taken.
        memory.editing = true;
        memory.focus_pending = true;
        memory.pending_frames = 0;
        // A formatted field opens with its own text, so its parser reads what the artist sees.
        memory.initial = spec.formatter ? spec.formatter(get()) : edit_text(get());
        std::snprintf(memory.buffer, sizeof memory.buffer, "%s", memory.initial.c_str());
      }
      memory.pressed = false;
      memory.dragging = false;
      // Gives up the active id so the text field can claim it on the next frame.
      ImGui::ClearActiveID();
    }
  } else if (memory.pressed) {
    memory.pressed = false;
    memory.dragging = false;
  }
  if (response.changed) ImGui::MarkItemEdited(id);

  // Index into the look's fills and borders: 0 at rest or disabled, 1 hovered, 2 active.
  const int state = !response.enabled ? 0 : (g.ActiveId == id ? 2 : (hovered ? 1 : 0));
  ImDrawList* draw = window->DrawList;
  draw->AddRectFilled(bb.Min, bb.Max, u32(look.fill[state]), 6.0f);
  draw->AddRect(bb.Min, bb.Max, u32(look.border[state]), 6.0f, 0, 1.0f);
  const Rgb colour = spec.text_color;
  // These colours go straight to the draw list and do not pass through ImGui's style alpha, so
  // disabled text is dimmed here: a DisabledAlpha of 0.5 gives 127.
  const std::uint8_t alpha = response.enabled ? 255 : std::uint8_t(255 * style.DisabledAlpha);
  draw->AddText(
      ImVec2(bb.Min.x + (width - text_size.x) * 0.5f, bb.Min.y + (height - text_size.y) * 0.5f),
      u32(colour, alpha), text.c_str());

  response.min = bb.Min;
  response.max = bb.Max;
  response.hovered = hovered;
  response.active = g.ActiveId == id;
  response.clicked = hovered && g.IO.MouseReleased[0];
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  probe_last_item(id_label, response.enabled);
  return response;
}

template <class T>
Response typed_drag_value(std::string_view id_label, T& value, const DragValueSpec& spec) {
  const auto get = [&]() -> double { return static_cast<double>(value); };
  // Writes through the field's own type and returns the result widened again, which lets the
  // caller see rounding and saturation: a u32 given 2.6 returns 3.
  const auto set = [&](double x) -> double {
    if constexpr (std::is_same_v<T, double>) {
      value = x;
    } else if constexpr (std::is_same_v<T, float>) {
      value = to_field_f32(x);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      value = to_field_u64(x);
    } else {
      value = to_field_u32(x);
    }
    return static_cast<double>(value);
  };
  // set runs during a drag or after typed text that differs, so merely showing a field never
  // rewrites it.
  return drag_value_core(id_label, get, set, spec);
}

template <class T>
Response draw_property_row_body(const PropertyRowSpec<T>& spec, double speed, bool fixed_width) {
  Response response;
  const std::string label = row_label_text(spec.label);
  // The label scopes the ids inside the row, so the field's own id is the label nested under
  // itself.
  ImGui::PushID(spec.label.data(), spec.label.data() + spec.label.size());
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(5.0f, ImGui::GetStyle().ItemSpacing.y));
  const ImVec2 measured = ImGui::CalcTextSize(label.c_str());
  // A set label width lines up the fields of several rows. Fine rows pass false and take the width
  // of their own label.
  const float cell_width = (fixed_width && spec.label_width_) ? *spec.label_width_ : measured.x;
  const float height = ImGui::GetFrameHeight();
  const ImVec2 cell = ImGui::GetCursorScreenPos();
  // Reserves the label's cell as an item, while the text is painted by hand so that it can be
  // centred and clipped.
  ImGui::Dummy(ImVec2(cell_width, height));
  if (!label.empty()) {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const ImVec4 text =
        spec.label_color_ ? vec4(*spec.label_color_) : ImGui::GetStyleColorVec4(ImGuiCol_Text);
    ImVec4 c = text;
    if (item_disabled()) c.w *= ImGui::GetStyle().DisabledAlpha;
    // A label wider than its cell is cut off at the edge instead of running into the field.
    draw->PushClipRect(cell, ImVec2(cell.x + cell_width, cell.y + height), true);
    draw->AddText(ImVec2(cell.x, cell.y + (height - measured.y) * 0.5f), ImGui::GetColorU32(c),
                  label.c_str());
    draw->PopClipRect();
  }
  ImGui::SameLine();
  DragValueSpec drag;
  drag.text_color = value_color();
  drag.speed = speed;
  drag.decimals = spec.decimals_;
  drag.range = spec.range_;
  drag.suffix = spec.suffix_;
  drag.formatter = spec.formatter_;
  drag.parser = spec.parser_;
  // The raw label is passed, without the added colon, so ids and probe names do not depend on how
  // the label is shown.
  const Response field = typed_drag_value(spec.label, *spec.value, drag);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  ImGui::PopID();
  response = field;
  // After EndGroup the last item is the whole group, so the rectangle and hover now cover the
  // label as well as the field.
  response.min = ImGui::GetItemRectMin();
  response.max = ImGui::GetItemRectMax();
  response.hovered = response.hovered || ImGui::IsItemHovered();
  return response;
}

}  // namespace

// Combines two parts of one control: an event in either counts, enabled needs both, and the
// rectangle grows to hold the two.
void Response::merge(const Response& other) {
  changed = changed || other.changed;
  clicked = clicked || other.clicked;
  hovered = hovered || other.hovered;
  active = active || other.active;
  enabled = enabled && other.enabled;
  min = ImVec2(std::min(min.x, other.min.x), std::min(min.y, other.min.y));
  max = ImVec2(std::max(max.x, other.max.x), std::max(max.y, other.max.y));
}

void on_hover_text(const Response& response, std::string_view text) {
  if (!response.hovered || text.empty()) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 24.0f);
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  // Reported while the text is still the last item, before the tooltip window is closed.
  probe_last_item("tooltip: " + std::string(text));
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

// "Width" becomes "Width:", while "Width:" stays as it is. An empty label stays empty, so no lone
// colon is drawn.
std::string row_label_text(std::string_view label) {
  if (label.empty() || label.back() == ':') return std::string(label);
  return std::string(label) + ":";
}

float to_field_f32(double x) {
  return static_cast<float>(x);
}

// Rounds to nearest with halves away from zero, so 2.5 gives 3. NaN and negatives give 0. The
// limits are tested before the cast because casting an out-of-range double to an integer is
// undefined.
std::uint64_t to_field_u64(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r <= 0.0) return 0;
  // This is 2^64. The largest u64 has no exact double, so the bound is the first value that no
  // longer fits.
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

std::uint32_t to_field_u32(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r <= 0.0) return 0;
  // The largest u32 is exact in a double, so it can serve as the bound itself.
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Same limits as to_field_u64, but drops the fraction: 2.9 gives 2 where the other gives 3.
// numeric_drag_impl uses the truncating pair.
std::uint64_t truncate_to_u64(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

std::uint32_t truncate_to_u32(double x) {
  if (std::isnan(x) || x <= 0.0) return 0;
  if (x >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(x);
}

// Measures first and then prints, because the length depends on the value: 1e300 with two decimals
// takes 304 characters. The second call's extra byte is the terminator, which a std::string has
// room for.
std::string format_fixed_decimals(double value, unsigned n) {
  n = std::min(n, 65535u);
  const int size = std::snprintf(nullptr, 0, "%.*f", int(n), value);
  std::string out(std::size_t(std::max(size, 0)), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", int(n), value);
  return out;
}

// A formatter wins over everything else. Without a decimals setting the text keeps two fixed
// places, so 1.5 shows as "1.50". With one, trailing zeros go: at three places 1.5 becomes "1.500"
// and then "1.5".
std::string value_field_text(double value, const std::optional<unsigned>& decimals,
                             const ValueFormatter& formatter) {
  if (formatter) return formatter(value);
  if (!decimals) return format_fixed_decimals(value, 2);
  std::string text = format_fixed_decimals(value, *decimals);
  // The test for a point protects whole numbers: 100 with no decimals must not lose its zeros. The
  // last step below turns a tiny negative such as -0.0001, cut to "-0", into "0".
  if (text.find('.') != std::string::npos && std::isfinite(value)) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text == "-0") text = "0";
  }
  return text;
}

std::optional<double> parse_value_text(std::string_view text) {
  text = trim(text);
  // from_chars does not accept a leading plus, so one is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number: "12px" is refused rather than read as 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan", and neither may reach a field.
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// Takes "50", "50%" and "50 %" alike. The space left before the sign is trimmed by
// parse_value_text.
std::optional<double> parse_percent(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.back() == '%') {
    text.remove_suffix(1);
  }
  return parse_value_text(text);
}

std::string percent_text(double fraction) {
  return format_fixed_decimals(fraction * 100.0, 2) + " %";
}

// Reverses percent_text to the two places it shows: 0.256 is written "25.60 %" and read back as
// 0.256.
std::optional<double> parse_percent_fraction(std::string_view text) {
  const std::optional<double> percent = parse_percent(text);
  if (!percent) return std::nullopt;
  return *percent / 100.0;
}

void probe_item(std::string_view label) {
  probe_last_item(label, !item_disabled());
}

// Derived from the current window background by weighted brightness, so the controls follow a
// style change without a separate theme flag.
bool dark_theme() {
  const ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
  return (0.2126f * bg.x + 0.7152f * bg.y + 0.0722f * bg.z) < 0.5f;
}

Rgb value_color() {
  return dark_theme() ? Rgb{199, 199, 199} : Rgb{17, 108, 124};
}

// Entries 0 to 2 match the state index in drag_value_core. Entry 3 shares the resting fill but has
// a border mix of its own.
FieldLook field_look(bool dark) {
  const Rgb base = dark ? Rgb{17, 17, 17} : Rgb{236, 236, 236};
  const Rgb border = dark ? Rgb{84, 84, 89} : Rgb{209, 209, 209};
  const Rgb text = dark ? Rgb{196, 196, 199} : Rgb{59, 59, 59};
  const Rgb hover = dark ? Rgb{40, 67, 109} : Rgb{221, 230, 237};
  const Rgb active = dark ? Rgb{58, 87, 128} : Rgb{203, 219, 230};
  const Rgb accent = dark ? Rgb{99, 122, 156} : Rgb{116, 116, 116};
  FieldLook look;
  look.fill[0] = base;
  look.fill[1] = hover;
  look.fill[2] = active;
  look.fill[3] = base;
  look.border[0] = mix(base, border, 0.25f);
  look.border[1] = mix(hover, accent, 0.5f);
  look.border[2] = mix(active, accent, 0.8f);
  look.border[3] = mix(base, accent, 0.65f);
  look.text = text;
  return look;
}

// Lasts as long as the object does, so it should be destroyed in the same ImGui window and frame
// it was created in.
FieldStyleScope::FieldStyleScope() {
  const FieldLook look = field_look(dark_theme());
  ImGui::PushStyleColor(ImGuiCol_FrameBg, vec4(look.fill[0]));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, vec4(look.fill[1]));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, vec4(look.fill[2]));
  ImGui::PushStyleColor(ImGuiCol_Border, vec4(look.border[0]));
  ImGui::PushStyleColor(ImGuiCol_Text, vec4(look.text));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 6.0f);
}

FieldStyleScope::~FieldStyleScope() {
  ImGui::PopStyleVar();
  // Must match the number of colours pushed by the constructor, or ImGui's colour stack goes out
  // of balance.
  ImGui::PopStyleColor(5);
}

// The overloads fix the field's type, and with it the conversion chosen in typed_drag_value.
Response drag_value_row(std::string_view id_label, double& value, const DragValueSpec& spec) {
  return typed_drag_value(id_label, value, spec);
}
Response drag_value_row(std::string_view id_label, float& value, const DragValueSpec& spec) {
  return typed_drag_value(id_label, value, spec);
}
Response drag_value_row(std::string_view id_label, std::uint64_t& value,
                        const DragValueSpec& spec) {
  return typed_drag_value(id_label, value, spec);
}
Response drag_value_row(std::string_view id_label, std::uint32_t& value,
                        const DragValueSpec& spec) {
  return typed_drag_value(id_label, value, spec);
}

Response property_row(const PropertyRowSpec<float>& spec) {
  return draw_property_row_body(spec, spec.speed, true);
}
Response property_row(const PropertyRowSpec<std::uint64_t>& spec) {
  return draw_property_row_body(spec, spec.speed, true);
}
Response property_row(const PropertyRowSpec<std::uint32_t>& spec) {
  return draw_property_row_body(spec, spec.speed, true);
}
// Fine rows move at a fifth of the given speed: with speed 1, ten pixels change the value by 2,
// not 10.
Response fine_property_row(const PropertyRowSpec<double>& spec) {
  return draw_property_row_body(spec, 0.2 * spec.speed, false);
}
Response fine_property_row(const PropertyRowSpec<float>& spec) {
  return draw_property_row_body(spec, 0.2 * spec.speed, false);
}
Response fine_property_row(const PropertyRowSpec<std::uint64_t>& spec) {
  return draw_property_row_body(spec, 0.2 * spec.speed, false);
}
Response fine_property_row(const PropertyRowSpec<std::uint32_t>& spec) {
  return draw_property_row_body(spec, 0.2 * spec.speed, false);
}

namespace {

template <class T>
Response numeric_drag_impl(std::string_view id_label, const NumericDragSpec<T>& spec) {
  Response response;
  ImGui::PushID(id_label.data(), id_label.data() + id_label.size());
  ImGui::BeginGroup();
  const bool dark = dark_theme();
  const Rgb accent = dark ? Rgb{99, 122, 156} : Rgb{116, 116, 116};
  const Rgb rail = dark ? Rgb{27, 27, 27} : Rgb{250, 250, 248};
  const Rgb rail_outline = dark ? Rgb{84, 84, 89} : Rgb{209, 209, 209};
  constexpr bool whole = std::is_integral_v<T>;
  constexpr bool f64 = std::is_same_v<T, double>;

  // A double is held within its range whatever the clamping mode. This write happens before
  // anything is drawn and does not set changed in the response.
  if (spec.clamping == SliderClamping::Always || f64) {
    *spec.value =
        std::clamp(*spec.value, std::min(spec.min, spec.max), std::max(spec.min, spec.max));
  }
  double slider = static_cast<double>(*spec.value);
  const double lo = static_cast<double>(spec.min);
  const double hi = static_cast<double>(spec.max);
  // The slider: a thin rail, trailing fill in the accent colour, a round handle.
  {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGuiContext& g = *GImGui;
    const ImGuiID id = window->GetID("##slider");
    const float width = std::max(ImGui::GetContentRegionAvail().x * 0.5f, 60.0f);
    const float height = ImGui::GetFrameHeight();
    const ImVec2 pos = window->DC.CursorPos;
    const ImRect bb(pos, ImVec2(pos.x + width, pos.y + height));
    ImGui::ItemSize(bb);
    if (ImGui::ItemAdd(bb, id)) {
      const bool enabled = !item_disabled();
      const bool hovered = enabled && ImGui::ItemHoverable(bb, id);
      if (hovered && g.IO.MouseClicked[0]) {
        ImGui::SetActiveID(id, window);
        ImGui::FocusWindow(window);
      }
      const float radius = height * 0.3f;
      // The rail is inset by the handle's radius, so the handle stays inside the item at both
      // ends.
      const float x0 = bb.Min.x + radius, x1 = bb.Max.x - radius;
      if (g.ActiveId == id) {
        if (g.IO.MouseDown[0]) {
          // The pointer's share of the rail, held to 0..1. With a range of 0 to 200, a quarter of
          // the way along gives 50. The lower bound of one pixel keeps the division from meeting
          // zero.
          const float t = std::clamp((g.IO.MousePos.x - x0) / std::max(x1 - x0, 1.0f), 0.0f, 1.0f);
          double v = lo + (hi - lo) * double(t);
          if (whole || spec.integer) v = std::round(v);
          // Holding the mouse still gives the same position again and reports no change.
          if (v != slider) {
            slider = v;
            response.changed = true;
          }
        } else {
          ImGui::ClearActiveID();
        }
      }
      const double span = hi - lo;
      // When min and max are equal or reversed there is no usable span, and the handle rests at
      // the left end.
      const float t = span > 0.0 ? float(std::clamp((slider - lo) / span, 0.0, 1.0)) : 0.0f;
      const float cx = x0 + (x1 - x0) * t;
      const float cy = (bb.Min.y + bb.Max.y) * 0.5f;
      ImDrawList* draw = window->DrawList;
      draw->AddRectFilled(ImVec2(x0, cy - 2.0f), ImVec2(x1, cy + 2.0f), u32(rail), 2.0f);
      draw->AddRectFilled(ImVec2(x0, cy - 2.0f), ImVec2(cx, cy + 2.0f), u32(accent), 2.0f);
      const bool lit = hovered || g.ActiveId == id;
      draw->AddCircleFilled(ImVec2(cx, cy), radius, u32(lit ? accent : rail));
      draw->AddCircle(ImVec2(cx, cy), radius, u32(lit ? field_look(dark).text : rail_outline), 0,
                      1.0f);
      response.hovered = hovered;
      response.active = g.ActiveId == id;
    }
    probe_last_item(std::string(id_label) + "##slider", !item_disabled());
  }
  // Written back only after a move, so an idle slider does not push the value through double.
  // Whole types were rounded above, and truncating here loses nothing.
  if (response.changed) {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
      *spec.value = truncate_to_u32(slider);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      *spec.value = truncate_to_u64(slider);
    } else {
      *spec.value = static_cast<T>(slider);
    }
  }
  ImGui::SameLine();
  DragValueSpec field;
  field.text_color = value_color();
  // Without a given speed, whole numbers take four pixels of drag per step, while floats and
  // doubles move by 1 per pixel.
  field.speed = spec.speed.value_or(std::is_same_v<T, float> ? 1.0 : (whole ? 0.25 : 1.0));
  // Unless this branch applies, min and max limit the slider alone: whole types accept anything
  // from 0 to their maximum and floats are unbounded. With Always clamping, such a value is pulled
  // back into range on the next call.
  if (spec.clamp_value_field || f64) {
    field.range = {{lo, hi}};
  } else if (whole) {
    field.range = {{0.0, static_cast<double>(std::numeric_limits<T>::max())}};
  }
  field.suffix = spec.suffix;
  field.formatter = [integer = spec.integer](double v) {
    return format_fixed_decimals(v, integer ? 0u : 2u);
  };
  // The field edits a double copy, so whole types skip the rounding of typed_drag_value and are
  // truncated on the way back: typing 2.9 stores 2.
  double edited = static_cast<double>(*spec.value);
  const Response value_field = drag_value_row(id_label, edited, field);
  if (value_field.changed) {
    if constexpr (std::is_same_v<T, std::uint32_t>) {
      *spec.value = truncate_to_u32(edited);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      *spec.value = truncate_to_u64(edited);
    } else {
      *spec.value = static_cast<T>(edited);
    }
  }
  response.merge(value_field);
  if (!spec.text.empty()) {
    ImGui::SameLine();
    ImGui::TextUnformatted(spec.text.data(), spec.text.data() + spec.text.size());
  }
  ImGui::EndGroup();
  ImGui::PopID();
  // Replaces the merged rectangle with that of the group, which also covers the trailing text.
  response.min = ImGui::GetItemRectMin();
  response.max = ImGui::GetItemRectMax();
  return response;
}

}  // namespace

// Each call moves the position on by one frame's time, so call it once per frame for an id. A
// first call starts at the end that matches the value and shows no movement.
float animate_bool(ImGuiID id, bool value) {
  static thread_local std::unordered_map<MemoryKey, float, MemoryKeyHash> positions;
  const MemoryKey key{GImGui, id};
  auto [it, fresh] = positions.try_emplace(key, value ? 1.0f : 0.0f);
  const float step = ImGui::GetIO().DeltaTime / kBoolAnimationSeconds;
  float& linear = it->second;
  if (!fresh) linear = value ? std::min(1.0f, linear + step) : std::max(0.0f, linear - step);
  // The map keeps the linear position and easing is applied to the result alone, so a reversal
  // midway carries on from where it was.
  return ease_out_cubic(linear);
}

Response numeric_drag_value(std::string_view id_label, const NumericDragSpec<float>& spec) {
  return numeric_drag_impl(id_label, spec);
}
Response numeric_drag_value(std::string_view id_label, const NumericDragSpec<double>& spec) {
  return numeric_drag_impl(id_label, spec);
}
Response numeric_drag_value(std::string_view id_label, const NumericDragSpec<std::uint32_t>& spec) {
  return numeric_drag_impl(id_label, spec);
}
Response numeric_drag_value(std::string_view id_label, const NumericDragSpec<std::uint64_t>& spec) {
  return numeric_drag_impl(id_label, spec);
}

Response toggle_switch(std::string_view label, bool& value) {
  Response response;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return response;
  ImGuiContext& g = *GImGui;
  const bool dark = dark_theme();
  const std::string id_text = std::string(label) + "##switch";
  const ImGuiID id = window->GetID(id_text.c_str());
  const float height = 18.0f;
  const float width = 1.7f * ImGui::GetFrameHeight();
  const ImVec2 pos = window->DC.CursorPos;
  const float row_height = ImGui::GetFrameHeight();
  // The bar is 18 high and centred in a row of normal frame height, so it lines up with
  // neighbouring fields.
  const ImRect bb(ImVec2(pos.x, pos.y + (row_height - height) * 0.5f),
                  ImVec2(pos.x + width, pos.y + (row_height + height) * 0.5f));
  ImGui::ItemSize(ImVec2(width, row_height));
  bool hovered = false, held = false;
  bool pressed = false;
  if (ImGui::ItemAdd(bb, id)) pressed = ImGui::ButtonBehavior(bb, id, &hovered, &held);
  if (pressed) {
    value = !value;
    response.changed = true;
    ImGui::MarkItemEdited(id);
  }
  // Runs after the press is handled, so the knob starts moving in the same frame. The fill does
  // not wait for it and follows the value at once.
  const float t = animate_bool(id, value);
  const Rgb on = dark ? Rgb{99, 122, 156} : Rgb{78, 147, 218};
  const Rgb off_fill = dark ? Rgb{27, 27, 27} : Rgb{250, 250, 248};
  const Rgb off_outline = dark ? Rgb{84, 84, 89} : Rgb{209, 209, 209};
  const Rgb knob = dark ? Rgb{196, 196, 199} : Rgb{59, 59, 59};
  const std::uint8_t alpha = item_disabled() ? std::uint8_t(255 * g.Style.DisabledAlpha) : 255;
  ImRect r = bb;
  if (hovered || held) r.Expand(1.0f);
  const float radius = r.GetHeight() * 0.5f;
  ImDrawList* draw = window->DrawList;
  const float rounding = std::clamp(std::round(radius), 0.0f, 255.0f);
  draw->AddRectFilled(r.Min, r.Max, u32(value ? on : off_fill, alpha), rounding);
  draw->AddRect(r.Min, r.Max, u32(value ? on : off_outline, alpha), rounding, 0, 1.0f);
  // Slides the knob's centre between the two rounded ends: t of 0 is the left end, 1 the right and
  // 0.5 the middle.
  const float cx = (1.0f - t) * (r.Min.x + radius) + t * (r.Max.x - radius);
  const ImVec2 centre(cx, (r.Min.y + r.Max.y) * 0.5f);
  draw->AddCircleFilled(centre, 0.68f * radius, u32(knob, alpha));
  draw->AddCircle(centre, 0.68f * radius, u32(off_outline, alpha), 0, 1.0f);
  response.min = bb.Min;
  response.max = bb.Max;
  response.hovered = hovered;
  response.enabled = !item_disabled();
  probe_last_item(id_text, response.enabled);

  ImGui::SameLine();
  const std::string label_id = std::string(label) + "##switch_label";
  ImGui::AlignTextToFramePadding();
  // The explicit size limits the clickable area to the text. A Selectable without one would
  // stretch across the remaining width.
  bool label_clicked = ImGui::Selectable(label_id.c_str(), false, ImGuiSelectableFlags_None,
                                         ImGui::CalcTextSize(std::string(label).c_str()));
  probe_last_item(label, response.enabled);
  if (label_clicked) {
    // The switch has already been drawn by now, so a click on the label becomes visible on the
    // next frame.
    value = !value;
    response.changed = true;
  }
  response.hovered = response.hovered || ImGui::IsItemHovered();
  // Extends the rectangle to the label's far corner, while min stays at the bar.
  response.max = ImGui::GetItemRectMax();
  response.clicked = pressed || label_clicked;
  return response;
}

Response check_box(std::string_view label, bool& value) {
  Response response;
  // ImGui needs a null-terminated string, which a string_view does not promise.
  const std::string text(label);
  response.changed = ImGui::Checkbox(text.c_str(), &value);
  // Checkbox returns true exactly when a press flips the value, so both flags carry the same
  // event.
  response.clicked = response.changed;
  response.hovered = ImGui::IsItemHovered();
  response.min = ImGui::GetItemRectMin();
  response.max = ImGui::GetItemRectMax();
  response.enabled = !item_disabled();
  probe_last_item(label, response.enabled);
  return response;
}

}  // namespace zelvik::gui::ui
