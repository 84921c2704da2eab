/*
 * Checks the number conversions and ray helpers behind the ray view. Half floats are unpacked by
 * every available route and compared bit by bit, wavelengths are turned into colour weights, and
 * the grid of start points is compared with known positions. The last test asks a tracer for
 * ghosts it does not have and expects no result.
 */
#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "core/sim/mesh/half_float.hpp"
#include "core/sim/optics/color.hpp"
#include "core/sim/optics/spectral.hpp"
#include "gui/engine/ray_viz.hpp"

namespace zelvik::gui {
namespace {

TEST(HalfUnpack, BothConversionsAgreeOnEveryHalf) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float soft = core::half_to_float_software(static_cast<std::uint16_t>(h));
    const float exact = core::half_to_float(static_cast<std::uint16_t>(h));
    // NaN never equals itself, and its payload may differ between the routes, so only the fact of
    // being NaN is compared here.
    if (std::isnan(exact)) {
      EXPECT_TRUE(std::isnan(soft));
    } else {
      // Comparing bits also tells -0 from +0, which a float comparison would treat as equal.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(soft), std::bit_cast<std::uint32_t>(exact)) << h;
    }
    // The hardware route uses F16C instructions, which would fault on a processor without them.
    if (core::f16c_available()) {
      ASSERT_EQ(
          std::bit_cast<std::uint32_t>(soft),
          std::bit_cast<std::uint32_t>(core::half_to_float_hardware(static_cast<std::uint16_t>(h))))
          << h;
    }
  }
  EXPECT_EQ(core::half_to_float_software(0x0001), std::ldexp(1.0f, -24));
  // The payload 1 moves up 13 bits to 0x2000 and the quiet bit 0x400000 is set, which gives
  // 0x7fc02000.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(core::half_to_float_software(0x7c01)), 0x7fc02000u);
  EXPECT_TRUE(std::signbit(core::half_to_float_software(0x8000)));
  // The lowest 16 bits are the first channel: 0x3800 is 0.5, 0x4000 is 2 and 0x3c00 is 1.
  const auto three = core::unpack_half3(0xffff'3c00'4000'3800ull);  // bits 48-63 ignored
  EXPECT_EQ(three, (std::array<float, 3>{0.5f, 2.0f, 1.0f}));
  EXPECT_EQ(core::unpack_half2(0x7c00'3c00u)[1], INFINITY);
}

TEST(RayColours, WavelengthWeightsFollowTheColourMatchingTable) {
  const auto at380 = core::wavelength_color_weights(380.0f);
  const auto xyz = core::cie_1931_xyz(380.0f);
  EXPECT_FLOAT_EQ(at380[0], 3.2409699f * xyz[0] - 1.5373832f * xyz[1] - 0.49861076f * xyz[2]);
  // Wavelengths past the table's end at 780 take its last entry.
  EXPECT_EQ(core::wavelength_color_weights(1000.0f), core::wavelength_color_weights(780.0f));
  EXPECT_GT(core::wavelength_color_weights(650.0f)[0], 0.0f);
}

TEST(RayGrid, TenByTenVOuter) {
  // Ten points across -1 to 1 are 2/9 apart, so the second lies at -0.7778. The first coordinate
  // runs fastest, and index 10 starts the second row.
  const auto points = collect_ghost_rays();
  ASSERT_EQ(points.size(), 100u);
  EXPECT_EQ(points[0], (std::array<float, 2>{-1.0f, -1.0f}));
  EXPECT_EQ(points[1][1], -1.0f);
  EXPECT_FLOAT_EQ(points[1][0], -0.7777778f);
  EXPECT_FLOAT_EQ(points[99][0], 1.0f);
  EXPECT_FLOAT_EQ(points[10][1], -0.7777778f);
}

TEST(RayViz, AnUnknownGhostHasNoRays) {
  core::GhostTracer tracer;
  EXPECT_FALSE(
      trace_single_ghost(tracer, 0, core::GhostKind::Lens, RayVizSpectrum::Rgb, false, 650, false));
  tracer.lens_paths.emplace(2);
  EXPECT_FALSE(
      trace_single_ghost(tracer, 2, core::GhostKind::Lens, RayVizSpectrum::Rgb, false, 650, false));
}

}  // namespace
}  // namespace zelvik::gui
