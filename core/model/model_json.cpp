// JSON reading and writing of the model types, driven by their field tables.

#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "core/model/json.hpp"
#include "core/model/json_cursor.hpp"
#include "core/model/json_writer.hpp"
#include "core/model/schema.hpp"

namespace zelvik::core {

namespace {

using json::JsonCursor;
using json::JsonWriter;
using json::Number;
using schema::Presence;

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;
template <class T>
inline constexpr bool kIsFloatArray = false;
template <std::size_t N>
inline constexpr bool kIsFloatArray<std::array<float, N>> = true;

template <class T>
std::string record_expected() {
  return fmt::format("struct {}", schema::Record<T>::name);
}

template <class T>
std::string record_length_text() {
  constexpr std::size_t n = schema::field_count<T>();
  return fmt::format("struct {} with {} element{}", schema::Record<T>::name, n, n == 1 ? "" : "s");
}

[[noreturn]] void invalid_type(JsonCursor& c, std::string_view expected) {
  std::string what = c.describe_unexpected();
  c.fail(fmt::format("invalid type: {}, expected {}", what, expected));
}

// ---- scalars -------------------------------------------------------------------------------

Number read_number(JsonCursor& c, std::string_view expected) {
  const int b = c.peek();
  if (b == '-' || (b >= '0' && b <= '9')) return c.parse_number();
  invalid_type(c, expected);
}

double number_as_f64(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return static_cast<double>(n.u);
    case Number::Kind::Negative:
      return static_cast<double>(n.i);
    case Number::Kind::Float:
      return n.f;
  }
  return 0.0;
}

// Narrows like an IEEE conversion: finite values beyond the float range become infinities.
float narrow_to_f32(double d) {
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    // Values that still round to the largest float stay finite.
    const double edge =
        static_cast<double>(std::numeric_limits<float>::max()) * (1.0 + std::ldexp(1.0, -25));
    if (std::fabs(d) < edge) return std::copysign(std::numeric_limits<float>::max(), d);
    return std::copysign(std::numeric_limits<float>::infinity(), d);
  }
  return static_cast<float>(d);
}

template <class I>
I read_integer(JsonCursor& c, std::string_view expected) {
  const Number n = read_number(c, expected);
  switch (n.kind) {
    case Number::Kind::Unsigned:
      if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        return static_cast<I>(n.u);
      break;
    case Number::Kind::Negative:
      if constexpr (std::is_signed_v<I>) {
        if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          return static_cast<I>(n.i);
      }
      break;
    case Number::Kind::Float:
      c.fail(fmt::format("invalid type: {}, expected {}", n.describe(), expected));
  }
  c.fail(fmt::format("invalid value: {}, expected {}", n.describe(), expected));
}

// ---- generic reader ------------------------------------------------------------------------

template <class T>
void read_value(JsonCursor& c, T& out);

template <class T>
void read_record(JsonCursor& c, T& out) {
  constexpr std::size_t n = schema::field_count<T>();
  const int b = c.peek();
  if (b == '{') {
    c.begin_object();
    std::array<bool, n> seen{};
    bool first = true;
    while (c.next_key(first)) {
      const std::string key = c.parse_string();
      c.expect_colon();
      bool matched = false;
      std::size_t index = 0;
      schema::for_each_field<T>([&](const auto& f) {
        if (!matched && (key == f.name || (!f.alias.empty() && key == f.alias))) {
          matched = true;
          if (seen[index]) c.fail(fmt::format("duplicate field `{}`", f.name));
          seen[index] = true;
          read_value(c, out.*(f.member));
        }
        ++index;
      });
      if (!matched) c.skip_value();
    }
    std::size_t index = 0;
    schema::for_each_field<T>([&](const auto& f) {
      if (!seen[index] && f.presence == Presence::Required) {
        c.fail(fmt::format("missing field `{}`", f.name));
      }
      ++index;
    });
    return;
  }
  if (b == '[') {
    c.begin_array();
    bool first = true;
    bool ended = false;
    std::size_t index = 0;
    schema::for_each_field<T>([&](const auto& f) {
      if (!ended && !c.next_element(first)) ended = true;
      if (!ended) {
        read_value(c, out.*(f.member));
      } else if (f.presence == Presence::Required) {
        c.fail(fmt::format("invalid length {}, expected {}", index, record_length_text<T>()));
      }
      ++index;
    });
    if (!ended && c.next_element(first)) c.fail("trailing characters");
    return;
  }
  invalid_type(c, record_expected<T>());
}

std::string variant_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out.append(", ");
    out.append(fmt::format("`{}`", names[i]));
  }
  return out;
}

std::size_t lookup_variant(JsonCursor& c, std::span<const std::string_view> names,
                           const std::string& name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  c.fail(fmt::format("unknown variant `{}`, expected one of {}", name, variant_list(names)));
}

// Externally tagged enum: "Name", or {"Name": payload}. `read_payload(index, unit_form)` reads
// the payload of the variant at `index`; with `unit_form` true there is no payload text.
template <class ReadPayload>
void read_tagged(JsonCursor& c, std::span<const std::string_view> names,
                 ReadPayload&& read_payload) {
  const int b = c.peek();
  if (b == '"') {
    const std::string name = c.parse_string();
    read_payload(lookup_variant(c, names, name), true);
    return;
  }
  if (b == '{') {
    c.begin_object();
    bool first = true;
    if (!c.next_key(first)) c.fail("invalid type: map, expected enum");
    const std::string name = c.parse_string();
    const std::size_t index = lookup_variant(c, names, name);
    c.expect_colon();
    read_payload(index, false);
    if (c.next_key(first)) c.fail("expected `}`");
    return;
  }
  if (b == -1) c.fail("EOF while parsing a value");
  c.bump();
  c.fail("expected value");
}

void read_unit_payload(JsonCursor& c) {
  if (c.peek() == 'n') {
    c.parse_null();
    return;
  }
  invalid_type(c, "unit variant");
}

template <class E>
void read_enum(JsonCursor& c, E& out) {
  const auto& names = schema::Enum<E>::names;
  read_tagged(c, names, [&](std::size_t index, bool unit_form) {
    if (!unit_form) read_unit_payload(c);
    out = static_cast<E>(index);
  });
}

template <class V, std::size_t I = 0>
void emplace_variant(JsonCursor& c, V& out, std::size_t index, bool unit_form) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index != I) return emplace_variant<V, I + 1>(c, out, index, unit_form);
    using Alt = std::variant_alternative_t<I, V>;
    if constexpr (schema::kIsUnit<Alt>) {
      if (!unit_form) read_unit_payload(c);
      out.template emplace<I>();
    } else {
      if (unit_form) c.fail("invalid type: unit variant, expected newtype variant");
      Alt value{};
      if constexpr (std::is_same_v<Alt, RefractiveIndex>) {
        read_value(c, value.value);
      } else {
        read_value(c, value);
      }
      out.template emplace<I>(std::move(value));
    }
  }
}

template <class V>
void read_variant(JsonCursor& c, V& out) {
  const auto& names = schema::Variant<V>::names;
  read_tagged(c, names, [&](std::size_t index, bool unit_form) {
    emplace_variant(c, out, index, unit_form);
  });
}

template <std::size_t N>
void read_float_array(JsonCursor& c, std::array<float, N>& out) {
  const std::string expected = fmt::format("an array of length {}", N);
  if (c.peek() != '[') invalid_type(c, expected);
  c.begin_array();
  bool first = true;
  for (std::size_t i = 0; i < N; ++i) {
    if (!c.next_element(first)) c.fail(fmt::format("invalid length {}, expected {}", i, expected));
    read_value(c, out[i]);
  }
  if (c.next_element(first)) c.fail("trailing characters");
}

template <class T>
void read_vector(JsonCursor& c, std::vector<T>& out) {
  if (c.peek() != '[') invalid_type(c, "a sequence");
  c.begin_array();
  out.clear();
  bool first = true;
  while (c.next_element(first)) {
    T value{};
    read_value(c, value);
    out.push_back(std::move(value));
  }
}

void read_thumbnail(JsonCursor& c, Thumbnail& out) {
  std::vector<std::uint8_t> bytes;
  const auto read_bytes = [&]() {
    if (c.peek() != '[') invalid_type(c, "a sequence");
    c.begin_array();
    bool first = true;
    while (c.next_element(first)) bytes.push_back(read_integer<std::uint8_t>(c, "u8"));
  };
  const int b = c.peek();
  if (b == '{') {
    c.begin_object();
    bool first = true;
    bool seen = false;
    while (c.next_key(first)) {
      const std::string key = c.parse_string();
      c.expect_colon();
      if (key == "image") {
        if (seen) c.fail("duplicate field `image`");
        seen = true;
        read_bytes();
      } else {
        c.skip_value();
      }
    }
    if (!seen) c.fail("missing field `image`");
  } else if (b == '[') {
    c.begin_array();
    bool first = true;
    if (!c.next_element(first)) {
      c.fail("invalid length 0, expected struct Thumbnail with 1 element");
    }
    read_bytes();
    if (c.next_element(first)) c.fail("trailing characters");
  } else {
    invalid_type(c, "struct Thumbnail");
  }
  auto decoded = decode_thumbnail_jpeg(bytes);
  if (!decoded) c.fail(decoded.error());
  out = std::move(*decoded);
}

bool is_leap_year(std::int32_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

void read_date_time(JsonCursor& c, OffsetDateTime& out) {
  if (c.peek() != '[') invalid_type(c, "an `OffsetDateTime`");
  c.begin_array();
  bool first = true;
  const auto next = [&](const char* what) {
    if (!c.next_element(first)) c.fail(fmt::format("expected {}", what));
  };
  next("year");
  out.year = read_integer<std::int32_t>(c, "i32");
  next("day of year");
  out.day_of_year = read_integer<std::uint16_t>(c, "u16");
  next("hour");
  out.hour = read_integer<std::uint8_t>(c, "u8");
  next("minute");
  out.minute = read_integer<std::uint8_t>(c, "u8");
  next("second");
  out.second = read_integer<std::uint8_t>(c, "u8");
  next("nanosecond");
  out.nanosecond = read_integer<std::uint32_t>(c, "u32");
  next("offset hours");
  out.offset_hours = read_integer<std::int8_t>(c, "i8");
  next("offset minutes");
  out.offset_minutes = read_integer<std::int8_t>(c, "i8");
  next("offset seconds");
  out.offset_seconds = read_integer<std::int8_t>(c, "i8");
  if (c.next_element(first)) c.fail("trailing characters");

  const auto range = [&](const char* name, long long v, long long lo, long long hi,
                         const char* note = "") {
    if (v < lo || v > hi)
      c.fail(fmt::format("{} must be in the range {}..={}{}", name, lo, hi, note));
  };
  range("year", out.year, -9999, 9999);
  range("ordinal", out.day_of_year, 1, is_leap_year(out.year) ? 366 : 365,
        " given values of other parameters");
  range("hour", out.hour, 0, 23);
  range("minute", out.minute, 0, 59);
  range("second", out.second, 0, 59);
  range("nanosecond", out.nanosecond, 0, 999'999'999);
  range("hours", out.offset_hours, -25, 25);
  range("minutes", out.offset_minutes, -59, 59);
  range("seconds", out.offset_seconds, -59, 59);
}

template <class T>
void read_value(JsonCursor& c, T& out) {
  if constexpr (std::is_same_v<T, double>) {
    out = number_as_f64(read_number(c, "f64"));
  } else if constexpr (std::is_same_v<T, float>) {
    out = narrow_to_f32(number_as_f64(read_number(c, "f32")));
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    out = read_integer<std::uint32_t>(c, "u32");
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    out = read_integer<std::uint64_t>(c, "u64");
  } else if constexpr (std::is_same_v<T, bool>) {
    const int b = c.peek();
    if (b != 't' && b != 'f') invalid_type(c, "a boolean");
    out = c.parse_bool();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (c.peek() != '"') invalid_type(c, "a string");
    out = c.parse_string();
  } else if constexpr (std::is_same_v<T, std::optional<OffsetDateTime>>) {
    // The date-time of a preview is optional only by absence: null is refused.
    OffsetDateTime value;
    read_date_time(c, value);
    out = value;
  } else if constexpr (kIsOptional<T>) {
    if (c.peek() == 'n') {
      c.parse_null();
      out.reset();
    } else {
      typename T::value_type value{};
      read_value(c, value);
      out = std::move(value);
    }
  } else if constexpr (kIsVector<T>) {
    read_vector(c, out);
  } else if constexpr (kIsFloatArray<T>) {
    read_float_array(c, out);
  } else if constexpr (std::is_same_v<T, Thumbnail>) {
    read_thumbnail(c, out);
  } else if constexpr (std::is_same_v<T, OffsetDateTime>) {
    read_date_time(c, out);
  } else if constexpr (schema::IsEnum<T>) {
    read_enum(c, out);
  } else if constexpr (schema::IsVariant<T>) {
    read_variant(c, out);
  } else if constexpr (schema::IsRecord<T>) {
    read_record(c, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

// ---- generic writer ------------------------------------------------------------------------

template <class T>
void write_value(JsonWriter& w, const T& v, std::string_view what);

template <class T>
void write_record(JsonWriter& w, const T& v) {
  w.begin_object();
  schema::for_each_field<T>([&](const auto& f) {
    const auto& value = v.*(f.member);
    // A preview's date-time is optional by absence only (null is refused on reading), so an
    // absent one leaves its key out.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>,
                                 std::optional<OffsetDateTime>>) {
      if (!value) return;
    }
    w.key(f.name);
    write_value(w, value, f.name);
  });
  w.end_object();
}

template <class V, std::size_t I = 0>
void write_variant(JsonWriter& w, const V& v, std::string_view what) {
  if constexpr (I < std::variant_size_v<V>) {
    if (v.index() != I) return write_variant<V, I + 1>(w, v, what);
    using Alt = std::variant_alternative_t<I, V>;
    const std::string_view name = schema::Variant<V>::names[I];
    if constexpr (schema::kIsUnit<Alt>) {
      w.string(name);
    } else {
      w.begin_object();
      w.key(name);
      if constexpr (std::is_same_v<Alt, RefractiveIndex>) {
        w.f64(std::get<I>(v).value, name);
      } else {
        write_value(w, std::get<I>(v), what);
      }
      w.end_object();
    }
  }
}

template <class T>
void write_value(JsonWriter& w, const T& v, std::string_view what) {
  if constexpr (std::is_same_v<T, double>) {
    w.f64(v, what);
  } else if constexpr (std::is_same_v<T, float>) {
    w.f32(v, what);
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    w.unsigned_integer(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (kIsOptional<T>) {
    if (v) {
      write_value(w, *v, what);
    } else {
      w.null();
    }
  } else if constexpr (kIsVector<T> || kIsFloatArray<T>) {
    w.begin_array();
    for (const auto& e : v) {
      w.element();
      write_value(w, e, what);
    }
    w.end_array();
  } else if constexpr (std::is_same_v<T, OffsetDateTime>) {
    w.begin_array();
    const std::int64_t parts[9] = {v.year,         v.day_of_year,    v.hour,
                                   v.minute,       v.second,         v.nanosecond,
                                   v.offset_hours, v.offset_minutes, v.offset_seconds};
    for (std::int64_t p : parts) {
      w.element();
      w.signed_integer(p);
    }
    w.end_array();
  } else if constexpr (std::is_same_v<T, Thumbnail>) {
    auto jpeg = encode_thumbnail_jpeg(v);
    if (!jpeg) throw json::JsonWriteFailure{"cannot encode the thumbnail: " + jpeg.error()};
    w.begin_object();
    w.key("image");
    w.begin_array();
    for (std::uint8_t b : *jpeg) {
      w.element();
      w.unsigned_integer(b);
    }
    w.end_array();
    w.end_object();
  } else if constexpr (schema::IsEnum<T>) {
    w.string(schema::Enum<T>::names[static_cast<std::size_t>(v)]);
  } else if constexpr (schema::IsVariant<T>) {
    write_variant(w, v, what);
  } else if constexpr (schema::IsRecord<T>) {
    write_record(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type");
  }
}

}  // namespace

template <class T>
std::expected<T, JsonError> read_json(std::string_view text) {
  JsonCursor c(text);
  try {
    T value{};
    read_value(c, value);
    c.expect_end();
    return value;
  } catch (const json::JsonFailure& f) {
    return std::unexpected(json::to_json_error(text, f));
  }
}

template <class T>
std::expected<std::string, JsonWriteError> write_json(const T& value) {
  JsonWriter w;
  try {
    write_value(w, value, "value");
  } catch (const json::JsonWriteFailure& f) {
    return std::unexpected(JsonWriteError{f.message});
  }
  return std::move(w.text());
}

#define ZELVIK_JSON_INSTANTIATE(T)                                     \
  template std::expected<T, JsonError> read_json<T>(std::string_view); \
  template std::expected<std::string, JsonWriteError> write_json<T>(const T&);

ZELVIK_JSON_INSTANTIATE(LensSystem)
ZELVIK_JSON_INSTANTIATE(Element)
ZELVIK_JSON_INSTANTIATE(BodyBarrel)
ZELVIK_JSON_INSTANTIATE(Iris)
ZELVIK_JSON_INSTANTIATE(Bump)
ZELVIK_JSON_INSTANTIATE(GhostIdentity)
ZELVIK_JSON_INSTANTIATE(GhostTweaks)
ZELVIK_JSON_INSTANTIATE(GhostSetup)
ZELVIK_JSON_INSTANTIATE(GhostSetups)
ZELVIK_JSON_INSTANTIATE(SensorWindow)
ZELVIK_JSON_INSTANTIATE(StarburstSettings)
ZELVIK_JSON_INSTANTIATE(LightSettings)
ZELVIK_JSON_INSTANTIATE(RenderSettings)
ZELVIK_JSON_INSTANTIATE(PresetMetadata)
ZELVIK_JSON_INSTANTIATE(PresetPreview)
ZELVIK_JSON_INSTANTIATE(PresetCursorSettings)
ZELVIK_JSON_INSTANTIATE(PresetGuiState)
ZELVIK_JSON_INSTANTIATE(RenderPreset)
ZELVIK_JSON_INSTANTIATE(Preset)
ZELVIK_JSON_INSTANTIATE(PresetFileLegacy)
ZELVIK_JSON_INSTANTIATE(PresetContainerHeader)
ZELVIK_JSON_INSTANTIATE(GhostKind)
ZELVIK_JSON_INSTANTIATE(GhostVisibilityFilter)
ZELVIK_JSON_INSTANTIATE(WorkingColorSpace)
ZELVIK_JSON_INSTANTIATE(Material)
ZELVIK_JSON_INSTANTIATE(ElementKind)

#undef ZELVIK_JSON_INSTANTIATE

}  // namespace zelvik::core
