/*
 * Checks that render settings, lens systems and per-ghost additions are refused with the exact
 * error expected, and that values at the edge of a valid range still pass. Most tests are tables:
 * a case changes a fresh valid object, the validator runs on it, and the result is compared with
 * an expected error or, where that is empty, must be a success. Cases with two faults at once fix
 * the order of the checks, because one error is returned. The last tests pin the numeric codes and
 * printed forms of the errors, which also appear when trace inputs are set.
 */
#include "core/sim/lens/validation.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/sim/tracer/ghost_tracer.hpp"
#include "fixtures.hpp"

namespace zelvik::core {
namespace {

using test::five_element_lens;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One change to default settings and its outcome. An empty expected means that the changed
// settings must pass.
struct SettingsCase {
  const char* name;
  std::function<void(RenderSettings&)> change;
  std::optional<RenderSettingsError> expected;
};

// Each case starts from new default settings, so a change cannot leak into the next one.
// ASSERT_FALSE leaves this function on failure, because a successful result has no error to
// compare; the remaining cases of the table are then not run. In the other branch the error is
// read only when the expectation has already failed.
void check_settings_cases(const std::vector<SettingsCase>& cases) {
  for (const auto& c : cases) {
    RenderSettings s;
    c.change(s);
    const auto result = validate_render_settings(s);
    if (c.expected) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << debug_string(result.error());
    }
  }
}

// The expectations separate kinds of numbers that are easily lumped together. A sensor width must
// be finite and above zero, so both zeros fail while the subnormal 1e-40 passes. Clamping and
// light strength may be zero, and -0.0 compares equal to 0, so it passes there.
TEST(RenderSettingsValidation, ChecksInOrderWithExactNumberClasses) {
  using E = RenderSettingsError;
  const std::vector<SettingsCase> cases = {
      {"defaults", [](RenderSettings&) {}, std::nullopt},
      {"zero sensor width", [](RenderSettings& s) { s.sensor_window.width_mm = 0.0f; },
       E::InvalidSensorWidth},
      {"negative zero sensor width", [](RenderSettings& s) { s.sensor_window.width_mm = -0.0f; },
       E::InvalidSensorWidth},
      {"subnormal sensor width", [](RenderSettings& s) { s.sensor_window.width_mm = 1e-40f; },
       std::nullopt},
      {"infinite sensor width", [](RenderSettings& s) { s.sensor_window.width_mm = kInf; },
       E::InvalidSensorWidth},
      {"zero format width", [](RenderSettings& s) { s.sensor_window.format_width_px = 0; },
       E::InvalidFormatWidth},
      {"zero format height", [](RenderSettings& s) { s.sensor_window.format_height_px = 0; },
       E::InvalidFormatHeight},
      {"4 wavelengths", [](RenderSettings& s) { s.simulation.wavelength_count = 4; },
       E::InvalidWavelengthCount},
      {"5 wavelengths", [](RenderSettings& s) { s.simulation.wavelength_count = 5; }, std::nullopt},
      {"zero instances", [](RenderSettings& s) { s.simulation.instance_count = 0; },
       E::InvalidInstanceCount},
      {"NaN detail size",
       [](RenderSettings& s) { s.rendering.legacy.quality.smallest_detail_size = kNaN; },
       E::InvalidSmallestDetailSize},
      {"zero sampling density",
       [](RenderSettings& s) { s.rendering.legacy.quality.sampling_density = 0; },
       E::InvalidSamplingDensity},
      {"legacy checked under standard",
       [](RenderSettings& s) {
         // The legacy quality values are checked even when the other engine is selected, so
         // switching engines later cannot bring an unchecked density into use.
         s.rendering.engine = RenderEngine::Standard;
         s.rendering.legacy.quality.sampling_density = 0;
       },
       E::InvalidSamplingDensity},
      {"negative clamping", [](RenderSettings& s) { s.image.clamping = -1.0f; },
       E::InvalidHighlightLimit},
      {"negative zero clamping", [](RenderSettings& s) { s.image.clamping = -0.0f; }, std::nullopt},
      {"dark pixel strength while filter off",
       [](RenderSettings& s) {
         // Turning the filter off does not exempt its strength from the check.
         s.image.dark_pixel_filter_enabled = false;
         s.image.dark_pixel_filter_strength = kNaN;
       },
       E::InvalidDarkPixelFilterStrength},
      {"infinite diffraction strength",
       [](RenderSettings& s) { s.image.diffraction_filter_strength = kInf; },
       E::InvalidDiffractionFilterStrength},
      {"fx 0 with auto fit", [](RenderSettings& s) { s.projection.pinhole_model.fx = 0.0f; },
       std::nullopt},
      {"fx 0 manual",
       [](RenderSettings& s) {
         // A zero focal term is refused only with the automatic fit turned off, as the model is
         // then used as given. The case above leaves the fit on by default and passes with the
         // same fx.
         s.projection.auto_find_pinhole_parameters = false;
         s.projection.pinhole_model.fx = 0.0f;
       },
       E::InvalidPinholeFocalLength},
      {"fy infinite manual",
       [](RenderSettings& s) {
         s.projection.auto_find_pinhole_parameters = false;
         s.projection.pinhole_model.fy = kInf;
       },
       E::InvalidPinholeFocalLength},
      {"fx negative manual",
       [](RenderSettings& s) {
         // The sign of a manual focal term is free: a negative fx mirrors the axis but can still
         // be inverted.
         s.projection.auto_find_pinhole_parameters = false;
         s.projection.pinhole_model.fx = -2.0f;
       },
       std::nullopt},
      {"strength -0", [](RenderSettings& s) { s.light.strength = -0.0f; }, std::nullopt},
      {"strength before colour",
       [](RenderSettings& s) {
         // Two faults at once: the strength error must be the one returned, so strength is checked
         // before colour.
         s.light.strength = -1.0f;
         s.light.color[1] = kNaN;
       },
       E::InvalidLightStrength},
      {"negative colour", [](RenderSettings& s) { s.light.color[2] = -0.5f; },
       E::InvalidLightColor},
      {"blur radius 0",
       [](RenderSettings& s) {
         // A blur radius of 0 is accepted, whereas a sigma of 0 in the next case is not.
         s.light.blur = LightBlur{{1, 0}, 0.0f, 4.0f, 4.0f};
       },
       std::nullopt},
      {"blur sigma 0",
       [](RenderSettings& s) {
         s.light.blur = LightBlur{{1, 0}, 8.0f, 0.0f, 4.0f};
       },
       E::InvalidLightBlur},
      {"blur direction NaN",
       [](RenderSettings& s) {
         s.light.blur = LightBlur{{kNaN, 0}, 8.0f, 4.0f, 4.0f};
       },
       E::InvalidLightBlur},
      {"blur sigma minor inf",
       [](RenderSettings& s) {
         s.light.blur = LightBlur{{1, 0}, 8.0f, 4.0f, kInf};
       },
       E::InvalidLightBlur},
      {"first failure wins",
       [](RenderSettings& s) {
         // The wavelength count of 1 is invalid too, but the format height is checked earlier and
         // its error is returned.
         s.sensor_window.format_height_px = 0;
         s.simulation.wavelength_count = 1;
       },
       E::InvalidFormatHeight},
  };
  check_settings_cases(cases);
}

// Counts from preset data are bounded, so a shared preset cannot size work without limit.
TEST(RenderSettingsValidation, BoundsCountsFromPresetData) {
  using E = RenderSettingsError;
  // The bounds are inclusive: each is tried at its last accepted value and again past it. The huge
  // counts guard against narrowing before the comparison. 2^32 instances, for example, would
  // become 0 in 32 bits and be reported for the wrong reason, or not at all if only the upper
  // bound were checked.
  const std::vector<SettingsCase> cases = {
      {"64 wavelengths",
       [](RenderSettings& s) { s.simulation.wavelength_count = kMaxWavelengthCount; },
       std::nullopt},
      {"65 wavelengths",
       [](RenderSettings& s) { s.simulation.wavelength_count = kMaxWavelengthCount + 1; },
       E::InvalidWavelengthCount},
      {"2^64-1 wavelengths", [](RenderSettings& s) { s.simulation.wavelength_count = ~0ull; },
       E::InvalidWavelengthCount},
      {"1024 instances", [](RenderSettings& s) { s.simulation.instance_count = kMaxInstanceCount; },
       std::nullopt},
      {"2^32 instances", [](RenderSettings& s) { s.simulation.instance_count = 1ull << 32; },
       E::InvalidInstanceCount},
      {"largest density",
       [](RenderSettings& s) { s.rendering.legacy.quality.sampling_density = kMaxSamplingDensity; },
       std::nullopt},
      {"density past bound",
       [](RenderSettings& s) {
         s.rendering.legacy.quality.sampling_density = kMaxSamplingDensity + 1;
       },
       E::InvalidSamplingDensity},
      {"most refinement steps",
       [](RenderSettings& s) { s.rendering.legacy.quality.refinement_steps = kMaxRefinementSteps; },
       std::nullopt},
      {"refinement past bound",
       [](RenderSettings& s) {
         // Too many refinement steps are reported with the sampling density's code, so callers
         // cannot tell the two apart by the code alone.
         s.rendering.legacy.quality.refinement_steps = kMaxRefinementSteps + 1;
       },
       E::InvalidSamplingDensity},
  };
  check_settings_cases(cases);
}

// A ghost's tweaks are added to the settings' density of 10 and 2 refinement steps, and it is the
// sums that must stay within the bounds. Density and steps are limited one by one and also
// together, through the worst-case number of mesh vertices.
TEST(RenderSettingsValidation, BoundsPerGhostAdditions) {
  RenderSettings s;
  s.rendering.legacy.quality.sampling_density = 10;
  s.rendering.legacy.quality.refinement_steps = 2;
  // Builds default setups in which only ghost 3 of one list has additions; body picks the
  // lens-body list. That ghost is on path 3 in the lens list and path 103 in the lens-body list,
  // which is where those numbers in the expected errors come from.
  const auto with_tweaks = [](std::uint64_t density, std::uint64_t steps, bool body) {
    GhostSetups setups;
    GhostTweaks t;
    t.additional_sampling_density = density;
    t.add_refinement_steps = steps;
    (body ? setups.lens_body_ghosts : setups.lens_ghosts)[3].tweaks = t;
    return setups;
  };
  EXPECT_TRUE(validate_ghost_setup_counts(s, GhostSetups{}));
  // The largest density with five steps: a worst case of 134743040 vertices.
  EXPECT_TRUE(validate_ghost_setup_counts(s, with_tweaks(kMaxSamplingDensity - 10, 3, false)));
  constexpr std::uint64_t kMax = ~0ull;
  // The expected error holds the ghost's kind, its index in the list, its path, and then the
  // density and steps after the addition, not the additions themselves.
  struct Failing {
    const char* name;
    GhostSetups setups;
    GhostSetupCountError expected;
  };
  // The first two cases end one past a bound: 10 + (256 - 9) = 257 for density, 2 + (16 - 1) = 17
  // for steps. The sums must saturate, since a wrapped 2^64 - 1 + 10 would be 9 and pass as a
  // small density; the error therefore carries kMax. In the last two, both sums are within their
  // own bounds but the vertex limit of 2^30 is exceeded: density 256 with 7 steps gives 131585 *
  // 4^7 = 2155888640.
  const std::vector<Failing> failing = {
      {"density past bound",
       with_tweaks(kMaxSamplingDensity - 9, 0, false),
       {GhostKind::Lens, 3, 3, kMaxSamplingDensity + 1, 2}},
      {"steps past bound",
       with_tweaks(0, kMaxRefinementSteps - 1, false),
       {GhostKind::Lens, 3, 3, 10, kMaxRefinementSteps + 1}},
      {"density sum that would wrap",
       with_tweaks(kMax, 0, true),
       {GhostKind::LensBody, 3, 103, kMax, 2}},
      {"step sum that would wrap",
       with_tweaks(0, kMax, true),
       {GhostKind::LensBody, 3, 103, 10, kMax}},
      // Each within its own bound, but together billions of vertices.
      {"largest density, seven steps",
       with_tweaks(kMaxSamplingDensity - 10, 5, false),
       {GhostKind::Lens, 3, 3, kMaxSamplingDensity, 7}},
      {"small density, fourteen steps",
       with_tweaks(0, 12, true),
       {GhostKind::LensBody, 3, 103, 10, 14}},
  };
  for (const auto& c : failing) {
    const auto result = validate_ghost_setup_counts(s, c.setups);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name << ": " << error_message(result.error());
  }

  // A ghost without tweaks traces with the settings' values, which are bounded together too.
  s.rendering.legacy.quality.refinement_steps = kMaxRefinementSteps;
  // The settings pass on their own because 16 steps is exactly the bound. The combined limit is
  // applied when the ghosts are checked: density 10 with 16 steps needs 221 * 4^16 vertices, about
  // 949 billion, so even untweaked ghosts fail.
  ASSERT_TRUE(validate_render_settings(s));
  const auto plain_ghosts = validate_ghost_setup_counts(s, GhostSetups{});
  ASSERT_FALSE(plain_ghosts);
  // All the ghosts share these values, and the first lens ghost is the one reported.
  EXPECT_EQ(plain_ghosts.error(),
            (GhostSetupCountError{GhostKind::Lens, 0, 0, 10, kMaxRefinementSteps}));
  // With both lists empty there is no ghost to trace, so the same settings are accepted.
  GhostSetups none;
  none.lens_ghosts.clear();
  none.lens_body_ghosts.clear();
  EXPECT_TRUE(validate_ghost_setup_counts(s, none));
}

TEST(RenderSettingsValidation, WorstCaseMeshSizes) {
  struct Case {
    std::uint64_t density, steps, vertices;
  };
  constexpr std::uint64_t kMax = ~0ull;
  // The count is (d² + (d + 1)²) * 4^steps for density d: 10 gives 100 + 121 = 221, and two steps
  // multiply that by 16 to 3536. A result that does not fit in 64 bits is held at kMax. With
  // density 1, 30 steps give 5 * 2^60, which still fits, while 31 steps give 5 * 2^62, which does
  // not.
  for (const Case& c : {Case{1, 0, 5}, Case{10, 0, 221}, Case{10, 2, 3536}, Case{256, 5, 134743040},
                        Case{46340, 0, 4294883881}, Case{1ull << 32, 0, kMax}, Case{kMax, 0, kMax},
                        Case{1, 30, 5ull << 60}, Case{1, 31, kMax}, Case{1, kMax, kMax}}) {
    EXPECT_EQ(worst_case_ghost_mesh_vertices(c.density, c.steps), c.vertices)
        << c.density << ", " << c.steps;
  }
}

TEST(RenderSettingsValidation, GhostCountErrorsReadAsSentences) {
  // The vertex figure is worked out from the density and steps in the error: (40010² + 40011²) *
  // 4² = 51226883536.
  EXPECT_EQ(
      error_message(GhostSetupCountError{GhostKind::Lens, 3, 12, 40010, 2}),
      "Lens ghost 3 (path 12) asks for sampling density 40010 and 2 refinement steps, which "
      "could need 51226883536 mesh vertices; a ghost may use a sampling density of at most 256, "
      "at most 16 refinement steps and at most 1073741824 vertices.");
  // Here the count has saturated, so the text must say "more than" the largest 64-bit number
  // rather than give it as exact.
  EXPECT_EQ(error_message(GhostSetupCountError{GhostKind::LensBody, 0, 100, 10, ~0ull}),
            "Lens-body ghost 0 (path 100) asks for sampling density 10 and 18446744073709551615 "
            "refinement steps, which could need more than 18446744073709551615 mesh vertices; a "
            "ghost may use a sampling density of at most 256, at most 16 refinement steps and at "
            "most 1073741824 vertices.");
}

// One change to a fresh five-element lens and its outcome; an empty expected again means that the
// lens must pass.
struct LensCase {
  const char* name;
  std::function<void(std::vector<Element>&)> change;
  std::optional<LensSystemError> expected;
};

// For faults that belong to one element; the index is its position in the changed list, after any
// insertion or removal.
LensSystemError at(LensSystemErrorCode code, std::uint64_t index) {
  return {code, index};
}
// For faults of the lens as a whole, such as a missing sensor, where no single element can be
// named.
LensSystemError plain(LensSystemErrorCode code) {
  return {code, std::nullopt};
}

// The element at i must exist and be a barrel, otherwise std::get throws. The reference points
// into the vector, so it must not be kept across an insertion.
BodyBarrel& barrel_at(std::vector<Element>& e, std::size_t i) {
  return std::get<BodyBarrel>(e[i].kind);
}

TEST(LensSystemValidation, EveryVariantWithItsIndex) {
  using C = LensSystemErrorCode;
  using test::barrel;
  using test::sensor;
  using test::sphere;
  // Barrel cases work on the five-element lens with a barrel inserted at index 2.
  const auto add_barrel = [](std::vector<Element>& e) {
    // Index 2 held the iris, which moves to 3, with the elements behind it shifting too. The
    // barrel cases must therefore insert before calling barrel_at(e, 2), and their errors name
    // index 2.
    e.insert(e.begin() + 2, barrel(12.0, 0.0));
  };
  // The unchanged lens has two faces at 0 and 1, the iris at 2, a face at 3 and the sensor at 4.
  // Errors about the sensor's place name the first sensor that is not last: after another is
  // appended, that is the old one at 4, not the new one at 5.
  const std::vector<LensCase> cases = {
      {"valid", [](auto&) {}, std::nullopt},
      {"no elements", [](auto& e) { e.clear(); }, plain(C::NoElements)},
      {"iris first", [](auto& e) { e.erase(e.begin(), e.begin() + 2); },
       plain(C::InvalidFirstElement)},
      {"negative separation", [](auto& e) { e[3].default_separation_mm = -1.0; },
       at(C::InvalidSeparation, 3)},
      {"NaN separation", [](auto& e) { e[1].default_separation_mm = NAN; },
       at(C::InvalidSeparation, 1)},
      {"index below 1", [](auto& e) { e[0].material_after = RefractiveIndex{0.9}; },
       at(C::InvalidRefractiveIndex, 0)},
      {"simple ior NaN",
       [](auto& e) {
         e[1].material_after = SimpleGlass{NAN, 0.1};
       },
       at(C::InvalidRefractiveIndex, 1)},
      {"simple ior 3",
       [](auto& e) {
         // An index of 3 is accepted for a glass, while 3.5 is refused for a coating further down.
         e[1].material_after = SimpleGlass{3.0, 0.1};
       },
       std::nullopt},
      {"Sellmeier NaN coefficient",
       [](auto& e) {
         e[3].material_after = SellmeierCoefficients{1.0, 0.2, 1.0, NAN, 0.02, 100.0};
       },
       at(C::InvalidRefractiveIndex, 3)},
      {"Sellmeier infinite coefficient",
       [](auto& e) { e[0].material_after = SellmeierCoefficients{INFINITY, 0, 0, 0, 0, 0}; },
       at(C::InvalidRefractiveIndex, 0)},
      {"Sellmeier finite",
       [](auto& e) {
         e[0].material_after = SellmeierCoefficients{1.04, 0.23, 1.01, 0.006, 0.02, 103.6};
       },
       std::nullopt},
      {"coating index 3.5",
       [](auto& e) {
         e[1].coating = Coating{100.0, 3.5};
       },
       at(C::InvalidCoatingRefractiveIndex, 1)},
      {"coating before material",
       [](auto& e) {
         // With a NaN coating index and a material index of 5 on the same element, the coating's
         // error is returned, so it is checked first.
         e[1].coating = Coating{100.0, NAN};
         e[1].material_after = RefractiveIndex{5.0};
       },
       at(C::InvalidCoatingRefractiveIndex, 1)},
      {"no sensor", [](auto& e) { e.pop_back(); }, plain(C::MissingSensor)},
      {"no sensor, no iris",
       [](auto& e) {
         // The sensor is removed from the end first, which leaves the iris at index 2 for the next
         // line. With both gone, the missing sensor is reported ahead of the missing iris.
         e.pop_back();
         e.erase(e.begin() + 2);
       },
       plain(C::MissingSensor)},
      {"no iris", [](auto& e) { e.erase(e.begin() + 2); }, plain(C::MissingIris)},
      {"second iris", [](auto& e) { e.insert(e.begin() + 3, test::iris(1.0)); },
       plain(C::DuplicateIris)},
      {"sensor at 3 of 6", [](auto& e) { e.insert(e.begin() + 3, sensor()); },
       at(C::SensorNotLast, 3)},
      {"two sensors", [](auto& e) { e.push_back(sensor()); }, at(C::SensorNotLast, 4)},
      {"zero curvature", [](auto& e) { e[3] = sphere(0.0, 10.0, 40.0, Air{}); },
       at(C::ZeroSphericalCurvature, 3)},
      {"cylinder zero curvature",
       [](auto& e) {
         // A cylinder with zero curvature gives the same code as a sphere, despite the code's
         // name.
         e[1].kind = LensSurface{CylindricalLens{0.0, 5.0, 30.0}};
       },
       at(C::ZeroSphericalCurvature, 1)},
      {"zero aperture", [](auto& e) { e[0] = sphere(50.0, 0.0, 3.0); },
       at(C::InvalidApertureRadius, 0)},
      {"flat zero aperture", [](auto& e) { e[3] = test::flat(0.0, 40.0); },
       at(C::InvalidApertureRadius, 3)},
      {"aperture equal to radius", [](auto& e) { e[1] = sphere(-10.0, 10.0, 2.0, Air{}); },
       std::nullopt},
      {"aperture above radius", [](auto& e) { e[1] = sphere(-10.0, 10.5, 2.0, Air{}); },
       at(C::CurvatureRadiusSmallerThanApertureRadius, 1)},
      {"NaN curvature passes", [](auto& e) { e[1] = sphere(NAN, 10.0, 2.0, Air{}); }, std::nullopt},
      {"barrel valid", add_barrel, std::nullopt},
      {"barrel radius 0",
       [&](auto& e) {
         add_barrel(e);
         barrel_at(e, 2).radius_mm = 0.0;
       },
       at(C::InvalidBodyRadius, 2)},
      {"barrel offset inf",
       [&](auto& e) {
         add_barrel(e);
         barrel_at(e, 2).offset_z_mm = INFINITY;
       },
       at(C::InvalidBodyOffset, 2)},
      {"barrel forward extent NaN",
       [&](auto& e) {
         add_barrel(e);
         barrel_at(e, 2).forward_ext_mm = NAN;
       },
       at(C::InvalidBodyExtent, 2)},
      {"barrel backward extent",
       [&](auto& e) {
         add_barrel(e);
         barrel_at(e, 2).backward_ext_mm = -1.0;
       },
       at(C::InvalidBodyExtent, 2)},
      {"bump octaves 0",
       [&](auto& e) {
         add_barrel(e);
         // The third value is the octave count; noise with no octaves is refused.
         barrel_at(e, 2).bump = Bump{5, 10, 0, 0.001};
       },
       at(C::InvalidBodyNoiseSettings, 2)},
      {"mapping NaN",
       [&](auto& e) {
         add_barrel(e);
         barrel_at(e, 2).texture_mapping = TextureMapping{NAN, 1};
       },
       at(C::InvalidBodyTextureMappingSettings, 2)},
      {"texture strength 1.5",
       [&](auto& e) {
         add_barrel(e);
         barrel_at(e, 2).texture_strength = 1.5;
       },
       at(C::InvalidBodyTextureStrength, 2)},
      {"edge fade 5",
       [&](auto& e) {
         add_barrel(e);
         // Edge fade may exceed 1, unlike texture strength, where 1.5 is refused; a negative fade
         // still fails.
         barrel_at(e, 2).edge_fade = 5.0;
       },
       std::nullopt},
      {"edge fade -1",
       [&](auto& e) {
         add_barrel(e);
         barrel_at(e, 2).edge_fade = -1.0;
       },
       at(C::InvalidBodyEdgeFade, 2)},
      {"base reflectance 2",
       [&](auto& e) {
         add_barrel(e);
         barrel_at(e, 2).base_reflectance = 2.0;
       },
       at(C::InvalidBodyBaseReflectance, 2)},
      {"fresnel strength 7",
       [&](auto& e) {
         add_barrel(e);
         // Fresnel strength may also go well above 1, while a base reflectance of 2 is refused.
         barrel_at(e, 2).fresnel_strength = 7.0;
       },
       std::nullopt},
      {"fresnel strength NaN",
       [&](auto& e) {
         add_barrel(e);
         barrel_at(e, 2).fresnel_strength = NAN;
       },
       at(C::InvalidBodyFresnelStrength, 2)},
      {"absorbance 1.5",
       [&](auto& e) {
         add_barrel(e);
         barrel_at(e, 2).absorbance = 1.5;
       },
       at(C::InvalidBodyAbsorbance, 2)},
      {"sensor width 0", [](auto& e) { e[4] = sensor(0.0, 24.0); }, at(C::InvalidSensorSize, 4)},
      {"two blades", [](auto& e) { e[2] = test::iris(2.0, 2); }, at(C::InvalidIrisBladeCount, 2)},
  };
  // Every case gets its own lens, as the changes erase, insert and overwrite elements, and the
  // indices in the table count from the unchanged layout.
  for (const auto& c : cases) {
    auto elements = five_element_lens();
    c.change(elements);
    const auto result = validate_lens_system(elements);
    if (c.expected) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name << ": got " << debug_string(result.error());
    } else {
      EXPECT_TRUE(result) << c.name << ": " << debug_string(result.error());
    }
  }
}

// The glass formula is n² = 1 + the sum of B λ² / (λ² - C) over three terms, with λ in
// micrometres. Glass is refused if a coefficient becomes infinite in single precision, if a pole
// lies within the visible band, or if the index there is not a real number of at least 1.
TEST(LensSystemValidation, SellmeierGlassAsTheTracerUsesIt) {
  using C = LensSystemErrorCode;
  // Squared wavelengths in micrometres of a resonance at the given wavelength.
  const auto pole_at = [](double nm) { return nm * nm * 1e-6; };
  // The glass lists B1 to B3 and then C1 to C3. A refusal must name element 3, which is where the
  // loop below puts the glass.
  struct Case {
    const char* name;
    SellmeierCoefficients glass;
    bool accepted;
  };
  // With C1 = 0 the first term is just B1, so -2 gives n² = -1 and -0.1 gives n² = 0.9. The faint
  // pole hardly changes the index except very close to 650 nm, so looking at a few wavelengths
  // could miss it. A pole at 705 nm makes λ² / (λ² - C) about -70 at 700 nm: B3 = -0.01 raises n²
  // to about 1.7 and passes, while +0.01 lowers it to about 0.3 and fails.
  const std::vector<Case> cases = {
      {"N-BK7",
       {1.03961212, 0.231792344, 1.01046945, 0.00600069867, 0.0200179144, 103.560653},
       true},
      {"no terms: index 1 everywhere", {0, 0, 0, 0, 0, 0}, true},
      {"B1 past single precision", {1e39, 0, 0, 0, 0, 0}, false},
      {"C3 past single precision", {1.0, 0, 0, 0.01, 0, -1e39}, false},
      {"NaN B2", {1.0, NAN, 0, 0.01, 0.02, 0}, false},
      {"pole at 500 nm", {1.0, 0, 0, pole_at(500.0), 0, 0}, false},
      {"faint pole at 650 nm", {0, 1e-6, 0, 0.01, pole_at(650.0), 0}, false},
      {"negative square", {-2.0, 0, 0, 0, 0, 0}, false},
      {"index below 1", {-0.1, 0, 0, 0, 0, 0}, false},
      {"pole just below the band", {1.0, 0, 0, pole_at(395.0), 0, 0}, true},
      {"pole just above the band, pushing up", {0, 0, -0.01, 0, 0, pole_at(705.0)}, true},
      {"pole just above the band, pulling below 1", {0, 0, 0.01, 0, 0, pole_at(705.0)}, false},
  };
  for (const auto& c : cases) {
    auto elements = five_element_lens();
    elements[3].material_after = c.glass;
    const auto result = validate_lens_system(elements);
    if (c.accepted) {
      EXPECT_TRUE(result) << c.name << ": " << debug_string(result.error());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), at(C::InvalidRefractiveIndex, 3)) << c.name;
    }
  }
  // The trace inputs refuse the same glass with its element.
  auto elements = five_element_lens();
  // The pole at 500 nm goes on element 1 this time, with default settings that are valid
  // themselves, so the error has to come from the lens and carry that index through
  // set_trace_inputs.
  elements[1].material_after = SellmeierCoefficients{1.0, 0, 0, pole_at(500.0), 0, 0};
  GhostTracer tracer;
  const auto set = set_trace_inputs(tracer, elements, RenderSettings{});
  ASSERT_FALSE(set);
  EXPECT_EQ(debug_string(set.error()), "LensSystem(InvalidRefractiveIndex { element_index: 1 })");
}

// A trace input error wraps either a lens or a settings error, and the text names the wrapper
// before the inner error. Braces with the index appear only for errors that carry one. Callers
// print these strings, so spacing and punctuation are compared exactly.
TEST(TraceInputErrorText, DebugFormsAsCallersPrintThem) {
  EXPECT_EQ(
      debug_string(TraceInputError{LensSystemError{LensSystemErrorCode::InvalidSeparation, 3}}),
      "LensSystem(InvalidSeparation { element_index: 3 })");
  EXPECT_EQ(debug_string(TraceInputError{plain(LensSystemErrorCode::NoElements)}),
            "LensSystem(NoElements)");
  EXPECT_EQ(debug_string(TraceInputError{RenderSettingsError::InvalidLightBlur}),
            "RenderSettings(InvalidLightBlur)");
  // The pretty form puts each level on its own line, indented by four spaces, with a comma after
  // each inner entry and no newline at the end.
  EXPECT_EQ(
      debug_string_pretty(TraceInputError{LensSystemError{LensSystemErrorCode::SensorNotLast, 3}}),
      "LensSystem(\n    SensorNotLast {\n        element_index: 3,\n    },\n)");
  EXPECT_EQ(debug_string_pretty(TraceInputError{plain(LensSystemErrorCode::MissingIris)}),
            "LensSystem(\n    MissingIris,\n)");
  EXPECT_EQ(debug_string_pretty(TraceInputError{RenderSettingsError::InvalidSensorWidth}),
            "RenderSettings(\n    InvalidSensorWidth,\n)");
}

// The numeric values follow the order in which the variants are declared, so inserting or moving
// one shifts the codes after it and fails here.
TEST(TraceInputErrorText, CodesAndIndexCarriersFollowTheVariantOrder) {
  EXPECT_EQ(static_cast<int>(RenderSettingsError::InvalidLightBlur), 13);
  EXPECT_EQ(error_name(RenderSettingsError::InvalidLightColor), "InvalidLightColor");
  EXPECT_EQ(static_cast<int>(LensSystemErrorCode::InvalidIrisBladeCount), 24);
  EXPECT_EQ(error_name(LensSystemErrorCode::CurvatureRadiusSmallerThanApertureRadius),
            "CurvatureRadiusSmallerThanApertureRadius");
  // Runs through codes 0 to 24, the upper end being the value pinned above for
  // InvalidIrisBladeCount.
  for (int code = 0; code <= 24; ++code) {
    const auto c = static_cast<LensSystemErrorCode>(code);
    // Codes 0, 1 and 5 to 8 describe the whole lens and have no index; the other nineteen name an
    // element. A new variant in between moves these ranges.
    const bool unit = code <= 1 || (code >= 5 && code <= 8);
    EXPECT_EQ(carries_element_index(c), !unit) << error_name(c);
  }
}

}  // namespace
}  // namespace zelvik::core
