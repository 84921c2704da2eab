// Where the light lands: frames through the test host, the plug-in and the real worker on the
// software driver, with the preset's ghosts switched off so that the light's own starburst and
// glow are the brightest thing in the picture. The light must come out where the artist put it
// (origin bottom-left, y up), where the overlay draws its crosshair, and where a bright spot of
// the drive clip lies.
#include "ofx-plugin/plugins/zelvik/actions/baked_preset.hpp"
#include "ofx-plugin/tests/real_worker_host.hpp"
#include "platform/ofx/ofx_interact.h"
#include "tools/ofx-host/src/gl_context.h"
#include "tools/ofx-host/src/host.h"

#include <cmath>
#include <string>
#include <vector>

namespace zelvik {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 36;

// Choices of `renderEngine` and `light0.screenPositionUnits`.
constexpr double kStandard = 1;
constexpr double kLegacy = 2;
constexpr double kNormalized = 0;
constexpr double kPixels = 1;

struct Peak {
  int x = -1, y = -1;  // pixel, y counted from the bottom row
  float value = 0.0f;
};

// A picture as the host reads the Output back: RGBA, top row first.
struct Picture {
  std::vector<float> rgba;
  int width = 0, height = 0;
};

// The brightest pixel (sum of R, G and B) within [x0, x1) x [y0, y1), y counted from the bottom.
Peak brightest(const Picture& picture, int x0, int y0, int x1, int y1) {
  Peak best;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::size_t row = std::size_t(picture.height - 1 - y);
      const float* p = &picture.rgba[(row * picture.width + x) * 4];
      const float v = p[0] + p[1] + p[2];
      if (v > best.value) best = {x, y, v};
    }
  }
  return best;
}

class PlacementTest : public test::RealWorkerHost, public ::testing::WithParamInterface<double> {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    open_host(kWidth, kHeight);
    if (HasFatalFailure()) return;
    auto preset = ofx_plugin::load_fallback_preset();
    ASSERT_TRUE(preset);
    preset->ghost_setups.lens_ghost_render_count = 0;
    preset->ghost_setups.body_ghost_render_count = 0;
    auto text = ofx_plugin::encode_parameter_preset(*preset);
    ASSERT_TRUE(text);
    ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", *text));
    ASSERT_TRUE(host->set_param_numbers("renderEngine", {GetParam()}));
  }

  // The whole frame at `scale`; empty on failure.
  Picture render(double scale) {
    ofx_host::RenderOptions options;
    options.render_scale = {scale, scale};
    const auto result = host->render(options);
    EXPECT_EQ(result.status, kOfxStatOK) << log_text();
    if (result.status != kOfxStatOK) return {};
    ofx_host::FloatImage image = host->output()->to_float_rgba();
    return {std::move(image.rgba), image.width, image.height};
  }
};

TEST_P(PlacementTest, ManualLightLandsWhereItWasPut) {
  ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  struct Case {
    double x, y;
  };  // normalised, origin bottom-left, one in each quadrant
  const Case cases[] = {{0.25, 0.9}, {0.8, 0.7}, {0.2, 0.25}, {0.7, 0.15}};
  for (const Case& c : cases) {
    for (const double units : {kNormalized, kPixels}) {
      for (const double scale : {1.0, 0.5}) {
        SCOPED_TRACE(::testing::Message() << "light (" << c.x << ", " << c.y << ") in "
                                          << (units == kPixels ? "pixels" : "normalised units")
                                          << ", render scale " << scale);
        ASSERT_TRUE(host->set_param_numbers("light0.screenPositionUnits", {units}));
        if (units == kPixels) {
          ASSERT_TRUE(host->set_param_numbers("light0.cursorXY", {c.x * kWidth, c.y * kHeight}));
        } else {
          ASSERT_TRUE(host->set_param_numbers("light0.cursorXY", {c.x, c.y}));
        }
        const Picture picture = render(scale);
        const int w = int(std::lround(kWidth * scale)), h = int(std::lround(kHeight * scale));
        ASSERT_EQ(picture.width, w);
        ASSERT_EQ(picture.height, h);
        const Peak peak = brightest(picture, 0, 0, w, h);
        ASSERT_GT(peak.value, 0.0f);
        EXPECT_NEAR(peak.x + 0.5, c.x * w, 1.0);
        EXPECT_NEAR(peak.y + 0.5, c.y * h, 1.0);
      }
    }
  }
}

TEST_P(PlacementTest, PixelDrivenLightsLandOnTheirSpots) {
  ASSERT_TRUE(host->set_param_numbers("lightSource", {1}));
  // Two bright 2 x 2 spots, top-left and bottom-right, in a picture stored top row first.
  ofx_host::FloatImage drive{kWidth, kHeight,
                             std::vector<float>(std::size_t(kWidth) * kHeight * 4, 0.0f)};
  struct Spot {
    int column, row_from_top;
  };
  const Spot spots[] = {{15, 8}, {47, 26}};
  for (const Spot& s : spots) {
    for (int dy = 0; dy < 2; ++dy) {
      for (int dx = 0; dx < 2; ++dx) {
        float* p = &drive.rgba[(std::size_t(s.row_from_top + dy) * kWidth + s.column + dx) * 4];
        p[0] = p[1] = p[2] = 200.0f;  // above the default threshold of 100
        p[3] = 1.0f;
      }
    }
  }
  ASSERT_TRUE(host->connect_clip("drive", drive));
  const Picture picture = render(1.0);
  ASSERT_EQ(picture.rgba.size(), std::size_t(kWidth) * kHeight * 4);
  // Each spot's centre, in the output's bottom-up pixels: the brightest pixel of its quadrant.
  const Peak top_left = brightest(picture, 0, kHeight / 2, kWidth / 2, kHeight);
  const Peak bottom_right = brightest(picture, kWidth / 2, 0, kWidth, kHeight / 2);
  ASSERT_GT(top_left.value, 0.0f);
  ASSERT_GT(bottom_right.value, 0.0f);
  EXPECT_NEAR(top_left.x + 0.5, 16.0, 1.0);
  EXPECT_NEAR(top_left.y + 0.5, kHeight - 9.0, 1.0);
  EXPECT_NEAR(bottom_right.x + 0.5, 48.0, 1.0);
  EXPECT_NEAR(bottom_right.y + 0.5, kHeight - 27.0, 1.0);
  // The two other quadrants hold only the spots' spill: both fainter than either light.
  for (const Peak& other : {brightest(picture, 0, 0, kWidth / 2, kHeight / 2),
                            brightest(picture, kWidth / 2, kHeight / 2, kWidth, kHeight)}) {
    EXPECT_LT(other.value, 0.5f * std::fmin(top_left.value, bottom_right.value));
  }
}

// The overlay's crosshair of a light sits on the pixel where the light is rendered.
TEST_P(PlacementTest, OverlayCrosshairIsOnTheRenderedLight) {
  const auto xvfb = ofx_host::find_xvfb();
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  auto server = ofx_host::XvfbServer::start(*xvfb);
  ASSERT_TRUE(server) << server.error().message;
  auto context = ofx_host::GlContext::create((*server)->display_name(), kWidth, kHeight);
  ASSERT_TRUE(context) << context.error().message;
  ASSERT_EQ(host->overlay_create(), kOfxStatOK);
  ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  ASSERT_TRUE(host->set_param_numbers("light0.color", {0.8, 0.2, 0.2}));
  for (const auto& [x, y] : {std::array<double, 2>{0.3, 0.8}, {0.75, 0.2}}) {
    SCOPED_TRACE(::testing::Message() << "light (" << x << ", " << y << ")");
    ASSERT_TRUE(host->set_param_numbers("light0.cursorXY", {x, y}));
    const Picture picture = render(1.0);
    ASSERT_EQ(picture.rgba.size(), std::size_t(kWidth) * kHeight * 4);
    const Peak peak = brightest(picture, 0, 0, kWidth, kHeight);
    const ofx_host::OverlayDraw draw = ofx_host::draw_overlay_in(**context, *host);
    ASSERT_EQ(draw.status, kOfxStatOK);
    // The crosshair's centre: the drawn pixel with drawn neighbours on all four sides.
    int found_x = -1, found_y = -1;
    const auto drawn = [&](int px, int py) {
      if (px < 0 || py < 0 || px >= kWidth || py >= kHeight) return false;
      return draw.pixel(px, py)[0] > 100;
    };
    for (int py = 0; py < kHeight; ++py) {
      for (int px = 0; px < kWidth; ++px) {
        if (drawn(px, py) && drawn(px - 1, py) && drawn(px + 1, py) && drawn(px, py - 1) &&
            drawn(px, py + 1)) {
          found_x = px;
          found_y = py;
        }
      }
    }
    ASSERT_GE(found_x, 0) << "no crosshair drawn";
    EXPECT_NEAR(found_x, peak.x, 1);
    EXPECT_NEAR(found_y, peak.y, 1);
  }
  host->overlay_destroy();
}

INSTANTIATE_TEST_SUITE_P(Engines, PlacementTest, ::testing::Values(kStandard, kLegacy),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return std::string(info.param == kStandard ? "Standard" : "Legacy");
                         });

}  // namespace
}  // namespace zelvik
