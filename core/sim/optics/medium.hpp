#pragma once
// The optical medium behind a lens face, in the single-precision form the tracer uses.

#include <string>
#include <variant>

#include "core/model/lens_system.hpp"

namespace zelvik::core {

struct ConstantMedium {
  float index = 0.0f;
};

// n^2 = 1 + sum of b_i * L / (L - c_i), L the squared wavelength in micrometres.
struct SellmeierMedium {
  float b1 = 0.0f;
  float b2 = 0.0f;
  float b3 = 0.0f;
  float c1 = 0.0f;
  float c2 = 0.0f;
  float c3 = 0.0f;
};

// Variants: Constant, Sellmeier.
using TracerMedium = std::variant<ConstantMedium, SellmeierMedium>;

// The nearest f32 to 1.000277: air everywhere in the simulation.
inline constexpr float kAirIndex = 1.000277f;
inline constexpr TracerMedium air_medium() {
  return ConstantMedium{kAirIndex};
}

// Converts a model material (double precision) to the tracer's medium.
TracerMedium medium_from_material(const Material& material);

// Refractive index at a wavelength in nanometres.
float refractive_index(const TracerMedium& medium, float wavelength_nm);

// The squared wavelength in micrometres that the Sellmeier terms of `refractive_index` take.
inline float squared_wavelength_um(float wavelength_nm) {
  const float um = wavelength_nm * 0.001f;
  return um * um;
}

// Same variant and the same bits in every value. Bitwise, so that a medium always equals itself,
// whatever its values (float equality would make a NaN coefficient differ from itself).
bool same_medium(const TracerMedium& a, const TracerMedium& b);

// Constant(1.000277) or Sellmeier { b1: 1.25, b2: 0.0, ... }.
std::string debug_string(const TracerMedium& medium);

// A float as the debug form prints it: shortest round-trip digits, always with a fraction.
std::string debug_float(float value);

}  // namespace zelvik::core
