/*
 * Turns trace input errors into a title, a message and a scope that the interface can show, and
 * reduces draw ranges to the fields that name a ghost. Two constant tables hold the texts, and the
 * numeric value of an error code is the position of its entry. The heading is built separately
 * from the finished problem, so the stored title stays free of element numbers. The functions
 * share no changing state.
 */
#include "gui/engine/trace_input_messages.hpp"

#include <array>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace zelvik::gui {
namespace {

// The views point at string literals, which live as long as the program. An entry left out at the
// end of a table would still compile and give empty texts, because the array lengths are written
// by hand.
struct Text {
  std::string_view title;
  std::string_view message;
};

// In the order of core::LensSystemErrorCode.
constexpr std::array<Text, 25> kLensTexts = {{
    {"Lens system is empty", "Add at least one lens surface before tracing."},
    {"Invalid first element",
     "The first element must be a spherical, cylindrical, or flat lens surface."},
    {"Invalid separation", "Element separation cannot be negative."},
    {"Invalid refractive index", "Refractive index must stay in the 1.0 to 3.0 range."},
    {"Invalid coating refractive index",
     "Coating refractive index must stay in the 1.0 to 3.0 range."},
    {"Lens system is incomplete", "Add exactly one sensor to render the flare preview."},
    {"Lens system is incomplete", "Add exactly one iris to render the flare preview."},
    {"Too many sensors", "Only one sensor is supported in a lens system."},
    {"Too many irises", "Only one iris is supported in a lens system."},
    {"Invalid sensor position", "The sensor must be the last element in the lens system."},
    {"Invalid curvature radius",
     "Spherical and cylindrical surfaces cannot use a zero curvature radius."},
    {"Invalid aperture radius", "Aperture radius must be greater than zero."},
    {"Invalid curvature radius",
     "Curvature radius must be greater than or equal to the aperture radius."},
    {"Invalid barrel radius", "Body barrel radius must be finite and greater than zero."},
    {"Invalid barrel offset", "Barrel Z offset must be finite."},
    {"Invalid barrel extent",
     "Forward and backward barrel extents must be finite and non-negative."},
    {"Invalid barrel noise settings",
     "Barrel noise scales and bump strength must be finite and non-negative, and octaves must "
     "be greater than zero."},
    {"Invalid barrel texture mapping",
     "Barrel texture mapping scales must be finite and non-negative."},
    {"Invalid barrel texture strength",
     "Barrel texture strength must stay in the 0.0 to 1.0 range."},
    {"Invalid barrel edge fade", "Barrel edge fade must be finite and cannot be negative."},
    {"Invalid barrel base reflectance",
     "Barrel base reflectance must stay in the 0.0 to 1.0 range."},
    {"Invalid barrel Fresnel strength",
     "Barrel Fresnel strength must be finite and cannot be negative."},
    {"Invalid barrel absorbance", "Barrel absorbance must stay in the 0.0 to 1.0 range."},
    {"Invalid sensor size", "Sensor width and height must both be greater than zero."},
    {"Invalid iris blade count", "An iris must use at least three blades."},
}};

// In the order of core::RenderSettingsError.
constexpr std::array<Text, 14> kSettingsTexts = {{
    {"Invalid sensor width", "Sensor width must be greater than zero."},
    {"Invalid format width", "Format width must be greater than zero."},
    {"Invalid format height", "Format height must be greater than zero."},
    {"Invalid wavelength count", "Wavelength count must be greater than 4."},
    {"Invalid instance count", "Instance count must be greater than zero."},
    {"Invalid smallest detail size", "Smallest detail size must be greater than zero."},
    {"Invalid sampling density", "Sampling density must be greater than zero."},
    {"Invalid highlight limit", "Highlight limit cannot be negative."},
    {"Invalid dark pixel filter strength",
     "Dark pixel filter strength must be finite and cannot be negative."},
    {"Invalid diffraction strength", "Diffraction filter strength cannot be negative."},
    {"Invalid pinhole focal length",
     "Manual pinhole mode requires finite, non-zero fx and fy values."},
    {"Invalid light color", "Light color channels must be finite and cannot be negative."},
    {"Invalid light strength", "Light strength must be finite and cannot be negative."},
    {"Invalid light blur",
     "Light blur direction, radius, and sigma must be finite. Radius cannot be negative and "
     "sigma must be greater than zero."},
}};

}  // namespace

// The kind of error held by the variant selects the table and the scope. The texts are copied into
// the result, which therefore does not depend on the error object afterwards.
TraceInputProblem describe_trace_input_error(const core::TraceInputError& error) {
  TraceInputProblem problem;
  if (const auto* lens = std::get_if<core::LensSystemError>(&error)) {
    // The code is used directly as an index, so a new or moved code needs the same change in the
    // table. Otherwise the texts after it shift to the wrong errors. A value past the end makes
    // at() throw std::out_of_range.
    const Text& text = kLensTexts.at(static_cast<std::size_t>(lens->code));
    problem.title = text.title;
    problem.message = text.message;
    problem.scope = TraceInputScope::LensSystem;
    // The index is taken over only for codes that refer to one element. An index set on another
    // error is dropped, and a missing one stays missing.
    if (core::carries_element_index(lens->code)) problem.element_index = lens->element_index;
    return problem;
  }
  // Whatever is not a lens system error is read as a settings error here. If the variant gained a
  // third alternative, std::get would throw std::bad_variant_access for it.
  const Text& text =
      kSettingsTexts.at(static_cast<std::size_t>(std::get<core::RenderSettingsError>(error)));
  problem.title = text.title;
  problem.message = text.message;
  problem.scope = TraceInputScope::RenderSettings;
  return problem;
}

// Wraps a failure that has no error code in the same form as the others. It carries no element
// index, so problem_heading returns its title unchanged.
TraceInputProblem engine_problem(std::string title, std::string message) {
  return {std::nullopt, std::move(title), std::move(message), TraceInputScope::RenderSettings};
}

std::string problem_heading(const TraceInputProblem& problem) {
  if (!problem.element_index) return problem.title;
  // The stored index counts from 0 and the shown number from 1. "Invalid separation" with index 0
  // becomes "Invalid separation at element 1".
  return fmt::format("{} at element {}", problem.title, *problem.element_index + 1);
}

// Gives one summary for each range in the same order, so a position in the result is also the
// position of the draw in the input. Duplicate path ids are kept.
std::vector<DrawSummary> summarize_draw_ranges(const std::vector<core::GhostDrawRange>& ranges) {
  std::vector<DrawSummary> out;
  if (ranges.empty()) return out;
  out.reserve(ranges.size());
  for (const core::GhostDrawRange& r : ranges) {
    // Kind is a plain number in the range. 0 means a lens ghost, and every other value, not just
    // 1, is reported as a lens body ghost.
    out.push_back({r.barrel_surface, r.path_id,
                   r.kind == 0 ? core::GhostKind::Lens : core::GhostKind::LensBody});
  }
  return out;
}

}  // namespace zelvik::gui
