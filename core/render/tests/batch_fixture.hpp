#pragma once
// Hand-made ghost geometry for the draw tests.

#include <array>
#include <cstdint>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/sim/mesh/ghost_mesh_batch.hpp"
#include "core/sim/mesh/half_float.hpp"

namespace zelvik::core::test {

// A vertex at sensor (x, y) millimetres at both ends of its band, with XYZ colour `xyz`.
inline GhostVertex ghost_vertex(float x, float y, std::array<float, 3> xyz = {1.0f, 1.0f, 1.0f}) {
  GhostVertex v;
  v.position = pack_half2(x, y);
  v.previous_position = v.position;
  v.color = pack_half3(xyz[0], xyz[1], xyz[2]);
  v.previous_color = v.color;
  return v;
}

// Appends a triangle of three new vertices as its own ghost (or to the last ghost with
// `same_ghost`).
inline void add_triangle(GhostMeshBatch& batch, std::array<std::array<float, 2>, 3> corners,
                         std::uint64_t path_id, std::uint8_t kind = 0, bool same_ghost = false,
                         std::array<float, 3> xyz = {1.0f, 1.0f, 1.0f}) {
  const auto base = static_cast<std::uint32_t>(batch.vertices.size());
  for (const auto& c : corners) batch.vertices.push_back(ghost_vertex(c[0], c[1], xyz));
  const auto first = static_cast<std::uint32_t>(batch.indices.size());
  batch.indices.insert(batch.indices.end(), {base, base + 1, base + 2});
  if (same_ghost && !batch.draw_ranges.empty()) {
    batch.draw_ranges.back().index_count += 3;
    return;
  }
  GhostDrawRange range;
  range.path_id = path_id;
  range.kind = kind;
  range.first_index = first;
  range.index_count = 3;
  batch.draw_ranges.push_back(range);
}

inline GhostSetups setups_of(std::vector<GhostSetup> lens, std::vector<GhostSetup> body = {}) {
  GhostSetups s;
  s.lens_ghost_render_count = lens.size();
  s.body_ghost_render_count = body.size();
  s.lens_ghosts = std::move(lens);
  s.lens_body_ghosts = std::move(body);
  return s;
}

}  // namespace zelvik::core::test
