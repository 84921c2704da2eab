// Bright-region lights from the drive clip, and the preview that shows them.

#include "ofx-plugin/plugins/zelvik/pixel_lights/pixel_lights.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zelvik::ofx_plugin {
namespace {

// A black w x h image (rows from the top) with the listed pixels set to value.
std::vector<float> image(std::uint32_t w, std::uint32_t h,
                         const std::vector<std::pair<int, int>>& lit, float value = 1.0f) {
  std::vector<float> pixels(std::size_t(w) * h * 4, 0.0f);
  for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 1.0f;
  for (auto [x, y] : lit) {
    for (int c = 0; c < 3; ++c) pixels[(std::size_t(y) * w + x) * 4 + c] = value;
  }
  return pixels;
}

BlobParams params(std::uint64_t max_lights = 10, float threshold = 0.5f, float area_weight = 0.0f) {
  return {max_lights, threshold, area_weight, 150.0f};
}

TEST(BlobFinder, RegionsAndTheirShapes) {
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::vector<std::pair<int, int>> lit;
    std::size_t blobs;
    float x, y, lambda_major, lambda_minor;  // of the first blob
  };
  std::vector<std::pair<int, int>> bar;
  for (int x = 0; x < 10; ++x) bar.push_back({x, 2});
  const std::vector<Case> cases{
      {"single top-left pixel", 100, 100, {{0, 0}}, 1, 0.0f, 1.0f, 0.0f, 0.0f},
      {"corner neighbours stay apart", 4, 4, {{0, 0}, {1, 1}}, 2, 0.0f, 1.0f, 0.0f, 0.0f},
      {"horizontal bar", 10, 4, bar, 1, 0.45f, 0.5f, 8.25f, 0.0f},
      {"nothing bright", 4, 4, {}, 0, 0, 0, 0, 0},
  };
  for (const Case& test : cases) {
    MaskImage mask;
    const auto blobs = find_blobs(image(test.w, test.h, test.lit), test.w, test.h, params(), mask);
    ASSERT_EQ(blobs.size(), test.blobs) << test.name;
    EXPECT_EQ(mask.pixels.size(), std::size_t(test.w) * test.h * 4) << test.name;
    if (blobs.empty()) continue;
    EXPECT_FLOAT_EQ(blobs[0].x, test.x) << test.name;
    EXPECT_FLOAT_EQ(blobs[0].y, test.y) << test.name;
    EXPECT_NEAR(blobs[0].lambda_major, test.lambda_major, 1e-5) << test.name;
    EXPECT_NEAR(blobs[0].lambda_minor, test.lambda_minor, 1e-5) << test.name;
    EXPECT_NEAR(blobs[0].angle, 0.0f, 1e-6) << test.name;
  }
}

TEST(BlobFinder, PixelsThatAreNotFiniteAreNoLights) {
  // A 2 x 2 blob of 4.0 at columns 4-5, rows 1-2, and damaged pixels around it, one touching it.
  auto pixels = image(8, 4, {{4, 1}, {5, 1}, {4, 2}, {5, 2}}, 4.0f);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  pixels[(0 * 8 + 0) * 4 + 0] = nan;
  pixels[(3 * 8 + 1) * 4 + 1] = inf;
  pixels[(1 * 8 + 6) * 4 + 2] = -inf;
  MaskImage mask;
  const auto blobs = find_blobs(pixels, 8, 4, params(10, 0.5f), mask);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_FLOAT_EQ(blobs[0].x, 4.5f / 8);
  EXPECT_FLOAT_EQ(blobs[0].y, 1.0f - 1.5f / 4);
  EXPECT_FLOAT_EQ(blobs[0].r, 4.0f);
  // Below black every finite pixel is bright; the damaged ones still take no part.
  for (const Blob& b : find_blobs(pixels, 8, 4, params(10, -1.0f), mask)) {
    for (float v : {b.x, b.y, b.r, b.g, b.b, b.lambda_major, b.lambda_minor}) {
      EXPECT_TRUE(std::isfinite(v));
    }
  }
}

TEST(BlobFinder, AreaWeightDampsSmallBlobs) {
  std::vector<std::pair<int, int>> square;
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) square.push_back({x, y});
  }
  MaskImage mask;
  auto blobs = find_blobs(image(10, 10, square, 2.0f), 10, 10, params(10, 0.5f, 0.0f), mask);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_FLOAT_EQ(blobs[0].r, 2.0f);
  blobs = find_blobs(image(10, 10, square, 2.0f), 10, 10, params(10, 0.5f, 1.0f), mask);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_NEAR(blobs[0].r, 2.0f * std::sqrt(0.5f), 1e-6);
}

TEST(BlobFinder, SortsBrightestFirstAndKeepsMaxLights) {
  auto pixels = image(8, 1, {{0, 0}, {4, 0}});
  for (int c = 0; c < 3; ++c) pixels[4 * 4 + c] = 3.0f;
  MaskImage mask;
  auto blobs = find_blobs(pixels, 8, 1, params(10), mask);
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_FLOAT_EQ(blobs[0].x, 0.5f);
  blobs = find_blobs(pixels, 8, 1, params(1), mask);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_FLOAT_EQ(blobs[0].r, 3.0f);
}

TEST(BlobFinder, NoLightsAskedOrNoPixelsGivesNothing) {
  MaskImage mask;
  EXPECT_TRUE(find_blobs(image(4, 4, {{1, 1}}), 4, 4, params(0), mask).empty());
  EXPECT_TRUE(mask.pixels.empty());
  EXPECT_TRUE(find_blobs({}, 0, 4, params(), mask).empty());
  // Too few values for the stated size.
  EXPECT_TRUE(find_blobs(std::vector<float>(12, 1.0f), 2, 2, params(), mask).empty());
  // A threshold below zero makes black pixels bright, but they carry no luminance.
  EXPECT_TRUE(find_blobs(image(4, 4, {}), 4, 4, params(10, -1.0f), mask).empty());
}

TEST(PixelLights, BlobsBecomeLights) {
  Blob bar{0.5f, 0.5f, 150.0f, 1.0f, 1.0f, 1.0f, 0.0f, 8.25f, 0.0f};
  Blob round{0.2f, 0.3f, 150.0f, 0.5f, 0.5f, 0.5f, 0.0f, 4.0f, 1.0f};
  Blob dim{0.1f, 0.1f, 150.0f, 0.1f, 0.1f, 0.1f, 0.0f, 4.0f, 4.0f};
  const auto lights = blobs_to_lights({bar, round, dim}, {0.2f, 1.0, 2.0});
  ASSERT_EQ(lights.size(), 2u);
  EXPECT_FALSE(lights[0].blur);  // no minor spread
  EXPECT_FLOAT_EQ(lights[0].strength, 2.0f);
  ASSERT_TRUE(lights[1].blur);
  EXPECT_FLOAT_EQ(lights[1].blur->sigma, 4.0f);
  EXPECT_FLOAT_EQ(lights[1].blur->sigma_minor, 2.0f);
  EXPECT_FLOAT_EQ(lights[1].blur->radius, 16.0f);
  EXPECT_FALSE(lights[1].occlusion_clamp);
  EXPECT_FLOAT_EQ(std::get<ScreenPosition>(lights[1].position).d, 150.0f);
}

// Renders the preview as one character per pixel, top row first: '.' black, '#' mask grey,
// 'G' and 'R' markers, ' ' transparent.
std::string picture(const std::vector<float>& preview, std::uint32_t w, std::uint32_t h) {
  std::string text;
  for (std::uint32_t row = h; row-- > 0;) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const float* p = &preview[(std::size_t(row) * w + x) * 4];
      text += p[3] == 0.0f ? ' ' : p[1] == 1.0f ? 'G' : p[0] == 1.0f ? 'R' : p[0] > 0 ? '#' : '.';
    }
    text += '\n';
  }
  return text;
}

TEST(PixelPreview, MaskScaledUpWithMarkers) {
  // A 16 x 8 drive clip with a lit pixel at the top-left and one near the bottom-right, shown
  // at 32 x 16; the markers (11 x 11, clipped) cover both mask blocks.
  MaskImage mask;
  const auto pixels = image(16, 8, {{14, 6}, {0, 0}});
  auto blobs = find_blobs(pixels, 16, 8, params(), mask);
  ASSERT_EQ(blobs.size(), 2u);
  // Equal brightness keeps the order found: the top-left pixel first. Dimmed below the render
  // threshold, it is drawn red.
  blobs[0].r = blobs[0].g = blobs[0].b = 0.1f;
  const auto preview = build_pixel_preview(mask, blobs, 0.5f, 32, 16);
  std::string expected;
  for (int row = 0; row < 16; ++row) {
    std::string line(32, '.');
    if (row < 6) line.replace(0, 6, 6, 'R');
    if (row >= 6) line.replace(23, 9, 9, 'G');
    expected += line + '\n';
  }
  EXPECT_EQ(picture(preview, 32, 16), expected);
}

TEST(PixelPreview, NoBlobsOrNoMaskGivesATransparentImage) {
  MaskImage mask;
  (void)find_blobs(image(4, 4, {{1, 1}}), 4, 4, params(0), mask);
  EXPECT_EQ(build_pixel_preview(mask, {}, 0.5f, 3, 2), std::vector<float>(24, 0.0f));
  EXPECT_EQ(build_pixel_preview(MaskImage{}, {}, 0.5f, 2, 2), std::vector<float>(16, 0.0f));
}

TEST(PixelPreview, MaskPixelsBecomeBlocks) {
  MaskImage mask;
  (void)find_blobs(image(2, 1, {{1, 0}}), 2, 1, params(10, 0.5f), mask);
  const auto resized = resize_nearest(mask, 4, 2);
  ASSERT_EQ(resized.size(), 32u);
  for (int row = 0; row < 2; ++row) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(resized[(row * 4 + x) * 4], x >= 2 ? 0.25f : 0.0f);
  }
}

}  // namespace
}  // namespace zelvik::ofx_plugin
