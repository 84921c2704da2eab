/*
 * Packs a tracer's surfaces, ghost paths, wavelengths and light into flat records for the GPU.
 * prepare_gpu_trace_scene first makes sure that the lists exist and the light can be placed, then
 * converts the surfaces in their own order, so that the surface index in a path event also finds
 * the packed record. The events of all paths share one array, and a range per path says which part
 * of it belongs to that path.
 */
#include "core/sim/tracer/gpu_trace_scene.hpp"

#include <algorithm>
#include <limits>

#include "core/sim/fatal.hpp"
#include "core/sim/optics/spectral.hpp"
#include "core/sim/overload.hpp"
#include "core/sim/tracer/pinhole.hpp"

namespace zelvik::core {

namespace {

std::uint32_t code(GpuSurfaceKind kind) {
  return static_cast<std::uint32_t>(kind);
}

// Counts and offsets are 32-bit in the records; a list too long for that ends in fatal instead of
// wrapping to a wrong offset.
std::uint32_t checked_u32(std::size_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    fatal("Invariant violation: GPU trace scene list too long");
  }
  return static_cast<std::uint32_t>(value);
}

// Appends to whatever the events list already holds. Paths of 3 and 2 events added to an empty
// list get the ranges (0, 3) and (3, 2), and the next call starts at 5. A path without events
// still gets a range, which keeps path id and range index equal.
void append_paths(const std::vector<GhostPath>& paths, const std::vector<TracerSurface>& surfaces,
                  std::vector<GpuPathEvent>& events, std::vector<GpuPathRange>& ranges) {
  for (const GhostPath& path : paths) {
    GpuPathRange range;
    // Taken before the path's events are pushed, while the size is still the index of the first
    // one.
    range.first_event = checked_u32(events.size());
    range.event_count = checked_u32(path.events.size());
    for (const PathEvent& e : path.events) events.push_back(gpu_path_event(e, surfaces));
    ranges.push_back(range);
  }
}

}  // namespace

GpuSurface gpu_surface(const TracerSurface& surface) {
  GpuSurface out;
  // The meaning of the p slots depends on the kind, so any change here must be matched by the
  // reader of the records. Slots that a kind does not write stay zero.
  std::visit(Overload{
                 [&](const LensFaceSurface& f) {
                   out.p0[0] = f.offset_x_mm;
                   out.p0[1] = f.offset_y_mm;
                   out.p0[2] = f.z_mm;
                   out.p0[3] = f.radius_mm;
                   switch (f.shape) {
                     case SurfaceShape::Spherical:
                       out.kind = code(GpuSurfaceKind::Spherical);
                       out.p1[0] = f.aperture_radius_mm;
                       break;
                     case SurfaceShape::Cylindrical:
                       out.kind = code(GpuSurfaceKind::Cylindrical);
                       out.p1[0] = f.aperture_radius_mm;
                       out.p1[1] = f.axis_deg;
                       break;
                     case SurfaceShape::Flat:
                       // The extent of a flat face is its radius, already in p0[3];
                       // intersect_flat_surface likewise takes radius_mm as the aperture.
                       out.kind = code(GpuSurfaceKind::Flat);
                       break;
                     case SurfaceShape::Barrel:
                       // The reset also drops the p0 values written above, so the record is a
                       // plain None and not a half-filled face.
                       out = GpuSurface{};  // not a lens face shape
                       break;
                   }
                 },
                 [&](const BarrelSurface& b) {
                   out.kind = code(GpuSurfaceKind::Barrel);
                   out.p0[0] = b.offset_x_mm;
                   out.p0[1] = b.offset_y_mm;
                   out.p0[2] = b.z_mm;
                   out.p0[3] = b.radius_mm;
                   out.p1[0] = b.forward_ext_mm;
                   out.p1[1] = b.backward_ext_mm;
                   out.p2[0] = b.base_reflectance;
                   out.p2[1] = b.fresnel_strength;
                   out.p2[2] = b.absorbance;
                   if (b.bump) {
                     // A bump of 5 octaves is packed as 2; without a bump the count stays 0.
                     out.octaves = std::min<std::uint32_t>(b.bump->octaves, 2);
                     out.p1[2] = b.bump->scale_x;
                     out.p1[3] = b.bump->scale_y;
                     out.p2[3] = b.bump->strength;
                   }
                   // A missing mapping is packed as scale 1, not as the record's default of zero.
                   out.p3[0] = b.texture_mapping ? b.texture_mapping->scale_x : 1.0f;
                   out.p3[1] = b.texture_mapping ? b.texture_mapping->scale_y : 1.0f;
                   out.p3[2] = b.texture_strength;
                   out.p3[3] = b.edge_fade;
                 },
                 [&](const StopSurface& s) {
                   out.kind = code(s.is_sensor ? GpuSurfaceKind::Sensor : GpuSurfaceKind::Iris);
                   out.p0[0] = s.z_mm;
                   out.p0[1] = s.a;
                   out.p0[2] = s.b;
                 },
             },
             surface);
  return out;
}

GpuMedium gpu_medium(const TracerMedium& medium) {
  GpuMedium out;
  if (const auto* c = std::get_if<ConstantMedium>(&medium)) {
    out.kind = 0;
    out.b[0] = c->index;
    return out;
  }
  const auto& s = std::get<SellmeierMedium>(medium);
  out.kind = 1;
  out.b[0] = s.b1;
  out.b[1] = s.b2;
  out.b[2] = s.b3;
  out.c[0] = s.c1;
  out.c[1] = s.c2;
  out.c[2] = s.c3;
  return out;
}

GpuPathEvent gpu_path_event(const PathEvent& event, const std::vector<TracerSurface>& surfaces) {
  GpuPathEvent out;
  out.surface_index = static_cast<std::uint32_t>(event.surface_index);  // low 32 bits
  out.kind = static_cast<std::uint32_t>(event.kind);
  out.medium_in = gpu_medium(event.medium_in);
  out.medium_out = gpu_medium(event.medium_out);
  // The full-width index is tested here, not the shortened one in the record. An index out of
  // range, a surface that is no lens face, or a face without coating leaves both coating fields at
  // 0.
  if (event.surface_index < surfaces.size()) {
    const auto* face = std::get_if<LensFaceSurface>(&surfaces[event.surface_index]);
    if (face != nullptr && face->coating) {
      out.coating_thickness_nm = face->coating->thickness_nm;
      out.coating_refractive_index = face->coating->refractive_index;
    }
  }
  return out;
}

std::expected<GpuTraceScene, std::string> prepare_gpu_trace_scene(const GhostTracer& tracer) {
  // Has to come before light_position, which may fit a pinhole model and then calls fatal if the
  // surfaces are absent. Absent settings are not reported here: tracer_settings treats them as
  // fatal.
  if (!tracer.surfaces || !tracer.lens_paths || !tracer.lens_body_paths) {
    return std::unexpected(kSceneUnavailable);
  }
  const RenderSettings& settings = tracer_settings(tracer);
  const SpectralSamples samples = spectral_color_weights(settings.simulation.wavelength_count);
  const auto light = light_position(tracer);
  if (!light) return std::unexpected(light.error());

  GpuTraceScene scene;
  scene.light_position[0] = light->x;
  scene.light_position[1] = light->y;
  scene.light_position[2] = light->z;
  const auto& surfaces = *tracer.surfaces;
  scene.surfaces.reserve(surfaces.size());
  for (const TracerSurface& s : surfaces) scene.surfaces.push_back(gpu_surface(s));
  append_paths(*tracer.lens_paths, surfaces, scene.path_events, scene.lens_path_ranges);
  append_paths(*tracer.lens_body_paths, surfaces, scene.path_events, scene.body_path_ranges);
  scene.wavelengths.reserve(samples.wavelengths_nm.size());
  // The two sample lists run in parallel, so xyz_weights must hold an entry for each wavelength.
  for (std::size_t i = 0; i < samples.wavelengths_nm.size(); ++i) {
    const auto& w = samples.xyz_weights[i];
    scene.wavelengths.push_back(GpuWavelength{samples.wavelengths_nm[i], w[0], w[1], w[2]});
  }
  // Holds copies, so the scene stays usable after the tracer takes other inputs; copies of the
  // scene share this one source.
  scene.source = std::make_shared<const GpuTraceSource>(
      GpuTraceSource{surfaces, *tracer.lens_paths, *tracer.lens_body_paths});
  return scene;
}

}  // namespace zelvik::core
