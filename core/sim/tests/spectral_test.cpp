/*
 * Pins the visible-range sampling (even steps from 400 to 700 nm, weights divided by the sample
 * count) and the colour table lookup beneath it, which blends neighbouring rows linearly and holds
 * the end rows outside the table.
 */
#include "core/sim/optics/spectral.hpp"

#include <gtest/gtest.h>

namespace zelvik::core {
namespace {

TEST(SpectralSamples, FiveSamplesSpanTheVisibleRange) {
  const auto s = spectral_color_weights(5);
  ASSERT_EQ(s.wavelengths_nm.size(), 5u);
  ASSERT_EQ(s.xyz_weights.size(), 5u);
  const float expected[5] = {400, 475, 550, 625, 700};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.wavelengths_nm[i], expected[i]);
  // The table row at 550 nm divided by the 5 samples, so a sum over all samples is an average.
  EXPECT_FLOAT_EQ(s.xyz_weights[2][0], 0.43345f / 5.0f);
  EXPECT_FLOAT_EQ(s.xyz_weights[2][1], 0.99495f / 5.0f);
  EXPECT_FLOAT_EQ(s.xyz_weights[2][2], 0.00875f / 5.0f);
}

TEST(SpectralSamples, SmallCounts) {
  const auto one = spectral_color_weights(1);
  ASSERT_EQ(one.wavelengths_nm.size(), 1u);
  EXPECT_EQ(one.wavelengths_nm[0], 400.0f);
  EXPECT_FLOAT_EQ(one.xyz_weights[0][0], 0.01431f);
  EXPECT_FLOAT_EQ(one.xyz_weights[0][1], 0.000396f);
  EXPECT_FLOAT_EQ(one.xyz_weights[0][2], 0.06785f);

  // The step is 300 / (4 - 1) = 100 nm; a single sample has no step and stays at 400.
  const auto four = spectral_color_weights(4);
  EXPECT_EQ(four.wavelengths_nm, (std::vector<float>{400, 500, 600, 700}));

  const auto none = spectral_color_weights(0);
  EXPECT_TRUE(none.wavelengths_nm.empty());
  EXPECT_TRUE(none.xyz_weights.empty());
}

TEST(CieTable, InterpolatesBetweenRowsAndHoldsTheEnds) {
  const auto mid = cie_1931_xyz(402.5f);
  EXPECT_FLOAT_EQ(mid[0], (0.014310f + 0.023190f) / 2.0f);
  EXPECT_FLOAT_EQ(mid[1], (0.000396f + 0.000640f) / 2.0f);
  EXPECT_FLOAT_EQ(mid[2], (0.067850f + 0.110200f) / 2.0f);
  const auto peak = cie_1931_xyz(555.0f);
  EXPECT_FLOAT_EQ(peak[0], 0.51205f);
  EXPECT_FLOAT_EQ(peak[1], 1.0f);
  EXPECT_FLOAT_EQ(peak[2], 0.00575f);
  EXPECT_EQ(cie_1931_xyz(100.0f), cie_1931_xyz(380.0f));
  EXPECT_FLOAT_EQ(cie_1931_xyz(380.0f)[2], 0.006450f);
  const auto red_end = cie_1931_xyz(900.0f);
  EXPECT_FLOAT_EQ(red_end[0], 0.000042f);
  EXPECT_FLOAT_EQ(red_end[1], 0.000015f);
  EXPECT_EQ(red_end[2], 0.0f);
  // 779.9 lies 0.98 of the way from 775 to 780, which leaves 0.02 of the difference.
  EXPECT_NEAR(cie_1931_xyz(779.9f)[1], 0.000015f + 0.02f * (0.000021f - 0.000015f), 1e-10f);
}

}  // namespace
}  // namespace zelvik::core
