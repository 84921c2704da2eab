#pragma once
// Typed values as stored in USD layers and returned by the stage.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvik::usd {

// Element types. Floating types keep their components as exact doubles, integer types as
// int64 (uint64 as its bit pattern), text types as strings.
enum class ValueType : std::uint8_t {
  Invalid,
  Bool,
  UChar,
  Int,
  UInt,
  Int64,
  UInt64,
  Half,
  Float,
  Double,
  TimeCode,
  String,
  Token,
  Asset,
  Half2,
  Half3,
  Half4,
  Float2,
  Float3,
  Float4,
  Double2,
  Double3,
  Double4,
  Int2,
  Int3,
  Int4,
  Quath,
  Quatf,
  Quatd,
  Matrix2d,
  Matrix3d,
  Matrix4d,
  Dictionary,
  Path,
};

enum class Role : std::uint8_t {
  None,
  Point,
  Normal,
  Vector,
  Color,
  Frame,
  Transform,
  PointIndex,
  EdgeIndex,
  FaceIndex,
  Group,
  TextureCoordinate,
};

std::string_view role_name(Role role);  // "" for Role::None

// Components per element (1 for scalars, 16 for matrix4d, 0 for Invalid/Dictionary).
int component_count(ValueType type);
bool is_floating(ValueType type);  // half/float/double families, quaternions, matrices, timecode
bool is_integral(ValueType type);  // bool, uchar, int, uint, int64, uint64, int2..int4
bool is_text(ValueType type);      // string, token, asset, path

// A declared value type name such as "color3f" or "point3f[]".
struct TypeName {
  ValueType type = ValueType::Invalid;
  bool array = false;
  Role role = Role::None;
};
std::optional<TypeName> parse_type_name(std::string_view name);

struct Value;
using Dictionary = std::map<std::string, Value, std::less<>>;

struct Value {
  ValueType type = ValueType::Invalid;
  bool array = false;
  bool blocked = false;  // the authored value is None
  std::vector<double> reals;
  std::vector<std::int64_t> ints;
  std::vector<std::string> texts;
  std::shared_ptr<const Dictionary> dict;

  static Value block();
  static Value of_bool(bool v);
  static Value of_int(ValueType t, std::int64_t v);
  static Value of_real(ValueType t, double v);
  static Value of_text(ValueType t, std::string v);
  static Value of_reals(ValueType t, std::vector<double> v, bool array);

  bool empty() const { return type == ValueType::Invalid && !blocked; }
  // Number of elements: 1 for a scalar, the length for an array.
  std::size_t size() const;
  std::optional<double> as_double() const;     // scalar half/float/double/timecode
  std::optional<std::string> as_text() const;  // scalar string/token/asset
  bool operator==(const Value&) const;
};

// Half-precision bits to the exact double they stand for.
double half_to_double(std::uint16_t bits);

// Linear blend of two values of one floating type and length; quaternions use slerp.
// Gives nothing when the values cannot be interpolated (the caller holds the lower one).
std::optional<Value> interpolate(const Value& a, const Value& b, double u);

}  // namespace zelvik::usd
