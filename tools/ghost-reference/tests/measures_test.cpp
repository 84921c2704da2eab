// The image measures on drawn shapes whose figures are known: discs apart by a known distance,
// discs with bright rings of known width and height (even and dotted), a noisy disc, and images
// against themselves.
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

// A disc whose luminance at radius r is profile(r), each pixel the mean of 8 x 8 points over it,
// with Gaussian grain of `grain` times each value.
template <typename Profile>
ReferenceImage sampled_disc(double cx, double cy, Profile profile, double grain = 0.0) {
  ReferenceImage image;
  image.width = kW;
  image.height = kH;
  image.rgb.assign(std::size_t(kW) * kH * 3, 0.0f);
  std::mt19937 random(11);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (std::uint32_t y = 0; y < kH; ++y) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      double v = 0.0;
      for (int j = 0; j < 8; ++j) {
        for (int i = 0; i < 8; ++i)
          v += profile(std::hypot(x + (i + 0.5) / 8 - cx, y + (j + 0.5) / 8 - cy)) / 64.0;
      }
      if (grain > 0.0) v *= 1.0 + grain * noise(random);
      for (int c = 0; c < 3; ++c) image.at(x, y, c) = float(v);
    }
  }
  return image;
}

TEST(ImageMeasures, RimHeightAndWidth) {
  struct Case {
    const char* name;
    double radius, ring_px, interior, ring, grain;
    double height, width;  // expected
  } cases[] = {
      {"flat disc", 25, 0, 0.3, 0.3, 0, 1.0, 0.0},
      // Seen through pixels (a box of a pixel, then the reading between pixel centres) a ring of
      // 1 px keeps 2/3 of its height above the interior and one of 1.5 px 0.82; the former
      // spreads to 1.5 px.
      {"1 px ring", 25, 1, 0.3, 0.9, 0, 1.0 + 2.0 * 2.0 / 3.0, 1.5},
      {"1.5 px ring", 25, 1.5, 0.3, 0.9, 0, 1.0 + 2.0 * 0.82, 1.5},
      {"2 px ring", 25, 2, 0.3, 0.9, 0, 3.0, 2.0},
      {"3 px ring", 25, 3, 0.3, 0.9, 0, 3.0, 3.0},
      {"4 px ring", 25, 4, 0.3, 0.9, 0, 3.0, 4.0},
      {"6 px ring", 25, 6, 0.2, 1.0, 0, 5.0, 6.0},
      {"faint 2 px ring", 25, 2, 0.5, 0.75, 0, 1.5, 2.0},
      {"small disc, 2 px ring", 8, 2, 0.3, 0.9, 0, 3.0, 2.0},
      {"grainy 2 px ring", 25, 2, 0.3, 0.9, 0.1, 3.0, 2.0},
      {"grainy 1 px ring", 25, 1, 0.3, 0.9, 0.1, 1.0 + 2.0 * 2.0 / 3.0, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReferenceImage image = sampled_disc(
        48.3, 40.6,
        [&](double r) {
          return r > c.radius ? 0.0 : r > c.radius - c.ring_px ? c.ring : c.interior;
        },
        c.grain);
    const Rim rim = rim_profile(image, footprint(image, 0.1));
    EXPECT_NEAR(rim.height, c.height, 0.1 * c.height);
    EXPECT_NEAR(rim.width, c.width, 0.3);
  }
  // A ring of Gaussian profile 4.5 px inside the edge, 2.5 px wide at half its height over the
  // dark outside and over the interior. Through pixels its variance grows by a pixel box's (1/12)
  // and the linear reading's (1/6): 2.76 px, its top a little lower.
  const double fwhm = 2.0 * std::sqrt(2.0 * std::log(2.0));
  const double sigma = 2.5 / fwhm, seen = std::sqrt(sigma * sigma + 0.25);
  const ReferenceImage gaussian = sampled_disc(48.3, 40.6, [&](double r) {
    const double g = std::exp(-0.5 * std::pow((r - 20.5) / sigma, 2.0));
    return r > 25.0 ? 0.0 : r > 20.5 ? g : 0.2 + 0.8 * g;
  });
  const Rim rim = rim_profile(gaussian, footprint(gaussian, 0.1));
  EXPECT_GT(rim.height, 4.2);
  EXPECT_LT(rim.height, 5.0);
  EXPECT_NEAR(rim.width, seen * fwhm, 0.25);
  // The old box-drawn discs, a ring of whole pixels.
  const Rim flat = rim_profile(disc(48, 40, 25, 0.3), footprint(disc(48, 40, 25, 0.3), 0.1));
  EXPECT_NEAR(flat.height, 1.0, 0.05);
  EXPECT_EQ(flat.width, 0.0);
  for (const double ring : {2.0, 4.0}) {
    SCOPED_TRACE(::testing::Message() << "ring " << ring << " px");
    const ReferenceImage image = disc(48, 40, 25, 0.3, ring, 0.9);
    const Rim r = rim_profile(image, footprint(image, 0.1));
    EXPECT_NEAR(r.height, 3.0, 0.35);
    EXPECT_NEAR(r.width, ring, 1.0);
  }
  // Nothing lit: no rim.
  const ReferenceImage dark = disc(48, 40, 0, 0.0);
  const Rim none = rim_profile(dark, footprint(dark, 0.1));
  EXPECT_EQ(none.height, 0.0);
  EXPECT_EQ(none.width, 0.0);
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

// A bright focus inside an evenly lit disc is the disc's shape, not noise: the disc reads as
// flat with it, and noise laid on the disc reads as it does without the focus.
TEST(ImageMeasures, FlatNoiseLeavesAFocusOut) {
  for (const double spot : {2.0, 8.0}) {  // a focus 5 and 20 times the disc's light
    SCOPED_TRACE(spot);
    ReferenceImage image = disc(48, 40, 30, 0.4);
    for (std::uint32_t y = 39; y <= 40; ++y) {
      for (std::uint32_t x = 47; x <= 48; ++x) {
        for (int c = 0; c < 3; ++c) image.at(x, y, c) = float(spot);
      }
    }
    EXPECT_NEAR(flat_noise(image, footprint(image, 0.01)), 0.0, 1e-9);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);  // 5 % of 0.4
    for (std::size_t p = 0; p < image.rgb.size(); p += 3) {
      if (image.rgb[p] == 0.0f) continue;
      const float n = noise(random);
      for (int c = 0; c < 3; ++c) image.rgb[p + c] += n;
    }
    EXPECT_NEAR(flat_noise(image, footprint(image, 0.01)), 0.05 * std::sqrt(24.0 / 25.0), 0.006);
  }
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

// A dim disc with a bright focus of 3 x 3 pixels: the light within 7 x 7 pixels of the focus,
// against an image whose focus keeps all of it, a part of it spread over the disc, or none.
TEST(ImageMeasures, FocusLight) {
  const auto with_focus = [](std::uint32_t fx, std::uint32_t fy, float level) {
    ReferenceImage image = disc(48, 40, 20, 0.01);
    for (std::uint32_t y = fy - 1; y <= fy + 1; ++y) {
      for (std::uint32_t x = fx - 1; x <= fx + 1; ++x) {
        for (int c = 0; c < 3; ++c) image.at(x, y, c) += level;
      }
    }
    return image;
  };
  const ReferenceImage reference = with_focus(50, 40, 1.0f);
  // The box holds the focus (9 pixels of 1.01) and 40 disc pixels of 0.01.
  const double in_box = 9.0 * 1.01 + 40.0 * 0.01;
  struct Case {
    const char* name;
    ReferenceImage image;
    double expected;
  } cases[] = {
      {"same", reference, 1.0},
      {"half the focus", with_focus(50, 40, 0.5f), (9.0 * 0.51 + 40.0 * 0.01) / in_box},
      {"moved 4 px", with_focus(54, 40, 1.0f), (3.0 * 1.01 + 46.0 * 0.01) / in_box},
      {"no focus", disc(48, 40, 20, 0.01), 49.0 * 0.01 / in_box},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(focus_light(reference, c.image), c.expected, 1e-5);
    EXPECT_NEAR(measure_against(reference, c.image).focus, c.expected, 1e-5);
  }
  // At the frame's corner the box is cut; a dark reference has no focus.
  const ReferenceImage corner = with_focus(1, 1, 1.0f);
  EXPECT_NEAR(focus_light(corner, corner, 3), 1.0, 1e-12);
  EXPECT_EQ(focus_light(disc(48, 40, 20, 0.0), reference), 0.0);
}

}  // namespace
}  // namespace zelvik::tools
