#pragma once
// Marking and splitting edges of a ghost mesh without T-junctions.

#include "core/sim/mesh/ghost_mesh.hpp"

namespace zelvik::core {

// Whether an edge takes part in the current split: marked and not converged.
inline bool marked_for_split(const MeshEdge& edge) {
  return edge.split_now && !edge.converged;
}

// Marks every non-converged edge of the triangles within four neighbour steps of a triangle whose
// edge separates a blocked from an unblocked ray (at the first wavelength where one does).
void propagate_boundary_marks(GhostMesh& mesh, std::uint64_t wavelength_count);

// Repeats passes until nothing changes: a triangle with exactly two marked edges gets its third
// marked unless that one is converged.
void close_edge_marks(GhostMesh& mesh);

// Splits every triangle with a marked edge at the midpoints of its marked edges, keeping the
// winding, then drops the edge records that no triangle uses any more.
void subdivide_marked_triangles(GhostMesh& mesh);

// True when some edge is marked for splitting.
bool any_edge_marked(const GhostMesh& mesh);

}  // namespace zelvik::core
