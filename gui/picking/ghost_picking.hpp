#pragma once
// Which traced ghosts cover a point of the flare view, brightest first: a triangle test on the
// sensor plane, a soft test of the iris at the same point, and a brightness estimate from the
// vertex colours and the ghost's tweaks. Runs on the CPU over the pick meshes of the last trace.

#include <array>
#include <optional>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/model/lens_system.hpp"
#include "gui/editing/ghost_selection.hpp"

namespace zelvik::gui::picking {

// True when the iris lets the point with barycentric weights `b` (of vertices 0, 1, 2) through.
// The crossings are the tracer's iris-plane points, in millimetres like the opening radius.
bool ghost_point_passes_iris(const GhostPickTriangle& triangle, const std::array<float, 3>& b,
                             std::uint32_t iris_crossings, const std::optional<core::Iris>& iris);

// The ghosts covering `point` (sensor millimetres), ordered by brightness, then by their place
// in the effective lists, then by path id and kind.
std::vector<core::GhostIdentity> ghosts_at_view_point(const std::vector<GhostSelectionMesh>& meshes,
                                                      const core::GhostSetups& effective_setups,
                                                      const std::optional<core::Iris>& iris,
                                                      std::array<float, 2> point);

}  // namespace zelvik::gui::picking
