// Frames through the test host, the plug-in and the real ZelvikStudioWorker on the software
// driver, in a copy of the bundle that carries the worker where the plug-in looks for it.

#include "ofx-plugin/tests/real_worker_host.hpp"
#include "ofx-plugin/plugins/zelvik/actions/baked_preset.hpp"
#include "tools/ofx-host/src/host.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>

namespace zelvik {
namespace {

namespace fs = std::filesystem;

// Choices of `renderEngine`.
constexpr double kUsePreset = 0;
constexpr double kStandard = 1;
constexpr double kLegacy = 2;

constexpr int kWidth = 48;
constexpr int kHeight = 27;

std::string message_of(const ofx::PluginError& error) {
  if (const auto* failed = std::get_if<ofx::Failed>(&error.kind)) return failed->message;
  return "<not a plug-in message>";
}

struct Picture {
  std::vector<float> rgba;
  double sum = 0;  // of the colour channels
  bool finite = true;
};

class RealWorkerHostTest : public test::RealWorkerHost {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    open_host(kWidth, kHeight);
    if (HasFatalFailure()) return;
    // A light inside the frame, a few ghosts at a low tracing quality: a small, quick frame.
    ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
    ASSERT_TRUE(host->set_param_numbers("light0.cursorXY", {0.65, 0.6}));
    ASSERT_TRUE(host->set_param_numbers("overwriteGhostCount", {1}));
    ASSERT_TRUE(host->set_param_numbers("ghostCount", {8}));
    ASSERT_TRUE(host->set_param_numbers("overwriteRenderQuality", {1}));
    ASSERT_TRUE(host->set_param_numbers("renderQuality", {0}));
    ASSERT_TRUE(host->set_param_numbers("renderEngine", {kLegacy}));
  }

  // Renders the whole frame over an Output filled with -1 and reads it back.
  std::optional<Picture> render(OfxStatus expected = kOfxStatOK) {
    ofx_host::RenderOptions options;
    options.bounds = OfxRectI{0, 0, kWidth, kHeight};
    options.fill = {-1, -1, -1, -1};
    const auto result = host->render(options);
    EXPECT_EQ(result.status, expected) << log_text();
    EXPECT_TRUE(result.guards_intact);
    EXPECT_EQ(result.images_outstanding, 0);
    if (result.status != expected) return std::nullopt;
    Picture picture;
    picture.rgba = host->output()->to_float_rgba().rgba;
    for (std::size_t i = 0; i < picture.rgba.size(); ++i) {
      if (!std::isfinite(picture.rgba[i])) picture.finite = false;
      if (i % 4 != 3) picture.sum += picture.rgba[i];
    }
    return picture;
  }

  static std::string encoded(const core::RenderPreset& preset) {
    auto text = ofx_plugin::encode_parameter_preset(preset);
    EXPECT_TRUE(text) << message_of(text.error());
    return text ? *text : std::string();
  }
  static core::RenderPreset fallback() {
    auto preset = ofx_plugin::load_fallback_preset();
    EXPECT_TRUE(preset) << message_of(preset.error());
    return preset ? *preset : core::RenderPreset{};
  }
  // The starburst and glow are laid over the exposed image and do not follow the exposure, so
  // exposure comparisons use the built-in preset without them.
  static core::RenderPreset fallback_without_effects() {
    core::RenderPreset preset = fallback();
    preset.render_settings.starburst.enabled = false;
    preset.render_settings.glow.enabled = false;
    return preset;
  }
};

// Every value within half-float rounding of the larger of the two, plus a floor for tiny ones.
void expect_close(const Picture& a, const Picture& b) {
  ASSERT_EQ(a.rgba.size(), b.rgba.size());
  int reported = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) {
    const double tolerance =
        3.0 * std::ldexp(std::fmax(std::fabs(a.rgba[i]), std::fabs(b.rgba[i])), -10) + 1e-6;
    if (std::fabs(a.rgba[i] - b.rgba[i]) > tolerance && reported++ < 5) {
      ADD_FAILURE() << "value " << i << ": " << a.rgba[i] << " vs " << b.rgba[i];
    }
  }
}

struct EngineCase {
  const char* name;
  double choice;
};

void PrintTo(const EngineCase& engine, std::ostream* out) {
  *out << engine.name;
}

class EngineTest : public RealWorkerHostTest, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(EngineTest, ManualLightRendersANonBlackOutput) {
  ASSERT_TRUE(host->set_param_numbers("renderEngine", {GetParam().choice}));
  const auto picture = render();
  ASSERT_TRUE(picture);
  EXPECT_TRUE(picture->finite);
  EXPECT_GT(picture->sum, 0.0);
  // Every pixel was written: none keeps the host's fill.
  EXPECT_EQ(std::count(picture->rgba.begin(), picture->rgba.end(), -1.0f), 0);
  EXPECT_NE(log_text().find("Zelvik GPU worker is ready in "), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest,
                         ::testing::Values(EngineCase{"Legacy", kLegacy},
                                           EngineCase{"Standard", kStandard},
                                           EngineCase{"BuiltInPresetsOwn", kUsePreset}),
                         [](const ::testing::TestParamInfo<EngineCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(RealWorkerHostTest, BlankParameterRendersTheBuiltInPreset) {
  const auto blank = render();
  ASSERT_TRUE(blank);
  ASSERT_GT(blank->sum, 0.0);
  // White space alone is blank too.
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", " \t\n"));
  const auto spaces = render();
  ASSERT_TRUE(spaces);
  expect_close(*spaces, *blank);
  // The built-in preset encoded into the parameter renders the same frame...
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", encoded(fallback())));
  const auto stored = render();
  ASSERT_TRUE(stored);
  expect_close(*stored, *blank);
  // ... and other presets in the parameter other frames.
  const core::RenderPreset plain = fallback_without_effects();
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", encoded(plain)));
  const auto dim = render();
  ASSERT_TRUE(dim);
  EXPECT_LT(dim->sum, blank->sum);
  core::RenderPreset brighter = plain;
  brighter.render_settings.image.exposure *= 4.0f;
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", encoded(brighter)));
  const auto other = render();
  ASSERT_TRUE(other);
  EXPECT_GT(other->sum, 2.0 * dim->sum);
}

TEST_F(RealWorkerHostTest, DamagedParameterFailsAndNeverFallsBack) {
  std::string text = encoded(fallback());
  const auto last = text.find_last_not_of('=');
  text[last - 1] = text[last - 1] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {text, encoded(fallback()) + "\n"}) {
    ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", bad));
    (void)render(kOfxStatFailed);
    EXPECT_NE(log_text().find("failed to decode baked render preset: "), std::string::npos)
        << log_text();
    // Nothing was written: the Output keeps the host's fill.
    for (float v : host->output()->to_float_rgba().rgba) ASSERT_EQ(v, -1.0f);
  }
  // Clearing the parameter brings the built-in preset back.
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", ""));
  const auto picture = render();
  ASSERT_TRUE(picture);
  EXPECT_GT(picture->sum, 0.0);
}

TEST_F(RealWorkerHostTest, EncodedParameterDecodesToTheSamePreset) {
  const core::RenderPreset plain = fallback_without_effects();
  core::RenderPreset preset = plain;
  // The renderer scales the image by the square of the exposure.
  preset.render_settings.image.exposure *= std::sqrt(0.5f);
  const std::string text = encoded(preset);
  auto decoded = ofx_plugin::decode_parameter_preset(text);
  ASSERT_TRUE(decoded) << message_of(decoded.error());
  EXPECT_EQ(*decoded, preset);
  EXPECT_EQ(encoded(*decoded), text);
  // The plug-in in the host reads the same text back: half the light.
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", encoded(plain)));
  const auto full = render();
  ASSERT_TRUE(full);
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", text));
  const auto half = render();
  ASSERT_TRUE(half);
  EXPECT_NEAR(half->sum, 0.5 * full->sum, 0.01 * full->sum);
}

TEST_F(RealWorkerHostTest, ExtremeGainsGiveAFiniteFrame) {
  struct Case {
    const char* name;
    const char* param;
    const char* logged;  // the one line that says the value was brought into range
  };
  const Case cases[] = {
      {"exposure", "exposureMultiplier", "exposureMultiplier is 1e+30 outside its range; using"},
      {"light strength", "light0.strength", "light0.strength is 1e+30 outside its range; using 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(host->set_param_numbers(c.param, {1e30}));
    for (int frame = 0; frame < 2; ++frame) {
      const auto picture = render();
      ASSERT_TRUE(picture);
      EXPECT_TRUE(picture->finite);
      EXPECT_GT(picture->sum, 0.0);
    }
    const std::string log = log_text();
    std::size_t lines = 0;
    for (auto at = log.find(c.logged); at != std::string::npos; at = log.find(c.logged, at + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
    ASSERT_TRUE(host->set_param_numbers(c.param, {1}));
  }
}

TEST_F(RealWorkerHostTest, AShotRendersEveryFrameOnOneWorker) {
  // The light crosses the frame over the shot.
  ASSERT_TRUE(host->set_param_key("light0.cursorXY", 1, {0.3, 0.5}));
  ASSERT_TRUE(host->set_param_key("light0.cursorXY", 4, {0.7, 0.5}));
  ofx_host::RenderOptions options;
  options.bounds = OfxRectI{0, 0, kWidth, kHeight};
  options.fill = {-1, -1, -1, -1};
  std::vector<Picture> frames;
  const auto shot =
      host->render_sequence(1, 4, options, [&](double time, const ofx_host::RenderResult& r) {
        EXPECT_EQ(r.status, kOfxStatOK) << time << "\n" << log_text();
        EXPECT_TRUE(r.guards_intact) << time;
        EXPECT_EQ(r.images_outstanding, 0) << time;
        Picture picture;
        picture.rgba = host->output()->to_float_rgba().rgba;
        for (std::size_t i = 0; i < picture.rgba.size(); ++i) {
          if (!std::isfinite(picture.rgba[i])) picture.finite = false;
          if (i % 4 != 3) picture.sum += picture.rgba[i];
        }
        EXPECT_TRUE(picture.finite) << time;
        EXPECT_GT(picture.sum, 0.0) << time;
        EXPECT_EQ(std::count(picture.rgba.begin(), picture.rgba.end(), -1.0f), 0) << time;
        frames.push_back(std::move(picture));
      });
  // The plug-in has nothing to do at either end of a shot.
  for (OfxStatus status : {shot.begin_status, shot.end_status}) {
    EXPECT_TRUE(status == kOfxStatOK || status == kOfxStatReplyDefault) << status;
  }
  EXPECT_EQ(shot.frames, 4);
  EXPECT_EQ(shot.frames_failed, 0);
  ASSERT_EQ(frames.size(), 4u);
  // The keys animate through the shot: each frame differs from the one before.
  for (std::size_t i = 1; i < frames.size(); ++i) {
    EXPECT_NE(frames[i].rgba, frames[i - 1].rgba) << "frame " << i + 1;
  }
  // One worker served the whole shot.
  const std::string log = log_text();
  EXPECT_EQ(log.find("preparing GPU kernels"), log.rfind("preparing GPU kernels")) << log;
  // A frame of the shot is the frame rendered on its own.
  options.time = 4;
  ASSERT_EQ(host->render(options).status, kOfxStatOK) << log_text();
  Picture alone;
  alone.rgba = host->output()->to_float_rgba().rgba;
  expect_close(alone, frames.back());
}

}  // namespace
}  // namespace zelvik
