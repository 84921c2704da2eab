/*
 * Checks the optics at a single interface, reflectance and transmittance with and without a thin
 * film, the bending and mirroring of directions, and the media that supply the refractive indices.
 * Expected values come from closed formulas or from physical limits such as total reflection. The
 * Fresnel calls take the cosine of the incidence angle, not the angle, followed by the index on
 * the incoming side and then the far side.
 */
#include "core/sim/optics/interface.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/sim/optics/medium.hpp"

namespace zelvik::core {
namespace {

// A cosine of 1 is normal incidence, where both polarisations agree and reflectance reduces to
// ((n1 - n2) / (n1 + n2)) squared.
TEST(Fresnel, NormalIncidenceFromAirOntoGlass) {
  const auto terms = fresnel_uncoated(1.0f, kAirIndex, 1.5f);
  const float expected = std::pow((kAirIndex - 1.5f) / (kAirIndex + 1.5f), 2.0f);
  EXPECT_NEAR(terms.reflectance, 0.039947f, 1e-6f);
  EXPECT_NEAR(terms.reflectance, expected, 1e-7f);
  EXPECT_FLOAT_EQ(terms.transmittance, 1.0f - terms.reflectance);
}

TEST(Fresnel, TotalInternalReflectionAndGrazingIncidence) {
  const auto tir = fresnel_uncoated(0.5f, 1.5f, 1.0f);  // sin^2 = 0.75 * 2.25 > 1
  // Past the critical angle the results must be exactly 1 and 0, so no tolerance is given.
  EXPECT_EQ(tir.reflectance, 1.0f);
  EXPECT_EQ(tir.transmittance, 0.0f);
  const auto grazing = fresnel_uncoated(0.0f, 1.0f, 1.5f);
  EXPECT_NEAR(grazing.reflectance, 1.0f, 1e-6f);
  // Oblique: between the normal value and 1, and the same for either side of Brewster's angle.
  const auto oblique = fresnel_uncoated(std::cos(1.0f), 1.0f, 1.5f);
  // One radian lies just past Brewster's angle, atan(1.5) = 0.983. The p-polarised part nearly
  // vanishes there, so the s-polarised part has to keep the value above the 0.04 of normal
  // incidence.
  EXPECT_GT(oblique.reflectance, 0.04f);
  EXPECT_LT(oblique.reflectance, 1.0f);
}

TEST(Fresnel, CoatingsThinnerThanOneNanometreAreIgnored) {
  const SurfaceCoating thin{0.5f, 1.38f};
  for (float c : {1.0f, 0.8f, 0.3f}) {
    // Exact equality is intended: a 0.5 nm film must give the bare result itself, not a film
    // result that happens to be close.
    const auto bare = fresnel_terms(c, kAirIndex, 1.5f, std::nullopt, 550.0f);
    const auto coated = fresnel_terms(c, kAirIndex, 1.5f, thin, 550.0f);
    EXPECT_EQ(bare.reflectance, coated.reflectance);
    EXPECT_EQ(bare.transmittance, coated.transmittance);
  }
}

TEST(Fresnel, QuarterWaveCoatingCancelsReflectionAtItsWavelength) {
  // n_c = sqrt(n1 n2), thickness a quarter of the wavelength in the film.
  const float nc = std::sqrt(1.0f * 1.5f);
  // For nc = 1.2247 this is about 112.3 nm. The waves from the two sides of the film then have
  // equal strength and opposite phase.
  const float thickness = 550.0f / (4.0f * nc);
  const auto at_design = fresnel_coated(1.0f, 1.0f, 1.5f, nc, thickness, 550.0f);
  EXPECT_LT(at_design.reflectance, 1e-6f);
  EXPECT_NEAR(at_design.transmittance, 1.0f, 1e-5f);
  // The film's optical thickness of 137.5 nm is 0.34 of a 400 nm wave instead of a quarter, so the
  // cancellation is only partial.
  const auto off_design = fresnel_coated(1.0f, 1.0f, 1.5f, nc, thickness, 400.0f);
  EXPECT_GT(off_design.reflectance, at_design.reflectance);
  EXPECT_LT(off_design.reflectance, fresnel_uncoated(1.0f, 1.0f, 1.5f).reflectance);
  EXPECT_LE(off_design.reflectance + off_design.transmittance, 1.0f + 1e-6f);
  // The film itself can reflect totally.
  const auto total = fresnel_coated(0.2f, 1.5f, 1.0f, 1.2f, 100.0f, 550.0f);
  // Here sin^2 = 0.96, and 0.96 * (1.5 / 1.2)^2 = 1.5 > 1, so light cannot even enter the film.
  EXPECT_EQ(total.reflectance, 1.0f);
}

TEST(Refraction, SnellsLawAndTotalInternalReflection) {
  const float s = std::sin(0.5f);
  const Vec3 d{s, 0.0f, std::cos(0.5f)};
  // The normal points against the incoming ray, towards the side it comes from.
  const Vec3 n{0.0f, 0.0f, -1.0f};
  const auto refracted = refract_direction(d, n, 1.0f, 1.5f);
  ASSERT_TRUE(refracted);
  EXPECT_NEAR(refracted->x, s / 1.5f, 1e-6f);
  EXPECT_NEAR(length(*refracted), 1.0f, 1e-6f);
  const Vec3 steep{std::sin(1.2f), 0.0f, std::cos(1.2f)};
  // 1.5 * sin(1.2) = 1.398 > 1, so no refracted direction exists and the result is empty.
  EXPECT_FALSE(refract_direction(steep, n, 1.5f, 1.0f));
  const Vec3 mirrored = reflect_direction(d, n);
  EXPECT_NEAR(mirrored.x, d.x, 1e-7f);
  EXPECT_NEAR(mirrored.z, -d.z, 1e-7f);
}

TEST(Medium, SellmeierIndexAndMaterialMapping) {
  const TracerMedium fixed = medium_from_material(RefractiveIndex{1.5});
  for (float w : {400.0f, 555.0f, 700.0f}) EXPECT_NEAR(refractive_index(fixed, w), 1.5f, 1e-6f);
  const TracerMedium simple = medium_from_material(SimpleGlass{1.5, 0.1});
  // The formula uses micrometres: with b1 = 1.5^2 - 1 = 1.25 and c1 = 0.01, n^2 = 1 + 1.25 * 0.25
  // / 0.24 = 2.30208, whose root is 1.51726.
  EXPECT_NEAR(refractive_index(simple, 500.0f), 1.51726f, 1e-5f);
  EXPECT_GT(refractive_index(simple, 400.0f), refractive_index(simple, 700.0f));
  const auto s = std::get<SellmeierMedium>(medium_from_material(SimpleGlass{1.5, 2.0}));
  // Even a dispersion of 2 gives c1 = 0.1 only. That stays below 0.16, the square of 0.4
  // micrometres, so the denominator remains positive at 400 nm.
  EXPECT_EQ(s.b1, 1.25f);
  EXPECT_EQ(s.c1, 0.1f);
  EXPECT_EQ(s.b2, 0.0f);
  // A NaN dispersion clamps to no dispersion rather than poisoning the medium.
  EXPECT_EQ(std::get<SellmeierMedium>(medium_from_material(SimpleGlass{1.5, NAN})).c1, 0.0f);
  const auto bk7 = std::get<SellmeierMedium>(medium_from_material(SellmeierCoefficients{
      1.03961212, 0.231792344, 1.01046945, 0.00600069867, 0.0200179144, 103.560653}));
  EXPECT_NEAR(refractive_index(bk7, 587.5618f), 1.5168f, 2e-5f);
  EXPECT_EQ(bk7.c3, 103.560653f);
  EXPECT_TRUE(same_medium(medium_from_material(Air{}), ConstantMedium{1.000277f}));
}

TEST(Medium, DebugForms) {
  EXPECT_EQ(debug_string(air_medium()), "Constant(1.000277)");
  EXPECT_EQ(debug_string(SellmeierMedium{1.25f, 0, 0, 0.01f, 0, 0}),
            "Sellmeier { b1: 1.25, b2: 0.0, b3: 0.0, c1: 0.01, c2: 0.0, c3: 0.0 }");
  EXPECT_EQ(debug_string(ConstantMedium{2.0f}), "Constant(2.0)");
  // Only as many digits are printed as are needed to identify the float, so the trailing 3 is
  // dropped.
  EXPECT_EQ(debug_float(103.560653f), "103.56065");
  EXPECT_EQ(debug_float(1e-7f), "1e-7");
  EXPECT_EQ(debug_float(1.5e-5f), "1.5e-5");
  EXPECT_EQ(debug_float(1e16f), "1e16");
  // 1e15 is still written out in full, with .0 marking it as a float; the exponent form starts at
  // 1e16.
  EXPECT_EQ(debug_float(1e15f), "1000000000000000.0");
  EXPECT_EQ(debug_float(-0.0f), "-0.0");
  EXPECT_EQ(debug_float(NAN), "NaN");
  EXPECT_EQ(debug_float(-INFINITY), "-inf");
}

TEST(Medium, SameMediumComparesBitsSoNaNEqualsItself) {
  const TracerMedium nan{SellmeierMedium{NAN, 0, 0, 0, 0, 0}};
  EXPECT_TRUE(same_medium(nan, nan));
  // Both have index 1.5, since sqrt(1 + 1.25) = 1.5, but media of different kinds never match.
  EXPECT_FALSE(same_medium(ConstantMedium{1.5f}, SellmeierMedium{1.25f}));
  // The last resonance has no optical effect while b3 is 0, yet it still makes the media differ.
  EXPECT_FALSE(same_medium(SellmeierMedium{1.25f}, SellmeierMedium{1.25f, 0, 0, 0, 0, 1e-9f}));
}

}  // namespace
}  // namespace zelvik::core
