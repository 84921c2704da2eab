/*
 * Checks how a tracer is filled from lens elements and render settings, and how stored ghost
 * setups are matched against the paths found for that lens. set_trace_inputs validates both inputs
 * and then fills the settings, quality, iris, surfaces and path lists together; on an error it
 * leaves the earlier state in place. resolve_ghost_setups comes after it, because the setups' ids
 * count through those path lists. Its result is empty when the setups fit, and otherwise holds a
 * fresh default set.
 */
#include "core/sim/tracer/ghost_tracer.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace zelvik::core {
namespace {

using test::five_element_lens;

TEST(SetTraceInputs, FillsTheTracerFromValidInputs) {
  GhostTracer tracer;
  tracer.iris_texture_given = true;
  RenderSettings settings;
  settings.sensor_window.width_mm = 36.0f;
  settings.sensor_window.format_width_px = 3840;
  settings.rendering.legacy.quality.smallest_detail_size = 2.0f;
  settings.rendering.legacy.quality.refinement_steps = 3;
  settings.rendering.legacy.quality.sampling_density = 12;
  // The separations 1, 2.5 and 0 add up to the z positions 0, 1, 3.5 and 3.5 checked below, so the
  // iris and the face behind it share a position. Each separation places the element that follows,
  // not the one it belongs to.
  auto elements = five_element_lens();
  elements[0].default_separation_mm = 1.0;
  elements[1].default_separation_mm = 2.5;
  elements[2].default_separation_mm = 0.0;
  elements[0].material_after = SimpleGlass{1.5, 2.0};
  elements[0].coating = Coating{120.0, 1.38};
  ASSERT_TRUE(set_trace_inputs(tracer, elements, settings));

  EXPECT_EQ(tracer.render_settings, settings);
  // One format pixel is 36 / 3840 = 0.009375 mm on the sensor, and a detail of 2 pixels doubles
  // that.
  EXPECT_EQ(tracer.quality.smallest_detail_mm, 0.01875f);
  EXPECT_EQ(tracer.quality.refinement_steps, 3u);
  EXPECT_EQ(tracer.quality.sampling_density, 12u);
  EXPECT_TRUE(tracer.quality.per_wavelength_refinement);
  EXPECT_TRUE(tracer.iris_texture_given);  // the caller's flag
  ASSERT_TRUE(tracer.iris);
  EXPECT_EQ(tracer.iris->blade_count, 6u);
  EXPECT_EQ(tracer.iris->default_opening_radius_mm, 5.0);

  ASSERT_TRUE(tracer.surfaces);
  const auto& s = *tracer.surfaces;
  ASSERT_EQ(s.size(), 5u);
  const float z[] = {0.0f, 1.0f, 3.5f, 3.5f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(surface_z(s[i]), z[i]) << i;
  const auto& first = std::get<LensFaceSurface>(s[0]);
  EXPECT_TRUE(first.is_first);
  EXPECT_FALSE(std::get<LensFaceSurface>(s[1]).is_first);
  const auto& glass = std::get<SellmeierMedium>(first.medium);
  // 1.25 is 1.5 squared minus 1.
  EXPECT_EQ(glass.b1, 1.25f);
  EXPECT_EQ(glass.c1, 0.1f);
  ASSERT_TRUE(first.coating);
  EXPECT_EQ(first.coating->thickness_nm, 120.0f);
  EXPECT_EQ(first.coating->refractive_index, 1.38f);
  EXPECT_TRUE(same_medium(std::get<LensFaceSurface>(s[1]).medium, air_medium()));
  const auto& stop = std::get<StopSurface>(s[2]);
  EXPECT_FALSE(stop.is_sensor);
  const auto& sensor = std::get<StopSurface>(s[4]);
  EXPECT_TRUE(sensor.is_sensor);
  EXPECT_EQ(sensor.a, 36.0f);
  EXPECT_EQ(sensor.b, 24.0f);

  ASSERT_TRUE(tracer.lens_paths);
  // One direct path plus one ghost for each pair of the three lens faces: 1 + 3 = 4. The iris and
  // the sensor add none, and without a barrel the lens-body list exists but is empty.
  EXPECT_EQ(tracer.lens_paths->size(), 4u);
  ASSERT_TRUE(tracer.lens_body_paths);
  EXPECT_TRUE(tracer.lens_body_paths->empty());
}

// The smallest detail is a count of the format's pixels; the Legacy trace resolves it no coarser
// than at a 1920-wide format, so a narrow format (through the plug-in, a small frame) traces a
// ghost's outlines as finely as the wide one.
TEST(SetTraceInputs, TraceDetailIsNoCoarserThanAtAWideFormat) {
  struct Case {
    std::uint32_t format_width;
    float smallest_mm, trace_mm;
  };
  // Ten pixels of a 36 mm sensor are 10 * 36 / 960 = 0.375 mm at a width of 960. The trace detail
  // stops at the value for 1920, 0.1875 mm, while at 3840 the finer 0.09375 mm is kept.
  for (const Case c : {Case{3840, 0.09375f, 0.09375f}, Case{1920, 0.1875f, 0.1875f},
                       Case{960, 0.375f, 0.1875f}, Case{480, 0.75f, 0.1875f}}) {
    SCOPED_TRACE(c.format_width);
    RenderSettings settings;
    settings.sensor_window.width_mm = 36.0f;
    settings.sensor_window.format_width_px = c.format_width;
    settings.rendering.legacy.quality.smallest_detail_size = 10.0f;
    GhostTracer tracer;
    ASSERT_TRUE(set_trace_inputs(tracer, five_element_lens(), settings));
    EXPECT_FLOAT_EQ(tracer.quality.smallest_detail_mm, c.smallest_mm);
    EXPECT_FLOAT_EQ(tracer.quality.trace_detail_mm, c.trace_mm);
  }
}

TEST(SetTraceInputs, BarrelPositionAndFields) {
  auto elements = five_element_lens();
  elements[0].default_separation_mm = 1.0;
  elements[1].default_separation_mm = 2.5;
  elements.insert(elements.begin() + 2, test::barrel(12.0, 0.0));
  // This reference is taken after the insert, which may reallocate the vector and would leave an
  // earlier one dangling.
  auto& b = std::get<BodyBarrel>(elements[2].kind);
  b.offset_z_mm = -1.0;
  b.bump = Bump{5.0, 10.0, 2, 0.001};
  elements[2].offset_x_mm = 0.25;
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, elements, RenderSettings{}));
  const auto& barrel = std::get<BarrelSurface>((*tracer.surfaces)[2]);
  // The separations put the barrel at 1 + 2.5 = 3.5, and its own z offset of -1 moves it to 2.5.
  EXPECT_EQ(barrel.z_mm, 2.5f);
  EXPECT_EQ(barrel.offset_x_mm, 0.25f);
  EXPECT_EQ(barrel.radius_mm, 12.0f);
  EXPECT_EQ(barrel.shape, SurfaceShape::Barrel);
  ASSERT_TRUE(barrel.bump);
  EXPECT_EQ(barrel.bump->octaves, 2u);
  EXPECT_FALSE(barrel.texture_mapping);
  EXPECT_EQ(surface_z((*tracer.surfaces)[3]), 3.5f);  // the barrel's offset moves only itself
  EXPECT_EQ(tracer.lens_body_paths->size(), 1u);
}

// The rejected lens is a singlet with four elements and two lens paths, against five and four in
// the tracer. If a failed call had replaced anything, the sizes compared at the end would differ.
TEST(SetTraceInputs, FailureLeavesTheTracerAsItWas) {
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, five_element_lens(), RenderSettings{}));
  const GhostTracer before = tracer;

  RenderSettings bad_settings;
  // Four wavelengths is a count that the settings check rejects.
  bad_settings.simulation.wavelength_count = 4;
  std::vector<Element> other = test::singlet();
  const auto settings_error = set_trace_inputs(tracer, other, bad_settings);
  ASSERT_FALSE(settings_error);
  EXPECT_EQ(settings_error.error(), TraceInputError{RenderSettingsError::InvalidWavelengthCount});

  other[1].default_separation_mm = -1.0;
  const auto lens_error = set_trace_inputs(tracer, other, RenderSettings{});
  ASSERT_FALSE(lens_error);
  EXPECT_EQ(debug_string(lens_error.error()), "LensSystem(InvalidSeparation { element_index: 1 })");

  // Settings are checked first.
  const auto both = set_trace_inputs(tracer, other, bad_settings);
  ASSERT_FALSE(both);
  EXPECT_TRUE(std::holds_alternative<RenderSettingsError>(both.error()));

  EXPECT_EQ(tracer.surfaces->size(), before.surfaces->size());
  EXPECT_EQ(tracer.lens_paths->size(), before.lens_paths->size());
  EXPECT_EQ(tracer.render_settings, before.render_settings);
}

// The bad coefficient has to come back as an error value naming its element. A FatalError thrown
// while the surfaces are built would escape the call and fail the test.
TEST(SetTraceInputs, NonFiniteSellmeierIsInputErrorNotFatal) {
  auto elements = five_element_lens();
  elements[3].material_after = SellmeierCoefficients{1.0, 0.0, 0.0, NAN, 0.0, 0.0};
  GhostTracer tracer;
  const auto result = set_trace_inputs(tracer, elements, RenderSettings{});
  ASSERT_FALSE(result);
  EXPECT_EQ(debug_string(result.error()),
            "LensSystem(InvalidRefractiveIndex { element_index: 3 })");
}

// A default tracer holds neither settings nor surfaces. Reading the settings or searching for
// paths before set_trace_inputs has succeeded is a broken invariant, not an input error.
TEST(ConsumersOfTheTracer, MissingStateIsFatal) {
  GhostTracer tracer;
  test::expect_fatal([&] { (void)tracer_settings(tracer); }, "No render settings!");
  test::expect_fatal([&] { find_ghost_paths(tracer); }, "No lens system!");
}

// Builds setups with just the given ids. The lists are cleared first so that entries from a
// default GhostSetups cannot mix with them.
GhostSetups setups_with(std::vector<std::uint64_t> lens, std::vector<std::uint64_t> body) {
  GhostSetups s;
  s.lens_ghosts.clear();
  s.lens_body_ghosts.clear();
  for (auto id : lens) s.lens_ghosts.push_back(GhostSetup{id, GhostKind::Lens, std::nullopt});
  for (auto id : body)
    s.lens_body_ghosts.push_back(GhostSetup{id, GhostKind::LensBody, std::nullopt});
  return s;
}

// Builds a lens with predictable path counts: n faces give 1 + n * (n - 1) / 2 lens paths, and
// each barrel gives one lens-body path. The iris goes in after the first face, so at least one
// face is needed to have a stop.
std::vector<Element> lens_with_paths(int faces, int barrels) {
  std::vector<Element> e;
  for (int i = 0; i < faces; ++i) {
    e.push_back(test::sphere(i % 2 ? -60.0 : 60.0, 8.0, 2.0,
                             i % 2 ? Material{Air{}} : Material{RefractiveIndex{1.5}}));
    if (i == 0) e.push_back(test::iris(1.0));
  }
  for (int i = 0; i < barrels; ++i) e.push_back(test::barrel(12.0, 1.0));
  e.push_back(test::sensor());
  return e;
}

TEST(ResolveGhostSetups, FitsOrOffersFreshDefaults) {
  GhostTracer tracer;
  // Four faces: 1 + 6 = 7 lens paths, no lens-body paths.
  ASSERT_TRUE(set_trace_inputs(tracer, lens_with_paths(4, 0), RenderSettings{}));
  ASSERT_EQ(tracer.lens_paths->size(), 7u);
  // Kinds and tweaks are not examined, only the ids.
  auto fitting = setups_with({6, 0, 3}, {});
  fitting.lens_ghosts[0].kind = GhostKind::LensBody;
  EXPECT_FALSE(resolve_ghost_setups(tracer, fitting));

  // Id 7 is one past the last path. A single misfit replaces the whole set with one default entry
  // per path, in id order.
  const auto fresh = resolve_ghost_setups(tracer, setups_with({7}, {}));
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->lens_ghosts.size(), 7u);
  for (std::uint64_t i = 0; i < 7; ++i) {
    EXPECT_EQ(fresh->lens_ghosts[i], (GhostSetup{i, GhostKind::Lens, std::nullopt}));
  }
  EXPECT_TRUE(fresh->lens_body_ghosts.empty());
  EXPECT_EQ(fresh->lens_ghost_render_count, 3u);
  EXPECT_EQ(fresh->body_ghost_render_count, 0u);
  // Any lens-body entry misfits a lens without barrels; so do the stored defaults.
  EXPECT_TRUE(resolve_ghost_setups(tracer, setups_with({0}, {0})));
  EXPECT_TRUE(resolve_ghost_setups(tracer, GhostSetups{}));
}

TEST(ResolveGhostSetups, FreshCountsFollowTheFoundLists) {
  GhostTracer tracer;
  // Lists of 7 and 1 paths, then of 2 and 5.
  ASSERT_TRUE(set_trace_inputs(tracer, lens_with_paths(4, 1), RenderSettings{}));
  // The lens id fits, but body id 1 does not exist in a list of one path, so both lists are made
  // afresh.
  auto fresh = resolve_ghost_setups(tracer, setups_with({0}, {1}));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->lens_ghost_render_count, 3u);
  EXPECT_EQ(fresh->body_ghost_render_count, 1u);
  EXPECT_EQ(fresh->lens_body_ghosts,
            (std::vector{GhostSetup{0, GhostKind::LensBody, std::nullopt}}));
  ASSERT_TRUE(set_trace_inputs(tracer, lens_with_paths(2, 5), RenderSettings{}));
  fresh = resolve_ghost_setups(tracer, setups_with({5}, {}));
  ASSERT_TRUE(fresh);
  // The render counts stay within the lists: seven lens paths gave 3 and two give 2, while one
  // body path gave 1 and five give 4.
  EXPECT_EQ(fresh->lens_ghosts.size(), 2u);
  EXPECT_EQ(fresh->lens_ghost_render_count, 2u);
  EXPECT_EQ(fresh->body_ghost_render_count, 4u);
  // Absent lists (a tracer that has surfaces but never searched) are found afresh.
  GhostTracer unsearched;
  unsearched.surfaces = tracer.surfaces;
  // The search stores its lists in the tracer as a side effect, which is why lens_paths is set
  // afterwards. Two empty setup lists still get a fresh set here.
  fresh = resolve_ghost_setups(unsearched, setups_with({}, {}));
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(unsearched.lens_paths);
  EXPECT_EQ(fresh->lens_body_ghosts.size(), 5u);
}

}  // namespace
}  // namespace zelvik::core
