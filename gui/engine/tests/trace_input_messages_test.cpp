/*
 * Checks the texts shown for rejected trace input and the short summaries of draw ranges. The
 * loops walk the error codes by number and test rules that hold for each text, while the other
 * cases pin exact titles, messages and headings. No GPU or tracer is involved, as errors and
 * ranges are built by hand.
 */
#include "gui/engine/trace_input_messages.hpp"

#include <gtest/gtest.h>

namespace zelvik::gui {
namespace {

using core::LensSystemError;
using core::LensSystemErrorCode;
using core::RenderSettingsError;

TEST(TraceInputMessages, EveryLensSystemVariantHasItsTextsAndIndexRule) {
  // The loop relies on codes that count up from 0 without gaps. A code added after the one named
  // here is not covered until this bound is moved.
  for (std::uint32_t code = 0;
       code <= static_cast<std::uint32_t>(LensSystemErrorCode::InvalidIrisBladeCount); ++code) {
    const auto c = static_cast<LensSystemErrorCode>(code);
    LensSystemError error{c, std::nullopt};
    // The index is set only for codes that carry one, so the check below sees both outcomes.
    if (core::carries_element_index(c)) error.element_index = 4;
    const TraceInputProblem p = describe_trace_input_error(error);
    EXPECT_EQ(p.scope, TraceInputScope::LensSystem);
    EXPECT_FALSE(p.title.empty());
    // A title must not end in a period because a heading may append the element number to it.
    EXPECT_FALSE(p.title.ends_with("."));
    EXPECT_TRUE(p.message.ends_with(".")) << p.message;
    EXPECT_EQ(p.element_index.has_value(), core::carries_element_index(c)) << code;
  }
}

TEST(TraceInputMessages, SharedTitlesAndHeadings) {
  const auto sensor =
      describe_trace_input_error(LensSystemError{LensSystemErrorCode::MissingSensor, {}});
  const auto iris =
      describe_trace_input_error(LensSystemError{LensSystemErrorCode::MissingIris, {}});
  EXPECT_EQ(sensor.title, "Lens system is incomplete");
  EXPECT_EQ(iris.title, sensor.title);
  EXPECT_EQ(sensor.message, "Add exactly one sensor to render the flare preview.");
  EXPECT_EQ(iris.message, "Add exactly one iris to render the flare preview.");
  const auto first =
      describe_trace_input_error(LensSystemError{LensSystemErrorCode::InvalidFirstElement, {}});
  EXPECT_EQ(problem_heading(first), "Invalid first element");
  // Index 0 is the first element: the stored index stays 0 while the heading counts from 1.
  const auto separation =
      describe_trace_input_error(LensSystemError{LensSystemErrorCode::InvalidSeparation, 0});
  EXPECT_EQ(separation.element_index, 0u);
  EXPECT_EQ(problem_heading(separation), "Invalid separation at element 1");
  const auto blades =
      describe_trace_input_error(LensSystemError{LensSystemErrorCode::InvalidIrisBladeCount, 6});
  EXPECT_EQ(blades.title, "Invalid iris blade count");
  EXPECT_EQ(blades.message, "An iris must use at least three blades.");
}

TEST(TraceInputMessages, RenderSettingsErrorsHaveNoIndex) {
  // The same contiguous numbering is needed here, with InvalidLightBlur as the last code.
  for (std::uint32_t code = 0;
       code <= static_cast<std::uint32_t>(RenderSettingsError::InvalidLightBlur); ++code) {
    const TraceInputProblem p = describe_trace_input_error(static_cast<RenderSettingsError>(code));
    EXPECT_EQ(p.scope, TraceInputScope::RenderSettings);
    EXPECT_FALSE(p.element_index);
    EXPECT_TRUE(p.message.ends_with("."));
  }
  const auto wavelengths = describe_trace_input_error(RenderSettingsError::InvalidWavelengthCount);
  EXPECT_EQ(wavelengths.title, "Invalid wavelength count");
  EXPECT_EQ(wavelengths.message, "Wavelength count must be greater than 4.");
  const auto blur = describe_trace_input_error(RenderSettingsError::InvalidLightBlur);
  EXPECT_EQ(blur.message,
            "Light blur direction, radius, and sigma must be finite. Radius cannot be negative and "
            "sigma must be greater than zero.");
}

TEST(TraceInputMessages, DrawSummariesCopyTheNamingFields) {
  EXPECT_TRUE(summarize_draw_ranges({}).empty());
  core::GhostDrawRange a;
  a.path_id = 7;
  // Kind 1 must come out as LensBody. The second range leaves kind and barrel surface at their
  // defaults and must come out as Lens without a surface.
  a.kind = 1;
  a.barrel_surface = 3;
  a.index_count = 99;
  core::GhostDrawRange b;
  b.path_id = 2;
  const auto s = summarize_draw_ranges({a, b});
  ASSERT_EQ(s.size(), 2u);
  // The order is barrel surface, path id and kind. The index count of 99 has no place in the
  // summary.
  EXPECT_EQ(s[0], (DrawSummary{3, 7, core::GhostKind::LensBody}));
  EXPECT_EQ(s[1], (DrawSummary{std::nullopt, 2, core::GhostKind::Lens}));
}

}  // namespace
}  // namespace zelvik::gui
