#pragma once
// What happens to light at a lens face: how much is reflected and transmitted, and where the
// refracted or reflected ray goes.

#include <optional>

#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/tracer/vec3.hpp"

namespace zelvik::core {

struct FresnelTerms {
  float reflectance = 0.0f;
  float transmittance = 0.0f;
};

// Unpolarised Fresnel terms of a bare interface from index n1 into n2.
FresnelTerms fresnel_uncoated(float cos_incident, float n1, float n2);

// One thin film of index n_c and thickness d_c between n1 and n2 (s-polarisation).
FresnelTerms fresnel_coated(float cos_incident, float n1, float n2, float coating_index,
                            float coating_thickness_nm, float wavelength_nm);

// The terms for a face: a coating thinner than 1 nm acts as none.
FresnelTerms fresnel_terms(float cos_incident, float n1, float n2,
                           const std::optional<SurfaceCoating>& coating, float wavelength_nm);

// Schlick-type reflectance of a barrel wall at the given cosine of incidence, and the share of
// the light that the wall does not absorb.
float barrel_reflectance(const BarrelSurface& barrel, float cos_incident);
float barrel_transmission_factor(const BarrelSurface& barrel);

// The refracted direction (normalised), or none on total internal reflection. `normal` faces
// the incoming ray.
std::optional<Vec3> refract_direction(Vec3 direction, Vec3 normal, float n1, float n2);

// The mirrored direction (normalised).
Vec3 reflect_direction(Vec3 direction, Vec3 normal);

}  // namespace zelvik::core
