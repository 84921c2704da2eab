// Packing ghost geometry into chunks, buffer growth and reuse, and what the ghost draw records.
#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/render/ghost_draw.hpp"
#include "core/render/post_process.hpp"
#include "core/render/readback.hpp"
#include "core/render/tests/batch_fixture.hpp"
#include "core/render/tests/render_fixture.hpp"
#include "core/sim/fatal.hpp"
#include "core/sim/mesh/ghost_export.hpp"

namespace zelvik::core::test {
namespace {

using Tri = std::array<std::array<float, 2>, 3>;
const Tri kTri = {{{0, 0}, {1, 0}, {0, 1}}};

class GeometryTest : public RenderTest {
 protected:
  // These tests follow the index lists the mesh draw sends, so their small triangles are drawn
  // by pixel centres; the draw by area has its own test.
  void start(gpu::Limits limits = gpu::Limits::defaults()) {
    make_device(limits);
    r = render_pipelines_new(device, queue);
    r.area_draw_on = false;
  }
  // A side x side frame whose ghosts are drawn with up to six instances.
  void start_with_six_instances(std::uint32_t side) {
    start();
    ASSERT_TRUE(resize_frame_targets(r, device, side, side));
    RenderSettings settings;
    settings.simulation.instance_count = 6;
    update_ghost_draw_uniforms(r, queue, settings, {});
  }
  RenderPipelines r;
};

TEST(GeometryLimits, PerChunkCounts) {
  EXPECT_EQ(geometry_limits(144).vertices, 3u);
  EXPECT_EQ(geometry_limits(144).indices, 36u);
  EXPECT_EQ(geometry_limits(4ull << 30).vertices, 22369621u);
  EXPECT_EQ(geometry_limits(4ull << 30).indices, 268435456u);
  try {
    geometry_limits(143);
    ADD_FAILURE() << "no fatal error";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "geometry buffer limits are too small for a single triangle");
  }
}

TEST(GeometryCache, IdleChunksAreKeptWithinThreeGibibytes) {
  const std::uint64_t gib = 1ull << 30;
  struct Case {
    std::vector<std::uint64_t> sizes;
    std::size_t used, keep;
  };
  const Case cases[] = {
      {{gib, gib, gib, 1}, 1, 3},            // the fourth would pass 3 GiB
      {{gib, gib, gib / 2, gib / 2}, 0, 4},  // exactly 3 GiB stays
      {{4 * gib, 1, 1}, 1, 1},               // chunks in use are never released
      {{1, 4 * gib, 1}, 1, 1},               // a too large idle chunk ends the kept run
      {{UINT64_MAX, UINT64_MAX, 1}, 2, 2},   // saturating sums
      {{}, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(geometry_chunks_to_keep(c.sizes, c.used), c.keep);
}

TEST_F(GeometryTest, SmallestBuffersSplitGhostsAcrossChunks) {
  gpu::Limits limits = gpu::Limits::defaults();
  limits.max_buffer_size = 144;
  limits.min_uniform_buffer_offset_alignment = 64;
  start(limits);
  // One ghost of two triangles with three new vertices each: a chunk holds three vertices.
  GhostMeshBatch batch;
  add_triangle(batch, kTri, 4, 1);
  add_triangle(batch, kTri, 4, 1, true);
  geometry_buffer_upload(r, device, queue, batch);
  ASSERT_EQ(r.chunks_in_use, 2u);
  ASSERT_EQ(r.ghost_draw_records.size(), 1u);
  EXPECT_EQ(r.ghost_draw_records[0].ranges, (std::vector<ChunkRange>{{0, 0, 3}, {1, 0, 3}}));
  EXPECT_EQ(r.ghost_draw_records[0].kind, 1u);
  // Its statistics count the triangles of both chunks.
  EXPECT_EQ(r.ghost_draw_records[0].triangles, 2u);
  EXPECT_EQ(r.ghost_draw_records[0].mesh_area_mm2, 1.0);
  EXPECT_EQ(r.ghost_draw_records[0].lit_area_mm2, 1.0);
  EXPECT_EQ(r.geometry_chunks[0].vertex_capacity, 3u);  // the next power of two, capped at 3
  EXPECT_EQ(r.geometry_chunks[0].index_capacity, 4u);
  EXPECT_EQ(r.ghost_tweaks_buffer.size(), 128u);
  // Drawing binds each chunk for its range.
  device.set_tracing(true);
  gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
  record_ghost_draw_pass(r, queue, encoder, setups_of({}, {{4, GhostKind::LensBody, std::nullopt}}),
                         0, kNoSelection, {1, 1, 1}, WorkingColorSpace::AcesCg);
  queue.submit(encoder.finish().value());
  std::size_t draws = 0;
  for (const auto& e : device.take_trace()) draws += e.kind == gpu::TraceKind::DrawIndexed ? 1 : 0;
  EXPECT_EQ(draws, 2u);
}

TEST_F(GeometryTest, ChunkBuffersGrowByPowersOfTwoAndAreReused) {
  start();
  GhostMeshBatch batch;
  // Five vertices, nine indices: a fan of three triangles.
  for (float x : {0.0f, 1.0f, 2.0f, 3.0f, 4.0f}) batch.vertices.push_back(ghost_vertex(x, 0.0f));
  batch.indices = {0, 1, 2, 0, 2, 3, 0, 3, 4};
  batch.draw_ranges.push_back(GhostDrawRange{std::nullopt, 1, 0, 0.0f, 0.1f, 0, 9, 0});
  device.set_tracing(true);
  geometry_buffer_upload(r, device, queue, batch);
  ASSERT_EQ(r.chunks_in_use, 1u);
  const GeometryChunk& chunk = r.geometry_chunks[0];
  EXPECT_EQ(chunk.vertex_capacity, 8u);
  EXPECT_EQ(chunk.vertex_buffer.size(), 384u);
  EXPECT_EQ(chunk.index_capacity, 16u);
  EXPECT_EQ(chunk.index_count, 9u);
  EXPECT_EQ(chunk.vertex_buffer.label(), "zelvik_geometry_vertices");
  EXPECT_EQ(chunk.index_buffer.label(), "zelvik_geometry_indices");
  device.take_trace();

  // The same batch again allocates nothing but the rebuilt bind group.
  const gpu::ObjectCounters before = device.object_counters();
  geometry_buffer_upload(r, device, queue, batch);
  gpu::ObjectCounters after = device.object_counters();
  EXPECT_EQ(after.buffers, before.buffers);
  EXPECT_EQ(after.textures, before.textures);
  EXPECT_EQ(after.bind_groups, before.bind_groups + 1);

  // One vertex used three times keeps the vertex capacity of a new chunk at 1.
  GhostMeshBatch single;
  single.vertices = {ghost_vertex(0, 0)};
  single.indices = {0, 0, 0};
  single.draw_ranges.push_back(GhostDrawRange{std::nullopt, 1, 0, 0.0f, 0.1f, 0, 3, 0});
  RenderPipelines fresh = render_pipelines_new(device, queue);
  geometry_buffer_upload(fresh, device, queue, single);
  EXPECT_EQ(fresh.geometry_chunks[0].vertex_capacity, 1u);
  EXPECT_EQ(fresh.geometry_chunks[0].index_capacity, 4u);
}

// A chunk holds each ghost's vertices in the order its triangles first name them, behind those of
// the ghosts before it, and each vertex once, whether the ghosts name vertices of their own
// (staged ghost by ghost) or share some (staged triangle by triangle).
TEST_F(GeometryTest, ChunkVerticesFollowTheirFirstNamingGhostByGhost) {
  start();
  struct Ghost {
    std::vector<std::uint32_t> indices;  // into the batch's vertices; none: a range left empty
  };
  struct Case {
    const char* name;
    std::vector<Ghost> ghosts;
    std::vector<std::uint32_t> indices;  // the chunk's
    std::vector<float> vertices;         // the chunk's, by their x (the batch vertex's number)
  };
  const Case cases[] = {
      {"own vertices, named out of order, the later ghost's first in the batch",
       {{{5, 3, 4, 4, 3, 6}}, {{}}, {{0, 2, 1, 1, 2, 0}}, {{7, 7, 8}}},
       {0, 1, 2, 2, 1, 3, 4, 5, 6, 6, 5, 4, 7, 7, 8},
       {5, 3, 4, 6, 0, 2, 1, 7, 8}},
      {"a vertex shared by two ghosts",
       {{{0, 1, 2}}, {{2, 3, 4, 4, 3, 1}}},
       {0, 1, 2, 2, 3, 4, 4, 3, 1},
       {0, 1, 2, 3, 4}},
      {"ghosts whose vertices interleave",
       {{{0, 2, 4}}, {{1, 3, 5}}},
       {0, 1, 2, 3, 4, 5},
       {0, 2, 4, 1, 3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GhostMeshBatch batch;
    for (int v = 0; v < 9; ++v) batch.vertices.push_back(ghost_vertex(float(v), float(v % 2)));
    std::vector<std::uint64_t> drawn_ids;
    for (std::size_t g = 0; g < c.ghosts.size(); ++g) {
      GhostDrawRange range;
      range.path_id = g + 1;
      range.first_index = static_cast<std::uint32_t>(batch.indices.size());
      range.index_count = static_cast<std::uint32_t>(c.ghosts[g].indices.size());
      batch.indices.insert(batch.indices.end(), c.ghosts[g].indices.begin(),
                           c.ghosts[g].indices.end());
      batch.draw_ranges.push_back(range);
      if (range.index_count != 0) drawn_ids.push_back(g + 1);
    }
    geometry_buffer_upload(r, device, queue, batch);
    ASSERT_EQ(r.chunks_in_use, 1u);
    EXPECT_EQ(r.geometry_chunks[0].indices, c.indices);
    std::vector<float> xs;
    for (const GhostVertex& v : r.geometry_staging[0].vertices)
      xs.push_back(half_to_float(std::uint16_t(v.position & 0xffffu)));
    EXPECT_EQ(xs, c.vertices);
    ASSERT_EQ(r.ghost_draw_records.size(), drawn_ids.size());
    std::uint32_t first = 0;
    for (std::size_t k = 0; k < drawn_ids.size(); ++k) {
      const GhostDrawRecord& record = r.ghost_draw_records[k];
      EXPECT_EQ(record.path_id, drawn_ids[k]);
      ASSERT_EQ(record.ranges.size(), 1u);
      EXPECT_EQ(record.ranges[0], (ChunkRange{0, first, record.ranges[0].count}));
      EXPECT_EQ(record.drawn_ranges, record.ranges);
      EXPECT_EQ(record.triangles, record.ranges[0].count / 3);
      first += record.ranges[0].count;
    }
    EXPECT_EQ(first, c.indices.size());
    EXPECT_EQ(r.geometry_chunks[0].extents.size(), c.indices.size() / 3);
  }
}

// What an upload leaves for the draw: per chunk in use the vertices it wrote, the triangles and
// their extents, and each ghost's record, as bytes.
std::vector<std::string> uploaded(const RenderPipelines& r) {
  const auto bytes = [](const auto& list) {
    const auto b = std::as_bytes(std::span(list));
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < r.chunks_in_use; ++i) {
    const GeometryChunk& c = r.geometry_chunks[i];
    out.push_back(bytes(r.geometry_staging[i].vertices) + "|" + bytes(c.indices) + "|" +
                  bytes(c.extents) + "|" + bytes(c.drawn_indices) + "|" + bytes(c.drawn_moves) +
                  "|" + bytes(c.drawn_sharp) + "|" + std::to_string(c.index_count));
  }
  for (const GhostDrawRecord& g : r.ghost_draw_records) {
    out.push_back(fmt::format("{} {} {} {} {} {} {} {}", g.path_id, g.ranges.size(), g.triangles,
                              g.mesh_area_mm2, g.lit_area_mm2, g.small_triangle_area_mm2,
                              g.band_move_mm, g.colour_scale));
    for (const ChunkRange& range : g.ranges)
      out.push_back(fmt::format("{} {} {}", range.chunk, range.first, range.count));
  }
  return out;
}

// The upload builds its chunks in lists kept from the uploads before it: whatever came before
// (more chunks, fewer, one that failed half way), a batch is uploaded as a fresh renderer
// uploads it.
TEST_F(GeometryTest, ListsKeptFromEarlierUploadsLeaveNoTraceInTheNext) {
  gpu::Limits limits = gpu::Limits::defaults();
  limits.max_buffer_size = 256;  // five vertices a chunk: each triangle below takes one
  limits.min_uniform_buffer_offset_alignment = 64;
  start(limits);
  // Ghost 1 in four chunks and ghost 2 in one; a ghost of two triangles on the same corners.
  GhostMeshBatch many;
  for (float x : {-30.0f, -10.0f, 10.0f, 30.0f})
    add_triangle(many, {{{x - 20, -30}, {x + 20, -30}, {x, 30}}}, 1, 0, x > -30.0f);
  add_triangle(many, {{{0, 0}, {3, 0}, {3, 3}}}, 2, 0, false, {2.0f, 1.0f, 0.5f});
  GhostMeshBatch few;
  few.vertices = {ghost_vertex(0, 0), ghost_vertex(5, 0), ghost_vertex(0, 5)};
  few.indices = {0, 1, 2, 2, 1, 0};
  few.draw_ranges.push_back(GhostDrawRange{std::nullopt, 7, 0, 0.0f, 0.1f, 0, 6, 0});
  const GhostMeshBatch empty;
  GhostMeshBatch bad = many;
  bad.indices[bad.indices.size() - 4] = 999;  // in its fourth triangle, after three chunks
  const auto fresh = [&](const GhostMeshBatch& batch) {
    RenderPipelines p = render_pipelines_new(device, queue);
    geometry_buffer_upload(p, device, queue, batch);
    return uploaded(p);
  };
  const std::vector<std::string> many_upload = fresh(many), few_upload = fresh(few);
  ASSERT_EQ(many_upload.size(), 5u + 2u + 5u);  // chunks, records, ranges
  ASSERT_EQ(few_upload.size(), 1u + 1u + 1u);

  struct Case {
    std::string name;
    std::vector<const GhostMeshBatch*> before;
    const GhostMeshBatch* batch;
    const std::vector<std::string>* expected;
  };
  const Case cases[] = {
      {"fewer chunks than the last", {&many}, &few, &few_upload},
      {"more chunks than the last", {&few}, &many, &many_upload},
      {"the same batch again", {&many, &many}, &many, &many_upload},
      {"after a failed upload", {&few, &bad}, &few, &few_upload},
      {"after an empty batch", {&many, &empty}, &few, &few_upload},
      {"after a failure and an empty batch", {&few, &bad, &empty}, &many, &many_upload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RenderPipelines p = render_pipelines_new(device, queue);
    for (const GhostMeshBatch* b : c.before) {
      if (b == &bad) {
        EXPECT_THROW(geometry_buffer_upload(p, device, queue, *b), FatalError);
      } else {
        geometry_buffer_upload(p, device, queue, *b);
      }
    }
    geometry_buffer_upload(p, device, queue, *c.batch);
    EXPECT_EQ(uploaded(p), *c.expected);
  }
}

TEST_F(GeometryTest, EmptyRangesGetNoRecordAndEmptyBatchesOnlyClear) {
  start();
  GhostMeshBatch batch;
  add_triangle(batch, kTri, 1);
  batch.draw_ranges.insert(batch.draw_ranges.begin(),
                           GhostDrawRange{std::nullopt, 9, 0, 0.0f, 0.1f, 0, 0, 0});
  geometry_buffer_upload(r, device, queue, batch);
  ASSERT_EQ(r.ghost_draw_records.size(), 1u);
  EXPECT_EQ(r.ghost_draw_records[0].path_id, 1u);
  EXPECT_EQ(r.ghost_tweak_capacity, 2u);  // one per draw range, empty ones included

  GhostMeshBatch empty;
  device.set_tracing(true);
  geometry_buffer_upload(r, device, queue, empty);
  EXPECT_EQ(r.chunks_in_use, 0u);
  EXPECT_TRUE(r.ghost_draw_records.empty());
  EXPECT_EQ(r.ghost_tweak_capacity, 2u);  // never shrinks
  gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
  record_ghost_draw_pass(r, queue, encoder, setups_of({{1, GhostKind::Lens, std::nullopt}}), 0,
                         kNoSelection, {1, 1, 1}, WorkingColorSpace::AcesCg);
  queue.submit(encoder.finish().value());
  std::vector<std::string> steps;
  for (const auto& e : device.take_trace()) {
    if (e.kind == gpu::TraceKind::BeginRenderPass || e.kind == gpu::TraceKind::DrawIndexed ||
        e.kind == gpu::TraceKind::WriteBuffer || e.kind == gpu::TraceKind::CreateBindGroup) {
      steps.push_back(std::string(gpu::trace_kind_name(e.kind)) + " " + e.label);
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"write_buffer zelvik_texture_settings",
                                             "create_bind_group zelvik_ghost_draw",
                                             "begin_render_pass zelvik_ghost_draw"}));
}

TEST_F(GeometryTest, DrawsEachRenderedGhostWithItsInstances) {
  start();
  GhostMeshBatch batch;
  add_triangle(batch, kTri, 1);
  add_triangle(batch, kTri, 2);
  add_triangle(batch, kTri, 3);
  add_triangle(batch, kTri, 5, 1);
  geometry_buffer_upload(r, device, queue, batch);
  RenderSettings settings;
  settings.simulation.instance_count = 4;
  update_ghost_draw_uniforms(r, queue, settings, {});
  EXPECT_EQ(r.instance_count, 4u);
  r.merged_instances_on = false;  // the frame's count, however close together the instances are
  GhostSetups setups = setups_of({{1, GhostKind::Lens, std::nullopt},
                                  {2, GhostKind::Lens, GhostTweaks{false, 1, 1, 1, 1, 0, 0}},
                                  {7, GhostKind::Lens, std::nullopt},
                                  {3, GhostKind::Lens, std::nullopt}},
                                 {{5, GhostKind::LensBody, std::nullopt}});
  setups.lens_ghost_render_count = 3;  // ghost 3 is beyond the count
  device.set_tracing(true);
  gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
  record_ghost_draw_pass(r, queue, encoder, setups, 0, kNoSelection, {1, 1, 1},
                         WorkingColorSpace::AcesCg);
  queue.submit(encoder.finish().value());
  std::vector<std::string> draws;
  for (const auto& e : device.take_trace()) {
    if (e.kind == gpu::TraceKind::DrawIndexed) draws.push_back(e.label + " " + e.detail);
  }
  // Each through the pipeline of its features: no iris, no textures, a lens and a body ghost.
  EXPECT_EQ(draws,
            (std::vector<std::string>{"zelvik:ghost_draw:i0_d0_b0 3 indices x 4 instances",
                                      "zelvik:ghost_draw:i0_d0_b1 3 indices x 4 instances"}));

  settings.simulation.instance_count = 0;
  update_ghost_draw_uniforms(r, queue, settings, {});
  gpu::CommandEncoder again = device.create_command_encoder({"test"});
  record_ghost_draw_pass(r, queue, again, setups, 0, kNoSelection, {1, 1, 1},
                         WorkingColorSpace::AcesCg);
  queue.submit(again.finish().value());
  for (const auto& e : device.take_trace()) EXPECT_NE(e.kind, gpu::TraceKind::DrawIndexed);
}

// The window (offset, sizes in millimetres) the next draw culls against, without its uniforms.
void set_window(RenderPipelines& r, float x, float y, float width, float height) {
  r.sensor_offset_x_mm = x;
  r.sensor_offset_y_mm = y;
  r.sensor_width_mm = width;
  r.sensor_height_mm = height;
}

std::vector<std::string> traced_draws(gpu::Device& device) {
  std::vector<std::string> draws;
  for (const auto& e : device.take_trace()) {
    if (e.kind == gpu::TraceKind::DrawIndexed) draws.push_back(e.detail);
  }
  return draws;
}

// The ghost pass's draws as recorded, and the light they left in the scene.
std::pair<std::vector<std::string>, double> draw_and_sum_light(RenderPipelines& r,
                                                               gpu::Device& device,
                                                               gpu::Queue& queue,
                                                               const GhostSetups& setups) {
  device.set_tracing(true);
  gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
  record_ghost_draw_pass(r, queue, encoder, setups, 0, kNoSelection, {1, 1, 1},
                         WorkingColorSpace::AcesCg);
  auto image = read_back_texture(device, queue, encoder, r.scene_target.texture,
                                 r.scene_target.width, r.scene_target.height, ReadbackUse::Raw);
  EXPECT_TRUE(image) << image.error();
  const std::vector<std::string> draws = traced_draws(device);
  double light = 0.0;
  for (std::uint16_t h : image ? image->pixels : std::vector<std::uint16_t>{})
    light += half_to_float(h);
  return {draws, light};
}

// Many ghosts sharing one chunk: each ghost's kept triangles follow the last ghost's in the
// chunk's drawn list, in the records' order, each ghost's slowest first, however the cull spreads
// the ghosts over threads.
TEST_F(GeometryTest, CulledGhostsKeepTheirOrderInASharedChunk) {
  start();
  constexpr std::uint32_t kGhosts = 40;
  GhostMeshBatch batch;
  for (std::uint32_t g = 0; g < kGhosts; ++g) {
    const float x = -1.5f + 0.05f * float(g);
    add_triangle(batch, {{{x, 0}, {x + 1, 0}, {x, 1}}}, g + 1);  // moves across its band
    batch.vertices.back().previous_position = pack_half2(x + 0.25f, 1.0f);
    add_triangle(batch, {{{9, 9}, {10, 9}, {9, 10}}}, g + 1, 0, true);  // beside
    add_triangle(batch, {{{x, -1}, {x + 1, -1}, {x, 0}}}, g + 1, 0, true);
  }
  geometry_buffer_upload(r, device, queue, batch);
  set_window(r, 0.0f, 0.0f, 4.0f, 4.0f);
  EXPECT_EQ(ghost_draw_factor(r, 0), 1u);  // culls
  ASSERT_EQ(r.chunks_in_use, 1u);
  ASSERT_EQ(r.ghost_draw_records.size(), kGhosts);
  std::vector<std::uint32_t> expected;
  for (std::uint32_t g = 0; g < kGhosts; ++g) {
    SCOPED_TRACE(g);
    const GhostDrawRecord& record = r.ghost_draw_records[g];
    EXPECT_EQ(record.path_id, g + 1);
    EXPECT_EQ(record.triangles, 2u);
    EXPECT_EQ(record.drawn_ranges, (std::vector<ChunkRange>{{0, 6 * g, 6}}));
    EXPECT_GT(record.band_move_mm, 0.0f);
    const std::uint32_t first = 9 * g;  // the still triangle, then the moving one
    for (std::uint32_t i : {first + 6, first + 7, first + 8, first, first + 1, first + 2})
      expected.push_back(r.geometry_chunks[0].indices[i]);
  }
  EXPECT_EQ(r.geometry_chunks[0].drawn_indices, expected);
  EXPECT_EQ(r.geometry_chunks[0].drawn_moves.size(), 2u * kGhosts);
  for (std::size_t t = 0; t < r.geometry_chunks[0].drawn_moves.size(); ++t)
    EXPECT_EQ(r.geometry_chunks[0].drawn_moves[t] > 0.0f, t % 2 == 1) << t;
}

// Only triangles that some instance places on the scene with some light are sent; the others are
// dropped before the draw, for the window of that draw.
TEST_F(GeometryTest, TrianglesWhollyBesideTheSceneAreNotSent) {
  start();
  GhostMeshBatch batch;
  add_triangle(batch, kTri, 1);                                      // inside
  add_triangle(batch, {{{5, 0}, {6, 0}, {5, 1}}}, 1, 0, true);       // beside, right
  add_triangle(batch, {{{0, -7}, {1, -7}, {0, -6}}}, 1, 0, true);    // beside, below
  add_triangle(batch, {{{-9, 0}, {-8, 0}, {-9, 1}}}, 1, 0, true);    // beside at the upper sample,
  batch.vertices.back().previous_position = pack_half2(0.5f, 0.5f);  // inside at the lower one
  add_triangle(batch, kTri, 1, 0, true);                             // a corner not a number,
  batch.vertices.back().position = pack_half2(std::nanf(""), 1.0f);  // or not finite: no image
  add_triangle(batch, kTri, 1, 0, true);
  batch.vertices.back().previous_position = pack_half2(0.0f, INFINITY);
  add_triangle(batch, kTri, 1, 0, true, {0.0f, -0.0f, 0.0f});            // dark: adds nothing
  add_triangle(batch, kTri, 1, 0, true, {0.0f, 0.0f, 0.0f});             // light at one corner's
  batch.vertices.back().previous_color = pack_half3(0.0f, 0.0f, 1e-7f);  // lower sample only
  geometry_buffer_upload(r, device, queue, batch);
  r.merged_instances_on = false;
  const GhostSetups setups = setups_of({{1, GhostKind::Lens, std::nullopt}});
  const auto draw = [&] {
    device.set_tracing(true);
    gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
    record_ghost_draw_pass(r, queue, encoder, setups, 0, kNoSelection, {1, 1, 1},
                           WorkingColorSpace::AcesCg);
    queue.submit(encoder.finish().value());
    return traced_draws(device);
  };
  set_window(r, 0.0f, 0.0f, 4.0f, 4.0f);
  EXPECT_EQ(draw(), (std::vector<std::string>{"9 indices x 10 instances"}));
  EXPECT_EQ(r.ghost_draw_records[0].triangles, 3u);
  EXPECT_EQ(r.ghost_draw_records[0].ranges,
            (std::vector<ChunkRange>{{0, 0, 24}}));  // the upload stays whole
  // A window moved onto the right-hand triangle takes it in and leaves the first out.
  set_window(r, 5.5f, 0.5f, 2.0f, 2.0f);
  EXPECT_EQ(draw(), (std::vector<std::string>{"3 indices x 10 instances"}));
  // A window whose offset is not a number culls nothing along that axis, and still sends neither
  // the dark triangle nor those that are not finite.
  set_window(r, std::nanf(""), 0.0f, 4.0f, 4.0f);
  EXPECT_EQ(draw(), (std::vector<std::string>{"12 indices x 10 instances"}));
  // A window beside every triangle draws nothing, and no pipeline or bind group is set for it.
  set_window(r, 50.0f, -50.0f, 2.0f, 2.0f);
  EXPECT_TRUE(draw().empty());
  EXPECT_EQ(r.ghost_draw_records[0].triangles, 0u);
}

// The triangles sent draw the frame every triangle draws.
TEST_F(GeometryTest, CulledTrianglesLeaveTheImageAsItWas) {
  start();
  ASSERT_TRUE(resize_frame_targets(r, device, 16, 16));
  RenderSettings settings;
  settings.simulation.instance_count = 2;
  GhostMeshBatch batch;
  add_triangle(batch, {{{-30, -30}, {30, -30}, {-30, 30}}}, 1);
  add_triangle(batch, {{{-300, -300}, {-200, -300}, {-300, -200}}}, 1, 0, true);
  geometry_buffer_upload(r, device, queue, batch);
  update_ghost_draw_uniforms(r, queue, settings, {});
  const auto frame = [&](float offset_mm) {
    set_window(r, offset_mm, 0.0f, r.sensor_width_mm, r.sensor_height_mm);
    gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
    record_ghost_draw_pass(r, queue, encoder, setups_of({{1, GhostKind::Lens, std::nullopt}}), 0,
                           kNoSelection, {1, 1, 1}, WorkingColorSpace::AcesCg);
    auto image = read_back_texture(device, queue, encoder, r.scene_target.texture,
                                   r.scene_target.width, r.scene_target.height, ReadbackUse::Raw);
    EXPECT_TRUE(image) << image.error();
    return image ? image->pixels : std::vector<std::uint16_t>{};
  };
  // Culled against a window far away, then drawn whole (nothing culled) and culled for this one.
  const float x = r.sensor_offset_x_mm;
  frame(1000.0f);
  r.culled_window.reset();
  const std::vector<std::uint16_t> culled = frame(x);
  EXPECT_EQ(r.ghost_draw_records[0].triangles, 1u);
  std::size_t lit = 0;
  for (std::uint16_t h : culled) lit += half_to_float(h) > 0.0f ? 1 : 0;
  EXPECT_GT(lit, 16u);
  geometry_buffer_upload(r, device, queue, batch);  // uncut until the next cull
  gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
  r.culled_window =
      std::array<float, 4>{r.sensor_offset_x_mm, r.sensor_offset_y_mm, r.sensor_width_mm,
                           r.sensor_height_mm};  // as if culled: every triangle drawn
  record_ghost_draw_pass(r, queue, encoder, setups_of({{1, GhostKind::Lens, std::nullopt}}), 0,
                         kNoSelection, {1, 1, 1}, WorkingColorSpace::AcesCg);
  EXPECT_EQ(r.ghost_draw_records[0].triangles, 2u);
  auto whole = read_back_texture(device, queue, encoder, r.scene_target.texture,
                                 r.scene_target.width, r.scene_target.height, ReadbackUse::Raw);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->pixels, culled);
}

// The reduced resolution's factor grows with the frame's rows: none for small frames, then one
// step per 240 rows of the padded scene, at most 8.
TEST_F(GeometryTest, ReducedFactorFollowsTheFrameRows) {
  start();
  struct Case {
    std::uint32_t width, height, factor;
  };
  for (const Case& c :
       {Case{640, 360, 1}, Case{960, 540, 2}, Case{1280, 720, 3}, Case{1920, 1080, 4}}) {
    ASSERT_TRUE(resize_frame_targets(r, device, c.width, c.height));
    EXPECT_EQ(reduced_ghost_factor(r), c.factor) << c.width << "x" << c.height;
  }
  // Only the padded scene's rows count: 3840x2160's 2333 and more take 8 (no target is made).
  for (const auto& [rows, factor] :
       {std::pair{1555u, 6u}, std::pair{2333u, 8u}, std::pair{4666u, 8u}}) {
    r.scene_target.height = rows;
    EXPECT_EQ(reduced_ghost_factor(r), factor) << rows << " rows";
  }
  r.reduced_ghost_factor = 2;  // pinned, whatever the frame
  EXPECT_EQ(reduced_ghost_factor(r), 2u);
}

// Above a reduced factor of 4 a smooth ghost whose triangles are too small for the factor is
// drawn at half of it where they are large enough there, and keeps its light; at 4 and below it
// is drawn at the scene's resolution.
TEST_F(GeometryTest, GhostsTooFineForALargeFactorAreDrawnAtHalfOfIt) {
  start_with_six_instances(160);
  if (HasFatalFailure()) return;
  const float sw = r.sensor_width_mm, sh = r.sensor_height_mm;
  const GhostSetups setups = setups_of({{1, GhostKind::Lens, std::nullopt}});
  struct Case {
    int cells;  // a grid of cells x cells squares over most of the frame, two triangles each
    std::uint32_t factor, drawn_at;
  };
  // 173 x 173 scene pixels: a triangle of the grid of 3 holds about 1350 of them, of 6 about 340,
  // of 12 about 85; a reduced ghost's triangles take at least 16 reduced pixels.
  for (const Case& c : {Case{3, 8, 8}, Case{6, 8, 4}, Case{12, 8, 1}, Case{6, 4, 4}, Case{12, 4, 1},
                        Case{6, 6, 3}}) {
    SCOPED_TRACE(::testing::Message() << c.cells << " cells, factor " << c.factor);
    GhostMeshBatch batch;
    for (int j = 0; j < c.cells; ++j) {
      for (int i = 0; i < c.cells; ++i) {
        const float x0 = sw * (-0.45f + 0.9f * float(i) / float(c.cells)),
                    x1 = x0 + 0.9f * sw / float(c.cells);
        const float y0 = sh * (-0.45f + 0.9f * float(j) / float(c.cells)),
                    y1 = y0 + 0.9f * sh / float(c.cells);
        const bool more = !batch.draw_ranges.empty();
        add_triangle(batch, {{{x0, y0}, {x1, y0}, {x0, y1}}}, 1, 0, more);
        add_triangle(batch, {{{x1, y0}, {x1, y1}, {x0, y1}}}, 1, 0, true);
      }
    }
    geometry_buffer_upload(r, device, queue, batch);
    r.reduced_ghost_factor = 1;
    const double full = draw_and_sum_light(r, device, queue, setups).second;
    r.reduced_ghost_factor = c.factor;
    const double light = draw_and_sum_light(r, device, queue, setups).second;
    EXPECT_EQ(ghost_draw_factor(r, 0), c.drawn_at);
    EXPECT_EQ(ghost_draws_reduced(r, 0), c.drawn_at > 1);
    ASSERT_GT(full, 0.0);
    EXPECT_NEAR(light / full, 1.0, 0.03);
  }
}

// A ghost whose small triangles all lie beside the frame is as smooth on screen as any large
// ghost and is drawn at the reduced resolution; once the window takes them in, it is not.
TEST_F(GeometryTest, OnlyTrianglesThatReachTheSceneChooseTheReducedDraw) {
  start();
  ASSERT_TRUE(resize_frame_targets(r, device, 64, 64));
  r.reduced_ghost_factor = 2;
  GhostMeshBatch batch;
  add_triangle(batch, {{{-1, -1}, {1, -1}, {-1, 1}}}, 1);
  add_triangle(batch, {{{1, -1}, {1, 1}, {-1, 1}}}, 1, 0, true);
  for (int i = 0; i < 40; ++i) {  // a focus just right of the frame
    const float x = 1.05f + 0.01f * float(i);
    add_triangle(batch, {{{x, 0.5f}, {x + 0.002f, 0.5f}, {x, 0.502f}}}, 1, 0, true);
  }
  geometry_buffer_upload(r, device, queue, batch);
  set_window(r, 0.0f, 0.0f, 2.0f, 2.0f);
  EXPECT_TRUE(ghost_draws_reduced(r, 0));
  EXPECT_EQ(r.ghost_draw_records[0].triangles, 2u);
  set_window(r, 0.25f, 0.0f, 2.6f, 2.0f);
  EXPECT_FALSE(ghost_draws_reduced(r, 0));
  EXPECT_EQ(r.ghost_draw_records[0].triangles, 42u);
}

// A large smooth ghost drawn at the reduced resolution with a thin bright rim: a rim thinner
// than a reduced pixel that holds a good share of the light is drawn at the scene's resolution,
// where it keeps its peak, and the rest of the ghost stays reduced; so is one whose sharp part
// would be most of the ghost, where the rim is as bright as the triangles holding the ghost's
// brightest tenth of light (a caustic line on a bright disc, drawn reduced a row of dots). A
// faint thin rim, or a bright one wider than a reduced pixel, is drawn reduced with the rest.
TEST_F(GeometryTest, ThinBrightRimsAreDrawnAtTheSceneResolution) {
  start_with_six_instances(128);
  if (HasFatalFailure()) return;
  const float sw = r.sensor_width_mm, sh = r.sensor_height_mm;
  const float px_per_mm =
      std::max(float(r.scene_target.width) / sw, float(r.scene_target.height) / sh);
  const GhostSetups setups = setups_of({{1, GhostKind::Lens, std::nullopt}});
  // The brightest value the ghost pass leaves in the scene.
  const auto peak = [&](std::uint32_t factor) {
    r.reduced_ghost_factor = factor;
    gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
    record_ghost_draw_pass(r, queue, encoder, setups, 0, kNoSelection, {1, 1, 1},
                           WorkingColorSpace::AcesCg);
    auto image = read_back_texture(device, queue, encoder, r.scene_target.texture,
                                   r.scene_target.width, r.scene_target.height, ReadbackUse::Raw);
    EXPECT_TRUE(image) << image.error();
    float brightest = 0.0f;  // of the scene's Y
    const std::vector<std::uint16_t> pixels = image ? image->pixels : std::vector<std::uint16_t>{};
    for (std::size_t p = 1; p < pixels.size(); p += 3)
      brightest = std::fmax(brightest, half_to_float(pixels[p]));
    return brightest;
  };
  struct Case {
    float rim_brightness;  // against the rest of the ghost's 1
    float rim_px;          // the rim's width in scene pixels
    bool sharp;            // whether the rim is drawn at the scene's resolution
  };
  const Case cases[] = {
      {60.0f, 0.5f, true},  // 15 % of the light in a rim a quarter of a reduced pixel wide
      {20.0f, 1.5f, true},  // 15 %, still thinner than a reduced pixel
      {2.0f, 0.5f, false},  // under 1 %: the rim hardly shows
      {6.0f, 3.0f, false},  // 10 % in a rim wider than a reduced pixel
      {25.0f, 0.5f, true},  // 7 %, under the brightest tenth: the sharp part is the ghost
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rim " << c.rim_brightness << "x, " << c.rim_px << " px");
    GhostMeshBatch batch;
    constexpr int kCells = 6;  // the smooth part: a grid of large triangles over the frame
    for (int j = 0; j < kCells; ++j) {
      for (int i = 0; i < kCells; ++i) {
        const float x0 = sw * (-0.45f + 0.9f * float(i) / kCells), x1 = x0 + 0.9f * sw / kCells;
        const float y0 = sh * (-0.45f + 0.9f * float(j) / kCells), y1 = y0 + 0.9f * sh / kCells;
        const bool more = !batch.draw_ranges.empty();
        add_triangle(batch, {{{x0, y0}, {x1, y0}, {x0, y1}}}, 1, 0, more);
        add_triangle(batch, {{{x1, y0}, {x1, y1}, {x0, y1}}}, 1, 0, true);
      }
    }
    const float rx0 = -0.3f * sw, rx1 = 0.33f * sw, ry0 = 0.107f * sh,
                ry1 = ry0 + c.rim_px / px_per_mm;
    const float b = c.rim_brightness;
    add_triangle(batch, {{{rx0, ry0}, {rx1, ry0}, {rx0, ry1}}}, 1, 0, true, {b, b, b});
    add_triangle(batch, {{{rx1, ry0}, {rx1, ry1}, {rx0, ry1}}}, 1, 0, true, {b, b, b});
    geometry_buffer_upload(r, device, queue, batch);
    const float full = peak(1);
    ASSERT_GT(full, 1.5f);  // the rim is drawn over the ghost
    const float chosen = peak(2);
    EXPECT_TRUE(ghost_draws_reduced(r, 0));
    const GhostDrawRecord& record = r.ghost_draw_records[0];
    EXPECT_EQ(!record.sharp_ranges.empty(), c.sharp);
    EXPECT_FALSE(record.instanced_ranges.empty());  // the smooth part stays reduced
    if (c.sharp) {
      EXPECT_NEAR(chosen / full, 1.0f, 0.01f) << chosen << " " << full;
      // Only the rim's two triangles leave the reduced draw.
      std::uint32_t indices = 0;
      for (const InstancedRange& run : record.sharp_ranges) indices += run.range.count;
      EXPECT_EQ(indices, 6u);
    }
  }
}

// A reduced ghost whose sharp part is too large for the scene's resolution is drawn into the
// finer target, at half a reduced factor of 4, and added onto the scene once, its thin bright rim
// at the scene's resolution; a smooth ghost stays at 4, and at a reduced factor of 2 there is no
// finer target.
TEST_F(GeometryTest, LargeSharpPartsAreDrawnIntoTheFinerTarget) {
  start_with_six_instances(160);
  if (HasFatalFailure()) return;
  const float sw = r.sensor_width_mm, sh = r.sensor_height_mm;
  const float px_per_mm =
      std::max(float(r.scene_target.width) / sw, float(r.scene_target.height) / sh);
  const GhostSetups setups = setups_of({{1, GhostKind::Lens, std::nullopt}});
  struct Case {
    bool rim;  // a half-pixel rim with 9 % of the light, under the brightest tenth
    std::uint32_t factor, drawn_at;
  };
  for (const Case& c : {Case{true, 4, 2}, Case{true, 2, 2}, Case{false, 4, 4}}) {
    SCOPED_TRACE(::testing::Message() << (c.rim ? "rim" : "smooth") << ", factor " << c.factor);
    GhostMeshBatch batch;
    constexpr int kCells = 6;
    for (int j = 0; j < kCells; ++j) {
      for (int i = 0; i < kCells; ++i) {
        const float x0 = sw * (-0.45f + 0.9f * float(i) / kCells), x1 = x0 + 0.9f * sw / kCells;
        const float y0 = sh * (-0.45f + 0.9f * float(j) / kCells), y1 = y0 + 0.9f * sh / kCells;
        const bool more = !batch.draw_ranges.empty();
        add_triangle(batch, {{{x0, y0}, {x1, y0}, {x0, y1}}}, 1, 0, more);
        add_triangle(batch, {{{x1, y0}, {x1, y1}, {x0, y1}}}, 1, 0, true);
      }
    }
    if (c.rim) {
      const float rx0 = -0.3f * sw, rx1 = 0.33f * sw, ry0 = 0.107f * sh,
                  ry1 = ry0 + 0.5f / px_per_mm;
      add_triangle(batch, {{{rx0, ry0}, {rx1, ry0}, {rx0, ry1}}}, 1, 0, true, {40, 40, 40});
      add_triangle(batch, {{{rx1, ry0}, {rx1, ry1}, {rx0, ry1}}}, 1, 0, true, {40, 40, 40});
    }
    geometry_buffer_upload(r, device, queue, batch);
    r.reduced_ghost_factor = 1;
    const double full = draw_and_sum_light(r, device, queue, setups).second;
    r.reduced_ghost_factor = c.factor;
    const double light = draw_and_sum_light(r, device, queue, setups).second;
    EXPECT_EQ(ghost_draw_factor(r, 0), c.drawn_at);
    EXPECT_EQ(r.ghost_draw_records[0].sharp_ranges.empty(), !c.rim);
    // Drawn once, into one target and onto the scene: the disc's light on a reduced target
    // varies with where its pixels' centres fall at its edges, so only within a seventh.
    ASSERT_GT(full, 0.0);
    EXPECT_NEAR(light / full, 1.0, 0.15);
  }
}

// A reduced ghost whose light is at most 2^-23 of the brightest drawn ghost's is drawn into a
// target four times as coarse, one at most 2^-16 of it into a target twice as coarse where its
// triangles are large enough for that, each band with the instances its move needs there, and
// keeps its light; its tweaks count, a ghost that is not drawn does not, and a frame drawn wholly
// at the scene's resolution has no such target.
TEST_F(GeometryTest, FaintGhostsAreDrawnIntoACoarserTarget) {
  start_with_six_instances(160);
  if (HasFatalFailure()) return;
  const float sw = r.sensor_width_mm, sh = r.sensor_height_mm;
  const double px_per_mm =
      std::max(double(r.scene_target.width) / sw, double(r.scene_target.height) / sh);
  // Ghost 1: a small bright triangle in a corner of the scene. Ghost 2: smooth light over all of
  // it, rising from left to right, whose corners move 4.5 scene pixels across the band.
  GhostMeshBatch batch;
  add_triangle(batch,
               {{{0.45f * sw, 0.45f * sh}, {0.47f * sw, 0.45f * sh}, {0.45f * sw, 0.47f * sh}}}, 1);
  constexpr int kCells = 6;
  for (int j = 0; j < kCells; ++j) {
    for (int i = 0; i < kCells; ++i) {
      const float x0 = sw * (-0.6f + 1.2f * float(i) / kCells), x1 = x0 + 1.2f * sw / kCells;
      const float y0 = sh * (-0.6f + 1.2f * float(j) / kCells), y1 = y0 + 1.2f * sh / kCells;
      const auto light = [&](float x) {
        const float l = 1024.0f * (1.5f + x / sw);
        return std::array<float, 3>{l, l, l};
      };
      const bool more = j + i > 0;
      add_triangle(batch, {{{x0, y0}, {x1, y0}, {x0, y1}}}, 2, 0, more, light(x0));
      batch.vertices[batch.vertices.size() - 2].color = ghost_vertex(0, 0, light(x1)).color;
      add_triangle(batch, {{{x1, y0}, {x1, y1}, {x0, y1}}}, 2, 0, true, light(x1));
      batch.vertices.back().color = ghost_vertex(0, 0, light(x0)).color;
    }
  }
  const float move_mm = float(4.5 / px_per_mm);
  for (std::size_t v = 3; v < batch.vertices.size(); ++v) {
    const float x = half_to_float(std::uint16_t(batch.vertices[v].position));
    const float y = half_to_float(std::uint16_t(batch.vertices[v].position >> 16));
    batch.vertices[v].previous_position = pack_half2(x - move_mm, y);
    batch.vertices[v].previous_color = batch.vertices[v].color;
  }
  batch.draw_ranges[0].colour_scale = 1.0f;
  batch.draw_ranges[1].colour_scale = 0x1p24f;
  geometry_buffer_upload(r, device, queue, batch);

  const auto tweaked = [](float brightness, bool render) {
    GhostTweaks t;
    t.brightness = brightness;
    t.render = render;
    return std::optional<GhostTweaks>(t);
  };
  const auto setups = [&](std::optional<GhostTweaks> bright, std::optional<GhostTweaks> faint) {
    return setups_of({{1, GhostKind::Lens, bright}, {2, GhostKind::Lens, faint}});
  };
  const GhostSetups both = setups(std::nullopt, std::nullopt);
  // The wide ghost's light, drawn with the corner ghost, as the scene holds it.
  const auto wide_light = [&](const GhostSetups& drawn) {
    const double all = draw_and_sum_light(r, device, queue, drawn).second;
    return all -
           draw_and_sum_light(r, device, queue, setups_of({{1, GhostKind::Lens, std::nullopt}}))
               .second;
  };
  r.reduced_ghost_factor = 1;
  const double full = wide_light(both);
  ASSERT_GT(full, 0.0);

  struct Case {
    const char* what;
    std::uint32_t factor;
    GhostSetups drawn;
    bool faint;
    bool dim;
    std::uint32_t drawn_at;  // the wide ghost's target
    std::string wide_draws;  // its draw's indices and instances
  };
  const Case cases[] = {
      {"faint", 2, both, true, true, 8, "216 indices x 1 instances"},
      {"faint, at a factor of 4", 4, both, true, true, 16, "216 indices x 1 instances"},
      {"four times as bright: dim", 2, setups(std::nullopt, tweaked(4.0f, true)), false, true, 4,
       "216 indices x 2 instances"},
      {"dim at its bound", 2, setups(std::nullopt, tweaked(256.0f, true)), false, true, 4,
       "216 indices x 2 instances"},
      {"dim, its triangles too small for twice a factor of 4", 4,
       setups(std::nullopt, tweaked(4.0f, true)), false, true, 4, "216 indices x 2 instances"},
      {"just above the dim ones' bound", 2, setups(std::nullopt, tweaked(257.0f, true)), false,
       false, 2, "216 indices x 3 instances"},
      {"the bright ghost not drawn", 2, setups(tweaked(1.0f, false), std::nullopt), false, false, 2,
       "216 indices x 3 instances"},
      {"the bright ghost dark", 2, setups(tweaked(0.0f, true), std::nullopt), false, false, 2,
       "216 indices x 3 instances"},
      {"at the scene's resolution", 1, both, true, true, 1, "216 indices x 5 instances"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r.reduced_ghost_factor = c.factor;
    const std::vector<std::string> draws = draw_and_sum_light(r, device, queue, c.drawn).first;
    EXPECT_EQ(ghost_draw_factor(r, 0), 1u);
    EXPECT_EQ(ghost_draw_factor(r, 1), c.drawn_at);
    EXPECT_EQ(r.ghost_draw_records[1].faint, c.faint);
    EXPECT_EQ(r.ghost_draw_records[1].dim, c.dim);
    EXPECT_NE(std::find(draws.begin(), draws.end(), c.wide_draws), draws.end())
        << fmt::format("{}", fmt::join(draws, "; "));
  }
  // Drawn coarsely with one instance a band, the faint ghost keeps its light, and so does the dim
  // one with two.
  r.reduced_ghost_factor = 2;
  EXPECT_NEAR(wide_light(both) / full, 1.0, 0.01);
  EXPECT_NEAR(wide_light(setups(std::nullopt, tweaked(4.0f, true))) / (4.0 * full), 1.0, 0.01);
}

// Two lights whose ghosts go into one scene share the reduced targets: the first light's pass
// clears them, the last adds them onto the scene once, and the scene holds the sum of each light
// drawn alone, also with a target that only the first light draws into (its faint ghost). A pass
// that starts afresh leaves nothing of targets an unfinished frame left holding ghosts, and a pass
// kept to a window of the scene leaves every pixel inside as it was.
TEST_F(GeometryTest, LightsOfOneSceneShareTheReducedTargets) {
  start_with_six_instances(160);
  if (HasFatalFailure()) return;
  r.reduced_ghost_factor = 4;
  const float sw = r.sensor_width_mm, sh = r.sensor_height_mm;
  // Ghost 1: a small bright triangle, at the scene's resolution. Ghost 2 (with `faint`): smooth
  // light over all of the scene at 2^-24 of ghost 1's, in the faint ghosts' target. Ghost 3:
  // smooth light over most of the scene, rising from left to right, at the reduced factor.
  const auto light_batch = [&](float dx, bool faint) {
    GhostMeshBatch batch;
    add_triangle(
        batch,
        {{{0.3f * sw + dx, 0.3f * sh}, {0.32f * sw + dx, 0.3f * sh}, {0.3f * sw + dx, 0.32f * sh}}},
        1);
    constexpr int kCells = 6;
    for (const std::uint64_t path : {std::uint64_t{2}, std::uint64_t{3}}) {
      if (path == 2 && !faint) continue;
      const float side = path == 2 ? 1.2f : 0.8f;
      for (int j = 0; j < kCells; ++j) {
        for (int i = 0; i < kCells; ++i) {
          const float x0 = sw * (-0.5f * side + side * float(i) / kCells) + dx;
          const float x1 = x0 + side * sw / kCells;
          const float y0 = sh * (-0.5f * side + side * float(j) / kCells);
          const float y1 = y0 + side * sh / kCells;
          const auto light = [&](float x) {
            const float l = 64.0f * (1.5f + x / sw);
            return std::array<float, 3>{l, 0.5f * l, l};
          };
          const bool more = j + i > 0;
          add_triangle(batch, {{{x0, y0}, {x1, y0}, {x0, y1}}}, path, 0, more, light(x0));
          batch.vertices[batch.vertices.size() - 2].color = ghost_vertex(0, 0, light(x1)).color;
          add_triangle(batch, {{{x1, y0}, {x1, y1}, {x0, y1}}}, path, 0, true, light(x1));
          batch.vertices.back().color = ghost_vertex(0, 0, light(x0)).color;
        }
      }
    }
    for (GhostDrawRange& range : batch.draw_ranges)
      range.colour_scale = range.path_id == 2 ? 0x1p24f : 1.0f;
    return batch;
  };
  const GhostMeshBatch a = light_batch(0.0f, true), b = light_batch(0.15f * sw, false);
  const GhostSetups setups = setups_of({{1, GhostKind::Lens, std::nullopt},
                                        {2, GhostKind::Lens, std::nullopt},
                                        {3, GhostKind::Lens, std::nullopt}});
  const std::array<float, 3> colour_a{1.0f, 1.0f, 1.0f}, colour_b{0.5f, 1.0f, 0.25f};
  struct Pass {
    const GhostMeshBatch* batch;
    std::array<float, 3> colour;
    bool clear_scene;
    GhostDrawUse use;
  };
  // The scene after the passes, in half floats, and how many times reduced targets were added.
  const auto scene_after = [&](std::initializer_list<Pass> passes) {
    device.set_tracing(true);
    std::size_t upsamples = 0;
    std::vector<std::uint16_t> pixels;
    for (std::size_t p = 0; p < passes.size(); ++p) {
      const Pass& pass = passes.begin()[p];
      geometry_buffer_upload(r, device, queue, *pass.batch);
      gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
      record_ghost_draw_pass(r, queue, encoder, setups, 0, kNoSelection, pass.colour,
                             WorkingColorSpace::AcesCg, pass.clear_scene, pass.use);
      if (p + 1 < passes.size()) {
        queue.submit(encoder.finish().value());
        continue;
      }
      auto image = read_back_texture(device, queue, encoder, r.scene_target.texture,
                                     r.scene_target.width, r.scene_target.height, ReadbackUse::Raw);
      EXPECT_TRUE(image) << image.error();
      if (image) pixels = image->pixels;
    }
    for (const auto& e : device.take_trace()) {
      if (e.kind == gpu::TraceKind::BeginRenderPass && e.label == "zelvik_ghost_upsample")
        ++upsamples;
    }
    return std::pair(pixels, upsamples);
  };
  const auto [alone_a, ups_a] = scene_after({{&a, colour_a, true, {}}});
  EXPECT_EQ(ghost_draw_factor(r, 0), 1u);
  const auto [alone_b, ups_b] = scene_after({{&b, colour_b, true, {}}});
  EXPECT_EQ(ghost_draw_factor(r, 1), 4u);  // b's ghost 3
  EXPECT_EQ(ups_a, 2u);                    // the reduced target and the faint ghosts'
  EXPECT_EQ(ups_b, 1u);
  const auto [both, ups_both] =
      scene_after({{&a, colour_a, true, {.reduced_last = false, .read_window = {}}},
                   {&b, colour_b, false, {.reduced_first = false, .read_window = {}}}});
  EXPECT_EQ(ups_both, 2u);
  ASSERT_EQ(both.size(), alone_a.size());
  ASSERT_EQ(alone_b.size(), alone_a.size());
  double light_a = 0.0, light_b = 0.0;
  int reported = 0;
  for (std::size_t i = 0; i < both.size(); ++i) {
    const double x = half_to_float(alone_a[i]), y = half_to_float(alone_b[i]);
    light_a += x;
    light_b += y;
    const double tolerance = 3.0 * std::ldexp(x + y, -10) + 1e-6;
    if (std::fabs(half_to_float(both[i]) - (x + y)) > tolerance && reported++ < 5)
      ADD_FAILURE() << "value " << i << ": " << half_to_float(both[i]) << " vs " << x + y;
  }
  EXPECT_GT(light_a, 0.0);
  EXPECT_GT(light_b, 0.0);
  // An unfinished frame leaves b's ghosts in the reduced targets; a light drawn alone after it
  // starts them afresh.
  const auto [after_unfinished, ups_after] = scene_after(
      {{&b, colour_b, true, {.reduced_last = false, .read_window = {}}}, {&a, colour_a, true, {}}});
  EXPECT_EQ(after_unfinished, alone_a);
  EXPECT_EQ(ups_after, 2u);

  // Drawn for a window of the scene (as the output's, with a ring of a pixel): every pixel inside
  // holds what it held drawn whole, reduced light included, and nothing lies outside; also for a
  // window at the scene's corner and for the whole scene.
  const std::uint32_t w = r.scene_target.width, h = r.scene_target.height;
  for (const PixelWindow window : {PixelWindow{5, 3, w - 11, h - 6},
                                   PixelWindow{0, 0, w / 3, h / 2}, PixelWindow{0, 0, w, h}}) {
    SCOPED_TRACE(fmt::format("window {} {} {} {}", window[0], window[1], window[2], window[3]));
    const auto [windowed, ups] = scene_after({{&a, colour_a, true, {.read_window = window}}});
    ASSERT_EQ(windowed.size(), alone_a.size());
    EXPECT_EQ(ups, 2u);
    const std::size_t channels = windowed.size() / (std::size_t{w} * h);
    ASSERT_EQ(windowed.size(), channels * w * h);
    std::size_t inside = 0, differ = 0, lit_outside = 0;
    for (std::size_t i = 0; i < windowed.size(); ++i) {
      const std::uint32_t x = std::uint32_t(i / channels % w), y = std::uint32_t(i / channels / w);
      const bool in = x >= window[0] && x < window[0] + window[2] && y >= window[1] &&
                      y < window[1] + window[3];
      inside += in ? 1 : 0;
      differ += in && windowed[i] != alone_a[i] ? 1 : 0;
      lit_outside += !in && half_to_float(windowed[i]) != 0.0f ? 1 : 0;
    }
    EXPECT_EQ(inside, channels * window[2] * window[3]);
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(lit_outside, 0u);
  }
}

// A ghost whose corners move less than k pixels of its draw's target across a band is drawn with
// k instances, at most the frame's count, and keeps the band's light.
TEST_F(GeometryTest, InstancesCloserThanAPixelAreMerged) {
  start_with_six_instances(32);
  if (HasFatalFailure()) return;
  // Pixels per millimetre along the sensor's finer axis (this frame's pixels are not square).
  const double px_per_mm = std::max(double(r.scene_target.width) / r.sensor_width_mm,
                                    double(r.scene_target.height) / r.sensor_height_mm);
  const GhostSetups setups = setups_of({{1, GhostKind::Lens, std::nullopt}});
  const float half = 0.4f * std::min(r.sensor_width_mm, r.sensor_height_mm);
  // The instances drawn and the light of the scene.
  const auto draw = [&](double move_px, bool merged) {
    GhostMeshBatch batch;
    add_triangle(batch, {{{-half, -half}, {half, -half}, {-half, half}}}, 1);
    batch.vertices[1].previous_position = pack_half2(half - float(move_px / px_per_mm), -half);
    geometry_buffer_upload(r, device, queue, batch);
    r.merged_instances_on = merged;
    return draw_and_sum_light(r, device, queue, setups);
  };
  struct Case {
    double move_px;
    std::uint32_t instances;
  };
  for (const Case& c : {Case{0.0, 1}, Case{0.6, 1}, Case{2.5, 3}, Case{5.5, 6}, Case{40.0, 6}}) {
    SCOPED_TRACE(::testing::Message() << c.move_px << " px");
    const auto [merged_draws, merged_light] = draw(c.move_px, true);
    const auto [draws, light] = draw(c.move_px, false);
    EXPECT_EQ(merged_draws,
              (std::vector<std::string>{fmt::format("3 indices x {} instances", c.instances)}));
    EXPECT_EQ(draws, (std::vector<std::string>{"3 indices x 6 instances"}));
    ASSERT_GT(light, 0.0);
    EXPECT_NEAR(merged_light / light, 1.0, 0.02);
  }
}

// In a ghost drawn at the reduced resolution each triangle takes the instances its own move
// needs: the slower ones are drawn in runs of fewer instances than the fastest, with the band's
// light kept. At the scene's resolution the whole ghost takes its fastest triangle's count.
TEST_F(GeometryTest, ReducedGhostsDrawSlowerTrianglesWithFewerInstances) {
  start_with_six_instances(64);
  if (HasFatalFailure()) return;
  const float sw = r.sensor_width_mm, sh = r.sensor_height_mm;
  const GhostSetups setups = setups_of({{1, GhostKind::Lens, std::nullopt}});
  // Three large triangles in strips, the first moving 2.5 pixels of the draw's target, the
  // others 0 and 0.6: after the cull the slow ones come first.
  const auto draw = [&](std::uint32_t factor, bool merged) {
    r.reduced_ghost_factor = factor;
    const double px_per_mm =
        std::max(double(r.scene_target.width) / sw, double(r.scene_target.height) / sh) / factor;
    GhostMeshBatch batch;
    const double moves[] = {2.5, 0.0, 0.6};
    for (int j = 0; j < 3; ++j) {
      const float x0 = -0.45f * sw, x1 = 0.45f * sw, y0 = (-0.45f + 0.3f * float(j)) * sh,
                  y1 = y0 + 0.25f * sh;
      add_triangle(batch, {{{x0, y0}, {x1, y0}, {x0, y1}}}, 1, 0, j > 0);
      batch.vertices.back().previous_position = pack_half2(x0, y1 - float(moves[j] / px_per_mm));
    }
    geometry_buffer_upload(r, device, queue, batch);
    r.merged_instances_on = merged;
    return draw_and_sum_light(r, device, queue, setups);
  };
  const auto [reduced_draws, reduced_light] = draw(2, true);
  EXPECT_TRUE(ghost_draws_reduced(r, 0));
  EXPECT_EQ(reduced_draws,
            (std::vector<std::string>{"6 indices x 1 instances", "3 indices x 3 instances"}));
  EXPECT_EQ(r.ghost_draw_records[0].instances, 3u);
  const auto [all_draws, all_light] = draw(2, false);
  EXPECT_EQ(all_draws, (std::vector<std::string>{"9 indices x 6 instances"}));
  ASSERT_GT(all_light, 0.0);
  EXPECT_NEAR(reduced_light / all_light, 1.0, 0.02);

  const auto [full_draws, full_light] = draw(1, true);
  EXPECT_FALSE(ghost_draws_reduced(r, 0));
  EXPECT_EQ(full_draws, (std::vector<std::string>{"9 indices x 3 instances"}));
}

// One ghost covering the whole scene whose iris crossings lie inside or outside a circular
// opening: each crossing up to the ghost's count (and none beyond it) dims the ghost.
TEST_F(GeometryTest, EachCountedIrisCrossingMasksTheGhost) {
  struct Case {
    bool second_inside, third_inside;
    std::uint32_t crossings;
    bool lit;
  };
  const Case cases[] = {{false, false, 0, true}, {false, false, 1, true}, {false, true, 2, false},
                        {true, false, 2, true},  {true, false, 3, false}, {true, true, 3, true},
                        {false, false, 7, false}};
  start();
  ASSERT_TRUE(resize_frame_targets(r, device, 8, 8));
  Iris iris;
  iris.blade_count = 6;
  iris.default_opening_radius_mm = 1.0;
  iris.roundness = 1.0;
  iris.sharpness = 1.0;
  Element iris_element;
  iris_element.kind = iris;
  const std::vector<Element> elements = {iris_element};
  RenderSettings settings;
  settings.simulation.instance_count = 1;
  for (const Case& c : cases) {
    GhostMeshBatch batch;
    add_triangle(batch, {{{-1000, -1000}, {3000, -1000}, {-1000, 3000}}}, 1);
    for (GhostVertex& v : batch.vertices) {
      v.iris_positions[0] = pack_half2(0.0f, 0.0f);
      v.iris_positions[1] = c.second_inside ? pack_half2(0.2f, 0.0f) : pack_half2(5.0f, 5.0f);
      v.iris_positions[2] = c.third_inside ? pack_half2(0.0f, -0.2f) : pack_half2(-5.0f, 5.0f);
    }
    batch.draw_ranges[0].iris_crossings = c.crossings;
    geometry_buffer_upload(r, device, queue, batch);
    update_ghost_draw_uniforms(r, queue, settings, elements);
    gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
    record_ghost_draw_pass(r, queue, encoder, setups_of({{1, GhostKind::Lens, std::nullopt}}), 0,
                           kNoSelection, {1, 1, 1}, WorkingColorSpace::AcesCg);
    auto image = read_back_texture(device, queue, encoder, r.scene_target.texture,
                                   r.scene_target.width, r.scene_target.height, ReadbackUse::Raw);
    ASSERT_TRUE(image) << image.error();
    const std::size_t centre =
        (std::size_t(r.scene_target.height / 2) * r.scene_target.width + r.scene_target.width / 2) *
        3;
    const float green = half_to_float(image->pixels[centre + 1]);
    if (c.lit) {
      EXPECT_GT(green, 1.0f) << c.crossings << c.second_inside << c.third_inside;
    } else {
      EXPECT_EQ(green, 0.0f) << c.crossings << c.second_inside << c.third_inside;
    }
  }
  EXPECT_TRUE(uncaptured.empty());
}

TEST_F(GeometryTest, RangesOutsideTheBatchAreFatal) {
  start();
  GhostMeshBatch batch;
  add_triangle(batch, kTri, 1);
  batch.indices[1] = 99;
  EXPECT_THROW(geometry_buffer_upload(r, device, queue, batch), FatalError);
  batch.indices[1] = 1;
  batch.draw_ranges[0].index_count = 6;
  EXPECT_THROW(geometry_buffer_upload(r, device, queue, batch), FatalError);
}

}  // namespace
}  // namespace zelvik::core::test

namespace zelvik::core::test {
namespace {

// A triangle smaller than a pixel holds its light on a fraction of one: drawn by pixel centres it
// gives the pixel whose centre it covers all its light per area, and none where it covers no
// centre, so the cells round a focus made specks. Drawn by area, a pixel takes the part of it
// inside its square wherever it lies; a larger triangle keeps the mesh draw.
TEST_F(GeometryTest, SmallTrianglesAreDrawnByArea) {
  start_with_six_instances(64);
  if (HasFatalFailure()) return;
  const float hw = 0.5f * r.sensor_width_mm, hh = 0.5f * r.sensor_height_mm;
  const float w = float(r.scene_target.width), h = float(r.scene_target.height);
  // A point of the scene in its pixels (x to the right, y down) on the sensor.
  const auto sensor = [&](float px, float py) {
    return std::array<float, 2>{hw * (1.0f - 2.0f * px / w), hh * (2.0f * py / h - 1.0f)};
  };
  const auto triangle = [&](float px, float py, float side) {
    return Tri{sensor(px, py), sensor(px + side, py), sensor(px, py + side)};
  };
  const GhostSetups setups = setups_of({{1, GhostKind::Lens, std::nullopt}});
  const auto draw = [&](const std::vector<Tri>& triangles, bool by_area) {
    GhostMeshBatch batch;
    for (const Tri& t : triangles) add_triangle(batch, t, 1, 0, !batch.draw_ranges.empty());
    batch.draw_ranges.back().small_by_area = true;
    geometry_buffer_upload(r, device, queue, batch);
    r.area_draw_on = by_area;
    r.culled_window.reset();
    device.set_tracing(true);
    gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
    record_ghost_draw_pass(r, queue, encoder, setups, 0, kNoSelection, {1, 1, 1},
                           WorkingColorSpace::AcesCg);
    auto image = read_back_texture(device, queue, encoder, r.scene_target.texture,
                                   r.scene_target.width, r.scene_target.height, ReadbackUse::Raw);
    EXPECT_TRUE(image) << image.error();
    std::size_t indexed = 0, area = 0;
    for (const auto& e : device.take_trace()) {
      indexed += e.kind == gpu::TraceKind::DrawIndexed ? 1 : 0;
      area += e.kind == gpu::TraceKind::Draw ? 1 : 0;
    }
    double light = 0.0;
    for (std::uint16_t v : image ? image->pixels : std::vector<std::uint16_t>{})
      light += half_to_float(v);
    return std::tuple(light, indexed, area);
  };
  // The light of one pixel: a square of 4 x 4 pixels on their edges, drawn by pixel centres.
  const auto [square, square_indexed, square_area] =
      draw({Tri{sensor(20, 20), sensor(24, 20), sensor(20, 24)},
            Tri{sensor(24, 20), sensor(24, 24), sensor(20, 24)}},
           true);
  EXPECT_EQ(square_indexed, 1u);
  EXPECT_EQ(square_area, 0u);
  const double pixel = square / 16.0;
  ASSERT_GT(pixel, 0.0);
  struct Case {
    const char* where;
    float x, y;
    bool covers_a_centre;
  };
  // Legs of 0.6 pixels: 0.18 of a pixel's area.
  for (const Case& c : {Case{"round a pixel's centre", 30.3f, 30.3f, true},
                        Case{"between pixel centres", 30.55f, 30.55f, false},
                        Case{"over a pixel corner", 30.7f, 30.7f, false}}) {
    SCOPED_TRACE(c.where);
    const auto [light, indexed, area] = draw({triangle(c.x, c.y, 0.6f)}, true);
    EXPECT_EQ(indexed, 0u);
    EXPECT_EQ(area, 1u);
    EXPECT_NEAR(light / pixel, 0.18, 0.18 * 0.02);
    // By pixel centres: all of a pixel's light or none.
    const auto [centres, centre_draws, no_area] = draw({triangle(c.x, c.y, 0.6f)}, false);
    EXPECT_EQ(centre_draws, 1u);
    EXPECT_NEAR(centres / pixel, c.covers_a_centre ? 1.0 : 0.0, 1e-3);
  }
}

}  // namespace
}  // namespace zelvik::core::test

namespace zelvik::core::test {
namespace {

// A triangle whose corners at its band's lower sample are `lower` and at its upper one `upper`.
void add_moving_triangle(GhostMeshBatch& batch, const Tri& lower, const Tri& upper,
                         std::uint64_t path_id = 1) {
  add_triangle(batch, upper, path_id, 0, !batch.draw_ranges.empty());
  for (int c = 0; c < 3; ++c) {
    batch.vertices[batch.vertices.size() - 3 + std::size_t(c)].previous_position =
        pack_half2(lower[std::size_t(c)][0], lower[std::size_t(c)][1]);
  }
}

// A triangle whose corners lie on one line at some instance of its band (a fold that the change
// of wavelength moves through it; half floats put corners on one line exactly) covers nothing
// there. The rasteriser still drew it: the software driver snaps the corners to its sub-pixel
// grid and finds pixel centres between them, but interpolates over the area of the unsnapped
// corners, zero or a rounding error, and gave those pixels values that were not a number, or far
// below or above any the triangle holds. Such an instance is left out of the draw; the triangle's
// other instances, and every other triangle, are drawn as before, in the same order.
TEST_F(GeometryTest, InstancesWithoutAreaAreLeftOutOfTheDraw) {
  start();
  RenderSettings settings;
  settings.simulation.instance_count = 3;
  update_ghost_draw_uniforms(r, queue, settings, {});
  r.merged_instances_on = false;
  set_window(r, 0.0f, 0.0f, 8.0f, 8.0f);
  // The cull orders a ghost's triangles slowest first: these move by 1 mm, as the folding ones
  // but the one folding at a sixth, which moves less and comes first.
  const Tri still_lower = {{{-2, 0}, {-1, 0}, {-2, 1}}};
  const Tri still_upper = {{{-2, 1}, {-1, 1}, {-2, 2}}};
  struct Case {
    const char* what;
    Tri lower, upper;
    std::uint32_t instances;
    // The runs, as (first index, index count, instance drawn or -1 for all).
    std::vector<std::array<int, 3>> runs;
    std::uint32_t triangles;  // that reach the scene
  };
  const std::vector<std::array<int, 3>> whole = {{0, 9, -1}};
  // Instance 1 (the middle) of 3 without the second triangle.
  const std::vector<std::array<int, 3>> middle_out = {{0, 9, 0}, {0, 3, 1}, {6, 3, 1}, {0, 9, 2}};
  const Case cases[] = {
      {"flat at the middle",
       {{{0, 0}, {1, 0}, {0.5f, 0.5f}}},
       {{{0, 0}, {1, 0}, {0.5f, -0.5f}}},
       3,
       middle_out,
       3},
      {"flat at the middle, two instances",
       {{{0, 0}, {1, 0}, {0.5f, 0.5f}}},
       {{{0, 0}, {1, 0}, {0.5f, -0.5f}}},
       2,
       whole,
       3},
      {"flat at the middle, one instance",
       {{{0, 0}, {1, 0}, {0.5f, 0.5f}}},
       {{{0, 0}, {1, 0}, {0.5f, -0.5f}}},
       1,
       {{0, 3, 0}, {6, 3, 0}},
       3},
      // y of the third corner 0.125 - 0.75 t: on the line at t = 1/6, the first of three.
      {"flat at a sixth",
       {{{0, 0}, {1, 0}, {0.5f, 0.125f}}},
       {{{0, 0}, {1, 0}, {0.5f, -0.625f}}},
       3,
       {{3, 6, 0}, {0, 9, 1}, {0, 9, 2}},
       3},
      // ... and 0.25 - 0.75 t: at t = 1/3, where no instance of any count sits.
      {"flat at a third",
       {{{0, 0}, {1, 0}, {0.5f, 0.25f}}},
       {{{0, 0}, {1, 0}, {0.5f, -0.5f}}},
       3,
       whole,
       3},
      {"flat at the lower sample only",
       {{{0, 0}, {1, 0}, {0.5f, 0}}},
       {{{0, 0}, {1, 0}, {0.5f, 1}}},
       3,
       whole,
       3},
      // On one line at both samples, but turning: it has area in between.
      {"flat at both samples, turning",
       {{{0, 0}, {1, 0}, {2, 0}}},
       {{{0, 0}, {0, 1}, {0, -1}}},
       3,
       whole,
       3},
      // On one line at every instance: not drawn at all.
      {"flat throughout",
       {{{0, 0}, {1, 0}, {0.5f, 0}}},
       {{{0, 1}, {1, 1}, {0.5f, 1}}},
       3,
       {{0, 6, -1}},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings.simulation.instance_count = c.instances;
    update_ghost_draw_uniforms(r, queue, settings, {});
    set_window(r, 0.0f, 0.0f, 8.0f, 8.0f);
    GhostMeshBatch batch;
    add_moving_triangle(batch, still_lower, still_upper);
    add_moving_triangle(batch, c.lower, c.upper);
    add_moving_triangle(batch, still_lower, still_upper);
    geometry_buffer_upload(r, device, queue, batch);
    gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
    record_ghost_draw_pass(r, queue, encoder, setups_of({{1, GhostKind::Lens, std::nullopt}}), 0,
                           kNoSelection, {1, 1, 1}, WorkingColorSpace::AcesCg);
    queue.submit(encoder.finish().value());
    const GhostDrawRecord& record = r.ghost_draw_records[0];
    EXPECT_EQ(record.triangles, c.triangles);
    std::vector<std::array<int, 3>> runs;
    for (const InstancedRange& run : record.instanced_ranges) {
      EXPECT_EQ(run.instances, c.instances);
      runs.push_back({int(run.range.first), int(run.range.count),
                      run.only_instance ? int(*run.only_instance) : -1});
    }
    EXPECT_EQ(runs, c.runs);
  }
}

// The fault as the software driver showed it: triangles a few pixels long that fold through one
// line at the middle of three instances, their lines across pixel centres, left pixels of the
// scene that were not a number or far from the light any triangle holds.
TEST_F(GeometryTest, FoldedTrianglesLeaveNoUndefinedPixels) {
  start();
  ASSERT_TRUE(resize_frame_targets(r, device, 64, 64));
  RenderSettings settings;
  settings.simulation.instance_count = 3;
  settings.sensor_window.format_width_px = 64;
  settings.sensor_window.format_height_px = 64;
  update_ghost_draw_uniforms(r, queue, settings, {});
  r.merged_instances_on = false;
  const float hw = 0.5f * r.sensor_width_mm, hh = 0.5f * r.sensor_height_mm;
  const float w = float(r.scene_target.width), h = float(r.scene_target.height);
  // The half-float sensor point nearest a point of the scene in its pixels.
  const auto sensor = [&](float px, float py) {
    const std::uint32_t packed =
        pack_half2(hw * (1.0f - 2.0f * px / w), hh * (2.0f * py / h - 1.0f));
    return std::array<float, 2>{half_to_float(std::uint16_t(packed)),
                                half_to_float(std::uint16_t(packed >> 16))};
  };
  // Many, at places and in directions that vary by fractions of a pixel (one of these, the 142nd,
  // gave a pixel that was not a number).
  GhostMeshBatch batch, lower_only, upper_only;
  for (int k = 0; k < 200; ++k) {
    const float x = 4.0f + std::fmod(float(k) * 0.6180339f * 50.0f, 52.0f);
    const float y = 4.0f + std::fmod(float(k) * 0.4142135f * 50.0f, 52.0f);
    const float angle = float(k) * 2.3999632f;
    const float length = 3.0f + std::fmod(float(k) * 0.7320508f, 3.0f);
    const std::array<float, 2> a = sensor(x, y);
    const std::array<float, 2> b =
        sensor(x + length * std::cos(angle), y + length * std::sin(angle));
    // The third corner mirrored through the edge's middle, so that it lies on the edge's line at
    // the middle of the band.
    const std::array<float, 2> m = {0.5f * (a[0] + b[0]), 0.5f * (a[1] + b[1])};
    const std::array<float, 2> off = {0.25f * (b[1] - a[1]), -0.25f * (b[0] - a[0])};
    const Tri lower = {{a, b, {m[0] + off[0], m[1] + off[1]}}};
    const Tri upper = {{a, b, {m[0] - off[0], m[1] - off[1]}}};
    add_moving_triangle(batch, lower, upper);
    add_moving_triangle(lower_only, lower, lower);
    add_moving_triangle(upper_only, upper, upper);
  }
  const auto scene = [&](const GhostMeshBatch& b) {
    geometry_buffer_upload(r, device, queue, b);
    gpu::CommandEncoder encoder = device.create_command_encoder({"test"});
    record_ghost_draw_pass(r, queue, encoder, setups_of({{1, GhostKind::Lens, std::nullopt}}), 0,
                           kNoSelection, {1, 1, 1}, WorkingColorSpace::AcesCg);
    auto image = read_back_texture(device, queue, encoder, r.scene_target.texture,
                                   r.scene_target.width, r.scene_target.height, ReadbackUse::Raw);
    EXPECT_TRUE(image) << image.error();
    return image ? image->pixels : std::vector<std::uint16_t>{};
  };
  // Each instance of a folded triangle lies inside the triangle at the lower sample (before the
  // fold) or at the upper one (after it), with the same light per area.
  const std::vector<std::uint16_t> folded = scene(batch), before = scene(lower_only),
                                   after = scene(upper_only);
  ASSERT_EQ(folded.size(), before.size());
  std::size_t undefined = 0;
  double light = 0.0, unfolded = 0.0;
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const float f = half_to_float(folded[i]);
    const float most = half_to_float(before[i]) + half_to_float(after[i]);
    undefined += !(f >= 0.0f && f <= most * 1.01f + 1e-6f) ? 1 : 0;
    light += std::isfinite(f) ? f : 0.0;
    unfolded += half_to_float(before[i]);
  }
  EXPECT_EQ(undefined, 0u);
  // The instances with area are drawn: at t = 1/6 and 5/6 the third corner is two thirds of the
  // way out, so the folded triangles hold 4/9 of the light of the unfolded ones.
  ASSERT_GT(unfolded, 0.0);
  EXPECT_NEAR(light / unfolded, 4.0 / 9.0, 0.02) << light / unfolded;
}

// A triangle that grows or shrinks across its band, each end holding the same light (its light
// per area at the upper sample its lower one's over the area's growth). The draw blends the
// light per area straight from one end's to the other's while the corners move straight, which
// drew about 2 % more light than either end holds where the sides grow by 1.22 and the area by
// 1.49 (27 % where the sides double); with the export's sweep areas each end's gain keeps the
// band's light, by pixel centres and by area, at any count of instances.
TEST_F(GeometryTest, TheSweepsGainsKeepTheLightOfATriangleThatGrowsAcrossItsBand) {
  start_with_six_instances(64);
  if (HasFatalFailure()) return;
  const GhostSetups setups = setups_of({{1, GhostKind::Lens, std::nullopt}});
  struct Case {
    const char* what;
    float side_mm;  // the legs at the lower sample
    float growth;   // the legs' growth to the upper one
    bool small_by_area;
    std::uint32_t instances;
  };
  // The small triangle's legs are at most 0.8 and 0.98 of a pixel (these pixels are not square).
  const float leg = 0.3f * std::min(r.sensor_width_mm, r.sensor_height_mm);
  const float pixel_mm = std::min(r.sensor_width_mm / float(r.scene_target.width),
                                  r.sensor_height_mm / float(r.scene_target.height));
  for (const Case& c :
       {Case{"grows", leg, 1.22f, false, 6}, Case{"shrinks", leg * 1.22f, 1.0f / 1.22f, false, 6},
        Case{"grows, one instance", leg, 1.22f, false, 1},
        Case{"grows, two instances", leg, 1.22f, false, 2},
        Case{"small, by area", 0.8f * pixel_mm, 1.22f, true, 6}}) {
    SCOPED_TRACE(c.what);
    RenderSettings settings;
    settings.simulation.instance_count = c.instances;
    update_ghost_draw_uniforms(r, queue, settings, {});
    // The light the scene holds: the triangle swept from legs `lower` to `upper` with light per
    // area 1 at the lower sample and `upper_density` at the upper one, with or without the
    // sweep's areas.
    const auto light = [&](float lower, float upper, float upper_density, bool gains) {
      GhostMeshBatch batch;
      // Corners off the pixels' centres and edges.
      const float x = c.small_by_area ? 3.3f * pixel_mm : -0.5f * leg + 0.37f * pixel_mm;
      const float y = c.small_by_area ? 2.2f * pixel_mm : -0.5f * leg + 0.61f * pixel_mm;
      const auto corners = [&](float side) { return Tri{{{x, y}, {x + side, y}, {x, y + side}}}; };
      add_moving_triangle(batch, corners(lower), corners(upper));
      for (GhostVertex& v : batch.vertices) {
        v.color = pack_half3(upper_density, upper_density, upper_density);
        if (lower == upper) v.previous_color = v.color;
      }
      batch.draw_ranges.back().small_by_area = c.small_by_area;
      if (gains) set_sweep_areas(batch);
      geometry_buffer_upload(r, device, queue, batch);
      r.area_draw_on = c.small_by_area;
      r.merged_instances_on = false;
      return draw_and_sum_light(r, device, queue, setups).second;
    };
    const float lower = c.side_mm, upper = c.side_mm * c.growth;
    const float density = 1.0f / (c.growth * c.growth);
    // Each end drawn still: the light the band should hold.
    const double ends =
        0.5 * (light(lower, lower, 1.0f, false) + light(upper, upper, density, false));
    ASSERT_GT(ends, 0.0);
    const double unswept = light(lower, upper, density, false) / ends;
    const double swept = light(lower, upper, density, true) / ends;
    std::printf("%s: %.4f without the gains, %.4f with\n", c.what, unswept, swept);
    EXPECT_GT(unswept, 1.013);
    // By pixel centres a copy's light changes with the centres it covers.
    EXPECT_NEAR(swept, 1.0, c.small_by_area ? 0.002 : 0.007);
  }
}

// The sweep's areas of a vertex: its triangles' area across the band, as A / B and C / B in its
// colours' fourth halves, their XYZ kept; none where a triangle of the vertex turns over in the
// band or its area can grow past 1.5 times an end's.
TEST(SweepAreas, EachVertexHoldsItsTrianglesAreaAcrossTheBand) {
  struct Case {
    const char* what;
    Tri lower, upper;
    float a, c;  // 0: none
  };
  const Tri unit{{{0.0f, 0.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}}};
  const auto scaled = [](const Tri& t, float s, float dx) {
    Tri out = t;
    for (auto& p : out) p = {p[0] * s + dx, p[1] * s};
    return out;
  };
  // Legs growing by g: A = 1, B = g, C = g² (times twice half a square millimetre).
  for (const Case& c :
       {Case{"moves", unit, scaled(unit, 1.0f, 2.5f), 1.0f, 1.0f},
        Case{"grows by 1.2", unit, scaled(unit, 1.2f, 0.0f), 1.0f / 1.2f, 1.2f},
        Case{"shrinks by 1.2", unit, scaled(unit, 1.0f / 1.2f, 0.0f), 1.2f, 1.0f / 1.2f},
        Case{"grows by 1.25", unit, scaled(unit, 1.25f, 0.0f), 0.0f, 0.0f},
        Case{"turns over", unit, Tri{{{0, 0}, {0, 1}, {1, 0}}}, 0.0f, 0.0f},
        Case{"flat at an end", unit, Tri{{{0, 0}, {1, 0}, {2, 0}}}, 0.0f, 0.0f}}) {
    SCOPED_TRACE(c.what);
    GhostMeshBatch batch;
    add_moving_triangle(batch, c.lower, c.upper);
    for (GhostVertex& v : batch.vertices) {
      v.color = pack_half3(1.0f, 2.0f, 3.0f);
      v.previous_color = pack_half3(4.0f, 5.0f, 6.0f);
    }
    set_sweep_areas(batch);
    for (const GhostVertex& v : batch.vertices) {
      EXPECT_EQ(v.color & 0xFFFFFFFFFFFFull, pack_half3(1.0f, 2.0f, 3.0f));
      EXPECT_EQ(v.previous_color & 0xFFFFFFFFFFFFull, pack_half3(4.0f, 5.0f, 6.0f));
      EXPECT_NEAR(half_to_float(std::uint16_t(v.previous_color >> 48)), c.a, 1e-3);
      EXPECT_NEAR(half_to_float(std::uint16_t(v.color >> 48)), c.c, 1e-3);
    }
  }
  // A vertex shared with a triangle that turns over keeps none; the other triangle's own
  // corners keep theirs.
  GhostMeshBatch batch;
  add_moving_triangle(batch, unit, scaled(unit, 1.2f, 0.0f));
  add_moving_triangle(batch, Tri{{{0, 0}, {0, -1}, {1, 0}}}, Tri{{{0, 0}, {1, 0}, {0, -1}}});
  batch.indices[3] = 0;  // the second triangle's first corner is the first one's
  set_sweep_areas(batch);
  EXPECT_EQ(batch.vertices[0].color >> 48, 0u);
  EXPECT_NEAR(half_to_float(std::uint16_t(batch.vertices[1].color >> 48)), 1.2f, 1e-3);
  EXPECT_NEAR(half_to_float(std::uint16_t(batch.vertices[2].previous_color >> 48)), 1.0f / 1.2f,
              1e-3);
}

}  // namespace
}  // namespace zelvik::core::test
