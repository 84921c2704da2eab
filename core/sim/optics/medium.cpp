/*
 * Turns a model material into one of two single-precision forms, a fixed index or a set of
 * Sellmeier coefficients, and evaluates that form at a wavelength. The conversion does its
 * arithmetic in double precision and narrows last. Evaluation, comparison and debug text each
 * branch on the same two variants, so a third variant would need a branch in all of them.
 */
#include "core/sim/optics/medium.hpp"
#include "core/sim/overload.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace zelvik::core {

namespace {

double clamp_unit(double v) {
  return std::fmin(std::fmax(v, 0.0), 1.0);
}  // NaN gives 0

float sellmeier_term(float b, float l, float c) {
  return b * l / (l - c);
}

}  // namespace

TracerMedium medium_from_material(const Material& material) {
  return std::visit(
      Overload{
          [](const Air&) -> TracerMedium { return air_medium(); },
          [](const SimpleGlass& g) -> TracerMedium {
            // With b2 and b3 zero only the first term counts, and the index tends to ior at long
            // wavelengths. The clamp keeps c1 at or below 0.1, under the 0.16 that a 400 nm ray
            // gives for L, so the denominator stays positive there: a dispersion of 64 becomes 1,
            // and c1 0.1.
            return SellmeierMedium{static_cast<float>(g.ior * g.ior - 1.0),
                                   0.0f,
                                   0.0f,
                                   static_cast<float>(clamp_unit(g.dispersion) / 10.0),
                                   0.0f,
                                   0.0f};
          },
          [](const RefractiveIndex& n) -> TracerMedium {
            // With each c at zero, L cancels and the index no longer depends on wavelength: 1.5
            // gives b1 = 1.25, and the root of 1 + 1.25 is 1.5 again.
            return SellmeierMedium{static_cast<float>(n.value * n.value - 1.0)};
          },
          [](const SellmeierCoefficients& s) -> TracerMedium {
            return SellmeierMedium{static_cast<float>(s.B1), static_cast<float>(s.B2),
                                   static_cast<float>(s.B3), static_cast<float>(s.C1),
                                   static_cast<float>(s.C2), static_cast<float>(s.C3)};
          },
      },
      material);
}

float refractive_index(const TracerMedium& medium, float wavelength_nm) {
  if (const auto* c = std::get_if<ConstantMedium>(&medium)) return c->index;
  const auto& s = std::get<SellmeierMedium>(medium);
  const float l = squared_wavelength_um(wavelength_nm);
  const float sum = 1.0f + sellmeier_term(s.b1, l, s.c1) + sellmeier_term(s.b2, l, s.c2) +
                    sellmeier_term(s.b3, l, s.c3);
  return std::sqrt(sum);
}

bool same_medium(const TracerMedium& a, const TracerMedium& b) {
  // Past this check the std::get calls on b cannot throw. A constant and a Sellmeier medium that
  // yield the same index still count as different.
  if (a.index() != b.index()) return false;
  auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  if (const auto* ca = std::get_if<ConstantMedium>(&a)) {
    return bits(ca->index) == bits(std::get<ConstantMedium>(b).index);
  }
  const auto& sa = std::get<SellmeierMedium>(a);
  const auto& sb = std::get<SellmeierMedium>(b);
  return bits(sa.b1) == bits(sb.b1) && bits(sa.b2) == bits(sb.b2) && bits(sa.b3) == bits(sb.b3) &&
         bits(sa.c1) == bits(sb.c1) && bits(sa.c2) == bits(sb.c2) && bits(sa.c3) == bits(sb.c3);
}

std::string debug_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", value);
  const std::size_t e = text.find('e');
  if (e == std::string::npos) {
    // fmt prints a whole number without a point, so 1 becomes 1.0 here.
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // Exponents are written bare: 1e-7, 1e16.
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  const bool negative = !exponent.empty() && exponent.front() == '-';
  if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+'))
    exponent.erase(0, 1);
  // Turns the 07 of 1e-07 into 7. The bound of size minus one keeps the last digit if all of them
  // are zeros.
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

std::string debug_string(const TracerMedium& medium) {
  if (const auto* c = std::get_if<ConstantMedium>(&medium)) {
    return fmt::format("Constant({})", debug_float(c->index));
  }
  const auto& s = std::get<SellmeierMedium>(medium);
  return fmt::format("Sellmeier {{ b1: {}, b2: {}, b3: {}, c1: {}, c2: {}, c3: {} }}",
                     debug_float(s.b1), debug_float(s.b2), debug_float(s.b3), debug_float(s.c1),
                     debug_float(s.c2), debug_float(s.c3));
}

}  // namespace zelvik::core
