#pragma once
// Typed values of query fields, and the decoding of stage values into them.
//
// A field names the kind it wants; a stage value decodes to exactly that kind or to nothing.
// Numbers widen to 64 bits on the way; there is no conversion across kinds.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/usd/value.hpp"

namespace zelvik::usd::scene {

namespace field {
struct Integers {
  std::vector<std::int64_t> values;
  bool operator==(const Integers&) const = default;
};
struct Points {
  std::vector<std::array<double, 3>> values;
  bool operator==(const Points&) const = default;
};
struct Bool {
  bool value = false;
  bool operator==(const Bool&) const = default;
};
struct Integer {
  std::int64_t value = 0;
  bool operator==(const Integer&) const = default;
};
struct Double {
  double value = 0.0;
  bool operator==(const Double&) const = default;
};
struct Token {
  std::string text;
  bool operator==(const Token&) const = default;
};
struct String {
  std::string text;
  bool operator==(const String&) const = default;
};
struct Vec2 {
  std::array<double, 2> value{};
  bool operator==(const Vec2&) const = default;
};
struct Vec3 {
  std::array<double, 3> value{};
  bool operator==(const Vec3&) const = default;
};
struct Vec4 {
  std::array<double, 4> value{};
  bool operator==(const Vec4&) const = default;
};
// Element order of the stage value; for a world transform row-major with the translation in
// elements 3, 7 and 11 (points as column vectors).
struct Matrix4 {
  std::array<double, 16> value{};
  bool operator==(const Matrix4&) const = default;
};
struct Asset {
  std::string authored;
  std::string resolved;  // empty when the stage reader did not resolve it
  bool operator==(const Asset&) const = default;
};
struct Paths {
  std::vector<std::string> values;
  bool operator==(const Paths&) const = default;
};
}  // namespace field

using FieldValue =
    std::variant<field::Integers, field::Points, field::Bool, field::Integer, field::Double,
                 field::Token, field::String, field::Vec2, field::Vec3, field::Vec4, field::Matrix4,
                 field::Asset, field::Paths>;

// The kind name of a value: "integers", "points", "bool", ...
std::string_view kind_name(const FieldValue& value);
// True for the thirteen kind names a query field may ask for.
bool is_value_kind(std::string_view name);

// The stage value as the wanted kind, or nothing when its type does not give exactly that kind.
std::optional<FieldValue> decode_usd_value(Value value, std::string_view wanted_kind);

// A half, float or double scalar as a 64-bit float; nothing for every other type.
std::optional<double> value_as_f64(const Value& value);

// Acceptance tests for value resolution: visibility and colour-space names count only tokens.
bool value_is_token(const Value& value);
bool accept_any_value(const Value& value);

}  // namespace zelvik::usd::scene
