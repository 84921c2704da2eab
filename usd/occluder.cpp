/*
 * Builds the world-space triangles, in metres, of the meshes that act as occluders, and decides
 * whether they may change over time. read_occluder_mesh runs two queries at the same time code:
 * one for geometry, which build_occluder_mesh checks and triangulates mesh by mesh, and one for
 * variance, which occluder_geometry_varies compares with the first. Bad data in one visible mesh
 * fails the whole build, while doubt about variance only marks the result as varying. Polygons are
 * cut by ear clipping in a 2D projection.
 */
#include "usd/occluder.hpp"

#include <fmt/format.h>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace zelvik::usd::scene {
namespace {

template <class T>
const T* value_of(const PrimRecord& record, const char* key) {
  auto it = record.fields.find(key);
  if (it == record.fields.end() || !it->second.value) return nullptr;
  return std::get_if<T>(&*it->second.value);
}

struct Point2 {
  double x, y;
};

// Twice the signed area of triangle a, b, c: positive when counter-clockwise, zero when collinear.
// For (0,0), (1,0), (0,1) it is 1.
double cross(Point2 a, Point2 b, Point2 c) {
  return (c.y - a.y) * (b.x - a.x) - (c.x - a.x) * (b.y - a.y);
}

// Validates one mesh and returns its triangles, or a message to which build_occluder_mesh adds the
// prim path.
std::expected<std::vector<OccluderTriangle>, std::string> mesh_triangles(const PrimRecord& record,
                                                                         double meters_per_unit) {
  auto fail = [](const char* message) { return std::unexpected(std::string(message)); };
  const auto* visibility = value_of<field::Token>(record, "visibility");
  if (!visibility || (visibility->text != "invisible" && visibility->text != "inherited"))
    return fail("cannot compute occluder visibility");
  // Tested before the geometry, so a hidden mesh with missing or broken arrays contributes nothing
  // and does not fail the build.
  if (visibility->text == "invisible") return std::vector<OccluderTriangle>{};
  const auto* points = value_of<field::Points>(record, "points");
  if (!points) return fail("missing mesh points");
  const auto* counts = value_of<field::Integers>(record, "counts");
  if (!counts) return fail("missing face counts");
  const auto* indices = value_of<field::Integers>(record, "indices");
  if (!indices) return fail("missing face indices");
  const auto* transform = value_of<field::Matrix4>(record, "transform");
  if (!transform) return fail("missing mesh transform");
  const auto& m = transform->value;
  for (double v : m)
    if (!std::isfinite(v)) return fail("invalid affine mesh transform");
  // The last row must be 0, 0, 0, 1 within 1e-9, because the point transform below uses only the
  // first three rows and does not divide by w.
  if (std::fabs(m[12]) > 1e-9 || std::fabs(m[13]) > 1e-9 || std::fabs(m[14]) > 1e-9 ||
      std::fabs(m[15] - 1.0) > 1e-9)
    return fail("invalid affine mesh transform");

  static const std::vector<std::int64_t> kNoHoles;
  const std::vector<std::int64_t>* holes = &kNoHoles;
  // Holes are optional, but only a field with neither value nor error means none. A missing
  // result, a failed read or a wrong kind is an error, since ignoring it would fill the holes in.
  if (auto it = record.fields.find("holes"); it == record.fields.end()) {
    return fail("invalid hole indices");
  } else if (it->second.value) {
    const auto* h = std::get_if<field::Integers>(&*it->second.value);
    if (!h) return fail("invalid hole indices");
    holes = &h->values;
  } else if (it->second.error) {
    return fail("invalid hole indices");
  }
  const std::size_t face_count = counts->values.size();
  std::vector<bool> is_hole(face_count, false);
  for (std::int64_t h : *holes) {
    if (h < 0 || static_cast<std::uint64_t>(h) >= face_count)
      return fail("hole index out of range");
    is_hole[static_cast<std::size_t>(h)] = true;
  }

  // Every point once, however many faces share it.
  std::vector<Point3> world(points->values.size());
  // The unit scale is applied after the translation. With an identity rotation, m[3] = 50 and 0.01
  // metres per unit, x = 100 becomes (100 + 50) * 0.01 = 1.5. Points that no face uses are checked
  // too.
  for (std::size_t i = 0; i < world.size(); ++i) {
    const auto& p = points->values[i];
    for (int r = 0; r < 3; ++r) {
      const double v =
          (m[4 * r] * p[0] + m[4 * r + 1] * p[1] + m[4 * r + 2] * p[2] + m[4 * r + 3]) *
          meters_per_unit;
      if (!std::isfinite(v)) return fail("nonfinite mesh points");
      world[i][r] = v;
    }
  }

  std::vector<OccluderTriangle> out;
  const auto& idx = indices->values;
  std::size_t offset = 0;
  std::vector<Point3> face;
  for (std::size_t f = 0; f < face_count; ++f) {
    const std::int64_t n64 = counts->values[f];
    if (n64 < 0) return fail("negative face count");
    const auto n = static_cast<std::uint64_t>(n64);
    // offset never exceeds idx.size(), so the subtraction cannot wrap; comparing n with offset + n
    // instead could overflow for a huge count.
    if (n > idx.size() - offset) return fail("invalid face counts");
    face.clear();
    for (std::size_t k = 0; k < n; ++k) {
      const std::int64_t v = idx[offset + k];
      if (v < 0 || static_cast<std::uint64_t>(v) >= world.size())
        return fail("vertex index out of range");
      face.push_back(world[static_cast<std::size_t>(v)]);
    }
    offset += n;
    // A hole is skipped only after its indices were checked and consumed; otherwise the next face
    // would start at the wrong offset. Holes may have fewer than three vertices.
    if (is_hole[f]) continue;
    if (n < 3) return fail("face has fewer than three vertices");
    // Triangles are passed through as they are, even with zero area, while a larger face whose
    // normal is zero yields no triangles.
    if (n == 3) {
      out.push_back({{face[0], face[1], face[2]}});
      continue;
    }
    auto tris = triangulate_face(face);
    if (!tris) return fail("cannot triangulate polygon");
    for (const auto& t : *tris) out.push_back({{face[t[0]], face[t[1]], face[t[2]]}});
  }
  // The counts must use up the index array exactly: counts 3 and 4 need 7 indices, and an eighth
  // is an error.
  if (offset != idx.size()) return fail("unused face indices");
  return out;
}

}  // namespace

// The keys are those mesh_triangles looks up; changing one here alone makes visible meshes fail.
SceneQuery occluder_query(bool untagged_occluders) {
  SceneQuery q;
  q.root = "/";
  q.selector = {selector::InheritedFlag{"zelvik:occluder", untagged_occluders}};
  q.result_bound = 100000;
  q.fields = {
      query_field_from_attribute("points", "points", "points"),
      query_field_from_attribute("counts", "faceVertexCounts", "integers"),
      query_field_from_attribute("indices", "faceVertexIndices", "integers"),
      query_field_from_attribute("holes", "holeIndices", "integers"),
      query_field_from_operation("transform", "world_transform", "matrix4"),
      query_field_from_operation("visibility", "visibility", "token"),
  };
  return q;
}

namespace {
// Pairs of result key and watched attribute. The variance query and its evaluation both walk this
// table, so an attribute added here is asked for and tested.
constexpr const char* kVarianceAttributes[][2] = {
    {"points_vary", "points"},
    {"counts_vary", "faceVertexCounts"},
    {"indices_vary", "faceVertexIndices"},
    {"holes_vary", "holeIndices"},
};
}  // namespace

// Selects meshes whatever their occluder flag, so that one outside the current selection can still
// report a varying flag.
SceneQuery occluder_variance_query() {
  SceneQuery q;
  q.root = "/";
  q.selector = {selector::TypeName{"Mesh"}};
  q.result_bound = 100000;
  q.fields.push_back({"placement_varies", "time_varying", "", "bool"});
  q.fields.push_back({"flag_varies", "time_varying", "zelvik:occluder", "bool"});
  for (const auto& [key, attribute] : kVarianceAttributes)
    q.fields.push_back({key, "time_varying", attribute, "bool"});
  return q;
}

// Returns false only when every selected mesh is proven constant; anything unknown counts as
// varying.
bool occluder_geometry_varies(const QueryResult& occluders, const QueryResult& variance) {
  // The two queries are separate reads. If the reader or revision differs, their records may
  // describe different scenes and cannot be compared.
  if (variance.reader_id != occluders.reader_id || variance.revision != occluders.revision)
    return true;
  std::unordered_set<std::string_view> selected;
  for (const auto& record : occluders.records)
    if (record.type_name == "Mesh") selected.insert(record.path);
  const auto varies = [](const PrimRecord& record, const char* key) {
    const auto* flag = value_of<field::Bool>(record, key);
    return !flag || flag->value;
  };
  std::size_t seen = 0;
  for (const auto& record : variance.records) {
    // Tested before the selection filter: a mesh that is no occluder now may become one at another
    // time.
    if (varies(record, "flag_varies")) return true;
    if (!selected.contains(record.path)) continue;
    ++seen;
    if (varies(record, "placement_varies")) return true;
    for (const auto& entry : kVarianceAttributes)
      if (varies(record, entry[0])) return true;
  }
  // A selected mesh without a variance record has not been proven constant.
  return seen != selected.size();
}

// Returns corner indices into p, n - 2 triangles with the winding of the polygon. A zero normal
// gives an empty list, which is a success; nullopt means that no ear could be cut.
std::optional<std::vector<std::array<std::size_t, 3>>> triangulate_polygon(
    std::span<const Point3> p) {
  const std::size_t n = p.size();
  double normal[3] = {0, 0, 0};
  for (std::size_t i = 0; i < n; ++i) {
    const Point3& a = p[i];
    const Point3& b = p[(i + 1) % n];
    normal[0] += (a[1] - b[1]) * (a[2] + b[2]);
    normal[1] += (a[2] - b[2]) * (a[0] + b[0]);
    normal[2] += (a[0] - b[0]) * (a[1] + b[1]);
  }
  const double ax = std::fabs(normal[0]), ay = std::fabs(normal[1]), az = std::fabs(normal[2]);
  // Drops the axis with the largest normal component, which keeps the projected area largest. A
  // normal of (1, -5, 2) drops y and leaves u = z, v = x; this cyclic order makes a positive
  // normal[d] counter-clockwise in the projection.
  const int d = az >= std::fmax(ax, ay) ? 2 : (ax <= ay ? 1 : 0);
  std::vector<std::array<std::size_t, 3>> out;
  // For finite points this also catches fewer than three corners, whose terms cancel, before n - 2
  // could wrap.
  if (normal[d] == 0.0) return out;
  const int u = (d + 1) % 3, v = (d + 2) % 3;
  std::vector<Point2> q(n);
  for (std::size_t k = 0; k < n; ++k) q[k] = {p[k][u] - p[0][u], p[k][v] - p[0][v]};
  // A NaN sign fails every test below.
  const double s =
      normal[d] > 0 ? 1.0 : (normal[d] < 0 ? -1.0 : std::numeric_limits<double>::quiet_NaN());

  std::vector<std::size_t> remaining(n);
  for (std::size_t k = 0; k < n; ++k) remaining[k] = k;
  out.reserve(n - 2);
  while (remaining.size() > 3) {
    const std::size_t k = remaining.size();
    bool clipped = false;
    for (std::size_t m = 0; m < k; ++m) {
      const std::size_t ia = remaining[(m + k - 1) % k], ib = remaining[m],
                        ic = remaining[(m + 1) % k];
      const Point2 a = q[ia], b = q[ib], c = q[ic];
      // s makes convex corners positive for either winding; reflex and collinear corners are
      // passed over.
      if (!(cross(a, b, c) * s > 0)) continue;
      bool blocked = false;
      // A corner on the edge of the ear blocks it as well, and so does a repeated corner at the
      // same position.
      for (std::size_t j = 0; j < k && !blocked; ++j) {
        const std::size_t ip = remaining[j];
        if (ip == ia || ip == ib || ip == ic) continue;
        const Point2 pt = q[ip];
        blocked = cross(a, b, pt) * s >= 0 && cross(b, c, pt) * s >= 0 && cross(c, a, pt) * s >= 0;
      }
      if (blocked) continue;
      // For a convex quad, the first ear is {3, 0, 1} and the rest {1, 2, 3}.
      out.push_back({ia, ib, ic});
      remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(m));
      clipped = true;
      break;
    }
    if (!clipped) return std::nullopt;
  }
  out.push_back({remaining[0], remaining[1], remaining[2]});
  return out;
}

// Tries the face as given, then once more without consecutive repeated corners, including a last
// one equal to the first. Repeats can block every ear: the square A, B, B, C, D fails at first,
// then keeps corners 0, 1, 3, 4.
std::optional<std::vector<std::array<std::size_t, 3>>> triangulate_face(std::span<const Point3> p) {
  if (auto exact = triangulate_polygon(p)) return exact;
  std::vector<std::size_t> kept;
  for (std::size_t k = 0; k < p.size(); ++k)
    if (kept.empty() || p[k] != p[kept.back()]) kept.push_back(k);
  while (kept.size() > 1 && p[kept.back()] == p[kept.front()]) kept.pop_back();
  // Nothing was removed, so a second attempt would fail in the same way.
  if (kept.size() == p.size()) return std::nullopt;
  std::vector<std::array<std::size_t, 3>> out;
  if (kept.size() < 3) return out;
  if (kept.size() == 3) {
    out.push_back({kept[0], kept[1], kept[2]});
    return out;
  }
  std::vector<Point3> reduced;
  for (std::size_t k : kept) reduced.push_back(p[k]);
  auto tris = triangulate_polygon(reduced);
  if (!tris) return std::nullopt;
  // Maps back to the corners of the original face: with kept 0, 1, 3, 4, the triangle {1, 2, 3}
  // becomes {1, 3, 4}.
  for (auto& t : *tris) out.push_back({kept[t[0]], kept[t[1]], kept[t[2]]});
  return out;
}

// Triangles follow record order, and records of other types are ignored. The unit scale must be
// finite and positive, even when there are no meshes.
std::expected<std::vector<OccluderTriangle>, SceneError> build_occluder_mesh(
    const QueryResult& result) {
  const double mpu = result.stage.meters_per_unit;
  if (!std::isfinite(mpu) || !(mpu > 0.0))
    return std::unexpected(SceneError::invalid_data("invalid geometry metersPerUnit"));
  std::vector<OccluderTriangle> triangles;
  for (const auto& record : result.records) {
    if (record.type_name != "Mesh") continue;
    auto mesh = mesh_triangles(record, mpu);
    if (!mesh)
      return std::unexpected(
          SceneError::invalid_data(fmt::format("{}: {}", record.path, mesh.error())));
    triangles.insert(triangles.end(), mesh->begin(), mesh->end());
  }
  return triangles;
}

std::expected<OccluderMesh, SceneError> read_occluder_mesh(SceneReader& reader,
                                                           bool untagged_occluders,
                                                           std::optional<double> time) {
  auto result = query_scene_at_time(reader, occluder_query(untagged_occluders), time);
  if (!result) return std::unexpected(result.error());
  auto triangles = build_occluder_mesh(*result);
  if (!triangles) return std::unexpected(triangles.error());
  // Only the occluder read decides success; without a variance answer the mesh counts as animated.
  auto variance = query_scene_at_time(reader, occluder_variance_query(), time);
  const bool varies = !variance || occluder_geometry_varies(*result, *variance);
  return OccluderMesh{std::move(*triangles), result->time, result->reader_id, result->revision,
                      varies};
}

}  // namespace zelvik::usd::scene
