/*
 * Samples one row of rays across the first surface, traces each through a given ghost path and
 * turns the reported events into polylines. Rays the tracer ends early are kept and marked as not
 * alive.
 */
#include "gui/widgets/lens/tools/ray_paths.hpp"

#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/tracer/evaluation.hpp"

namespace zelvik::gui::lens::testing {

std::vector<RayPath> trace_ghost_rays(std::span<const core::Element> elements,
                                      const core::GhostPath& path, core::Vec3 light,
                                      float wavelength_nm, int rays_across,
                                      std::array<float, 3> colour) {
  const std::vector<core::TracerSurface> surfaces = core::build_tracer_surfaces(elements);
  std::vector<RayPath> out;
  // One ray would make the divisor rays_across - 1 zero.
  if (surfaces.empty() || rays_across < 2) return out;
  // The iris's axial place and offsets, for its crossing points.
  float iris_z = 0, iris_x = 0, iris_y = 0;
  // The first stop that is not the sensor counts; without one the place and offsets stay 0.
  for (const auto& s : surfaces)
    if (const auto* stop = std::get_if<core::StopSurface>(&s); stop && !stop->is_sensor) {
      iris_z = stop->z_mm;
      iris_x = stop->a;
      iris_y = stop->b;
      break;
    }
  for (int j = 0; j < rays_across; ++j) {
    // Spreads the rays evenly over -1 to 1: with 11 rays, j = 0, 5 and 10 give -1, 0 and 1.
    const float u = -1.0f + 2.0f * static_cast<float>(j) / static_cast<float>(rays_across - 1);
    const auto first = core::sample_first_surface_point(surfaces.front(), u, 0.0f);
    // A miss adds nothing, so the result can be shorter than rays_across.
    if (!first) continue;
    const core::TraceResultRay ray =
        core::trace_ray_through_path({u, 0.0f}, surfaces, path.events, wavelength_nm, light);
    RayPath p;
    p.points.push_back({light.x, light.y, light.z});
    p.points.push_back({first->x, first->y, first->z});
    for (const auto& event : ray.events) {
      // Iris positions are relative to its centre, so the offsets are added; sensor positions are
      // used as reported.
      if (const auto* iris = std::get_if<core::IrisEvent>(&event))
        p.points.push_back({iris->position[0] + iris_x, iris->position[1] + iris_y, iris_z});
      else if (const auto* sensor = std::get_if<core::SensorEvent>(&event))
        p.points.push_back({sensor->position[0], sensor->position[1], sensor->z});
    }
    p.color = colour;
    p.intensity = ray.intensity;
    p.alive = !ray.terminated;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zelvik::gui::lens::testing
