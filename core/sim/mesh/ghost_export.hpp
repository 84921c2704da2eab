#pragma once
// Turns one wavelength band of a refined ghost mesh into half-float GPU vertices and indices.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/mesh/ghost_mesh_batch.hpp"
#include "core/sim/mesh/ghost_trace_context.hpp"
#include "core/sim/tracer/band_weights.hpp"

namespace zelvik::core {

// The band between samples k - 1 and k. Sensor operations and neighbour weights must have run
// for both samples. Only neighbour weight lists are reordered; the mesh is otherwise unchanged
// apart from every vertex it draws at k getting at least k + 1 slots. An outline vertex the
// refinement made at k on a cell side it also cut at k - 1 from the same lit end takes that
// one's ray at k - 1, so the outline moves with the band; any other triangle whose corners all
// reach the sensor at one end only is drawn with that end's light alone, so that each end's
// light lies inside its own outline. The colours are multiplied by
// `colour_scale` (the draw divides it out again) and held within the binary16 range. Each end's
// light is its share of both ends' rays with the band's factors (band_end_light); without
// factors each end keeps its own ray's light, for bands split so finely that the ghost's image
// changes little across them.
GhostMeshBatch export_ghost_mesh(GhostMesh& mesh, std::span<const std::array<float, 3>> xyz_weights,
                                 std::uint64_t k, const GhostTraceContext& context,
                                 float colour_scale = 1.0f,
                                 std::optional<BandEndFactors> factors = BandEndFactors{});

// Which triangles of the mesh a band's export keeps: those whose entry in `triangles` equals
// `keep`, the triangles past its end counting as 0 (those a sample's outline refinement added
// after it was made); its vertices are only those its kept triangles use.
struct ExportTriangles {
  std::span<const std::uint8_t> triangles;
  std::uint8_t keep = 1;
};

// The band from sample `previous` (before k) to sample k, of the triangles `only` keeps: a band
// whose parts are drawn for some of the mesh's triangles and whole for the others.
GhostMeshBatch export_ghost_mesh(GhostMesh& mesh, std::span<const std::array<float, 3>> xyz_weights,
                                 std::uint64_t previous, std::uint64_t k,
                                 const GhostTraceContext& context, float colour_scale,
                                 std::optional<BandEndFactors> factors,
                                 const ExportTriangles& only);

// Sets the fourth half of each vertex's colours to the area its triangles' corners hold there
// across the band, for the draw's gains (ghost_draw.glsl): the draw blends a vertex's light per
// area straight from one end's to the other's while the triangles' corners move straight, so
// the light it draws over the band is each end's only where the area stays the same. The area
// a(t) = (1 - t)² A + 2 t (1 - t) B + t² C of a third of the vertex's triangles at fraction t of
// the band is kept as A / B in `previous_color` and C / B in `color`; a vertex with a triangle
// that turns over within the band, or whose area somewhere in the band can exceed 1.5 times
// that at an end (round a focus), keeps 0 in both, which the draw reads as its light as it is.
void set_sweep_areas(GhostMeshBatch& batch);

// The slot's weight, replaced by the neighbours' low median when it strays more than half of it.
float guarded_weight(AccumulatorSlot& slot);

// Where the vertex's ray would meet the sensor at sample k - 1 when it only reaches it at k,
// found from rays at neighbouring wavelengths.
std::array<float, 2> estimate_previous_position(const GhostTraceContext& context,
                                                std::array<float, 2> sample,
                                                std::array<float, 2> position_k, std::uint64_t k);

}  // namespace zelvik::core
