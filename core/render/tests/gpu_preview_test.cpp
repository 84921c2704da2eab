#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/post_process.hpp"
#include "core/render/readback.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/render/tests/batch_fixture.hpp"
#include "core/render/tests/image_compare.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/render/tests/singlet_scene.hpp"
#include "core/sim/mesh/band_split.hpp"
#include "core/sim/optics/medium.hpp"
#include "core/sim/tests/fixtures.hpp"
#include "core/sim/tracer/evaluation.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"

namespace zelvik::core {
namespace {

TEST(GpuPreviewPlan, BudgetAndGridFollowTheQuality) {
  struct Case {
    std::uint32_t quality, budget, g, s, samples;
  };
  for (const Case& c :
       {Case{1, 0, 1, 1, 2}, Case{30, 65025, 128, 2, 131072}, Case{100, 7997584, 128, 16, 8388608},
        Case{250, 7997584, 128, 16, 8388608}}) {
    SCOPED_TRACE(c.quality);
    StandardRenderSettings standard;
    standard.quality = c.quality;
    const GpuPreviewSettings settings = gpu_preview_settings(standard);
    EXPECT_EQ(settings.trace_budget, c.budget);
    const TraceGrid grid = gpu_preview_trace_grid(settings, 1);
    EXPECT_EQ(grid.g, c.g);
    EXPECT_EQ(grid.s, c.s);
    EXPECT_EQ(grid.samples, c.samples);
    EXPECT_EQ(grid.intervals, 1u);  // one wavelength still gives one interval
  }
}

TEST(GpuPreviewPlan, PagesFitTheBindingLimit) {
  EXPECT_EQ(gpu_preview_page_capacity(1ull << 30, 1ull << 30).value(), 645277u);
  EXPECT_EQ(gpu_preview_page_capacity(1ull << 40, 1ull << 30).value(), 645277u);
  EXPECT_EQ(gpu_preview_page_capacity(0, 1ull << 30).error(),
            "GPU preview storage-buffer limit is zero");
  EXPECT_EQ(gpu_preview_page_capacity(511, 511).error(),
            "GPU preview storage binding cannot hold one 416-byte item");
  // Each page within one binding of its own.
  EXPECT_EQ(gpu_preview_page_capacity(512, 512).value(), 1u);
  EXPECT_EQ(gpu_preview_page_capacity(1024, 1024).value(), 2u);
  EXPECT_EQ(gpu_preview_page_capacity(1ull << 27, 1ull << 27).value(), 322638u);
}

TEST(GpuPreviewPlan, DispatchSplitsIntoRows) {
  using Groups = std::array<std::uint32_t, 2>;
  EXPECT_EQ(gpu_preview_dispatch_groups(64ull * 65535 + 1), (Groups{65535, 2}));
  EXPECT_EQ(gpu_preview_dispatch_groups(0), (Groups{1, 1}));
  EXPECT_EQ(gpu_preview_dispatch_groups(65), (Groups{2, 1}));
}

TEST(GpuPreviewPlan, BatchSizeIsBoundedByTheTileState) {
  TraceGrid grid;
  grid.scout = true;
  grid.g = 128;
  EXPECT_EQ(gpu_preview_batch_size(1 << 20, 1 << 20, grid, 64).value(), 16u);
  EXPECT_EQ(gpu_preview_batch_size(1 << 20, 1 << 20, grid, 3).value(), 3u);
  EXPECT_EQ(gpu_preview_batch_size(1 << 10, 1 << 10, grid, 3).error(),
            "GPU preview storage binding cannot hold one ghost's transient state");
  EXPECT_EQ(gpu_preview_batch_size(100, 100, grid, 3).error(),
            "GPU preview storage binding cannot hold one 96-byte item");
}

TEST(GpuPreviewPlan, ChunksCoverEverySampleOnceWithinThePage) {
  TraceGrid grid;
  grid.samples = 7;
  grid.intervals = 3;
  for (std::uint32_t page : {1u, 4u, 10u, 100u}) {
    SCOPED_TRACE(page);
    std::uint64_t covered = 0;
    for (const TraceChunk& c : gpu_preview_chunks(2, 1, page, grid)) {
      EXPECT_LE(2ull * c.sample_count * c.interval_count, std::max(page, 2u));
      covered += std::uint64_t{c.sample_count} * c.interval_count;
    }
    EXPECT_EQ(covered, 21u);
  }
  EXPECT_EQ(gpu_preview_chunks(1, 1, 100, grid), (std::vector<TraceChunk>{{0, 7, 0, 3}}));
}

// The rounds a run records: as many as the scout's longest walk needs when every round covers
// just its chunk, never more than were planned for the whole grid.
TEST(GpuPreviewPlan, WalkRoundsCoverTheScoutedWalk) {
  TraceGrid grid;
  grid.g = 4;
  grid.s = 2;
  grid.samples = 2 * 16 * 4;  // eight samples a tile
  struct Case {
    std::uint64_t walk_tiles;
    std::uint32_t chunk;
    std::uint64_t samples;
    std::size_t rounds;  // of 13 planned
  };
  for (const Case& c :
       {Case{0, 10, 0, 0}, Case{1, 10, 8, 1}, Case{3, 10, 24, 3}, Case{5, 10, 40, 4},
        Case{16, 10, 128, 13}, Case{0xFFFFFFFFull, 10, 128, 13}, Case{3, 0, 24, 13}}) {
    SCOPED_TRACE(::testing::Message() << c.walk_tiles << " tiles, chunks of " << c.chunk);
    EXPECT_EQ(gpu_preview_walk_samples(c.walk_tiles, grid), c.samples);
    EXPECT_EQ(gpu_preview_walk_rounds(13, c.chunk, c.samples), c.rounds);
  }
}

TEST(GpuPreviewPlan, GhostsFollowTheRenderCountsAndTweaks) {
  GpuTraceScene scene;
  scene.surfaces.resize(2);
  scene.surfaces[1].kind = static_cast<std::uint32_t>(GpuSurfaceKind::Barrel);
  scene.surfaces[1].p3[2] = 0.25f;
  scene.surfaces[1].p3[3] = 0.5f;
  scene.path_events.resize(4);
  scene.path_events[3].surface_index = 1;
  scene.lens_path_ranges = {{0, 2}, {2, 0}, {2, 1}};
  scene.body_path_ranges = {{2, 2}};
  GhostTweaks off;
  off.render = false;
  GhostTweaks bright;
  bright.brightness = 2.0f;
  const GhostSetups setups = test::setups_of({{0, GhostKind::Lens, off},
                                              {1, GhostKind::Lens, {}},
                                              {7, GhostKind::Lens, {}},
                                              {2, GhostKind::Lens, bright},
                                              {0, GhostKind::Lens, {}}},
                                             {{0, GhostKind::LensBody, {}}});
  GhostSetups limited = setups;
  limited.lens_ghost_render_count = 4;  // the fifth entry is beyond the count
  const auto ghosts = collect_gpu_preview_ghosts(scene, limited, {0, 1}, GpuPreviewSettings{},
                                                 {1, 1, 1}, WorkingColorSpace::AcesCg);
  ASSERT_EQ(ghosts.size(), 2u);
  EXPECT_EQ(ghosts[0].path_id, 2u);
  EXPECT_FLOAT_EQ(ghosts[0].intensity, 600.0f);
  EXPECT_EQ(ghosts[0].selected, 0u);
  EXPECT_EQ(ghosts[1].first_event, 2u);
  EXPECT_EQ(ghosts[1].selected, 1u);
  EXPECT_FLOAT_EQ(ghosts[1].barrel_texture_strength, 0.25f);
  EXPECT_FLOAT_EQ(ghosts[1].barrel_edge_fade, 0.5f);
}

// Every ghost's band factors are the CPU tracer's; a second frame of the same scene finds them
// all from the first, and a moved light traces them again.
TEST(GpuPreviewPlan, BandFactorsOfASteadyFrameComeFromTheFrameBefore) {
  test::SingletScene lens = test::singlet_scene();
  GpuTraceScene& scene = lens.scene;
  ASSERT_TRUE(scene.source != nullptr);
  std::vector<GpuGhostParams> ghosts;
  for (const GpuPathRange& range : scene.lens_path_ranges) {
    if (range.event_count == 0) continue;
    GpuGhostParams p;
    p.first_event = range.first_event;
    p.event_count = range.event_count;
    ghosts.push_back(p);
  }
  ASSERT_FALSE(ghosts.empty());
  const std::size_t bands = gpu_preview_band_count(scene);
  ASSERT_EQ(bands, 4u);

  BandFactorCache& cache = shared_band_factor_cache();
  cache.clear();
  const GpuPreviewFrame frame;  // a 1 x 1 mm window at the sensor's centre
  const auto first = gpu_preview_band_factors(scene, ghosts, frame);
  const auto after_first = cache.stats();
  EXPECT_EQ(after_first.misses, ghosts.size());
  const auto second = gpu_preview_band_factors(scene, ghosts, frame);
  EXPECT_EQ(cache.stats().misses, after_first.misses);
  EXPECT_EQ(cache.stats().hits, after_first.hits + ghosts.size());
  ASSERT_EQ(first.size(), ghosts.size() * bands);
  ASSERT_EQ(second.size(), first.size());
  EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(BandEndFactors)), 0);

  // The factors are those traced afresh.
  std::vector<float> wavelengths;
  for (const GpuWavelength& w : scene.wavelengths) wavelengths.push_back(w.wavelength_nm);
  const Vec3 light{scene.light_position[0], scene.light_position[1], scene.light_position[2]};
  for (std::size_t g = 0; g < ghosts.size(); ++g) {
    const std::vector<PathEvent>* path =
        cpu_ray_path(scene, ghosts[g].first_event, ghosts[g].event_count);
    ASSERT_NE(path, nullptr);
    const auto fresh = ghost_band_factors(scene.source->surfaces, *path, light, wavelengths,
                                          gpu_preview_view_mm(frame));
    ASSERT_EQ(fresh.size(), bands);
    EXPECT_EQ(std::memcmp(fresh.data(), first.data() + g * bands, bands * sizeof(BandEndFactors)),
              0)
        << "ghost " << g;
  }

  scene.light_position[0] += 0.5f;
  gpu_preview_band_factors(scene, ghosts, frame);
  EXPECT_EQ(cache.stats().misses, after_first.misses + ghosts.size());
}

// In the built-in preset only the ghost whose focus lies in its violet bands (ghost 75) moves
// too far from the straight sweep between its samples, or grows too fast across a band: its
// bands there are split, every other ghost keeps its bands whole. A steady frame finds every
// decision from the frame before, and a frame of other pixels judges again.
TEST(GpuPreviewPlan, BandSplitsOfTheBuiltInPresetSplitOnlyTheVioletFocus) {
  const auto container = assets::builtin_preset_container();
  auto preset =
      read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  ASSERT_TRUE(preset.has_value());
  GhostTracer tracer;
  const RenderSettings& settings = preset->render_settings;
  ASSERT_TRUE(set_trace_inputs(tracer, preset->lens_system.elements, settings).has_value());
  GhostSetups stored = preset->ghost_setups;
  if (auto resolved = resolve_ghost_setups(tracer, stored)) stored = *resolved;
  const GhostSetups setups = expand_ghost_setups(stored, std::nullopt, GhostVisibilityFilter::None);
  const GpuTraceScene scene = prepare_gpu_trace_scene(tracer).value();
  ASSERT_EQ(scene.wavelengths.size(), 6u);
  const auto ghosts = collect_gpu_preview_ghosts(scene, setups, {}, GpuPreviewSettings{}, {1, 1, 1},
                                                 WorkingColorSpace{});
  ASSERT_GT(ghosts.size(), 20u);
  const SensorWindow& w = settings.sensor_window;
  GpuPreviewFrame frame;
  frame.draw_params_source = {w.offset_x_mm, w.offset_y_mm, w.width_mm, w.width_mm * 9.0f / 16.0f};

  BandSplitCache& cache = shared_band_split_cache();
  std::vector<std::uint32_t> splits;
  for (const std::uint32_t width : {1920u, 640u}) {
    SCOPED_TRACE(width);
    frame.target_width = width;
    frame.target_height = width * 9 / 16;
    cache.clear();
    splits = gpu_preview_band_splits(scene, ghosts, frame);
    ASSERT_EQ(splits.size(), ghosts.size() * 6);
    std::vector<std::uint32_t> split_ghosts;
    for (std::size_t g = 0; g < ghosts.size(); ++g) {
      EXPECT_EQ(splits[g * 6], 1u) << "the first sample ends no band";
      const auto first = splits.begin() + std::ptrdiff_t(g * 6);
      if (std::any_of(first, first + 6, [](std::uint32_t s) { return s > 1; }))
        split_ghosts.push_back(ghosts[g].path_id);
      for (std::size_t k = 0; k < 6; ++k) EXPECT_LE(splits[g * 6 + k], kMaxBandSplit);
    }
    EXPECT_EQ(split_ghosts, std::vector<std::uint32_t>{75});
  }
  EXPECT_EQ(cache.stats().misses, ghosts.size());

  EXPECT_EQ(gpu_preview_band_splits(scene, ghosts, frame), splits);
  EXPECT_EQ(cache.stats().misses, ghosts.size());
  EXPECT_EQ(cache.stats().hits, ghosts.size());

  frame.target_width = 320;
  gpu_preview_band_splits(scene, ghosts, frame);
  EXPECT_EQ(cache.stats().misses, 2 * ghosts.size());
}

// Too few samples to judge a bend, or a ghost whose path the scene's source lacks: every band
// stays whole.
TEST(GpuPreviewPlan, BandSplitsLeaveBandsWholeWithoutSamplesOrPath) {
  test::SingletScene lens = test::singlet_scene();
  GpuTraceScene& scene = lens.scene;
  std::vector<GpuGhostParams> ghosts(2);
  ghosts[0].first_event = scene.lens_path_ranges.back().first_event;
  ghosts[0].event_count = scene.lens_path_ranges.back().event_count;
  ghosts[1].first_event = 1u << 30;  // no such path
  ghosts[1].event_count = 3;
  const auto splits = gpu_preview_band_splits(scene, ghosts, GpuPreviewFrame{});
  ASSERT_EQ(splits.size(), 10u);
  EXPECT_EQ(std::vector<std::uint32_t>(splits.begin() + 5, splits.end()),
            std::vector<std::uint32_t>(5, 1));
  for (const std::size_t count : {2u, 1u, 0u}) {
    scene.wavelengths.resize(count);
    EXPECT_EQ(gpu_preview_band_splits(scene, ghosts, GpuPreviewFrame{}),
              std::vector<std::uint32_t>(2 * count, 1))
        << count;
  }
}

// The scene of a split ghost holds each band's parts at even steps of its wavelengths, their
// colour weights the straight blend of the band's ends, the frame's own samples unchanged and
// everything else of the scene as it was; each part's ends keep their own light at its share
// of the band. Part counts it cannot hold are refused.
TEST(GpuPreviewPlan, SplitScenesHoldEachBandsPartsAndTheirShares) {
  GpuTraceScene scene;
  scene.wavelengths = {{400, 0, 0, 4}, {460, 2, 0, 8}, {520, 4, 1, 0}};
  scene.light_position[0] = 3.0f;
  scene.path_events.resize(5);
  const std::uint32_t parts[] = {1, 4, 1};
  const auto split = gpu_preview_split_scene(scene, parts);
  ASSERT_TRUE(split.has_value());
  ASSERT_EQ(split->wavelengths.size(), 6u);
  const float expected[6][4] = {{400, 0, 0, 4},    {415, 0.5f, 0, 5}, {430, 1, 0, 6},
                                {445, 1.5f, 0, 7}, {460, 2, 0, 8},    {520, 4, 1, 0}};
  for (std::size_t i = 0; i < 6; ++i) {
    const GpuWavelength& w = split->wavelengths[i];
    EXPECT_FLOAT_EQ(w.wavelength_nm, expected[i][0]) << i;
    EXPECT_FLOAT_EQ(w.x, expected[i][1]) << i;
    EXPECT_FLOAT_EQ(w.y, expected[i][2]) << i;
    EXPECT_FLOAT_EQ(w.z, expected[i][3]) << i;
  }
  EXPECT_EQ(split->path_events.size(), 5u);
  EXPECT_EQ(split->light_position[0], 3.0f);

  const auto factors = gpu_preview_split_band_factors(parts);
  ASSERT_EQ(factors.size(), 5u);
  for (std::size_t b = 0; b < 5; ++b) {
    const float share = b < 4 ? 0.25f : 1.0f;
    EXPECT_FLOAT_EQ(factors[b].first, -share) << b;
    EXPECT_FLOAT_EQ(factors[b].second, -share) << b;
  }

  struct Bad {
    const char* name;
    std::vector<std::uint32_t> parts;
  };
  const Bad bad[] = {{"no parts", {1, 0, 1}},
                     {"past the most parts", {1, kMaxBandSplit + 1, 1}},
                     {"an entry short", {1, 2}},
                     {"none", {}}};
  for (const Bad& b : bad) EXPECT_FALSE(gpu_preview_split_scene(scene, b.parts)) << b.name;
}

// A scene of `paths` paths of `events` events each, alternating between two glasses and air.
GpuTraceScene table_scene(std::uint32_t paths, std::uint32_t events) {
  GpuTraceScene scene;
  for (float nm : {440.0f, 550.0f, 660.0f}) scene.wavelengths.push_back({nm, 0, 0, 0});
  const TracerMedium media[] = {SellmeierMedium{1.03961212f, 0.231792344f, 1.01046945f,
                                                0.00600069867f, 0.0200179144f, 103.560653f},
                                SellmeierMedium{1.34317774f, 0.241144399f, 0.994317969f,
                                                0.00704687339f, 0.0229005f, 92.7508526f},
                                ConstantMedium{kAirIndex}};
  for (std::uint32_t p = 0; p < paths; ++p) {
    scene.lens_path_ranges.push_back({p * events, events});
    for (std::uint32_t k = 0; k < events; ++k) {
      GpuPathEvent e;
      e.surface_index = k;
      e.kind = k % 2;
      e.medium_out = gpu_medium(media[k % 3]);
      e.coating_thickness_nm = k == 1 ? 110.0f : 0.0f;
      e.coating_refractive_index = 1.38f;
      scene.path_events.push_back(e);
    }
  }
  return scene;
}

// The tables hold each medium once, with the refractive indices the CPU tracer computes at each
// wavelength (to the bit), and each event's surface, kind, medium and coating.
TEST(GpuPreviewPlan, TraceTablesHoldTheCpuRefractiveIndices) {
  const GpuTraceScene scene = table_scene(2, 5);
  GpuTraceTables t;
  EXPECT_EQ(add_trace_path(t, scene, scene.lens_path_ranges[0]), 0u);
  EXPECT_EQ(add_trace_path(t, scene, scene.lens_path_ranges[1]), 5u);
  ASSERT_EQ(t.events.size(), 10u);
  ASSERT_EQ(t.media.size(), 3u);
  ASSERT_EQ(t.indices.size(), 9u);
  const TracerMedium media[] = {SellmeierMedium{1.03961212f, 0.231792344f, 1.01046945f,
                                                0.00600069867f, 0.0200179144f, 103.560653f},
                                SellmeierMedium{1.34317774f, 0.241144399f, 0.994317969f,
                                                0.00704687339f, 0.0229005f, 92.7508526f},
                                ConstantMedium{kAirIndex}};
  for (std::size_t m = 0; m < 3; ++m) {
    for (std::size_t w = 0; w < 3; ++w) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(t.indices[m * 3 + w]),
                std::bit_cast<std::uint32_t>(
                    refractive_index(media[m], scene.wavelengths[w].wavelength_nm)))
          << m << " " << w;
    }
  }
  ASSERT_EQ(t.shapes.size(), 10u);
  for (std::uint32_t k = 0; k < 10; ++k) {
    const GpuPathEvent& e = scene.path_events[k];
    const auto& got = t.events[k];
    EXPECT_EQ(t.surfaces[k], e.surface_index);
    EXPECT_EQ(got[0] & 0xFu, e.kind);
    EXPECT_EQ(got[0] >> kTraceEventSlotShift, (k % 5) % 3) << "the medium's slot";
    EXPECT_EQ(std::bit_cast<float>(got[2]), e.coating_thickness_nm);
    EXPECT_EQ(std::bit_cast<float>(got[3]), e.coating_refractive_index);
  }
}

// Each event carries what a step of the trace reads of its surface, in the places the shader
// reads them; a surface beyond the scene's ends the ray.
TEST(GpuPreviewPlan, TraceEventsCarryTheirSurfacesPlaces) {
  using K = GpuSurfaceKind;
  GpuTraceScene scene = table_scene(1, 6);
  const auto surface = [](K kind, std::array<float, 4> p0, float aperture) {
    GpuSurface s{static_cast<std::uint32_t>(kind)};
    std::copy(p0.begin(), p0.end(), s.p0);
    s.p1[0] = aperture;
    return s;
  };
  scene.surfaces = {surface(K::Spherical, {0.5f, -0.25f, 10.0f, -40.0f}, 12.0f),
                    surface(K::Flat, {0.0f, 1.0f, 20.0f, 9.0f}, 0.0f),
                    surface(K::Iris, {30.0f, 0.125f, -0.5f, 8.0f}, 0.0f),
                    surface(K::Sensor, {90.0f, 0.0f, 0.0f, 0.0f}, 0.0f),
                    surface(K::Barrel, {1.0f, 2.0f, 3.0f, 4.0f}, 5.0f)};
  for (std::uint32_t k = 0; k < 6; ++k) scene.path_events[k].surface_index = k;
  GpuTraceTables t;
  ASSERT_TRUE(add_trace_path(t, scene, scene.lens_path_ranges[0]));
  ASSERT_EQ(t.events.size(), 6u);
  struct Expected {
    std::uint32_t kind;
    std::array<float, 4> shape;
    float aperture_sq;
  };
  const Expected expected[] = {
      {0, {0.5f, -0.25f, 10.0f, -40.0f}, 144.0f}, {2, {0.0f, 1.0f, 20.0f, 9.0f}, 81.0f},
      {3, {0.125f, -0.5f, 30.0f, 0.0f}, 0.0f},    {4, {0.0f, 0.0f, 90.0f, 0.0f}, 0.0f},
      {5, {0.0f, 0.0f, 0.0f, 0.0f}, 0.0f},        {kTraceEventNoSurface, {0, 0, 0, 0}, 0.0f}};
  for (std::uint32_t k = 0; k < 6; ++k) {
    const auto& got = t.events[k];
    EXPECT_EQ((got[0] >> kTraceEventSurfaceKindShift) & 0xFu, expected[k].kind) << k;
    if (k < 5) {
      EXPECT_EQ((got[0] >> kTraceEventSurfaceShift) & 0x3FFu, k) << k;
    }
    EXPECT_EQ(t.shapes[k], expected[k].shape) << k;
    EXPECT_EQ(std::bit_cast<float>(got[1]), expected[k].aperture_sq) << k;
  }
}

// A path that does not fit, or lies outside the scene's events, is refused and leaves the
// tables as they were; full tables take nothing more.
TEST(GpuPreviewPlan, TraceTablesRefuseWhatDoesNotFit) {
  const GpuTraceScene scene = table_scene(3, kTraceEventSlots / 2);
  GpuTraceTables t;
  ASSERT_TRUE(add_trace_path(t, scene, scene.lens_path_ranges[0]));
  ASSERT_TRUE(add_trace_path(t, scene, scene.lens_path_ranges[1]));
  const GpuTraceTables full = t;
  EXPECT_FALSE(add_trace_path(t, scene, scene.lens_path_ranges[2]));
  EXPECT_FALSE(
      add_trace_path(t, scene, {scene.lens_path_ranges[2].first_event + 1, kTraceEventSlots / 2}));
  EXPECT_EQ(t.events, full.events);
  EXPECT_EQ(t.shapes, full.shapes);
  EXPECT_EQ(t.surfaces, full.surfaces);
  EXPECT_EQ(t.indices, full.indices);
  GpuTraceTables empty;
  EXPECT_FALSE(add_trace_path(empty, scene, {0, kTraceEventSlots + 1}));
  EXPECT_TRUE(empty.events.empty());
  // More media than the index table holds at this many wavelengths.
  GpuTraceScene many = table_scene(1, 1);
  many.wavelengths.assign(kTraceIndexSlots / 4 + 1, GpuWavelength{550.0f, 0, 0, 0});
  for (std::uint32_t k = 0; k < 4; ++k) {
    GpuPathEvent e;
    e.medium_out = gpu_medium(ConstantMedium{1.5f + 0.1f * static_cast<float>(k)});
    many.path_events.push_back(e);
  }
  GpuTraceTables some;
  EXPECT_FALSE(add_trace_path(some, many, {1, 4}));
  EXPECT_TRUE(some.events.empty() && some.shapes.empty() && some.surfaces.empty() &&
              some.media.empty() && some.indices.empty());
}

// The tracer build of a batch handles the kinds of the surfaces its events meet and of the
// first surface, where every ray starts; spheres, irises, sensors and surfaces beyond the lens
// ask for no build of their own.
TEST(GpuPreviewPlan, TraceKindsAreThoseOfTheBatchsSurfaces) {
  using K = GpuSurfaceKind;
  struct Case {
    K first;
    std::vector<std::uint32_t> event_surfaces;
    std::uint32_t kinds;
  };
  const std::vector<K> lens = {K::Spherical, K::Cylindrical, K::Flat, K::Iris,
                               K::Sensor,    K::Barrel,      K::None};
  const Case cases[] = {
      {K::Spherical, {}, 0},
      {K::Spherical, {0, 3, 4, 6, 99}, 0},
      {K::Spherical, {1, 4}, kTraceKindCylinders},
      {K::Spherical, {2, 5}, kTraceKindFlats | kTraceKindBarrels},
      {K::Flat, {0, 4}, kTraceKindFlats},
      {K::Cylindrical, {5}, kTraceKindCylinders | kTraceKindBarrels},
      {K::Spherical, {0, 1, 2, 3, 4, 5}, kTraceKindsAll},
  };
  for (const Case& c : cases) {
    GpuTraceScene scene;
    for (const K kind : lens)
      scene.surfaces.push_back(GpuSurface{static_cast<std::uint32_t>(kind)});
    scene.surfaces[0].kind = static_cast<std::uint32_t>(c.first);
    GpuTraceTables tables;
    tables.surfaces = c.event_surfaces;
    EXPECT_EQ(gpu_preview_trace_kinds(scene, tables), c.kinds)
        << static_cast<int>(c.first) << " " << c.event_surfaces.size();
  }
  EXPECT_EQ(gpu_preview_trace_kinds(GpuTraceScene{}, GpuTraceTables{}), 0u);
}

class GpuPreviewTest : public test::RenderTest {};

TEST_F(GpuPreviewTest, BuffersGrowInPowersOfTwoWithinTheBindingLimit) {
  gpu::Limits limits = gpu::Limits::defaults();
  limits.max_storage_buffer_binding_size = 1 << 20;
  make_device(limits);
  GpuPreviewResources res = gpu_preview_resources_new(device, queue, scene_target_format(device));
  ASSERT_TRUE(gpu_preview_ensure_buffer_capacity(res.wavelengths, device, 3000));
  EXPECT_EQ(res.wavelengths.size, 4096u);
  const gpu::Buffer kept = res.wavelengths.buffer;
  ASSERT_TRUE(gpu_preview_ensure_buffer_capacity(res.wavelengths, device, 100));
  EXPECT_EQ(res.wavelengths.buffer, kept);
  EXPECT_EQ(gpu_preview_ensure_buffer_capacity(res.wavelengths, device, (1 << 20) + 1).error(),
            "GPU preview zelvik_gpu_preview_wavelengths requires a 2 MiB storage binding, but this "
            "adapter "
            "allows at most 1 MiB. This resource cannot be paged further.");
  EXPECT_EQ(res.wavelengths.size, 4096u);
}

Element cylinder(double radius, double aperture, double axis_deg, double separation,
                 Material after) {
  Element e;
  e.default_separation_mm = separation;
  e.kind = LensSurface{CylindricalLens{radius, aperture, axis_deg}};
  e.material_after = after;
  return e;
}

// Each lens traces through the build of its surface kinds, and through the build of all kinds
// with the variants off, as the CPU tracer does.
TEST_F(GpuPreviewTest, KernelTracesLikeTheCpu) {
  make_device();
  GpuPreviewResources res = gpu_preview_resources_new(device, queue, scene_target_format(device));
  using test::flat, test::iris, test::sensor, test::sphere;
  struct Case {
    const char* name;
    std::vector<Element> lens;
    bool body;  // the lens-body paths, else the lens paths
  };
  // Behind a diverging singlet, where the rays spread onto it.
  Element long_barrel = test::barrel(10.5, 20.0);
  std::get<BodyBarrel>(long_barrel.kind).forward_ext_mm = 12.0;
  const Case cases[] = {
      {"spheres", test::singlet(), false},
      {"flat front",
       {flat(10.0, 4.0, RefractiveIndex{1.5}), sphere(-50.0, 10.0, 2.0, Air{}), iris(46.0),
        sensor()},
       false},
      {"cylinder front",
       {cylinder(50.0, 10.0, 30.0, 4.0, RefractiveIndex{1.5}), sphere(-50.0, 10.0, 2.0, Air{}),
        iris(46.0), sensor()},
       false},
      {"barrel",
       {sphere(-50.0, 10.0, 2.0, RefractiveIndex{1.5}), sphere(50.0, 10.0, 2.0, Air{}), long_barrel,
        iris(30.0), sensor()},
       true},
  };
  const std::vector<std::array<float, 3>> rays = {
      {0.0f, 0.0f, 0.0f},  {0.3f, -0.2f, 1.0f},  {-0.7f, 0.5f, 2.0f},  {0.9f, 0.9f, 0.0f},
      {1.3f, 0.0f, 1.0f},  {0.6f, 0.6f, 1.0f},   {-0.5f, -0.8f, 2.0f}, {0.95f, 0.1f, 0.0f},
      {0.0f, -0.9f, 1.0f}, {-0.85f, 0.2f, 2.0f}, {0.7f, -0.7f, 0.0f}};
  // The rays of the lens's first few paths that the CPU tracer brings to the sensor, compared.
  const auto compare = [&](const Case& c) {
    const test::SingletScene s = test::lens_scene(c.lens);
    const auto& surfaces = tracer_surfaces(s.tracer);
    const auto& ranges = c.body ? s.scene.body_path_ranges : s.scene.lens_path_ranges;
    const auto& paths = c.body ? *s.tracer.lens_body_paths : *s.tracer.lens_paths;
    const Vec3 light{s.scene.light_position[0], s.scene.light_position[1],
                     s.scene.light_position[2]};
    int compared = 0;
    for (std::size_t p = 0; p < std::min<std::size_t>(ranges.size(), 4); ++p) {
      const auto gpu_rays =
          gpu_preview_trace_rays_for_test(res, device, queue, s.scene, ranges[p], rays).value();
      for (std::size_t i = 0; i < rays.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "path " << p << " ray " << i);
        const float wl = s.scene.wavelengths[static_cast<std::size_t>(rays[i][2])].wavelength_nm;
        const TraceResultRay cpu =
            trace_ray_through_path({rays[i][0], rays[i][1]}, surfaces, paths[p].events, wl, light);
        EXPECT_EQ(gpu_rays[i][3] == 1.0f, !cpu.terminated);
        if (cpu.terminated || gpu_rays[i][3] != 1.0f) continue;
        const auto& sensor = std::get<SensorEvent>(cpu.events.back());
        EXPECT_NEAR(gpu_rays[i][0], sensor.position[0],
                    1e-3f + 1e-4f * std::fabs(sensor.position[0]));
        EXPECT_NEAR(gpu_rays[i][1], sensor.position[1],
                    1e-3f + 1e-4f * std::fabs(sensor.position[1]));
        EXPECT_NEAR(gpu_rays[i][2], cpu.intensity, 1e-5f + 1e-4f * cpu.intensity);
        ++compared;
      }
    }
    return compared;
  };
  for (const Case& c : cases) {
    for (const bool variants : {true, false}) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << (variants ? " (its build)" : " (the build of all kinds)"));
      res.trace_variants_on = variants;
      EXPECT_GT(compare(c), 4);
    }
  }
}

struct FrameResult {
  std::vector<std::string> passes;
  std::vector<float> pixels;
  double sum = 0.0;
  bool finite = true;
};

// The singlet's lens ghosts (no lens-body ghosts) through the Standard renderer's frame entry,
// with the preview settings `settings` give or `preview`.
std::expected<RgbHalfImage, std::string> render_singlet(
    gpu::Device& device, gpu::Queue& queue, RenderPipelines& r, const test::SingletScene& s,
    const RenderSettings& settings, std::uint32_t width, std::uint32_t height,
    const std::optional<GpuPreviewSettings>& preview = std::nullopt) {
  GhostSetups setups = ghost_setups_default();
  setups.body_ghost_render_count = 0;
  LensSystem system;
  system.elements = test::singlet();
  FrameDrawInputs inputs;
  inputs.render_settings = &settings;
  inputs.ghost_setups = &setups;
  inputs.lens_system = &system;
  return read_back_render_variant(
      r, device, queue, inputs, s.scene,
      preview.value_or(gpu_preview_settings(settings.rendering.standard)), width, height);
}

FrameResult standard_frame(gpu::Device& device, gpu::Queue& queue, RenderPipelines& r,
                           std::uint32_t quality = 10) {
  const test::SingletScene s = test::singlet_scene();
  RenderSettings settings = tracer_settings(s.tracer);
  settings.rendering.standard.quality = quality;
  device.set_tracing(true);
  auto image = render_singlet(device, queue, r, s, settings, 32, 18);
  FrameResult out;
  EXPECT_TRUE(image) << image.error();
  for (const gpu::TraceEvent& e : device.take_trace()) {
    if (e.kind == gpu::TraceKind::BeginRenderPass || e.kind == gpu::TraceKind::BeginComputePass) {
      out.passes.push_back(e.label);
    }
  }
  if (!image) return out;
  for (std::uint16_t h : image->pixels) {
    const float v = test::half_to_float(h);
    out.finite = out.finite && std::isfinite(v);
    out.sum += v;
    out.pixels.push_back(v);
  }
  return out;
}

TEST_F(GpuPreviewTest, SmallPagesCutTheTraceIntoChunksThatEachDraw) {
  gpu::Limits limits = gpu::Limits::defaults();
  limits.max_storage_buffer_binding_size = 1 << 16;
  make_device(limits);
  RenderPipelines r = render_pipelines_new(device, queue);
  const FrameResult small = standard_frame(device, queue, r);
  EXPECT_EQ(r.gpu_preview.triangle_capacity, 157u);
  const auto count = [&](const char* label) {
    return std::count(small.passes.begin(), small.passes.end(), label);
  };
  EXPECT_GT(count("zelvik_gpu_preview_draw"), 1);
  // Each round traces, then its fallback, and draws once.
  EXPECT_EQ(count("zelvik_gpu_preview_trace_mesh"), 2 * count("zelvik_gpu_preview_draw"));
  EXPECT_EQ(count("zelvik_gpu_preview_prepare_draw"), count("zelvik_gpu_preview_draw"));
  EXPECT_TRUE(small.finite);
  EXPECT_GT(small.sum, 0.0);
}

// Each chunk's record counts (triangles, splats) of the last frame, in the order they drew.
std::vector<std::array<std::uint32_t, 2>> chunk_counts(gpu::Device& device,
                                                       GpuPreviewResources& res) {
  std::vector<std::array<std::uint32_t, 2>> out;
  for (gpu::Buffer& buffer : res.chunk_counts) {
    bool mapped = false;
    buffer.map_async(gpu::MapMode::Read, 0, 8, [&](auto ok) { mapped = ok.has_value(); });
    device.poll(gpu::PollType::Wait);
    EXPECT_TRUE(mapped);
    if (!mapped) return out;
    std::array<std::uint32_t, 2> counts;
    std::memcpy(counts.data(), buffer.get_mapped_range().data(), 8);
    buffer.unmap();
    out.push_back(counts);
  }
  return out;
}

// A paged trace draws exactly the records of the unpaged one: no round draws more than its page
// holds, and none is lost or doubled at a round's first or last sample, nor where the pages are
// sized for the refinement's second record, nor at a cut between wavelength intervals (64
// wavelengths with the refinement on 157-record pages: chunks of 39 and 24 of the 63 intervals,
// each traced in several rounds of the trace's wavelength slots, against 63 at once unpaged),
// nor when a round that tried more samples overflowed its page and its fallback drew instead
// (here the first round of each run tries them all).
// The cells are not merged here: a chunk's cut leaves the groups of cells it splits unmerged, so
// a paged trace has more records than an unpaged one (MergedGroupsStopAtChunkCuts).
TEST_F(GpuPreviewTest, PagedTracesDrawTheRecordsOfTheUnpagedTrace) {
  struct Case {
    std::uint32_t quality;
    std::uint64_t wavelengths;
    bool refinement;
    std::uint64_t limit;
    bool whole_first_round = false;  // the first round of each run tries all its samples
  };
  for (const Case& c :
       {Case{10, 5, false, 1 << 16}, Case{10, 5, true, 3 << 15}, Case{5, 64, true, 1 << 16},
        Case{10, 5, false, 1 << 16, true}, Case{5, 64, true, 1 << 16, true}}) {
    SCOPED_TRACE(::testing::Message()
                 << c.wavelengths << " wavelengths, refinement " << c.refinement
                 << ", whole first round " << c.whole_first_round);
    std::array<std::uint64_t, 2> totals[2] = {};
    for (const bool paged : {false, true}) {
      gpu::Limits limits = gpu::Limits::defaults();
      if (paged) limits.max_storage_buffer_binding_size = c.limit;
      make_device(limits);
      RenderPipelines r = render_pipelines_new(device, queue);
      r.gpu_preview.keep_chunk_counts = true;
      r.gpu_preview.cell_merge_pixels = -1.0f;
      // The paged trace's small bindings cannot hold the CPU's rays, so the GPU traces them, and
      // only the CPU's rays bound the cells at the edge of the light with the refinement.
      r.gpu_preview.edge_rays_on = false;
      if (paged && c.whole_first_round) r.gpu_preview.first_round_samples = 0xFFFFFFFFu;
      const test::SingletScene s = test::singlet_scene(c.wavelengths);
      RenderSettings settings = tracer_settings(s.tracer);
      settings.rendering.standard.quality = c.quality;
      settings.rendering.standard.additional_refinement = c.refinement;
      auto image = render_singlet(device, queue, r, s, settings, 32, 18);
      ASSERT_TRUE(image) << image.error();
      const auto counts = chunk_counts(device, r.gpu_preview);
      if (paged) {
        EXPECT_GT(counts.size(), 2u);
      } else {
        EXPECT_EQ(counts.size(), 1u);
      }
      for (const auto& chunk : counts) {
        EXPECT_LE(chunk[0], r.gpu_preview.triangle_capacity);
        EXPECT_LE(chunk[1], r.gpu_preview.splat_capacity);
        totals[paged][0] += chunk[0];
        totals[paged][1] += chunk[1];
      }
    }
    EXPECT_GT(totals[0][0], 0u);
    EXPECT_GT(totals[0][1], 0u);
    EXPECT_EQ(totals[1], totals[0]);
  }
}

// Chunks end anywhere in a ghost's walk of cells: inside a unit of tiles, inside a block of
// cells, between the two triangles of a cell, and every record is still drawn exactly once
// (above). Pages only change the order in which the records blend into the single-float scene:
// paged and unpaged scenes of this frame agree to 3e-5 of each pixel, and the half-float image
// made from them to one rounding step (2^-11), while one lost or doubled block of cells would
// move its ghost's light by tens of per cent. Unmerged cells, as merged groups move their light
// a little within the group and a chunk's cut leaves the groups it splits unmerged.
TEST_F(GpuPreviewTest, ChunkingLeavesTheImageUnchanged) {
  // A coarse grid, so that one lost or doubled block of cells shows well above the rounding.
  const std::uint32_t quality = 10;
  make_device();
  RenderPipelines whole_r = render_pipelines_new(device, queue);
  whole_r.gpu_preview.cell_merge_pixels = -1.0f;
  const FrameResult whole = standard_frame(device, queue, whole_r, quality);
  ASSERT_GT(whole.sum, 0.0);
  const float brightest = *std::max_element(whole.pixels.begin(), whole.pixels.end());
  for (const std::uint64_t limit : {3ull << 15, 1ull << 18, 1ull << 16}) {
    SCOPED_TRACE(limit);
    gpu::Limits limits = gpu::Limits::defaults();
    limits.max_storage_buffer_binding_size = limit;
    make_device(limits);
    RenderPipelines r = render_pipelines_new(device, queue);
    r.gpu_preview.cell_merge_pixels = -1.0f;
    const FrameResult paged = standard_frame(device, queue, r, quality);
    ASSERT_EQ(paged.pixels.size(), whole.pixels.size());
    const auto count =
        std::count(paged.passes.begin(), paged.passes.end(), "zelvik_gpu_preview_trace_mesh");
    EXPECT_GT(count, 1);
    EXPECT_NEAR(paged.sum, whole.sum, 1e-4 * whole.sum);
    for (std::size_t i = 0; i < whole.pixels.size(); ++i) {
      ASSERT_NEAR(paged.pixels[i], whole.pixels[i],
                  1e-3 * std::fabs(whole.pixels[i]) + 1e-5 * brightest)
          << "value " << i;
    }
  }
}

// Reading the walk back (after the scout, then every few rounds) leaves out the rounds past its
// end, which trace and draw nothing: the frame draws the same records into the same image as one
// that records every planned round in a single submission.
TEST_F(GpuPreviewTest, ReadingTheWalkBackLeavesOutOnlyEmptyRounds) {
  gpu::Limits limits = gpu::Limits::defaults();
  limits.max_storage_buffer_binding_size = 1 << 16;
  make_device(limits);
  FrameResult frames[2];
  std::array<std::uint64_t, 2> records[2] = {};
  for (const bool read_back : {false, true}) {
    SCOPED_TRACE(read_back);
    RenderPipelines r = render_pipelines_new(device, queue);
    r.gpu_preview.read_back_walk = read_back;
    r.gpu_preview.keep_chunk_counts = true;
    r.gpu_preview.cell_merge_pixels = -1.0f;
    frames[read_back] = standard_frame(device, queue, r);
    for (const auto& chunk : chunk_counts(device, r.gpu_preview)) {
      records[read_back][0] += chunk[0];
      records[read_back][1] += chunk[1];
    }
  }
  const auto rounds = [](const FrameResult& f) {
    return std::count(f.passes.begin(), f.passes.end(), "zelvik_gpu_preview_draw");
  };
  EXPECT_LT(rounds(frames[1]), rounds(frames[0]));
  EXPECT_GT(rounds(frames[1]), 1);
  EXPECT_GT(records[0][0], 0u);
  EXPECT_EQ(records[1], records[0]);
  ASSERT_EQ(frames[1].pixels.size(), frames[0].pixels.size());
  ASSERT_GT(frames[0].sum, 0.0);
  const float brightest = *std::max_element(frames[0].pixels.begin(), frames[0].pixels.end());
  for (std::size_t i = 0; i < frames[0].pixels.size(); ++i) {
    ASSERT_NEAR(frames[1].pixels[i], frames[0].pixels[i],
                1e-3 * std::fabs(frames[0].pixels[i]) + 1e-5 * brightest)
        << "value " << i;
  }
}

TEST_F(GpuPreviewTest, StandardFrameTracesDrawsAndReadsBack) {
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  const FrameResult frame = standard_frame(device, queue, r);
  const std::vector<std::string> first(
      frame.passes.begin(), frame.passes.begin() + std::min<std::size_t>(frame.passes.size(), 12));
  // The tile list runs again once the CPU's rays have cleared the tiles that lie off the scene.
  EXPECT_EQ(first,
            (std::vector<std::string>{
                "zelvik_gpu_preview_clear", "zelvik_gpu_preview_scout",
                "zelvik_gpu_preview_tile_list", "zelvik_gpu_preview_tile_list",
                "zelvik_gpu_preview_trace_args", "zelvik_gpu_preview_trace_mesh",
                "zelvik_gpu_preview_trace_args", "zelvik_gpu_preview_trace_mesh",
                "zelvik_gpu_preview_prepare_draw", "zelvik_gpu_preview_sort_records",
                "zelvik_gpu_preview_accumulate_small", "zelvik_gpu_preview_accumulate_splats"}));
  EXPECT_TRUE(frame.finite);
  EXPECT_GT(frame.sum, 0.0);

  // The counters the compute passes wrote say how many records the last chunk emitted.
  bool mapped = false;
  r.gpu_preview.overflow_readback.map_async(gpu::MapMode::Read, 0, 8,
                                            [&](auto ok) { mapped = ok.has_value(); });
  device.poll(gpu::PollType::Wait);
  ASSERT_TRUE(mapped);
  std::uint32_t counts[2];
  std::memcpy(counts, r.gpu_preview.overflow_readback.get_mapped_range().data(), 8);
  r.gpu_preview.overflow_readback.unmap();
  EXPECT_GT(counts[0] + counts[1], 0u);
  EXPECT_LE(counts[0], r.gpu_preview.triangle_capacity);
}

// A profiled frame times each of its passes and counts what it traced: the rounds that drew, the
// records of every round, and profiling leaves the image as it was.
TEST_F(GpuPreviewTest, ProfiledFrameTimesItsPassesAndCountsItsRecords) {
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  EXPECT_FALSE(gpu_preview_read_profile(r.gpu_preview, device).value()) << "not on yet";
  const FrameResult plain = standard_frame(device, queue, r);
  ASSERT_TRUE(gpu_preview_profile_on(r.gpu_preview, device));
  const FrameResult profiled = standard_frame(device, queue, r);
  EXPECT_NEAR(profiled.sum, plain.sum, 1e-3 * plain.sum);
  auto profile = gpu_preview_read_profile(r.gpu_preview, device);
  ASSERT_TRUE(profile) << profile.error();
  ASSERT_TRUE(*profile);
  const GpuPreviewProfile& p = **profile;
  EXPECT_TRUE(p.complete);
  EXPECT_EQ(p.batches, 1u);
  // The frame fits one page: one round, drawn once after its fallback (which traced nothing).
  EXPECT_EQ(p.chunks, 1u);
  EXPECT_EQ(std::count(profiled.passes.begin(), profiled.passes.end(),
                       std::string("zelvik_gpu_preview_draw")),
            1);
  EXPECT_GT(p.scout_rays, 0u);
  EXPECT_GT(p.traced_rays, 0u);
  EXPECT_GT(p.triangles + p.splats, 0u);
  const auto seconds = [](const GpuPreviewProfile& profile, GpuPreviewPass pass) {
    return profile.seconds[static_cast<std::size_t>(pass)];
  };
  // The singlet's small cells are all drawn by the accumulation, which its sort lists; a frame
  // 18 rows high has no reduced target, so no reduced draw is timed.
  for (const GpuPreviewPass pass : {GpuPreviewPass::Trace, GpuPreviewPass::Scout,
                                    GpuPreviewPass::Sort, GpuPreviewPass::Accumulate}) {
    EXPECT_GT(seconds(p, pass), 0.0) << gpu_preview_pass_name(pass);
  }
  EXPECT_EQ(seconds(p, GpuPreviewPass::ReducedDraw), 0.0);
  EXPECT_GT(p.accumulated_fragments, 0u);
  EXPECT_EQ(p.reduced_fragments + p.reduced_triangles, 0u);
  EXPECT_FALSE(gpu_preview_read_profile(r.gpu_preview, device).value()) << "read once";
  // Each frame counts its own fragments.
  standard_frame(device, queue, r);
  auto again = gpu_preview_read_profile(r.gpu_preview, device);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((**again).accumulated_fragments, p.accumulated_fragments);
  EXPECT_EQ((**again).mesh_fragments, p.mesh_fragments);
  EXPECT_TRUE(p.fragments_counted && (**again).fragments_counted);
  // A frame without the accumulation counts none, rather than the frame's before, and says so;
  // its records all go to the mesh draw, which the profile counts.
  r.gpu_preview.accumulate_small_on = false;
  standard_frame(device, queue, r);
  auto raster = gpu_preview_read_profile(r.gpu_preview, device);
  ASSERT_TRUE(raster && *raster);
  EXPECT_FALSE((**raster).fragments_counted);
  EXPECT_EQ(
      (**raster).mesh_fragments + (**raster).reduced_fragments + (**raster).accumulated_fragments,
      0u);
  EXPECT_GT((**raster).mesh_triangles, 0u);
  EXPECT_EQ((**raster).triangles, p.triangles);
  // Those are drawn by the mesh draw alone: no sort and no compute draw ran.
  EXPECT_GT(seconds(**raster, GpuPreviewPass::Draw), 0.0);
  for (const GpuPreviewPass pass :
       {GpuPreviewPass::Sort, GpuPreviewPass::Accumulate, GpuPreviewPass::Splats}) {
    EXPECT_EQ(seconds(**raster, pass), 0.0) << gpu_preview_pass_name(pass);
  }
}

// Every pass the profile times has a name of its own, which the benches print.
TEST(GpuPreviewPassNames, EachPassHasADistinctName) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < kGpuPreviewPassCount; ++i) {
    const std::string name = gpu_preview_pass_name(static_cast<GpuPreviewPass>(i));
    EXPECT_NE(name, "?") << "pass " << i;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
}

// The singlet's lens ghosts at `steps` interpolation steps, without the image passes that
// spread light, as linear pixel values. Without dispersion every wavelength is traced at the
// first one's (each keeps its colour), so nothing moves across the spectrum.
std::vector<float> singlet_pixels(gpu::Device& device, gpu::Queue& queue, RenderPipelines& r,
                                  bool dispersion, std::uint32_t steps, std::uint32_t quality = 20,
                                  std::uint32_t width = 192, std::uint32_t height = 108) {
  test::SingletScene s = test::singlet_scene();
  if (!dispersion) {
    for (GpuWavelength& w : s.scene.wavelengths)
      w.wavelength_nm = s.scene.wavelengths[0].wavelength_nm;
  }
  RenderSettings settings = tracer_settings(s.tracer);
  settings.rendering.standard.quality = quality;
  settings.rendering.standard.spectral_interpolation_steps = steps;
  settings.image.dark_pixel_filter_enabled = false;
  settings.starburst.enabled = false;
  settings.glow.enabled = false;
  settings.light.blur.reset();
  settings.sensor_window.format_width_px = width;
  settings.sensor_window.format_height_px = height;
  auto image = render_singlet(device, queue, r, s, settings, width, height);
  EXPECT_TRUE(image) << image.error();
  std::vector<float> out;
  if (image) {
    for (std::uint16_t h : image->pixels) out.push_back(test::half_to_float(h));
  }
  return out;
}

double total(const std::vector<float>& pixels) {
  double sum = 0.0;
  for (float v : pixels) sum += v;
  return sum;
}

// The light that lies elsewhere in b than in a, as a fraction of a's light.
double moved_light(const std::vector<float>& a, const std::vector<float>& b) {
  double moved = 0.0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) moved += std::fabs(b[i] - a[i]);
  return moved / total(a);
}

// The same over each pixel's 3 x 3 neighbourhood (RGBA rows `width` pixels wide): light that lies
// within a pixel of where a's has it does not count as moved.
double moved_beyond_a_pixel(const std::vector<float>& a, const std::vector<float>& b,
                            std::size_t width) {
  const auto blurred = [width](const std::vector<float>& v) {
    const std::size_t height = v.size() / 4 / width;
    std::vector<float> out(v.size(), 0.0f);
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        for (std::size_t yy = y > 0 ? y - 1 : 0; yy <= std::min(y + 1, height - 1); ++yy) {
          for (std::size_t xx = x > 0 ? x - 1 : 0; xx <= std::min(x + 1, width - 1); ++xx) {
            for (std::size_t c = 0; c < 4; ++c)
              out[(y * width + x) * 4 + c] += v[(yy * width + xx) * 4 + c];
          }
        }
      }
    }
    return out;
  };
  return moved_light(blurred(a), blurred(b));
}

// Records are drawn once per step their corners need between an interval's two wavelengths
// (about one per two pixels they move), up to the frame's steps, with the same light.
TEST_F(GpuPreviewTest, InterpolationStepsKeepTheLight) {
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  // Without dispersion nothing moves, so every record is drawn once whatever the steps.
  const std::vector<float> still = singlet_pixels(device, queue, r, false, 1);
  ASSERT_GT(total(still), 0.0);
  // Only the order of the records' blending differs between two traces.
  EXPECT_LT(moved_light(still, singlet_pixels(device, queue, r, false, 7)), 1e-2);

  // Across the spectrum the light is the same for every step count.
  const std::vector<float> one = singlet_pixels(device, queue, r, true, 1);
  ASSERT_GT(total(one), 0.0);
  // Past the most steps a frame draws, the draws stay within their vertex numbering.
  for (std::uint32_t steps : {2u, 7u, 40u, 4000000000u}) {
    SCOPED_TRACE(::testing::Message() << steps << " steps");
    const std::vector<float> many = singlet_pixels(device, queue, r, true, steps);
    ASSERT_EQ(many.size(), one.size());
    EXPECT_NEAR(total(many) / total(one), 1.0, 0.01);
  }
}

// The vertices of the large triangles that the last frame listed for the mesh draw, at the
// scene's and at the reduced resolution, over all its draws.
std::array<std::uint64_t, 2> listed_vertices(gpu::Device& device, GpuPreviewResources& res) {
  std::array<std::uint64_t, 2> out{0, 0};
  for (const auto& counts : test::listed_vertices_per_draw(device, res)) {
    out[0] += counts[0] + counts[2];
    out[1] += counts[1];
  }
  return out;
}

// The reduced target keeps a reduced pixel the same share of the scene's height from format to
// format: the padded scenes of 1280x720 and 1920x1080 frames both get about 520 x 292 pixels (so
// the reduced draw's fragments do not grow with the format), within half and a quarter of the
// scene's resolution (a 3840x2160 frame's at a quarter); a factor set by hand is whole.
TEST(GpuPreviewPlan, ReducedTargetKeepsItsShareOfTheFrame) {
  struct Case {
    std::uint32_t width, height, requested;
    GpuPreviewReducedTarget want;
  };
  const GpuPreviewReducedTarget none{};
  for (const Case& c : {
           Case{128, 117, 0, none},
           Case{1000, 583, 0, none},  // finer than half the scene's resolution
           Case{1002, 584, 0, {501, 292, 2.0f}},
           Case{1383, 778, 0, {520, 292, 778.0f / 292.0f}},    // 1280x720
           Case{2074, 1167, 0, {519, 292, 1167.0f / 292.0f}},  // 1920x1080
           Case{2336, 1168, 0, {584, 292, 4.0f}},
           Case{4148, 2333, 0, {1037, 584, 4.0f}},  // 3840x2160: at most a quarter
           Case{128, 117, 3, {43, 39, 3.0f}},
           Case{2074, 1167, 1, none},
           Case{2074, 1167, 9, {519, 292, 4.0f}},
       }) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " asked " << c.requested);
    EXPECT_EQ(gpu_preview_reduced_target(c.width, c.height, c.requested), c.want);
  }
}

// The triangle records of the last frame, over all its chunks.
std::uint64_t triangle_records(gpu::Device& device, GpuPreviewResources& res) {
  std::uint64_t n = 0;
  for (const auto& chunk : chunk_counts(device, res)) n += chunk[0];
  return n;
}

// Where the rays' mapping is smooth the trace draws a 2 x 2 group of cells as one quad: fewer
// triangle records, each merged triangle with the light of the cell triangles it stands for, so
// the light stays and moves only within a group (here 9 % fewer records and under 1 % of the
// light moved: most of the singlet's cells are splats, which stay as they are). Where a group
// fails the test (at zero tolerances, all of them) its cells are drawn as without merging.
constexpr std::uint32_t kMergeQuality = 10, kMergeWidth = 576, kMergeHeight = 324;

TEST_F(GpuPreviewTest, MergedCellsDrawTheLightOfTheirCells) {
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  r.gpu_preview.keep_chunk_counts = true;
  const auto frame = [&](float pixels, float light) {
    r.gpu_preview.cell_merge_pixels = pixels;
    r.gpu_preview.cell_merge_light = light;
    std::vector<float> image =
        singlet_pixels(device, queue, r, true, 7, kMergeQuality, kMergeWidth, kMergeHeight);
    return std::pair(std::move(image), triangle_records(device, r.gpu_preview));
  };
  const auto [cells, cell_records] = frame(-1.0f, kCellMergeLight);
  ASSERT_GT(total(cells), 0.0);
  struct Case {
    const char* name;
    float pixels, light;
    double most_records;  // of the unmerged trace's
    double moved;         // at most, of the light
  };
  for (const Case& c : {Case{"default", kCellMergePixels, kCellMergeLight, 0.95, 2e-2},
                        Case{"zero tolerances", 0.0f, 0.0f, 1.0, 1e-4}}) {
    SCOPED_TRACE(c.name);
    const auto [merged, records] = frame(c.pixels, c.light);
    ASSERT_EQ(merged.size(), cells.size());
    EXPECT_LE(static_cast<double>(records), c.most_records * static_cast<double>(cell_records));
    // Cells thinner than two pixels draw at closer steps than the merged triangles standing for
    // them, and a record's light per step follows its light per area between its interval's ends.
    EXPECT_NEAR(total(merged) / total(cells), 1.0, 5e-3);
    EXPECT_LT(moved_light(cells, merged), c.moved);
  }
}

// A chunk's cut between the cells of a group leaves the group unmerged, so that no two chunks
// draw the same cell's light: a paged trace has more triangle records than the unpaged one
// (fewer than without merging) and the same light.
TEST_F(GpuPreviewTest, MergedGroupsStopAtChunkCuts) {
  std::uint64_t records[2] = {};
  double light[2] = {};
  std::uint64_t unmerged = 0;
  for (const bool paged : {false, true}) {
    gpu::Limits limits = gpu::Limits::defaults();
    if (paged) limits.max_storage_buffer_binding_size = 1 << 19;
    make_device(limits);
    RenderPipelines r = render_pipelines_new(device, queue);
    r.gpu_preview.keep_chunk_counts = true;
    const std::vector<float> image =
        singlet_pixels(device, queue, r, true, 7, kMergeQuality, kMergeWidth, kMergeHeight);
    records[paged] = triangle_records(device, r.gpu_preview);
    light[paged] = total(image);
    if (paged) {
      EXPECT_GT(r.gpu_preview.chunk_counts.size(), 4u);
      r.gpu_preview.cell_merge_pixels = -1.0f;
      singlet_pixels(device, queue, r, true, 7, kMergeQuality, kMergeWidth, kMergeHeight);
      unmerged = triangle_records(device, r.gpu_preview);
    }
  }
  EXPECT_GT(records[1], records[0]);
  EXPECT_LT(records[1], unmerged);
  // As in MergedCellsDrawTheLightOfTheirCells: the cells of a cut group may draw at closer steps.
  EXPECT_NEAR(light[1], light[0], 5e-3 * light[0]);
}

// Additive draws into a half-float scene round every sum to 11 significant bits, so a pixel that
// gathers many small records drops them once it is bright, and a finer trace came out darker:
// this frame at quality 30 kept about a third of its light at quality 20, at 40 about a sixth.
// Where the device blends single floats the scene is single float, and the finer traces keep
// the light (their grids already resolve the ghosts: quality 10 is still some 2 % darker).
TEST_F(GpuPreviewTest, FinerTracesKeepTheLightOfCoarseOnes) {
  make_device();
  ASSERT_TRUE(device.features().float32_blendable);
  RenderPipelines r = render_pipelines_new(device, queue);
  EXPECT_EQ(r.scene_format, gpu::TextureFormat::Rgba32Float);
  EXPECT_EQ(r.scene_target.format, gpu::TextureFormat::Rgba32Float);
  const FrameResult coarse = standard_frame(device, queue, r, 20);
  ASSERT_GT(coarse.sum, 0.0);
  const FrameResult fine = standard_frame(device, queue, r, 30);
  EXPECT_TRUE(fine.finite);
  EXPECT_NEAR(fine.sum / coarse.sum, 1.0, 5e-3);
}

// The scene's format follows the device, and every pass that writes the scene (the draws, the
// dark-pixel filter's copy, the diffraction filter's last pass) renders into it: on a device
// without single-float blending the scene stays half float.
TEST_F(GpuPreviewTest, TheSceneFormatFollowsTheDevice) {
  struct Case {
    const char* name;
    std::optional<gpu::Features> features;
    gpu::TextureFormat scene;
  };
  for (const Case& c :
       {Case{"adapter's features", std::nullopt, gpu::TextureFormat::Rgba32Float},
        Case{"no float32 blending", gpu::Features{}, gpu::TextureFormat::Rgba16Float}}) {
    SCOPED_TRACE(c.name);
    make_device(gpu::Limits::defaults(), c.features);
    RenderPipelines r = render_pipelines_new(device, queue);
    EXPECT_EQ(r.scene_format, c.scene);
    const test::SingletScene s = test::singlet_scene();
    RenderSettings settings = tracer_settings(s.tracer);
    settings.image.dark_pixel_filter_enabled = true;
    settings.image.dark_pixel_filter_strength = 0.4f;
    settings.image.diffraction_filter = true;
    settings.image.diffraction_filter_strength = 0.5f;
    auto image = render_singlet(device, queue, r, s, settings, 32, 18);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(r.scene_target.format, c.scene);
    EXPECT_EQ(r.dark_pixel_target.format, c.scene);
    double sum = 0.0;
    for (std::uint16_t h : image->pixels) {
      const float v = test::half_to_float(h);
      ASSERT_TRUE(std::isfinite(v));
      sum += v;
    }
    EXPECT_GT(sum, 0.0);
    // The raw scene reads back in its own format.
    gpu::CommandEncoder encoder = device.create_command_encoder({"scene_readback"});
    auto scene = read_back_texture(device, queue, encoder, r.scene_target.texture,
                                   r.scene_target.width, r.scene_target.height, ReadbackUse::Raw);
    ASSERT_TRUE(scene) << scene.error();
    EXPECT_EQ(scene->pixels.size(), std::size_t(r.scene_target.width) * r.scene_target.height * 3);
  }
}

// A dirt map that darkens the aperture from one side to the other.
TextureSource dirt_ramp() {
  std::vector<float> values;
  for (int i = 0; i < 4; ++i)
    values.insert(values.end(), {0.2f * float(i + 1), 0.5f, 0.9f - 0.2f * float(i), 1.0f});
  TextureSource source;
  const std::vector<std::uint16_t> halves = convert_to_half_floats(values);
  source.owned.resize(halves.size() * 2);
  std::memcpy(source.owned.data(), halves.data(), source.owned.size());
  source.bytes = source.owned;
  source.name = "dirt";
  source.width = 4;
  source.height = 1;
  source.mapping = {1.0f, 1.0f, 0.0f, 0.0f};
  return source;
}

// The draws built for the bound textures shade as the draws that test the texture flags per
// fragment; the first frame with a set of textures makes its mesh draw (its splats are drawn in
// the accumulation, so their raster build is not made), and later frames with that set make
// none. Each variant passes on only the corner data of its images.
TEST_F(GpuPreviewTest, TextureVariantsDrawLikeTheGeneralDraws) {
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  struct Case {
    const char* name;
    std::optional<std::size_t> slot;  // the image bound besides the earlier cases' ones
    const char* flags;
  };
  std::vector<float> plain_light;
  for (const Case& c : {Case{"none", std::nullopt, ":t0"}, Case{"dirt map", kDirtMapSlot, ":t1"},
                        Case{"dirt map and iris image", kIrisSlot, ":t3"}}) {
    SCOPED_TRACE(c.name);
    if (c.slot) {
      ASSERT_TRUE(upload_texture(r, *c.slot, device, queue, dirt_ramp()).has_value());
    }
    r.gpu_preview.draw_variants_on = false;
    const std::vector<float> reference = singlet_pixels(device, queue, r, true, 7);
    ASSERT_GT(total(reference), 0.0);
    r.gpu_preview.draw_variants_on = true;
    device.set_tracing(true);
    const std::vector<float> variant = singlet_pixels(device, queue, r, true, 7);
    std::vector<std::string> made;
    for (const gpu::TraceEvent& e : device.take_trace()) {
      if (e.kind == gpu::TraceKind::CreateRenderPipeline) made.push_back(e.label);
    }
    device.set_tracing(false);
    // The records land in the page in a different order on every trace, and half-float
    // blending rounds differently in each order: ~0.2-0.3 % of the light moves.
    EXPECT_LT(moved_light(reference, variant), 1e-2);
    const std::string flags = c.flags;
    EXPECT_EQ(made, (std::vector<std::string>{"zelvik_gpu_preview_draw_pipeline" + flags}));
    EXPECT_TRUE(r.gpu_preview.draw_variants[std::stoul(flags.substr(2))]);
    if (c.slot) {
      EXPECT_GT(moved_light(plain_light, variant), 0.05);  // the image was sampled
    }
    plain_light = variant;
  }
  device.set_tracing(true);
  singlet_pixels(device, queue, r, true, 1);
  for (const gpu::TraceEvent& e : device.take_trace())
    EXPECT_NE(e.kind, gpu::TraceKind::CreateRenderPipeline);
}

// The small records drawn by the compute pass give the image the raster draws give, with and
// without images: the light of each pixel comes from the same interpolation of the same corner
// data. The compute pass spreads a thin triangle's light by the area each pixel's square takes of
// it and the raster draws put it at the pixel centres the triangle covers, so some light moves
// (~2 % here), most of it to a neighbouring pixel, the rest along the longer slivers of the coarse
// cells (~1.7 % at quality 10). Coarse cells (quality 10) leave large triangles for the mesh draw
// too, so both halves of the split draw; the accumulation's fixed point rounds below the half-float
// blending, which alone moves ~0.3 % of the light between two frames.
TEST_F(GpuPreviewTest, AccumulatedSmallRecordsDrawLikeTheRasterDraws) {
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  r.gpu_preview.reduced_factor = 1;
  r.gpu_preview.keep_chunk_counts = true;
  for (const bool images : {false, true}) {
    SCOPED_TRACE(images ? "dirt map and iris image" : "no image");
    if (images) {
      ASSERT_TRUE(upload_texture(r, kDirtMapSlot, device, queue, dirt_ramp()).has_value());
      ASSERT_TRUE(upload_texture(r, kIrisSlot, device, queue, dirt_ramp()).has_value());
    }
    for (const std::uint32_t quality : {10u, 20u}) {
      SCOPED_TRACE(::testing::Message() << "quality " << quality);
      r.gpu_preview.accumulate_small_on = false;
      const std::vector<float> raster = singlet_pixels(device, queue, r, true, 7, quality);
      ASSERT_GT(total(raster), 0.0);
      EXPECT_TRUE(r.gpu_preview.listed_counts.empty());
      r.gpu_preview.accumulate_small_on = true;
      device.set_tracing(true);
      const std::vector<float> accumulated = singlet_pixels(device, queue, r, true, 7, quality);
      std::vector<std::string> passes;
      for (const gpu::TraceEvent& e : device.take_trace()) passes.push_back(e.label);
      device.set_tracing(false);
      EXPECT_NE(std::find(passes.begin(), passes.end(), "zelvik_gpu_preview_accumulate_small"),
                passes.end());
      EXPECT_NE(std::find(passes.begin(), passes.end(), "zelvik_gpu_preview_resolve_small"),
                passes.end());
      EXPECT_NEAR(total(accumulated) / total(raster), 1.0, 5e-3);
      EXPECT_LT(moved_light(raster, accumulated), 4e-2);
      EXPECT_LT(moved_beyond_a_pixel(raster, accumulated, 192), 2.5e-2);
      const auto listed = listed_vertices(device, r.gpu_preview);
      if (quality == 10) {
        EXPECT_GT(listed[0], 0u);
      }
      EXPECT_EQ(listed[1], 0u);
    }
  }
}

// The accumulation is reached through its address, so a frame whose accumulation is several
// times what one storage binding takes still draws its small records by the compute pass and its
// large smooth ones at the reduced resolution, and comes out as the same frame drawn on a device
// whose binding would hold it: value for value, as both add the same integers. The frame's records
// fit the smaller binding's pages too, so that both draw the same records in one round.
TEST_F(GpuPreviewTest, AnAccumulationBeyondTheStorageBindingDrawsTheFrameOfOneWithin) {
  struct Frame {
    std::vector<float> pixels;
    std::vector<std::string> passes;
    std::uint64_t accumulation_bytes = 0;
    std::array<std::uint64_t, 2> listed{};
  };
  const auto frame = [&](const gpu::Limits& limits) {
    make_device(limits);
    RenderPipelines r = render_pipelines_new(device, queue);
    r.gpu_preview.reduced_factor = 2;
    r.gpu_preview.keep_chunk_counts = true;
    r.gpu_preview.cell_merge_pixels = -1.0f;
    device.set_tracing(true);
    Frame f;
    f.pixels = singlet_pixels(device, queue, r, true, 7, 5, 512, 288);
    for (const gpu::TraceEvent& e : device.take_trace()) f.passes.push_back(e.label);
    device.set_tracing(false);
    f.accumulation_bytes = r.gpu_preview.accumulation.size;
    f.listed = listed_vertices(device, r.gpu_preview);
    const GpuPreviewFrame padded = gpu_preview_frame(r);
    EXPECT_GE(f.accumulation_bytes, std::uint64_t{padded.target_width} * padded.target_height * 16);
    return f;
  };
  const Frame within = frame(gpu::Limits::defaults());
  ASSERT_GT(total(within.pixels), 0.0);
  gpu::Limits limits = gpu::Limits::defaults();
  limits.max_storage_buffer_binding_size = within.accumulation_bytes / 4 / 256 * 256;
  const Frame beyond = frame(limits);
  EXPECT_GT(beyond.accumulation_bytes, 3 * limits.max_storage_buffer_binding_size);
  for (const char* pass : {"zelvik_gpu_preview_accumulate_small", "zelvik_gpu_preview_reduced_draw",
                           "zelvik_gpu_preview_resolve_small"}) {
    EXPECT_NE(std::find(beyond.passes.begin(), beyond.passes.end(), pass), beyond.passes.end())
        << pass;
  }
  const auto rounds = [](const Frame& f) {
    return std::count(f.passes.begin(), f.passes.end(), "zelvik_gpu_preview_draw");
  };
  EXPECT_EQ(rounds(beyond), rounds(within));
  EXPECT_GT(beyond.listed[1], 0u);
  EXPECT_EQ(beyond.listed, within.listed);
  ASSERT_EQ(beyond.pixels.size(), within.pixels.size());
  for (std::size_t i = 0; i < within.pixels.size(); ++i) {
    ASSERT_EQ(beyond.pixels[i], within.pixels[i]) << "value " << i;
  }
}

// A preview's own reduced factor stands for the resources' setting: the frame drawn with the
// factor in its settings is the frame drawn with it set on the resources, value for value, and it
// sends the large smooth triangles to the reduced draw where the frame size's rule gives a scene
// too small for a reduced target (and the frame without the factor draws none there).
TEST_F(GpuPreviewTest, APreviewsOwnReducedFactorStandsForTheResourcesSetting) {
  make_device();
  const test::SingletScene s = test::singlet_scene();
  RenderSettings settings = tracer_settings(s.tracer);
  settings.rendering.standard.quality = 7;
  settings.image.dark_pixel_filter_enabled = false;
  settings.starburst.enabled = false;
  settings.glow.enabled = false;
  settings.light.blur.reset();
  const std::uint32_t w = 192, h = 108;
  settings.sensor_window.format_width_px = w;
  settings.sensor_window.format_height_px = h;
  struct Frame {
    std::vector<float> pixels;
    std::array<std::uint64_t, 2> listed{};
  };
  const auto frame = [&](std::uint32_t on_resources, std::uint32_t in_settings) {
    RenderPipelines r = render_pipelines_new(device, queue);
    r.gpu_preview.reduced_factor = on_resources;
    r.gpu_preview.keep_chunk_counts = true;
    GpuPreviewSettings preview = gpu_preview_settings(settings.rendering.standard);
    preview.reduced_factor = in_settings;
    auto image = render_singlet(device, queue, r, s, settings, w, h, preview);
    EXPECT_TRUE(image) << image.error();
    Frame f;
    if (image) {
      for (std::uint16_t v : image->pixels) f.pixels.push_back(test::half_to_float(v));
    }
    f.listed = listed_vertices(device, r.gpu_preview);
    return f;
  };
  ASSERT_EQ(gpu_preview_reduced_target(w, h, 0).width, 0u);  // the rule gives none here
  const Frame by_rule = frame(0, 0);
  const Frame on_resources = frame(2, 0);
  const Frame in_settings = frame(0, 2);
  const Frame over_resources = frame(1, 2);
  ASSERT_GT(total(by_rule.pixels), 0.0);
  EXPECT_EQ(by_rule.listed[1], 0u);
  EXPECT_GT(on_resources.listed[1], 0u);
  EXPECT_EQ(in_settings.listed, on_resources.listed);
  EXPECT_EQ(in_settings.pixels, on_resources.pixels);
  EXPECT_EQ(over_resources.pixels, on_resources.pixels);
  // Drawn at a quarter of the pixels, the light stays where it was.
  EXPECT_NEAR(total(in_settings.pixels), total(by_rule.pixels), 0.02 * total(by_rule.pixels));
}

// A preview drawn with a split target decides its band splits at that target's pixels: a small
// quick image standing in for a larger one asks the cache for the larger frame's decision (which
// is then made once for both), and without one for its own frame's.
TEST_F(GpuPreviewTest, ASplitTargetDecidesTheBandSplitsAtItsPixels) {
  make_device();
  const test::SingletScene s = test::singlet_scene();
  ASSERT_GE(s.scene.wavelengths.size(), 3u);
  RenderSettings settings = tracer_settings(s.tracer);
  settings.rendering.standard.quality = 7;
  settings.starburst.enabled = false;
  settings.glow.enabled = false;
  GhostSetups setups = ghost_setups_default();  // as render_singlet draws them
  setups.body_ghost_render_count = 0;
  RenderPipelines r = render_pipelines_new(device, queue);
  const auto larger = frame_geometry(128, 72, r.scene_padding, 16384).value();
  const std::array<std::uint32_t, 2> judged = {larger.padded_width, larger.padded_height};
  BandSplitCache& cache = shared_band_split_cache();
  for (const bool with_target : {true, false}) {
    SCOPED_TRACE(with_target ? "split target" : "the frame's own pixels");
    GpuPreviewSettings preview = gpu_preview_settings(settings.rendering.standard);
    if (with_target) preview.split_target = judged;
    cache.clear();
    ASSERT_TRUE(render_singlet(device, queue, r, s, settings, 64, 36, preview));
    const auto ghosts =
        collect_gpu_preview_ghosts(s.scene, setups, {}, preview, {1, 1, 1}, WorkingColorSpace{});
    ASSERT_FALSE(ghosts.empty());
    const std::uint64_t misses = cache.stats().misses;
    EXPECT_EQ(misses, ghosts.size());
    GpuPreviewFrame frame = gpu_preview_frame(r);
    ASSERT_NE(frame.target_width, judged[0]);
    if (with_target) {
      frame.target_width = judged[0];
      frame.target_height = judged[1];
    }
    const std::uint64_t hits = cache.stats().hits;
    gpu_preview_band_splits(s.scene, ghosts, frame);
    EXPECT_EQ(cache.stats().misses, misses);
    EXPECT_EQ(cache.stats().hits, hits + ghosts.size());
  }
}

// The output pages and the lists of the mesh draws start with whatever their memory held, so no
// frame may read them beyond what it wrote. Here they hold records that would light the middle
// of the frame (finite corners near the sensor's centre, positive light) and list entries that
// name such records, yet the frame is the one drawn before, to the rounding of the order in
// which it blends. Coarse cells leave large triangles for the lists, at the scene's and at a
// reduced resolution.
TEST_F(GpuPreviewTest, OutputPagesAndListsCarryNothingIntoTheNextFrame) {
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  r.gpu_preview.keep_chunk_counts = true;
  for (const std::uint32_t factor : {1u, 2u}) {
    SCOPED_TRACE(::testing::Message() << "reduced factor " << factor);
    r.gpu_preview.reduced_factor = factor;
    const std::vector<float> clean = singlet_pixels(device, queue, r, true, 7, 10);
    ASSERT_GT(total(clean), 0.0);
    const auto listed = listed_vertices(device, r.gpu_preview);
    EXPECT_GT(factor == 1 ? listed[0] : listed[1], 0u);
    GpuPreviewResources& res = r.gpu_preview;
    const auto poison = [&](const GrowableBuffer& b, bool entries) {
      EXPECT_FALSE(b.zero_filled) << b.label;
      std::vector<std::uint32_t> words(b.size / 4);
      for (std::size_t i = 0; i < words.size(); ++i) {
        const auto spread = static_cast<std::uint32_t>(i * 2654435761u) >> 8;  // 24 bits
        words[i] = entries ? static_cast<std::uint32_t>(i % 64)
                           : std::bit_cast<std::uint32_t>(0.25f + 0.5f * float(spread) * 0x1p-24f);
      }
      queue.write_buffer(b.buffer, 0, std::as_bytes(std::span(words)));
    };
    poison(res.triangle_page, false);
    poison(res.splat_page, false);
    poison(res.listed_triangles, true);
    poison(res.reduced_listed_triangles, true);
    const std::vector<float> again = singlet_pixels(device, queue, r, true, 7, 10);
    ASSERT_EQ(again.size(), clean.size());
    const float brightest = *std::max_element(clean.begin(), clean.end());
    for (std::size_t i = 0; i < clean.size(); ++i) {
      ASSERT_NEAR(again[i], clean[i], 1e-3 * std::fabs(clean[i]) + 1e-5 * brightest)
          << "value " << i;
    }
  }
}

// A frame traces with the build of its batches' surface kinds (the singlet's spheres need
// none beyond the common ones), made by the first frame that needs it and kept, and draws what
// the build of all kinds draws. The renderer makes none of them before a frame picks it.
TEST_F(GpuPreviewTest, TraceVariantsTraceLikeTheBuildOfAllKinds) {
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  r.gpu_preview.cpu_rays_on = false;
  // The tracer builds a frame makes.
  const auto made_tracers = [&](bool variants, std::vector<float>& pixels) {
    r.gpu_preview.trace_variants_on = variants;
    device.set_tracing(true);
    pixels = singlet_pixels(device, queue, r, true, 7);
    std::vector<std::string> made;
    for (const gpu::TraceEvent& e : device.take_trace()) {
      if (e.kind == gpu::TraceKind::CreateComputePipeline &&
          (e.label.starts_with("zelvik_gpu_preview_scout_pipeline") ||
           e.label.starts_with("zelvik_gpu_preview_trace_pipeline"))) {
        made.push_back(e.label);
      }
    }
    device.set_tracing(false);
    return made;
  };
  for (std::size_t kinds = 0; kinds < r.gpu_preview.trace_variants.size(); ++kinds) {
    const GpuTraceVariant& build = r.gpu_preview.trace_variants[kinds];
    EXPECT_FALSE(build.scout) << kinds;
    EXPECT_FALSE(build.trace) << kinds;
  }
  std::vector<float> general, variant, again;
  EXPECT_EQ(made_tracers(false, general),
            (std::vector<std::string>{"zelvik_gpu_preview_scout_pipeline",
                                      "zelvik_gpu_preview_trace_pipeline"}));
  EXPECT_TRUE(made_tracers(false, again).empty());
  ASSERT_GT(total(general), 0.0);
  EXPECT_EQ(made_tracers(true, variant),
            (std::vector<std::string>{"zelvik_gpu_preview_scout_pipeline:k0",
                                      "zelvik_gpu_preview_trace_pipeline:k0"}));
  EXPECT_TRUE(made_tracers(true, again).empty());
  // Only the order in which the records are blended differs.
  EXPECT_LT(moved_light(general, variant), 1e-3);
  EXPECT_LT(moved_light(variant, again), 1e-3);
}

TEST_F(GpuPreviewTest, ZeroBudgetOnlyClears) {
  make_device();
  GpuPreviewResources res =
      gpu_preview_resources_new(device, queue, gpu::TextureFormat::Rgba16Float);
  RenderPipelines textures;
  const test::SingletScene s = test::singlet_scene();
  auto target = device
                    .create_texture({"t",
                                     {4, 4, 1},
                                     1,
                                     1,
                                     gpu::TextureDimension::D2,
                                     gpu::TextureFormat::Rgba16Float,
                                     gpu::TextureUsage::RenderAttachment})
                    .value();
  gpu::CommandEncoder encoder = device.create_command_encoder({"e"});
  device.set_tracing(true);
  ASSERT_TRUE(record_gpu_preview(res, device, queue, encoder, target.create_view().value(), s.scene,
                                 ghost_setups_default(), {}, {}, GpuPreviewSettings{},
                                 IrisSettings{}, textures, {1, 1, 1}, WorkingColorSpace::AcesCg));
  int passes = 0;
  for (const gpu::TraceEvent& e : device.take_trace()) {
    passes +=
        e.kind == gpu::TraceKind::BeginRenderPass || e.kind == gpu::TraceKind::BeginComputePass;
  }
  EXPECT_EQ(passes, 1);
}

// A batch whose CPU rays would not fit a storage binding is traced by the GPU: the frame is the
// one the GPU traces with the CPU rays off, and no ray came from the CPU.
TEST_F(GpuPreviewTest, RaysBeyondABindingAreTracedByTheGpu) {
  for (const std::uint64_t binding : {std::uint64_t{128} << 20, std::uint64_t{1} << 16}) {
    SCOPED_TRACE(::testing::Message() << "binding of " << binding << " bytes");
    gpu::Limits limits = gpu::Limits::defaults();
    limits.max_storage_buffer_binding_size = binding;
    make_device(limits);
    RenderPipelines r = render_pipelines_new(device, queue);
    ASSERT_TRUE(gpu_preview_profile_on(r.gpu_preview, device).has_value());
    std::vector<float> frames[2];
    for (const bool cpu_rays : {true, false}) {
      r.gpu_preview.cpu_rays_on = cpu_rays;
      frames[cpu_rays] = singlet_pixels(device, queue, r, true, 7, 10, 96, 54);
      auto profile = gpu_preview_read_profile(r.gpu_preview, device);
      ASSERT_TRUE(profile && *profile);
      // The singlet's rays take under a megabyte: a 64 KiB binding cannot hold them.
      EXPECT_EQ((**profile).cpu_rays > 0, cpu_rays && binding > (1u << 20));
      EXPECT_GT((**profile).triangles + (**profile).splats, 0u);
    }
    ASSERT_GT(total(frames[0]), 0.0);
    if (binding < (1u << 20)) {
      EXPECT_EQ(frames[1], frames[0]);
    } else {
      EXPECT_LT(moved_light(frames[0], frames[1]), 1e-4);
    }
  }
}

// A first frame submits its first batch's scout before it makes its draws' pipelines, which a
// software driver then builds while the scout runs, and makes them before it records a draw;
// with the CPU's rays or without them.
TEST_F(GpuPreviewTest, TheScoutIsSubmittedBeforeTheDrawsPipelinesAreMade) {
  for (const bool cpu_rays : {true, false}) {
    SCOPED_TRACE(cpu_rays ? "CPU rays" : "GPU rays");
    make_device();
    RenderPipelines r = render_pipelines_new(device, queue);
    r.gpu_preview.cpu_rays_on = cpu_rays;
    device.set_tracing(true);
    const std::vector<float> pixels = singlet_pixels(device, queue, r, true, 7);
    const std::vector<gpu::TraceEvent> events = device.take_trace();
    device.set_tracing(false);
    ASSERT_GT(total(pixels), 0.0);
    const auto at = [&](auto&& match, std::size_t from = 0) {
      std::size_t i = from;
      while (i < events.size() && !match(events[i])) ++i;
      return i;
    };
    const std::size_t scout = at([](const gpu::TraceEvent& e) {
      return e.kind == gpu::TraceKind::BeginComputePass && e.label == "zelvik_gpu_preview_scout";
    });
    const std::size_t submitted =
        at([](const gpu::TraceEvent& e) { return e.kind == gpu::TraceKind::Submit; }, scout);
    const std::size_t drawn = at([](const gpu::TraceEvent& e) {
      return e.kind == gpu::TraceKind::BeginRenderPass && e.label == "zelvik_gpu_preview_draw";
    });
    ASSERT_LT(scout, submitted);
    ASSERT_LT(submitted, drawn);
    std::vector<std::string> made;
    for (std::size_t i = 0; i < events.size(); ++i) {
      const gpu::TraceEvent& e = events[i];
      const bool draw_build = (e.kind == gpu::TraceKind::CreateRenderPipeline ||
                               e.kind == gpu::TraceKind::CreateComputePipeline) &&
                              (e.label.starts_with("zelvik_gpu_preview_draw_pipeline") ||
                               e.label.starts_with("zelvik_gpu_preview_accumulate_small"));
      if (!draw_build) continue;
      made.push_back(e.label);
      EXPECT_GT(i, submitted) << e.label;
      EXPECT_LT(i, drawn) << e.label;
    }
    EXPECT_FALSE(made.empty());
  }
}

// The pipelines a first frame makes side by side with its draws' builds are those it uses: with
// the CPU's rays, the first batch's trace of them is made there (after the scout's submission,
// before the first trace pass), without them no build of that trace is made. Each build is made
// once, and the same frame again makes none.
TEST_F(GpuPreviewTest, AFirstFrameMakesEachPipelineItUsesOnce) {
  for (const bool cpu_rays : {true, false}) {
    SCOPED_TRACE(cpu_rays ? "CPU rays" : "GPU rays");
    make_device();
    RenderPipelines r = render_pipelines_new(device, queue);
    r.gpu_preview.cpu_rays_on = cpu_rays;
    const auto made_in = [&](std::vector<gpu::TraceEvent>& events) {
      device.set_tracing(true);
      const std::vector<float> pixels = singlet_pixels(device, queue, r, true, 7);
      events = device.take_trace();
      device.set_tracing(false);
      EXPECT_GT(total(pixels), 0.0);
      std::vector<std::string> made;
      for (const gpu::TraceEvent& e : events) {
        if (e.kind == gpu::TraceKind::CreateRenderPipeline ||
            e.kind == gpu::TraceKind::CreateComputePipeline) {
          made.push_back(e.label);
        }
      }
      return made;
    };
    std::vector<gpu::TraceEvent> events;
    std::vector<std::string> made = made_in(events);
    const auto at = [&](auto&& match) {
      std::size_t i = 0;
      while (i < events.size() && !match(events[i])) ++i;
      return i;
    };
    const auto is_ray_trace = [](const std::string& label) {
      return label.starts_with("zelvik_gpu_preview_trace_pipeline:c") ||
             label.starts_with("zelvik_gpu_preview_trace_pipeline:e");
    };
    const std::size_t ray_trace = at([&](const gpu::TraceEvent& e) {
      return e.kind == gpu::TraceKind::CreateComputePipeline && is_ray_trace(e.label);
    });
    const std::size_t scout = at([](const gpu::TraceEvent& e) {
      return e.kind == gpu::TraceKind::BeginComputePass && e.label == "zelvik_gpu_preview_scout";
    });
    const std::size_t traced = at([](const gpu::TraceEvent& e) {
      return e.kind == gpu::TraceKind::BeginComputePass &&
             e.label == "zelvik_gpu_preview_trace_mesh";
    });
    ASSERT_LT(traced, events.size());
    if (cpu_rays) {
      EXPECT_LT(scout, ray_trace);
      EXPECT_LT(ray_trace, traced);
    } else {
      EXPECT_EQ(ray_trace, events.size());
    }
    std::vector<std::string> once = made;
    std::sort(once.begin(), once.end());
    EXPECT_EQ(std::adjacent_find(once.begin(), once.end()), once.end());
    EXPECT_EQ(std::count_if(made.begin(), made.end(), is_ray_trace), cpu_rays ? 1 : 0);
    EXPECT_TRUE(made_in(events).empty());
  }
}

// The CPU's rays of every batch and frame share one block: a frame whose batches need more rays
// than the frame before traces them into the same memory.
TEST_F(GpuPreviewTest, TheCpuRaysKeepTheirMemoryFromFrameToFrame) {
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  const CpuRayJob& job = r.gpu_preview.cpu_ray_job;
  ASSERT_GT(total(singlet_pixels(device, queue, r, true, 7, 10)), 0.0);
  ASSERT_TRUE(job.ready);
  const float* block = job.rays.data();
  const std::size_t capacity = job.rays.capacity();
  const std::uint64_t coarse = job.traced_bytes;
  ASSERT_GT(total(singlet_pixels(device, queue, r, true, 7, 40)), 0.0);
  ASSERT_TRUE(job.ready);
  EXPECT_GT(job.traced_bytes, coarse);
  EXPECT_EQ(job.rays.data(), block);
  EXPECT_EQ(job.rays.capacity(), capacity);
}

// The trace leaves out the records that lie wholly off the scene, which the draws' sort would
// drop anyway: a window on a small part of the sensor takes far fewer records than one on the
// whole sensor, and every record it writes reaches the window.
TEST_F(GpuPreviewTest, RecordsOffTheSceneAreLeftOut) {
  make_device();
  RenderPipelines r = render_pipelines_new(device, queue);
  GpuPreviewResources& res = r.gpu_preview;
  res.keep_chunk_counts = true;
  const test::SingletScene s = test::singlet_scene();
  RenderSettings settings = tracer_settings(s.tracer);
  settings.rendering.standard.quality = 10;
  GhostSetups setups = ghost_setups_default();
  setups.body_ghost_render_count = 0;
  constexpr std::uint32_t kSide = 64;
  auto target = device
                    .create_texture({"t",
                                     {kSide, kSide, 1},
                                     1,
                                     1,
                                     gpu::TextureDimension::D2,
                                     res.scene_format,
                                     gpu::TextureUsage::RenderAttachment})
                    .value();
  const gpu::TextureView view = target.create_view().value();
  // The records of a frame through `window` (offset x, y, width, height in mm), and its page.
  std::uint64_t drawn = 0;  // triangle records and splats
  const auto frame_records = [&](std::array<float, 4> window) {
    gpu::CommandEncoder encoder = device.create_command_encoder({"e"});
    const GpuPreviewFrame frame{window, kSide, kSide};
    const auto ok = record_gpu_preview(res, device, queue, encoder, view, s.scene, setups, {},
                                       frame, gpu_preview_settings(settings.rendering.standard),
                                       IrisSettings{}, r, {1, 1, 1}, WorkingColorSpace::AcesCg);
    EXPECT_TRUE(ok) << (ok ? "" : ok.error());
    queue.submit(encoder.finish().value());
    const auto counts = chunk_counts(device, res);
    EXPECT_EQ(counts.size(), 1u) << "one page holds the frame";
    const std::uint32_t records = counts.empty() ? 0 : counts[0][0];
    drawn = counts.empty() ? 0 : counts[0][0] + counts[0][1];
    std::vector<float> page(std::size_t{records} * kTriangleRecordBytes / 4);
    if (records > 0) {
      auto readback =
          device
              .create_buffer({"page", records * kTriangleRecordBytes,
                              gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst, false})
              .value();
      gpu::CommandEncoder copy = device.create_command_encoder({"copy"});
      copy.copy_buffer_to_buffer(res.triangle_page.buffer, 0, readback, 0,
                                 records * kTriangleRecordBytes);
      queue.submit(copy.finish().value());
      const auto words = read_back_words(readback, device, page.size()).value();
      std::memcpy(page.data(), words.data(), page.size() * 4);
    }
    return std::pair(records, page);
  };
  frame_records({0.0f, 0.0f, 36.0f, 24.0f});
  const std::uint64_t whole = drawn;
  const std::array<float, 4> window = {1.0f, -0.5f, 2.0f, 2.0f};
  const auto [part, page] = frame_records(window);
  EXPECT_GT(part, 0u);
  EXPECT_LT(drawn * 4, whole);
  // Each record's corners at both ends of its interval (its first three vectors), in the window's
  // pixels as the draws place them.
  for (std::uint32_t k = 0; k < part; ++k) {
    float lo[2] = {1e30f, 1e30f}, hi[2] = {-1e30f, -1e30f};
    for (std::uint32_t q = 0; q < 3; ++q) {
      const float* corner = page.data() + std::size_t{k} * kTriangleRecordBytes / 4 + 4 * q;
      for (const std::uint32_t end : {0u, 2u}) {
        const float x = (window[0] - corner[end] + 0.5f * window[2]) / window[2] * kSide;
        const float y = (corner[end + 1] - window[1] + 0.5f * window[3]) / window[3] * kSide;
        lo[0] = std::min(lo[0], x);
        lo[1] = std::min(lo[1], y);
        hi[0] = std::max(hi[0], x);
        hi[1] = std::max(hi[1], y);
      }
    }
    EXPECT_TRUE(lo[0] <= kSide + 2.0f && lo[1] <= kSide + 2.0f && hi[0] >= -2.0f && hi[1] >= -2.0f)
        << "record " << k << " lies off the scene: " << lo[0] << ", " << lo[1] << " to " << hi[0]
        << ", " << hi[1];
  }
}

// A lens whose path does not fit the tracer's tables alone is refused with a message that
// names the path, before anything is recorded; the singlet's paths fit.
TEST_F(GpuPreviewTest, PathsBeyondTheTracerTablesAreRefusedUpFront) {
  test::SingletScene s = test::singlet_scene();
  EXPECT_TRUE(gpu_preview_check_scene(s.scene).has_value());
  GpuTraceScene huge = s.scene;
  ASSERT_FALSE(huge.lens_path_ranges.empty());
  // One path of more events than the table holds, each a copy of the path's first event.
  const GpuPathEvent first = huge.path_events[huge.lens_path_ranges.back().first_event];
  const auto start = static_cast<std::uint32_t>(huge.path_events.size());
  huge.path_events.insert(huge.path_events.end(), kTraceEventSlots + 1, first);
  huge.lens_path_ranges.back() = {start, kTraceEventSlots + 1};
  const auto refused = gpu_preview_check_scene(huge);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find(
                fmt::format("lens ghost path {} of {} events does not fit the GPU tracer's tables",
                            huge.lens_path_ranges.size() - 1, kTraceEventSlots + 1)),
            std::string::npos)
      << refused.error();

  make_device();
  GpuPreviewResources res =
      gpu_preview_resources_new(device, queue, gpu::TextureFormat::Rgba16Float);
  RenderPipelines textures;
  auto target = device
                    .create_texture({"t",
                                     {4, 4, 1},
                                     1,
                                     1,
                                     gpu::TextureDimension::D2,
                                     gpu::TextureFormat::Rgba16Float,
                                     gpu::TextureUsage::RenderAttachment})
                    .value();
  gpu::CommandEncoder encoder = device.create_command_encoder({"e"});
  device.set_tracing(true);
  GpuPreviewSettings settings;
  settings.trace_budget = 1024;
  const auto recorded = record_gpu_preview(
      res, device, queue, encoder, target.create_view().value(), huge, ghost_setups_default(), {},
      {}, settings, IrisSettings{}, textures, {1, 1, 1}, WorkingColorSpace::AcesCg);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error(), refused.error());
  for (const gpu::TraceEvent& e : device.take_trace()) {
    EXPECT_NE(e.kind, gpu::TraceKind::BeginRenderPass);
    EXPECT_NE(e.kind, gpu::TraceKind::BeginComputePass);
  }
}

}  // namespace
}  // namespace zelvik::core
