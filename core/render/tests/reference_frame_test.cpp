// The built-in preset's frame through both engines, held against frames stored beside this
// test: a change made for speed must leave the image where it was.
//
// ZELVIK_WRITE_REFERENCE_FRAMES=1 rewrites the stored frames from the current build (only after
// looking at the new ones); ZELVIK_FRAME_DUMP_DIR=<dir> also keeps each rendered frame there in
// the same form.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/ghost_draw.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/readback.hpp"
#include "core/render/tests/built_in_preset_frame.hpp"
#include "core/render/tests/image_compare.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/thread_pool.hpp"

namespace zelvik::core::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 192;
constexpr std::uint32_t kHeight = 108;
constexpr double kEnergyTolerance = 0.005;
constexpr double kMinimumPsnrDb = 40.0;

RgbHalfImage uniform_frame(std::uint32_t w, std::uint32_t h, float value) {
  RgbHalfImage image;
  image.width = w;
  image.height = h;
  image.pixels.assign(std::size_t(w) * h * 3, float_to_half(value));
  return image;
}

TEST(FrameComparisonTest, MeasuresEnergyPeakAndPsnrOverTheLitPixels) {
  RgbHalfImage reference = uniform_frame(8, 4, 0.0f);
  for (std::size_t i = 0; i < 12; ++i)
    reference.pixels[i] = float_to_half(0.5f);  // four lit pixels
  reference.pixels[0] = float_to_half(4.0f);    // a core above white

  const FrameComparison same = compare_frames(reference, reference);
  EXPECT_EQ(same.energy_error, 0.0);
  EXPECT_EQ(same.lit_pixels, 4u);
  EXPECT_FLOAT_EQ(same.reference_peak, 4.0);
  EXPECT_TRUE(std::isinf(same.psnr_db));

  RgbHalfImage brighter = reference;
  for (std::uint16_t& v : brighter.pixels) v = float_to_half(half_to_float(v) * 1.01f);
  const FrameComparison b = compare_frames(reference, brighter);
  EXPECT_NEAR(b.energy_error, 0.01, 1e-3);
  EXPECT_NEAR(b.peak, 4.04, 0.01);
  // Eleven of the twelve lit values move by 0.005 (the core stays clamped at white): about
  // 46 dB against a visible peak of 1 (a little more: half floats round the step to 0.0049).
  EXPECT_NEAR(b.psnr_db, 10.0 * std::log10(1.0 / (11.0 * 0.005 * 0.005 / 12.0)), 0.3);

  // A ghost drawn in the wrong place: the energy is the same, the PSNR is not.
  RgbHalfImage moved = uniform_frame(8, 4, 0.0f);
  for (std::size_t i = 12; i < 24; ++i) moved.pixels[i] = reference.pixels[i - 12];
  const FrameComparison m = compare_frames(reference, moved);
  EXPECT_LT(m.energy_error, 1e-6);
  EXPECT_EQ(m.lit_pixels, 8u);
  EXPECT_LT(m.psnr_db, 10.0);

  const FrameComparison dark = compare_frames(uniform_frame(8, 4, 0.0f), uniform_frame(8, 4, 0.0f));
  EXPECT_EQ(dark.lit_pixels, 0u);
  EXPECT_EQ(dark.psnr_db, 0.0);
  EXPECT_TRUE(std::isinf(
      compare_frames(uniform_frame(8, 4, 0.0f), uniform_frame(8, 4, 0.1f)).energy_error));
  EXPECT_THROW(compare_frames(reference, uniform_frame(4, 8, 0.0f)), std::invalid_argument);
}

TEST(FrameComparisonTest, StoredFramesReadBackAndBrokenOnesAreRefused) {
  const fs::path dir = fs::path(::testing::TempDir()) / "zelvik_reference_frames";
  fs::create_directories(dir);
  RgbHalfImage image = uniform_frame(3, 2, 0.25f);
  image.pixels[5] = float_to_half(-2.0f);
  ASSERT_TRUE(write_reference_frame(dir / "frame", image).has_value());
  auto back = read_reference_frame(dir / "frame");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->width, 3u);
  EXPECT_EQ(back->height, 2u);
  EXPECT_EQ(back->pixels, image.pixels);

  const auto write_bytes = [&](const char* name, std::vector<std::uint8_t> bytes) {
    EXPECT_TRUE(write_file_atomically(dir / name, bytes).has_value());
    return read_reference_frame(dir / name);
  };
  std::vector<std::uint8_t> truncated(16 + 3 * 2 * 6 - 1, 0);
  std::memcpy(truncated.data(), "ZRGBHALF\3\0\0\0\2\0\0\0", 16);
  EXPECT_FALSE(write_bytes("truncated", truncated).has_value());
  std::vector<std::uint8_t> huge(16, 0);
  std::memcpy(huge.data(), "ZRGBHALF\377\377\377\377\1\0\0\0", 16);
  EXPECT_FALSE(write_bytes("huge", huge).has_value());
  EXPECT_FALSE(write_bytes("other", std::vector<std::uint8_t>(64, 7)).has_value());
  EXPECT_FALSE(read_reference_frame(dir / "missing").has_value());
  fs::remove_all(dir);
}

class ReferenceFrameTest : public BuiltInPresetTest {};

TEST_F(ReferenceFrameTest, BuiltInPresetKeepsItsStoredFrameInBothEngines) {
  ASSERT_NO_FATAL_FAILURE(load_built_in_preset());
  RenderPipelines& r = *pipelines;

  auto legacy = read_back_render(r, device, queue, inputs, kWidth, kHeight);
  ASSERT_TRUE(legacy.has_value()) << legacy.error();
  // A frame this small draws every ghost at full resolution; the large smooth ghosts of a film
  // frame go through the reduced targets, held here to the same reference at the factors that
  // frames of 540 to 1080 rows use.
  std::vector<std::pair<std::string, RgbHalfImage>> reduced;
  for (std::uint32_t factor : {2u, 3u, 4u}) {
    r.reduced_ghost_factor = factor;
    std::size_t drawn_reduced = 0;
    for (std::size_t k = 0; k < r.ghost_draw_records.size(); ++k)
      drawn_reduced += ghost_draws_reduced(r, k) ? 1 : 0;
    EXPECT_GT(drawn_reduced, 0u) << "factor " << factor << " draws no ghost reduced";
    auto frame = read_back_render(r, device, queue, inputs, kWidth, kHeight);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    reduced.emplace_back("builtin_legacy.rgbh", std::move(*frame));
  }
  r.reduced_ghost_factor = 0;
  auto scene = prepare_gpu_trace_scene(tracer);
  ASSERT_TRUE(scene.has_value());
  auto standard =
      read_back_render_variant(r, device, queue, inputs, *scene,
                               gpu_preview_settings(settings.rendering.standard), kWidth, kHeight);
  ASSERT_TRUE(standard.has_value()) << standard.error();

  const fs::path data = ZELVIK_RENDER_TEST_DATA;
  const char* write = std::getenv("ZELVIK_WRITE_REFERENCE_FRAMES");
  const char* dump = std::getenv("ZELVIK_FRAME_DUMP_DIR");
  std::vector<std::pair<std::string, const RgbHalfImage*>> frames = {
      {"builtin_legacy.rgbh", &*legacy}, {"builtin_standard.rgbh", &*standard}};
  for (const auto& [name, frame] : reduced) frames.emplace_back(name, &frame);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string& name = frames[i].first;
    const RgbHalfImage* frame = frames[i].second;
    const bool stored = i < 2;  // the reduced draws are compared, never stored
    SCOPED_TRACE(name + (stored ? "" : " with reduced ghosts"));
    if (dump && *dump && stored) {
      EXPECT_TRUE(write_reference_frame(fs::path(dump) / name, *frame).has_value());
    }
    if (write && std::string(write) == "1") {
      if (!stored) continue;
      ASSERT_TRUE(write_reference_frame(data / name, *frame).has_value());
      continue;
    }
    auto reference = read_reference_frame(data / name);
    ASSERT_TRUE(reference.has_value()) << reference.error();
    ASSERT_GT(reference->width, 0u);
    ASSERT_EQ(reference->width, kWidth);
    ASSERT_EQ(reference->height, kHeight);
    const FrameComparison c = compare_frames(*reference, *frame);
    ASSERT_GT(c.reference_peak, 1.0);  // the light's core: the stored frame is not black
    ASSERT_GT(c.lit_pixels, kWidth * kHeight / 4);
    EXPECT_LE(c.energy_error, kEnergyTolerance)
        << "energy " << c.energy << " vs " << c.reference_energy;
    EXPECT_GE(c.psnr_db, kMinimumPsnrDb) << "over " << c.lit_pixels << " lit pixels";
    EXPECT_NEAR(c.peak, c.reference_peak, 0.02 * c.reference_peak);
    RecordProperty(name + (stored ? "" : std::to_string(i)) + "_psnr_db",
                   std::to_string(c.psnr_db));
    RecordProperty(name + (stored ? "" : std::to_string(i)) + "_energy_error",
                   std::to_string(c.energy_error));
  }
}

// The Standard trace reads the rays that the CPU traced when its scene carries the tracer's
// source, and draws the frame that the trace shader's own rays draw: the built-in preset's lens
// and lens-body ghosts, barrels and iris included. A scene without a source, or a renderer with
// the CPU rays off, traces them on the GPU.
TEST_F(ReferenceFrameTest, StandardRaysTracedOnTheCpuDrawTheFrameTracedOnTheGpu) {
  ASSERT_NO_FATAL_FAILURE(load_built_in_preset());
  RenderPipelines& r = *pipelines;
  ASSERT_TRUE(gpu_preview_profile_on(r.gpu_preview, device).has_value());
  auto scene = prepare_gpu_trace_scene(tracer);
  ASSERT_TRUE(scene.has_value());
  ASSERT_TRUE(scene->source != nullptr);
  GpuTraceScene bare = *scene;
  bare.source.reset();
  struct Run {
    const char* name;
    bool cpu_rays_on;
    const GpuTraceScene* scene;
    bool traced_on_the_cpu;
    bool band_factors_on;
    bool band_splits_on;
    std::size_t compared_with;  // the run whose frame it draws
  };
  // Without a source the light within a wavelength interval is spread linearly between its
  // ends and no band is split (both need the tracer's surfaces): it draws the frame of CPU rays
  // with the factors and the splits off.
  const Run runs[] = {{"CPU rays", true, &*scene, true, true, true, 0},
                      {"GPU rays", false, &*scene, false, true, true, 0},
                      {"CPU rays, linear bands", true, &*scene, true, false, false, 2},
                      {"scene without a source", true, &bare, false, true, true, 2}};
  std::vector<RgbHalfImage> frames;
  // Only the CPU's rays find where the light ends within the cells; here every run draws whole
  // cells, so that the tracers' rays alone differ.
  r.gpu_preview.edge_rays_on = false;
  for (const Run& run : runs) {
    SCOPED_TRACE(run.name);
    r.gpu_preview.cpu_rays_on = run.cpu_rays_on;
    r.gpu_preview.band_factors_on = run.band_factors_on;
    r.gpu_preview.band_splits_on = run.band_splits_on;
    auto frame = read_back_render_variant(r, device, queue, inputs, *run.scene,
                                          gpu_preview_settings(settings.rendering.standard), kWidth,
                                          kHeight);
    ASSERT_TRUE(frame.has_value()) << frame.error();
    auto profile = gpu_preview_read_profile(r.gpu_preview, device);
    ASSERT_TRUE(profile && *profile);
    EXPECT_EQ((**profile).cpu_rays > 0, run.traced_on_the_cpu);
    EXPECT_GT((**profile).triangles, 0u);
    frames.push_back(std::move(*frame));
  }
  r.gpu_preview.band_factors_on = true;
  r.gpu_preview.band_splits_on = true;
  r.gpu_preview.edge_rays_on = true;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (runs[i].compared_with == i) continue;
    SCOPED_TRACE(runs[i].name);
    const FrameComparison c = compare_frames(frames[i], frames[runs[i].compared_with]);
    ASSERT_GT(c.reference_peak, 1.0);
    ASSERT_GT(c.lit_pixels, kWidth * kHeight / 4);
    // The two tracers' rays differ in their last bits only.
    EXPECT_LE(c.energy_error, 1e-4) << "energy " << c.energy << " vs " << c.reference_energy;
    EXPECT_GE(c.psnr_db, 70.0) << "over " << c.lit_pixels << " lit pixels";
    RecordProperty(std::string(runs[i].name) + "_psnr_db", std::to_string(c.psnr_db));
  }
  // The preset's coated ghosts take more light between the samples than the linear rule gives.
  const FrameComparison linear = compare_frames(frames[2], frames[0]);
  EXPECT_GT(linear.energy_error, 0.01);
}

// With the CPU's rays the Standard batches go smallest first, the second one scouted while the
// CPU traces the first one's rays, and the ghosts whose bands are split (in a scene of their
// own) last, their rays traced while the device draws the batch before: the frame keeps every
// value of the one traced in the ghosts' order, and the device holds the frame's scene after it.
TEST_F(ReferenceFrameTest, StandardBatchesTracedSmallestFirstDrawTheSameFrame) {
  ASSERT_NO_FATAL_FAILURE(load_built_in_preset());
  RenderPipelines& r = *pipelines;
  auto scene = prepare_gpu_trace_scene(tracer);
  ASSERT_TRUE(scene.has_value());
  GpuPreviewSettings gs = gpu_preview_settings(settings.rendering.standard);
  // Batches of 24, 24, 24 and 18 of the preset's ghosts, and its violet focus split as at 1080p.
  gs.ghost_batch_size = 24;
  gs.split_target = {1920, 1080};
  struct Traced {
    RgbHalfImage frame;
    std::vector<std::uint64_t> batch_bytes;  // each batch's ghost parameters, as made
    std::size_t scouts_before_rays = 0;      // scouts recorded before the first rays went up
    std::vector<std::string> wavelengths;    // the scenes' wavelengths as they went up
  };
  const auto trace = [&](bool ordered) {
    Traced out;
    r.gpu_preview.batch_order_on = ordered;
    device.set_tracing(true);
    auto frame = read_back_render_variant(r, device, queue, inputs, *scene, gs, kWidth, kHeight);
    const std::vector<gpu::TraceEvent> events = device.take_trace();
    device.set_tracing(false);
    r.gpu_preview.batch_order_on = true;
    EXPECT_TRUE(frame.has_value()) << frame.error();
    if (frame) out.frame = std::move(*frame);
    bool uploaded = false;
    for (const gpu::TraceEvent& e : events) {
      if (e.kind == gpu::TraceKind::CreateBuffer &&
          e.label == "zelvik_gpu_preview_ghost_params_batch") {
        out.batch_bytes.push_back(std::stoull(e.detail));
      } else if (e.kind == gpu::TraceKind::BeginComputePass &&
                 e.label == "zelvik_gpu_preview_scout") {
        out.scouts_before_rays += uploaded ? 0 : 1;
      } else if (e.kind == gpu::TraceKind::WriteBuffer) {
        uploaded = uploaded || e.label == "zelvik_gpu_preview_cpu_rays";
        if (e.label == "zelvik_gpu_preview_wavelengths") out.wavelengths.push_back(e.detail);
      }
    }
    return out;
  };
  const Traced in_order = trace(false);
  const Traced smallest_first = trace(true);
  ASSERT_FALSE(::testing::Test::HasFailure());
  // Four batches of the frame's scene and one of the split ghosts, in both.
  for (const Traced* t : {&in_order, &smallest_first}) {
    ASSERT_EQ(t->batch_bytes.size(), 5u);
    ASSERT_GE(t->wavelengths.size(), 3u);
    EXPECT_NE(t->wavelengths[1], t->wavelengths[0]);
    EXPECT_EQ(t->wavelengths.back(), t->wavelengths.front());
  }
  EXPECT_EQ(in_order.batch_bytes[0], in_order.batch_bytes[1]);
  EXPECT_EQ(in_order.scouts_before_rays, 1u);
  // The batch of 18 first, then those of 24; the split ghost's batch stays last.
  EXPECT_LT(smallest_first.batch_bytes[0], smallest_first.batch_bytes[1]);
  EXPECT_EQ(smallest_first.batch_bytes[0], in_order.batch_bytes[3]);
  EXPECT_EQ(smallest_first.batch_bytes[4], in_order.batch_bytes[4]);
  EXPECT_EQ(smallest_first.scouts_before_rays, 2u);

  const FrameComparison c = compare_frames(in_order.frame, smallest_first.frame);
  ASSERT_GT(c.reference_peak, 1.0);
  ASSERT_GT(c.lit_pixels, kWidth * kHeight / 4);
  ASSERT_EQ(smallest_first.frame.pixels.size(), in_order.frame.pixels.size());
  std::size_t differ = 0;
  for (std::size_t i = 0; i < in_order.frame.pixels.size(); ++i)
    differ += smallest_first.frame.pixels[i] != in_order.frame.pixels[i] ? 1 : 0;
  EXPECT_EQ(differ, 0u) << "of " << in_order.frame.pixels.size() << " values";
}

// The built-in preset at a coarse quality (large cells, so large triangles for the lists) with
// no image bound and without the passes that spread light, for the Standard renderer's tests of
// its lists of large triangles; `lens_ghosts`: the lens ghosts it draws (0: the preset's).
class CoarsePresetTest : public RenderTest {
 protected:
  void load_coarse_preset(std::uint64_t lens_ghosts = 0) {
    const auto container = assets::builtin_preset_container();
    auto read =
        read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
    ASSERT_TRUE(read.has_value());
    preset = std::move(*read);
    settings = preset->render_settings;
    settings.rendering.standard.quality = 8;
    settings.starburst.enabled = false;
    settings.glow.enabled = false;
    settings.light.blur.reset();
    ASSERT_TRUE(set_trace_inputs(tracer, preset->lens_system.elements, settings).has_value());
    GhostSetups stored = preset->ghost_setups;
    if (auto resolved = resolve_ghost_setups(tracer, stored)) stored = *resolved;
    setups = expand_ghost_setups(stored, std::nullopt, GhostVisibilityFilter::None);
    if (lens_ghosts != 0) {
      setups.lens_ghost_render_count = lens_ghosts;
      setups.body_ghost_render_count = 0;
    }
    make_device();
    pipelines.emplace(render_pipelines_new(device, queue));
    pipelines->gpu_preview.keep_chunk_counts = true;
    inputs.render_settings = &settings;
    inputs.ghost_setups = &setups;
    inputs.lens_system = &preset->lens_system;
    auto prepared = prepare_gpu_trace_scene(tracer);
    ASSERT_TRUE(prepared.has_value());
    scene = std::move(*prepared);
  }

  // The frame at 1/`factor` of the scene's resolution for the large triangles.
  RgbHalfImage frame(std::uint32_t factor, std::uint32_t width, std::uint32_t height) {
    pipelines->gpu_preview.reduced_factor = factor;
    auto image =
        read_back_render_variant(*pipelines, device, queue, inputs, *scene,
                                 gpu_preview_settings(settings.rendering.standard), width, height);
    EXPECT_TRUE(image.has_value()) << image.error();
    return image ? std::move(*image) : RgbHalfImage{};
  }

  std::optional<Preset> preset;
  RenderSettings settings;
  GhostTracer tracer;
  GhostSetups setups;
  std::optional<RenderPipelines> pipelines;
  FrameDrawInputs inputs;
  std::optional<GpuTraceScene> scene;
};

// The Standard renderer draws the large triangles that sample no image at a reduced resolution
// in frames of 540 rows and more. Here the coarse preset at 384x216, at the factors that frames
// of 720 to 1080 rows use: the frame stays within the reference tolerances of the one drawn at
// the scene's resolution, while the triangles drawn reduced (by the mesh draw, and by the compute
// pass where they are small in the reduced target's pixels) carry much of its light; and when the
// lists of large triangles are full, the compute pass draws the rest.
TEST_F(CoarsePresetTest, StandardLargeTrianglesKeepTheirLightAtTheReducedResolution) {
  constexpr std::uint32_t kFrameWidth = 384, kFrameHeight = 216;
  ASSERT_NO_FATAL_FAILURE(load_coarse_preset());
  RenderPipelines& r = *pipelines;
  // The frame, and the vertices its large triangles were listed with at the reduced resolution.
  const auto frame = [&](std::uint32_t factor) -> std::pair<RgbHalfImage, std::uint64_t> {
    RgbHalfImage image = this->frame(factor, kFrameWidth, kFrameHeight);
    std::uint64_t reduced = 0;
    for (const auto& counts : listed_vertices_per_draw(device, r.gpu_preview)) reduced += counts[1];
    return {std::move(image), reduced};
  };
  const auto [full, none] = frame(1);
  EXPECT_EQ(none, 0u);
  for (const std::uint32_t factor : {2u, 4u}) {
    SCOPED_TRACE(::testing::Message() << "factor " << factor);
    const auto [reduced, listed] = frame(factor);
    EXPECT_GT(listed, 0u);
    const FrameComparison c = compare_frames(full, reduced);
    ASSERT_GT(c.lit_pixels, kFrameWidth * kFrameHeight / 4);
    EXPECT_LE(c.energy_error, kEnergyTolerance)
        << "energy " << c.energy << " vs " << c.reference_energy;
    EXPECT_GE(c.psnr_db, kMinimumPsnrDb) << "over " << c.lit_pixels << " lit pixels";
  }
  // With the draws not built per set of images, the reduced draw adds its light into the
  // accumulation (atomics) rather than into its two float targets, to the same frame.
  {
    r.gpu_preview.draw_variants_on = false;
    const auto [general, listed] = frame(2);
    r.gpu_preview.draw_variants_on = true;
    EXPECT_GT(listed, 0u);
    const FrameComparison c = compare_frames(full, general);
    EXPECT_LE(c.energy_error, kEnergyTolerance)
        << "energy " << c.energy << " vs " << c.reference_energy;
    EXPECT_GE(c.psnr_db, kMinimumPsnrDb) << "over " << c.lit_pixels << " lit pixels";
  }
  // With lists too short for them, the large triangles are drawn by the compute pass at the
  // scene's resolution instead, none of them lost.
  r.gpu_preview.listed_steps_per_record = 0;
  const RgbHalfImage unlisted = frame(2).first;
  r.gpu_preview.listed_steps_per_record = kListedStepsPerRecord;
  const FrameComparison c = compare_frames(full, unlisted);
  EXPECT_LE(c.energy_error, kEnergyTolerance)
      << "energy " << c.energy << " vs " << c.reference_energy;
  EXPECT_GE(c.psnr_db, kMinimumPsnrDb) << "over " << c.lit_pixels << " lit pixels";
}

// `records` triangle records of one step each that cover the whole sensor with light `light` at
// their corners, inside the iris and off the barrels (the trace's layout of a record).
std::vector<float> lit_triangle_records(std::size_t records, float light) {
  constexpr std::size_t kRecordFloats = kTriangleRecordBytes / 4;
  std::vector<float> page(records * kRecordFloats, 0.0f);
  constexpr std::array<std::array<float, 2>, 3> kCorners = {
      {{-100.0f, -100.0f}, {100.0f, -100.0f}, {0.0f, 100.0f}}};
  for (std::size_t head = 0; head < page.size(); head += kRecordFloats) {
    const auto vec = [&](std::size_t v) { return page.begin() + head + 4 * v; };
    for (std::size_t k = 0; k < 3; ++k) {
      const auto [x, y] = kCorners[k];
      std::ranges::copy(std::array{x, y, x, y}, vec(k));  // the corner at both ends
      std::ranges::copy(std::array{light, light, light, std::bit_cast<float>(1u)}, vec(3 + k));
      std::ranges::copy(std::array{light, light, light, -1.0f}, vec(6 + k));
      std::ranges::copy(std::array{1.0f, 1.0f, 1.0f, 0.0f}, vec(16 + k));
    }
  }
  return page;
}

// A list of large triangles too short for the frame's: a triangle whose steps do not all fit
// leaves the entries it took below the capacity unwritten, so each draw may take only the
// triangles written whole into its list, never what the list held before. Here the page's
// records past the frame's own are bright triangles over the whole sensor, both lists name only
// them before the frame, and the lists are cut to a few entries (the frame is one round): each
// draw takes at most that many, every entry it takes names a record of the round in whole runs
// of a triangle's steps, and the frame keeps the light of the one drawn with empty lists (every
// large triangle drawn by the compute pass), at the scene's and at a reduced resolution.
TEST_F(CoarsePresetTest, StandardFullListsDrawOnlyTheTrianglesWrittenWhole) {
  constexpr std::uint32_t kFrameWidth = 384, kFrameHeight = 216;
  ASSERT_NO_FATAL_FAILURE(load_coarse_preset(20));
  GpuPreviewResources& res = pipelines->gpu_preview;
  // Whole cells only: the lit parts of the cells that an edge of the light cuts can be large
  // triangles below the reduced draw's least area, which the draw at the scene's resolution takes.
  res.edge_rays_on = false;
  // The records the frame's one round wrote into the page, and the entries of `list` that the
  // draws take (`vertices` of them, three an entry).
  const auto round_records = [&]() -> std::uint32_t {
    EXPECT_EQ(res.chunk_counts.size(), 1u);
    if (res.chunk_counts.size() != 1) return 0;
    const auto mapped = gpu::map_and_wait(res.chunk_counts[0], device, 0, 8);
    EXPECT_TRUE(mapped && *mapped);
    std::uint32_t words[2] = {0, 0};
    std::memcpy(words, res.chunk_counts[0].get_mapped_range().data(), 8);
    res.chunk_counts[0].unmap();
    return words[0];
  };
  const auto drawn_entries = [&](const GrowableBuffer& list, std::uint32_t vertices) {
    std::vector<std::uint32_t> entries(vertices / 3);
    if (entries.empty()) return entries;
    const std::uint64_t bytes = entries.size() * 4;
    gpu::Buffer readback =
        device
            .create_buffer({"zelvik_test_listed", bytes,
                            gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst, false})
            .value();
    gpu::CommandEncoder copy = device.create_command_encoder({"zelvik_test_copy_listed"});
    copy.copy_buffer_to_buffer(list.buffer, 0, readback, 0, bytes);
    queue.submit(copy.finish().value());
    const auto mapped = gpu::map_and_wait(readback, device, 0, bytes);
    EXPECT_TRUE(mapped && *mapped);
    std::memcpy(entries.data(), readback.get_mapped_range().data(), bytes);
    readback.unmap();
    return entries;
  };
  for (const std::uint32_t factor : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << "factor " << factor);
    const bool reduced = factor > 1;
    res.listed_steps_per_record = 0;
    const RgbHalfImage unlisted = frame(factor, kFrameWidth, kFrameHeight);
    res.listed_steps_per_record = kListedStepsPerRecord;
    std::uint32_t most = 0;  // the most entries the list took in a frame with room for all
    (void)frame(factor, kFrameWidth, kFrameHeight);
    for (const auto& counts : listed_vertices_per_draw(device, res)) {
      most = std::max(most, (reduced ? counts[1] : counts[0]) / 3);
    }
    ASSERT_GT(most, 16u);
    ASSERT_LT(round_records() + 64, res.triangle_capacity);  // the lit records below lie past it
    for (const std::uint32_t limit : {1u, 5u, 16u, most / 2}) {
      SCOPED_TRACE(::testing::Message() << limit << " entries a list");
      constexpr std::uint32_t kLit = 64;  // the page's last records
      const std::vector<float> lit = lit_triangle_records(kLit, 1.0f);
      queue.write_buffer(res.triangle_page.buffer,
                         std::uint64_t{res.triangle_capacity - kLit} * kTriangleRecordBytes,
                         std::as_bytes(std::span(lit)));
      for (const GrowableBuffer* b : {&res.listed_triangles, &res.reduced_listed_triangles}) {
        std::vector<std::uint32_t> entries(b->size / 4);
        for (std::size_t i = 0; i < entries.size(); ++i) {
          entries[i] = res.triangle_capacity - 1 - static_cast<std::uint32_t>(i % kLit);
        }
        queue.write_buffer(b->buffer, 0, std::as_bytes(std::span(entries)));
      }
      res.listed_entry_limit = limit;
      const RgbHalfImage cut = frame(factor, kFrameWidth, kFrameHeight);
      res.listed_entry_limit = 0;
      const auto draws = listed_vertices_per_draw(device, res);
      ASSERT_EQ(draws.size(), 1u);
      const std::array<std::uint32_t, 3>& counts = draws[0];
      EXPECT_EQ(counts[2], 0u);  // no image is bound
      EXPECT_EQ(reduced ? counts[0] : counts[1], 0u);
      const std::uint32_t vertices = reduced ? counts[1] : counts[0];
      EXPECT_LE(vertices, 3 * limit);
      EXPECT_EQ(vertices % 3, 0u);
      // The draws leave out the vertices past the capacity.
      const std::uint32_t records = round_records();
      const auto entries =
          drawn_entries(reduced ? res.reduced_listed_triangles : res.listed_triangles,
                        std::min(vertices, 3 * limit));
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::uint32_t record = entries[i] & 0xFFFFFFu, step = entries[i] >> 24;
        EXPECT_LT(record, records) << "entry " << i;
        if (step > 0) {
          EXPECT_TRUE(i > 0 && entries[i - 1] == (record | ((step - 1) << 24))) << "entry " << i;
        }
      }
      const FrameComparison c = compare_frames(unlisted, cut);
      ASSERT_GT(c.lit_pixels, kFrameWidth * kFrameHeight / 8);
      EXPECT_LE(c.energy_error, kEnergyTolerance)
          << "energy " << c.energy << " vs " << c.reference_energy;
      EXPECT_GE(c.psnr_db, kMinimumPsnrDb) << "over " << c.lit_pixels << " lit pixels";
    }
  }
}

}  // namespace
}  // namespace zelvik::core::test
