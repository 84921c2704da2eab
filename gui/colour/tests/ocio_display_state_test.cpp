// The display state and the GPU objects of a program, on the software driver, with programs
// made in code in place of the bridge's.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "colour_gpu.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "gui/colour/colour_matrices.hpp"
#include "gui/colour/ocio_config_loading.hpp"
#include "gui/colour/ocio_display_state.hpp"

namespace zelvik::gui::colour {
namespace {

// A program that scales the colour by a uniform gain and adds a 1-D table's red.
OcioGpuProgram gain_program(std::uint64_t block_size = 16, float gain = 2.0f) {
  OcioGpuProgram p;
  // The identities do not depend on the arguments. Two programs with different gains or block
  // sizes therefore look the same to the refresh code, which is what the uniform-only and
  // grown-block tests rely on.
  p.processor_cache_id = "processor";
  p.gpu_processor_cache_id = "gpu";
  p.shader_cache_id = "shader";
  p.function_name = "zelvik_ocio_display";
  p.descriptor_set = 1;
  // The size is recorded separately from the shader text, which declares a single float, so a test
  // can grow the block without touching the source.
  p.uniform_buffer_size = block_size;
  p.uniforms.push_back({"gain", OcioUniformDouble{gain}, 0});
  // The set number in this text has to agree with descriptor_set above; the device limit test
  // edits both. The sampler carries no binding here, and the texture record below gives it 1.
  p.shader_source =
      "#version 460\n#extension GL_EXT_scalar_block_layout : require\n"
      "layout(set = 1, binding = 0, scalar) uniform ZelvikOcioUniforms { float gain; };\n"
      "uniform sampler1D lutSampler;\n"
      "vec4 zelvik_ocio_display(vec4 c) { return vec4(c.rgb * gain + texture(lutSampler, 0.5).r, "
      "1.0); }\n";
  OcioTexture lut;
  lut.name = "lut";
  lut.sampler_name = "lutSampler";
  lut.binding = 1;
  lut.width = 2;
  lut.height = 1;
  // Both texels are equal, so the lookup yields 0.25 with either filter and at whatever position
  // is sampled.
  lut.values = {0.25f, 0.25f};
  lut.interpolation = OcioInterpolation::Linear;
  p.textures.push_back(lut);
  return p;
}

// Runs the display state against a program held in a member. Tests change next or the choices in
// state, call refresh_ocio and look at state, resources and the device's counters. The context
// points at the fixture's own lock and resources and its callbacks capture this, so it is valid
// just as long as the fixture.
class OcioDisplayState : public ::testing::Test {
 protected:
  void SetUp() override {
    device = test::colour_test_device();
    if (!device) GTEST_SKIP() << "no Vulkan device";
    queue = device.queue();
    // The program callback ignores the path and the three choices and returns a copy of next, so
    // an edit to next takes effect at the following refresh or build.
    context = {
        device,
        queue,
        &lock,
        &resources,
        [this](OcioFlareResources&) { ++rebuilds; },
        [this](const std::filesystem::path&, std::string_view, std::string_view,
               std::string_view) -> std::expected<OcioGpuProgram, OcioError> { return next; }};
    // This path need not exist on disk, since the program callback above does not read it.
    state.ocio_config_path = "/configs/a.ocio";
    state.ocio_source_color_space = "linear";
    state.ocio_display = "sRGB";
    state.ocio_view = "Film";
  }
  void TearDown() override {
    if (!device) return;
    device.poll(gpu::PollType::Wait);
    EXPECT_EQ(device.uncaptured_error_count(), 0u);
  }
  // The pass's output for one mid-grey texel.
  float red_of_grey() {
    // Needs a pipeline in resources.ocio, which is dereferenced below. With the default gain of 2
    // the red result is 0.5 * 2 + 0.25 = 1.25.
    std::vector<std::uint16_t> grey{core::float_to_half(0.5f), core::float_to_half(0.5f),
                                    core::float_to_half(0.5f), core::float_to_half(1.0f)};
    gpu::Texture source = test::upload_half_image(device, 1, 1, grey, "grey");
    std::optional<OcioRenderTarget> target;
    EXPECT_TRUE(ensure_ocio_target(device, target, 1, 1, "ocio_display_output"));
    test::run_display_pass(device, resources.ocio->display, source, target->texture);
    return test::read_texture_floats(device, target->texture).at(0);
  }

  gpu::Device device;
  gpu::Queue queue;
  std::shared_mutex lock;
  OcioFlareResources resources;
  OcioDisplayContext context;
  OcioViewState state;
  // What the program callback hands out next. Keep the identities to exercise a uniform refresh,
  // or change shader_cache_id to force a rebuild.
  OcioGpuProgram next = gain_program();
  // Raised by the context's first callback, so tests can check how often refresh_ocio invoked it.
  int rebuilds = 0;
};

TEST_F(OcioDisplayState, SameIdentitiesRefreshOnlyTheUniforms) {
  refresh_ocio(state, context);
  ASSERT_TRUE(state.ocio_ready) << state.ocio_error.value_or("");
  EXPECT_FLOAT_EQ(red_of_grey(), 1.25f);
  // Taken after red_of_grey, which makes textures of its own that would otherwise upset the
  // comparison.
  const gpu::ObjectCounters before = device.object_counters();
  // Tracing starts after the first build and is collected before the next draw, so the trace holds
  // the second refresh alone.
  device.set_tracing(true);
  next = gain_program(16, 3.0f);
  refresh_ocio(state, context);
  ASSERT_TRUE(state.ocio_ready) << state.ocio_error.value_or("");
  const auto trace = device.take_trace();
  device.set_tracing(false);
  const gpu::ObjectCounters after = device.object_counters();
  EXPECT_EQ(after.render_pipelines, before.render_pipelines);
  EXPECT_EQ(after.textures, before.textures);
  EXPECT_EQ(after.bind_groups, before.bind_groups);
  EXPECT_EQ(after.buffers, before.buffers);
  // A single buffer write is the whole cost of the refresh: no texture upload and no other buffer.
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].kind, gpu::TraceKind::WriteBuffer);
  EXPECT_EQ(trace[0].label, "ocio_uniform_buffer");
  // The new gain reached the shader through the old pipeline: 0.5 * 3 + 0.25 = 1.75.
  EXPECT_FLOAT_EQ(red_of_grey(), 1.75f);

  // A new shader identity rebuilds everything.
  next.shader_cache_id = "other";
  refresh_ocio(state, context);
  EXPECT_GT(device.object_counters().render_pipelines, after.render_pipelines);
}

TEST_F(OcioDisplayState, AGrownBlockFallsBackToGamma) {
  next = gain_program(32);
  // Chosen beforehand so that the fall back to Gamma22 shows as a change.
  state.display_transform = DisplayTransform::Ocio;
  refresh_ocio(state, context);
  ASSERT_TRUE(state.ocio_ready);
  // The identities still match, so this looks like a uniform refresh, but 48 bytes do not match
  // the 32-byte buffer. The refresh reports an error and drops the pipeline instead of resizing
  // the buffer.
  next = gain_program(48);
  refresh_ocio(state, context);
  EXPECT_FALSE(state.ocio_ready);
  EXPECT_EQ(state.ocio_error,
            "OCIO uniform buffer size changed from 32 to 48; rebuild the GPU pipeline");
  EXPECT_EQ(state.display_transform, DisplayTransform::Gamma22);
  EXPECT_FALSE(resources.ocio);
  // One call in total across both refreshes, the successful one included.
  EXPECT_EQ(rebuilds, 1);
}

TEST_F(OcioDisplayState, AFailedRebuildKeepsTheHeldPipeline) {
  refresh_ocio(state, context);
  ASSERT_TRUE(resources.ocio);
  // The new identity rules out a plain uniform refresh, and the function name that the source does
  // not define then makes the build fail in glslang.
  next.shader_cache_id = "broken";
  next.function_name = "missing_function";
  // Called directly because build_ocio_pipeline returns the error text and leaves the held
  // pipeline in place, whereas refresh_ocio also reacts to a failure in the state.
  auto error = build_ocio_pipeline(context, "/configs/a.ocio", "linear", "sRGB", "Film");
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("glslang failed to parse the normalized OCIO GLSL:\n")) << *error;
  ASSERT_TRUE(resources.ocio);
  EXPECT_EQ(resources.ocio->display.shader_cache_id, "shader");
}

TEST_F(OcioDisplayState, NoUsableChoiceOrNoConfiguration) {
  state.display_transform = DisplayTransform::Ocio;
  refresh_ocio(state, context);
  ASSERT_TRUE(resources.ocio);
  // An empty view is handled apart from a failed build: the pipeline goes and the error is set,
  // but the chosen transform and the ready flag stay as they were.
  state.ocio_view.clear();
  refresh_ocio(state, context);
  EXPECT_EQ(state.ocio_error, kNoUsableDisplayTransform);
  EXPECT_FALSE(resources.ocio);
  EXPECT_EQ(state.display_transform, DisplayTransform::Ocio);
  EXPECT_TRUE(state.ocio_ready);

  // Without a path refresh_ocio leaves the error text alone, which the planted old text shows.
  state.ocio_config_path.reset();
  state.ocio_error = "old text";
  refresh_ocio(state, context);
  EXPECT_EQ(state.ocio_error, "old text");
  // The total over the three refreshes of this test, not the count since the view was cleared.
  EXPECT_EQ(rebuilds, 2);
  // An empty display is refused with the same text as an empty view.
  EXPECT_EQ(build_ocio_pipeline(context, "/a.ocio", "linear", "", "Film"),
            kNoUsableDisplayTransform);
}

TEST_F(OcioDisplayState, BridgeErrorsBecomeTheirText) {
  // Replaces the fixture's callback before anything has been built, so the failure meets a state
  // with no pipeline to keep. Code and message are joined into the text stored in the state.
  context.create_program = [](const std::filesystem::path&, std::string_view, std::string_view,
                              std::string_view) -> std::expected<OcioGpuProgram, OcioError> {
    return std::unexpected(OcioError::bridge(1, "no such view"));
  };
  state.display_transform = DisplayTransform::Ocio;
  refresh_ocio(state, context);
  EXPECT_EQ(state.ocio_error, "OCIO bridge failed with code 1: no such view");
  EXPECT_EQ(state.display_transform, DisplayTransform::Gamma22);
}

TEST_F(OcioDisplayState, GpuObjectsOfTheTables) {
  // A one-channel 1-D table whose record says height 4 is still one texel high.
  OcioGpuProgram p = gain_program();
  p.textures[0].height = 4;
  // Eight values fill the recorded 2 by 4 size, so the record agrees with itself and the single
  // row comes from the table being one-dimensional.
  p.textures[0].values.assign(8, 0.25f);
  // The plan has to come first: create_ocio_luts takes the planned slots together with the
  // program.
  auto plan = plan_ocio_bindings(p);
  ASSERT_TRUE(plan);
  auto luts = create_ocio_luts(device, queue, plan->slots, p);
  ASSERT_TRUE(luts) << ocio_gpu_error_display(luts.error());
  EXPECT_EQ(luts->at(0).texture.size(), (gpu::Extent3D{2, 1, 1}));
  EXPECT_EQ(luts->at(0).texture.dimension(), gpu::TextureDimension::D1);
  EXPECT_EQ(luts->at(0).texture.label(), "lut");

  const std::vector<std::uint16_t> none;
  auto empty = create_ocio_lut_texture(device, queue, "cube", {0, 0, 0}, gpu::TextureDimension::D3,
                                       OcioInterpolation::Tetrahedral, none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(ocio_gpu_error_display(empty.error()), "OCIO texture 'cube' has an empty extent");
  // One past the limit is the smallest size to be refused, and it lets the expected text name the
  // limit as edge - 1. The texel list is empty here too, yet the reported error is the size, so
  // the extent is checked before the texel count.
  const std::uint32_t edge = device.limits().max_texture_dimension_3d + 1;
  auto huge =
      create_ocio_lut_texture(device, queue, "cube", {edge, edge, edge}, gpu::TextureDimension::D3,
                              OcioInterpolation::Tetrahedral, none);
  ASSERT_FALSE(huge);
  EXPECT_EQ(ocio_gpu_error_display(huge.error()),
            fmt::format("OCIO texture 'cube' of {0}x{0}x{0} texels exceeds the device limit of {1} "
                        "texels per side",
                        edge, edge - 1));
}

TEST_F(OcioDisplayState, TargetsFollowTheViewSize) {
  std::optional<OcioRenderTarget> slot;
  // A view of zero size still gets a usable target, because each side is raised to 1.
  ASSERT_TRUE(ensure_ocio_target(device, slot, 0, 0, "ocio_display_output"));
  EXPECT_EQ(slot->width, 1u);
  EXPECT_EQ(slot->height, 1u);
  // Kept for comparing impl(), which tells one texture object from another. The 1 by 1 request
  // matches the clamped size and must return the same object; 8 by 2 must replace it.
  const gpu::Texture first = slot->texture;
  ASSERT_TRUE(ensure_ocio_target(device, slot, 1, 1, "ocio_display_output"));
  EXPECT_EQ(slot->texture.impl(), first.impl());
  ASSERT_TRUE(ensure_ocio_target(device, slot, 8, 2, "ocio_display_output"));
  EXPECT_NE(slot->texture.impl(), first.impl());
  EXPECT_EQ(slot->texture.size(), (gpu::Extent3D{8, 2, 1}));
}

TEST_F(OcioDisplayState, DescriptorSetAboveTheDeviceLimit) {
  next.descriptor_set = 8;
  // Moves the declaration to the set named in the record, so that the two agree and the limit is
  // the one thing left to refuse. The 7 is the length of the replaced text.
  next.shader_source.replace(next.shader_source.find("set = 1"), 7, "set = 8");
  // The expected message spells out 4, so a device with another limit should stop here with a
  // clear cause. Four groups allow indices 0 to 3.
  ASSERT_EQ(device.limits().max_bind_groups, 4u);
  EXPECT_EQ(build_ocio_pipeline(context, "/a.ocio", "linear", "sRGB", "Film"),
            "OCIO bind group 8 exceeds the device limit of 4 groups");
}

TEST_F(OcioDisplayState, LinearCompositeModesAndMatrix) {
  auto composite = create_ocio_linear_composite(device);
  ASSERT_TRUE(composite) << ocio_gpu_error_display(composite.error());
  const auto halves = [](float r, float g, float b) {
    return std::vector<std::uint16_t>{core::float_to_half(r), core::float_to_half(g),
                                      core::float_to_half(b), core::float_to_half(1.0f)};
  };
  gpu::Texture flare = test::upload_half_image(device, 1, 1, halves(0.25f, 0.5f, 0.75f), "flare");
  gpu::Texture plate = test::upload_half_image(device, 1, 1, halves(1.0f, 0.5f, 0.0f), "plate");
  // One group serves all cases, since the two images stay the same and just the uniform changes.
  auto group = create_ocio_composite_group(device, *composite, *flare.create_view({"flare"}),
                                           *plate.create_view({"plate"}));
  ASSERT_TRUE(group);
  std::optional<OcioRenderTarget> target;
  ASSERT_TRUE(ensure_ocio_target(device, target, 1, 1, "ocio_linear_composite_output"));
  // settings holds, in order, whether the plate is shown, the mode (0 flare, 1 plate, 2 mix, 3
  // add) and the factor. p3 asks for the view matrix to be filled in.
  struct Case {
    const char* what;
    float settings[3];
    bool p3;
    std::array<float, 3> expected;
  };
  const Matrix3 m = view_color_matrix(core::WorkingColorSpace::LinearRec709,
                                      core::WorkingColorSpace::LinearP3D65);
  // The factor is the flare's share: red is 0.25 * 0.25 + 0.75 * 1.0 = 0.8125 and blue is 0.25 *
  // 0.75 + 0.75 * 0 = 0.1875.
  const std::array<float, 3> mixed{0.8125f, 0.5f, 0.1875f};
  std::array<float, 3> mixed_p3{};
  for (int i = 0; i < 3; ++i)
    mixed_p3[i] = m[i][0] * mixed[0] + m[i][1] * mixed[1] + m[i][2] * mixed[2];
  // The hidden-plate case uses plate mode on purpose, so ignoring the first setting would show the
  // plate's colours. In the add case a factor of 4 acts as 1: red is 0.25 + 1.0 = 1.25, where an
  // unclamped 4 on either image would give at least 2.
  const Case cases[] = {
      {"plate hidden", {0.0f, 1.0f, 0.5f}, false, {0.25f, 0.5f, 0.75f}},
      {"flare mode", {1.0f, 0.0f, 0.5f}, false, {0.25f, 0.5f, 0.75f}},
      {"plate mode", {1.0f, 1.0f, 0.5f}, false, {1.0f, 0.5f, 0.0f}},
      {"mix", {1.0f, 2.0f, 0.25f}, false, mixed},
      {"add, factor clamped", {1.0f, 3.0f, 4.0f}, false, {1.25f, 1.0f, 0.75f}},
      {"mix into P3", {1.0f, 2.0f, 0.25f}, true, mixed_p3},
  };
  gpu::Queue q = device.queue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompositeUniform uniform;
    uniform.settings[0] = c.settings[0];
    uniform.settings[1] = c.settings[1];
    uniform.settings[2] = c.settings[2];
    // Other cases keep the uniform's default matrix, and their expected colours show that it
    // leaves colours unchanged.
    if (c.p3) {
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) uniform.view_color_transform[i][j] = m[i][j];
    }
    // A fresh encoder per case; the commands are finished and submitted before the target is read,
    // so each readback sees its own case.
    gpu::CommandEncoder encoder = device.create_command_encoder({"composite_test"});
    encode_ocio_linear_composite_pass(q, encoder, *composite, *group, uniform, target->view);
    auto commands = encoder.finish();
    ASSERT_TRUE(commands);
    q.submit(*commands);
    const auto out = test::read_texture_floats(device, target->texture);
    ASSERT_EQ(out.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.expected[i], 2e-3) << i;
    EXPECT_EQ(out[3], 1.0f);
  }
}

// Adds to the base fixture a session folder of its own and a configuration made in code, for the
// functions behind the settings window.
class OcioWindow : public OcioDisplayState {
 protected:
  void SetUp() override {
    // A skip in the base returns from that call alone, so the lines below still run without a
    // device; they touch none.
    OcioDisplayState::SetUp();
    dir = std::filesystem::temp_directory_path() / "zelvik_colour_window_test";
    std::filesystem::remove_all(dir);
    env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "ZELVIK_APP_DIR") return dir.string();
      return std::nullopt;
    };
    // The three displays cover the three ways to pick a view: sRGB has a default that is not its
    // first view, P3 has views but no default, and Empty has neither.
    config = OcioConfigInfo{
        "/configs/a.ocio",
        {"linear", "raw"},
        {{"sRGB", {"Raw", "Film"}, "Film"}, {"P3", {"Wide"}, std::nullopt}, {"Empty", {}, {}}},
        std::nullopt,
        std::nullopt};
  }
  void TearDown() override {
    OcioDisplayState::TearDown();
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  core::EnvLookup env;
  std::optional<OcioConfigInfo> config;
};

TEST_F(OcioWindow, ChoosingOcioBeforeItIsReadyOnlyOpensTheWindow) {
  OcioViewState fresh;
  fresh.display_transform = DisplayTransform::Gamma24;
  bool open = false;
  // A false result with open set means that the window was opened and the transform was not
  // switched, so Gamma24 has to survive.
  EXPECT_FALSE(choose_ocio_display_transform(fresh, open, env));
  EXPECT_TRUE(open);
  EXPECT_EQ(fresh.display_transform, DisplayTransform::Gamma24);
  EXPECT_EQ(ocio_config_path_line(fresh), "No OCIO config loaded");
  EXPECT_FALSE(ocio_ready_line(fresh));
  EXPECT_STREQ(display_transform_entry(DisplayTransform::Ocio), "OCIO...");
  EXPECT_STREQ(display_transform_label(DisplayTransform::Ocio), "OCIO");
  EXPECT_EQ(ocio_config_file_filter().extensions, std::vector<std::string>{"ocio"});
}

TEST_F(OcioWindow, ChoicesRebuildSaveAndShow) {
  state.ocio_view = "Raw";
  OcioWindowResult display_changed;
  display_changed.display_changed = true;
  // The caller writes the new display into the state first and then reports the change. The old
  // view, Raw, does not exist on P3, so the call must pick another before it builds.
  state.ocio_display = "P3";
  EXPECT_TRUE(apply_ocio_window_result(state, config, context, display_changed, env));
  EXPECT_EQ(state.ocio_view, "Wide");  // P3 has no default view: its first
  EXPECT_EQ(state.display_transform, DisplayTransform::Ocio);
  EXPECT_EQ(ocio_ready_line(state), "Active in viewer");
  EXPECT_EQ(load_gui_session(env).ocio.view, "Wide");
  state.ocio_display = "sRGB";
  EXPECT_TRUE(apply_ocio_window_result(state, config, context, display_changed, env));
  // The default wins over the list order, in which Raw comes first.
  EXPECT_EQ(state.ocio_view, "Film");

  state.display_transform = DisplayTransform::Gamma24;
  EXPECT_EQ(ocio_ready_line(state), "Ready, but viewer is using Gamma 2.4");

  // A display without views empties the view, and the build reports why.
  state.ocio_display = "Empty";
  // The failure leaves Gamma24 in place, because the viewer was not showing OCIO when the build
  // was refused.
  EXPECT_FALSE(apply_ocio_window_result(state, config, context, display_changed, env));
  EXPECT_EQ(state.ocio_view, "");
  EXPECT_EQ(state.ocio_error, kNoUsableDisplayTransform);
  EXPECT_EQ(state.display_transform, DisplayTransform::Gamma24);
  EXPECT_FALSE(resources.ocio);
  // With no change reported the call returns false, so false alone does not mean an error.
  EXPECT_FALSE(apply_ocio_window_result(state, config, context, {}, env));
}

TEST(OcioChoices, DefaultsThenSavedChoices) {
  // P3 is the default display although sRGB is listed first, and it has no default view. With
  // nothing saved the result is therefore P3 with its first view, Wide.
  const OcioConfigInfo config{
      "/c.ocio",
      {"linear", "raw"},
      {{"sRGB", {"Raw", "Film"}, "Film"}, {"P3", {"Wide", "Narrow"}, std::nullopt}},
      "raw",
      "P3"};
  EXPECT_EQ(ocio_choices_for_config(config, {}), (OcioChoices{"raw", "P3", "Wide"}));
  OcioSessionSettings saved;
  saved.source_color_space = "linear";
  saved.display = "sRGB";
  saved.view = "Raw";
  EXPECT_EQ(ocio_choices_for_config(config, saved), (OcioChoices{"linear", "sRGB", "Raw"}));
  saved.display = "Gone";
  saved.view = "Narrow";
  // Each saved choice is judged separately: the unknown display falls back to P3, and Narrow is
  // kept because P3 has it.
  EXPECT_EQ(ocio_choices_for_config(config, saved), (OcioChoices{"linear", "P3", "Narrow"}));
  saved.view = "Film";  // not a view of P3
  EXPECT_EQ(ocio_choices_for_config(config, saved), (OcioChoices{"linear", "P3", "Wide"}));
}

TEST(OcioSession, SavingTheChoicesKeepsTheOtherSettings) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "zelvik_colour_session_test";
  std::filesystem::remove_all(dir);
  const core::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "ZELVIK_APP_DIR") return dir.string();
    return std::nullopt;
  };
  // Saved first, with values outside the display choices, so that persisting has something to
  // preserve and an old view to remove.
  GuiSessionSettings stored;
  stored.theme = EditorTheme::Light;
  stored.browser.selected_dir = "/presets";
  stored.ocio.view = "Old";
  save_gui_session(stored, env);
  OcioViewState state;
  state.ocio_source_color_space = "linear";
  state.ocio_display = "sRGB";
  state.display_transform = DisplayTransform::Gamma24;
  persist_ocio_session(state, env);
  const GuiSessionSettings loaded = load_gui_session(env);
  EXPECT_EQ(loaded.theme, EditorTheme::Light);
  EXPECT_EQ(loaded.browser.selected_dir, "/presets");
  EXPECT_EQ(loaded.ocio.source_color_space, "linear");
  EXPECT_EQ(loaded.ocio.display, "sRGB");
  // The state has no view, so the stored Old is cleared rather than kept.
  EXPECT_FALSE(loaded.ocio.view);
  EXPECT_EQ(loaded.ocio.display_transform, DisplayTransform::Gamma24);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelvik::gui::colour
