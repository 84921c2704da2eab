#pragma once
// The GPU geometry of traced ghosts: half-float vertices, triangle-list indices and one draw
// range per ghost.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zelvik::core {

// One vertex of the ghost draw's vertex buffer (stride 48). Packed fields hold binary16 values,
// the first one lowest; the buffer is uploaded as it is, so the host must be little-endian.
struct GhostVertex {
  std::uint32_t position = 0;                   // sensor (x, y) at the band's upper sample k
  std::uint32_t previous_position = 0;          // sensor (x, y) at k - 1, traced or estimated
  std::uint64_t color = 0;                      // XYZ at k, then its sweep area C / B
  std::uint64_t previous_color = 0;             // XYZ at k - 1, then its sweep area A / B
  std::uint32_t iris_positions[3] = {0, 0, 0};  // first three iris crossings, millimetres
  std::uint32_t entrance_uv = 0;                // aperture coordinates on the first surface
  std::uint32_t barrel_uv = 0;                  // texture coordinates of the first barrel hit
  std::uint16_t barrel_edge_distance = 0;
  std::uint8_t band = 0;  // k, lowest 8 bits
  std::uint8_t reserved = 0;
};
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(GhostVertex) == 48);
static_assert(offsetof(GhostVertex, previous_position) == 4);
static_assert(offsetof(GhostVertex, color) == 8);
static_assert(offsetof(GhostVertex, previous_color) == 16);
static_assert(offsetof(GhostVertex, iris_positions) == 24);
static_assert(offsetof(GhostVertex, entrance_uv) == 36);
static_assert(offsetof(GhostVertex, barrel_uv) == 40);
static_assert(offsetof(GhostVertex, barrel_edge_distance) == 44);
static_assert(offsetof(GhostVertex, band) == 46);

struct GhostDrawRange {
  std::optional<std::uint64_t> barrel_surface;
  std::uint64_t path_id = 0;
  std::uint32_t iris_crossings = 0;  // capped at 3
  float barrel_texture_strength = 0.0f;
  float barrel_edge_fade = 0.1f;
  std::uint32_t first_index = 0;
  std::uint32_t index_count = 0;
  std::uint8_t kind = 0;      // 0 lens ghost, 1 lens-body ghost
  float colour_scale = 1.0f;  // the factor in its vertices' colours, which the draw divides out
  // Whether its cells round a focus were refined below a pixel: its triangles a few pixels
  // across at most are drawn by area.
  bool small_by_area = false;
  // The rays its trace took: with its triangles, what the next trace of the ghost will cost.
  std::uint64_t traced_rays = 0;
  bool operator==(const GhostDrawRange&) const = default;
};

struct GhostMeshBatch {
  std::optional<std::uint64_t> barrel_surface;  // the first present one among appended meshes
  std::vector<GhostVertex> vertices;
  std::vector<std::uint32_t> indices;  // three per triangle
  std::vector<GhostDrawRange> draw_ranges;
};

// Appends `mesh` to `batch`, moving its indices and draw ranges behind what the batch holds.
// A batch whose vertices or indices would not be addressable with 32 bits fails with
// MeshLimitError and is left unchanged.
void append_ghost_mesh(GhostMeshBatch& batch, GhostMeshBatch&& mesh);

// Fails with MeshLimitError when `mesh` put behind `vertices` vertices and `indices` indices
// would not be addressable with 32 bits.
void check_ghost_mesh_room(std::uint64_t vertices, std::uint64_t indices,
                           const GhostMeshBatch& mesh);

// Copies `mesh`'s vertices and indices into the batch's lists, already large enough, from
// `first_vertex` and `first_index` on, its indices moved behind the vertices before it; its draw
// ranges are the caller's. Meshes copied into parts of the lists that do not overlap may be
// copied side by side.
void copy_ghost_mesh_into(GhostMeshBatch& batch, const GhostMeshBatch& mesh,
                          std::uint64_t first_vertex, std::uint64_t first_index);

// Empties the lists, keeping their storage.
void clear_ghost_mesh_batch(GhostMeshBatch& batch);

}  // namespace zelvik::core
