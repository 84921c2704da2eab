// The GPU render session on the software driver: adapter choice, both render roads, the sum of
// lights in one accumulated target, and the errors of a request.

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include <fmt/core.h>
#include <unistd.h>

#include "worker/session.hpp"
#include "worker/tests/gpu_fixture.hpp"
#include "worker/tests/png_reader.hpp"

namespace zelvik::worker {
namespace {

using gpu::DeviceType;

core::EnvLookup env_with(std::optional<std::string> force_cpu) {
  return [force_cpu](std::string_view name) -> std::optional<std::string> {
    if (name == force_cpu_variable) return force_cpu;
    return std::nullopt;
  };
}

TEST(WorkerAdapter, PreferenceOrder) {
  struct Case {
    std::vector<DeviceType> types;
    bool force_cpu;
    std::optional<std::size_t> chosen;
  };
  const Case cases[] = {
      {{DeviceType::Cpu, DeviceType::IntegratedGpu, DeviceType::DiscreteGpu}, false, 2},
      {{DeviceType::Cpu, DeviceType::IntegratedGpu}, false, 1},
      {{DeviceType::VirtualGpu, DeviceType::Cpu}, false, 0},
      {{DeviceType::Other}, false, 0},
      {{}, false, std::nullopt},
      {{DeviceType::DiscreteGpu, DeviceType::Cpu, DeviceType::Cpu}, true, 1},
      {{DeviceType::DiscreteGpu, DeviceType::IntegratedGpu}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<gpu::AdapterInfo> infos;
    for (DeviceType t : c.types) infos.push_back({.device_type = t});
    EXPECT_EQ(choose_worker_adapter(infos, c.force_cpu), c.chosen) << infos.size();
  }
}

TEST(WorkerAdapter, ForceCpuCountsOnlyTextValues) {
  EXPECT_FALSE(force_cpu_requested(env_with(std::nullopt)));
  EXPECT_TRUE(force_cpu_requested(env_with("")));
  EXPECT_TRUE(force_cpu_requested(env_with("0")));
  EXPECT_FALSE(force_cpu_requested(env_with(std::string("\xff\x01", 2))));
}

TEST(WorkerPrepare, SizeFromTheEnvironment) {
  using Size = std::optional<std::array<std::uint32_t, 2>>;
  const Size delivery = std::array<std::uint32_t, 2>{1920, 1080};
  struct Case {
    std::optional<std::string> value;
    Size size;
  };
  const Case cases[] = {
      {std::nullopt, delivery},
      {"0", std::nullopt},
      {"640x360", std::array<std::uint32_t, 2>{640, 360}},
      {"16384x1", std::array<std::uint32_t, 2>{16384, 1}},
      {"16385x10", delivery},
      {"0x10", delivery},
      {"", delivery},
      {"abc", delivery},
      {"640x", delivery},
      {"x360", delivery},
      {"-5x5", delivery},
      {"64x36x", delivery},
      {"00001920x1080", delivery},
      {"1e3x2", delivery},
  };
  for (const Case& c : cases) {
    const core::EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      return name == prepare_variable ? c.value : std::nullopt;
    };
    EXPECT_EQ(prepare_size(env), c.size) << c.value.value_or("(unset)");
  }
}

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = create_worker_session(env_with(""));
    ASSERT_TRUE(created) << created.error().display();
    session_ = std::move(*created);
  }
  static void TearDownTestSuite() { session_.reset(); }

  static protocol::RenderResult render(protocol::RenderRequest request) {
    return session_->render_generation(std::move(request));
  }
  static std::vector<float> pixels_of(protocol::RenderRequest request) {
    auto result = render(std::move(request));
    EXPECT_FALSE(result.error) << *result.error;
    return result.image ? result.image->pixels : std::vector<float>{};
  }
  // The sum of each light's frame rendered alone, each request made by `request_for` with the
  // next generation; a black light must render black and a lit one must not.
  template <class RequestFor>
  static std::vector<float> sum_of_each_alone(const std::vector<core::RenderPreset>& lights,
                                              std::size_t size, std::uint64_t& generation,
                                              RequestFor request_for) {
    std::vector<float> sum(size, 0.0f);
    for (const core::RenderPreset& light : lights) {
      const auto alone = pixels_of(request_for(++generation, std::vector{light}));
      EXPECT_EQ(alone.size(), size);
      if (alone.size() != size) return {};
      if (light.render_settings.light.strength == 0.0f) {
        EXPECT_EQ(test::channel_sum(alone), 0.0);
      } else {
        EXPECT_GT(test::channel_sum(alone), 0.0);
      }
      for (std::size_t i = 0; i < size; ++i) sum[i] += alone[i];
    }
    return sum;
  }

  static inline std::unique_ptr<WorkerSession> session_;
};

// Two screen-space lights at different places and in different colours.
std::pair<core::RenderPreset, core::RenderPreset> two_lights(core::RenderPreset a,
                                                             core::RenderPreset b) {
  a.render_settings.light_type = core::LightType::ScreenSpaceLight;
  a.render_settings.screen_light.x = 0.35f;
  a.render_settings.screen_light.y = 0.6f;
  b.render_settings.light_type = core::LightType::ScreenSpaceLight;
  b.render_settings.screen_light.x = 0.7f;
  b.render_settings.screen_light.y = 0.3f;
  b.render_settings.light.color = {0.2f, 0.6f, 1.0f};
  return {a, b};
}

TEST_F(SessionTest, TwoDifferentLightsRenderAsTheSumOfEachAlone) {
  struct Case {
    const char* engines;
    core::RenderPreset a, b;
  };
  const Case cases[] = {
      {"Legacy", test::legacy_preset(), test::legacy_preset()},
      {"Standard", test::standard_preset(), test::standard_preset()},
      {"Legacy and Standard", test::legacy_preset(), test::standard_preset()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engines);
    const auto [a, b] = two_lights(c.a, c.b);
    const auto only_a = pixels_of(test::small_request(1, {a}));
    const auto only_b = pixels_of(test::small_request(2, {b}));
    const auto both = pixels_of(test::small_request(3, {a, b}));
    ASSERT_FALSE(only_a.empty());
    EXPECT_GT(test::channel_sum(only_a), 0.0);
    EXPECT_GT(test::channel_sum(only_b), 0.0);
    EXPECT_NE(only_a, only_b);
    std::vector<float> sum(only_a.size());
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = only_a[i] + only_b[i];
    test::expect_half_close(both, sum);
    for (std::size_t i = 3; i < both.size(); i += 4) ASSERT_EQ(both[i], 1.0f);
  }
}

// Lights of one scene share its preparation, a black light is left out, and in the Standard
// renderer with linear image passes the lights' scenes are summed and those passes run once: the
// frame is still the sum of each light alone.
TEST_F(SessionTest, SeveralLightsRenderAsTheSumOfEachAlone) {
  // Lights 1 and 3 (of the four lit ones) blurred differently from 0 and 2 with
  // `second_blur`: two groups of one scene whose members are not neighbours.
  const auto spread = [](core::RenderPreset base, bool other_scene_between,
                         std::optional<core::LightBlur> second_blur = std::nullopt) {
    std::vector<core::RenderPreset> lights;
    const float places[4][2] = {{0.3f, 0.35f}, {0.72f, 0.6f}, {0.55f, 0.2f}, {0.2f, 0.8f}};
    for (std::size_t i = 0; i < 4; ++i) {
      core::RenderPreset p = base;
      p.render_settings.light_type = core::LightType::ScreenSpaceLight;
      p.render_settings.screen_light.x = places[i][0];
      p.render_settings.screen_light.y = places[i][1];
      p.render_settings.light.color = {1.0f - 0.2f * float(i), 0.5f + 0.1f * float(i), 0.8f};
      if (other_scene_between && i == 2) p.render_settings.image.exposure *= 1.5f;
      if (second_blur && i % 2 == 1) p.render_settings.light.blur = second_blur;
      lights.push_back(p);
    }
    core::RenderPreset black = lights[1];
    black.render_settings.light.strength = 0.0f;
    lights.insert(lights.begin() + 2, black);
    return lights;
  };
  core::RenderPreset linear = test::standard_preset();
  linear.render_settings.image.dark_pixel_filter_enabled = false;
  linear.render_settings.glow.enabled = true;
  linear.render_settings.starburst.enabled = true;
  core::RenderPreset blurred = linear;
  blurred.render_settings.light.blur = core::LightBlur{{0.8f, 0.6f}, 6.0f, 1.5f, 1.0f};
  const core::LightBlur second_blur{{0.0f, 1.0f}, 3.0f, 1.0f, 0.5f};
  core::RenderPreset legacy_linear = test::legacy_preset();
  legacy_linear.render_settings.image.dark_pixel_filter_enabled = false;
  core::RenderPreset legacy_blurred = test::legacy_preset();
  legacy_blurred.render_settings.light.blur = blurred.render_settings.light.blur;
  core::RenderPreset limited = test::legacy_preset();
  limited.render_settings.image.highlight_limit_enabled = true;
  limited.render_settings.image.clamping = 0.05f;
  struct Case {
    const char* what;
    std::vector<core::RenderPreset> lights;
  };
  const Case cases[] = {
      {"Legacy, dark-pixel filter", spread(test::legacy_preset(), false)},
      {"Legacy, dark-pixel filter and another scene between", spread(test::legacy_preset(), true)},
      {"Legacy, dark-pixel filter and one blur", spread(legacy_blurred, false)},
      {"Legacy, summed scenes", spread(legacy_linear, false)},
      {"Legacy, two light blurs in turn", spread(legacy_blurred, false, second_blur)},
      {"Legacy, a light blur and none in turn", spread(test::legacy_preset(), false, second_blur)},
      {"Legacy, highlight limit", spread(limited, false)},
      {"Standard, dark-pixel filter", spread(test::standard_preset(), false)},
      {"Standard, summed scenes", spread(linear, false)},
      {"Standard, summed scenes with one blur", spread(blurred, false)},
      {"Standard, summed scenes and another scene between", spread(linear, true)},
      {"Standard, two light blurs in turn", spread(blurred, false, second_blur)},
  };
  std::uint64_t generation = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto all = pixels_of(test::small_request(++generation, c.lights));
    ASSERT_FALSE(all.empty());
    const auto sum = sum_of_each_alone(c.lights, all.size(), generation, test::small_request);
    ASSERT_EQ(sum.size(), all.size());
    // Four lit lights, each rounded through its own half-float targets before the sum.
    test::expect_half_close(all, sum, 4);
    for (std::size_t i = 3; i < all.size(); i += 4) ASSERT_EQ(all[i], 1.0f);
  }
}

// At a frame with enough rows for the reduced targets (960x540), the lights of one scene without
// the dark-pixel filter share them and add them onto the scene once; those with it, a group of
// their own, each draw and filter their own; a black light adds nothing; and each light drawn
// alone is the frame of that light. The frame is the sum of each light alone.
TEST_F(SessionTest, LightsWithReducedGhostsRenderAsTheSumOfEachAlone) {
  core::RenderPreset base = test::legacy_preset();
  base.ghost_setups.lens_ghost_render_count = 12;
  const auto at = [&](float x, float y, float red, bool filtered) {
    core::RenderPreset p = base;
    p.render_settings.light_type = core::LightType::ScreenSpaceLight;
    p.render_settings.screen_light.x = x;
    p.render_settings.screen_light.y = y;
    p.render_settings.light.color = {red, 0.7f, 0.5f};
    p.render_settings.image.dark_pixel_filter_enabled = filtered;
    return p;
  };
  std::vector<core::RenderPreset> lights = {
      at(0.3f, 0.4f, 1.0f, false), at(0.7f, 0.6f, 0.6f, true), at(0.55f, 0.25f, 0.8f, false),
      at(0.4f, 0.7f, 0.4f, true), at(0.2f, 0.8f, 0.9f, false)};
  core::RenderPreset black = lights[0];
  black.render_settings.light.strength = 0.0f;
  lights.insert(lights.begin() + 1, black);
  const auto request = [](std::uint64_t generation, std::vector<core::RenderPreset> frame_lights) {
    protocol::RenderRequest r = test::small_request(generation, std::move(frame_lights));
    r.region_of_definition = {0, 0, 960, 540};
    r.render_window = r.region_of_definition;
    r.tile_width = 960;
    r.tile_height = 540;
    return r;
  };
  const auto all = pixels_of(request(400, lights));
  ASSERT_EQ(all.size(), std::size_t{960} * 540 * 4);
  std::uint64_t generation = 400;
  const auto sum = sum_of_each_alone(lights, all.size(), generation, request);
  ASSERT_EQ(sum.size(), all.size());
  // Five lit lights, each rounded through its own half-float targets before the sum.
  test::expect_half_close(all, sum, 5);
}

// Many lights of one scene, whose starbursts and glows overlap everywhere: the frame's light is
// the sum of each light's alone, without the drift that adding image after image into half
// floats gives (0.23 % darker here; 0.04 % with the lights summed in float).
TEST_F(SessionTest, ManyLightsKeepTheLightOfEachAlone) {
  core::RenderPreset base = test::legacy_preset();
  base.render_settings.glow.enabled = true;
  base.render_settings.starburst.enabled = true;
  base.ghost_setups.lens_ghost_render_count = 4;
  std::vector<core::RenderPreset> lights;
  for (std::size_t i = 0; i < 16; ++i) {
    core::RenderPreset p = base;
    p.render_settings.light_type = core::LightType::ScreenSpaceLight;
    p.render_settings.screen_light.x = 0.2f + 0.04f * float(i);
    p.render_settings.screen_light.y = 0.7f - 0.03f * float(i);
    p.render_settings.light.color = {0.9f, 0.6f + 0.02f * float(i), 0.7f};
    lights.push_back(p);
  }
  const auto all = pixels_of(test::small_request(60, lights));
  double alone_sum = 0.0;
  for (std::size_t i = 0; i < lights.size(); ++i) {
    const auto alone = pixels_of(test::small_request(61 + i, {lights[i]}));
    ASSERT_EQ(alone.size(), all.size());
    alone_sum += test::channel_sum(alone);
  }
  ASSERT_GT(alone_sum, 0.0);
  EXPECT_NEAR(test::channel_sum(all) / alone_sum, 1.0, 1e-3);
}

// Preparing renders with both renderers and leaves their caches (starburst pattern, pipelines,
// targets of another size) behind: the frames after it are those of a fresh session.
TEST_F(SessionTest, APreparedSessionRendersTheFramesOfAFreshOne) {
  auto prepared = create_worker_session(env_with(std::nullopt));
  ASSERT_TRUE(prepared) << prepared.error().display();
  core::RenderPreset other = test::legacy_preset();
  other.render_settings.starburst.fft_size = 128;
  (*prepared)->prepare(other, 56, 30);
  const auto [a, b] = two_lights(test::legacy_preset(), test::standard_preset());
  for (const auto& lights : {std::vector{a}, std::vector{b}}) {
    auto result = (*prepared)->render_generation(test::small_request(31, lights));
    ASSERT_TRUE(result.image) << result.error.value_or("");
    const auto fresh = pixels_of(test::small_request(32, lights));
    EXPECT_GT(test::channel_sum(fresh), 0.0);
    test::expect_half_close(result.image->pixels, fresh);
  }
}

TEST_F(SessionTest, StarburstAndGlowOnlyForALightInFront) {
  core::RenderPreset lit = test::standard_preset();
  core::RenderSettings& s = lit.render_settings;
  s.light_type = core::LightType::ScreenSpaceLight;
  s.screen_light.x = 0.4f;
  s.screen_light.y = 0.6f;
  s.glow.enabled = true;
  s.starburst.enabled = true;
  s.starburst.fft_size = 64;
  core::RenderPreset plain = lit;
  plain.render_settings.glow.enabled = false;
  plain.render_settings.starburst.enabled = false;
  // Behind the lens: no ghosts reach the sensor, and the glow and starburst stay off.
  core::RenderPreset behind = lit;
  behind.render_settings.screen_light.d = -100.0f;

  const auto with_effects = pixels_of(test::small_request(21, {lit}));
  const auto without = pixels_of(test::small_request(22, {plain}));
  EXPECT_GT(test::channel_sum(without), 0.0);  // the ghosts
  EXPECT_GT(test::channel_sum(with_effects), test::channel_sum(without) * 1.01);
  EXPECT_EQ(test::channel_sum(pixels_of(test::small_request(23, {behind}))), 0.0);
}

TEST_F(SessionTest, EmptyLightListGivesTransparentBlackTile) {
  auto request = test::small_request(9, {});
  request.tile_x = 4;
  request.tile_width = 6;
  request.tile_height = 3;
  auto result = render(request);
  EXPECT_EQ(result.generation, 9u);
  ASSERT_TRUE(result.image) << result.error.value_or("");
  EXPECT_EQ(result.image->width, 6u);
  EXPECT_EQ(result.image->height, 3u);
  EXPECT_EQ(result.image->pixels, std::vector<float>(6 * 3 * 4, 0.0f));
}

TEST_F(SessionTest, SinglePresetRoadMatchesOneLight) {
  for (core::RenderPreset p : {test::legacy_preset(), test::standard_preset()}) {
    // Both roads run the same chain: scene filters, post-process, glow.
    p.render_settings.image.dark_pixel_filter_enabled = true;
    p.render_settings.glow.enabled = true;
    SCOPED_TRACE(p.render_settings.rendering.engine == core::RenderEngine::Legacy ? "Legacy"
                                                                                  : "Standard");
    auto as_light = test::small_request(4, {p});
    auto alone = as_light;
    alone.lights.reset();
    alone.preset = p;
    const auto batch = pixels_of(as_light);
    const auto single = pixels_of(alone);
    EXPECT_GT(test::channel_sum(single), 0.0);
    // Same draws and post-process; the accumulation adds one more half-float rounding.
    test::expect_half_close(batch, single);
  }
}

TEST_F(SessionTest, RequestErrors) {
  core::RenderPreset good = test::legacy_preset();
  core::RenderPreset bad_settings = good;
  bad_settings.render_settings.sensor_window.width_mm = -1.0f;
  core::RenderPreset bad_ghosts = good;
  bad_ghosts.ghost_setups.lens_ghosts.resize(1);
  bad_ghosts.ghost_setups.lens_ghosts[0].path_id = 100000;
  bad_ghosts.ghost_setups.lens_ghost_render_count = 1;
  // One ghost asking for a start grid of 3.2 billion vertices: refused before any mesh exists.
  core::RenderPreset huge_ghost = good;
  ASSERT_GE(huge_ghost.ghost_setups.lens_ghosts.size(), 2u);
  core::GhostSetup& second = huge_ghost.ghost_setups.lens_ghosts[1];
  second.tweaks = core::GhostTweaks{};
  second.tweaks->additional_sampling_density = 40000;
  ASSERT_EQ(second.path_id, 1u);
  ASSERT_EQ(good.render_settings.rendering.legacy.quality.sampling_density, 10u);
  ASSERT_EQ(good.render_settings.rendering.legacy.quality.refinement_steps, 2u);
  const std::string huge_error =
      "invalid ghost setups: Lens ghost 1 (path 1) asks for sampling density 40010 and 2 "
      "refinement steps, which could need 51226883536 mesh vertices; a ghost may use a sampling "
      "density of at most 256, at most 16 refinement steps and at most 1073741824 vertices.";
  core::RenderPreset huge_standard = huge_ghost;
  huge_standard.render_settings.rendering.engine = core::RenderEngine::Standard;
  // A glass with a resonance at 500 nm behind the first face.
  core::RenderPreset bad_glass = good;
  bad_glass.lens_system.elements[0].material_after =
      core::SellmeierCoefficients{1.0, 0.0, 0.0, 0.25, 0.0, 0.0};
  const std::string glass_error =
      "invalid trace inputs: LensSystem(InvalidRefractiveIndex { element_index: 0 })";

  // Lights of one scene whose meshes are traced ahead of their draws: a light that cannot be
  // placed, or whose colour is refused, after some that can fail the frame with its error.
  const auto moved = [&](float x) {
    core::RenderPreset p = good;
    p.render_settings.light_type = core::LightType::ScreenSpaceLight;
    p.render_settings.screen_light.x = x;
    return p;
  };
  core::RenderPreset unplaceable = good;
  unplaceable.render_settings.light_type = core::LightType::Light3D;
  unplaceable.render_settings.light_3d = {std::numeric_limits<float>::infinity(), 0.0f, -1000.0f};
  core::RenderPreset bad_colour = moved(0.6f);
  bad_colour.render_settings.light.color = {-1.0f, 0.5f, 0.5f};

  struct Case {
    std::optional<std::vector<core::RenderPreset>> lights;
    core::RenderPreset preset;
    std::string error;
  };
  const Case cases[] = {
      {std::vector{moved(0.2f), moved(0.4f), moved(0.6f), unplaceable, moved(0.8f)}, good,
       "worker batch render failed: light cannot be placed: light position is not finite"},
      {std::vector{moved(0.2f), moved(0.4f), bad_colour}, good,
       "worker batch render failed: invalid trace inputs: RenderSettings(InvalidLightColor)"},
      {std::nullopt, bad_settings, "invalid trace inputs: RenderSettings(InvalidSensorWidth)"},
      {std::vector{good, bad_settings}, good,
       "worker batch render failed: invalid trace inputs: RenderSettings(InvalidSensorWidth)"},
      {std::nullopt, bad_ghosts, "baked ghost setups are invalid for the current lens system"},
      {std::vector{bad_ghosts}, good,
       "worker batch render failed: baked ghost setups are invalid for the current lens system"},
      {std::nullopt, huge_ghost, huge_error},
      {std::nullopt, huge_standard, huge_error},
      {std::vector{good, huge_ghost}, good, "worker batch render failed: " + huge_error},
      {std::vector{huge_standard}, good, "worker batch render failed: " + huge_error},
      {std::nullopt, bad_glass, glass_error},
      {std::vector{bad_glass}, good, "worker batch render failed: " + glass_error},
  };
  for (const Case& c : cases) {
    auto request = test::small_request(11, {});
    request.lights = c.lights;
    request.preset = c.preset;
    auto result = render(request);
    EXPECT_EQ(result.generation, 11u);
    EXPECT_FALSE(result.image);
    EXPECT_EQ(result.error.value_or(""), c.error);
  }
  // The session stays usable.
  EXPECT_GT(test::channel_sum(pixels_of(test::small_request(12, {good}))), 0.0);
}

TEST(WorkerSelfTest, SavesTheBuiltInPresetOnTheStandardRenderer) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("zelvik-self-test-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  ::testing::internal::CaptureStdout();
  core::RenderEngine engine = core::RenderEngine::Legacy;
  // The whole frame at full quality takes minutes on the software driver.
  SelfTestVariant small{48,
                        27,
                        [&](core::RenderPreset& p) {
                          engine = p.render_settings.rendering.engine;
                          p.render_settings.rendering.standard.quality = 10;
                          p.ghost_setups.lens_ghost_render_count = 12;
                        },
                        {}};
  auto ran = run_self_test(create_worker_gpu, small);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  fs::current_path(old);
  const test::Rgba8Image image = test::read_png(dir / "test-output.png");
  fs::remove_all(dir);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(engine, core::RenderEngine::Standard);
  EXPECT_EQ(printed, "Saved test-output.png (48x27)\n");
  EXPECT_EQ(image.width, 48u);
  EXPECT_EQ(image.height, 27u);
  EXPECT_EQ(image.stored_channels, 4u);
  ASSERT_EQ(image.pixels.size(), 48u * 27 * 4);
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) ASSERT_EQ(image.pixels[i], 255);
}

}  // namespace
}  // namespace zelvik::worker

namespace zelvik::worker {
namespace {

// The self-test's picture shows the built-in preset's screen light where the preset puts it
// (measured from the top-left), with the file's first row the bottom row of the render. The
// ghosts are off, so the light's starburst is the brightest thing in the frame.
TEST(WorkerSelfTest, PutsThePresetsLightWhereThePresetSays) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / fmt::format("zelvik-self-test-light-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  ::testing::internal::CaptureStdout();
  std::array<float, 2> light{-1.0f, -1.0f};
  SelfTestVariant small{
      64,
      36,
      [&](core::RenderPreset& p) {
        p.ghost_setups.lens_ghost_render_count = 0;
        p.ghost_setups.body_ghost_render_count = 0;
        p.render_settings.glow.enabled = false;
        light = {p.render_settings.screen_light.x, p.render_settings.screen_light.y};
      },
      {}};
  auto ran = run_self_test(create_worker_gpu, small);
  (void)::testing::internal::GetCapturedStdout();
  fs::current_path(old);
  const test::Rgba8Image image = test::read_png(dir / "test-output.png");
  fs::remove_all(dir);
  ASSERT_TRUE(ran) << ran.error().display();
  ASSERT_EQ(image.pixels.size(), 64u * 36 * 4);
  ASSERT_GE(light[0], 0.0f);
  // The centre of the brightest pixels (the core may saturate into a small plateau).
  int most = 0;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    most = std::max(most, image.pixels[i] + image.pixels[i + 1] + image.pixels[i + 2]);
  }
  ASSERT_GT(most, 0);
  double x = 0, row_from_top = 0, count = 0;
  for (std::uint32_t r = 0; r < 36; ++r) {
    for (std::uint32_t c = 0; c < 64; ++c) {
      const std::uint8_t* p = &image.pixels[(std::size_t(r) * 64 + c) * 4];
      if (p[0] + p[1] + p[2] != most) continue;
      x += c + 0.5;
      row_from_top += (35 - r) + 0.5;  // file row r is render row r from the bottom
      count += 1;
    }
  }
  EXPECT_NEAR(x / count, light[0] * 64, 1.0);
  EXPECT_NEAR(row_from_top / count, light[1] * 36, 1.0);
}

}  // namespace
}  // namespace zelvik::worker
