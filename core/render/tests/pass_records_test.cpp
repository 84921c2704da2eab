// The image passes' parameter records, stage lists and the spectral order reduction.
#include <cmath>
#include <complex>
#include <cstring>

#include <gtest/gtest.h>

#include "core/render/fft/fft_passes.hpp"
#include "core/render/pass_records.hpp"
#include "core/render/uniforms.hpp"

namespace zelvik::core {
namespace {

// Reads a float at a byte offset of a parameter record, so the tests pin the byte layout and not
// just the field names: moving a field fails them even if its value is right. memcpy avoids
// reading through a pointer of the wrong type. The offset is not checked, so offset + 4 must stay
// within the record.
template <typename T>
float f32_at(const T& record, std::size_t offset) {
  float v;
  std::memcpy(&v, reinterpret_cast<const std::byte*>(&record) + offset, 4);
  return v;
}
// Compares raw bits, which is stricter than a float comparison for the words that must be zero:
// -0.0f equals 0.0f as a float but not as bits.
template <typename T>
std::uint32_t u32_at(const T& record, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const std::byte*>(&record) + offset, 4);
  return v;
}

// An axis of length n takes log2 n stages, with spans doubling from 2 to n. For 8 x 4 that is 2,
// 4, 8 along the rows and then 2, 4 along the columns, and axis_midpoint is half the axis length,
// 4 and then 2. The whole normalisation, 1 / sqrt(8 * 4), sits on the last stage and the others
// keep 1.
TEST(FftStageList, SpansMidpointsAndLastScale) {
  const auto stages = build_fft_stage_list(8, 4, false);
  ASSERT_EQ(stages.size(), 5u);
  const std::uint32_t spans[] = {2, 4, 8, 2, 4};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(stages[i].span, spans[i]);
    EXPECT_EQ(stages[i].axis_midpoint, i < 3 ? 4u : 2u);
    EXPECT_EQ(stages[i].horizontal, i < 3 ? 1 : 0);
    EXPECT_EQ(stages[i].scale, i == 4 ? 1.0f / std::sqrt(32.0f) : 1.0f);
  }
  struct Case {
    std::uint32_t nx, ny;
    std::size_t count;
    float last_scale;
  };
  // An axis of length 1 adds no stages: 1 x 4 leaves two, the last scaled by 1 / sqrt(4) = 0.5. A
  // 1 x 1 transform has none, hence the guard before back(), which is undefined on an empty
  // vector.
  for (const Case c : {Case{1, 4, 2, 0.5f}, Case{4, 1, 2, 0.5f}, Case{1, 1, 0, 0.0f}}) {
    const auto s = build_fft_stage_list(c.nx, c.ny, true);
    ASSERT_EQ(s.size(), c.count) << c.nx << "x" << c.ny;
    if (c.count) {
      EXPECT_EQ(s.back().scale, c.last_scale);
      EXPECT_EQ(s.back().inverse, 1);
    }
  }
}

TEST(FftStageRecord, Layout) {
  // The integers of the stage go out as floats, the scale comes last, and two zero words bring the
  // record to 32 bytes.
  const FftStageParams p = fft_stage_params({8, 4, 0.25f, 0, 1});
  const float expected[] = {8.0f, 4.0f, 4.0f, 0.0f, 1.0f, 0.25f};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f32_at(p, 4 * i), expected[i]);
  EXPECT_EQ(u32_at(p, 24), 0u);
  EXPECT_EQ(u32_at(p, 28), 0u);
}

TEST(SpectralPlan, OrderReduction) {
  struct Case {
    float strength;
    float order;
    SpectralPreTransform state;
  };
  // The order starts as a = strength / 50. Strengths 0 and -10 both give 1.00001, so a is held at
  // 0.00001 or above before one step back adds 1, whereas 200 reduces to exactly 0 and gives 1.
  // Strength 150 is a = 3, two steps down to 1, so Reflect. Strength 25 lies on the edge: a = 0.5
  // stays as it is.
  const Case cases[] = {
      {0.0f, 1.00001f, SpectralPreTransform::Inverse},
      {100.0f, 1.0f, SpectralPreTransform::Forward},
      {150.0f, 1.0f, SpectralPreTransform::Reflect},
      {50.0f, 1.0f, SpectralPreTransform::None},
      {25.0f, 0.5f, SpectralPreTransform::None},
      {200.0f, 1.0f, SpectralPreTransform::Inverse},  // 4 mod 4 = 0, below 0.5
      {-10.0f, 1.00001f, SpectralPreTransform::Inverse},
  };
  for (const Case& c : cases) {
    const SpectralPlan p = spectral_plan(c.strength);
    EXPECT_FLOAT_EQ(p.order, c.order) << c.strength;
    EXPECT_EQ(p.state, c.state) << c.strength;
  }
  const SpectralPlan p = spectral_plan(100.0f);
  // a keeps the order before reduction, here 2, although the reduced order is 1. At order 1 alpha
  // is pi/2, so c = 0, s = 1, p = c - s = -1 and q = 1.
  EXPECT_EQ(p.a, 2.0f);
  EXPECT_NEAR(p.c, 0.0f, 1e-6f);
  EXPECT_NEAR(p.s, 1.0f, 1e-6f);
  EXPECT_NEAR(p.p, -1.0f, 1e-6f);
  EXPECT_NEAR(p.q_re, 1.0f, 1e-6f);
  // The tolerance is wider because the imaginary part is the root of a difference close to zero:
  // an error of 1e-7 in s grows to about 2e-4 under sqrt((s - 1) / 2).
  EXPECT_NEAR(p.q_im, 0.0f, 1e-3f);
  const SpectralPlan half = spectral_plan(25.0f);  // alpha = pi/4: c = 1, s = sqrt 2
  EXPECT_NEAR(half.c, 1.0f, 1e-6f);
  EXPECT_NEAR(half.s, std::sqrt(2.0f), 1e-6f);
  // q is the root of 1 - i, whose modulus is sqrt 2. The two parts are the roots of (sqrt 2 + 1) /
  // 2 and (sqrt 2 - 1) / 2, about 1.099 and -0.455, the sign of the second coming from -i.
  EXPECT_NEAR(half.q_re, std::sqrt((1.0f + std::sqrt(2.0f)) / 2.0f), 1e-6f);
  EXPECT_NEAR(half.q_im, -std::sqrt((std::sqrt(2.0f) - 1.0f) / 2.0f), 1e-6f);
}

// Orders between the integer ones: a = strength / 50 is brought into (0.5, 1.5] by whole steps,
// each step naming the next integer-order transform (none, forward, reflection, inverse).
TEST(SpectralPlan, MidRangeOrders) {
  struct Case {
    float strength;
    float a;
    float order;
    SpectralPreTransform state;
  };
  // The state counts the whole steps taken, in a cycle of four. 130 gives a = 2.6, two steps down
  // to 0.6, so Reflect; 20 gives 0.4, one step up to 1.4, which is the inverse. 330 gives 6.6,
  // first 2.6 after a full turn and then 0.6, so Reflect again.
  const Case cases[] = {
      {20.0f, 0.4f, 1.4f, SpectralPreTransform::Inverse},  // below 0.5: one step back
      {30.0f, 0.6f, 0.6f, SpectralPreTransform::None},
      {37.5f, 0.75f, 0.75f, SpectralPreTransform::None},
      {60.0f, 1.2f, 1.2f, SpectralPreTransform::None},
      {74.0f, 1.48f, 1.48f, SpectralPreTransform::None},     // just below the step
      {76.0f, 1.52f, 0.52f, SpectralPreTransform::Forward},  // just above it
      {90.0f, 1.8f, 0.8f, SpectralPreTransform::Forward},
      {110.0f, 2.2f, 1.2f, SpectralPreTransform::Forward},
      {130.0f, 2.6f, 0.6f, SpectralPreTransform::Reflect},
      {160.0f, 3.2f, 1.2f, SpectralPreTransform::Reflect},
      {180.0f, 3.6f, 0.6f, SpectralPreTransform::Inverse},
      {210.0f, 4.2f, 1.2f, SpectralPreTransform::Inverse},  // 4.2 mod 4 = 0.2, below 0.5
      {230.0f, 4.6f, 0.6f, SpectralPreTransform::None},     // a full turn later
      {330.0f, 6.6f, 0.6f, SpectralPreTransform::Reflect},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "strength " << c.strength);
    const SpectralPlan p = spectral_plan(c.strength);
    EXPECT_FLOAT_EQ(p.a, c.a);
    // A comparison within a few float steps would be too strict for the reduced order. Floats near
    // 4.6 lie about 5e-7 apart and those near 0.6 about 6e-8, so the rounding of a is many steps
    // wide once 4 has been taken off.
    EXPECT_NEAR(p.order, c.order, 1e-5f);
    EXPECT_EQ(p.state, c.state);
    // The chirp terms follow from the reduced order alone.
    const double alpha = double(p.order) * M_PI / 2.0;
    // For the orders in this table alpha lies between pi/4 and 3 pi/4 and is not pi/2, so tan is
    // finite and not zero and the cotangent stays within -1 and 1. The root on the next line is
    // the cosecant of alpha.
    const double cot = 1.0 / std::tan(alpha);
    const double s = std::sqrt(cot * cot + 1.0);
    EXPECT_NEAR(p.c, cot, 1e-4);
    EXPECT_NEAR(p.s, s, 1e-4);
    EXPECT_NEAR(p.p, cot - s, 1e-4);
    // q is the principal square root of 1 - i c.
    const std::complex<double> q = std::sqrt(std::complex<double>(1.0, -cot));
    EXPECT_NEAR(p.q_re, q.real(), 1e-4);
    EXPECT_NEAR(p.q_im, q.imag(), 1e-4);
  }
}

TEST(FftRadixPlan, GroupsStagesKeepingTheirParity) {
  using P = FftRadixPass;
  const float last4096 = 1.0f / std::sqrt(4096.0f * 4096.0f);
  struct Case {
    std::uint32_t nx, ny;
    std::vector<FftRadixPass> plan;
  };
  // Each entry holds direction, log2 of the radix, done and scale. done is the product of the
  // radices already applied on that axis and starts at 1 again on the other one: 8192 has 13
  // stages, split 5 + 4 + 4, so done runs 1, 32, 32 * 16 = 512. As in the stage list, the last
  // pass alone carries the scale.
  const Case cases[] = {
      {4096,
       4096,
       {P{true, 6, 1, 1.0f}, P{true, 6, 64, 1.0f}, P{false, 6, 1, 1.0f},
        P{false, 6, 64, last4096}}},
      // 7 stages: three passes, not two, so that the result lands where seven stages leave it.
      {16, 8, {P{true, 2, 1, 1.0f}, P{true, 2, 4, 1.0f}, P{false, 3, 1, 1.0f / std::sqrt(128.0f)}}},
      {8192,
       1,
       {P{true, 5, 1, 1.0f}, P{true, 4, 32, 1.0f}, P{true, 4, 512, 1.0f / std::sqrt(8192.0f)}}},
      // 2 stages: two passes, though one could hold both.
      {1, 4, {P{false, 1, 1, 1.0f}, P{false, 1, 2, 0.5f}}},
      {2, 1, {P{true, 1, 1, 1.0f / std::sqrt(2.0f)}}},
      {2, 2, {P{true, 1, 1, 1.0f}, P{false, 1, 1, 0.5f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nx << "x" << c.ny);
    // The grouping does not depend on the direction of the transform, so both directions are held
    // against the same expected plan.
    for (bool inverse : {false, true}) {
      const std::vector<FftStage> stages = build_fft_stage_list(c.nx, c.ny, inverse);
      const std::vector<FftRadixPass> plan = fft_radix_plan(stages, c.nx, c.ny);
      ASSERT_EQ(plan.size(), c.plan.size());
      std::uint32_t grouped = 0;
      for (std::size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(plan[i].horizontal, c.plan[i].horizontal) << i;
        EXPECT_EQ(plan[i].log2_radix, c.plan[i].log2_radix) << i;
        EXPECT_EQ(plan[i].done, c.plan[i].done) << i;
        EXPECT_FLOAT_EQ(plan[i].scale, c.plan[i].scale) << i;
        grouped += plan[i].log2_radix;
      }
      // The log2 radices have to add up to the number of stages; otherwise a stage would be left
      // out or applied twice.
      EXPECT_EQ(grouped, stages.size());
      EXPECT_EQ(plan.size() % 2, stages.size() % 2);
    }
  }
  // Lists that are not the canonical one for the size are not grouped.
  EXPECT_TRUE(fft_radix_plan({}, 1, 1).empty());
  // An empty plan stands for a list that cannot be grouped. Here the list has 8 stages while 16 x
  // 8 needs 7; below, the length is right but one stage runs in the other direction.
  EXPECT_TRUE(fft_radix_plan(build_fft_stage_list(16, 16, false), 16, 8).empty());
  std::vector<FftStage> mixed = build_fft_stage_list(8, 8, false);
  mixed.back().inverse = 1;
  EXPECT_TRUE(fft_radix_plan(mixed, 8, 8).empty());
}

TEST(SpectralSizes, PowersOfTwoAndCaps) {
  // Each side is rounded up to a power of two on its own: 2074 to 4096 and 1167 to 2048.
  auto s = spectral_sizes(2074, 1167, 4096);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->nx, 4096u);
  EXPECT_EQ(s->ny, 2048u);
  EXPECT_EQ(spectral_sizes(2074, 1167, 2048).error(),
            "Render requires 4096x2048 spectral intermediate textures, but Zelvik is capped at "
            "2048x2048");
  // 2^31 + 1 would round up to 2^32, which does not fit in 32 bits. This is reported as an
  // overflow and not as a size above the cap, so the rounding is checked first.
  EXPECT_EQ(spectral_sizes((1ull << 31) + 1, 1, 16384).error(),
            "Render spectral intermediate texture dimensions overflow");
  // A zero side is accepted and gives no error.
  EXPECT_EQ(spectral_sizes(1, 0, 16384)->nx, 1u);
}

// The side is rounded up to a power of two, so an exact power stays as it is, 4097 doubles to 8192
// and 0 becomes 1.
TEST(StarburstFftSide, RoundingAndLimits) {
  struct Case {
    std::uint64_t size;
    std::uint32_t n;
  };
  for (const Case c :
       {Case{4096, 4096}, Case{3000, 4096}, Case{4097, 8192}, Case{0, 1}, Case{1, 1}}) {
    EXPECT_EQ(starburst_fft_side(c.size, 16384).value(), c.n) << c.size;
  }
  EXPECT_EQ(starburst_fft_side(2147483649ull, 16384).error(),
            "Starburst FFT texture dimensions overflow");
  // The cap is the smaller of the limit passed in and 16384. A limit of 8192 refuses 16384, and a
  // limit of 32768 still refuses 20000, which rounds up to 32768. Both texts name the rounded
  // side, not the requested one.
  EXPECT_EQ(starburst_fft_side(16384, 8192).error(),
            "Starburst requires 16384x16384 FFT textures, but Zelvik is capped at 8192x8192");
  EXPECT_EQ(starburst_fft_side(20000, 32768).error(),
            "Starburst requires 32768x32768 FFT textures, but Zelvik is capped at 16384x16384");
}

TEST(ApertureRecord, BladesRoundnessAndChannels) {
  StarburstSettings s;
  s.aperture.radius = 0.7f;
  s.aperture.rotation_deg = 90.0f;
  s.chromatic_aberration = 0.03f;
  s.imperfections.seed = 77;
  struct Case {
    std::uint32_t blades;
    float sent;
  };
  // Fewer than three blades are sent as three, and the count travels as a float at offset 4.
  for (const Case c : {Case{0, 3}, Case{1, 3}, Case{2, 3}, Case{3, 3}, Case{4, 4}, Case{6, 6}}) {
    s.aperture.blade_count = c.blades;
    EXPECT_EQ(f32_at(aperture_params(s, 64, 64), 4), c.sent) << c.blades;
  }
  s.aperture.roundness = -1.0f;
  EXPECT_EQ(aperture_params(s, 1, 1).roundness, 0.0f);
  s.aperture.roundness = 2.0f;
  // Roundness is held between 0 and 1, so 2 arrives as 1 at offset 12. A side of 0 is sent as 1,
  // at offset 64.
  const ApertureParams p = aperture_params(s, 0, 32);
  EXPECT_EQ(f32_at(p, 0), 0.7f);
  EXPECT_EQ(f32_at(p, 8), 90.0f * 0.017453292f);
  EXPECT_EQ(f32_at(p, 12), 1.0f);
  EXPECT_EQ(f32_at(p, 16), 1.0f);
  // The three channel factors are 1, 1 + a and 1 + 2a for a chromatic aberration a of 0.03. The
  // last is written as a sum of products because EXPECT_EQ is exact and the rounding has to match.
  EXPECT_EQ(f32_at(p, 20), 1.03f);
  EXPECT_EQ(f32_at(p, 24), 1.0f + 2.0f * 0.03f);
  EXPECT_EQ(f32_at(p, 32), 0.55f);
  EXPECT_EQ(f32_at(p, 36), 0.5f);
  EXPECT_EQ(f32_at(p, 40), 1.27f);
  EXPECT_EQ(f32_at(p, 44), 24.0f * 0.017453292f);
  EXPECT_EQ(u32_at(p, 48), 77u);
  EXPECT_EQ(f32_at(p, 64), 1.0f);
  EXPECT_EQ(f32_at(p, 68), 32.0f);
  for (std::size_t o : {28u, 52u, 56u, 60u, 72u, 76u}) EXPECT_EQ(u32_at(p, o), 0u) << o;
}

// Negative strength and clamping become 0, gamma is kept at 0.0001 or above, and fade passes
// through unchanged.
TEST(BlurRecord, Clamps) {
  StarburstSettings s;
  s.blur.strength = -1.0f;
  s.gamma = 0.0f;
  s.clamping = -3.0f;
  s.fade = 0.25f;
  const StarburstBlurParams p = starburst_blur_params(s);
  EXPECT_EQ(f32_at(p, 0), 0.0f);
  EXPECT_EQ(f32_at(p, 16), 1.48f * 0.5f);
  EXPECT_EQ(f32_at(p, 20), 0.0001f);
  EXPECT_EQ(f32_at(p, 24), 0.25f);
  EXPECT_EQ(f32_at(p, 28), 0.0f);
  for (std::size_t o : {4u, 8u, 12u}) EXPECT_EQ(u32_at(p, o), 0u);
}

TEST(CompositeRecord, DefaultPlacementStartsWithTheLight) {
  StarburstSettings s;
  // The centre is the light's position plus the placement's centre minus 0.5, so the default
  // centre of 0.5 leaves the light where it is. The negative green of the tint arrives as 0 at
  // offset 52.
  const StarburstCompositeParams p =
      starburst_composite_params(s, 640, 360, 640, 360, 64, {2.0f, -1.0f, 0.5f}, 0.3f, 0.7f);
  EXPECT_FLOAT_EQ(f32_at(p, 0), 0.3f);  // up to the rounding of (0.7 + 0.5) - 0.5
  EXPECT_FLOAT_EQ(f32_at(p, 4), 0.7f);
  const float expected[] = {1.0f, 1.0f, 640.0f, 360.0f, 64.0f, 64.0f, 640.0f, 360.0f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(f32_at(p, 8 + 4 * i), expected[i]);
  EXPECT_EQ(f32_at(p, 48), 2.0f);
  EXPECT_EQ(f32_at(p, 52), 0.0f);
  EXPECT_EQ(f32_at(p, 56), 0.5f);
  for (std::size_t o : {40u, 44u, 60u}) EXPECT_EQ(u32_at(p, o), 0u);

  s.placement = {0.6f, 0.4f, 2.0f, 4.0f};
  const StarburstCompositeParams q =
      starburst_composite_params(s, 100, 50, 200, 100, 8, {1, 1, 1}, 0.5f, 0.5f);
  // The centre is converted between two frame sizes: x is 100 * 0.6 / 200 = 0.3 and y is 50 * 0.4
  // / 100 = 0.2. The extents are scale times aspect and scale over aspect, 2 * 4 = 8 and 2 / 4 =
  // 0.5.
  EXPECT_EQ(q.center_x, 100.0f * (0.5f + 0.6f - 0.5f) / 200.0f);
  EXPECT_EQ(q.center_y, 50.0f * (0.5f + 0.4f - 0.5f) / 100.0f);
  EXPECT_EQ(q.extent_x, 8.0f);
  EXPECT_EQ(q.extent_y, 0.5f);
}

TEST(CompositeRecord, LevelIsTheLog2OfTexelsPerPixelAlongTheFinerAxis) {
  struct Case {
    std::uint32_t fft_side, frame_height;
    float scale, aspect, level;
  };
  const Case cases[] = {
      {64, 360, 1.0f, 1.0f, 0.0f},   // magnified
      {512, 512, 1.0f, 1.0f, 0.0f},  // one texel a pixel
      {1024, 256, 1.0f, 1.0f, 2.0f},  {4096, 720, 1.0f, 1.0f, std::log2(4096.0f / 720.0f)},
      {1024, 256, 2.0f, 1.0f, 1.0f},   // twice the size, half the texels a pixel
      {1024, 256, 1.0f, 4.0f, 4.0f},   // squeezed to a quarter vertically
      {1024, 256, 1.0f, 0.25f, 4.0f},  // and horizontally
      {1, 1, 1.0f, 1.0f, 0.0f},
  };
  for (const Case& c : cases) {
    StarburstSettings s;
    s.placement.scale = c.scale;
    s.placement.aspect = c.aspect;
    // The frame is twice as wide as high, which shows that the pattern is measured against the
    // height on both axes. With aspect 0.25 it covers 256 * 0.25 = 64 pixels across, 1024 / 64 =
    // 16 texels a pixel, so level 4; measured against the width of 512 it would be 3. Negative
    // logarithms, as for 64 texels over 360 pixels, are held at 0.
    const StarburstCompositeParams p =
        starburst_composite_params(s, c.frame_height * 2, c.frame_height, c.frame_height * 2,
                                   c.frame_height, c.fft_side, {1, 1, 1}, 0.5f, 0.5f);
    EXPECT_FLOAT_EQ(p.level, c.level) << c.fft_side << " " << c.frame_height << " " << c.aspect;
    EXPECT_EQ(p.level_weight, 0.0f);  // the recorder's to fill
  }
}

TEST(GlowRecord, Defaults) {
  const GlowParams p =
      glow_params(GlowSettings{}, 320, 240, 320, 240, {1.0f, 2.0f, 3.0f}, 0.25f, 0.5f);
  EXPECT_EQ(f32_at(p, 0), 0.25f);
  EXPECT_EQ(f32_at(p, 4), 0.5f);
  EXPECT_EQ(f32_at(p, 8), 0.8f);
  EXPECT_EQ(f32_at(p, 12), 0.8f);
  EXPECT_EQ(f32_at(p, 16), 320.0f);
  EXPECT_EQ(f32_at(p, 20), 240.0f);
  // Written as a product and not as 0.1f, because the comparison is exact and must see the same
  // rounding.
  EXPECT_EQ(f32_at(p, 24), 0.25f * 0.4f);
  EXPECT_EQ(f32_at(p, 28), 0.65f);
  EXPECT_EQ(f32_at(p, 32), 1.0f);
  EXPECT_EQ(f32_at(p, 36), 2.0f);
  EXPECT_EQ(f32_at(p, 40), 3.0f);
  EXPECT_EQ(u32_at(p, 44), 0u);
}

TEST(LightBlur, StepsAndRecord) {
  const auto d = light_blur_steps(LightBlur{});
  EXPECT_EQ(d[0].direction, (std::array<float, 2>{1.0f, 0.0f}));
  // The second step runs at a right angle to the first: (x, y) becomes (-y, x). From (1, 0) this
  // gives a negative zero, which compares equal to 0, so the sign needs its own check.
  EXPECT_EQ(d[1].direction, (std::array<float, 2>{-0.0f, 1.0f}));
  EXPECT_TRUE(std::signbit(d[1].direction[0]));
  for (const auto& s : d) {
    EXPECT_EQ(s.radius, 8.0f);
    EXPECT_EQ(s.sigma, 4.0f);
  }
  LightBlur wide;
  wide.radius = 100.0f;
  wide.sigma = 2.0f;
  wide.direction = {3.0f, 4.0f};  // not normalised
  const auto w = light_blur_steps(wide);
  // The radius is limited, here from 100 to 8, while the direction keeps its length of 5.
  EXPECT_EQ(w[0].radius, 8.0f);
  EXPECT_EQ(w[1].direction, (std::array<float, 2>{-4.0f, 3.0f}));
  LightBlur none;
  none.sigma = 0.0f;
  const auto n = light_blur_steps(none);
  EXPECT_EQ(n[0].radius, 0.0f);
  // The record replaces values of zero: sigma 0 becomes 0.0001 and the size 0 becomes 1. A sigma
  // of 0 has already brought the radius of the step down to 0.
  const LightBlurParams p = light_blur_params(n[0].direction, n[0].radius, n[0].sigma, 0, 7);
  EXPECT_EQ(f32_at(p, 0), 1.0f);
  EXPECT_EQ(f32_at(p, 8), 0.0f);
  EXPECT_EQ(f32_at(p, 12), 0.0001f);
  EXPECT_EQ(f32_at(p, 16), 1.0f);
  EXPECT_EQ(f32_at(p, 20), 7.0f);
  EXPECT_EQ(light_blur_params({0, 0}, -5.0f, 1.0f, 1, 1).radius, 0.0f);
}

TEST(DarkPixelRecord, StrengthClampedBelowAtZero) {
  EXPECT_EQ(f32_at(dark_pixel_params(0.4f), 0), 0.4f);
  EXPECT_EQ(f32_at(dark_pixel_params(-1.0f), 0), 0.0f);
  for (std::size_t o : {4u, 8u, 12u}) EXPECT_EQ(u32_at(dark_pixel_params(0.4f), o), 0u);
}

TEST(StarburstKeys, FieldsAndNaN) {
  StarburstSettings s;
  const StarburstApertureKey k = starburst_aperture_key(s);
  EXPECT_EQ(k, starburst_aperture_key(s));
  StarburstSettings moved = s;
  moved.placement.center_x = 0.1f;  // placement is not part of either key
  moved.brightness = 3.0f;
  EXPECT_EQ(starburst_aperture_key(moved), k);
  // The spectrum key differs through the brightness, which the aperture key leaves out. A change
  // of brightness can therefore keep the aperture and renew what follows from it.
  EXPECT_NE(starburst_spectrum_key(moved), starburst_spectrum_key(s));
  StarburstSettings seeded = s;
  seeded.imperfections.seed = 1;
  EXPECT_NE(starburst_aperture_key(seeded), k);
  StarburstSettings bad = s;
  bad.aperture.radius = NAN;
  // The keys compare as floats, so a NaN makes a key differ from an identical one. A comparison of
  // bytes would call the two equal.
  EXPECT_NE(starburst_aperture_key(bad), starburst_aperture_key(bad));
}

}  // namespace
}  // namespace zelvik::core
