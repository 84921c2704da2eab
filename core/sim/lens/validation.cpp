/*
 * Checks render settings, lens systems and ghost setups before tracing, and turns the errors into
 * text. Each validator stops at the first broken rule, so the order of its tests decides which
 * error is reported when several apply. Lens checks go element by element, each one covering
 * separation, coating, material and then the rules of its kind, and the rules about the whole list
 * are settled before or after that loop. Ghost checks add the per-ghost tweaks to the settings and
 * bound the resulting mesh size with arithmetic that saturates instead of wrapping.
 */
#include "core/sim/lens/validation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/sim/optics/medium.hpp"
#include "core/sim/optics/spectral.hpp"
#include "core/sim/overload.hpp"

namespace zelvik::core {

namespace {

// Looked up by the numeric value of RenderSettingsError, so the entries must stay in the order of
// that enum.
constexpr std::array<std::string_view, 14> kSettingsNames{
    "InvalidSensorWidth",
    "InvalidFormatWidth",
    "InvalidFormatHeight",
    "InvalidWavelengthCount",
    "InvalidInstanceCount",
    "InvalidSmallestDetailSize",
    "InvalidSamplingDensity",
    "InvalidHighlightLimit",
    "InvalidDarkPixelFilterStrength",
    "InvalidDiffractionFilterStrength",
    "InvalidPinholeFocalLength",
    "InvalidLightColor",
    "InvalidLightStrength",
    "InvalidLightBlur",
};

// Looked up by the numeric value of LensSystemErrorCode; a new code needs its name at the matching
// place.
constexpr std::array<std::string_view, 25> kLensNames{
    "NoElements",
    "InvalidFirstElement",
    "InvalidSeparation",
    "InvalidRefractiveIndex",
    "InvalidCoatingRefractiveIndex",
    "MissingSensor",
    "MissingIris",
    "DuplicateSensor",
    "DuplicateIris",
    "SensorNotLast",
    "ZeroSphericalCurvature",
    "InvalidApertureRadius",
    "CurvatureRadiusSmallerThanApertureRadius",
    "InvalidBodyRadius",
    "InvalidBodyOffset",
    "InvalidBodyExtent",
    "InvalidBodyNoiseSettings",
    "InvalidBodyTextureMappingSettings",
    "InvalidBodyTextureStrength",
    "InvalidBodyEdgeFade",
    "InvalidBodyBaseReflectance",
    "InvalidBodyFresnelStrength",
    "InvalidBodyAbsorbance",
    "InvalidSensorSize",
    "InvalidIrisBladeCount",
};

// Number classes: NaN and infinities fail all three.
template <class F>
bool positive_finite(F v) {
  return std::isfinite(v) && v > F(0);
}
template <class F>
bool non_negative_finite(F v) {
  return std::isfinite(v) && v >= F(0);  // -0 passes
}
template <class F>
bool non_zero_finite(F v) {
  return std::isfinite(v) && v != F(0);
}
bool within(double v, double lo, double hi) {
  return v >= lo && v <= hi;
}  // NaN fails

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // The test is made by subtraction because a + b itself could wrap. With a two below the maximum,
  // b = 2 still gives the exact sum and b = 3 saturates.
  return b > kU64Max - a ? kU64Max : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  // 128 bits hold the product of any two 64-bit values, so the comparison sees the true result.
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return product > kU64Max ? kU64Max : static_cast<std::uint64_t>(product);
}

// Every wavelength the tracer can trace at (each sample of each wavelength count the settings
// allow) and a fine grid across the band between them, ascending.
const std::vector<float>& checked_wavelengths() {
  // Built on the first call and shared by later ones; the language makes the initialisation of a
  // local static thread-safe.
  static const std::vector<float> list = [] {
    std::vector<float> out;
    // Counts start at 1, which also covers values below the 5 that `validate_render_settings`
    // demands.
    for (std::uint64_t count = 1; count <= kMaxWavelengthCount; ++count) {
      for (std::uint64_t i = 0; i < count; ++i) out.push_back(spectral_wavelength_nm(i, count));
    }
    constexpr int kGridSteps = 1200;  // a quarter nanometre apart
    // Both ends are included, so there are 1201 grid points for 1200 steps.
    for (int k = 0; k <= kGridSteps; ++k) {
      out.push_back(kSpectrumFirstNm + kSpectrumWidthNm * static_cast<float>(k) / kGridSteps);
    }
    std::sort(out.begin(), out.end());
    // std::unique removes only neighbouring duplicates, so the sort has to come first. The order
    // also lets callers take front() and back() as the ends of the band.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }();
  return list;
}

// A Sellmeier glass as the tracer sees it: the coefficients narrowed to single precision stay
// finite, and the index the tracer computes is finite and at least 1 across its band. A term
// whose resonance lies inside the band is refused however small its weight: on one side of the
// pole the square of the index runs to minus infinity.
bool sellmeier_usable(const SellmeierCoefficients& coefficients) {
  // Goes through the same conversion that `lens_face` uses, so the test sees the narrowed
  // coefficients and not the doubles.
  const TracerMedium medium = medium_from_material(Material{coefficients});
  const auto& m = std::get<SellmeierMedium>(medium);
  for (float v : {m.b1, m.b2, m.b3, m.c1, m.c2, m.c3}) {
    // A double beyond the float range turns into infinity when narrowed, so a finite input can
    // still fail here.
    if (!std::isfinite(v)) return false;
  }
  const std::vector<float>& wavelengths = checked_wavelengths();
  // The band limits are squared micrometres, the same unit as the c coefficients, so they compare
  // directly.
  const float lo = squared_wavelength_um(wavelengths.front());
  const float hi = squared_wavelength_um(wavelengths.back());
  for (const auto& [b, c] : {std::pair{m.b1, m.c1}, std::pair{m.b2, m.c2}, std::pair{m.b3, m.c3}}) {
    // A term with zero weight adds nothing wherever its resonance lies, as with the two unused
    // terms that `fit_sellmeier` returns. The interval test is needed beside the sampling below,
    // because a narrow pole could fall between two samples.
    if (b != 0.0f && c >= lo && c <= hi) return false;
  }
  return std::all_of(wavelengths.begin(), wavelengths.end(), [&](float nm) {
    const float n = refractive_index(medium, nm);
    // A negative squared index gives a NaN from the square root, which the finite test refuses.
    return std::isfinite(n) && n >= 1.0f;
  });
}

LensSystemError at(LensSystemErrorCode code, std::size_t index) {
  return LensSystemError{code, static_cast<std::uint64_t>(index)};
}
// For errors about the list as a whole, where no single element is to blame.
LensSystemError plain(LensSystemErrorCode code) {
  return LensSystemError{code, std::nullopt};
}

// Returns only the code; `validate_lens_system` adds the element index. Air has nothing to check.
std::optional<LensSystemErrorCode> check_material(const Material& material) {
  using C = LensSystemErrorCode;
  return std::visit(Overload{
                        [](const Air&) -> std::optional<C> { return std::nullopt; },
                        [](const SimpleGlass& g) -> std::optional<C> {
                          if (!within(g.ior, 1.0, 3.0)) return C::InvalidRefractiveIndex;
                          return std::nullopt;
                        },
                        [](const RefractiveIndex& n) -> std::optional<C> {
                          if (!within(n.value, 1.0, 3.0)) return C::InvalidRefractiveIndex;
                          return std::nullopt;
                        },
                        // A glass the tracer cannot use would poison every ray that enters it.
                        [](const SellmeierCoefficients& s) -> std::optional<C> {
                          if (!sellmeier_usable(s)) return C::InvalidRefractiveIndex;
                          return std::nullopt;
                        },
                    },
                    material);
}

std::optional<LensSystemErrorCode> check_curved_face(double curvature, double aperture) {
  using C = LensSystemErrorCode;
  // Plain comparisons: a NaN passes them.
  if (curvature == 0.0) return C::ZeroSphericalCurvature;
  // Zero curvature is tested first, as it would otherwise be reported as smaller than the
  // aperture.
  if (aperture <= 0.0) return C::InvalidApertureRadius;
  // A point on a sphere or cylinder of radius 10 lies at most 10 from the axis, so an aperture of
  // 12 has no surface to sit on. The sign of the curvature only tells which way the face bends,
  // hence fabs.
  if (aperture > std::fabs(curvature)) return C::CurvatureRadiusSmallerThanApertureRadius;
  return std::nullopt;
}

std::optional<LensSystemErrorCode> check_lens_face(const LensSurface& surface) {
  using C = LensSystemErrorCode;
  return std::visit(Overload{
                        [](const FlatLens& f) -> std::optional<C> {
                          if (f.aperture_radius_mm <= 0.0) return C::InvalidApertureRadius;
                          return std::nullopt;
                        },
                        [](const SphericalLens& s) {
                          return check_curved_face(s.curvature_radius_mm, s.aperture_radius_mm);
                        },
                        [](const CylindricalLens& c) {
                          // Cylinders share the rules of spheres, so a cylinder with zero
                          // curvature is reported as ZeroSphericalCurvature as well.
                          return check_curved_face(c.curvature_radius_mm, c.aperture_radius_mm);
                        },
                    },
                    surface);
}

// Both extents share one error code. The optional bump and texture mapping are checked only when
// present, and an absent one is valid.
std::optional<LensSystemErrorCode> check_barrel(const BodyBarrel& b) {
  using C = LensSystemErrorCode;
  if (!positive_finite(b.radius_mm)) return C::InvalidBodyRadius;
  if (!std::isfinite(b.offset_z_mm)) return C::InvalidBodyOffset;
  if (!non_negative_finite(b.forward_ext_mm)) return C::InvalidBodyExtent;
  if (!non_negative_finite(b.backward_ext_mm)) return C::InvalidBodyExtent;
  // Zero scales and zero strength are allowed, but at least one octave is required.
  if (b.bump && !(non_negative_finite(b.bump->scale_x) && non_negative_finite(b.bump->scale_y) &&
                  non_negative_finite(b.bump->strength) && b.bump->octaves >= 1)) {
    return C::InvalidBodyNoiseSettings;
  }
  if (b.texture_mapping && !(non_negative_finite(b.texture_mapping->scale_x) &&
                             non_negative_finite(b.texture_mapping->scale_y))) {
    return C::InvalidBodyTextureMappingSettings;
  }
  // The finite test already refuses NaN, so the comparison with 1 only has to set the upper end;
  // both 0 and 1 are allowed.
  if (!(non_negative_finite(b.texture_strength) && b.texture_strength <= 1.0)) {
    return C::InvalidBodyTextureStrength;
  }
  if (!non_negative_finite(b.edge_fade)) return C::InvalidBodyEdgeFade;
  if (!(non_negative_finite(b.base_reflectance) && b.base_reflectance <= 1.0)) {
    return C::InvalidBodyBaseReflectance;
  }
  if (!non_negative_finite(b.fresnel_strength)) return C::InvalidBodyFresnelStrength;
  if (!within(b.absorbance, 0.0, 1.0)) return C::InvalidBodyAbsorbance;
  return std::nullopt;
}

// Puts `pad` before each line, empty ones included: "a", newline, "b" becomes the padded "a",
// newline, the padded "b". Empty text gives the pad alone.
std::string indent_lines(const std::string& text, std::string_view pad) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += pad;
    out.append(text, start, end - start);
    // Leaves before a newline is added, so the result ends in one only if a padded empty line does
    // not follow it.
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace

// Must agree with the choice between `at` and `plain` in `validate_lens_system`. A code added to
// the enum counts as carrying an index unless it is listed here.
bool carries_element_index(LensSystemErrorCode code) {
  using C = LensSystemErrorCode;
  switch (code) {
    case C::NoElements:
    case C::InvalidFirstElement:
    case C::MissingSensor:
    case C::MissingIris:
    case C::DuplicateSensor:
    case C::DuplicateIris:
      return false;
    default:
      return true;
  }
}

std::string_view error_name(RenderSettingsError error) {
  // at() throws std::out_of_range for a value beyond the table instead of reading past its end.
  return kSettingsNames.at(static_cast<std::size_t>(error));
}
std::string_view error_name(LensSystemErrorCode code) {
  return kLensNames.at(static_cast<std::size_t>(code));
}

std::string debug_string(RenderSettingsError error) {
  return std::string(error_name(error));
}

std::string debug_string(const LensSystemError& error) {
  if (error.element_index) {
    // Doubled braces are how fmt writes a literal brace, so the text reads like "InvalidSeparation
    // { element_index: 3 }".
    return fmt::format("{} {{ element_index: {} }}", error_name(error.code), *error.element_index);
  }
  return std::string(error_name(error.code));
}

// Wraps the inner text in the name of its group, as in "RenderSettings(InvalidSensorWidth)".
std::string debug_string(const TraceInputError& error) {
  return std::visit(
      Overload{
          [](const LensSystemError& e) { return fmt::format("LensSystem({})", debug_string(e)); },
          [](RenderSettingsError e) { return fmt::format("RenderSettings({})", debug_string(e)); },
      },
      error);
}

std::string debug_string_pretty(const TraceInputError& error) {
  std::string outer;
  std::string inner;
  if (const auto* lens = std::get_if<LensSystemError>(&error)) {
    outer = "LensSystem";
    inner = std::string(error_name(lens->code));
    if (lens->element_index) {
      // The inner text is laid out as if it stood alone, with its field indented by four spaces.
      // `indent_lines` then moves the whole block by four more, so element_index ends up eight
      // spaces in.
      inner += fmt::format(" {{\n    element_index: {},\n}}", *lens->element_index);
    }
  } else {
    outer = "RenderSettings";
    inner = debug_string(std::get<RenderSettingsError>(error));
  }
  return fmt::format("{}(\n{},\n)", outer, indent_lines(inner, "    "));
}

std::expected<void, RenderSettingsError> validate_render_settings(const RenderSettings& s) {
  using E = RenderSettingsError;
  const auto fail = [](E e) { return std::unexpected(e); };
  const SensorWindow& window = s.sensor_window;
  if (!positive_finite(window.width_mm)) return fail(E::InvalidSensorWidth);
  if (window.format_width_px == 0) return fail(E::InvalidFormatWidth);
  if (window.format_height_px == 0) return fail(E::InvalidFormatHeight);
  const SimulationSettings& sim = s.simulation;
  if (sim.wavelength_count < 5 || sim.wavelength_count > kMaxWavelengthCount) {
    return fail(E::InvalidWavelengthCount);
  }
  if (sim.instance_count == 0 || sim.instance_count > kMaxInstanceCount) {
    return fail(E::InvalidInstanceCount);
  }
  const QualitySettings& quality = s.rendering.legacy.quality;
  if (!positive_finite(quality.smallest_detail_size)) return fail(E::InvalidSmallestDetailSize);
  // Too many refinement steps have no code of their own and are reported as
  // InvalidSamplingDensity. Each value is bounded alone here; their combined effect on mesh size
  // is left to `validate_ghost_setup_counts`.
  if (quality.sampling_density == 0 || quality.sampling_density > kMaxSamplingDensity ||
      quality.refinement_steps > kMaxRefinementSteps) {
    return fail(E::InvalidSamplingDensity);
  }
  const ImageSettings& image = s.image;
  if (!non_negative_finite(image.clamping)) return fail(E::InvalidHighlightLimit);
  if (!non_negative_finite(image.dark_pixel_filter_strength)) {
    return fail(E::InvalidDarkPixelFilterStrength);
  }
  if (!non_negative_finite(image.diffraction_filter_strength)) {
    return fail(E::InvalidDiffractionFilterStrength);
  }
  // The focal lengths count only when they are not found automatically, so stale values do not
  // fail the settings in automatic mode. Negative ones are allowed, zero is not.
  if (!s.projection.auto_find_pinhole_parameters &&
      !(non_zero_finite(s.projection.pinhole_model.fx) &&
        non_zero_finite(s.projection.pinhole_model.fy))) {
    return fail(E::InvalidPinholeFocalLength);
  }
  const LightSettings& light = s.light;
  if (!non_negative_finite(light.strength)) return fail(E::InvalidLightStrength);
  for (float c : light.color) {
    if (!non_negative_finite(c)) return fail(E::InvalidLightColor);
  }
  if (light.blur) {
    const LightBlur& b = *light.blur;
    // The direction may be any finite pair, zero included, and the radius may be 0, but both
    // sigmas must be above 0.
    if (!(std::isfinite(b.direction[0]) && std::isfinite(b.direction[1]) &&
          non_negative_finite(b.radius) && positive_finite(b.sigma) &&
          positive_finite(b.sigma_minor))) {
      return fail(E::InvalidLightBlur);
    }
  }
  return {};
}

std::expected<void, LensSystemError> validate_lens_system(std::span<const Element> elements) {
  using C = LensSystemErrorCode;
  if (elements.empty()) return std::unexpected(plain(C::NoElements));
  // Reading front() relies on the empty test above. This error carries no index, since it can only
  // concern element 0.
  if (!std::holds_alternative<LensSurface>(elements.front().kind)) {
    return std::unexpected(plain(C::InvalidFirstElement));
  }
  bool seen_iris = false;
  bool seen_sensor = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    // Checked for each element, the sensor included, although nothing follows it.
    if (!non_negative_finite(e.default_separation_mm)) {
      return std::unexpected(at(C::InvalidSeparation, i));
    }
    if (e.coating && !within(e.coating->refractive_index, 1.0, 3.0)) {
      return std::unexpected(at(C::InvalidCoatingRefractiveIndex, i));
    }
    if (auto code = check_material(e.material_after)) return std::unexpected(at(*code, i));

    std::optional<C> code =
        std::visit(Overload{
                       [](const LensSurface& s) { return check_lens_face(s); },
                       [](const BodyBarrel& b) { return check_barrel(b); },
                       [&](const Iris& iris) -> std::optional<C> {
                         // The flag is set before the blade count is tested, but a bad count ends
                         // the validation anyway. A second iris is therefore reported only after a
                         // valid first one.
                         if (seen_iris) return C::DuplicateIris;
                         seen_iris = true;
                         if (iris.blade_count < 3) return C::InvalidIrisBladeCount;
                         return std::nullopt;
                       },
                       [&](const SensorElement& s) -> std::optional<C> {
                         seen_sensor = true;
                         // A sensor anywhere but at the end fails at its own index. With two
                         // sensors the first one is reported as SensorNotLast, so a list that
                         // passes has exactly one.
                         if (i + 1 != elements.size()) return C::SensorNotLast;
                         if (s.effective_width_mm <= 0.0 || s.effective_height_mm <= 0.0) {
                           return C::InvalidSensorSize;
                         }
                         return std::nullopt;
                       },
                   },
                   e.kind);
    if (code) {
      // A duplicate iris is reported without an index, in step with `carries_element_index`.
      if (*code == C::DuplicateIris) return std::unexpected(plain(*code));
      return std::unexpected(at(*code, i));
    }
  }
  // Only a complete pass can show that something is absent. When both are absent, the sensor is
  // reported.
  if (!seen_sensor) return std::unexpected(plain(C::MissingSensor));
  if (!seen_iris) return std::unexpected(plain(C::MissingIris));
  return {};
}

// Counts (d + 1) squared plus d squared vertices for density d, then four times as many per
// refinement step. Density 10 with 2 steps gives 121 + 100 = 221, then 884, then 3536. A result of
// kU64Max stands for "that many or more".
std::uint64_t worst_case_ghost_mesh_vertices(std::uint64_t sampling_density,
                                             std::uint64_t refinement_steps) {
  const std::uint64_t side = saturating_add(sampling_density, 1);
  std::uint64_t vertices = saturating_add(saturating_mul(side, side),
                                          saturating_mul(sampling_density, sampling_density));
  // At most 33 rounds before the count saturates, whatever the step count.
  for (std::uint64_t step = 0; step < refinement_steps && vertices != kU64Max; ++step) {
    vertices = saturating_mul(vertices, 4);
  }
  return vertices;
}

std::string error_message(const GhostSetupCountError& error) {
  // The count is worked out again from the stored density and steps, so the error needs to carry
  // only the inputs. A saturated count is printed with "more than", since the true figure is not
  // known.
  const std::uint64_t vertices =
      worst_case_ghost_mesh_vertices(error.sampling_density, error.refinement_steps);
  return fmt::format(
      "{} ghost {} (path {}) asks for sampling density {} and {} refinement steps, which could "
      "need {}{} mesh vertices; a ghost may use a sampling density of at most {}, at most {} "
      "refinement steps and at most {} vertices.",
      error.kind == GhostKind::LensBody ? "Lens-body" : "Lens", error.entry_index, error.path_id,
      error.sampling_density, error.refinement_steps, vertices == kU64Max ? "more than " : "",
      vertices, kMaxSamplingDensity, kMaxRefinementSteps, kMaxGhostMeshVertices);
}

std::expected<void, GhostSetupCountError> validate_ghost_setup_counts(
    const RenderSettings& settings, const GhostSetups& setups) {
  const QualitySettings& quality = settings.rendering.legacy.quality;
  // Lens ghosts come before lens-body ghosts, and the first entry over a limit is the one
  // reported. The lists are held by pointer, so neither is copied.
  for (const auto& [list, kind] : {std::pair{&setups.lens_ghosts, GhostKind::Lens},
                                   std::pair{&setups.lens_body_ghosts, GhostKind::LensBody}}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const GhostSetup& setup = (*list)[i];
      // A ghost without tweaks traces with the settings' values alone, which the bounds on
      // the settings do not cover together.
      const GhostTweaks tweaks = setup.tweaks.value_or(GhostTweaks{});
      // The sums saturate, because a wrapped sum could come out small and pass the limits below.
      const std::uint64_t density =
          saturating_add(quality.sampling_density, tweaks.additional_sampling_density);
      const std::uint64_t steps =
          saturating_add(quality.refinement_steps, tweaks.add_refinement_steps);
      // All three limits are needed: density and steps can each be within bounds while their
      // product is too large, as each step multiplies the vertices by four.
      if (density > kMaxSamplingDensity || steps > kMaxRefinementSteps ||
          worst_case_ghost_mesh_vertices(density, steps) > kMaxGhostMeshVertices) {
        // Carries the totals after tweaks, not the raw settings, so `error_message` describes what
        // the ghost would really use. The index is the position within its own list, counted from
        // 0.
        return std::unexpected(GhostSetupCountError{kind, static_cast<std::uint64_t>(i),
                                                    setup.path_id, density, steps});
      }
    }
  }
  return {};
}

}  // namespace zelvik::core
