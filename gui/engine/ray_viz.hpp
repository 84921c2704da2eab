#pragma once
// The rays of the selected ghost for the lens cross-section view: a fixed 10 x 10 grid of
// samples on the first surface (or one ray that reaches the sensor), traced along the ghost's
// path at three primaries or one laser wavelength.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/model/ghost_setups.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "gui/editing/ray_viz_settings.hpp"

namespace zelvik::gui {

struct SelectedGhostVizRequest {
  core::GhostKind kind = core::GhostKind::Lens;
  std::uint64_t path_id = 0;
  RayVizSpectrum spectrum = RayVizSpectrum::Laser;
  std::uint16_t wavelength_nm = 650;
  bool draw_dead_rays = false;
  bool show_single_alive_ray = false;
  bool operator==(const SelectedGhostVizRequest&) const = default;
};

struct RayPath {
  std::vector<std::array<float, 3>> points;  // lens space, mm: the light first
  float wavelength_nm = 0.0f;
  std::array<float, 3> color{};
  float intensity = 0.0f;
  bool alive = false;
  bool operator==(const RayPath&) const = default;
};

// The sample points, v outer, u inner.
std::vector<std::array<float, 2>> collect_ghost_rays();

// None when the tracer has no such path, or when a single alive ray was asked for and none of
// the grid's and 300 seeded random points reaches the sensor.
std::optional<std::vector<RayPath>> trace_single_ghost(const core::GhostTracer& tracer,
                                                       std::uint64_t path_id, core::GhostKind kind,
                                                       RayVizSpectrum spectrum, bool draw_dead_rays,
                                                       float wavelength_nm,
                                                       bool show_single_alive_ray);

}  // namespace zelvik::gui
