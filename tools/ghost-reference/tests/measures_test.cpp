// The image measures on drawn shapes whose figures are known: discs apart by a known distance,
// a disc with a bright ring (even and dotted), a noisy disc, and images against themselves.
#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include "tools/ghost-reference/image_measures.hpp"

namespace zelvik::tools {
namespace {

constexpr std::uint32_t kW = 96, kH = 80;

// A grey disc of `level` about (cx, cy), with a ring `ring_px` wide inside its edge at
// `ring_level`, each pixel covered by its centre.
ReferenceImage disc(double cx, double cy, double radius, double level, double ring_px = 0.0,
                    double ring_level = 0.0) {
  ReferenceImage image;
  image.width = kW;
  image.height = kH;
  image.rgb.assign(std::size_t(kW) * kH * 3, 0.0f);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      const double r = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (r > radius) continue;
      const double v = r > radius - ring_px ? ring_level : level;
      for (int c = 0; c < 3; ++c) image.at(x, y, c) = float(v);
    }
  }
  return image;
}

TEST(ImageMeasures, OutlinesOfDiscsApart) {
  struct Case {
    double dx, dr, worst, overlap;
  } cases[] = {
      {0.0, 0.0, 0.0, 1.0},
      {3.0, 0.0, 3.0, 0.826},  // the lens-shaped intersection of two circles over their union
      {0.0, 2.0, 2.0, (20.0 * 20.0) / (22.0 * 22.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "moved " << c.dx << ", grown " << c.dr);
    const ReferenceImage a = disc(48, 40, 20, 0.5), b = disc(48 + c.dx, 40, 20 + c.dr, 0.5);
    const OutlineComparison o = compare_outlines(footprint(a, 0.5), footprint(b, 0.5));
    EXPECT_NEAR(o.worst_distance, c.worst, 0.75);
    EXPECT_NEAR(o.overlap, c.overlap, 0.03);
  }
}

TEST(ImageMeasures, RimHeightAndWidth) {
  const Rim flat = rim_profile(disc(48, 40, 25, 0.3), footprint(disc(48, 40, 25, 0.3), 0.1));
  EXPECT_NEAR(flat.height, 1.0, 0.05);
  EXPECT_LE(flat.width, 1.0);
  for (const double ring : {2.0, 4.0}) {
    SCOPED_TRACE(::testing::Message() << "ring " << ring << " px");
    const ReferenceImage image = disc(48, 40, 25, 0.3, ring, 0.9);
    const Rim rim = rim_profile(image, footprint(image, 0.1));
    EXPECT_NEAR(rim.height, 3.0, 0.35);
    EXPECT_NEAR(rim.width, ring, 1.0);
  }
}

TEST(ImageMeasures, FlatNoiseIsTheRelativeSpread) {
  ReferenceImage image = disc(48, 40, 30, 0.4);
  EXPECT_NEAR(flat_noise(image, footprint(image, 0.1)), 0.0, 1e-9);
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);  // 5 % of 0.4
  for (std::size_t p = 0; p < image.rgb.size(); p += 3) {
    if (image.rgb[p] == 0.0f) continue;
    const float n = noise(random);
    for (int c = 0; c < 3; ++c) image.rgb[p + c] += n;
  }
  // The 5 x 5 mean takes 1/25 of each pixel's own noise along.
  EXPECT_NEAR(flat_noise(image, footprint(image, 0.1)), 0.05 * std::sqrt(24.0 / 25.0), 0.006);
}

// Along the rim: a ring of even light leaves little, the same ring with every other pixel dark
// (a dotted rim) a residual of the ring's own order.
TEST(ImageMeasures, RimNoiseSeesADottedRim) {
  const ReferenceImage even = disc(48, 40, 30, 0.1, 3.0, 1.0);
  const Footprint region = footprint(even, 0.05);
  const double plain = rim_noise(even, region);
  ReferenceImage dotted = even;
  for (std::uint32_t y = 0; y < dotted.height; ++y) {
    for (std::uint32_t x = 0; x < dotted.width; ++x) {
      if (dotted.at(x, y, 0) == 1.0f && (x + y) % 2 == 0) {
        for (int c = 0; c < 3; ++c) dotted.at(x, y, c) = 0.1f;
      }
    }
  }
  const double dots = rim_noise(dotted, region);
  EXPECT_GT(dots, 0.3);
  EXPECT_GT(dots, 4.0 * plain);
  EXPECT_EQ(rim_noise(even, Footprint{}), 0.0);
}

TEST(ImageMeasures, SimilarityEnergyAndNegatives) {
  const ReferenceImage a = disc(48, 40, 20, 0.5);
  EXPECT_NEAR(display_ssim(a, a), 1.0, 1e-12);
  EXPECT_LT(display_ssim(a, disc(48, 40, 20, 0.25)), 0.99);
  EXPECT_LT(display_ssim(a, disc(52, 40, 20, 0.5)), display_ssim(a, disc(49, 40, 20, 0.5)));
  ReferenceImage b = disc(48, 40, 20, 0.25);
  b.at(3, 3, 1) = -0.01f;
  const GhostMeasures m = measure_against(a, b);
  EXPECT_NEAR(m.energy_ratio, 0.5, 1e-4);
  EXPECT_NEAR(m.outline.worst_distance, 0.0, 1e-9);
  EXPECT_EQ(m.negative.pixels, 1u);
  EXPECT_FLOAT_EQ(float(m.negative.lowest), -0.01f);
}

}  // namespace
}  // namespace zelvik::tools
