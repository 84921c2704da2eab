/*
 * Samples a point on the first surface, aims a ray from the light through it and carries that ray
 * event by event along a ghost path, scaling its intensity at each lens face or barrel. The public
 * entry points share one templated loop, which hands events to a callback, so a fresh result, a
 * reused result and a flat record buffer all get the same arithmetic. The loop tracks the ray's
 * current medium and stops fatally when the path disagrees with it. A ray counts as complete only
 * when it lands on the sensor; otherwise it comes back marked terminated, possibly with intensity
 * left.
 */
#include "core/sim/tracer/evaluation.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/sim/fatal.hpp"
#include "core/sim/optics/interface.hpp"
#include "core/sim/tracer/intersection.hpp"
#include "core/sim/tracer/noise.hpp"

namespace zelvik::core {

namespace {

struct Outcome {
  float intensity = 0.0f;
  bool terminated = true;
};

Outcome finish(float intensity, bool terminated) {
  return Outcome{intensity, terminated};
}

// The record's code is the variant's index, so the order of the alternatives in TraceEvent must
// match the codes listed at BatchEventRecord. Iris and sensor records keep surface_index 0, as
// their events supply none here.
BatchEventRecord to_record(const TraceEvent& event) {
  BatchEventRecord r;
  r.code = static_cast<std::uint32_t>(event.index());
  if (const auto* e = std::get_if<EntranceEvent>(&event)) {
    r.surface_index = e->surface_index;
    r.x = e->aperture_uv[0];
    r.y = e->aperture_uv[1];
  } else if (const auto* b = std::get_if<BarrelEvent>(&event)) {
    r.surface_index = b->surface_index;
    r.x = b->texture_uv[0];
    r.y = b->texture_uv[1];
    r.z = b->edge_distance_mm;
  } else if (const auto* i = std::get_if<IrisEvent>(&event)) {
    r.x = i->position[0];
    r.y = i->position[1];
  } else {
    const auto& s = std::get<SensorEvent>(event);
    r.x = s.position[0];
    r.y = s.position[1];
    r.z = s.z;
  }
  return r;
}

// The ray's medium must be the one the path expects it to be in.
void check_medium(const TracerMedium& current, const PathEvent& event, const char* what) {
  if (same_medium(current, event.medium_in)) return;
  fatal(fmt::format("Medium mismatch at {} {}: expected {}, got {}, event {}", what,
                    event.surface_index, debug_string(current), debug_string(event.medium_in),
                    debug_name(event.kind)));
}

// Sums octaves of gradient noise, each at twice the frequency and half the amplitude of the one
// before, and divides by the total amplitude so the octave count does not change the scale. Three
// octaves weigh 1, 0.5 and 0.25 and are divided by 1.75. octaves must be at least 1, or the result
// is 0 / 0.
float fractal_noise(float u, float v, float scale_u, float scale_v, std::uint32_t octaves,
                    std::uint32_t seed) {
  float sum = 0.0f;
  float amplitude_sum = 0.0f;
  float frequency = 1.0f;
  float amplitude = 1.0f;
  for (std::uint32_t k = 0; k < octaves; ++k) {
    // Each octave gets its own seed so that the layers do not repeat one pattern; the unsigned
    // arithmetic wraps around by design of the type.
    const std::uint32_t octave_seed = seed + k * 0x9E3779B9u;
    sum +=
        amplitude * gradient_noise(u * scale_u * frequency, v * scale_v * frequency, octave_seed);
    amplitude_sum += amplitude;
    frequency *= 2.0f;
    amplitude *= 0.5f;
  }
  return sum / amplitude_sum;
}

// Tilts the hit's normal by changing its z component alone, then makes it unit length again. The
// two noise fields differ in seed and have their u and v scales swapped. barrel.bump must be set,
// since it is dereferenced unchecked.
Vec3 bumped_normal(const BarrelSurface& barrel, const SurfaceHit& hit) {
  const SurfaceBump& bump = *barrel.bump;
  const float u = hit.coords[0];
  const float v = hit.coords[1];
  const float first = fractal_noise(u, v, bump.scale_x, bump.scale_y, bump.octaves, 0x5EEDBA11u);
  const float second = fractal_noise(u, v, bump.scale_y, bump.scale_x, bump.octaves, 0xA11E5EEDu);
  Vec3 n = hit.normal;
  n.z = n.z + bump.strength * (first + second);
  return normalize(n);
}

// The evaluation loop, handing each event to `emit` as it is met.
template <class Emit>
Outcome evaluate_path(TraceRay ray, std::span<const PathEvent> events,
                      std::span<const TracerSurface> surfaces, const TracerMedium& start_medium,
                      Emit&& emit, std::vector<Vec3>* surface_hits = nullptr) {
  TracerMedium medium = start_medium;
  // The index of the ray's medium, kept with it: every lens event starts in that medium (the
  // medium check makes sure), so its index need not be computed again.
  float medium_index = refractive_index(medium, ray.wavelength_nm);
  for (const PathEvent& event : events) {
    // Tested before each event, so a ray dimmed to zero by the previous one ends here without
    // intersecting further surfaces.
    if (ray.intensity == 0.0f) return finish(0.0f, true);
    if (event.surface_index >= surfaces.size()) {
      fatal(fmt::format("index out of bounds: the len is {} but the index is {}", surfaces.size(),
                        event.surface_index));
    }
    const TracerSurface& surface = surfaces[event.surface_index];

    if (const auto* face = std::get_if<LensFaceSurface>(&surface)) {
      const SurfaceHit hit = intersect_lens_face(*face, ray.origin, ray.direction);
      // A miss keeps the intensity gathered so far, so a caller has to look at terminated and not
      // only at a non-zero intensity.
      if (!hit.hit) return finish(ray.intensity, true);
      if (surface_hits) surface_hits->push_back(hit.position);
      check_medium(medium, event, "surface");
      // Read before the refraction below overwrites medium_index; taken later, n1 would equal n2.
      // On a reflection the medium stays the same, while n2 still comes from the event's
      // medium_out for the Fresnel terms.
      const float n1 = medium_index;
      const float n2 = refractive_index(event.medium_out, ray.wavelength_nm);
      if (event.kind == PathEventKind::Refract) {
        medium = event.medium_out;
        medium_index = n2;
      } else if (event.kind != PathEventKind::Reflect) {
        fatal("Illogical optical event.");
      }
      // Rounding can push the dot product of two unit vectors slightly past 1 in size, which the
      // clamp takes back into the range of a cosine.
      const float cos_i = std::clamp(-dot(ray.direction, hit.normal), -1.0f, 1.0f);
      const FresnelTerms terms = fresnel_terms(cos_i, n1, n2, face->coating, ray.wavelength_nm);
      switch (event.kind) {
        case PathEventKind::Refract: {
          const auto refracted = refract_direction(ray.direction, hit.normal, n1, n2);
          ray.origin = hit.position;
          if (!refracted) return finish(0.0f, true);  // total internal reflection
          ray.direction = *refracted;
          ray.intensity = ray.intensity * terms.transmittance;
          break;
        }
        case PathEventKind::Reflect:
          ray.direction = reflect_direction(ray.direction, hit.normal);
          ray.intensity = ray.intensity * terms.reflectance;
          ray.origin = hit.position;
          break;
        default:
          fatal("Invalid event!");
      }
      // Emitted after the interaction, so a ray lost to total internal reflection at the first
      // face leaves no entrance event.
      if (face->is_first) emit(EntranceEvent{event.surface_index, hit.coords});
      continue;
    }

    if (const auto* barrel = std::get_if<BarrelSurface>(&surface)) {
      if (barrel->shape != SurfaceShape::Barrel) {
        fatal("Invariant violation: body surface must be a barrel");
      }
      const SurfaceHit hit = intersect_barrel(*barrel, ray.origin, ray.direction);
      if (!hit.hit) return finish(ray.intensity, true);
      if (surface_hits) surface_hits->push_back(hit.position);
      Vec3 normal = hit.normal;
      // Skipping zero octaves also keeps fractal_noise from dividing by zero.
      if (barrel->bump && barrel->bump->strength != 0.0f && barrel->bump->octaves != 0) {
        normal = bumped_normal(*barrel, hit);
      }
      check_medium(medium, event, "body surface");
      if (event.kind != PathEventKind::Reflect) fatal("Illogical optical event.");
      ray.origin = hit.position;
      // The cosine against the possibly bumped normal, made positive and held to at most 1, so the
      // side the normal faces does not matter to the reflectance.
      const float c = std::fmin(1.0f, std::fabs(std::fmax(-1.0f, -dot(ray.direction, normal))));
      const float r = barrel_reflectance(*barrel, c);
      const float kept = barrel_transmission_factor(*barrel);
      ray.direction = reflect_direction(ray.direction, normal);
      ray.intensity = ray.intensity * r * kept;
      std::array<float, 2> uv = hit.coords;
      if (barrel->texture_mapping) {
        uv[0] = uv[0] * barrel->texture_mapping->scale_x;
        uv[1] = uv[1] * barrel->texture_mapping->scale_y;
      }
      const float z_hit = hit.position.z;
      // Distances along z to the barrel's two ends, the smaller of which goes into the event. With
      // z_mm 10, forward_ext_mm 2 and backward_ext_mm 3 the barrel spans 7 to 12; a hit at z 8 is
      // 4 from the front and 1 from the back, giving 1.
      const float to_front = std::fabs((barrel->z_mm + barrel->forward_ext_mm) - z_hit);
      const float to_back = std::fabs(z_hit - (barrel->z_mm - barrel->backward_ext_mm));
      emit(BarrelEvent{event.surface_index, uv, std::fmin(to_front, to_back)});
      // Takes the unscaled hit.coords, not the uv stretched for the texture, and follows the
      // barrel event in the list.
      if (barrel->is_first) emit(EntranceEvent{event.surface_index, hit.coords});
      continue;
    }

    const auto& stop = std::get<StopSurface>(surface);
    const float dz = ray.direction.z;
    // May divide by zero for a ray parallel to the plane; the infinity or NaN is never used,
    // because both branches test dz before they use t.
    const float t = (stop.z_mm - ray.origin.z) / dz;
    if (!stop.is_sensor) {
      if (std::fabs(dz) < 1e-6f || t < 0.0f) return finish(ray.intensity, true);
      const Vec3 p = ray.origin + t * ray.direction;
      if (surface_hits) surface_hits->push_back(p);
      // The position is relative to the stop's offsets a and b. The ray goes on with its intensity
      // unchanged: no blade shape is applied here, only the crossing point is reported.
      emit(IrisEvent{{p.x - stop.a, p.y - stop.b}});
      continue;
    }
    // Unlike at the iris, the ray is not ended here: the loop moves to the next event, and if none
    // reaches a sensor the ray finishes as terminated after the loop.
    if (std::fabs(dz) < 1e-6f || t < 0.0f) continue;  // parallel to or behind the sensor plane
    const Vec3 p = ray.origin + t * ray.direction;
    emit(SensorEvent{{p.x, p.y}, ray.origin.z + dz * t});
    // The one exit that reports a ray as not terminated; events after the sensor are not run.
    return finish(ray.intensity, false);
  }
  return finish(ray.intensity, true);
}

}  // namespace

// Maps (u, v) onto the surface according to its shape: spherical faces take the square as it is,
// flat and cylindrical ones squeeze it into a disc first. Stops and barrels cannot be sampled and
// are fatal.
std::optional<Vec3> sample_first_surface_point(const TracerSurface& first, float u, float v) {
  if (std::holds_alternative<StopSurface>(first)) {
    fatal("Invariant violation: first element in ghost path must be a surface.");
  }
  const auto* face = std::get_if<LensFaceSurface>(&first);
  if (face == nullptr || face->shape == SurfaceShape::Barrel) {
    fatal("Invariant violation: first surface must be samplable");
  }
  const float a = face->aperture_radius_mm;
  const float r = face->radius_mm;
  const float ox = face->offset_x_mm;
  const float oy = face->offset_y_mm;
  // Picks the half of the sphere or cylinder that passes through the vertex at z_mm. With r = 50
  // and a point 30 from the axis, the root is 40 and the sag 50 - 40 = 10; with r = -50 it is -50
  // + 40 = -10.
  const float s = r >= 0.0f ? 1.0f : -1.0f;
  // Square-to-disc factors for the shapes that sample a disc.
  const auto disc_u = [&] { return std::sqrt(std::fmax(1.0f - v * v / 2.0f, 0.0f)); };
  const auto disc_v = [&] { return std::sqrt(std::fmax(1.0f - u * u / 2.0f, 0.0f)); };
  switch (face->shape) {
    case SurfaceShape::Spherical: {
      // No disc mapping here, so corner samples lie up to about 1.414 times the aperture radius
      // from the centre; they fail only where the sphere itself does not reach.
      const float x = a * u;
      const float y = a * v;
      const float rest = r * r - x * x - y * y;
      if (rest < 0.0f) return std::nullopt;
      return Vec3{ox + x, oy + y, face->z_mm + r - s * std::sqrt(rest)};
    }
    case SurfaceShape::Cylindrical: {
      const float x = u * disc_u() * a;
      const float y = v * disc_v() * a;
      // Curved along the local x alone, so y does not enter the sag. The point is worked out in
      // the cylinder's own axes and turned by axis_deg afterwards; at 90 degrees local (x, y)
      // lands at (y, -x) from the offset.
      const float rest = r * r - x * x;
      if (rest < 0.0f) return std::nullopt;
      const float sag = r - s * std::sqrt(rest);
      const float theta = face->axis_deg * 0.017453292f;
      const float c = std::cos(theta);
      const float sn = std::sin(theta);
      return Vec3{ox + x * c + y * sn, oy - x * sn + y * c, face->z_mm + sag};
    }
    case SurfaceShape::Flat: {
      // For a flat face radius_mm holds the aperture radius, so aperture_radius_mm is not used.
      const float fa = face->radius_mm;
      return Vec3{ox + fa * u * disc_u(), oy + fa * v * disc_v(), face->z_mm};
    }
    case SurfaceShape::Barrel:
      break;
  }
  return std::nullopt;
}

TraceResultRay evaluate_ghost_path(TraceRay ray, std::span<const PathEvent> events,
                                   std::span<const TracerSurface> surfaces,
                                   const TracerMedium& start_medium,
                                   std::vector<Vec3>* surface_hits) {
  TraceResultRay result;
  result.events.reserve(8);
  const Outcome outcome = evaluate_path(
      ray, events, surfaces, start_medium, [&](const TraceEvent& e) { result.events.push_back(e); },
      surface_hits);
  result.intensity = outcome.intensity;
  result.terminated = outcome.terminated;
  return result;
}

void evaluate_ghost_path(TraceRay ray, std::span<const PathEvent> events,
                         std::span<const TracerSurface> surfaces, const TracerMedium& start_medium,
                         TraceResultRay& out) {
  // Clearing keeps the vector's storage, which is what lets a reused result avoid new allocations.
  out.events.clear();
  const Outcome outcome = evaluate_path(ray, events, surfaces, start_medium,
                                        [&](const TraceEvent& e) { out.events.push_back(e); });
  out.intensity = outcome.intensity;
  out.terminated = outcome.terminated;
}

void evaluate_ghost_path_records(TraceRay ray, std::span<const PathEvent> events,
                                 std::span<const TracerSurface> surfaces,
                                 const TracerMedium& start_medium, TraceRecords& out) {
  out.count = 0;
  const Outcome outcome =
      evaluate_path(ray, events, surfaces, start_medium, [&](const TraceEvent& e) {
        // Checked before the write, so a buffer that is too small stops the program instead of
        // being overrun. The caller sets records and capacity; only count is reset per ray.
        if (out.count >= out.capacity) fatal("Invariant violation: event buffer too small");
        out.records[out.count++] = to_record(e);
      });
  out.intensity = outcome.intensity;
  out.terminated = outcome.terminated;
}

std::optional<TraceRay> first_ray(std::array<float, 2> uv, std::span<const TracerSurface> surfaces,
                                  float wavelength_nm, Vec3 light_position) {
  if (surfaces.empty()) fatal("Invariant violation: the surface list must not be empty");
  // Samples the front of the surface list, whatever surface the path's first event names.
  const auto start = sample_first_surface_point(surfaces.front(), uv[0], uv[1]);
  if (!start) return std::nullopt;
  // The ray starts on the surface point, not at the light, with unit direction and intensity 1, so
  // the result's intensity is a fraction of the starting light.
  return TraceRay{*start, normalize(*start - light_position), 1.0f, wavelength_nm};
}

TraceResultRay trace_ray_through_path(std::array<float, 2> uv,
                                      std::span<const TracerSurface> surfaces,
                                      std::span<const PathEvent> events, float wavelength_nm,
                                      Vec3 light_position, std::vector<Vec3>* surface_hits) {
  const auto ray = first_ray(uv, surfaces, wavelength_nm, light_position);
  if (!ray) return TraceResultRay{{}, 0.0f, true};
  return evaluate_ghost_path(*ray, events, surfaces, air_medium(), surface_hits);
}

void trace_ray_through_path(std::array<float, 2> uv, std::span<const TracerSurface> surfaces,
                            std::span<const PathEvent> events, float wavelength_nm,
                            Vec3 light_position, TraceResultRay& out) {
  const auto ray = first_ray(uv, surfaces, wavelength_nm, light_position);
  if (!ray) {
    // The result may still hold the previous ray, so each field is reset for a sample that has no
    // point on the surface.
    out.events.clear();
    out.intensity = 0.0f;
    out.terminated = true;
    return;
  }
  evaluate_ghost_path(*ray, events, surfaces, air_medium(), out);
}

}  // namespace zelvik::core
