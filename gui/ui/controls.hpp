#pragma once
// The shared number and switch controls of every panel: labelled drag rows, sliders with a value
// field, toggle switches, and the formatters and parsers of their value fields. Each control notes
// itself in the item probe under its label, so tests can point at it.
//
// All are immediate-mode: called once per frame per visible row, they edit the value in place and
// report in the returned response whether the user changed it this frame.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <imgui.h>

#include "gui/ui/theme.hpp"

namespace zelvik::gui::ui {

// What a control did this frame. Rows merge the responses of their parts.
struct Response {
  bool changed = false;  // the value was edited this frame
  bool clicked = false;
  bool hovered = false;
  bool active = false;  // being dragged or typed into
  bool enabled = true;
  ImVec2 min{0, 0};
  ImVec2 max{0, 0};
  void merge(const Response& other);
};

// Shows `text` as the hover text of a response.
void on_hover_text(const Response& response, std::string_view text);

using ValueFormatter = std::function<std::string(double)>;
using ValueParser = std::function<std::optional<double>(std::string_view)>;

// The row description of property_row and fine_property_row; built per frame by the caller.
template <class T>
struct PropertyRowSpec {
  std::string_view label;
  T* value = nullptr;
  double speed = 1.0;  // value units per point of pointer motion (0.2 x for fine rows)
  std::optional<std::pair<double, double>> range_;
  std::optional<unsigned> decimals_;  // at most this many digits after the point
  std::string_view suffix_;
  std::optional<Rgb> label_color_;
  std::optional<float> label_width_;  // property_row only
  ValueFormatter formatter_;
  ValueParser parser_;

  PropertyRowSpec& range(double min, double max) {
    range_ = {{min, max}};
    return *this;
  }
  PropertyRowSpec& decimals(unsigned n) {
    decimals_ = n;
    return *this;
  }
  PropertyRowSpec& suffix(std::string_view s) {
    suffix_ = s;
    return *this;
  }
  PropertyRowSpec& label_color(Rgb c) {
    label_color_ = c;
    return *this;
  }
  PropertyRowSpec& label_width(float w) {
    label_width_ = w;
    return *this;
  }
  PropertyRowSpec& formatter(ValueFormatter f) {
    formatter_ = std::move(f);
    return *this;
  }
  PropertyRowSpec& parser(ValueParser p) {
    parser_ = std::move(p);
    return *this;
  }
};

template <class T>
PropertyRowSpec<T> row(std::string_view label, T& value, double speed) {
  PropertyRowSpec<T> spec;
  spec.label = label;
  spec.value = &value;
  spec.speed = speed;
  return spec;
}

Response property_row(const PropertyRowSpec<float>& spec);
Response property_row(const PropertyRowSpec<std::uint64_t>& spec);
Response property_row(const PropertyRowSpec<std::uint32_t>& spec);
Response fine_property_row(const PropertyRowSpec<double>& spec);
Response fine_property_row(const PropertyRowSpec<float>& spec);
Response fine_property_row(const PropertyRowSpec<std::uint64_t>& spec);
Response fine_property_row(const PropertyRowSpec<std::uint32_t>& spec);

// The row label: empty stays empty, a trailing ":" is kept, otherwise ":" is appended.
std::string row_label_text(std::string_view label);

// The value field alone: our own drag value (drag to change at `speed` per point, click or
// double-click to type a value, Enter or a click elsewhere takes it, Escape drops it).
struct DragValueSpec {
  Rgb text_color;
  double speed = 1.0;
  std::optional<unsigned> decimals;
  std::optional<std::pair<double, double>> range;
  std::string_view suffix;
  ValueFormatter formatter;
  ValueParser parser;
};
Response drag_value_row(std::string_view id_label, double& value, const DragValueSpec& spec);
Response drag_value_row(std::string_view id_label, float& value, const DragValueSpec& spec);
Response drag_value_row(std::string_view id_label, std::uint64_t& value, const DragValueSpec& spec);
Response drag_value_row(std::string_view id_label, std::uint32_t& value, const DragValueSpec& spec);

// Conversions of the drag value's f64 into the field: f32 to nearest; whole numbers rounded half
// away from zero and saturated, NaN giving 0.
float to_field_f32(double x);
std::uint64_t to_field_u64(double x);
std::uint32_t to_field_u32(double x);
// The slider's write-back of numeric_drag_value: truncation toward zero, saturated.
std::uint64_t truncate_to_u64(double x);
std::uint32_t truncate_to_u32(double x);

// The number text of a value field: the formatter's text, else at most `decimals` digits after
// the point (trailing zeros dropped), else exactly two.
std::string value_field_text(double value, const std::optional<unsigned>& decimals,
                             const ValueFormatter& formatter);
// Typed text without a parser: a finite decimal number, surrounding white space ignored.
std::optional<double> parse_value_text(std::string_view text);

// Exactly `n` digits after the point (n at most 65535).
std::string format_fixed_decimals(double value, unsigned n);
// Trailing "%" signs and white space removed, then a finite number; no scaling.
std::optional<double> parse_percent(std::string_view text);
// The fraction shown as a percentage, "12.50 %", and read back from "12.5%".
std::string percent_text(double fraction);
std::optional<double> parse_percent_fraction(std::string_view text);

// The number colour of value fields: (199,199,199) dark, (17,108,124) light.
Rgb value_color();
// Notes the item just drawn in the probe, enabled or not as the current layout says.
void probe_item(std::string_view label);

// Whether the current style is the dark theme.
bool dark_theme();

// A slider with its own value field (the "Mix factor" kind of control).
enum class SliderClamping { Never, Always };
template <class T>
struct NumericDragSpec {
  T* value = nullptr;
  T min{};
  T max{};
  std::optional<double> speed = std::nullopt;  // of the value field; 1.0 (f32), 0.25 (u32, u64)
  std::string_view suffix = {};
  std::string_view text = {};  // label right of the slider
  bool integer = false;
  bool clamp_value_field = false;
  SliderClamping clamping = SliderClamping::Always;
};
Response numeric_drag_value(std::string_view id_label, const NumericDragSpec<float>& spec);
Response numeric_drag_value(std::string_view id_label, const NumericDragSpec<double>& spec);
Response numeric_drag_value(std::string_view id_label, const NumericDragSpec<std::uint32_t>& spec);
Response numeric_drag_value(std::string_view id_label, const NumericDragSpec<std::uint64_t>& spec);

// A labelled switch; a click on the switch or on its label toggles the value.
Response toggle_switch(std::string_view label, bool& value);

// The toolkit's bool animation for a widget: a position that runs linearly towards `value` over
// `kBoolAnimationSeconds` of frame time, eased with `ease_out_cubic`; a widget seen for the first
// time starts at its value.
inline constexpr float kBoolAnimationSeconds = 1.0f / 12.0f;
float animate_bool(ImGuiID id, bool value);

// A check box that notes itself and reports a change.
Response check_box(std::string_view label, bool& value);

// Field colours of the current theme for the states inactive, hovered, active and open.
struct FieldLook {
  Rgb fill[4];
  Rgb border[4];
  Rgb text;
};
FieldLook field_look(bool dark);

// The field look for the toolkit's own widgets (combos, text fields) drawn while it lives: frame
// fills and borders of the inactive, hovered and active states, rounding 6.
class FieldStyleScope {
 public:
  FieldStyleScope();
  ~FieldStyleScope();
  FieldStyleScope(const FieldStyleScope&) = delete;
  FieldStyleScope& operator=(const FieldStyleScope&) = delete;
};

}  // namespace zelvik::gui::ui
