/*
 * Finds the ghosts under a sensor point by testing it against the triangles of each mesh. A mesh
 * counts only if its identity is among the rendered entries of the effective setups and its tweaks
 * don't switch it off. A triangle that contains the point must also pass the iris test, after
 * which its interpolated colour gives a brightness; the mesh keeps its highest one. The resulting
 * hits are sorted into a fixed order and returned as bare identities.
 */
#include "gui/picking/ghost_picking.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "core/sim/mesh/half_float.hpp"

namespace zelvik::gui::picking {

namespace {

struct GhostHit {
  std::uint64_t path_id = 0;
  core::GhostKind kind = core::GhostKind::Lens;
  float brightness = 0.0f;
  std::uint64_t position = 0;
};

std::array<float, 2> unpack2(std::uint32_t packed) {
  return {core::half_to_float(std::uint16_t(packed & 0xFFFFu)),
          core::half_to_float(std::uint16_t(packed >> 16))};
}

// Three half floats, lowest 16 bits first; the top 16 bits are ignored.
std::array<float, 3> unpack3(std::uint64_t packed) {
  return {core::half_to_float(std::uint16_t(packed & 0xFFFFu)),
          core::half_to_float(std::uint16_t((packed >> 16) & 0xFFFFu)),
          core::half_to_float(std::uint16_t((packed >> 32) & 0xFFFFu))};
}

// IEEE 754 total order as a signed integer key.
std::int32_t total_order_key(float value) {
  // Negative floats grow in magnitude as their bits grow, so the lower 31 bits are flipped to
  // reverse them: -0.0 becomes -1, just below +0.0 at 0. NaN gets a definite place as well, which
  // keeps the sort's comparison consistent.
  const std::int32_t bits = std::bit_cast<std::int32_t>(value);
  return bits < 0 ? std::int32_t(bits ^ 0x7FFFFFFF) : bits;
}

core::GhostKind mesh_kind(const GhostSelectionMesh& mesh) {
  return mesh.kind == 1 ? core::GhostKind::LensBody : core::GhostKind::Lens;
}

// The index of the first entry with this identity among the list's first `count` entries.
std::optional<std::size_t> setup_index(const std::vector<core::GhostSetup>& list,
                                       std::uint64_t count, std::uint64_t path_id,
                                       core::GhostKind kind) {
  // Entries beyond the render count are not found, so their ghosts cannot be picked.
  const std::size_t n = std::size_t(std::min<std::uint64_t>(count, list.size()));
  for (std::size_t i = 0; i < n; ++i) {
    if (list[i].kind == kind && list[i].path_id == path_id) return i;
  }
  return std::nullopt;
}

// max(0, R, G, B) with NaN channels left out.
float channel_max(float r, float g, float b) {
  float out = 0.0f;
  for (float v : {r, g, b}) {
    if (v > out) out = v;
  }
  return out;
}

}  // namespace

bool ghost_point_passes_iris(const GhostPickTriangle& triangle, const std::array<float, 3>& b,
                             std::uint32_t iris_crossings, const std::optional<core::Iris>& iris) {
  if (!iris || iris_crossings == 0) return true;
  constexpr float kTwoPi = 6.2831855f;
  const std::uint32_t n = std::min<std::uint32_t>(iris_crossings, 3);
  const float rotation = static_cast<float>(iris->rotation);
  const float opening = static_cast<float>(iris->default_opening_radius_mm);
  const float roundness = static_cast<float>(iris->roundness);
  const float sharpness = static_cast<float>(iris->sharpness);
  // At least three blades, which also keeps the sector's divisor above zero.
  const float blades = static_cast<float>(std::max<std::uint32_t>(iris->blade_count, 3));
  const float sector = kTwoPi / blades;
  const float radius = std::max(opening, 1.0f / 8388608.0f);
  const float rho = std::clamp(roundness, 0.0f, 1.0f);
  const float s = std::clamp(sharpness + 0.1f, 0.0f, 1.0f);
  float product = 1.0f;
  for (std::uint32_t k = 0; k < n; ++k) {
    float u = 0.0f, v = 0.0f;
    for (int i = 0; i < 3; ++i) {
      // The crossing is interpolated with the same weights as the point in the triangle.
      const auto p = unpack2(triangle.vertices[i].iris_positions[k]);
      u += b[i] * p[0];
      v += b[i] * p[1];
    }
    const float r = std::sqrt(u * u + v * v);
    float theta = std::atan2(v, u) + rotation * 0.017453292f;
    // Subtracting the floor brings negative angles into one positive turn as well. The next line
    // measures the angle from the middle of its blade sector: with six blades, 70 degrees becomes
    // 10 - 30 = -20.
    theta = theta - std::floor(theta / kTwoPi) * kTwoPi;
    const float phi = theta - std::floor(theta / sector) * sector - sector / 2.0f;
    // Distance inside the iris edge, negative outside. Roundness 1 gives a circle of the opening
    // radius; roundness 0 gives straight blades that touch that circle, so with six blades and
    // radius 10 a corner lies at 10 / cos(30°), about 11.5 mm.
    const float d = radius / (std::cos(phi) * (1.0f - rho) + rho) - r;
    float factor = 0.0f;
    // Rises from 0 at the edge towards 1 inside, faster for a sharper iris. At sharpness 0, s is
    // 0.1 and the exponent is about -d, so a single crossing needs roughly 0.41 mm of clearance to
    // reach 0.2. A crossing outside leaves 0 and blocks the whole product.
    if (d > 0.0f) factor = 2.0f / (1.0f + std::exp(-1000.0f * s * s * s * d)) - 1.0f;
    product *= factor;
  }
  return product >= 0.2f;
}

std::vector<core::GhostIdentity> ghosts_at_view_point(const std::vector<GhostSelectionMesh>& meshes,
                                                      const core::GhostSetups& setups,
                                                      const std::optional<core::Iris>& iris,
                                                      std::array<float, 2> point) {
  // The lowest flag over all meshes, not per mesh; triangles that carry it are also tested at
  // their previous positions below.
  std::optional<std::uint8_t> base_tag;
  for (const GhostSelectionMesh& mesh : meshes) {
    for (const GhostPickTriangle& t : mesh.triangles) {
      if (!base_tag || t.flag < *base_tag) base_tag = t.flag;
    }
  }
  if (!base_tag) return {};

  std::vector<GhostHit> hits;
  for (const GhostSelectionMesh& mesh : meshes) {
    const core::GhostKind kind = mesh_kind(mesh);
    const bool lens = kind == core::GhostKind::Lens;
    const auto& list = lens ? setups.lens_ghosts : setups.lens_body_ghosts;
    const std::uint64_t count =
        lens ? setups.lens_ghost_render_count : setups.body_ghost_render_count;
    const auto index = setup_index(list, count, mesh.path_id, kind);
    if (!index) continue;
    const core::GhostSetup& setup = list[*index];
    float w = 1.0f, wr = 1.0f, wg = 1.0f, wb = 1.0f;
    if (setup.tweaks) {
      if (!setup.tweaks->render) continue;
      w = setup.tweaks->brightness;
      wr = setup.tweaks->red;
      wg = setup.tweaks->green;
      wb = setup.tweaks->blue;
    }
    std::optional<float> brightness;
    const auto test = [&](const GhostPickTriangle& t,
                          const std::array<std::array<float, 2>, 3>& pos, bool second) {
      const float x0 = pos[0][0], y0 = pos[0][1], x1 = pos[1][0], y1 = pos[1][1], x2 = pos[2][0],
                  y2 = pos[2][1];
      const float px = point[0], py = point[1];
      // Twice the signed area. Its sign cancels in the weights, so either winding works; slivers
      // and NaN are turned away.
      const float det = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0);
      if (!(std::abs(det) > 1e-6f)) return;
      // For (0,0), (2,0), (0,2) and the point (0.5, 1), det is 4, b1 = 1/4, b2 = 2/4 and b0 = 1/4.
      const float b1 = ((px - x0) * (y2 - y0) - (py - y0) * (x2 - x0)) / det;
      const float b2 = ((py - y0) * (x1 - x0) - (px - x0) * (y1 - y0)) / det;
      const float b0 = 1.0f - b1 - b2;
      // The small slack keeps a point on a shared edge from slipping between two triangles through
      // rounding.
      if (!(b2 >= -1e-6f) || !(b1 >= -1e-6f) || !(b0 >= -1e-6f)) return;
      if (!ghost_point_passes_iris(t, {b0, b1, b2}, mesh.iris_crossings, iris)) return;
      std::array<std::array<float, 3>, 3> c;
      for (int i = 0; i < 3; ++i)
        c[i] = unpack3(second ? t.vertices[i].previous_color : t.vertices[i].color);
      const float r = (b0 * c[0][0] + b1 * c[1][0] + b2 * c[2][0]) * w * wr;
      const float g = (b0 * c[0][1] + b1 * c[1][1] + b2 * c[2][1]) * w * wg;
      const float bl = (b0 * c[0][2] + b1 * c[1][2] + b2 * c[2][2]) * w * wb;
      const float value = channel_max(r, g, bl);
      // The maximum, not the sum, of overlapping triangles. A value of 0 still sets it, so a black
      // ghost remains a hit.
      brightness = brightness ? std::max(*brightness, value) : value;
    };
    for (const GhostPickTriangle& t : mesh.triangles) {
      test(t, t.positions, false);
      if (t.flag == *base_tag) test(t, t.previous_positions, true);
    }
    if (!brightness) continue;
    // Lens body ghosts rank after the rendered lens ghosts: with 40 of those, body index 2 becomes
    // 42.
    const std::uint64_t position = lens ? *index : *index + setups.lens_ghost_render_count;
    hits.push_back({mesh.path_id, kind, *brightness, position});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const GhostHit& a, const GhostHit& b) {
    const auto ka = total_order_key(a.brightness), kb = total_order_key(b.brightness);
    if (ka != kb) return ka > kb;
    if (a.position != b.position) return a.position < b.position;
    if (a.path_id != b.path_id) return a.path_id < b.path_id;
    return a.kind < b.kind;
  });
  std::vector<core::GhostIdentity> out;
  out.reserve(hits.size());
  for (const GhostHit& h : hits) out.push_back({h.path_id, h.kind});
  return out;
}

}  // namespace zelvik::gui::picking
