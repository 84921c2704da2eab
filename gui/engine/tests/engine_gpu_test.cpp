// The engine thread on the software driver, driven through its real channels with small renders
// of the built-in lens. One engine serves every test (its pipelines take a while to build).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <png.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/frame_renderer.hpp"
#include "core/render/readback.hpp"
#include "core/sim/mesh/band_split.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "core/sim/tracer/band_weights.hpp"
#include "gui/engine/engine.hpp"
#include "platform/gpu/instance.hpp"

namespace zelvik::gui {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kWidth = 64;
constexpr std::uint32_t kHeight = 36;

// The built-in preset, Standard renderer, a few ghosts at low quality.
core::RenderPreset small_preset() {
  const auto container = assets::builtin_preset_container();
  auto loaded =
      core::read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  EXPECT_TRUE(loaded);
  core::RenderPreset p;
  if (loaded) p = {loaded->lens_system, loaded->render_settings, loaded->ghost_setups};
  p.render_settings.rendering.engine = core::RenderEngine::Standard;
  p.render_settings.rendering.standard.quality = 10;
  p.render_settings.starburst.fft_size = 64;
  p.render_settings.light.strength = 1.0f;
  p.render_settings.sensor_window.format_width_px = kWidth;
  p.render_settings.sensor_window.format_height_px = kHeight;
  p.ghost_setups.lens_ghost_render_count = 12;
  return p;
}

// A request for the rays of the preset's fourth listed ghost, in RGB.
SelectedGhostVizRequest rays_of_a_listed_ghost(const core::RenderPreset& preset) {
  return {core::GhostKind::Lens,
          preset.ghost_setups.lens_ghosts.at(3).path_id,
          RayVizSpectrum::Rgb,
          650,
          true,
          false};
}

WorkerTask task_for(const core::RenderPreset& preset, EngineJob job) {
  WorkerTask t;
  t.elements = preset.lens_system.elements;
  t.label = preset.lens_system.label;
  t.set_ghost_setups(preset.ghost_setups);
  t.render_settings = preset.render_settings;
  const auto& standard = preset.render_settings.rendering.standard;
  t.pixel_budget = core::gpu_preview_trace_budget(standard.quality);
  t.ghost_batch_size = standard.ghost_batch_size;
  t.spectral_interpolation_steps = standard.spectral_interpolation_steps;
  t.additional_refinement = standard.additional_refinement;
  t.job = std::move(job);
  t.render_width = preset.render_settings.sensor_window.format_width_px;
  t.render_height = preset.render_settings.sensor_window.format_height_px;
  return t;
}

jobs::RenderPreview settled(PreviewUpdate update = PreviewUpdate::Retrace) {
  return {update, PreviewIntent::FinalSettle};
}

class EngineTest : public ::testing::Test {
 protected:
  // A device on the first adapter, with the renderer's limits.
  static void make_device(const char* name, gpu::Device& device, gpu::AdapterInfo* info = nullptr) {
    auto instance = gpu::Instance::create();
    ASSERT_TRUE(instance) << instance.error().message;
    const auto adapters = instance->enumerate_adapters();
    ASSERT_FALSE(adapters.empty());
    auto made = adapters.front().request_device(
        {name, core::render_device_limits(adapters.front().limits())});
    ASSERT_TRUE(made) << made.error().message;
    device = std::move(*made);
    if (info) *info = adapters.front().info();
  }
  static void SetUpTestSuite() {
    make_device("engine_test_device", device_, &adapter_info_);
    if (::testing::Test::HasFatalFailure()) return;
    queue_ = device_.queue();
    // The frame the render worker makes of the same preset, on the same device.
    renderer_ = std::make_unique<core::FrameRenderer>(device_, queue_);
    auto [job_tx, job_rx] = make_channel<WorkerTask>(1);
    auto [result_tx, result_rx] = make_channel<EngineResult>(1);
    jobs_ = std::move(job_tx);
    results_ = std::move(result_rx);
    counters_ = std::make_shared<EngineCounters>();
    thread_ = std::jthread([device = device_, queue = queue_, rx = std::move(job_rx),
                            tx = std::move(result_tx), counters = counters_]() mutable {
      engine_worker_loop(device, queue, std::move(rx), std::move(tx), counters);
    });
  }
  static void TearDownTestSuite() {
    jobs_.close();
    results_.close();
    thread_.join();
    renderer_.reset();
  }

  static std::uint64_t send(WorkerTask task) {
    task.task_id = ++next_id_;
    EXPECT_TRUE(jobs_.send(std::move(task)));
    return next_id_;
  }
  static EngineResult receive() {
    auto r = results_.receive();
    EXPECT_TRUE(r);
    return r ? std::move(*r) : EngineResult{results::Failed{}};
  }
  // Results up to and including the task's final one.
  static std::vector<EngineResult> answers(std::uint64_t id) {
    std::vector<EngineResult> out;
    for (;;) {
      out.push_back(receive());
      if (result_task_id(out.back()) == id && result_is_final(out.back())) {
        // A Standard settled retrace adds its pick geometry.
        const auto* p = std::get_if<results::Preview>(&out.back());
        if (!(p && p->pick_geometry_pending && p->complete && last_was_settled_retrace_))
          return out;
        last_was_settled_retrace_ = false;
      }
    }
  }
  static core::RgbHalfImage read(const PreviewTexture& t) {
    gpu::CommandEncoder encoder = device_.create_command_encoder({"test_readback"});
    auto image = core::read_back_texture(device_, queue_, encoder, t.texture, t.width, t.height,
                                         core::ReadbackUse::Raw);
    EXPECT_TRUE(image) << (image ? "" : image.error());
    return image ? *image : core::RgbHalfImage{};
  }
  static void save(const std::string& name, const std::vector<float>& rgb, std::uint32_t w,
                   std::uint32_t h, float exposure) {
    std::vector<float> rgba;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      for (int c = 0; c < 3; ++c)
        rgba.push_back(std::pow(std::max(rgb[i + c] * exposure, 0.0f), 1 / 2.2f));
      rgba.push_back(1.0f);
    }
    const auto path = std::filesystem::path(ZELVIK_TEST_OUTPUT_DIR) / name;
    std::vector<png_byte> bytes(rgba.size());
    for (std::size_t i = 0; i < rgba.size(); ++i) {
      bytes[i] = static_cast<png_byte>(std::lround(std::clamp(rgba[i], 0.0f, 1.0f) * 255.0f));
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = w;
    image.height = h;
    image.format = PNG_FORMAT_RGBA;
    EXPECT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, bytes.data(), 0, nullptr)) << path;
  }

  static inline std::unique_ptr<core::FrameRenderer> renderer_;
  static inline gpu::Device device_;
  static inline gpu::AdapterInfo adapter_info_;
  static inline gpu::Queue queue_;
  static inline Sender<WorkerTask> jobs_;
  static inline Receiver<EngineResult> results_;
  static inline std::shared_ptr<EngineCounters> counters_;
  static inline std::jthread thread_;
  static inline std::uint64_t next_id_ = 0;
  static inline bool last_was_settled_retrace_ = false;
};

std::vector<float> widen(const core::RgbHalfImage& image) {
  std::vector<float> out;
  out.reserve(image.pixels.size());
  for (auto h : image.pixels) out.push_back(core::half_to_float(h));
  return out;
}

// For failure messages: the variant, and a failure's texts.
std::string describe(const std::vector<EngineResult>& results) {
  std::string out;
  for (const auto& r : results) {
    out += std::to_string(r.index());
    if (const auto* f = std::get_if<results::Failed>(&r))
      out += " (" + f->problem.title + ": " + f->problem.message + ")";
    out += "; ";
  }
  return out;
}

double sum(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += x;
  return s;
}

TEST_F(EngineTest, SettledStandardPreviewMatchesTheWorkersImage) {
  core::RenderPreset preset = small_preset();
  preset.render_settings.light_type = core::LightType::ScreenSpaceLight;
  preset.render_settings.screen_light.x = 0.4f;
  preset.render_settings.screen_light.y = 0.35f;
  // A render request counts y from the top, as the renderer does; the editor's document from
  // the bottom.
  core::RenderPreset editor = preset;
  editor.render_settings.screen_light.y = 1.0f - preset.render_settings.screen_light.y;

  last_was_settled_retrace_ = true;
  const auto id = send(task_for(editor, settled()));
  const auto results = answers(id);
  ASSERT_EQ(results.size(), 2u) << describe(results);
  const auto& preview = std::get<results::Preview>(results[0]);
  EXPECT_EQ(preview.complete, 1u);
  EXPECT_TRUE(preview.pick_geometry_pending);
  ASSERT_TRUE(preview.output);
  EXPECT_EQ(preview.output->width, kWidth);
  const auto& pick = std::get<results::GhostPickGeometry>(results[1]);
  EXPECT_FALSE(pick.pick_geometry.empty());
  const std::vector<float> ours = widen(read(*preview.output));

  // The worker's road, with the preset as a render request carries it.
  const core::RenderPreset& request_preset = preset;
  auto ghosts = renderer_->set_preset(request_preset, false);
  ASSERT_TRUE(ghosts) << ghosts.error();
  ASSERT_TRUE(renderer_->set_textures(std::nullopt, std::nullopt, std::nullopt));
  core::FrameRequest request;
  request.engine = request_preset.render_settings.rendering.engine;
  request.ghosts = &*ghosts;
  request.lens_system = &request_preset.lens_system;
  request.width = kWidth;
  request.height = kHeight;
  auto frame = renderer_->render_frame(request);
  ASSERT_TRUE(frame) << frame.error().message;
  const std::vector<float> theirs = widen(*frame);
  save("engine_preview.png", ours, kWidth, kHeight, 4.0f);
  save("worker_image.png", theirs, kWidth, kHeight, 4.0f);
  ASSERT_GT(sum(ours), 1.0);  // a black frame proves nothing
  int off = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const double tolerance = 3.0 * std::ldexp(std::fabs(theirs[i]), -10) + 1e-4;
    if (std::fabs(ours[i] - theirs[i]) > tolerance && off++ < 5) {
      ADD_FAILURE() << "value " << i << ": " << ours[i] << " vs " << theirs[i];
    }
  }
}

// An engine on a device of its own hands the viewer copies on the window's device: the same
// image the shared engine shows, in two textures taken in turn.
TEST_F(EngineTest, AnEngineOnItsOwnDeviceShowsItsImagesOnTheWindowsDevice) {
  core::RenderPreset preset = small_preset();
  preset.render_settings.rendering.engine = core::RenderEngine::Legacy;
  // A size no other test uses: the shared engine resizes, so its result carries its target.
  constexpr std::uint32_t w = 70, h = 40;
  preset.render_settings.sensor_window.format_width_px = w;
  preset.render_settings.sensor_window.format_height_px = h;
  const auto shared_id = send(task_for(preset, settled()));
  const auto shared = answers(shared_id);
  ASSERT_EQ(shared.size(), 1u) << describe(shared);
  const std::vector<float> expected = widen(read(*std::get<results::Preview>(shared[0]).output));
  ASSERT_GT(sum(expected), 1.0);

  auto [job_tx, job_rx] = make_channel<WorkerTask>(1);
  auto [result_tx, result_rx] = make_channel<EngineResult>(1);
  auto counters = std::make_shared<EngineCounters>();
  std::atomic<int> made{0};
  std::atomic<int> factory_nice{-100};
  const int test_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  EngineDeviceFactory factory = [&]() -> std::expected<gpu::Device, std::string> {
    factory_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    const auto descriptor = [](const gpu::Adapter& a) {
      return gpu::DeviceDescriptor{"engine_test_own_device",
                                   core::render_device_limits(a.limits())};
    };
    // A name no adapter has is refused with it.
    gpu::AdapterInfo unknown = adapter_info_;
    unknown.name += " (not installed)";
    const auto refused = device_on_own_instance(unknown, descriptor);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_NE(refused.error().find(unknown.name), std::string::npos);
    }
    auto device = device_on_own_instance(adapter_info_, descriptor);
    if (!device) return device;
    ++made;
    return device;
  };
  std::jthread own([device = device_, queue = queue_, rx = std::move(job_rx),
                    tx = std::move(result_tx), counters, factory]() mutable {
    engine_worker_loop(device, queue, std::move(rx), std::move(tx), counters, factory);
  });
  std::vector<PreviewTexture> shown;
  for (PreviewUpdate update : {PreviewUpdate::Retrace, PreviewUpdate::Redraw}) {
    WorkerTask task = task_for(preset, settled(update));
    task.task_id = ++next_id_;
    ASSERT_TRUE(job_tx.send(std::move(task)));
    auto r = result_rx.receive();
    ASSERT_TRUE(r);
    const auto* preview = std::get_if<results::Preview>(&*r);
    ASSERT_TRUE(preview) << describe({*r});
    ASSERT_TRUE(preview->output);
    EXPECT_TRUE(preview->image_rendered);
    shown.push_back(*preview->output);
  }
  job_tx.close();
  result_rx.close();
  own.join();
  EXPECT_EQ(made.load(), 1);
  // The engine's device, and so its driver's threads, were made below the window's priority.
  const char* setting = std::getenv("ZELVIK_EDITOR_ENGINE_NICE");
  EXPECT_EQ(factory_nice.load(),
            std::min(test_nice + engine_nice_from(setting).value_or(kEngineNice), 19));
  EXPECT_EQ(counters->display_copies.load(), 2u);
  EXPECT_EQ(counters->stage.load(), EngineStage::Idle);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_NE(shown[0].view, shown[1].view);  // the viewer never samples the texture being written
  for (const PreviewTexture& t : shown) {
    EXPECT_EQ(t.width, w);
    EXPECT_EQ(t.height, h);
    const std::vector<float> copy = widen(read(t));
    ASSERT_EQ(copy.size(), expected.size());
    int off = 0;
    for (std::size_t i = 0; i < copy.size(); ++i) {
      if (copy[i] != expected[i] && off++ < 5)
        ADD_FAILURE() << "value " << i << ": " << copy[i] << " vs " << expected[i];
    }
  }
}

// The copies for the window: each image lands whole in a texture other than the one shown, and
// a quick preview's size alternating with the settled one's reuses their textures once each
// size has one.
TEST_F(EngineTest, DisplayCopiesReuseTexturesOfEachSizeAndNeverWriteTheShownOne) {
  // A device of its own: the suite's device also makes textures on the engine's thread, and the
  // count below must be the copies' alone.
  gpu::Device device;
  ASSERT_NO_FATAL_FAILURE(make_device("display_copies_test_device", device));
  gpu::Queue queue = device.queue();
  struct Size {
    std::uint32_t w, h;
  };
  constexpr Size kQuick{48, 20}, kSettled{70, 40};
  const Size order[] = {kQuick, kSettled, kSettled, kSettled, kQuick, kSettled, kSettled, kQuick};
  const auto source_of = [&](Size s) {
    auto t = device.create_texture({"display_copy_source",
                                    {s.w, s.h, 1},
                                    1,
                                    1,
                                    gpu::TextureDimension::D2,
                                    gpu::TextureFormat::Rgba16Float,
                                    gpu::TextureUsage::CopySrc | gpu::TextureUsage::CopyDst |
                                        gpu::TextureUsage::TextureBinding});
    EXPECT_TRUE(t);
    return t ? *t : gpu::Texture{};
  };
  gpu::Texture quick = source_of(kQuick), settled = source_of(kSettled);
  DisplayCopies copies(device, DisplayDevice{device, queue});
  std::optional<gpu::TextureView> shown;
  // Textures the copies made once each size had one (reading an image back makes its own).
  std::uint64_t made_after_warm_up = 0;
  for (std::size_t k = 0; k < std::size(order); ++k) {
    const Size s = order[k];
    gpu::Texture& source = s.w == kQuick.w ? quick : settled;
    const std::uint16_t value = core::float_to_half(1.0f + 0.125f * float(k));
    const std::vector<std::uint16_t> texels(std::size_t{s.w} * s.h * 4, value);
    queue.write_texture({source}, std::as_bytes(std::span(texels)), {}, {s.w, s.h, 1});
    const std::uint64_t before = device.object_counters().textures;
    auto copy = copies.publish(source, s.w, s.h);
    ASSERT_TRUE(copy) << copy.error();
    if (k > 2) made_after_warm_up += device.object_counters().textures - before;
    EXPECT_EQ(copy->width, s.w);
    EXPECT_EQ(copy->height, s.h);
    EXPECT_FALSE(shown && *shown == copy->view) << "image " << k << " went into the shown texture";
    gpu::CommandEncoder encoder = device.create_command_encoder({"test_readback"});
    auto got = core::read_back_texture(device, queue, encoder, copy->texture, copy->width,
                                       copy->height, core::ReadbackUse::Raw);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->pixels.size(), std::size_t{s.w} * s.h * 3);
    EXPECT_TRUE(std::all_of(got->pixels.begin(), got->pixels.end(),
                            [&](std::uint16_t h) { return h == value; }))
        << "image " << k << " is not the one published";
    shown = copy->view;
  }
  EXPECT_EQ(made_after_warm_up, 0u) << "a texture of a size already held was made again";
}

TEST_F(EngineTest, ProgressivePreviewCompletesOverBatches) {
  core::RenderPreset preset = small_preset();
  WorkerTask task = task_for(
      preset, jobs::RenderPreview{PreviewUpdate::Retrace, PreviewIntent::ProgressiveInteractive});
  task.ghost_batch_size = 4;
  const auto id = send(std::move(task));
  const auto results = answers(id);
  ASSERT_GE(results.size(), 2u) << describe(results);
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& p = std::get<results::Preview>(results[i]);
    EXPECT_EQ(p.complete, i + 1 == results.size() ? 1u : 0u);
    EXPECT_TRUE(p.output);
    EXPECT_TRUE(p.pick_geometry_pending);
  }
  // All batches share one target; the last image holds the whole flare.
  EXPECT_GT(sum(widen(read(*std::get<results::Preview>(results.back()).output))), 1.0);
}

TEST_F(EngineTest, ANewerTaskPreemptsAProgressiveRenderAfterOneBatch) {
  core::RenderPreset preset = small_preset();
  WorkerTask long_task = task_for(
      preset, jobs::RenderPreview{PreviewUpdate::Retrace, PreviewIntent::ProgressiveInteractive});
  long_task.ghost_batch_size = 1;
  const auto first = send(std::move(long_task));
  const auto second =
      send(task_for(preset, jobs::RefreshGhosts{}));  // waits until the first is taken
  const auto a = receive();
  ASSERT_EQ(result_task_id(a), first);
  EXPECT_EQ(std::get<results::Preview>(a).complete, 0u);
  const auto b = receive();
  EXPECT_EQ(result_task_id(b), second);
  EXPECT_TRUE(std::holds_alternative<results::GhostsRefreshed>(b));
}

// The pick meshes a whole trace of the preset's expanded ghosts gives, on the fixture's renderer.
std::vector<GhostSelectionMesh> whole_trace_pick(core::FrameRenderer& renderer,
                                                 const core::RenderPreset& preset) {
  EXPECT_TRUE(renderer.set_scene(preset.lens_system.elements, preset.render_settings,
                                 core::ScreenLightOrigin::Bottom, false));
  auto expanded = renderer.expand_ghost_setups(preset.ghost_setups, std::nullopt,
                                               core::GhostVisibilityFilter::None);
  EXPECT_TRUE(expanded);
  if (!expanded) return {};
  core::GhostMeshBatch batch;
  EXPECT_TRUE(renderer.trace_ghosts(*expanded, batch));
  return build_ghost_pick_meshes(batch);
}

void expect_same_pick(const std::vector<GhostSelectionMesh>& got,
                      const std::vector<GhostSelectionMesh>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].path_id, want[i].path_id);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].iris_crossings, want[i].iris_crossings);
    ASSERT_EQ(got[i].triangles.size(), want[i].triangles.size());
    for (std::size_t t = 0; t < got[i].triangles.size(); ++t) {
      EXPECT_EQ(got[i].triangles[t].positions, want[i].triangles[t].positions) << t;
      EXPECT_EQ(got[i].triangles[t].flag, want[i].triangles[t].flag) << t;
    }
  }
}

// `pick` is the whole pick geometry `want`, with a draw summary for each ghost, named by `task`.
void expect_whole_pick(const EngineResult& pick, std::uint64_t task,
                       const std::vector<GhostSelectionMesh>& want) {
  ASSERT_EQ(result_task_id(pick), task) << describe({pick});
  const auto* geometry = std::get_if<results::GhostPickGeometry>(&pick);
  ASSERT_TRUE(geometry) << describe({pick});
  expect_same_pick(geometry->pick_geometry, want);
  EXPECT_EQ(geometry->draw_summaries.size(), want.size());
}

// A task that arrives while a settled Standard preview is about to trace its pick geometry goes
// first. A redraw keeps the scene: the pick follows its image, named by it. A retrace owes its
// own settled pick, so none follows its image; the next task's answer comes straight after.
TEST_F(EngineTest, ANewerTaskGoesBeforeTheSettledPreviewsPickTrace) {
  struct Case {
    const char* name;
    jobs::RenderPreview follow_up;
    bool pick_follows;
  };
  const Case cases[] = {
      {"settled redraw", settled(PreviewUpdate::Redraw), true},
      {"post-process", settled(PreviewUpdate::PostProcess), true},
      {"quick retrace", {PreviewUpdate::Retrace, PreviewIntent::ProgressiveInteractive}, false},
  };
  const core::RenderPreset preset = small_preset();
  const std::vector<GhostSelectionMesh> whole = whole_trace_pick(*renderer_, preset);
  ASSERT_FALSE(whole.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = send(task_for(preset, settled()));
    WorkerTask follow = task_for(preset, c.follow_up);
    follow.ghost_batch_size = 64;                 // the quick retrace in one image
    const auto second = send(std::move(follow));  // waits behind the first render
    const auto a = receive();
    ASSERT_EQ(result_task_id(a), first) << describe({a});
    const auto* settled_image = std::get_if<results::Preview>(&a);
    ASSERT_TRUE(settled_image);
    EXPECT_TRUE(settled_image->pick_geometry_pending);
    // The second task's image comes next, before any pick trace.
    std::vector<EngineResult> answers_of_second;
    for (;;) {
      answers_of_second.push_back(receive());
      const EngineResult& r = answers_of_second.back();
      ASSERT_EQ(result_task_id(r), second) << describe(answers_of_second);
      ASSERT_TRUE(std::holds_alternative<results::Preview>(r)) << describe(answers_of_second);
      if (result_is_final(r)) break;
    }
    // A ray request after it: its answer shows whether a pick came in between.
    const SelectedGhostVizRequest rays = rays_of_a_listed_ghost(preset);
    if (c.pick_follows) {
      expect_whole_pick(receive(), second, whole);
    }
    const auto third = send(task_for(preset, jobs::ComputeSelectedRayViz{rays}));
    const auto after = receive();
    EXPECT_EQ(result_task_id(after), third) << describe({after});
    EXPECT_TRUE(std::holds_alternative<results::SelectedRayViz>(after)) << describe({after});
  }
}

// Alone, the settled preview's pick is traced in slices; joined they are the whole trace.
TEST_F(EngineTest, TheSlicedPickTraceIsTheWholeTrace) {
  const core::RenderPreset preset = small_preset();
  const std::vector<GhostSelectionMesh> whole = whole_trace_pick(*renderer_, preset);
  ASSERT_GT(whole.size(), kPickTraceSlice);  // more than one slice
  last_was_settled_retrace_ = true;
  const auto results = answers(send(task_for(preset, settled())));
  ASSERT_EQ(results.size(), 2u) << describe(results);
  const auto& pick = std::get<results::GhostPickGeometry>(results[1]);
  expect_same_pick(pick.pick_geometry, whole);
}

// A task that comes while the pick geometry is being traced is answered first; the pick cut short
// is traced again and comes whole, named by that task.
TEST_F(EngineTest, APickTraceCutShortComesWholeAfterTheNewerTask) {
  core::RenderPreset preset = small_preset();
  preset.ghost_setups.lens_ghost_render_count = preset.ghost_setups.lens_ghosts.size();
  const std::vector<GhostSelectionMesh> whole = whole_trace_pick(*renderer_, preset);
  ASSERT_GT(whole.size(), kPickTraceSlice);
  const auto first = send(task_for(preset, settled()));
  const auto image = receive();
  ASSERT_EQ(result_task_id(image), first) << describe({image});
  ASSERT_TRUE(std::get<results::Preview>(image).pick_geometry_pending);
  // The engine is tracing the pick now.
  const SelectedGhostVizRequest rays = rays_of_a_listed_ghost(preset);
  const auto second = send(task_for(preset, jobs::ComputeSelectedRayViz{rays}));
  std::vector<EngineResult> got{receive()};
  // A pick that was done before the request came is the first task's.
  if (const auto* early = std::get_if<results::GhostPickGeometry>(&got.back())) {
    EXPECT_EQ(early->task_id, first);
    expect_same_pick(early->pick_geometry, whole);
    got.push_back(receive());
  }
  ASSERT_EQ(result_task_id(got.back()), second) << describe(got);
  ASSERT_TRUE(std::holds_alternative<results::SelectedRayViz>(got.back())) << describe(got);
  if (got.size() == 1) {
    expect_whole_pick(receive(), second, whole);
  }
}

TEST_F(EngineTest, ALensWithoutIrisFailsWithItsScope) {
  core::RenderPreset preset = small_preset();
  auto& elements = preset.lens_system.elements;
  std::erase_if(elements,
                [](const core::Element& e) { return std::holds_alternative<core::Iris>(e.kind); });
  const auto id = send(task_for(preset, settled()));
  const auto results = answers(id);
  ASSERT_EQ(results.size(), 1u);
  const auto& failed = std::get<results::Failed>(results[0]);
  EXPECT_EQ(failed.problem.scope, TraceInputScope::LensSystem);
  EXPECT_EQ(failed.problem.title, "Lens system is incomplete");
  EXPECT_EQ(failed.problem.message, "Add exactly one iris to render the flare preview.");
}

TEST_F(EngineTest, AStalePathIdAsksForARefreshAndARedrawDoesNot) {
  core::RenderPreset preset = small_preset();
  preset.ghost_setups.lens_ghosts.push_back({100000, core::GhostKind::Lens, std::nullopt});
  const auto id = send(task_for(preset, settled()));
  const auto results = answers(id);
  ASSERT_EQ(results.size(), 1u);
  const auto& refresh = std::get<results::GhostRefreshRequired>(results[0]);
  EXPECT_EQ(refresh.job, EngineJob(settled()));
  EXPECT_EQ(refresh.lens_ghosts_before, preset.ghost_setups.lens_ghosts.size());
  EXPECT_LT(refresh.lens_ghosts_after, refresh.lens_ghosts_before);
  for (const auto& g : refresh.setups.lens_ghosts) EXPECT_NE(g.path_id, 100000u);
  // The same lists with a redraw render without the check.
  const auto redraw = send(task_for(preset, settled(PreviewUpdate::Redraw)));
  EXPECT_TRUE(std::holds_alternative<results::Preview>(answers(redraw).back()));
}

TEST_F(EngineTest, ThumbnailIsOpaqueAndTheNextLegacyPreviewRetraces) {
  core::RenderPreset preset = small_preset();
  const auto id =
      send(task_for(preset, jobs::GenerateThumbnail{270, 210, DisplayTransform::Gamma22}));
  const auto results = answers(id);
  ASSERT_EQ(results.size(), 1u);
  const auto& thumb = std::get<results::Thumbnail>(results[0]);
  ASSERT_EQ(thumb.width, 270u);
  ASSERT_EQ(thumb.height, 210u);
  ASSERT_EQ(thumb.rgba.size(), 270u * 210u * 4u);
  std::uint64_t lit = 0;
  std::vector<float> rgb;
  for (std::size_t p = 0; p < thumb.rgba.size(); p += 4) {
    EXPECT_EQ(thumb.rgba[p + 3], 255) << p;
    if (thumb.rgba[p] + thumb.rgba[p + 1] + thumb.rgba[p + 2] > 0) ++lit;
    for (int c = 0; c < 3; ++c) rgb.push_back(std::pow(thumb.rgba[p + c] / 255.0f, 2.2f));
    if (lit == 0 && p > 270 * 210 * 4) break;
  }
  save("engine_thumbnail.png", rgb, 270, 210, 1.0f);
  EXPECT_GT(lit, 100u);

  // A Legacy redraw after the thumbnail traces again rather than drawing the thumbnail's mesh.
  core::RenderPreset legacy = preset;
  legacy.render_settings.rendering.engine = core::RenderEngine::Legacy;
  const auto redraw = send(task_for(legacy, settled(PreviewUpdate::Redraw)));
  const auto drawn = answers(redraw);
  const auto& preview = std::get<results::Preview>(drawn.back());
  EXPECT_TRUE(preview.pick_geometry);
  ASSERT_TRUE(preview.output);  // the targets change back from the thumbnail's size
  EXPECT_EQ(preview.output->width, kWidth);
  EXPECT_GT(sum(widen(read(*preview.output))), 1.0);
  // The next one reuses its own geometry.
  const auto again = send(task_for(legacy, settled(PreviewUpdate::Redraw)));
  EXPECT_FALSE(std::get<results::Preview>(answers(again).back()).pick_geometry);
}

// The renderer keeps the targets and buffers of the preview before a thumbnail; none of that
// may reach the thumbnail's picture.
TEST_F(EngineTest, AThumbnailIsTheSameAfterALargeAndASmallPreview) {
  const core::RenderPreset preset = small_preset();
  const auto thumbnail_after = [&](std::uint32_t preview_width, std::uint32_t preview_height,
                                   core::RenderEngine engine) {
    core::RenderPreset before = preset;
    before.render_settings.rendering.engine = engine;
    WorkerTask preview = task_for(before, settled(PreviewUpdate::Retrace));
    preview.render_width = preview_width;
    preview.render_height = preview_height;
    last_was_settled_retrace_ = engine == core::RenderEngine::Standard;
    const auto drawn = answers(send(std::move(preview)));
    EXPECT_FALSE(std::holds_alternative<results::Failed>(drawn.front())) << describe(drawn);
    const auto results =
        answers(send(task_for(preset, jobs::GenerateThumbnail{90, 70, DisplayTransform::Raw})));
    EXPECT_EQ(results.size(), 1u) << describe(results);
    const auto* thumb = std::get_if<results::Thumbnail>(&results.back());
    return thumb ? thumb->rgba : std::vector<std::uint8_t>{};
  };
  const std::vector<std::uint8_t> after_large =
      thumbnail_after(256, 144, core::RenderEngine::Standard);
  const std::vector<std::uint8_t> after_small = thumbnail_after(16, 9, core::RenderEngine::Legacy);
  ASSERT_EQ(after_large.size(), 90u * 70u * 4u);
  std::uint64_t lit = 0;
  for (std::size_t p = 0; p < after_large.size(); p += 4)
    lit += after_large[p] + after_large[p + 1] + after_large[p + 2] > 0;
  EXPECT_GT(lit, 20u);
  EXPECT_TRUE(after_large == after_small);
}

TEST_F(EngineTest, AnUnchangedIrisIsUploadedOnce) {
  core::RenderPreset preset = small_preset();
  WorkerTask task = task_for(preset, settled(PreviewUpdate::PostProcess));
  task.iris_texture = core::HostTexture{4, 4, core::PixelFormat::RgbaF32,
                                        std::vector<float>(64, 1.0f), std::nullopt};
  answers(send(task));  // the first upload, and the default barrel when not yet set
  const auto before = counters_->texture_uploads.load();
  answers(send(task));
  EXPECT_EQ(counters_->texture_uploads.load(), before);
  task.iris_texture->pixels[5] = 0.5f;
  answers(send(task));
  EXPECT_EQ(counters_->texture_uploads.load(), before + 1);
  // A broken host image is refused with the texture problem, nothing uploaded.
  task.iris_texture->pixels.resize(3);
  const auto failed = answers(send(task));
  EXPECT_EQ(std::get<results::Failed>(failed.back()).problem.title,
            "OpenFX texture injection failed");
}

// A task of the scene set last keeps it (and the Standard trace scene its quick preview
// prepared); any change of the lens, the settings or the iris image, or a thumbnail's scene in
// between, sets it again. A settled image made on the kept scene is the one a freshly set scene
// gives, byte for byte, and a moved light's is not the light's before.
TEST_F(EngineTest, ATaskOfTheLastScenesInputsKeepsItAndAnyEditSetsItAgain) {
  const core::RenderPreset preset = small_preset();
  // The renderer's output as the last result that carried it (a shared target of an unchanged
  // size is not sent again).
  std::optional<PreviewTexture> shown;
  const auto run = [&](const WorkerTask& task) {
    const auto* job = std::get_if<jobs::RenderPreview>(&task.job);
    last_was_settled_retrace_ =
        job && job->intent == PreviewIntent::FinalSettle && job->update == PreviewUpdate::Retrace;
    const auto results = answers(send(task));
    for (const EngineResult& r : results) {
      EXPECT_FALSE(std::holds_alternative<results::Failed>(r)) << describe(results);
      if (const auto* p = std::get_if<results::Preview>(&r); p && p->output) shown = p->output;
    }
  };
  const auto settled_image = [&](const WorkerTask& task) {
    run(task);
    EXPECT_TRUE(shown);
    return shown ? read(*shown).pixels : std::vector<std::uint16_t>{};
  };
  const auto quick = [&](const core::RenderPreset& p) {
    run(task_for(
        p, jobs::RenderPreview{PreviewUpdate::Retrace, PreviewIntent::ProgressiveInteractive}));
  };
  const auto thumbnail = [&] {
    answers(send(task_for(preset, jobs::GenerateThumbnail{32, 24, DisplayTransform::Raw})));
  };
  const std::vector<std::uint16_t> before = settled_image(task_for(preset, settled()));
  core::RenderPreset moved = preset;
  moved.render_settings.light_type = core::LightType::ScreenSpaceLight;
  moved.render_settings.screen_light.x += 0.1f;
  core::RenderPreset exposed = preset;
  exposed.render_settings.image.exposure += 0.5f;
  core::RenderPreset thicker = preset;
  thicker.lens_system.elements.at(0).default_separation_mm += 0.1;
  WorkerTask with_iris = task_for(preset, settled(PreviewUpdate::PostProcess));
  with_iris.iris_texture = core::HostTexture{4, 4, core::PixelFormat::RgbaF32,
                                             std::vector<float>(64, 1.0f), std::nullopt};
  struct Case {
    const char* what;
    std::function<void()> before;  // not counted
    std::function<void()> send_task;
    std::uint64_t sets;
  };
  const std::vector<Case> cases = {
      {"the same document's quick preview", [] {}, [&] { quick(preset); }, 0},
      {"its settled redraw", [] {}, [&] { run(task_for(preset, settled(PreviewUpdate::Redraw))); },
       0},
      {"a moved light", [] {}, [&] { quick(moved); }, 1},
      {"the moved light's settled preview", [] {}, [&] { run(task_for(moved, settled())); }, 0},
      {"a changed exposure", [] {}, [&] { run(task_for(exposed, settled())); }, 1},
      {"a changed lens", [] {}, [&] { run(task_for(thicker, settled())); }, 1},
      {"an iris image", [] {}, [&] { run(with_iris); }, 1},
      {"the document after a thumbnail",
       [&] {
         quick(preset);
         thumbnail();
       },
       [&] { quick(preset); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    const std::uint64_t sets = counters_->scene_sets.load();
    c.send_task();
    EXPECT_EQ(counters_->scene_sets.load() - sets, c.sets);
  }
  // The moved light's settled image on the scene its quick preview kept, and on a fresh one.
  const std::uint64_t sets = counters_->scene_sets.load();
  quick(moved);
  const std::vector<std::uint16_t> kept = settled_image(task_for(moved, settled()));
  EXPECT_EQ(counters_->scene_sets.load(), sets + 1);  // the quick preview set it
  thumbnail();
  const std::vector<std::uint16_t> fresh = settled_image(task_for(moved, settled()));
  ASSERT_FALSE(kept.empty());
  double total = 0;
  for (std::uint16_t h : kept) total += core::half_to_float(h);
  EXPECT_GT(total, 1.0);
  EXPECT_TRUE(kept == fresh);
  EXPECT_FALSE(kept == before);
}

TEST_F(EngineTest, RayVisualisationOfAListedGhost) {
  core::RenderPreset preset = small_preset();
  SelectedGhostVizRequest request = rays_of_a_listed_ghost(preset);
  const auto found = answers(send(task_for(preset, jobs::ComputeSelectedRayViz{request})));
  const auto& viz = std::get<results::SelectedRayViz>(found.back());
  ASSERT_TRUE(viz.ray_viz);
  ASSERT_FALSE(viz.ray_viz->empty());
  for (const RayPath& ray : *viz.ray_viz) EXPECT_GE(ray.points.size(), 2u);
  EXPECT_EQ((*viz.ray_viz)[0].wavelength_nm, 700.0f);
  request.path_id = 100000;
  const auto missing = answers(send(task_for(preset, jobs::ComputeSelectedRayViz{request})));
  EXPECT_FALSE(std::get<results::SelectedRayViz>(missing.back()).ray_viz);
}

// The document's first task, waiting as the engine starts, has the band factors and splits of
// its Standard previews worked out while the engine makes its pipelines: the first preview finds
// them all (a screen light counted from the bottom included).
TEST(EngineStartTest, TheFirstTasksDocumentIsWarmedWhileTheEngineStarts) {
  core::BandFactorCache& factors = core::shared_band_factor_cache();
  core::BandSplitCache& splits = core::shared_band_split_cache();
  core::RenderPreset preset = small_preset();
  preset.render_settings.light_type = core::LightType::ScreenSpaceLight;
  preset.render_settings.screen_light.x = 0.35f;
  preset.render_settings.screen_light.y = 0.3f;
  gpu::Device device;
  auto instance = gpu::Instance::create();
  ASSERT_TRUE(instance) << instance.error().message;
  const auto adapters = instance->enumerate_adapters();
  ASSERT_FALSE(adapters.empty());
  auto made = adapters.front().request_device(
      {"engine_start_test_device", core::render_device_limits(adapters.front().limits())});
  ASSERT_TRUE(made) << made.error().message;
  device = std::move(*made);
  factors.clear();
  splits.clear();
  auto [job_tx, job_rx] = make_channel<WorkerTask>(1);
  auto [result_tx, result_rx] = make_channel<EngineResult>(1);
  const auto task = [&](EngineJob job, std::uint64_t id) {
    WorkerTask t = task_for(preset, std::move(job));
    t.task_id = id;
    t.settled_width = t.render_width;
    t.settled_height = t.render_height;
    return t;
  };
  ASSERT_TRUE(job_tx.send(task(jobs::RefreshGhosts{}, 1)));
  std::jthread engine([device, rx = std::move(job_rx), tx = std::move(result_tx)]() mutable {
    engine_worker_loop(device, device.queue(), std::move(rx), std::move(tx));
  });
  const auto refreshed = result_rx.receive();
  ASSERT_TRUE(refreshed);
  ASSERT_TRUE(std::holds_alternative<results::GhostsRefreshed>(*refreshed));
  ASSERT_TRUE(job_tx.send(
      task(jobs::RenderPreview{PreviewUpdate::Retrace, PreviewIntent::ProgressiveInteractive}, 2)));
  for (;;) {
    auto r = result_rx.receive();
    ASSERT_TRUE(r);
    ASSERT_FALSE(std::holds_alternative<results::Failed>(*r)) << describe({*r});
    if (result_task_id(*r) == 2 && result_is_final(*r)) break;
  }
  job_tx.close();
  result_rx.close();
  engine.join();
  const core::BandFactorCache::Stats after = factors.stats();
  const std::uint64_t split_misses = splits.stats().misses;
  EXPECT_GT(after.hits, 0u);
  // What warming alone computes: the preview computed nothing more.
  factors.clear();
  splits.clear();
  const auto warmed = standard_warm_preset(task(jobs::RefreshGhosts{}, 3));
  ASSERT_TRUE(warmed);
  core::warm_standard_frame(*warmed, false, kWidth, kHeight);
  EXPECT_GT(factors.stats().misses, 0u);
  EXPECT_EQ(after.misses, factors.stats().misses);
  EXPECT_EQ(split_misses, splits.stats().misses);
}

// While the engine waits for the document's first preview, it makes that preview's starburst
// pattern; the preview then shows the image an engine that made nothing ahead shows, byte for
// byte. An engine whose first task is a preview makes nothing ahead.
TEST(EngineStartTest, TheFirstPreviewsStarburstIsMadeWhileTheEngineWaitsForIt) {
  const core::RenderPreset preset = small_preset();
  ASSERT_TRUE(preset.render_settings.starburst.enabled);
  const auto settled_image = [&](bool refresh_first, std::uint64_t& made_ahead) {
    gpu::Device device;
    auto instance = gpu::Instance::create();
    EXPECT_TRUE(instance) << instance.error().message;
    if (!instance) return std::vector<std::uint16_t>{};
    const auto adapters = instance->enumerate_adapters();
    EXPECT_FALSE(adapters.empty());
    if (adapters.empty()) return std::vector<std::uint16_t>{};
    auto made = adapters.front().request_device(
        {"engine_ahead_test_device", core::render_device_limits(adapters.front().limits())});
    EXPECT_TRUE(made);
    if (!made) return std::vector<std::uint16_t>{};
    device = std::move(*made);
    auto [job_tx, job_rx] = make_channel<WorkerTask>(1);
    auto [result_tx, result_rx] = make_channel<EngineResult>(1);
    auto counters = std::make_shared<EngineCounters>();
    std::uint64_t id = 0;
    const auto task = [&](EngineJob job) {
      WorkerTask t = task_for(preset, std::move(job));
      t.task_id = ++id;
      return t;
    };
    if (refresh_first) {
      EXPECT_TRUE(job_tx.send(task(jobs::RefreshGhosts{})));
    }
    std::jthread engine(
        [device, rx = std::move(job_rx), tx = std::move(result_tx), counters]() mutable {
          engine_worker_loop(device, device.queue(), std::move(rx), std::move(tx), counters);
        });
    if (refresh_first) {
      const auto refreshed = result_rx.receive();
      EXPECT_TRUE(refreshed && std::holds_alternative<results::GhostsRefreshed>(*refreshed));
      const auto until = std::chrono::steady_clock::now() + 60s;
      while (counters->starbursts_prepared.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    }
    made_ahead = counters->starbursts_prepared.load();
    EXPECT_TRUE(job_tx.send(task(settled())));
    std::optional<PreviewTexture> shown;
    for (;;) {
      auto r = result_rx.receive();
      EXPECT_TRUE(r);
      if (!r) break;
      EXPECT_FALSE(std::holds_alternative<results::Failed>(*r)) << describe({*r});
      if (auto* p = std::get_if<results::Preview>(&*r); p && p->output) shown = p->output;
      if (std::holds_alternative<results::GhostPickGeometry>(*r) ||
          std::holds_alternative<results::Failed>(*r))
        break;
    }
    std::vector<std::uint16_t> pixels;
    EXPECT_TRUE(shown);
    if (shown) {
      gpu::Queue queue = device.queue();
      gpu::CommandEncoder encoder = device.create_command_encoder({"test_readback"});
      auto image = core::read_back_texture(device, queue, encoder, shown->texture, shown->width,
                                           shown->height, core::ReadbackUse::Raw);
      EXPECT_TRUE(image) << (image ? "" : image.error());
      if (image) pixels = std::move(image->pixels);
    }
    job_tx.close();
    result_rx.close();
    engine.join();
    return pixels;
  };
  std::uint64_t ahead = 0, none = 0;
  const std::vector<std::uint16_t> prepared = settled_image(true, ahead);
  const std::vector<std::uint16_t> plain = settled_image(false, none);
  EXPECT_EQ(ahead, 1u);
  EXPECT_EQ(none, 0u);
  ASSERT_EQ(prepared.size(), std::size_t{kWidth} * kHeight * 3);
  double total = 0;
  for (std::uint16_t h : prepared) total += core::half_to_float(h);
  EXPECT_GT(total, 1.0);
  EXPECT_TRUE(prepared == plain);
}

}  // namespace
}  // namespace zelvik::gui
