/*
 * Computes how much light a lens surface or barrel wall reflects and passes on, and the directions
 * of refracted and reflected rays. fresnel_terms chooses between the bare interface and a single
 * thin film, whose interference term takes its cosine from film_phase_cosine. Total reflection
 * shows up as the mirror terms in the Fresnel functions and as an empty result in
 * refract_direction.
 */
#include "core/sim/optics/interface.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/sim/optics/film_cosine.hpp"

namespace zelvik::core {

namespace {
constexpr FresnelTerms kMirror{1.0f, 0.0f};

// Single lanes for the shared cosine.
using F = float;
using I = std::int32_t;
inline F set1(float x) {
  return x;
}
inline I iset1(int x) {
  return x;
}
inline F vabs(F x) {
  return std::fabs(x);
}
inline F neg(F x) {
  return -x;
}
inline F add(F a, F b) {
  return a + b;
}
inline F sub(F a, F b) {
  return a - b;
}
inline F mul(F a, F b) {
  return a * b;
}
// Truncates toward zero, so 2.7 gives 2 and -2.7 gives -2.
inline I to_int(F x) {
  return static_cast<I>(x);
}
inline F to_float(I x) {
  return static_cast<F>(x);
}
inline I iadd(I a, I b) {
  return a + b;
}
inline I iand(I a, I b) {
  return a & b;
}
inline bool ieq(I a, I b) {
  return a == b;
}
inline F select(bool m, F a, F b) {
  return m ? a : b;
}

#include "core/sim/optics/film_cosine.inc"

}  // namespace

float film_phase_cosine(float x) {
  // Written as a negated <= so that NaN, which fails every comparison, also goes to std::cos.
  if (!(std::fabs(x) <= kFilmCosineRange)) return std::cos(x);
  return film_cosine_poly(x);
}

// Averages the reflectances of the two polarisations and gives the rest to transmission. At cos_i
// = 1 from index 1 to 1.5, rs = -0.2 and rp = 0.2, so r = 0.04 and 0.96 passes.
FresnelTerms fresnel_uncoated(float cos_i, float n1, float n2) {
  const float ratio = n1 / n2;
  const float sin2_t = (1.0f - cos_i * cos_i) * (ratio * ratio);
  // Total internal reflection; returning here also keeps the square root below from a negative
  // argument.
  if (sin2_t >= 1.0f) return kMirror;
  const float cos_t = std::sqrt(1.0f - sin2_t);
  const float den_s = n1 * cos_i + n2 * cos_t;
  const float den_p = n2 * cos_i + n1 * cos_t;
  if (std::fabs(den_s) < 1e-6f || std::fabs(den_p) < 1e-6f) return kMirror;
  const float rs = (n1 * cos_i - n2 * cos_t) / den_s;
  const float rp = (n2 * cos_i - n1 * cos_t) / den_p;
  const float r = (rs * rs + rp * rp) / 2.0f;
  return {r, 1.0f - r};
}

FresnelTerms fresnel_coated(float cos_i, float n1, float n2, float nc, float thickness_nm,
                            float wavelength_nm) {
  const float r1c = n1 / nc;
  const float sin2_c = (1.0f - cos_i * cos_i) * (r1c * r1c);
  if (sin2_c >= 1.0f) return kMirror;
  const float cos_c = std::sqrt(1.0f - sin2_c);
  const float rc2 = nc / n2;
  const float sin2_2 = (1.0f - cos_c * cos_c) * (rc2 * rc2);
  if (sin2_2 >= 1.0f) return kMirror;
  if (std::fabs(cos_i) < 1e-6f || std::fabs(cos_c) < 1e-6f) return kMirror;
  const float cos_2 = std::sqrt(1.0f - sin2_2);
  if (std::fabs(cos_2) < 1e-6f) return kMirror;
  const float r01 = (n1 * cos_i - nc * cos_c) / (n1 * cos_i + nc * cos_c);
  const float r12 = (nc * cos_c - n2 * cos_2) / (nc * cos_c + n2 * cos_2);
  // Phase of one round trip through the film. With nc = 1.25, 110 nm and 550 nm at normal
  // incidence the optical thickness is a quarter wave, so phi is pi, the cosine is -1 and the
  // numerator of r shrinks to (r01 - r12)^2.
  const float phi =
      2.0f * (6.2831855f * nc * (thickness_nm * 1e-9f) * cos_c / (wavelength_nm * 1e-9f));
  const float cos_phi = film_phase_cosine(phi);
  const float den = 1.0f + r01 * r01 * r12 * r12 + 2.0f * r01 * r12 * cos_phi;
  if (std::fabs(den) < 1e-6f) return {0.0f, 1.0f};
  const float r =
      std::clamp((r01 * r01 + r12 * r12 + 2.0f * r01 * r12 * cos_phi) / den, 0.0f, 1.0f);
  const float t01 = 2.0f * n1 * cos_i / (n1 * cos_i + nc * cos_c);
  const float t12 = 2.0f * nc * cos_c / (nc * cos_c + n2 * cos_2);
  // The ratio of index times cosine turns squared amplitude into power, and the upper limit 1 - r
  // keeps the two terms from summing above one.
  const float t =
      std::clamp(t01 * t01 * t12 * t12 / den * (n2 * cos_2) / (n1 * cos_i), 0.0f, 1.0f - r);
  return {r, t};
}

FresnelTerms fresnel_terms(float cos_i, float n1, float n2,
                           const std::optional<SurfaceCoating>& coating, float wavelength_nm) {
  // A film thinner than 1 nm counts as no coating.
  if (!coating || coating->thickness_nm < 1.0f) return fresnel_uncoated(cos_i, n1, n2);
  return fresnel_coated(cos_i, n1, n2, coating->refractive_index, coating->thickness_nm,
                        wavelength_nm);
}

float barrel_reflectance(const BarrelSurface& barrel, float c) {
  const float r0 = std::clamp(barrel.base_reflectance, 0.0f, 1.0f);
  const float f = std::clamp(barrel.fresnel_strength, 0.0f, 1.0f);
  // The fifth power of 1 - c raises reflectance toward grazing angles: base 0.04 at full strength
  // gives 0.04 at c = 1, 0.07 at c = 0.5 and 1 at c = 0.
  const float grazing = 1.0f - c;
  const float g2 = grazing * grazing;
  return std::clamp(r0 + f * (1.0f - r0) * (g2 * g2 * grazing), 0.0f, 1.0f);
}

float barrel_transmission_factor(const BarrelSurface& barrel) {
  return std::clamp(1.0f - barrel.absorbance, 0.0f, 1.0f);
}

// Expects unit vectors with n facing the incoming ray, so that dot(d, n) is negative. k is the
// squared sine of the refracted angle; above 1 no refracted ray exists.
std::optional<Vec3> refract_direction(Vec3 d, Vec3 n, float n1, float n2) {
  const float eta = n1 / n2;
  const float dn = dot(d, n);
  const float k = (1.0f - dn * dn) * (eta * eta);
  if (k > 1.0f) return std::nullopt;
  return normalize(eta * d + (eta * -dn - std::sqrt(1.0f - k)) * n);
}

// The sign of n doesn't matter, because it enters the product twice.
Vec3 reflect_direction(Vec3 d, Vec3 n) {
  return normalize(d - (2.0f * dot(d, n)) * n);
}

}  // namespace zelvik::core
