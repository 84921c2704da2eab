/*
 * Checks the way from a lens table to a traced lens: reading the text, building the elements with
 * glasses, iris and sensor, and sending rays through the result. Focal length is found both by
 * tracing and by paraxial calculation, and each is held against the figure stated in the table, so
 * an error in either route shows up. Other tests cover the sensor position, glass dispersion, the
 * Sellmeier fit and the exact messages for malformed tables. Most of them read lens files from
 * disk and need that folder to be present.
 */
#include "core/sim/lens/lens_table.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "core/sim/lens/path_finder.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/lens/validation.hpp"
#include "core/sim/optics/medium.hpp"
#include "core/sim/tracer/evaluation.hpp"

namespace zelvik::core {
namespace {

// The macro must expand to a string naming the folder with the lens files.
const std::string kLensDir = ZELVIK_LENS_DIR;

// The effective focal length measured with the tracer: a ray parallel to the axis at a small
// height, its slope after the lens taken from where it crosses two sensor planes.
double traced_focal_length(const LensSystem& system, float height) {
  auto surfaces = build_tracer_surfaces(system.elements);
  const auto paths = find_lens_paths(surfaces);
  const auto& straight = paths.at(0).events;
  // This reference points into surfaces, so moving the sensor through it changes what the next
  // trace sees. The paths stay valid because their events name surfaces by index.
  auto& sensor = std::get<StopSurface>(surfaces.back());
  const float focus_z = sensor.z_mm;
  const auto crossing = [&](float z) {
    sensor.z_mm = z;
    // 587.5618 nm is the helium d line, the wavelength at which nd is defined, so the trace uses
    // the index the table gives.
    const TraceRay ray{{0.0f, height, -10.0f}, {0.0f, 0.0f, 1.0f}, 1.0f, 587.5618f};
    const auto result = evaluate_ghost_path(ray, straight, surfaces, air_medium());
    EXPECT_FALSE(result.terminated);
    return std::get<SensorEvent>(result.events.back()).position[1];
  };
  const float y1 = crossing(focus_z - 10.0f);
  const float y2 = crossing(focus_z + 10.0f);
  sensor.z_mm = focus_z;
  const double slope = (static_cast<double>(y2) - y1) / 20.0;
  // For a 100 mm lens and a height of 0.5, y falls by 0.1 between planes 20 mm apart; the slope is
  // -0.005 and -0.5 / -0.005 = 100.
  return -height / slope;
}

struct LensFile {
  const char* name;
  double stated_focal_length_mm;
  // Counts table rows, which include the iris but not the sensor, as that is added later.
  std::size_t surfaces;
};

TEST(LensTable, FocalLengthsTracedMatchTheStatedFigures) {
  for (const LensFile& file : {LensFile{"double-gauss-100mm-f1.1.tsv", 99.98, 15},
                               LensFile{"double-gauss-50mm-f2.tsv", 50.36, 11}}) {
    SCOPED_TRACE(file.name);
    const auto table = read_lens_table(kLensDir + "/" + file.name);
    ASSERT_TRUE(table) << table.error();
    ASSERT_EQ(table->rows.size(), file.surfaces);
    ASSERT_TRUE(table->stated_focal_length_mm);
    EXPECT_EQ(*table->stated_focal_length_mm, file.stated_focal_length_mm);
    const auto system = lens_system_from_table(*table);
    ASSERT_TRUE(system) << system.error();
    ASSERT_TRUE(validate_lens_system(system->elements))
        << debug_string(validate_lens_system(system->elements).error());
    // The height is kept small so that spherical aberration does not shift the result away from
    // the paraxial focal length.
    const double efl = traced_focal_length(*system, 0.5f);
    RecordProperty(std::string("traced_efl_") + file.name, std::to_string(efl));
    EXPECT_NEAR(efl, file.stated_focal_length_mm, 1e-3 * file.stated_focal_length_mm);
    const auto paraxial = paraxial_figures(*table);
    ASSERT_TRUE(paraxial);
    EXPECT_NEAR(paraxial->focal_length_mm, file.stated_focal_length_mm,
                1e-3 * file.stated_focal_length_mm);
  }
}

TEST(LensTable, SensorSitsAtTheParaxialFocus) {
  const auto table = read_lens_table(kLensDir + "/double-gauss-100mm-f1.1.tsv");
  ASSERT_TRUE(table);
  const auto paraxial = paraxial_figures(*table);
  ASSERT_TRUE(paraxial);
  EXPECT_NEAR(paraxial->back_focal_distance_mm, 55.81, 0.06);
  const auto system = lens_system_from_table(*table);
  ASSERT_TRUE(system);
  const auto& elements = system->elements;
  // Fifteen table rows plus the sensor added at the end.
  ASSERT_EQ(elements.size(), 16u);
  EXPECT_TRUE(std::holds_alternative<SensorElement>(elements.back().kind));
  // The gap behind the last face comes from the computed paraxial focus, which is what places the
  // sensor.
  EXPECT_DOUBLE_EQ(elements[14].default_separation_mm, paraxial->back_focal_distance_mm);
  const auto& iris = std::get<Iris>(elements[7].kind);
  EXPECT_EQ(iris.default_opening_radius_mm, 25.5);
  EXPECT_EQ(iris.blade_count, 6u);
  EXPECT_FALSE(elements[0].coating);
  LensTableOptions coated;
  coated.coating = Coating{99.6, 1.38};
  coated.iris_blade_count = 9;
  const auto with_coating = lens_system_from_table(*table, coated);
  ASSERT_TRUE(with_coating);
  EXPECT_EQ(with_coating->elements[0].coating, coated.coating);
  EXPECT_EQ(with_coating->elements[14].coating, coated.coating);
  // The coating option applies to glass faces; the iris at index 7 must stay without one.
  EXPECT_FALSE(with_coating->elements[7].coating);
  EXPECT_EQ(std::get<Iris>(with_coating->elements[7].kind).blade_count, 9u);
  // A near-axis ray from far away lands on the axis at the sensor.
  auto surfaces = build_tracer_surfaces(elements);
  const auto paths = find_lens_paths(surfaces);
  // The iris is one of the 15 rows, leaving 14 faces: one straight path plus 91 pairs of
  // reflections, 92 in all.
  ASSERT_EQ(paths.size(), 1u + 14u * 13u / 2u);
  const TraceRay ray{{0.0f, 0.5f, -10.0f}, {0.0f, 0.0f, 1.0f}, 1.0f, 587.5618f};
  const auto result = evaluate_ghost_path(ray, paths[0].events, surfaces, air_medium());
  ASSERT_FALSE(result.terminated);
  EXPECT_LT(std::fabs(std::get<SensorEvent>(result.events.back()).position[1]), 2e-3f);
}

TEST(LensTable, GlassesKeepTheDesignsIndexAndDispersion) {
  const auto table = read_lens_table(kLensDir + "/double-gauss-100mm-f1.1.tsv");
  ASSERT_TRUE(table);
  const auto system = lens_system_from_table(*table);
  ASSERT_TRUE(system);
  for (std::size_t i = 0; i < table->rows.size(); ++i) {
    const auto& row = table->rows[i];
    const TracerMedium m = medium_from_material(system->elements[i].material_after);
    if (!row.nd) {
      EXPECT_TRUE(same_medium(m, air_medium())) << i;
      continue;
    }
    // Tables give indices relative to air, while the tracer's media are absolute, so the air index
    // is divided out before comparing.
    const double nd = refractive_index(m, 587.5618f) / kAirIndex;
    const double nf = refractive_index(m, 486.1327f) / kAirIndex;
    const double nc = refractive_index(m, 656.2725f) / kAirIndex;
    EXPECT_NEAR(nd, *row.nd, 2e-6) << i;
    // This is the Abbe number, (nd - 1) / (nF - nC), with the F and C lines at 486.1 and 656.3 nm.
    EXPECT_NEAR((nd - 1.0) / (nf - nc), *row.vd, 0.05) << i;
  }
  // Without an Abbe number a glass keeps one index at every wavelength.
  const auto fixed = read_lens_table(kLensDir + "/double-gauss-50mm-f2.tsv");
  ASSERT_TRUE(fixed);
  const auto fixed_system = lens_system_from_table(*fixed);
  ASSERT_TRUE(fixed_system);
  const auto& glass = std::get<RefractiveIndex>(fixed_system->elements[0].material_after);
  // The relative index is multiplied by that of air when stored: 1.67 becomes about 1.67046.
  EXPECT_DOUBLE_EQ(glass.value, 1.67 * static_cast<double>(kAirIndex));
  EXPECT_EQ(std::get<SphericalLens>(std::get<LensSurface>(fixed_system->elements[0].kind))
                .aperture_radius_mm,
            12.6);
}

TEST(LensTable, DispersionSeparatesTheColoursAtTheSensor) {
  const auto table = read_lens_table(kLensDir + "/double-gauss-100mm-f1.1.tsv");
  ASSERT_TRUE(table);
  const auto system = lens_system_from_table(*table);
  ASSERT_TRUE(system);
  const auto surfaces = build_tracer_surfaces(system->elements);
  const auto straight = find_lens_paths(surfaces).at(0);
  const auto land = [&](float wavelength) {
    // Enters far from the axis, at 20 mm, where the bending is strong enough for the colours to
    // separate measurably.
    const TraceRay ray{{0.0f, 20.0f, -10.0f}, {0.0f, 0.0f, 1.0f}, 1.0f, wavelength};
    const auto r = evaluate_ghost_path(ray, straight.events, surfaces, air_medium());
    EXPECT_FALSE(r.terminated);
    return std::get<SensorEvent>(r.events.back()).position[1];
  };
  EXPECT_GT(std::fabs(land(400.0f) - land(700.0f)), 1e-3f);
}

TEST(LensTable, SellmeierFit) {
  const double nd = 1.5168;
  const double dispersion = (nd - 1.0) / 64.17;
  // The second argument is the index difference nF - nC, here 0.5168 / 64.17 = 0.00805, not the
  // Abbe number.
  const auto fit = fit_sellmeier(nd, dispersion);
  ASSERT_TRUE(fit);
  EXPECT_GT(fit->C1, 0.0);
  EXPECT_EQ(fit->B2, 0.0);
  const TracerMedium m = medium_from_material(*fit);
  EXPECT_NEAR(refractive_index(m, 587.5618f), nd, 2e-6);
  // An index below 1 or a dispersion of zero has no usable fit, so the result is empty.
  EXPECT_FALSE(fit_sellmeier(0.9, 0.01));
  EXPECT_FALSE(fit_sellmeier(1.5, 0.0));
  EXPECT_NEAR(refractive_index(m, 486.1327f) - refractive_index(m, 656.2725f), dispersion, 2e-6);
}

TEST(LensTable, MalformedTablesAreRejectedWithTheirLine) {
  const std::string header = "# radius_mm\tthickness_mm\tnd\tvd\tsemi_aperture_mm\tnote\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // Each row breaks one rule. The text nan is listed because common number parsers accept it, and
  // it must be rejected here. The last entry is 2 MiB, twice the limit.
  const std::vector<Case> cases = {
      {"", "lens table has no surfaces"},
      {"10\t1\t\t\t5\n", "lens table line 1: surface row before the column names"},
      {header + "10\tx\t\t\t5\n", "lens table line 2: thickness_mm is not a number: 'x'"},
      {header + "10\t\t\t\t5\n", "lens table line 2: radius, thickness and aperture are required"},
      {header + "10\t-1\t\t\t5\n",
       "lens table line 2: thickness must not be negative and aperture must be positive"},
      {header + "10\t1\t7.5\t\t5\n", "lens table line 2: nd outside 1..3"},
      {header + "10\t1\tnan\t\t5\n", "lens table line 2: nd is not a number: 'nan'"},
      {header + "10\t1\t1.5\t-3\t5\n", "lens table line 2: vd must be positive"},
      {std::string(2 << 20, '#'), "lens table is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    const auto table = parse_lens_table(c.text);
    ASSERT_FALSE(table) << c.error;
    EXPECT_EQ(table.error(), c.error);
  }
  EXPECT_FALSE(read_lens_table(kLensDir + "/missing.tsv"));
  // A table that ends inside glass has no focus in air.
  const auto in_glass = parse_lens_table(header + "50\t5\t1.5\t60\t10\n");
  // Parsing succeeds because the row is well formed; the failure comes only when the lens is
  // built.
  ASSERT_TRUE(in_glass);
  EXPECT_FALSE(lens_system_from_table(*in_glass));
}

}  // namespace
}  // namespace zelvik::core
