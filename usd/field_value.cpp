/*
 * Turns a stage value into the typed field value a query asked for, or into nothing.
 * decode_usd_value lets convert pick the kind from the value's own type and array flag, then
 * compares the name of that kind with the wanted one, so a mismatch is refused and not converted.
 * No function keeps state, and kind names come from one table indexed by the variant's
 * alternative.
 */
#include "usd/field_value.hpp"

#include <algorithm>

namespace zelvik::usd::scene {
namespace {

// Indexed by FieldValue::index(), so the order must follow the variant's alternatives: index 5 is
// field::Token and gives "token". The assertion below checks only the count; two swapped names
// would still compile and mislabel values.
constexpr std::string_view kKindNames[] = {
    "integers", "points", "bool", "integer", "double", "token", "string",
    "vec2",     "vec3",   "vec4", "matrix4", "asset",  "paths",
};
static_assert(std::size(kKindNames) == std::variant_size_v<FieldValue>);

bool is_scalar(const Value& v) {
  return !v.array && !v.blocked;
}

// Takes exactly N components, from reals for floating types and from ints for the others; another
// count gives nothing. Integers stay exact as doubles up to 2^53 in magnitude.
template <std::size_t N>
std::optional<std::array<double, N>> components(const Value& v) {
  std::array<double, N> out{};
  if (is_floating(v.type)) {
    if (v.reals.size() != N) return std::nullopt;
    std::copy(v.reals.begin(), v.reals.end(), out.begin());
  } else {
    if (v.ints.size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<double>(v.ints[i]);
  }
  return out;
}

// Chooses the alternative from the stage type alone, without knowing the wanted kind. Element
// counts are checked before an element is read, and types without a case give nothing.
std::optional<FieldValue> convert(Value v) {
  using T = ValueType;
  if (v.blocked) return std::nullopt;
  if (v.array) {
    switch (v.type) {
      case T::Int:
        return field::Integers{std::move(v.ints)};
      case T::Float3:
      case T::Double3: {
        // Components are kept as exact doubles, so float and double arrays read alike.
        if (v.reals.size() % 3 != 0) return std::nullopt;
        field::Points p;
        // The flat components are grouped by three: 6 reals make 2 points.
        p.values.resize(v.reals.size() / 3);
        for (std::size_t i = 0; i < p.values.size(); ++i)
          p.values[i] = {v.reals[3 * i], v.reals[3 * i + 1], v.reals[3 * i + 2]};
        return p;
      }
      // Paths are accepted only as an array; a scalar path reaches the default of the second
      // switch and gives nothing.
      case T::Path:
        return field::Paths{std::move(v.texts)};
      default:
        return std::nullopt;
    }
  }
  switch (v.type) {
    case T::Bool:
      if (v.ints.size() != 1) return std::nullopt;
      return field::Bool{v.ints[0] != 0};
    case T::UChar:
    case T::Int:
    case T::UInt:
    case T::Int64:
      if (v.ints.size() != 1) return std::nullopt;
      return field::Integer{v.ints[0]};
    case T::UInt64:
      // Held as its bit pattern: a negative value is 2^63 or more.
      if (v.ints.size() != 1 || v.ints[0] < 0) return std::nullopt;
      return field::Integer{v.ints[0]};
    case T::Half:
    case T::Float:
    case T::Double:
      if (v.reals.size() != 1) return std::nullopt;
      return field::Double{v.reals[0]};
    case T::String:
      if (v.texts.size() != 1) return std::nullopt;
      return field::String{std::move(v.texts[0])};
    case T::Token:
      if (v.texts.size() != 1) return std::nullopt;
      return field::Token{std::move(v.texts[0])};
    // The first text is the authored path and an optional second one the resolved path.
    case T::Asset:
      if (v.texts.empty() || v.texts.size() > 2) return std::nullopt;
      return field::Asset{std::move(v.texts[0]),
                          v.texts.size() == 2 ? std::move(v.texts[1]) : std::string()};
    case T::Half2:
    case T::Float2:
    case T::Double2:
    case T::Int2:
      if (auto c = components<2>(v)) return field::Vec2{*c};
      return std::nullopt;
    case T::Half3:
    case T::Float3:
    case T::Double3:
    case T::Int3:
      if (auto c = components<3>(v)) return field::Vec3{*c};
      return std::nullopt;
    case T::Half4:
    case T::Float4:
    case T::Double4:
    case T::Int4:
      if (auto c = components<4>(v)) return field::Vec4{*c};
      return std::nullopt;
    case T::Matrix4d:
      if (auto c = components<16>(v)) return field::Matrix4{*c};
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string_view kind_name(const FieldValue& value) {
  return kKindNames[value.index()];
}

bool is_value_kind(std::string_view name) {
  return std::find(std::begin(kKindNames), std::end(kKindNames), name) != std::end(kKindNames);
}

// An Int scalar converts to "integer", so asking for "double" gives nothing although the number
// would fit. An unknown kind name equals no table entry and gives nothing as well.
std::optional<FieldValue> decode_usd_value(Value value, std::string_view wanted_kind) {
  auto out = convert(std::move(value));
  if (!out || kind_name(*out) != wanted_kind) return std::nullopt;
  return out;
}

std::optional<double> value_as_f64(const Value& value) {
  if (!is_scalar(value) || value.reals.size() != 1) return std::nullopt;
  switch (value.type) {
    case ValueType::Half:
    case ValueType::Float:
    case ValueType::Double:
      return value.reals[0];
    default:
      return std::nullopt;
  }
}

bool value_is_token(const Value& value) {
  return is_scalar(value) && value.type == ValueType::Token;
}
// Lets blocked values and arrays through too.
bool accept_any_value(const Value&) {
  return true;
}

}  // namespace zelvik::usd::scene
