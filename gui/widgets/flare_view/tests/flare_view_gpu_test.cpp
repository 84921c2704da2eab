// The flare view on the software Vulkan driver: the host plate's checks, the view painted on the
// raw and gamma path over the plate in every blend mode, the placeholder, and the OpenColorIO
// path through the real bridge and the shipped test configuration. The pictures are written as
// PNG files next to the test binary for looking at.
#include <gtest/gtest.h>
#include <functional>

#include <imgui.h>
#include <png.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <unistd.h>

#include "colour_gpu.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "gui/dialogs/file_dialog.hpp"
#include "gui/ui/headless_frame.hpp"
#include "gui/widgets/flare_view/flare_view_panel.hpp"
#include "gui/widgets/flare_view/tests/answering_engine.hpp"

namespace zelvik::gui::flare_view {
namespace {

const std::filesystem::path kConfig = ZELVIK_OCIO_TEST_CONFIG;
constexpr std::uint32_t kW = 64, kH = 48;

using Rgba8 = std::array<int, 4>;

std::vector<std::uint8_t> read_rgba8(gpu::Device& device, const gpu::Texture& texture) {
  const std::uint32_t w = texture.width(), h = texture.height();
  const std::uint32_t padded = (w * 4 + 255) / 256 * 256;
  auto readback = device.create_buffer({"flare_view_readback", std::uint64_t(padded) * h,
                                        gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst});
  if (!readback) return {};
  gpu::CommandEncoder encoder = device.create_command_encoder({"flare_view_readback"});
  encoder.copy_texture_to_buffer({texture}, {*readback, {0, padded, h}}, texture.size());
  auto commands = encoder.finish();
  if (!commands) return {};
  device.queue().submit(*commands);
  const auto status = gpu::map_and_wait(*readback, device, 0, readback->size());
  if (!status || !*status) return {};
  auto bytes = readback->get_mapped_range();
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(out.data() + std::size_t(y) * w * 4, bytes.data() + std::size_t(y) * padded, w * 4);
  readback->unmap();
  return out;
}

void write_png(const std::string& name, const std::vector<std::uint8_t>& rgba, std::uint32_t w,
               std::uint32_t h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  const std::string path = std::string(ZELVIK_FLARE_VIEW_PNG_DIR) + "/" + name;
  EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr)) << path;
}

Rgba8 pixel(const std::vector<std::uint8_t>& rgba, std::uint32_t x, std::uint32_t y,
            std::uint32_t w = kW) {
  const std::size_t i = (std::size_t(y) * w + x) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

int byte_of(float v) {
  return int(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// A uniformly coloured RGBA16F image.
gpu::Texture solid(gpu::Device& device, std::uint32_t w, std::uint32_t h, std::array<float, 4> c,
                   const char* label) {
  std::vector<std::uint16_t> halves;
  for (std::uint32_t i = 0; i < w * h; ++i) {
    for (float v : c) halves.push_back(core::float_to_half(v));
  }
  return colour::test::upload_half_image(device, w, h, halves, label);
}

core::HostTexture host_clip(std::uint32_t w, std::uint32_t h, std::array<float, 4> c,
                            std::ptrdiff_t extra = 0) {
  core::HostTexture t;
  t.width = w;
  t.height = h;
  const std::size_t n = std::size_t(std::int64_t(w) * h * 4 + extra);
  t.pixels.resize(n);
  for (std::size_t i = 0; i < n; ++i) t.pixels[i] = c[i % 4];
  return t;
}

// The view of 64 x 48 points with the image across it, over its middle half in height.
FlareViewCallback view_callback(DisplayTransform transform) {
  FlareViewState view;
  view.zoom = 0.2f;
  view.image_width = 10.0f * (4.0f / 3.0f);  // the view's whole width of 13.3 units
  view.image_height = 5.0f;
  return build_flare_view_callback(view, core::WorkingColorSpace::LinearRec709,
                                   {float(kW), float(kH)}, true, transform);
}

class FlareViewGpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device = colour::test::colour_test_device();
    if (!device) GTEST_SKIP() << "no Vulkan device";
    auto made = FlareViewResources::create(device, gpu::TextureFormat::Rgba8Unorm);
    ASSERT_TRUE(made) << made.error();
    resources = *made;
  }
  void TearDown() override {
    if (!device) return;
    device.poll(gpu::PollType::Wait);
    EXPECT_EQ(device.uncaptured_error_count(), 0u);
  }
  std::vector<std::uint8_t> render(const FlareViewCallback& cb) {
    auto image = resources->render_to_image(cb, kW, kH);
    EXPECT_TRUE(image) << (image ? "" : image.error());
    return read_rgba8(device, resources->image_texture());
  }
  void show_flare(std::array<float, 4> c) {
    gpu::Texture t = solid(device, 8, 6, c, "flare");
    auto view = t.create_view();
    ASSERT_TRUE(view);
    resources->set_display_texture(t, *view, 8, 6);
  }

  gpu::Device device;
  std::shared_ptr<FlareViewResources> resources;
};

TEST_F(FlareViewGpuTest, TheHostPlateIsCheckedBeforeItIsUploaded) {
  struct Case {
    const char* what;
    core::HostTexture clip;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {"a whole clip", host_clip(32, 16, {0.5f, 0, 0, 1}), std::nullopt},
      {"one float short", host_clip(1920, 1080, {0.5f, 0, 0, 1}, -1),
       "format texture has 8294399 floats, expected 8294400"},
      {"empty", host_clip(0, 0, {0, 0, 0, 0}), "format texture has empty dimensions"},
      {"beyond the program's cap", host_clip(16385, 8, {0, 0, 0, 1}),
       "format texture requires 16385x8, but Zelvik is capped at 16384x16384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A good plate first, so that each failure is seen to take it away.
    ASSERT_EQ(resources->upload_host_format_texture(host_clip(4, 4, {1, 1, 1, 1})), std::nullopt);
    ASSERT_TRUE(resources->has_format_texture());
    EXPECT_EQ(resources->upload_host_format_texture(c.clip), c.warning);
    EXPECT_EQ(resources->has_format_texture(), !c.warning.has_value());
  }
  ASSERT_EQ(resources->upload_host_format_texture(host_clip(32, 16, {0, 0, 0, 1})), std::nullopt);
  EXPECT_EQ(resources->format_size(), (std::array<std::uint32_t, 2>{32, 16}));
  EXPECT_EQ(resources->upload_host_format_texture(std::nullopt), std::nullopt);
  EXPECT_FALSE(resources->has_format_texture());
}

TEST_F(FlareViewGpuTest, ADisplayTextureOfNoSizeCountsAsOnePixel) {
  gpu::Texture t = solid(device, 1, 1, {0, 0, 0, 0}, "empty");
  auto view = t.create_view();
  ASSERT_TRUE(view);
  resources->set_display_texture(t, *view, 0, 0);
  EXPECT_EQ(resources->display_size(), (std::array<std::uint32_t, 2>{1, 1}));
}

TEST_F(FlareViewGpuTest, RawAndGammaPathsOverThePlate) {
  show_flare({0.25f, 0.5f, 1.0f, 1.0f});
  ASSERT_EQ(resources->upload_host_format_texture(host_clip(8, 8, {0.5f, 0.0f, 0.0f, 1.0f})),
            std::nullopt);
  struct Case {
    const char* what;
    DisplayTransform transform;
    std::uint8_t blend, plate;
    float mix;
    std::array<float, 3> expected;  // linear, before the display gamma
  };
  const Case cases[] = {
      {"flare only, raw", DisplayTransform::Raw, 0, 0, 0.5f, {0.25f, 0.5f, 1.0f}},
      {"plate switch off", DisplayTransform::Raw, 1, 0, 0.5f, {0.25f, 0.5f, 1.0f}},
      {"plate", DisplayTransform::Raw, 1, 1, 0.5f, {0.5f, 0.0f, 0.0f}},
      {"mix", DisplayTransform::Raw, 2, 1, 0.5f, {0.375f, 0.25f, 0.5f}},
      {"mix beyond 1 is 1", DisplayTransform::Raw, 2, 1, 2.0f, {0.25f, 0.5f, 1.0f}},
      {"add", DisplayTransform::Raw, 3, 1, 0.5f, {0.625f, 0.25f, 0.5f}},
      {"gamma 2.2", DisplayTransform::Gamma22, 0, 0, 0.5f, {0.25f, 0.5f, 1.0f}},
      {"gamma 2.6", DisplayTransform::Gamma26, 3, 1, -1.0f, {0.5f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FlareViewCallback cb = view_callback(c.transform);
    cb.format_blend = c.blend;
    cb.plate = c.plate;
    cb.format_mix = c.mix;
    const auto rgba = render(cb);
    ASSERT_EQ(rgba.size(), std::size_t(kW) * kH * 4);
    EXPECT_EQ(resources->last_source(), FlareImageSource::Display);
    const float g = display_gamma(c.transform);
    const Rgba8 centre = pixel(rgba, kW / 2, kH / 2);
    for (int i = 0; i < 3; ++i) {
      const float v = g > 0 ? std::pow(c.expected[i], 1.0f / g) : c.expected[i];
      EXPECT_NEAR(centre[i], byte_of(v), 2) << "channel " << i;
    }
    EXPECT_EQ(centre[3], 255);
    // The corner lies outside the image: one of the checkerboard's two colours.
    const Rgba8 corner = pixel(rgba, 1, 1);
    EXPECT_TRUE(corner == (Rgba8{42, 42, 44, 255}) || corner == (Rgba8{53, 53, 55, 255}))
        << corner[0] << " " << corner[1] << " " << corner[2];
    if (std::string(c.what) == "mix") write_png("flare_view_mix.png", rgba, kW, kH);
  }
}

TEST_F(FlareViewGpuTest, AfterTheWarmUpTheViewShowsThePlaceholderAndDrawsAsAFreshOne) {
  auto made = FlareViewResources::create(device, gpu::TextureFormat::Rgba8Unorm);
  ASSERT_TRUE(made) << made.error();
  std::shared_ptr<FlareViewResources> fresh = *made;
  ASSERT_TRUE(resources->warm_up());
  // The placeholder, and no image yet: the first frame makes its own at the view's size.
  EXPECT_FALSE(resources->has_display_texture());
  EXPECT_EQ(resources->last_source(), FlareImageSource::Placeholder);
  EXPECT_FALSE(resources->image_texture());

  FlareViewCallback cb = view_callback(DisplayTransform::Gamma22);
  const auto warm_placeholder = render(cb);
  std::swap(resources, fresh);
  resources->show_placeholder();
  const auto fresh_placeholder = render(cb);
  EXPECT_EQ(warm_placeholder, fresh_placeholder);

  // A preview then shows as it does in a view that never warmed up.
  const std::array<float, 4> colour{0.25f, 0.5f, 1.0f, 1.0f};
  show_flare(colour);
  const auto fresh_preview = render(cb);
  std::swap(resources, fresh);
  show_flare(colour);
  const auto warm_preview = render(cb);
  ASSERT_EQ(warm_preview.size(), std::size_t(kW) * kH * 4);
  EXPECT_EQ(warm_preview, fresh_preview);
  EXPECT_NE(warm_preview, warm_placeholder);  // the preview is in the picture
  write_png("flare_view_after_warm_up.png", warm_preview, kW, kH);
}

TEST_F(FlareViewGpuTest, TheImageIsPaintedAgainOnlyWhenSomethingItShowsChanged) {
  show_flare({0.25f, 0.5f, 1.0f, 1.0f});
  const FlareViewCallback base = view_callback(DisplayTransform::Gamma22);
  // Paints `cb` at the view's size (or `w` x `h`) and says whether it drew.
  const auto painted = [&](const FlareViewCallback& cb, std::uint32_t w = kW,
                           std::uint32_t h = kH) {
    device.set_tracing(true);
    auto image = resources->render_to_image(cb, w, h);
    EXPECT_TRUE(image) << (image ? "" : image.error());
    int passes = 0;
    for (const auto& e : device.take_trace()) passes += e.kind == gpu::TraceKind::BeginRenderPass;
    device.set_tracing(false);
    return passes > 0;
  };
  ASSERT_TRUE(painted(base));
  EXPECT_FALSE(painted(base));  // nothing changed: the same image
  struct Case {
    const char* what;
    std::function<bool()> step;  // makes the change and paints
    bool paints;
  };
  std::uint64_t generation = 0;
  const Case cases[] = {
      {"the same again", [&] { return painted(base); }, false},
      {"panned",
       [&] {
         FlareViewCallback cb = base;
         cb.pan[0] += 0.5f;
         return painted(cb);
       },
       true},
      {"back to where it was", [&] { return painted(base); }, true},
      {"another size", [&] { return painted(base, kW + 1, kH); }, true},
      {"the view's size again", [&] { return painted(base); }, true},
      {"a new engine result",
       [&] {
         resources->display_content(++generation);
         return painted(base);
       },
       true},
      {"no result since",
       [&] {
         resources->display_content(generation);
         return painted(base);
       },
       false},
      {"another display texture",
       [&] {
         show_flare({1.0f, 0.0f, 0.0f, 1.0f});
         return painted(base);
       },
       true},
      {"a host plate",
       [&] {
         EXPECT_EQ(resources->upload_host_format_texture(host_clip(4, 4, {0.5f, 0, 0, 1})),
                   std::nullopt);
         return painted(base);
       },
       true},
      {"the placeholder",
       [&] {
         resources->show_placeholder();
         return painted(base);
       },
       true},
      {"the colour program's context was taken",
       [&] {
         (void)resources->ocio_context();
         return painted(base);
       },
       true},
      {"the OpenColorIO transform, twice",
       [&] {
         FlareViewCallback cb = base;
         cb.display_transform = DisplayTransform::Ocio;
         return painted(cb) && painted(cb);
       },
       true},
      {"settled once more", [&] { return painted(base) && !painted(base); }, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.step(), c.paints) << c.what;
  // What the kept image shows is what a fresh paint shows.
  const auto kept = read_rgba8(device, resources->image_texture());
  resources->display_content(++generation);
  EXPECT_EQ(render(base), kept);
}

TEST_F(FlareViewGpuTest, PanAndZoomMoveTheImage) {
  show_flare({1.0f, 1.0f, 1.0f, 1.0f});
  FlareViewCallback cb = view_callback(DisplayTransform::Raw);
  // Panning right by the image's width puts the image's centre out of the view's centre.
  cb.pan = {cb.image_size[0], 0};
  auto rgba = render(cb);
  EXPECT_NE(pixel(rgba, kW / 2, kH / 2), (Rgba8{255, 255, 255, 255}));
  // Zoomed far in, the whole view is inside the image.
  cb = view_callback(DisplayTransform::Raw);
  cb.half_extent = {0.5f, 0.375f};
  rgba = render(cb);
  EXPECT_EQ(pixel(rgba, 0, 0), (Rgba8{255, 255, 255, 255}));
  EXPECT_EQ(pixel(rgba, kW - 1, kH - 1), (Rgba8{255, 255, 255, 255}));
}

TEST_F(FlareViewGpuTest, OcioWithoutAProgramOrADisplayTextureFallsBackToTheRawPath) {
  // Only the placeholder, and no program: the raw path, with gamma 0.
  resources->show_placeholder();
  FlareViewCallback cb = view_callback(DisplayTransform::Ocio);
  const auto rgba = render(cb);
  EXPECT_EQ(resources->last_source(), FlareImageSource::Placeholder);
  EXPECT_EQ(pixel(rgba, kW / 2, kH / 2), (Rgba8{0, 0, 0, 255}));
}

class OcioFlareViewTest : public FlareViewGpuTest {
 protected:
  void SetUp() override {
    FlareViewGpuTest::SetUp();
    if (!device) return;
    std::filesystem::remove_all(dir);
    env = [this](std::string_view name) -> std::optional<std::string> {
      if (name == "ZELVIK_APP_DIR") return dir.string();
      return std::nullopt;
    };
  }
  void TearDown() override {
    FlareViewGpuTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  // One folder per test process: the test run starts the tests of this fixture side by side.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("zelvik_flare_view_gpu_test_" + std::to_string(::getpid()));
  core::EnvLookup env;
};

TEST_F(OcioFlareViewTest, TheOcioPassesRunWhenTheViewerUsesThem) {
  colour::OcioDisplayContext context = resources->ocio_context();
  colour::OcioViewState state;
  std::optional<colour::OcioConfigInfo> config;
  FlareViewCallback cb = view_callback(DisplayTransform::Ocio);

  // OCIO chosen before any preview arrived: the placeholder on the raw path.
  resources->show_placeholder();
  ASSERT_TRUE(colour::load_ocio_config(state, config, context, kConfig, env))
      << state.ocio_error.value_or("");
  render(cb);
  EXPECT_EQ(resources->last_source(), FlareImageSource::Placeholder);

  show_flare({0.25f, 0.5f, 1.0f, 1.0f});
  const auto standard = render(cb);
  EXPECT_EQ(resources->last_source(), FlareImageSource::OcioOutput);
  write_png("flare_view_ocio_standard.png", standard, kW, kH);

  // The raw view passes the linear composite through, so it shows what the raw path shows.
  state.ocio_view = "Raw";
  ASSERT_TRUE(colour::refresh_ocio(state, context)) << state.ocio_error.value_or("");
  const auto raw_view = render(cb);
  EXPECT_EQ(resources->last_source(), FlareImageSource::OcioOutput);
  const auto raw_path = render(view_callback(DisplayTransform::Raw));
  EXPECT_EQ(resources->last_source(), FlareImageSource::Display);
  for (const auto& [x, y] :
       {std::pair{kW / 2, kH / 2}, std::pair{1u, 1u}, std::pair{kW / 4 + 1, kH / 4 + 1}}) {
    const Rgba8 a = pixel(raw_view, x, y), b = pixel(raw_path, x, y);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], 1) << x << "," << y << " channel " << i;
  }
  // The standard view's curve changes the image.
  const Rgba8 s = pixel(standard, kW / 2, kH / 2), r = pixel(raw_view, kW / 2, kH / 2);
  EXPECT_GT(std::abs(s[0] - r[0]) + std::abs(s[1] - r[1]) + std::abs(s[2] - r[2]), 20);

  // Dropping the program falls back to the raw path.
  colour::clear_ocio_program(context);
  render(cb);
  EXPECT_EQ(resources->last_source(), FlareImageSource::Display);
  std::filesystem::remove_all(dir);
}

// The panel over a session with the software device: configurations loaded through the
// scripted file dialog, the texts of the OCIO window, and the plate of a host session.
class OcioWindowTest : public OcioFlareViewTest {
 protected:
  void open(std::optional<HostInputs> host = std::nullopt) {
    EditorSessionInputs inputs;
    inputs.origin = OriginFile{};
    inputs.host_inputs = std::move(host);
    inputs.engine_body = answer_everything;
    inputs.device = device;
    session = std::make_unique<EditorSession>(std::move(inputs), Instant{});
    session->gpu_view = GpuViewState::Ready;
    frame.settle(draw);
    frame.settle(draw);
  }
  bool choose(std::string_view combo, std::string_view entry) {
    if (!frame.click(combo, draw)) return false;
    frame.step(draw);
    frame.step(draw);
    if (!frame.click(entry, draw)) return false;
    frame.step(draw);  // the frame of the pick still drew the list
    return true;
  }
  bool shown(std::string_view text) const { return frame.probe().find(text) != nullptr; }

  ui::HeadlessFrame frame{ImVec2(1000, 700)};
  dialogs::ScriptedFileDialog dialog;
  std::unique_ptr<EditorSession> session;
  std::function<void(ui::Toolkit&)> draw = [this](ui::Toolkit& toolkit) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1000, 500));
    ImGui::Begin("flare_view_host", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    draw_editor_flare_view(toolkit, *session, {env, &dialog});
    ImGui::End();
  };
};

TEST_F(OcioWindowTest, LoadingAConfigurationAndFailingToLoadAnother) {
  open();
  FlareViewPanel& panel = flare_view_panel(*session);
  ASSERT_TRUE(panel.gpu) << panel.gpu_error.value_or("");
  ASSERT_TRUE(choose("##display_transform", "OCIO..."));
  ASSERT_TRUE(shown("No OCIO config loaded"));
  EXPECT_EQ(panel.ocio.display_transform, DisplayTransform::Gamma22);

  dialog.push_answer(std::optional<std::filesystem::path>(kConfig));
  ASSERT_TRUE(frame.click("Load config...", draw));
  ASSERT_EQ(dialog.requests().size(), 1u);
  EXPECT_EQ(dialog.requests()[0].filter,
            (dialogs::FileDialogFilter{"OpenColorIO config", {"*.ocio"}}));
  frame.settle(draw);
  EXPECT_TRUE(shown(kConfig.string()));
  EXPECT_TRUE(shown("Active in viewer"));
  EXPECT_EQ(panel.ocio.display_transform, DisplayTransform::Ocio);
  EXPECT_EQ(session->colour.display_transform, DisplayTransform::Ocio);
  EXPECT_EQ(load_gui_session(env).ocio.display_transform, DisplayTransform::Ocio);
  EXPECT_TRUE(shown("##ocio_source"));
  EXPECT_TRUE(shown("##ocio_view"));

  ASSERT_TRUE(choose("##display_transform", "Gamma 2.4"));
  EXPECT_TRUE(shown("Ready, but viewer is using Gamma 2.4"));
  EXPECT_EQ(load_gui_session(env).ocio.display_transform, DisplayTransform::Gamma24);

  // Another view of the same configuration: rebuilt, saved, and shown at once.
  ASSERT_TRUE(choose("##ocio_view", "Curve"));
  EXPECT_EQ(panel.ocio.ocio_view, "Curve");
  EXPECT_EQ(panel.ocio.display_transform, DisplayTransform::Ocio);
  EXPECT_EQ(load_gui_session(env).ocio.view, "Curve");

  const std::filesystem::path missing = dir / "missing.ocio";
  dialog.push_answer(std::optional<std::filesystem::path>(missing));
  ASSERT_TRUE(frame.click("Load config...", draw));
  frame.settle(draw);
  ASSERT_TRUE(panel.ocio.ocio_error);
  const std::string& error = *panel.ocio.ocio_error;
  EXPECT_TRUE(error.starts_with("Failed to load OCIO config '" + missing.string() + "': "))
      << error;
  EXPECT_TRUE(error.ends_with(". Continuing with '" + kConfig.string() + "'.")) << error;
  EXPECT_TRUE(shown(error));
  EXPECT_EQ(panel.ocio.ocio_config_path, kConfig.string());
  EXPECT_EQ(panel.ocio.ocio_view, "Curve");
  EXPECT_EQ(panel.ocio.display_transform, DisplayTransform::Ocio);

  // A dismissed dialog changes nothing.
  ASSERT_TRUE(frame.click("Load config...", draw));
  EXPECT_EQ(panel.ocio.ocio_config_path, kConfig.string());
  std::filesystem::remove_all(dir);
}

TEST_F(OcioWindowTest, ABrokenPlateIsReportedAndItsSwitchCleared) {
  HostInputs host;
  host.session_id = 3;
  host.format_texture = host_clip(4, 2, {0.2f, 0.2f, 0.2f, 1.0f}, -1);
  host.openfx.display_format_texture = true;
  host.openfx.inherit_format_resolution = true;
  open(host);
  FlareViewPanel& panel = flare_view_panel(*session);
  ASSERT_TRUE(panel.gpu);
  EXPECT_EQ(panel.format_warning, "format texture has 31 floats, expected 32");
  EXPECT_FALSE(panel.gpu->has_format_texture());
  EXPECT_FALSE(session->host_inputs->openfx.display_format_texture);
  // The plate still sets the image's shape and the preview's size.
  EXPECT_FLOAT_EQ(panel.view.image_width / panel.view.image_height, 2.0f);
  EXPECT_EQ(session->scheduler.view_render_size, (std::array<std::uint32_t, 2>{4, 2}));

  // The OpenFX window asks for the plate again once the host's clip is whole.
  session->host_inputs->format_texture = host_clip(4, 2, {0.2f, 0.2f, 0.2f, 1.0f});
  reupload_host_plate(*session);
  frame.step(draw);
  EXPECT_EQ(panel.format_warning, std::nullopt);
  EXPECT_TRUE(panel.gpu->has_format_texture());
}

TEST_F(OcioWindowTest, TheViewTakesTheResourcesItsPreparationThreadBuilt) {
  // Built off the GUI thread, as the session's preparation thread does.
  auto prepared = std::make_shared<PreparedFlareView>();
  std::thread([&] { prepare_flare_view_resources(*prepared, device); }).join();
  ASSERT_TRUE(prepared->resources) << prepared->error.value_or("");
  const FlareViewResources* built = prepared->resources.get();
  EditorSessionInputs inputs;
  inputs.origin = OriginFile{};
  inputs.engine_body = answer_everything;
  inputs.device = device;
  session = std::make_unique<EditorSession>(std::move(inputs), Instant{});
  session->prepared_flare_view = prepared;
  session->gpu_view = GpuViewState::Ready;
  frame.settle(draw);
  FlareViewPanel& panel = flare_view_panel(*session);
  EXPECT_EQ(panel.gpu.get(), built);  // the very resources, not a second build
  EXPECT_FALSE(panel.gpu->target_is_srgb());
  EXPECT_FALSE(panel.gpu->has_display_texture());  // the placeholder until a preview comes

  // A preparation that failed is the views' failure, shown in the header.
  auto failed = std::make_shared<PreparedFlareView>();
  failed->error = "no pipeline today";
  EditorSessionInputs again;
  again.origin = OriginFile{};
  again.engine_body = answer_everything;
  again.device = device;
  session = std::make_unique<EditorSession>(std::move(again), Instant{});
  session->prepared_flare_view = failed;
  session->gpu_view = GpuViewState::Ready;
  frame.settle(draw);
  EXPECT_FALSE(flare_view_panel(*session).gpu);
  EXPECT_EQ(session->gpu_view, GpuViewState::Failed);
  EXPECT_EQ(session->gpu_view_error, "flare view: no pipeline today");
}

TEST_F(OcioWindowTest, TheOcioVariableConfiguresTheSessionAndItsSavedChoicesApply) {
  OcioSessionSettings saved;
  saved.display_transform = DisplayTransform::Ocio;
  saved.view = "Curve";
  saved.display = "No such display";
  const ViewerColourState colour = ocio_colour_management(kConfig.string(), saved);
  EXPECT_TRUE(colour.configured);
  EXPECT_EQ(colour.display, "sRGB");
  EXPECT_EQ(colour.view, "Curve");
  // A saved OCIO transform starts the session at gamma 2.2; the artist picks OCIO again.
  EXPECT_EQ(colour.display_transform, DisplayTransform::Gamma22);

  // A path the bridge refuses, the empty one included, leaves its own text as the viewer's error.
  for (const std::string& path : {(dir / "nothing.ocio").string(), std::string()}) {
    const ViewerColourState broken = ocio_colour_management(path, saved);
    EXPECT_FALSE(broken.configured) << path;
    ASSERT_TRUE(broken.error_text) << path;
    EXPECT_TRUE(broken.error_text->starts_with("OCIO bridge failed with code "))
        << *broken.error_text;
    EXPECT_EQ(broken.display_transform, DisplayTransform::Gamma22);
  }
  // Only an unset variable means no configuration and no error.
  const ViewerColourState unset = ocio_colour_management(std::nullopt, saved);
  EXPECT_FALSE(unset.configured);
  EXPECT_FALSE(unset.error_text);
}

}  // namespace
}  // namespace zelvik::gui::flare_view
