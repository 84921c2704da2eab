#pragma once
// Per-wavelength sensor data of mesh vertices: the deltas to live neighbours, the least-squares
// magnification from the sample square to the sensor, and the resulting sensor weight.
// At one wavelength they run in the order accumulate, geometry, neighbour weights.

#include <cstdint>
#include <optional>
#include <span>

#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/mesh/ghost_trace_context.hpp"

namespace zelvik::core {

// The unit normal of the first face at point p, or none where a cylinder's normal degenerates.
std::optional<Vec3> first_surface_normal(const LensFaceSurface& face, Vec3 p);

// The vertices a pass at one sample is limited to: those whose entry is nonzero, the vertices
// past its end counting as 0; empty: every vertex. A limited pass leaves the other vertices'
// slots at that sample as they were, and gives the vertices it keeps exactly what the whole pass
// gives them (their edges and cells in the same order), for a sample at which only the cells
// round a part of the mesh are traced.
using VertexSubset = std::span<const std::uint8_t>;

// Clears slot w of every vertex that has one or reaches the sensor at w (which gets slots up to
// w) and fills its delta lists from the live edges.
void sensor_mesh_accumulate(GhostMesh& mesh, std::uint64_t w, VertexSubset only = {});

// Jacobian determinant and weight of slot w of every alive vertex with at least two deltas.
void sensor_mesh_geometry(std::span<MeshVertex> vertices, const GhostTraceContext& context,
                          std::uint64_t w, VertexSubset only = {});

// Replaces the weight of slot w of every vertex that has live cells round it (triangles whose
// corners all reach the sensor at w) by the incidence cosine times the cells' area in the sample
// square over their area on the sensor, the latter no smaller than `min_image_area_mm2`. The light
// of a patch then lands on the patch's own image: where the map folds into a rim or a focus the
// weight grows as the image shrinks, where a point estimate of the magnification would divide
// by a determinant near zero. Vertices without a live cell keep the point estimate.
void sensor_cell_weights(GhostMesh& mesh, std::uint64_t w, float min_image_area_mm2,
                         VertexSubset only = {});

// The brightest light (ray intensity times the weight sensor_cell_weights gives) of any vertex
// with live cells round it, over the first `wavelengths` samples; 0 for a mesh that no live cell
// reaches. Leaves the vertices as they are.
double peak_cell_light(const GhostMesh& mesh, const GhostTraceContext& context,
                       std::uint64_t wavelengths, float min_image_area_mm2);

// Fills the neighbour weight lists of slot w from the live edges.
void gather_neighbour_weights(GhostMesh& mesh, std::uint64_t w);

}  // namespace zelvik::core
