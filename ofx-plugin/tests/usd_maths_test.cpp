// Time mapping, projection, filmback fits, lens distortion and geometric occlusion.

#include "ofx-plugin/plugins/zelvik/usd_lights/occlusion.hpp"
#include "ofx-plugin/plugins/zelvik/usd_lights/projection.hpp"
#include "ofx-plugin/plugins/zelvik/usd_lights/time_mapping.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zelvik::ofx_plugin {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The tests compare error texts in full, so rewording this message in the mapping code means
// changing it here too. Five rate rows share it: a host rate that is zero, negative or infinite,
// and a USD rate that is zero or NaN.
const std::string kRateMessage =
    "Rate mapping requires positive host FPS and USD timeCodesPerSecond; supply an FPS override";

TEST(UsdTimeMapping, Table) {
  // An empty code marks a row that must fail, and only then is error compared. Rows with a code
  // leave error blank, and it is never read.
  struct Case {
    UsdTimeMode mode;
    double t, ofx_origin, tc_origin, fps, tcps;
    std::optional<double> code;
    std::string error;
  };
  const UsdTimeMode direct = UsdTimeMode::DirectTimeCode, rate = UsdTimeMode::RateAndOrigins;
  // Rate rows follow tc_origin + (t - ofx_origin) * tcps / fps: 1 + (1025 - 1001) * 24 / 24 = 25,
  // and 25 * 24 / 25 = 24 for a 25 fps host. In the last row every input is finite, but 1.7e308
  // minus -1.7e308 exceeds the largest double, so the overflow has to be caught on the result
  // rather than on the inputs.
  const Case cases[] = {
      {direct, 36, 0, 0, 0, 24, 36.0, ""},
      {direct, 36.5, 0, 0, 0, 24, 36.5, ""},
      {direct, 36, 0, 0, kNaN, kNaN, 36.0, ""},  // the rate is never used
      {rate, 1001, 1001, 1, 24, 24, 1.0, ""},
      {rate, 1025, 1001, 1, 24, 24, 25.0, ""},
      {rate, 25, 0, 0, 25, 24, 24.0, ""},
      {rate, 1002.5, 1001, 1, 24, 24, 2.5, ""},
      {rate, 10, 0, 0, 0, 24, std::nullopt, kRateMessage},  // host without a frame rate
      {rate, 10, 0, 0, 24, 0, std::nullopt, kRateMessage},
      {rate, 10, 0, 0, -24, 24, std::nullopt, kRateMessage},
      {rate, 10, 0, 0, kInf, 24, std::nullopt, kRateMessage},
      {rate, 10, 0, 0, 24, kNaN, std::nullopt, kRateMessage},
      {rate, 1.7e308, -1.7e308, 0, 1, 24, std::nullopt, "USD mapped time overflow"},
  };
  for (const auto& c : cases) {
    auto code = map_usd_time_code(c.mode, c.t, c.ofx_origin, c.tc_origin, c.fps, c.tcps);
    if (c.code) {
      // The fatal check comes first because the next line dereferences the result, which holds an
      // error instead of a value when mapping fails.
      ASSERT_TRUE(code) << c.t << ": " << code.error();
      EXPECT_EQ(*code, *c.code) << c.t;
    } else {
      ASSERT_FALSE(code) << c.t;
      EXPECT_EQ(code.error(), c.error);
    }
  }
}

TEST(UsdProjection, FilmbackFits) {
  // The image aspect of about 1.78 is wider than the 36 x 24 sensor's 1.5. Keeping the width gives
  // 36 / 1.78 = 20.25 high, which lies inside the sensor and so is also the Crop result. Keeping
  // the height gives 24 * 1.78 = 42.67 wide, which encloses the sensor and so is also the Expand
  // result.
  const double a = 1920.0 / 1080.0;
  struct Case {
    FilmbackFit fit;
    double w, h;
  };
  const Case cases[] = {
      {FilmbackFit::Horizontal, 36, 36 * 1080.0 / 1920.0},
      {FilmbackFit::Vertical, 24 * 1920.0 / 1080.0, 24},
      {FilmbackFit::Expand, 24 * 1920.0 / 1080.0, 24},  // image wider than the sensor
      {FilmbackFit::Crop, 36, 36 * 1080.0 / 1920.0},
      {FilmbackFit::AsAuthored, 36, 24},
  };
  for (const auto& c : cases) {
    const auto fitted = fit_filmback(c.fit, 36, 24, a);
    EXPECT_DOUBLE_EQ(fitted[0], c.w) << static_cast<int>(c.fit);
    EXPECT_DOUBLE_EQ(fitted[1], c.h) << static_cast<int>(c.fit);
  }
  // A narrower image swaps Expand and Crop.
  EXPECT_DOUBLE_EQ(fit_filmback(FilmbackFit::Expand, 36, 24, 1.0)[1], 36);
  // With aspect 1.0, below the sensor's 1.5, Crop keeps the height of 24 and cuts the width to 24,
  // while Expand above keeps the width of 36 and grows the height to 36.
  EXPECT_DOUBLE_EQ(fit_filmback(FilmbackFit::Crop, 36, 24, 1.0)[0], 24);
  // The choice index is tied to the order of the fits: 4 is still AsAuthored and 5 is refused with
  // an error, so reordering or adding a fit has to be matched here.
  EXPECT_EQ(filmback_fit_from_choice(5).error(), "Invalid USD filmback fit");
  EXPECT_EQ(*filmback_fit_from_choice(4), FilmbackFit::AsAuthored);
}

// Builds the setup the projection tests share. Only the frame, the fit and the plate placement are
// set; whatever else ProjectionSetup holds keeps its default.
ProjectionSetup plate(double width, double height, FilmbackFit fit, double pa = 1.0) {
  ProjectionSetup s;
  s.frame = {width, height, pa};
  s.fit = fit;
  s.place_on_plate = true;
  return s;
}

TEST(UsdProjection, KnownPoints) {
  // The values are focal length, filmback width, filmback height and the two filmback offsets, in
  // millimetres. The camera looks down -z, and a result is a fraction of the image: u = 0.5 + (50
  // * x / -z - offset) / fitted width, and likewise for v with the fitted height.
  const CameraLens lens{50, 36, 24, 0, 0};
  const auto hd = plate(1920, 1080, FilmbackFit::Horizontal);
  // On the axis: the image centre.
  auto centre = invert_lens_distortion(hd, lens, {0, 0, -5});
  ASSERT_TRUE(centre);
  EXPECT_EQ((*centre)[0], 0.5f);
  EXPECT_EQ((*centre)[1], 0.5f);
  // x / -z = 0.18 puts the point at f * 0.18 = 9 mm, a quarter of the 36 mm width right.
  auto right = invert_lens_distortion(hd, lens, {0.36, 0, -2});
  ASSERT_TRUE(right);
  EXPECT_FLOAT_EQ((*right)[0], 0.75f);
  // y up: the fitted height is 20.25 mm.
  auto up = invert_lens_distortion(hd, lens, {0, 20.25 / 50 * 0.25, -1});
  ASSERT_TRUE(up);
  // y = 0.10125 at depth 1 lands 50 * 0.10125 = 5.0625 mm above the axis, a quarter of 20.25.
  // Dividing by the authored 24 mm instead would give about 0.711, so this value proves that the
  // fitted height is used.
  EXPECT_FLOAT_EQ((*up)[1], 0.75f);
  // Offset of half the aperture moves the axis to the left edge.
  auto shifted = invert_lens_distortion(hd, {50, 36, 24, 18, 0}, {0, 0, -3});
  ASSERT_TRUE(shifted);
  // The offset is subtracted before dividing by the width: 0.5 + (0 - 18) / 36 = 0.
  EXPECT_FLOAT_EQ((*shifted)[0], 0.0f);
  // "As authored" on a square image stretches vertically: the 24 mm height stays.
  auto square = invert_lens_distortion(plate(1000, 1000, FilmbackFit::AsAuthored), lens,
                                       {0, 12.0 / 50 * 0.5, -1});
  ASSERT_TRUE(square);
  // 50 * 0.12 = 6 mm, and 6 / 24 = 0.25 above the centre. A horizontal fit on a square image would
  // make the height 36 mm and give about 0.667 instead.
  EXPECT_FLOAT_EQ((*square)[1], 0.75f);
  // Pixel aspect 2 on 960 x 1080 fits like 1920 x 1080 with square pixels.
  auto wide = invert_lens_distortion(plate(960, 1080, FilmbackFit::Horizontal, 2.0), lens,
                                     {0, 20.25 / 50 * 0.25, -1});
  ASSERT_TRUE(wide);
  EXPECT_FLOAT_EQ((*wide)[1], 0.75f);
}

TEST(UsdProjection, Failures) {
  const CameraLens lens{50, 36, 24, 0, 0};
  const auto hd = plate(1920, 1080, FilmbackFit::Horizontal);
  const std::string point = "Invalid point or image aspect for USD camera projection";
  // A point in front of the camera is still refused when it is too close: depth 1e-6 fails here,
  // while the 1e-5 used further down gets past this check and fails later, on overflow.
  EXPECT_EQ(invert_lens_distortion(hd, lens, {0, 0, -1e-6}).error(), point);
  EXPECT_EQ(invert_lens_distortion(hd, lens, {0, 0, 1}).error(), point);
  EXPECT_EQ(invert_lens_distortion(hd, lens, {kNaN, 0, -1}).error(), point);
  EXPECT_EQ(invert_lens_distortion(hd, {0, 36, 24, 0, 0}, {0, 0, -1}).error(),
            "USD camera requires positive finite focal length and filmback, and finite filmback "
            "offsets");
  // 1e306 / 1e-5 is 1e311, beyond the range of a double, although both coordinates are finite.
  EXPECT_EQ(invert_lens_distortion(hd, lens, {1e306, 0, -1e-5}).error(),
            "USD camera projection overflow");
  // Here the projection stays finite as a double, but 50 * 1e40 / 36 is about 1.4e40 and the
  // largest float is about 3.4e38, so the narrowing to float needs a check of its own.
  EXPECT_EQ(invert_lens_distortion(hd, lens, {1e40, 0, -1}).error(),
            "Projected position overflows renderer precision");
  EXPECT_EQ(check_projection_frame({0, 1080, 1}).error(),
            "Projection requires positive finite image dimensions and pixel aspect");
  // Width and pixel aspect are each finite and positive, but their product of 1e309 overflows, so
  // checking the three numbers one at a time would not be enough.
  EXPECT_EQ(check_projection_frame({1e308, 1080, 10}).error(),
            "Projection requires positive finite image dimensions and pixel aspect");
}

// Within ten metres the position is simply multiplied by 1000. Beyond that the whole vector is
// scaled, not just z: at depth 20 the factor drops to 500, so (2, 4, -20) becomes (1000, 2000,
// -10000). The ratio x / -z stays 0.1, which keeps the light at the same place in the image.
TEST(UsdProjection, LensMillimetresLimitDepthToTenMetres) {
  EXPECT_EQ(light_position_mm({1, 2, -3}), (std::array<float, 3>{1000, 2000, -3000}));
  EXPECT_EQ(light_position_mm({2, 4, -20}), (std::array<float, 3>{1000, 2000, -10000}));
}

TEST(UsdProjection, AffineInverseAndCameraSpace) {
  // A turn of 90 degrees about y and a translation.
  const Matrix4d m{0, 0, 1, 3, 0, 1, 0, 4, -1, 0, 0, 5, 0, 0, 0, 1};
  // Matrices are row-major with the translation in the last column, here (3, 4, 5), so the inverse
  // has to carry that point back to the origin.
  auto inv = invert_affine(m);
  ASSERT_TRUE(inv);
  EXPECT_TRUE(is_affine(*inv));
  auto p = camera_space_point(*inv, {3, 4, 5});
  ASSERT_TRUE(p);
  for (double c : *p) EXPECT_NEAR(c, 0.0, 1e-12);
  auto q = camera_space_point(*inv, {4, 4, 5});  // one unit along world x
  ASSERT_TRUE(q);
  // The sign tells the inverse from the original turn: the inverse takes world +x to +z, whereas m
  // itself takes +x to -z.
  EXPECT_NEAR((*q)[2], 1.0, 1e-12);
  // The second row is all zero, so the determinant is zero and there is no inverse to return.
  EXPECT_FALSE(invert_affine(Matrix4d{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  const Matrix4d projective{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0.5, 1};
  // The bottom row is not 0 0 0 1, yet inversion still succeeds. The refusal comes only when a
  // point is transformed, so a caller has to check both results.
  auto pinv = invert_affine(projective);
  ASSERT_TRUE(pinv);
  EXPECT_EQ(camera_space_point(*pinv, {0, 0, 1}).error(), "World/camera position is not finite");
}

LensDistortion spherical(double k1, double k2,
                         DistortionNormalization n = DistortionNormalization::Maximum,
                         double cx = 0, double cy = 0) {
  LensDistortion d;
  d.model = DistortionModel::NukeXClassicSpherical;
  d.k1 = k1;
  d.k2 = k2;
  d.cx = cx;
  d.cy = cy;
  d.normalization = n;
  return d;
}

// Starts from the spherical settings, so the centre stays at 0 and the normalisation at Maximum;
// only the model and the anamorphic terms are replaced.
LensDistortion anamorphic(double k1, double k2, double s, double ax, double ay) {
  LensDistortion d = spherical(k1, k2);
  d.model = DistortionModel::NukeXClassicAnamorphic;
  d.squeeze = s;
  d.ax = ax;
  d.ay = ay;
  return d;
}

const ProjectionFrame kHd{1920, 1080, 1};

// The forward call maps a plate position to its ideal one, and the inverse has to recover the
// plate position. The cases mix signs of the coefficients, normalisations, off-centre distortion,
// pixel aspect 2 and a square frame.
TEST(UsdDistortion, RoundTripsThroughTheForwardModel) {
  struct Case {
    LensDistortion d;
    ProjectionFrame frame;
  };
  const Case cases[] = {
      {spherical(0.1, 0), kHd},
      {spherical(-0.05, 0.01), kHd},
      {spherical(0.02, -0.003, DistortionNormalization::Diagonal, 0.05, -0.02), kHd},
      {spherical(-0.1, 0, DistortionNormalization::Height), {960, 1080, 2}},
      {anamorphic(0.05, 0.01, 2.0, 0.02, -0.03), kHd},
      {anamorphic(-0.04, 0.002, 1.33, 0, 0.01), kHd},
      {anamorphic(0.03, 0, 1.0, 0.05, 0), {1000, 1000, 1}},
  };
  const double plates[][2] = {{0.5, 0.5}, {0.9, 0.5}, {0.2, 0.85}, {0.05, 0.1}, {0.7, 0.35}};
  for (const auto& c : cases) {
    for (const auto& pl : plates) {
      auto ideal = nukex_classic_undistort_plate(c.d, pl[0], pl[1], c.frame);
      ASSERT_TRUE(ideal);
      // Each model has its own inverse, so the test picks the one that matches the forward call.
      auto back = c.d.model == DistortionModel::NukeXClassicSpherical
                      ? nukex_classic_inverse_spherical(c.d, (*ideal)[0], (*ideal)[1], c.frame)
                      : nukex_classic_inverse_anamorphic(c.d, (*ideal)[0], (*ideal)[1], c.frame);
      ASSERT_TRUE(back) << back.error();
      // The tolerance is in fractions of the image: 1e-9 of 1920 pixels is about two millionths of
      // a pixel.
      EXPECT_NEAR((*back)[0], pl[0], 1e-9) << c.d.k1 << " " << pl[0];
      EXPECT_NEAR((*back)[1], pl[1], 1e-9) << c.d.k1 << " " << pl[1];
    }
  }
}

TEST(UsdDistortion, NeutralTermsLeavePositionsExactly) {
  // These comparisons are exact, so a neutral lens may not pick up even a rounding error from
  // scaling to distortion units and back. A squeeze of 2 on its own counts as neutral too.
  EXPECT_EQ(*nukex_classic_inverse_spherical(spherical(0, 0), 0.123, 0.987, kHd),
            (std::array<double, 2>{0.123, 0.987}));
  EXPECT_EQ(*nukex_classic_inverse_anamorphic(anamorphic(0, 0, 2.0, 0, 0), 0.123, 0.987, kHd),
            (std::array<double, 2>{0.123, 0.987}));
  // At the distortion centre nothing moves.
  const auto centred = spherical(0.2, 0.1, DistortionNormalization::Width, 0.1, 0);
  const double u = 0.5 + 96.0 / 1920.0;  // 0.1 units of 960 px right of the image centre
  // The coefficients are not zero here; the point stays put because its radius from the shifted
  // centre is zero.
  EXPECT_EQ(*nukex_classic_inverse_spherical(centred, u, 0.5, kHd),
            (std::array<double, 2>{u, 0.5}));
  // Squeeze 1 without asymmetry is the spherical model, bit for bit.
  for (double x : {0.1, 0.3, 0.77, 0.95}) {
    const auto a =
        nukex_classic_inverse_anamorphic(anamorphic(0.07, -0.01, 1.0, 0, 0), x, 0.4, kHd);
    const auto s = nukex_classic_inverse_spherical(spherical(0.07, -0.01), x, 0.4, kHd);
    ASSERT_TRUE(a && s);
    EXPECT_EQ(*a, *s);
  }
}

TEST(UsdDistortion, WidthNormalisedBranchThroughZero) {
  // p = (1, 0): r / (1 + 0.1 r^2) = 1 on the branch through 0.
  auto out = nukex_classic_inverse_spherical(spherical(0.1, 0, DistortionNormalization::Width), 1.0,
                                             0.5, kHd);
  ASSERT_TRUE(out);
  // r / (1 + 0.1 r^2) = 1 rearranges to 0.1 r^2 - r + 1 = 0, whose roots are about 1.127 and
  // 8.873. The model folds over at r = sqrt(10), about 3.16, so only the smaller root connects to
  // the centre. The bounds below guard against a solver that lands on the other one.
  const double r = (1.0 - std::sqrt(1.0 - 0.4)) / 0.2;
  EXPECT_GT(r, 1.0);
  EXPECT_LT(r, 2.0);
  EXPECT_NEAR((*out)[0], 0.5 + r * 960 / 1920, 1e-12);
  EXPECT_EQ((*out)[1], 0.5);
}

TEST(UsdDistortion, DomainAndSettingFailures) {
  const std::string spherical_domain =
      "Projected light is outside the invertible NukeX Classic distortion domain";
  // k1 = -1: the denominator vanishes at r = 1, where the ideal radius runs off; a target
  // beyond what the model reaches just inside the fold has no inverse.
  EXPECT_TRUE(nukex_classic_inverse_spherical(spherical(-1, 0, DistortionNormalization::Width),
                                              0.5 + 1.5 * 0.5, 0.5, kHd));
  // The ideal radius r / (1 - r^2) grows without limit as r nears 1, so the target of 1.5 units
  // above has the solution r = 0.72. This target, about 2e12 units, would need r within roughly
  // 2.5e-13 of the fold, and the inverse must report failure there rather than return a value.
  EXPECT_EQ(nukex_classic_inverse_spherical(spherical(-1, 0, DistortionNormalization::Width), 1e12,
                                            0.5, kHd)
                .error(),
            spherical_domain);
  // k1 = 0.5: r / (1 + 0.5 r^2) peaks at 1/sqrt(2); targets beyond the peak have no inverse.
  EXPECT_EQ(nukex_classic_inverse_spherical(spherical(0.5, 0, DistortionNormalization::Width),
                                            0.5 + 0.75 * 0.5, 0.5, kHd)
                .error(),
            spherical_domain);
  // The anamorphic inverse reports its own domain message, so the two cannot share one expected
  // string. The target is 0.6 / 0.5 = 1.2 units right of the centre.
  EXPECT_EQ(
      nukex_classic_inverse_anamorphic(anamorphic(0.5, 0, 2.0, 0.1, 0), 1.1, 0.5, {1000, 1000, 1})
          .error(),
      "Projected light is outside the invertible NukeX Classic anamorphic distortion domain");
  EXPECT_EQ(distortion_reference(spherical(kNaN, 0), kHd).error(),
            "Distortion coefficients and centre must be finite");
  EXPECT_EQ(
      distortion_reference(spherical(0, 0, DistortionNormalization::Maximum, kInf), kHd).error(),
      "Distortion coefficients and centre must be finite");
  const std::string squeeze =
      "Anamorphic squeeze must be positive and finite, and effective distortion coefficients must "
      "be finite";
  EXPECT_EQ(distortion_reference(anamorphic(0.1, 0, 0, 0, 0), kHd).error(), squeeze);
  // The coefficient is finite and the squeeze is positive and finite, so the failure can only come
  // from the effective coefficients, once the squeeze has been worked into them.
  EXPECT_EQ(distortion_reference(anamorphic(1e300, 0, 1e-300, 0, 0), kHd).error(), squeeze);
  EXPECT_EQ(distortion_reference(spherical(0, 0), {1920, 0, 1}).error(),
            "Projection requires positive finite image dimensions and pixel aspect");
  EXPECT_EQ(distortion_model_from_choice(3).error(), "Invalid USD distortion model");
  EXPECT_EQ(distortion_normalization_from_choice(4).error(), "Invalid distortion normalization");
}

// The unit is half of the chosen image dimension in pixels, so a radius of 1 reaches the edge from
// the centre. Maximum takes the larger side, which on this frame is the width, and half the
// diagonal is about 1101.5.
TEST(UsdDistortion, NormalisationUnits) {
  struct Case {
    DistortionNormalization n;
    double unit;
  };
  const Case cases[] = {{DistortionNormalization::Maximum, 960},
                        {DistortionNormalization::Width, 960},
                        {DistortionNormalization::Height, 540},
                        {DistortionNormalization::Diagonal, 0.5 * std::hypot(1920, 1080)}};
  for (const auto& c : cases) {
    auto ref = distortion_reference(spherical(0, 0, c.n), kHd);
    ASSERT_TRUE(ref);
    EXPECT_DOUBLE_EQ(ref->unit, c.unit);
  }
}

// ---- Geometric occlusion ------------------------------------------------------------------------

OccluderTriangle tri(Point3d a, Point3d b, Point3d c) {
  return {{a, b, c}};
}

// Two triangles covering the square [x0, x1] x [y0, y1] at depth z.
void add_quad(std::vector<OccluderTriangle>& out, double x0, double x1, double y0, double y1,
              double z) {
  // Both triangles use the diagonal from (x0, y0) to (x1, y1), so a ray through the middle of the
  // square meets their shared edge and not the inside of either one.
  out.push_back(tri({x0, y0, z}, {x1, y0, z}, {x1, y1, z}));
  out.push_back(tri({x0, y0, z}, {x1, y1, z}, {x0, y1, z}));
}

TEST(GeometricOcclusion, SingleSegmentCases) {
  const Point3d camera{0, 0, 0}, light{0, 0, -10};
  EXPECT_EQ(geometric_visibility(build_occluder_scene({}), camera, light, 64, 1.0), 1.0f);
  std::vector<OccluderTriangle> halfway;
  add_quad(halfway, -1, 1, -1, 1, -5);
  const auto scene = build_occluder_scene(halfway);
  // The segment crosses the quad at (0, 0), exactly on that shared diagonal. Edge hits therefore
  // have to count for at least one of the two triangles, or light would leak through the seam.
  EXPECT_EQ(geometric_visibility(scene, camera, light, 1, 0.0), 0.0f);
  EXPECT_EQ(geometric_visibility(scene, camera, light, 64, 0.0), 0.0f);  // radius 0: hard
  EXPECT_EQ(geometric_visibility(scene, camera, light, 1, 0.5), 0.0f);   // one sample: hard
  EXPECT_EQ(geometric_visibility(scene, camera, camera, 1, 0.0), 1.0f);  // no segment

  // A triangle through the light itself or through the camera does not block.
  std::vector<OccluderTriangle> ends;
  add_quad(ends, -1, 1, -1, 1, -10);
  add_quad(ends, -1, 1, -1, 1, 0);
  // Hits at either end of the segment are left out, so geometry lying at the light or at the
  // camera does not hide the light.
  EXPECT_EQ(geometric_visibility(build_occluder_scene(ends), camera, light, 1, 0.0), 1.0f);
  // Nor does a triangle without area.
  const auto flat = build_occluder_scene({tri({-1, 0, -5}, {1, 0, -5}, {0, 0, -5})});
  // The three points lie on one line, which the segment does cross at (0, 0, -5), so the
  // intersection has to reject the zero area itself rather than simply miss.
  EXPECT_EQ(geometric_visibility(flat, camera, light, 1, 0.0), 1.0f);
  // Nor one beside the segment.
  std::vector<OccluderTriangle> beside;
  add_quad(beside, 2, 3, -1, 1, -5);
  EXPECT_EQ(geometric_visibility(build_occluder_scene(beside), camera, light, 1, 0.0), 1.0f);
}

TEST(GeometricOcclusion, HalfCoveredDisc) {
  // A large plane whose straight edge runs through the light's centre hides half the disc.
  std::vector<OccluderTriangle> plane;
  // Only the edge at x = 0 matters. Seen from the camera, the plane's other edges fall 200 units
  // out at the light's depth, far beyond the disc of radius 1.
  add_quad(plane, -100, 0, -100, 100, -5);
  const auto scene = build_occluder_scene(plane);
  for (int n : {64, 128, 257}) {
    const float v = geometric_visibility(scene, {0, 0, 0}, {0, 0, -10}, n, 1.0);
    // The estimate counts samples, so it cannot be exactly a half; the allowance shrinks with the
    // sample count, from about 0.051 at 64 to 0.028 at 257.
    EXPECT_NEAR(v, 0.5, 2.0 / n + 0.02) << n;
  }
  // A box (twelve triangles) in front of half the disc, seen along another axis.
  std::vector<OccluderTriangle> box;
  // The side at x = 0 lies in the plane through the camera and the light's centre, so the box
  // hides just the half with x > 0. In y even the far face, 2 * 10 / 7 = 2.86 at the light's
  // depth, covers the whole radius.
  const double x0 = 0, x1 = 50, y0 = -2, y1 = 2, z0 = -7, z1 = -3;
  add_quad(box, x0, x1, y0, y1, z0);
  add_quad(box, x0, x1, y0, y1, z1);
  box.push_back(tri({x0, y0, z0}, {x0, y1, z0}, {x0, y1, z1}));
  box.push_back(tri({x0, y0, z0}, {x0, y1, z1}, {x0, y0, z1}));
  box.push_back(tri({x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}));
  box.push_back(tri({x1, y0, z0}, {x1, y1, z1}, {x1, y0, z1}));
  box.push_back(tri({x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}));
  box.push_back(tri({x0, y0, z0}, {x1, y0, z1}, {x0, y0, z1}));
  box.push_back(tri({x0, y1, z0}, {x1, y1, z0}, {x1, y1, z1}));
  box.push_back(tri({x0, y1, z0}, {x1, y1, z1}, {x0, y1, z1}));
  const auto boxed = build_occluder_scene(box);
  EXPECT_NEAR(geometric_visibility(boxed, {0, 0, 0}, {0, 0, -10}, 128, 1.0), 0.5, 2.0 / 128 + 0.02);
  // Deterministic: the same query gives the same value.
  EXPECT_EQ(geometric_visibility(boxed, {0, 0, 0}, {0, 0, -10}, 128, 1.0),
            geometric_visibility(boxed, {0, 0, 0}, {0, 0, -10}, 128, 1.0));
}

TEST(GeometricOcclusion, MedianSplitOnTheWidestAxis) {
  std::vector<OccluderTriangle> nine;
  // The triangles are added in descending x, so the build has to reorder them for the checks below
  // to hold.
  for (int i = 8; i >= 0; --i) {
    const double x = i * 10.0;
    nine.push_back(tri({x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}));
  }
  const auto scene = build_occluder_scene(nine);
  ASSERT_TRUE(scene.root);
  ASSERT_FALSE(scene.root->leaf());
  // The split falls at 9 / 2 = 4 rounded down, which leaves the odd triangle in the second half.
  // Node ranges index scene.triangles, the reordered list, not the input.
  EXPECT_EQ(scene.root->first->end - scene.root->first->start, 4u);
  EXPECT_EQ(scene.root->second->end - scene.root->second->start, 5u);
  // Only the side of the split is checked, since the order within each half is left open: x = 0 to
  // 30 goes first and 40 to 80 second.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_LT(scene.triangles[i].points[0][0], 40.0);
  for (std::size_t i = 4; i < 9; ++i) EXPECT_GE(scene.triangles[i].points[0][0], 40.0);
  // Every triangle is still found through the hierarchy.
  for (int i = 0; i < 9; ++i) {
    // The offset (0.25, 0.25) is inside a right triangle with legs of 1, because the two add up to
    // less than 1.
    const double x = i * 10.0 + 0.25;
    EXPECT_EQ(geometric_visibility(scene, {x, 0.25, 5}, {x, 0.25, -5}, 1, 0), 0.0f) << i;
  }
}

// The scene's build selects on precomputed keys; it must give the hierarchy the recursive
// reference build gives: the same node ranges and bounds, the same triangles in every leaf.
void expect_same_tree(const OccluderNode& a, const std::vector<OccluderTriangle>& ta,
                      const OccluderNode& b, const std::vector<OccluderTriangle>& tb) {
  // A fatal check only leaves the current call. Ranges are settled first because the leaf loops
  // index with them, and leaf() is compared before the children are dereferenced.
  ASSERT_EQ(a.start, b.start);
  ASSERT_EQ(a.end, b.end);
  EXPECT_EQ(a.bounds.min, b.bounds.min);
  EXPECT_EQ(a.bounds.max, b.bounds.max);
  ASSERT_EQ(a.leaf(), b.leaf());
  if (!a.leaf()) {
    expect_same_tree(*a.first, ta, *b.first, tb);
    expect_same_tree(*a.second, ta, *b.second, tb);
    return;
  }
  const auto key = [](const OccluderTriangle& t) { return t.points; };
  std::vector<std::array<Point3d, 3>> la, lb;
  for (std::size_t i = a.start; i < a.end; ++i) la.push_back(key(ta[i]));
  for (std::size_t i = b.start; i < b.end; ++i) lb.push_back(key(tb[i]));
  // Selection around a median fixes which triangles land in a leaf but not their order, so both
  // lists are sorted before they are compared.
  std::sort(la.begin(), la.end());
  std::sort(lb.begin(), lb.end());
  EXPECT_EQ(la, lb);
}

TEST(GeometricOcclusion, SceneBuildMatchesTheRecursiveReference) {
  // A fixed seed makes every run draw the same sequence. The multiplication relies on unsigned
  // arithmetic wrapping modulo 2^64, and the top 53 bits divided by 2^53 give a double in [0, 1).
  std::uint64_t state = 12345;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (const std::size_t n : {1u, 8u, 9u, 17u, 1000u, 4099u}) {
    SCOPED_TRACE(n);
    std::vector<OccluderTriangle> tris;
    for (std::size_t i = 0; i < n; ++i) {
      // A long thin cloud so that every axis wins somewhere.
      const Point3d c{next() * 40.0, next() * 10.0, next() * 3.0};
      // C++ leaves the order of the draws in the second and third arguments open, so the cloud may
      // differ between compilers. That does not affect the comparison, because both builds start
      // from the same list.
      tris.push_back(tri(c, {c[0] + next(), c[1], c[2] + next()}, {c[0], c[1] + next(), c[2]}));
    }
    // The reference build reorders the list it is given, and its nodes index that order, so it
    // works on its own copy and the result is read together with that copy.
    std::vector<OccluderTriangle> reference = tris;
    const auto root = build_occluder_bvh(reference, 0);
    const auto scene = build_occluder_scene(tris);
    ASSERT_TRUE(scene.root);
    ASSERT_EQ(scene.triangles.size(), n);
    expect_same_tree(*scene.root, scene.triangles, *root, reference);
  }
}

}  // namespace
}  // namespace zelvik::ofx_plugin
