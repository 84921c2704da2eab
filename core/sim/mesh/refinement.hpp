#pragma once
// Adaptive refinement of a ghost mesh: fine where the ghost's footprint on the sensor needs it,
// coarse elsewhere, and exact along the boundary between blocked and unblocked rays.

#include <cstdint>
#include <span>

#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/mesh/ghost_trace_context.hpp"

namespace zelvik::core {

enum class EdgeVerdict { Split, Undecided, Converged };

// The verdict at wavelength w of one edge in refinement step `step` (0 for the first step);
// `detail` is the smallest detail size on the sensor, millimetres.
EdgeVerdict edge_verdict(const GhostMesh& mesh, const MeshEdge& edge,
                         const GhostTraceContext& context, std::uint64_t w, std::uint64_t step,
                         float detail);

// Judges every edge at every wavelength and marks, converges or kills it.
void judge_mesh_edges(GhostMesh& mesh, const GhostTraceContext& context, std::uint64_t step,
                      float detail);

// Runs up to `steps` refinement steps; on return every vertex is traced at every wavelength.
void refine_ghost_mesh(GhostMesh& mesh, std::uint64_t steps, const GhostTraceContext& context,
                       bool is_lens_body, float detail);

// Up to `passes` passes, each splitting the edges whose image at some wavelength (both ends
// reaching the sensor there) is longer than `longest_mm` and not wholly beyond one side of the
// view; a pass that would take the mesh past `max_triangles` is not made. On return every vertex
// is traced at every wavelength. The steps above split an edge where the map bends, so a smooth
// map keeps its start cells, and a frame-filling ghost's can be larger than the frame.
// With `uneven`, a pass also splits the seen edges whose image is longer than its
// `min_image_edge_mm` and whose ends' light per area on the sensor (each vertex's throughput times
// its live cells' sample area over their image area) differs by more than `light_change` of the
// brighter's, where the brighter end holds at least `share_of_seen_light` of the mean light per
// area of the cells seen at that wavelength. The vertices' light is drawn straight across each
// cell, and where a smooth ghost's light varies that much across a cell it also bends across it:
// the built-in preset's frame-filling ghosts lacked 2-2.5 % of their light so. The faint cells
// far outside a compact ghost's disc hold too little light to count.
struct UnevenSeenEdges {
  float min_image_edge_mm = 0.0f;
  float light_change = 0.0f;
  float share_of_seen_light = 0.0f;
};
void refine_long_seen_edges(GhostMesh& mesh, const GhostTraceContext& context, float longest_mm,
                            std::uint64_t passes, std::uint64_t max_triangles,
                            const UnevenSeenEdges& uneven = {});

// Where a ghost's light is dense: the cells round a focus or a fold, whose image on the sensor
// is small against the part of the sample square they hold. The steps above stop at edges
// shorter than the smallest detail, so such cells stay as coarse as the detail's, and each
// vertex's weight spreads their light over the larger cells beside them (spikes and speckle
// round a focus that should hold it). `refine_dense_cells` splits, pass by pass, the edges at
// least `min_image_edge_mm` long on the sensor of every cell, inside the visible part, whose
// density (sample-square area over image area, the image no smaller than `min_image_area_mm2`)
// reaches at some wavelength that wavelength's threshold: `share_of_peak` of the densest cell's
// density and `times_mean` times the ghost's mean (its whole sample area over its whole image
// area), both taken on the mesh as it comes in. A wavelength whose dense cells hold less than
// `min_light_share` of the ghost's sample area sets no threshold; a ghost whose dense cells cover
// more than `max_image_share` of the visible part at any wavelength (a large rim or caustic, not
// a focus) is left as it is. A pass that would take the mesh past `max_triangles` (about: each
// cell with a split edge becomes up to four) splits nothing and ends it, so no ghost can blow
// up. On return every vertex is traced at every wavelength.
struct DenseCellRefinement {
  std::uint64_t passes = 0;
  float min_image_edge_mm = 0.0f;
  float min_image_area_mm2 = 0.0f;
  float share_of_peak = 0.0f;
  float times_mean = 0.0f;
  float max_image_share = 0.0f;
  float min_light_share = 0.0f;
  std::uint64_t max_triangles = 0;
};
void refine_dense_cells(GhostMesh& mesh, const GhostTraceContext& context,
                        const DenseCellRefinement& limits);

// The boundary pass for wavelength w: adds vertices on the blocked/unblocked boundary, found by
// bisection to within `tolerance` on the sensor, and fills the live part of each boundary
// triangle. The new vertices are traced at w only. With `only` (sensor_weights.hpp) just the
// triangles with a corner it keeps are refined, in the same order: the cells round its vertices
// come out as the whole pass makes them.
void refine_mesh(GhostMesh& mesh, const GhostTraceContext& context, std::uint64_t w,
                 float tolerance, std::span<const std::uint8_t> only = {});

}  // namespace zelvik::core
