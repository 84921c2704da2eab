// Transform operations and the local-to-world chain.

#include <fmt/format.h>
#include <cmath>
#include <numbers>

#include "platform/usd/stage.hpp"

namespace zelvik::usd {
namespace {

// Matrices here are indexed as row * 4 + column and multiply column vectors, so the offset belongs
// in the last column: 3, 7 and 11.
Matrix4 translate_m(double x, double y, double z) {
  Matrix4 m = identity_matrix();
  m[3] = x;
  m[7] = y;
  m[11] = z;
  return m;
}

Matrix4 scale_m(double x, double y, double z) {
  Matrix4 m = identity_matrix();
  m[0] = x;
  m[5] = y;
  m[10] = z;
  return m;
}

// Rotation by `degrees` about axis 0 (x), 1 (y) or 2 (z).
Matrix4 rotate_m(int axis, double degrees) {
  const double r = degrees * std::numbers::pi / 180.0;
  const double c = std::cos(r), s = std::sin(r);
  Matrix4 m = identity_matrix();
  // The two axes that turn, in cyclic order, which keeps the rotation right-handed. For axis 1 (y)
  // a is 2 and b is 0, so -s lands in m[8] and s in m[2].
  const int a = (axis + 1) % 3, b = (axis + 2) % 3;
  m[a * 4 + a] = c;
  m[a * 4 + b] = -s;
  m[b * 4 + a] = s;
  m[b * 4 + b] = c;
  return m;
}

// Quaternion (real, i, j, k), normalised first.
Matrix4 quat_m(double w, double x, double y, double z) {
  const double n = std::sqrt(w * w + x * x + y * y + z * z);
  // A zero quaternion is not divided; with all terms zero the formulas below give the identity.
  if (n > 0) {
    w /= n;
    x /= n;
    y /= n;
    z /= n;
  }
  Matrix4 m = identity_matrix();
  // Check with 90 degrees about z, where w and z are both about 0.707: m[0] is 0, m[1] is -1 and
  // m[4] is 1, the same as rotate_m(2, 90).
  m[0] = 1 - 2 * (y * y + z * z);
  m[1] = 2 * (x * y - z * w);
  m[2] = 2 * (x * z + y * w);
  m[4] = 2 * (x * y + z * w);
  m[5] = 1 - 2 * (x * x + z * z);
  m[6] = 2 * (y * z - x * w);
  m[8] = 2 * (x * z - y * w);
  m[9] = 2 * (y * z + x * w);
  m[10] = 1 - 2 * (x * x + y * y);
  return m;
}

std::optional<Matrix4> inverse(const Matrix4& m) {
  // Gauss-Jordan with partial pivoting.
  double a[4][8];
  // The left half is the input and the right half the identity. Row steps that turn the left half
  // into the identity turn the right half into the inverse.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) a[i][j] = j < 4 ? m[i * 4 + j] : (j - 4 == i ? 1.0 : 0.0);
  for (int c = 0; c < 4; ++c) {
    int p = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    // Even the largest candidate in this column is practically zero, so the matrix is singular. A
    // scale of 0 on one axis ends here.
    if (std::fabs(a[p][c]) < 1e-300) return std::nullopt;
    if (p != c)
      for (int j = 0; j < 8; ++j) std::swap(a[p][j], a[c][j]);
    // Copied first because the loop overwrites a[c][c]; dividing by the element itself would leave
    // the later columns unscaled.
    const double d = a[c][c];
    for (int j = 0; j < 8; ++j) a[c][j] /= d;
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      if (f != 0)
        for (int j = 0; j < 8; ++j) a[r][j] -= f * a[c][j];
    }
  }
  Matrix4 out;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = a[i][j + 4];
  return out;
}

// The length test is what allows op_matrix to read r[0] to r[2] without further checks.
bool is_vec3(const Value& v) {
  return !v.array && v.reals.size() == 3 &&
         (v.type == ValueType::Half3 || v.type == ValueType::Float3 ||
          v.type == ValueType::Double3);
}

// Matrix of one operation, "xformOp:<kind>[:suffix]".
std::expected<Matrix4, std::string> op_matrix(std::string_view op, const Value& v) {
  // Drops the eight characters of "xformOp:". The caller must have checked the prefix, as
  // local_transform does, because substr throws on a shorter string.
  std::string_view kind = op.substr(8);
  // The suffix only tells operations of one kind apart: "translate:pivot" is handled as
  // "translate".
  if (auto colon = kind.find(':'); colon != std::string_view::npos) kind = kind.substr(0, colon);
  auto bad = [&]() {
    return std::unexpected(fmt::format("transform operation {} has an unusable value", op));
  };
  const auto& r = v.reals;
  if (kind == "translate") {
    if (!is_vec3(v)) return bad();
    return translate_m(r[0], r[1], r[2]);
  }
  if (kind == "scale") {
    if (!is_vec3(v)) return bad();
    return scale_m(r[0], r[1], r[2]);
  }
  if (kind == "rotateX" || kind == "rotateY" || kind == "rotateZ") {
    auto d = v.as_double();
    if (!d) return bad();
    // The letter after "rotate" gives the axis number: 'Y' - 'X' is 1.
    return rotate_m(kind[6] - 'X', *d);
  }
  // Nine characters means "rotate" plus three axis letters; each letter is checked in the loop.
  if (kind.size() == 9 && kind.starts_with("rotate")) {
    if (!is_vec3(v)) return bad();
    // rotateXYZ turns about X first, then Y, then Z: with column vectors the first rotation
    // stands rightmost.
    Matrix4 m = identity_matrix();
    for (int i = 0; i < 3; ++i) {
      const int axis = kind[6 + i] - 'X';
      if (axis < 0 || axis > 2) return bad();
      // The angle is picked by axis, not by position, so r[0] is the x angle in rotateZYX too.
      // Multiplying on the left makes later letters act later: rotateXYZ ends as Z * Y * X.
      m = multiply(rotate_m(axis, r[axis]), m);
    }
    return m;
  }
  if (kind == "orient") {
    if (v.array || r.size() != 4 ||
        !(v.type == ValueType::Quath || v.type == ValueType::Quatf || v.type == ValueType::Quatd))
      return bad();
    return quat_m(r[0], r[1], r[2], r[3]);
  }
  if (kind == "transform") {
    if (v.array || v.type != ValueType::Matrix4d || r.size() != 16) return bad();
    // Stored with the translation in the last row; transpose into column-vector form.
    Matrix4 m;
    // Moves the stored translation r[12], r[13], r[14] to m[3], m[7], m[11].
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) m[i * 4 + j] = r[j * 4 + i];
    return m;
  }
  return std::unexpected(fmt::format("unknown transform operation {}", op));
}

// Exact match on the type name. A prim with another type, or none, gets an identity local
// transform, yet its children still inherit through it.
bool xformable_type(std::string_view t) {
  static constexpr std::string_view kTypes[] = {
      "Xform",         "Mesh",           "Camera",
      "Points",        "BasisCurves",    "NurbsCurves",
      "HermiteCurves", "NurbsPatch",     "Cube",
      "Sphere",        "Cylinder",       "Cylinder_1",
      "Cone",          "Capsule",        "Capsule_1",
      "Plane",         "PointInstancer", "SkelRoot",
      "Skeleton",      "TetMesh",        "Volume",
      "SphereLight",   "RectLight",      "DiskLight",
      "CylinderLight", "DomeLight",      "DomeLight_1",
      "DistantLight",  "PortalLight",    "GeometryLight",
      "VolumeLight",   "PluginLight",    "PluginLightFilter",
      "LightFilter",   "Gprim",          "Xformable",
      "Imageable",     "Boundable",      "PointBased",
      "Curves"};
  for (auto k : kTypes)
    if (k == t) return true;
  return false;
}

}  // namespace

bool Stage::is_xformable(const Prim& prim) const {
  return xformable_type(prim.type_name);
}

// Multiplies the operations in the listed order, so the last one listed acts on a point first.
// With translate x by 5 and then scale by 2 in the list, x = 1 becomes 2 and then 7.
std::expected<Matrix4, std::string> Stage::local_transform(const Prim& prim,
                                                           std::optional<double> time,
                                                           bool& resets) const {
  // Set before the early returns so the caller never reads a stale flag.
  resets = false;
  if (!is_xformable(prim)) return identity_matrix();
  const auto order = resolve_attribute(prim, "xformOpOrder", time);
  if (!order.value) return identity_matrix();
  if (order.value->type != ValueType::Token || !order.value->array)
    return std::unexpected(fmt::format("xformOpOrder of {} is not a token array", prim.path));
  Matrix4 m = identity_matrix();
  for (const auto& entry : order.value->texts) {
    // Throws away what was accumulated so far and tells the caller to leave out the parent chain.
    if (entry == "!resetXformStack!") {
      resets = true;
      m = identity_matrix();
      continue;
    }
    std::string_view name = entry;
    const bool invert = name.starts_with("!invert!");
    // The marker belongs to the order entry, not to the attribute, so a pivot and its inverse read
    // the same attribute.
    if (invert) name.remove_prefix(8);
    if (!name.starts_with("xformOp:"))
      return std::unexpected(
          fmt::format("{} has an invalid transform operation {}", prim.path, entry));
    const auto v = resolve_attribute(prim, name, time);
    // An operation with no value at this time (only time samples, read at the default time,
    // or a value block) leaves the transform unchanged.
    if (!v.value) continue;
    auto op = op_matrix(name, *v.value);
    if (!op) return std::unexpected(op.error());
    if (invert) {
      auto inv = inverse(*op);
      if (!inv)
        return std::unexpected(
            fmt::format("transform operation {} of {} cannot be inverted", name, prim.path));
      *op = *inv;
    }
    m = multiply(m, *op);
  }
  return m;
}

// Recurses towards the root and stores each finished matrix, so siblings share their ancestors'
// work. The key is the path alone, so an entry holds only for the time it was computed with.
// Errors are returned without being cached.
std::expected<Matrix4, std::string> XformCache::local_to_world(const Prim& prim) {
  if (prim.path == "/") return identity_matrix();
  if (auto it = cache_.find(prim.path); it != cache_.end()) return it->second;
  bool resets = false;
  auto local = stage_.local_transform(prim, time_, resets);
  if (!local) return local;
  Matrix4 world = *local;
  if (!resets) {
    // Skipped after a reset, which makes the local matrix the world matrix. The same happens when
    // no parent prim is found.
    const Prim* parent = stage_.prim(parent_path(prim.path));
    if (parent) {
      auto pw = local_to_world(*parent);
      if (!pw) return pw;
      // The parent stands on the left because the local transform must act on a point first.
      world = multiply(*pw, *local);
    }
  }
  cache_.emplace(prim.path, world);
  return world;
}

}  // namespace zelvik::usd
