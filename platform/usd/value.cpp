/*
 * Describes typed values and blends them over time. A type name is looked up in a fixed table that
 * yields an element type, an array flag and a role, while the classification functions say how
 * many components an element has and which of the flat lists (reals, ints or texts) holds them.
 * The factories fill the matching list, and size(), the accessors and interpolate() rely on that
 * match between type and list. Nothing here keeps mutable global state, so calls need no
 * particular order.
 */
#include "platform/usd/value.hpp"

#include <cmath>
#include <cstring>

namespace zelvik::usd {

std::string_view role_name(Role role) {
  switch (role) {
    case Role::None:
      return "";
    case Role::Point:
      return "Point";
    case Role::Normal:
      return "Normal";
    case Role::Vector:
      return "Vector";
    case Role::Color:
      return "Color";
    case Role::Frame:
      return "Frame";
    case Role::Transform:
      return "Transform";
    case Role::PointIndex:
      return "PointIndex";
    case Role::EdgeIndex:
      return "EdgeIndex";
    case Role::FaceIndex:
      return "FaceIndex";
    case Role::Group:
      return "Group";
    case Role::TextureCoordinate:
      return "TextureCoordinate";
  }
  return "";
}

// Value::size() divides the flat list length by this number. Text types, including Path, reach the
// default and count as 1, while Invalid and Dictionary give 0 because they have no component list.
// A new vector or matrix type needs its own case, or its arrays would report too many elements.
int component_count(ValueType type) {
  using T = ValueType;
  switch (type) {
    case T::Invalid:
    case T::Dictionary:
      return 0;
    case T::Half2:
    case T::Float2:
    case T::Double2:
    case T::Int2:
      return 2;
    case T::Half3:
    case T::Float3:
    case T::Double3:
    case T::Int3:
      return 3;
    case T::Half4:
    case T::Float4:
    case T::Double4:
    case T::Int4:
    case T::Quath:
    case T::Quatf:
    case T::Quatd:
    case T::Matrix2d:
      return 4;
    case T::Matrix3d:
      return 9;
    case T::Matrix4d:
      return 16;
    default:
      return 1;
  }
}

// Selects the reals list over ints in Value::size() and decides which types interpolate() will
// blend. A type missing here is counted from ints and is held, not blended.
bool is_floating(ValueType type) {
  using T = ValueType;
  switch (type) {
    case T::Half:
    case T::Float:
    case T::Double:
    case T::TimeCode:
    case T::Half2:
    case T::Half3:
    case T::Half4:
    case T::Float2:
    case T::Float3:
    case T::Float4:
    case T::Double2:
    case T::Double3:
    case T::Double4:
    case T::Quath:
    case T::Quatf:
    case T::Quatd:
    case T::Matrix2d:
    case T::Matrix3d:
    case T::Matrix4d:
      return true;
    default:
      return false;
  }
}

bool is_integral(ValueType type) {
  using T = ValueType;
  switch (type) {
    case T::Bool:
    case T::UChar:
    case T::Int:
    case T::UInt:
    case T::Int64:
    case T::UInt64:
    case T::Int2:
    case T::Int3:
    case T::Int4:
      return true;
    default:
      return false;
  }
}

bool is_text(ValueType type) {
  return type == ValueType::String || type == ValueType::Token || type == ValueType::Asset ||
         type == ValueType::Path;
}

namespace {
// One accepted spelling, written without the array suffix. Several rows may share a storage type
// and differ only in role, as float3 and color3f do.
struct TypeRow {
  std::string_view name;
  ValueType type;
  Role role;
};
// Searched from top to bottom with a case-sensitive comparison. ValueType::Path has no row, so
// parse_type_name never returns it.
constexpr TypeRow kTypes[] = {
    {"bool", ValueType::Bool, Role::None},
    {"uchar", ValueType::UChar, Role::None},
    {"int", ValueType::Int, Role::None},
    {"uint", ValueType::UInt, Role::None},
    {"int64", ValueType::Int64, Role::None},
    {"uint64", ValueType::UInt64, Role::None},
    {"half", ValueType::Half, Role::None},
    {"float", ValueType::Float, Role::None},
    {"double", ValueType::Double, Role::None},
    {"timecode", ValueType::TimeCode, Role::None},
    {"string", ValueType::String, Role::None},
    {"token", ValueType::Token, Role::None},
    {"asset", ValueType::Asset, Role::None},
    {"half2", ValueType::Half2, Role::None},
    {"half3", ValueType::Half3, Role::None},
    {"half4", ValueType::Half4, Role::None},
    {"float2", ValueType::Float2, Role::None},
    {"float3", ValueType::Float3, Role::None},
    {"float4", ValueType::Float4, Role::None},
    {"double2", ValueType::Double2, Role::None},
    {"double3", ValueType::Double3, Role::None},
    {"double4", ValueType::Double4, Role::None},
    {"int2", ValueType::Int2, Role::None},
    {"int3", ValueType::Int3, Role::None},
    {"int4", ValueType::Int4, Role::None},
    {"quath", ValueType::Quath, Role::None},
    {"quatf", ValueType::Quatf, Role::None},
    {"quatd", ValueType::Quatd, Role::None},
    {"matrix2d", ValueType::Matrix2d, Role::None},
    {"matrix3d", ValueType::Matrix3d, Role::None},
    {"matrix4d", ValueType::Matrix4d, Role::None},
    {"point3h", ValueType::Half3, Role::Point},
    {"point3f", ValueType::Float3, Role::Point},
    {"point3d", ValueType::Double3, Role::Point},
    {"normal3h", ValueType::Half3, Role::Normal},
    {"normal3f", ValueType::Float3, Role::Normal},
    {"normal3d", ValueType::Double3, Role::Normal},
    {"vector3h", ValueType::Half3, Role::Vector},
    {"vector3f", ValueType::Float3, Role::Vector},
    {"vector3d", ValueType::Double3, Role::Vector},
    {"color3h", ValueType::Half3, Role::Color},
    {"color3f", ValueType::Float3, Role::Color},
    {"color3d", ValueType::Double3, Role::Color},
    {"color4h", ValueType::Half4, Role::Color},
    {"color4f", ValueType::Float4, Role::Color},
    {"color4d", ValueType::Double4, Role::Color},
    {"frame4d", ValueType::Matrix4d, Role::Frame},
    {"texCoord2h", ValueType::Half2, Role::TextureCoordinate},
    {"texCoord2f", ValueType::Float2, Role::TextureCoordinate},
    {"texCoord2d", ValueType::Double2, Role::TextureCoordinate},
    {"texCoord3h", ValueType::Half3, Role::TextureCoordinate},
    {"texCoord3f", ValueType::Float3, Role::TextureCoordinate},
    {"texCoord3d", ValueType::Double3, Role::TextureCoordinate},
    {"dictionary", ValueType::Dictionary, Role::None},
};
}  // namespace

// The suffix is cut before the lookup, so the table needs no array rows: "color3f[]" becomes
// "color3f" and gives Float3, Role::Color and array = true. An unknown or empty name gives
// nullopt.
std::optional<TypeName> parse_type_name(std::string_view name) {
  TypeName out;
  // Just one suffix is removed. "float[][]" is looked up as "float[]", which matches no row and is
  // rejected.
  if (name.ends_with("[]")) {
    out.array = true;
    name.remove_suffix(2);
  }
  for (const auto& row : kTypes) {
    if (row.name == name) {
      out.type = row.type;
      out.role = row.role;
      return out;
    }
  }
  return std::nullopt;
}

// The type stays Invalid, so size() is 0; the flag alone separates a block from an empty value.
Value Value::block() {
  Value v;
  v.blocked = true;
  return v;
}
// Booleans live in ints as exactly 1 or 0, so two true values compare equal.
Value Value::of_bool(bool b) {
  return of_int(ValueType::Bool, b ? 1 : 0);
}
Value Value::of_int(ValueType t, std::int64_t i) {
  Value v;
  v.type = t;
  v.ints.push_back(i);
  return v;
}
Value Value::of_real(ValueType t, double d) {
  Value v;
  v.type = t;
  v.reals.push_back(d);
  return v;
}
Value Value::of_text(ValueType t, std::string s) {
  Value v;
  v.type = t;
  v.texts.push_back(std::move(s));
  return v;
}
// Takes a flat list with the components of each element side by side; two Float3 elements are six
// numbers. The length is not compared with the component count here.
Value Value::of_reals(ValueType t, std::vector<double> r, bool array) {
  Value v;
  v.type = t;
  v.array = array;
  v.reals = std::move(r);
  return v;
}

std::size_t Value::size() const {
  if (!array) return type == ValueType::Invalid ? 0 : 1;
  // Text has to be handled before the numeric lists: its component count is 1, and it would
  // otherwise be counted from ints, which is empty for text.
  if (is_text(type)) return texts.size();
  const int n = component_count(type);
  // Keeps a dictionary array, whose component count is 0, from dividing by zero below.
  if (n <= 0) return 0;
  if (is_floating(type)) return reals.size() / static_cast<std::size_t>(n);
  return ints.size() / static_cast<std::size_t>(n);
}

// Integer scalars give nothing, since their number is in ints. The length test also protects the
// read of reals[0].
std::optional<double> Value::as_double() const {
  if (array || reals.size() != 1) return std::nullopt;
  if (type == ValueType::Half || type == ValueType::Float || type == ValueType::Double ||
      type == ValueType::TimeCode)
    return reals[0];
  return std::nullopt;
}

// Narrower than is_text(): a Path value gives nothing even though it counts as text.
std::optional<std::string> Value::as_text() const {
  if (array || texts.size() != 1) return std::nullopt;
  if (type == ValueType::String || type == ValueType::Token || type == ValueType::Asset)
    return texts[0];
  return std::nullopt;
}

// The lists are compared exactly, with no tolerance, so a value holding NaN is not equal even to
// itself.
bool Value::operator==(const Value& o) const {
  if (type != o.type || array != o.array || blocked != o.blocked || reals != o.reals ||
      ints != o.ints || texts != o.texts)
    return false;
  // Dictionaries are compared by content, not by pointer. Two missing ones are equal, and a
  // missing one differs from a present but empty one.
  if (!dict || !o.dict) return !dict && !o.dict;
  return *dict == *o.dict;
}

double half_to_double(std::uint16_t bits) {
  const int sign = (bits >> 15) & 1;
  const int exponent = (bits >> 10) & 0x1f;
  const int mantissa = bits & 0x3ff;
  double v;
  if (exponent == 0) {
    // Zero and subnormals have no implicit leading bit and step by 2^-24, so 0x0001 gives 2^-24.
    v = std::ldexp(static_cast<double>(mantissa), -24);
  } else if (exponent == 31) {
    v = mantissa == 0 ? INFINITY : NAN;
  } else {
    // Puts back the implicit leading bit, then scales by the exponent bias of 15 plus the 10
    // mantissa bits. For 0x3c00 the exponent is 15 and the mantissa 0, giving 1024 * 2^-10 = 1.0.
    v = std::ldexp(static_cast<double>(mantissa | 0x400), exponent - 25);
  }
  // Applied last so that it also covers zero and infinity: 0x8000 becomes -0.0 and 0xfc00 negative
  // infinity.
  return sign ? -v : v;
}

namespace {
bool is_quat(ValueType t) {
  return t == ValueType::Quath || t == ValueType::Quatf || t == ValueType::Quatd;
}

// Quaternions are kept as (real, i, j, k).
void slerp(const double* a, const double* b, double u, double* out) {
  double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
  double sign = 1.0;
  // q and -q are the same rotation. Flipping one end when the dot product is negative makes the
  // blend take the shorter arc.
  if (dot < 0) {
    dot = -dot;
    sign = -1.0;
  }
  double wa;
  double wb;
  // For nearly equal rotations sin(theta) approaches zero and the division below would lose
  // precision, so linear weights are used; the normalisation at the end restores unit length.
  if (dot > 0.9995) {
    wa = 1.0 - u;
    wb = u;
  } else {
    const double theta = std::acos(std::fmin(dot, 1.0));
    const double s = std::sin(theta);
    // With dot = 0 and u = 0.5, theta is pi/2 and s is 1, so both weights are sin(pi/4), about
    // 0.707.
    wa = std::sin((1.0 - u) * theta) / s;
    wb = std::sin(u * theta) / s;
  }
  double len = 0;
  for (int i = 0; i < 4; ++i) {
    out[i] = wa * a[i] + sign * wb * b[i];
    len += out[i] * out[i];
  }
  len = std::sqrt(len);
  // A zero result stays zero instead of turning into NaN.
  if (len > 0)
    for (int i = 0; i < 4; ++i) out[i] /= len;
}
}  // namespace

std::optional<Value> interpolate(const Value& a, const Value& b, double u) {
  // Equal list lengths are required because the loops below index both values with the same
  // counter. Integer, text and dictionary values end here as well.
  if (a.blocked || b.blocked || a.type != b.type || a.array != b.array || !is_floating(a.type) ||
      a.reals.size() != b.reals.size())
    return std::nullopt;
  // Starting from a copy carries over the type, the array flag and the list length.
  Value out = a;
  if (is_quat(a.type)) {
    // Takes four reals at a time, so a scalar quaternion is one pass and an array one pass per
    // element.
    for (std::size_t i = 0; i + 4 <= a.reals.size(); i += 4)
      slerp(&a.reals[i], &b.reals[i], u, &out.reals[i]);
    return out;
  }
  // Matrices are blended component by component like vectors. From 2 to 6 at u = 0.25 this gives 2
  // + 4 * 0.25 = 3.
  for (std::size_t i = 0; i < a.reals.size(); ++i)
    out.reals[i] = a.reals[i] + (b.reals[i] - a.reals[i]) * u;
  // Single-precision attributes stay single precision.
  using T = ValueType;
  // The blend is computed in double and can land between two floats; rounding brings it back to a
  // number a float can hold.
  if (a.type == T::Float || a.type == T::Float2 || a.type == T::Float3 || a.type == T::Float4)
    for (auto& r : out.reals) r = static_cast<double>(static_cast<float>(r));
  return out;
}

}  // namespace zelvik::usd
