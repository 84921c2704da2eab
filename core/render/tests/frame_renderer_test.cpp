// The frame renderer's own work on top of the stages it runs: the screen light's convention,
// and the Standard frame's CPU work done ahead of the frame.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/frame_renderer.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/sim/mesh/band_split.hpp"
#include "core/sim/tracer/band_weights.hpp"

namespace zelvik::core::test {
namespace {

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 36;

class FrameRendererTest : public RenderTest {
 protected:
  void SetUp() override {
    const auto container = assets::builtin_preset_container();
    auto read =
        read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
    ASSERT_TRUE(read.has_value());
    preset = {read->lens_system, read->render_settings, read->ghost_setups};
    // Small and quick: a few ghosts, coarse meshes, the light off the frame's centre line.
    RenderSettings& s = preset.render_settings;
    s.rendering.engine = RenderEngine::Legacy;
    s.rendering.legacy.quality.sampling_density = 6;
    s.sensor_window.format_width_px = kWidth;
    s.sensor_window.format_height_px = kHeight;
    s.light_type = LightType::ScreenSpaceLight;
    s.screen_light.x = 0.62f;
    preset.ghost_setups.lens_ghost_render_count = 8;
    make_device();
    renderer.emplace(device, queue);
    ASSERT_TRUE(renderer->set_textures(std::nullopt, std::nullopt, std::nullopt).has_value());
  }

  // The frame of the preset with its screen light at `y`, counted from `origin`.
  std::vector<std::uint16_t> frame(float y, ScreenLightOrigin origin) {
    RenderSettings settings = preset.render_settings;
    settings.screen_light.y = y;
    EXPECT_TRUE(
        renderer->set_scene(preset.lens_system.elements, settings, origin, false).has_value());
    auto ghosts = renderer->expand_ghost_setups(preset.ghost_setups, std::nullopt,
                                                GhostVisibilityFilter::None);
    EXPECT_TRUE(ghosts.has_value());
    if (!ghosts) return {};
    FrameRequest request;
    request.engine = RenderEngine::Legacy;
    request.ghosts = &*ghosts;
    request.lens_system = &preset.lens_system;
    request.width = kWidth;
    request.height = kHeight;
    auto image = renderer->render_frame(request);
    EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().message);
    return image ? image->pixels : std::vector<std::uint16_t>{};
  }

  RenderPreset preset;
  std::optional<FrameRenderer> renderer;
};

double sum(const std::vector<std::uint16_t>& pixels) {
  double s = 0;
  for (std::uint16_t h : pixels) s += half_to_float(h);
  return s;
}

TEST_F(FrameRendererTest, AScreenLightCountedFromTheBottomIsTurnedOnce) {
  for (const float y : {0.3f, 0.8f}) {
    SCOPED_TRACE(y);
    const auto from_top = frame(1.0f - y, ScreenLightOrigin::Top);
    const auto from_bottom = frame(y, ScreenLightOrigin::Bottom);
    ASSERT_FALSE(from_top.empty());
    EXPECT_GT(sum(from_top), 1e-3);  // a black frame proves nothing
    EXPECT_EQ(from_bottom, from_top);
    // The light's height shows in the frame: the two conventions are not the same frame.
    EXPECT_NE(frame(y, ScreenLightOrigin::Top), from_top);
    // The scene keeps the light as the renderer counts it.
    EXPECT_FLOAT_EQ(renderer->scene_settings().screen_light.y, y);
  }
}

// A Standard frame of `preset` as the worker renders one: its ghosts from set_preset.
std::vector<std::uint16_t> standard_frame(FrameRenderer& renderer, const RenderPreset& preset) {
  auto ghosts = renderer.set_preset(preset, false);
  EXPECT_TRUE(ghosts.has_value()) << (ghosts ? "" : ghosts.error());
  if (!ghosts) return {};
  FrameRequest request;
  request.engine = RenderEngine::Standard;
  request.ghosts = &*ghosts;
  request.lens_system = &preset.lens_system;
  request.width = kWidth;
  request.height = kHeight;
  auto image = renderer.render_frame(request);
  EXPECT_TRUE(image.has_value()) << (image ? "" : image.error().message);
  return image ? image->pixels : std::vector<std::uint16_t>{};
}

// Warmed for the frame's size, the frame finds its band factors and its band splits done; warmed
// without a size (or for another one) it judges the splits itself. The pixels stay the same.
TEST_F(FrameRendererTest, AWarmedStandardFrameTracesNoBandFactorsAndKeepsItsPixels) {
  RenderPreset standard = preset;
  standard.render_settings.rendering.engine = RenderEngine::Standard;
  standard.render_settings.rendering.standard.quality = 4;
  BandFactorCache& cache = shared_band_factor_cache();
  BandSplitCache& splits = shared_band_split_cache();
  cache.clear();
  splits.clear();
  const auto cold = standard_frame(*renderer, standard);
  ASSERT_FALSE(cold.empty());
  EXPECT_GT(sum(cold), 1e-3);  // a black frame proves nothing
  const std::uint64_t ghosts = cache.stats().misses;
  ASSERT_GT(ghosts, 0u);
  const std::uint64_t judged = splits.stats().misses;
  ASSERT_GT(judged, 0u);

  struct Case {
    std::string name;
    std::uint32_t width, height;
    bool splits_warmed;
  };
  const Case cases[] = {
      {"the frame's size", kWidth, kHeight, true},
      {"no size", 0, 0, false},
      {"another size", kWidth * 2, kHeight, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache.clear();
    splits.clear();
    warm_standard_frame(standard, false, c.width, c.height);
    EXPECT_EQ(cache.stats().misses, ghosts);  // the frame's ghosts, each traced once
    EXPECT_EQ(splits.stats().misses, c.width == 0 ? 0u : judged);
    const std::uint64_t warmed_splits = splits.stats().misses;
    const auto warmed = standard_frame(*renderer, standard);
    EXPECT_EQ(cache.stats().misses, ghosts);
    EXPECT_EQ(cache.stats().hits, ghosts);
    EXPECT_EQ(splits.stats().misses, warmed_splits + (c.splits_warmed ? 0u : judged));
    EXPECT_EQ(splits.stats().hits, c.splits_warmed ? judged : 0u);
    EXPECT_EQ(warmed, cold);
  }
}

TEST_F(FrameRendererTest, WarmingDoesNothingForAFrameWithoutBandFactors) {
  struct Case {
    std::string name;
    void (*change)(RenderPreset&);
  };
  const Case cases[] = {
      {"a Legacy frame", [](RenderPreset&) {}},
      {"no lens",
       [](RenderPreset& p) {
         p.render_settings.rendering.engine = RenderEngine::Standard;
         p.lens_system.elements.clear();
       }},
      {"half of its lens",
       [](RenderPreset& p) {
         p.render_settings.rendering.engine = RenderEngine::Standard;
         p.lens_system.elements.resize(p.lens_system.elements.size() / 2);
       }},
  };
  BandFactorCache& cache = shared_band_factor_cache();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderPreset changed = preset;
    c.change(changed);
    cache.clear();
    warm_standard_frame(changed, false);
    EXPECT_EQ(cache.stats().misses, 0u);
    EXPECT_EQ(cache.stats().sets, 0u);
  }
}

}  // namespace
}  // namespace zelvik::core::test
