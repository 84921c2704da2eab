// USD scene lights through the test host, the plug-in and the real worker on the software
// driver: the sample scene through its camera, an animated light that follows the host's time,
// a light dimmed by an occluder, and scenes that cannot render.
#include "ofx-plugin/plugins/zelvik/actions/baked_preset.hpp"
#include "ofx-plugin/plugins/zelvik/usd_lights/occlusion.hpp"
#include "ofx-plugin/tests/real_worker_host.hpp"
#include "tools/ofx-host/src/host.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvik {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 48;
constexpr int kHeight = 27;
constexpr double kUsdScene = 2;  // `lightSource`
constexpr double kLegacy = 2;    // `renderEngine`

const fs::path kData = fs::path(ZELVIK_TEST_DATA) / "usd";
const fs::path kShaderBall = fs::path(ZELVIK_USD_SAMPLES) / "full_assets" / "StandardShaderBall";

struct Picture {
  std::vector<float> rgba;  // top row first
  int width = 0, height = 0;
  double sum() const {
    double s = 0;
    for (std::size_t i = 0; i < rgba.size(); i += 4) s += rgba[i] + rgba[i + 1] + rgba[i + 2];
    return s;
  }
  // The brightest pixel, y counted from the bottom row.
  std::array<int, 2> peak() const {
    std::array<int, 2> best{-1, -1};
    float value = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const float* p = &rgba[(std::size_t(height - 1 - y) * width + x) * 4];
        if (p[0] + p[1] + p[2] > value) {
          value = p[0] + p[1] + p[2];
          best = {x, y};
        }
      }
    }
    return best;
  }
};

class UsdHostTest : public test::RealWorkerHost {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    open_host(kWidth, kHeight);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(host->set_param_numbers("renderEngine", {kLegacy}));
    ASSERT_TRUE(host->set_param_numbers("lightSource", {kUsdScene}));
  }

  void use_scene(const fs::path& scene, const std::string& camera) {
    ASSERT_TRUE(host->set_param_text("usd.scenePath", scene.string()));
    ASSERT_TRUE(host->set_param_text("usd.cameraPath", camera));
  }

  Picture render(double time) {
    ofx_host::RenderOptions options;
    options.time = time;
    const auto result = host->render(options);
    EXPECT_EQ(result.status, kOfxStatOK) << log_text();
    if (result.status != kOfxStatOK) return {};
    ofx_host::FloatImage image = host->output()->to_float_rgba();
    return {std::move(image.rgba), image.width, image.height};
  }

  // A render that must fail: the text the host was shown.
  std::string failure(double time = 1) {
    host->messages.clear();
    ofx_host::RenderOptions options;
    options.time = time;
    const auto result = host->render(options);
    EXPECT_NE(result.status, kOfxStatOK);
    std::string shown;
    for (const auto& m : host->messages) shown += m.text;
    return shown;
  }
};

TEST_F(UsdHostTest, ShaderBallThroughItsCamera) {
  // The sample's MaterialX library is not shipped, so the whole scene is refused with its
  // composition issues; the scene without the material layer renders through its camera.
  use_scene(kShaderBall / "standard_shader_ball_scene.usda", "/standard_shader_ball_scene/camera");
  const std::string refused = failure(3);
  EXPECT_NE(refused.find("composition: [UnresolvedLayer"), std::string::npos) << refused;
  EXPECT_NE(log_text().find("composition: [UnresolvedLayer"), std::string::npos);

  // The sample's own lights are outside its camera's view (the left emitter about 85 degrees
  // off the axis, the top emitters behind the camera's plane), so a bulb is added over the
  // ball to have a flare in the frame.
  const fs::path scene = log_dir / "shader_ball_lights.usda";
  std::ofstream(scene)
      << "#usda 1.0\n(\n    metersPerUnit = 0.01\n    startTimeCode = 3\n"
      << "    endTimeCode = 3\n    upAxis = \"Y\"\n    subLayers = [\n"
      << "        @" << (kShaderBall / "layers" / "shaderball.usda").string() << "@,\n"
      << "        @" << (kShaderBall / "layers" / "camera.usda").string() << "@,\n"
      << "        @" << (kShaderBall / "layers" / "environment.usda").string() << "@\n"
      << "    ]\n)\n"
      << "over \"standard_shader_ball_scene\" {\n  over \"lights\" {\n"
      << "    def SphereLight \"test_bulb\" {\n"
      << "      double3 xformOp:translate = (0, 5, 0)\n"
      << "      uniform token[] xformOpOrder = [\"xformOp:translate\"]\n    }\n  }\n}\n";
  use_scene(scene, "/standard_shader_ball_scene/camera");
  const Picture picture = render(3);
  ASSERT_EQ(picture.width, kWidth);
  EXPECT_GT(picture.sum(), 0.0) << log_text();
  // The sample's lights were read and judged.
  const std::string log = log_text();
  EXPECT_NE(
      log.find("USD center_approximation /standard_shader_ball_scene/lights/emitterLeft/light:"),
      std::string::npos);
  EXPECT_NE(log.find("USD behind_camera /standard_shader_ball_scene/lights/emitterTop/light0:"),
            std::string::npos);
  // The bulb lies close to the middle of the view.
  const auto peak = picture.peak();
  EXPECT_NEAR(peak[0], kWidth / 2, kWidth / 4);
  EXPECT_NEAR(peak[1], kHeight / 2, kHeight / 3);
}

TEST_F(UsdHostTest, GhostsFollowTheMappedTimeCode) {
  // The sample's light path brought to 1 m, within the reach of a manual light's distance
  // (at most 1000 mm), so that the two can be compared; its plate positions stay the same.
  std::string text = test::read_file(kData / "animated_light.usda");
  for (auto [from, to] : {std::pair{"(-1.5, 0.5, -10)", "(-0.15, 0.05, -1)"},
                          std::pair{"(1.5, -0.5, -10)", "(0.15, -0.05, -1)"}}) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, std::string_view(from).size(), to);
  }
  const fs::path scene = log_dir / "animated_light_1m.usda";
  std::ofstream(scene) << text;
  use_scene(scene, "/World/Camera");
  const Picture early = render(1);
  const Picture late = render(25);
  ASSERT_GT(early.sum(), 0.0);
  ASSERT_GT(late.sum(), 0.0);
  const auto a = early.peak(), b = late.peak();
  // The light crosses from the upper left to the lower right of the frame.
  EXPECT_GT(std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]), 4)
      << a[0] << "," << a[1] << " " << b[0] << "," << b[1];
  // The USD light at time code 1 is the manual light at its plate position and distance: the
  // camera's 36 mm aperture fitted to the 16:9 frame is 20.25 mm high.
  ASSERT_TRUE(host->set_param_numbers("lightSource", {0}));
  ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  ASSERT_TRUE(host->set_param_numbers("light0.cursorXY", {0.5 - 7.5 / 36, 0.5 + 2.5 / 20.25}));
  ASSERT_TRUE(host->set_param_numbers("light0.cursorZ", {1000}));
  const Picture manual = render(1);
  EXPECT_EQ(manual.peak(), a);
  EXPECT_NEAR(manual.sum(), early.sum(), early.sum() * 0.01);
  ASSERT_TRUE(host->set_param_numbers("lightSource", {kUsdScene}));
  // With host frame 1001 lined up with time code 1, host frame 1025 is time code 25.
  ASSERT_TRUE(host->set_param_numbers("usd.timeMode", {1}));
  ASSERT_TRUE(host->set_param_numbers("usd.ofxOrigin", {1001}));
  ASSERT_TRUE(host->set_param_numbers("usd.timeCodeOrigin", {1}));
  EXPECT_EQ(render(1025).rgba, late.rgba);
}

TEST_F(UsdHostTest, OccluderDimsTheLightByTheHiddenFraction) {
  use_scene(kData / "occluded_light.usda", "/World/Camera");
  const Picture open = render(1);
  ASSERT_TRUE(host->set_param_numbers("usd.geometricOcclusion", {2}));  // Smooth
  const Picture dimmed = render(1);
  ASSERT_GT(open.sum(), 0.0);
  // The fraction the plug-in measures for this wall.
  std::vector<usd::scene::OccluderTriangle> wall{
      {{{{-100, -100, -5}, {0.25, -100, -5}, {0.25, 100, -5}}}},
      {{{{-100, -100, -5}, {0.25, 100, -5}, {-100, 100, -5}}}}};
  const auto scene = ofx_plugin::build_occluder_scene(std::move(wall));
  const float visible =
      ofx_plugin::geometric_visibility(scene, {0, 0, 0}, {0.5, 0.3, -10}, 128, 1.0);
  ASSERT_GT(visible, 0.3f);
  ASSERT_LT(visible, 0.7f);
  EXPECT_NEAR(dimmed.sum() / open.sum(), visible, 0.02);
}

TEST_F(UsdHostTest, BadScenesFailWithTheirMessage) {
  struct Case {
    fs::path scene;
    std::string camera;
    double source_color_space;  // 0: the lights' metadata
    std::string message;
  };
  const Case cases[] = {
      {kData / "bad_scenes.usda", "/World/NoCamera", 2, "/World/NoCamera"},
      {kData / "bad_scenes.usda", "/World/Orthographic", 2,
       "USD Camera /World/Orthographic must use perspective projection; got orthographic"},
      {kData / "bad_scenes.usda", "/World/Camera", 0,
       "USD light /World/Light has missing or unknown color space Some(\"unknown_space\"); select "
       "an explicit USD Source Color Space"},
      {kData / "damaged.usda", "/World/Camera", 2, "damaged.usda"},
      {kData / "missing.usda", "/World/Camera", 2,
       "USD scene " + (kData / "missing.usda").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scene.string() + " " + c.camera);
    use_scene(c.scene, c.camera);
    ASSERT_TRUE(host->set_param_numbers("usd.sourceColorSpace", {c.source_color_space}));
    const std::string shown = failure();
    EXPECT_NE(shown.find(c.message), std::string::npos) << shown;
    EXPECT_NE(log_text().find(c.message), std::string::npos);
  }
  // None of them needed the worker; the good scene still renders afterwards.
  use_scene(kData / "animated_light.usda", "/World/Camera");
  ASSERT_TRUE(host->set_param_numbers("usd.sourceColorSpace", {2}));
  EXPECT_GT(render(1).sum(), 0.0);
}

}  // namespace
}  // namespace zelvik
