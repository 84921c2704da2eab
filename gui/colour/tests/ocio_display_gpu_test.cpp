// The whole colour path on the shipped test configuration: the bridge, the binding, the
// compiler and the display pass on the software Vulkan driver, against OpenColorIO's own CPU
// processor.
#include <gtest/gtest.h>

#include <OpenColorIO/OpenColorIO.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "colour_gpu.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "gui/colour/ocio_config_loading.hpp"
#include "gui/colour/ocio_display_state.hpp"

namespace OCIO = OCIO_NAMESPACE;

namespace zelvik::gui::colour {
namespace {

// Draws half-float images through a display pass built from kConfig and holds the result against a
// CPU run of the same view. The generators produce RGBA halves; the fixture's comparison helper
// uploads them, builds and compiles the program, draws, reads back and returns the CPU colours,
// which the tests then use to prove that the view did or did not change the input. The last two
// tests compare no pixels: they drive load_ocio_config and refresh_ocio through a context and
// check what survives a failed load or a repeated refresh.
const std::filesystem::path kConfig = ZELVIK_OCIO_TEST_CONFIG;
constexpr std::uint32_t kWidth = 32;
constexpr std::uint32_t kHeight = 4;

// A ramp from -0.1 to 1.25 across, with each row weighting the channels differently; every
// value is a half float, so GPU and CPU start from the same numbers.
std::vector<std::uint16_t> ramp() {
  std::vector<std::uint16_t> halves;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const float t = -0.1f + 1.35f * float(x) / float(kWidth - 1);
      // Green is t times 0.25 in row 0 and rises to t times 1.0 in row 3, while blue falls as t
      // rises. The first texel of row 0 is (-0.1, -0.025, 1.05) and the last of row 3 is (1.25,
      // 1.25, 0.375), so both ends leave the 0 to 1 range.
      const float rgb[3] = {t, t * (0.25f + 0.25f * float(y)), 1.0f - t * 0.5f};
      for (float v : rgb) halves.push_back(core::float_to_half(v));
      halves.push_back(core::float_to_half(1.0f));
    }
  }
  return halves;
}

// Every colour of a grid from below 0 to above 1 in each channel: table nodes, points inside
// the cells in every order of the three fractions, equal fractions, and values the table clamps.
std::vector<std::uint16_t> colour_cube(std::uint32_t& width, std::uint32_t& height) {
  const float steps[] = {-0.1f, 0.0f,  0.1f, 0.25f, 0.3f, 0.45f, 0.5f,
                         0.6f,  0.75f, 0.8f, 0.95f, 1.0f, 1.2f};
  // With 13 steps the image is 169 by 13, or 2197 texels. Red and green share the x axis and blue
  // is y, so the loops must keep red innermost to fill the rows in order: step indices (r, g, b)
  // land at x = g * 13 + r, y = b.
  constexpr std::uint32_t n = std::size(steps);
  width = n * n;
  height = n;
  std::vector<std::uint16_t> halves;
  for (std::uint32_t b = 0; b < n; ++b) {
    for (std::uint32_t g = 0; g < n; ++g) {
      for (std::uint32_t r = 0; r < n; ++r) {
        for (float v : {steps[r], steps[g], steps[b], 1.0f})
          halves.push_back(core::float_to_half(v));
      }
    }
  }
  return halves;
}

class OcioDisplayPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device = test::colour_test_device();
    if (!device) GTEST_SKIP() << "no Vulkan device";
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp has skipped, so the empty device has to be caught
    // here.
    if (!device) return;
    // Waits for submitted work first, so that the error count is read after the test's draws have
    // finished.
    device.poll(gpu::PollType::Wait);
    EXPECT_EQ(device.uncaptured_error_count(), 0u);
  }

  // Runs the view's display pass over the image and compares every colour with OpenColorIO's CPU
  // processor; returns the CPU result.
  std::vector<float> expect_cpu_colours(const char* view, const std::vector<std::uint16_t>& halves,
                                        std::uint32_t width, std::uint32_t height,
                                        const std::string& dump_name) {
    auto config = OCIO::Config::CreateFromFile(kConfig.c_str());
    gpu::Texture source = test::upload_half_image(device, width, height, halves, "ramp");
    auto program = create_ocio_gpu_program(kConfig, "linear", "sRGB", view);
    // ASSERT macros need a void function, so this helper records the failure and returns an empty
    // vector instead. Callers compare the size with their input and stop there.
    EXPECT_TRUE(program) << ocio_error_display(program.error());
    if (!program) return {};
    gpu::Queue queue = device.queue();
    auto pipeline = compile_ocio_program(device, queue, *program);
    EXPECT_TRUE(pipeline) << ocio_gpu_error_display(pipeline.error());
    if (!pipeline) return {};
    std::optional<OcioRenderTarget> target;
    EXPECT_TRUE(ensure_ocio_target(device, target, width, height, "ocio_display_output"));
    if (!target) return {};
    test::run_display_pass(device, *pipeline, source, target->texture);
    const std::vector<float> gpu_out = test::read_texture_floats(device, target->texture);
    EXPECT_EQ(gpu_out.size(), halves.size());
    // The comparison below indexes gpu_out by the input's size, so a short readback must stop
    // here.
    if (gpu_out.size() != halves.size()) return {};
    // Images are written just when the variable is set. dump_name keeps the two Standard runs
    // apart, as ocio_Standard.ppm and ocio_Standard_cube.ppm.
    if (const char* dir = std::getenv("ZELVIK_COLOUR_DUMP")) {
      test::write_ppm(std::string(dir) + "/ocio_" + dump_name + ".ppm", width, height, gpu_out);
    }

    std::vector<float> cpu(halves.size());
    // Decodes the halves rather than recomputing the floats, so the CPU starts from the already
    // rounded values that were uploaded.
    for (std::size_t i = 0; i < halves.size(); ++i) cpu[i] = core::half_to_float(halves[i]);
    auto processor = config->getProcessor("linear", "sRGB", view, OCIO::TRANSFORM_DIR_FORWARD);
    // The descriptor wraps cpu's memory without owning it, and apply works in place: the vector
    // holds the input before the call and the transformed colours after it.
    OCIO::PackedImageDesc image(cpu.data(), width, height, 4);
    processor->getDefaultCPUProcessor()->apply(image);

    // Half-float tolerance of the stored result, plus the lookup tables' half-float texels.
    double worst = 0;
    for (std::size_t i = 0; i < cpu.size(); ++i) {
      // Index 3 of each group of four is alpha, which is left out of the comparison.
      if (i % 4 == 3) continue;
      // The second term grows with the value because half-float steps do. At 1.0 the limit is
      // about 0.00395, of which 0.00195 is two steps of 1/1024; near 0 it is just the fixed 0.002.
      const double tolerance = 2e-3 + std::abs(cpu[i]) * 2.0 / 1024.0;
      const double error = std::abs(double(gpu_out[i]) - cpu[i]);
      worst = std::max(worst, error);
      EXPECT_LE(error, tolerance) << "value " << i << ": gpu " << gpu_out[i] << ", cpu " << cpu[i];
    }
    // The name carries dump_name because a property recorded again under the same key replaces the
    // earlier one, and one test runs three views.
    RecordProperty("worst_error_" + dump_name, std::to_string(worst));
    return cpu;
  }

  gpu::Device device;
};

TEST_F(OcioDisplayPipelineTest, MatchesTheCpuProcessorForEveryView) {
  const std::vector<std::uint16_t> halves = ramp();
  for (const char* view : {"Standard", "Curve", "Raw"}) {
    SCOPED_TRACE(view);
    const std::vector<float> cpu = expect_cpu_colours(view, halves, kWidth, kHeight, view);
    ASSERT_EQ(cpu.size(), halves.size());
    // The transform did something where it should: the raw view passes values through, the
    // others change them.
    double changed = 0;
    // The sum covers all 512 values, alpha included, so an exact 0.0 for Raw means that the CPU
    // result equals the decoded input throughout.
    for (std::size_t i = 0; i < cpu.size(); ++i)
      changed += std::abs(cpu[i] - core::half_to_float(halves[i]));
    if (std::string(view) == "Raw") {
      EXPECT_EQ(changed, 0.0);
    } else {
      EXPECT_GT(changed, 1.0);
    }
  }
}

TEST_F(OcioDisplayPipelineTest, TheThreeDimensionalTableMatchesTheCpuInEveryTetrahedron) {
  std::uint32_t width = 0, height = 0;
  const std::vector<std::uint16_t> halves = colour_cube(width, height);
  const std::vector<float> cpu =
      expect_cpu_colours("Standard", halves, width, height, "Standard_cube");
  ASSERT_EQ(cpu.size(), halves.size());
  // The look is not the identity inside the cube, so a pass-through would fail above.
  double changed = 0;
  for (std::size_t i = 0; i < cpu.size(); ++i)
    changed += std::abs(cpu[i] - core::half_to_float(halves[i]));
  // The cube image has 8788 values, so this asks for a mean change of a little over 0.001.
  EXPECT_GT(changed, 10.0);
}

TEST_F(OcioDisplayPipelineTest, AFailedLoadKeepsTheConfigurationInUse) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "zelvik_colour_load_test";
  // Clears what an earlier run may have left, so the session read back below must have been saved
  // by this test.
  std::filesystem::remove_all(dir);
  const core::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "ZELVIK_APP_DIR") return dir.string();
    return std::nullopt;
  };
  std::shared_mutex lock;
  OcioFlareResources resources;
  // The two callbacks stay empty, so no program made in code stands in for the bridge's.
  OcioDisplayContext context{device, device.queue(), &lock, &resources, {}, {}};
  OcioViewState state;
  std::optional<OcioConfigInfo> config;

  ASSERT_TRUE(load_ocio_config(state, config, context, kConfig, env))
      << state.ocio_error.value_or("");
  EXPECT_EQ(state.ocio_config_path, kConfig.string());
  EXPECT_EQ(state.ocio_source_color_space, "linear");
  EXPECT_EQ(state.ocio_display, "sRGB");
  EXPECT_EQ(state.ocio_view, "Standard");
  EXPECT_TRUE(state.ocio_ready);
  EXPECT_EQ(state.display_transform, DisplayTransform::Ocio);
  ASSERT_TRUE(resources.ocio);
  // A copy of the identity, compared after the failed load to show that the same program is still
  // held.
  const std::string held_shader = resources.ocio->display.shader_cache_id;
  EXPECT_EQ(load_gui_session(env).ocio.view, "Standard");

  const std::filesystem::path missing = dir / "missing.ocio";
  EXPECT_FALSE(load_ocio_config(state, config, context, missing, env));
  ASSERT_TRUE(state.ocio_error);
  const std::string prefix =
      "Failed to load OCIO config '" + missing.string() + "': OCIO bridge failed with code 1: ";
  const std::string suffix = ". Continuing with '" + kConfig.string() + "'.";
  EXPECT_TRUE(state.ocio_error->starts_with(prefix)) << *state.ocio_error;
  EXPECT_TRUE(state.ocio_error->ends_with(suffix)) << *state.ocio_error;
  EXPECT_EQ(state.ocio_config_path, kConfig.string());
  EXPECT_EQ(state.ocio_view, "Standard");
  EXPECT_TRUE(state.ocio_ready);
  // The parsed configuration, the state's choices and the GPU resources are separate objects, so a
  // failed load has to leave all three as they were.
  ASSERT_TRUE(config);
  EXPECT_EQ(config->config_path, kConfig.string());
  ASSERT_TRUE(resources.ocio);
  EXPECT_EQ(resources.ocio->display.shader_cache_id, held_shader);

  // Without a configuration in use the text has no "Continuing with".
  OcioViewState fresh;
  std::optional<OcioConfigInfo> none;
  EXPECT_FALSE(load_ocio_config(fresh, none, context, missing, env));
  EXPECT_TRUE(fresh.ocio_error->starts_with(prefix));
  EXPECT_FALSE(fresh.ocio_error->ends_with(suffix));
  EXPECT_TRUE(fresh.ocio_error->ends_with("."));
  std::filesystem::remove_all(dir);
}

TEST_F(OcioDisplayPipelineTest, ReapplyingTheSameChoicesRewritesOnlyTheUniforms) {
  std::shared_mutex lock;
  OcioFlareResources resources;
  OcioDisplayContext context{device, device.queue(), &lock, &resources, {}, {}};
  OcioViewState state;
  // Sets the choices directly, without load_ocio_config, so that refresh_ocio is the one call
  // under test.
  state.ocio_config_path = kConfig.string();
  state.ocio_source_color_space = "linear";
  state.ocio_display = "sRGB";
  state.ocio_view = "Curve";
  refresh_ocio(state, context);
  ASSERT_TRUE(state.ocio_ready) << state.ocio_error.value_or("");
  // Counted after the first refresh, which has to create the pipeline; from here on the three
  // counts must stand still.
  const gpu::ObjectCounters before = device.object_counters();
  refresh_ocio(state, context);
  EXPECT_TRUE(state.ocio_ready);
  const gpu::ObjectCounters after = device.object_counters();
  EXPECT_EQ(after.render_pipelines, before.render_pipelines);
  EXPECT_EQ(after.textures, before.textures);
  EXPECT_EQ(after.bind_groups, before.bind_groups);
}

}  // namespace
}  // namespace zelvik::gui::colour
