/*
 * Exercises the ghost trace run end to end on real lens data and on small hand-built lenses.
 * Settings and a lens table go into a tracer through set_trace_inputs, a list of path ids becomes
 * the ghost selection, and a run fills a batch whose bytes and draw ranges are then checked. The
 * tests hold the run to its contract: job order whatever the thread count, no gap for ghosts
 * without triangles, and an empty batch after a failure or an early stop. Tracers and pools are
 * built per test, but the band factor cache is shared by the whole process.
 */
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "core/sim/fatal.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/lens/lens_table.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "core/sim/optics/spectral.hpp"
#include "core/sim/tests/fixtures.hpp"
#include "core/sim/tracer/band_weights.hpp"  // expect_fatal
#include "core/util/thread_pool.hpp"

namespace zelvik::core {
namespace {

// Baseline for most tests, and some results depend on its exact numbers: the refused-ghost message
// quotes 4 + 40000 = 40004 and 2 refinement steps, and the oversized-mesh test repeats the 5
// wavelengths and the light position by hand. Changing a value here means changing those too.
RenderSettings small_settings() {
  RenderSettings s;
  s.simulation.wavelength_count = 5;
  s.rendering.legacy.quality.sampling_density = 4;
  s.rendering.legacy.quality.refinement_steps = 2;
  s.light_type = LightType::Light3D;
  s.light_3d = Light3D{40.0f, 25.0f, -1000.0f};
  return s;
}

// Checks with EXPECT because the ASSERT macros can return only from a void function. The tracer
// comes back by value, so each test may edit its paths or settings without touching another
// test's.
GhostTracer double_gauss_tracer(const RenderSettings& settings = small_settings()) {
  const auto table = read_lens_table(ZELVIK_LENS_DIR "/double-gauss-100mm-f1.1.tsv");
  EXPECT_TRUE(table.has_value());
  const auto lens = lens_system_from_table(*table);
  EXPECT_TRUE(lens.has_value());
  GhostTracer tracer;
  const auto ok = set_trace_inputs(tracer, lens->elements, settings);
  EXPECT_TRUE(ok.has_value());
  return tracer;
}

// `count` is passed apart from `ids` so that a test can ask for fewer or more ghosts than it
// lists. Ids may repeat, and each entry is a job of its own. Both lists are cleared first so that
// nothing a default GhostSetups may hold joins the selection.
GhostSetups lens_ghosts(const std::vector<std::uint64_t>& ids, std::uint64_t count) {
  GhostSetups setups;
  setups.lens_ghosts.clear();
  setups.lens_body_ghosts.clear();
  for (std::uint64_t id : ids) setups.lens_ghosts.push_back({id, GhostKind::Lens, std::nullopt});
  setups.lens_ghost_render_count = count;
  setups.body_ghost_render_count = 0;
  return setups;
}

// Counts the path's Observe events on stops other than the sensor. get_if gives null for a surface
// of another type, so those events add nothing.
std::size_t iris_observes(const GhostTracer& tracer, const GhostPath& path) {
  std::size_t n = 0;
  for (const PathEvent& e : path.events) {
    const auto* stop = std::get_if<StopSurface>(&(*tracer.surfaces)[e.surface_index]);
    n += (e.kind == PathEventKind::Observe && stop != nullptr && !stop->is_sensor) ? 1 : 0;
  }
  return n;
}

// Bytes of everything the ghost draw reads from a batch.
std::vector<std::uint8_t> batch_bytes(const GhostMeshBatch& batch) {
  // Draw ranges are not part of these bytes, so callers compare them separately. Comparing bytes
  // demands bit equality, with no tolerance for rounding.
  std::vector<std::uint8_t> out(batch.vertices.size() * sizeof(GhostVertex) +
                                batch.indices.size() * 4);
  std::memcpy(out.data(), batch.vertices.data(), batch.vertices.size() * sizeof(GhostVertex));
  std::memcpy(out.data() + batch.vertices.size() * sizeof(GhostVertex), batch.indices.data(),
              batch.indices.size() * 4);
  return out;
}

// A run that gives way starts no ghost once asked to, finishes those under way and leaves the
// batch empty; one never asked to is the whole run, byte for byte.
TEST(GhostTraces, ARunGivesWayBeforeItsNextGhost) {
  GhostTracer tracer = double_gauss_tracer();
  const std::vector<std::uint64_t> ids = {0, 1, 2, 3, 10, 20, 30, 45, 46, 60, 80, 90, 91};
  const GhostSetups setups = lens_ghosts(ids, ids.size());
  ThreadPool pool(2);
  GhostMeshBatch whole;
  ASSERT_TRUE(run_ghost_traces(tracer, setups, whole, pool).has_value());
  ASSERT_GT(whole.draw_ranges.size(), 3u);
  struct Case {
    const char* name;
    // Questions are counted from 1 over all threads together: with 4, the first three ghosts may
    // start and the fourth question stops the run.
    std::size_t give_way_at;  // the question that answers true (0: none does)
    bool finished;
  };
  const Case cases[] = {
      {"never asked to", 0, true},
      {"before the first ghost", 1, false},
      {"after a few ghosts", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> asked{0};
    GhostMeshBatch batch;
    // Holding an earlier trace: a stopped run must not leave it in place.
    ASSERT_TRUE(run_ghost_traces(tracer, lens_ghosts({3}, 1), batch, pool).has_value());
    const auto traced = run_ghost_traces_giving_way(tracer, setups, batch, pool, [&] {
      // The first test counts the question and catches the stopping one, the second keeps the
      // answer true for later questions. With give_way_at 0 neither can hold, as the count is at
      // least 1 after the increment.
      return ++asked == c.give_way_at || (c.give_way_at != 0 && asked > c.give_way_at);
    });
    // Giving way is no error: the call still has a value, and that value is false.
    ASSERT_TRUE(traced.has_value()) << traced.error();
    EXPECT_EQ(*traced, c.finished);
    if (c.finished) {
      EXPECT_EQ(asked.load(), ids.size());  // asked once a ghost
      EXPECT_EQ(batch_bytes(batch), batch_bytes(whole));
      // Compared on their own because batch_bytes covers just vertices and indices.
      EXPECT_EQ(batch.draw_ranges, whole.draw_ranges);
    } else {
      // At most one more question a thread after the one that stopped it.
      EXPECT_LE(asked.load(), c.give_way_at + pool.thread_count());
      EXPECT_TRUE(batch.draw_ranges.empty());
      EXPECT_TRUE(batch.vertices.empty());
      EXPECT_TRUE(batch.indices.empty());
    }
  }
}

TEST(GhostTraces, BatchIsTheSameForOneAndEightThreads) {
  GhostTracer tracer = double_gauss_tracer();
  // The direct light and ghosts from all over the path list: jobs of very different cost.
  const std::vector<std::uint64_t> ids = {0, 1, 2, 3, 10, 20, 30, 45, 46, 60, 80, 90, 91};
  // Pins the length of the path list, so that id 91 in the selection is its last path.
  ASSERT_EQ(tracer.lens_paths->size(), 92u);
  const GhostSetups setups = lens_ghosts(ids, ids.size());

  ThreadPool one(1);
  ThreadPool eight(8);
  // `a` is the single-threaded reference. Two runs on eight threads give the scheduling two
  // chances to differ from it.
  GhostMeshBatch a, b, c;
  ASSERT_TRUE(run_ghost_traces(tracer, setups, a, one).has_value());
  ASSERT_TRUE(run_ghost_traces(tracer, setups, b, eight).has_value());
  ASSERT_TRUE(run_ghost_traces(tracer, setups, c, eight).has_value());

  ASSERT_GT(a.draw_ranges.size(), 3u);
  EXPECT_EQ(batch_bytes(a), batch_bytes(b));
  EXPECT_EQ(batch_bytes(a), batch_bytes(c));
  EXPECT_EQ(a.draw_ranges, b.draw_ranges);
  EXPECT_EQ(a.barrel_surface, b.barrel_surface);
  // Traced again into batches that hold an earlier trace, whose costs start the costliest ghosts
  // first: the same batch, in job order.
  ASSERT_TRUE(run_ghost_traces(tracer, setups, b, eight).has_value());
  // Leaves `c` holding three ghosts in another order, while `b` was refilled from a trace of the
  // full selection. Whatever the batch held before may change which ghost starts first, but not
  // the result.
  ASSERT_TRUE(run_ghost_traces(tracer, lens_ghosts({91, 3, 46}, 3), c, one).has_value());
  ASSERT_TRUE(run_ghost_traces(tracer, setups, c, eight).has_value());
  EXPECT_EQ(batch_bytes(a), batch_bytes(b));
  EXPECT_EQ(batch_bytes(a), batch_bytes(c));
  EXPECT_EQ(a.draw_ranges, b.draw_ranges);
  EXPECT_EQ(a.draw_ranges, c.draw_ranges);

  // Ranges follow each other in job order and cover all indices.
  std::uint32_t next = 0;
  std::uint64_t previous_job = 0;
  // Adding up the index counts gives where each range has to start, so a gap or an overlap shows
  // at the first range that is off.
  for (const GhostDrawRange& r : a.draw_ranges) {
    EXPECT_EQ(r.first_index, next);
    EXPECT_EQ(r.index_count % 3, 0u);
    EXPECT_GT(r.index_count, 0u);
    EXPECT_GT(r.traced_rays, 0u);
    // The ids are distinct, so the position found is the job's own. Positions may skip, since a
    // ghost without triangles has no range, but they must not go back.
    const auto job = std::find(ids.begin(), ids.end(), r.path_id) - ids.begin();
    EXPECT_GE(static_cast<std::uint64_t>(job), previous_job);
    previous_job = job;
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(r.barrel_texture_strength, 0.0f);  // the lens has no barrel
    EXPECT_EQ(r.barrel_edge_fade, 0.1f);
    // The crossing count is capped at 3: a path that passes the iris four times is expected to
    // report 3.
    EXPECT_EQ(r.iris_crossings,
              std::min<std::size_t>(iris_observes(tracer, (*tracer.lens_paths)[r.path_id]), 3));
    next += r.index_count;
  }
  EXPECT_EQ(next, a.indices.size());
  // Indices count from the start of the merged vertex list, not from each ghost's own first
  // vertex, so the one bound serves for every range.
  for (std::uint32_t i : a.indices) ASSERT_LT(i, a.vertices.size());
}

// The number traced is the smaller of the render count and the list length: 3 of 10 entries give 3
// ranges, and a count of 50 gives 10. The low density and zero refinement steps keep the repeated
// traces cheap.
TEST(GhostTraces, RenderCountTakesTheLeadingEntries) {
  RenderSettings settings = small_settings();
  settings.rendering.legacy.quality.sampling_density = 2;
  settings.rendering.legacy.quality.refinement_steps = 0;
  GhostTracer tracer = double_gauss_tracer(settings);
  const std::vector<std::uint64_t> direct(10, 0);
  GhostMeshBatch batch;
  ThreadPool pool(2);
  ASSERT_TRUE(run_ghost_traces(tracer, lens_ghosts(direct, 3), batch, pool).has_value());
  EXPECT_EQ(batch.draw_ranges.size(), 3u);
  ASSERT_TRUE(run_ghost_traces(tracer, lens_ghosts(direct, 50), batch, pool).has_value());
  EXPECT_EQ(batch.draw_ranges.size(), 10u);
  // A switched-off entry is traced all the same.
  GhostSetups off = lens_ghosts({0}, 1);
  off.lens_ghosts[0].tweaks = GhostTweaks{};
  // The run does not look at the render flag, so switched-off ghosts have to be left out of the
  // selection before it gets here.
  off.lens_ghosts[0].tweaks->render = false;
  ASSERT_TRUE(run_ghost_traces(tracer, off, batch, pool).has_value());
  EXPECT_EQ(batch.draw_ranges.size(), 1u);
}

TEST(GhostTraces, GhostWithoutTrianglesLeavesNoGap) {
  RenderSettings settings = small_settings();
  settings.rendering.legacy.quality.sampling_density = 2;
  settings.rendering.legacy.quality.refinement_steps = 1;
  GhostTracer tracer = double_gauss_tracer(settings);
  // A path cut short before the sensor: no ray of it can arrive.
  GhostPath cut = (*tracer.lens_paths)[0];
  cut.events.resize(3);
  tracer.lens_paths->push_back(cut);
  // The cut path was appended, so its id is the last index and the ids of the lens's own paths
  // stay as they were.
  const std::uint64_t cut_id = tracer.lens_paths->size() - 1;
  GhostMeshBatch batch;
  ThreadPool pool(4);
  ASSERT_TRUE(run_ghost_traces(tracer, lens_ghosts({0, cut_id, 0}, 3), batch, pool).has_value());
  // Three jobs give two ranges. The empty one in the middle leaves neither a zero-length range nor
  // unused indices, so the second range starts exactly where the first ends.
  ASSERT_EQ(batch.draw_ranges.size(), 2u);
  EXPECT_EQ(batch.draw_ranges[0].path_id, 0u);
  EXPECT_EQ(batch.draw_ranges[1].path_id, 0u);
  EXPECT_EQ(batch.draw_ranges[1].first_index, batch.draw_ranges[0].index_count);
  EXPECT_EQ(batch.draw_ranges[0].iris_crossings, 1u);
}

TEST(GhostTraces, TweaksAddDensityAndSteps) {
  RenderSettings settings = small_settings();
  settings.rendering.legacy.quality.sampling_density = 2;
  settings.rendering.legacy.quality.refinement_steps = 0;
  GhostTracer tracer = double_gauss_tracer(settings);
  GhostSetups setups = lens_ghosts({0, 0}, 2);
  setups.lens_ghosts[1].tweaks = GhostTweaks{};
  setups.lens_ghosts[1].tweaks->additional_sampling_density = 4;
  GhostMeshBatch batch;
  ThreadPool pool(2);
  ASSERT_TRUE(run_ghost_traces(tracer, setups, batch, pool).has_value());
  ASSERT_EQ(batch.draw_ranges.size(), 2u);
  // The addition raises the density from 2 to 2 + 4 = 6, three times as fine along each axis and
  // so about nine times the cells. Asking for more than four times leaves room for cells lost at
  // the ghost's edge.
  EXPECT_GT(batch.draw_ranges[1].index_count, 4 * batch.draw_ranges[0].index_count);
}

// The message's figure can be worked out by hand: 40004² + 40005² = 3200720041 vertices in the
// start grid, times 4 for each of the 2 refinement steps, gives 51211520656. The "1" in "Lens
// ghost 1" is the entry's position in the selection, counted from 0, while its path is 0.
TEST(GhostTraces, HugeGhostAdditionsAreRefusedBeforeAnyMesh) {
  GhostTracer tracer = double_gauss_tracer();
  GhostSetups setups = lens_ghosts({0, 0}, 2);
  setups.lens_ghosts[1].tweaks = GhostTweaks{};
  // A start grid of 3.2 billion vertices, which the mesh's own limit would still let through.
  setups.lens_ghosts[1].tweaks->additional_sampling_density = 40000;
  GhostMeshBatch batch;
  // Puts something in the batch, so that finding it empty afterwards shows the refusal cleared it.
  batch.vertices.resize(3);
  ThreadPool pool(2);
  const auto traced = run_ghost_traces(tracer, setups, batch, pool);
  ASSERT_FALSE(traced.has_value());
  EXPECT_EQ(traced.error(),
            "Lens ghost 1 (path 0) asks for sampling density 40004 and 2 refinement steps, which "
            "could need 51211520656 mesh vertices; a ghost may use a sampling density of at most "
            "256, at most 16 refinement steps and at most 1073741824 vertices.");
  EXPECT_TRUE(batch.vertices.empty());
  EXPECT_TRUE(batch.draw_ranges.empty());
}

// Calls trace_ghost_job directly, because run_ghost_traces has no parameter for the vertex limit.
// The same job runs under both limits, so the limit alone decides between success and failure.
TEST(GhostTraces, OversizedMeshFailsWithAClearError) {
  GhostTracer tracer = double_gauss_tracer();
  const SpectralSamples spectral = spectral_color_weights(5);
  GhostTraceContext context;
  // The context keeps a pointer, so `spectral` has to outlive both traces. `context.path` is left
  // unset because the job's path replaces it.
  context.spectral = &spectral;
  context.surfaces = *tracer.surfaces;
  context.light_position = Vec3{40.0f, 25.0f, -1000.0f};
  GhostJob job;
  job.path = (*tracer.lens_paths)[0].events;
  const auto ok = trace_ghost_job(context, tracer.quality, job, 1000000);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->has_value());
  const auto failed = trace_ghost_job(context, tracer.quality, job, 60);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("more than 60 vertices"), std::string::npos) << failed.error();
}

TEST(GhostTraces, LensBodyPathsAreNeededOnlyWhenCounted) {
  GhostTracer tracer = double_gauss_tracer();
  tracer.lens_body_paths.reset();
  GhostSetups setups = lens_ghosts({0}, 1);
  setups.lens_body_ghosts.push_back({0, GhostKind::LensBody, std::nullopt});
  GhostMeshBatch batch;
  ThreadPool pool(1);
  EXPECT_TRUE(run_ghost_traces(tracer, setups, batch, pool).has_value());
  // With a count of 0 the listed body ghost is ignored and the absent paths do not matter. Once
  // the count asks for body ghosts, the same setups end in a fatal error rather than a returned
  // one.
  setups.body_ghost_render_count = 2;
  test::expect_fatal([&] { (void)run_ghost_traces(tracer, setups, batch, pool); }, "No paths!");
}

TEST(GhostTraces, LensBodyGhostsFollowWithTheirBarrel) {
  std::vector<Element> lens = {test::sphere(50.0, 10.0, 4.0),
                               test::sphere(-50.0, 10.0, 10.0, Air{}), test::barrel(12.0, 4.0),
                               test::iris(40.0), test::sensor()};
  // A reference into the lens list, so the edits have to come before set_trace_inputs reads the
  // elements.
  auto& body = std::get<BodyBarrel>(lens[2].kind);
  body.texture_strength = 0.75;
  body.edge_fade = 0.25;
  RenderSettings settings = small_settings();
  settings.light_3d = Light3D{600.0f, 0.0f, -1000.0f};
  // A light this far off the axis lands beside a 36 mm frame; one wide enough shows both.
  settings.sensor_window.width_mm = 400.0f;
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, lens, settings).has_value());
  ASSERT_EQ(tracer.lens_body_paths->size(), 1u);
  GhostSetups setups = lens_ghosts({0}, 1);
  setups.lens_body_ghosts = {{0, GhostKind::LensBody, std::nullopt}};
  // More than the one body ghost listed, so the count is cut to the list length here as well, and
  // two ranges are expected in all.
  setups.body_ghost_render_count = 4;
  GhostMeshBatch batch;
  ThreadPool pool(2);
  ASSERT_TRUE(run_ghost_traces(tracer, setups, batch, pool).has_value());
  ASSERT_EQ(batch.draw_ranges.size(), 2u);
  const GhostDrawRange& direct = batch.draw_ranges[0];
  const GhostDrawRange& reflected = batch.draw_ranges[1];
  EXPECT_EQ(direct.kind, 0);
  EXPECT_FALSE(direct.barrel_surface);
  EXPECT_EQ(reflected.kind, 1);
  EXPECT_EQ(reflected.path_id, 0u);
  // 2 is the barrel's position in the element list above. The direct light has no barrel, and the
  // batch as a whole reports the reflected ghost's.
  EXPECT_EQ(reflected.barrel_surface, std::optional<std::uint64_t>(2));
  // 0.75 and 0.25 are exact in both double and float, so the narrowed values can be compared for
  // equality.
  EXPECT_EQ(reflected.barrel_texture_strength, 0.75f);
  EXPECT_EQ(reflected.barrel_edge_fade, 0.25f);
  EXPECT_EQ(reflected.iris_crossings, 1u);
  EXPECT_EQ(batch.barrel_surface, std::optional<std::uint64_t>(2));
}

// Light that lands beside the frame, however the frame would pad it, is neither refined nor
// handed to the draw.
TEST(GhostTraces, GhostsBesideTheFrameGiveNoTriangles) {
  std::vector<Element> lens = {test::sphere(50.0, 10.0, 4.0),
                               test::sphere(-50.0, 10.0, 10.0, Air{}), test::barrel(12.0, 4.0),
                               test::iris(40.0), test::sensor()};
  RenderSettings settings = small_settings();
  settings.light_3d = Light3D{600.0f, 0.0f, -1000.0f};
  // Changes the shared settings and builds a new tracer on each call, so the two windows differ in
  // width alone. Returns how many ghosts produced triangles.
  const auto traced = [&](float window_mm) {
    settings.sensor_window.width_mm = window_mm;
    GhostTracer tracer;
    EXPECT_TRUE(set_trace_inputs(tracer, lens, settings).has_value());
    GhostSetups setups = lens_ghosts({0}, 1);
    setups.lens_body_ghosts = {{0, GhostKind::LensBody, std::nullopt}};
    setups.body_ghost_render_count = 1;
    GhostMeshBatch batch;
    ThreadPool pool(2);
    EXPECT_TRUE(run_ghost_traces(tracer, setups, batch, pool).has_value());
    std::uint64_t beside = 0;
    for (std::size_t i = 0; i < batch.indices.size(); i += 3) {
      bool all = true;
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t x = batch.vertices[batch.indices[i + c]].position;  // x in the low half
        // The frame reaches 0.5 of its width from the centre, so 0.625 allows a quarter more for
        // padding: 22.5 mm against 18 mm for a 36 mm window. A triangle counts as beside the frame
        // when all three corners lie past that, so one that straddles the edge is accepted.
        all = all && std::fabs(half_to_float(std::uint16_t(x & 0xFFFFu))) > 0.625f * window_mm;
      }
      beside += all ? 1 : 0;
    }
    EXPECT_EQ(beside, 0u) << "window " << window_mm << " mm";
    return batch.draw_ranges.size();
  };
  // The wide window proves that both ghosts do have triangles, so losing at least one at 36 mm
  // comes from the frame and not from a path that fails.
  EXPECT_EQ(traced(400.0f), 2u);
  EXPECT_LT(traced(36.0f), 2u);
}

// A tracer without settings is a fatal error, unlike a light that cannot be placed, which is
// returned to the caller.
TEST(GhostTraces, MissingSettingsAreABrokenInvariant) {
  GhostTracer tracer;
  GhostMeshBatch batch;
  ThreadPool pool(1);
  test::expect_fatal([&] { (void)run_ghost_traces(tracer, lens_ghosts({0}, 1), batch, pool); },
                     "No render settings!");
}

TEST(GhostTraces, UnplaceableLightIsAnErrorAndEmptiesTheBatch) {
  GhostTracer tracer = double_gauss_tracer();
  GhostMeshBatch batch;
  ThreadPool pool(1);
  ASSERT_TRUE(run_ghost_traces(tracer, lens_ghosts({0}, 1), batch, pool).has_value());
  ASSERT_FALSE(batch.vertices.empty());
  // Changes the light in the stored settings without calling set_trace_inputs again, so the
  // surfaces and paths stay valid and the light is the sole cause of the failure.
  tracer.render_settings->light_3d.x = std::numeric_limits<float>::infinity();
  const auto failed = run_ghost_traces(tracer, lens_ghosts({0}, 1), batch, pool);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(batch.vertices.empty() && batch.indices.empty() && batch.draw_ranges.empty());
}

// A second trace of the same lens and light finds every ghost's band factors from the first and
// draws the same batch bit for bit; a moved light traces them again.
TEST(GhostTraces, SteadyTracesReuseTheirBandFactors) {
  BandFactorCache& cache = shared_band_factor_cache();
  // The cache outlives each test, so factors left by earlier ones could turn the expected misses
  // into hits. The hit count checked below also relies on the misses starting from zero here.
  cache.clear();
  const std::vector<std::uint64_t> ids = {1, 2, 10, 30, 60};
  const GhostSetups setups = lens_ghosts(ids, ids.size());
  ThreadPool pool(4);
  GhostTracer tracer = double_gauss_tracer();
  GhostMeshBatch first, second;
  ASSERT_TRUE(run_ghost_traces(tracer, setups, first, pool).has_value());
  const auto after_first = cache.stats();
  ASSERT_GT(after_first.misses, 0u);
  ASSERT_GT(first.indices.size(), 0u);
  ASSERT_TRUE(run_ghost_traces(tracer, setups, second, pool).has_value());
  const auto after_second = cache.stats();
  EXPECT_EQ(after_second.misses, after_first.misses);
  // Each factor missed in the first run is found once in the second, so the hits grow by exactly
  // the first run's misses.
  EXPECT_EQ(after_second.hits - after_first.hits, after_first.misses);
  EXPECT_EQ(batch_bytes(second), batch_bytes(first));

  RenderSettings moved = small_settings();
  // Moves the light's x from 40 to 41 and leaves the rest alone. Even so small a move must miss
  // for every ghost, which is why the hits may not grow at all.
  moved.light_3d = Light3D{41.0f, 25.0f, -1000.0f};
  GhostTracer moved_tracer = double_gauss_tracer(moved);
  GhostMeshBatch third;
  ASSERT_TRUE(run_ghost_traces(moved_tracer, setups, third, pool).has_value());
  EXPECT_GT(cache.stats().misses, after_second.misses);
  EXPECT_EQ(cache.stats().hits, after_second.hits);
}

}  // namespace
}  // namespace zelvik::core
