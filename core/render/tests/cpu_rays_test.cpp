#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <variant>

#include "core/render/gpu_preview/cpu_rays.hpp"
#include "core/render/tests/singlet_scene.hpp"
#include "core/sim/tests/fixtures.hpp"
#include "core/sim/tracer/evaluation.hpp"
#include "core/sim/tracer/ghost_tracer.hpp"
#include "core/sim/tracer/trace_batch.hpp"

namespace zelvik::core {
namespace {

// Flags of one ghost's g x g grid with the given tiles set.
std::vector<std::uint32_t> flags_of(
    std::uint32_t g, std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> tiles) {
  std::vector<std::uint32_t> flags(cpu_ray_flag_words(g), 0);
  for (const auto& [x, y] : tiles) {
    const std::uint32_t t = y * g + x;
    flags[t / 32] |= 1u << (t % 32);
  }
  return flags;
}

TEST(CpuRayTiles, VerticesOfFlaggedCellsTakeTheirTilesSlots) {
  struct Case {
    const char* name;
    std::uint32_t g, s;
    bool barrels;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> flagged;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> slotted;  // vertex tiles, in slot order
  };
  const Case cases[] = {
      // Tile (1, 1): its own vertex tile and, for its far corners, the three after it.
      {"inner tile", 4, 2, false, {{1, 1}}, {{1, 1}, {2, 1}, {1, 2}, {2, 2}}},
      // The grid's last tile: its far edge lies in the extra row and column of vertex tiles.
      {"far corner", 2, 3, true, {{1, 1}}, {{1, 1}, {2, 1}, {1, 2}, {2, 2}}},
      {"first tile", 3, 1, false, {{0, 0}}, {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {"neighbours share",
       4,
       2,
       true,
       {{0, 0}, {1, 0}},
       {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}},
      {"nothing lit", 4, 2, false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> flags(cpu_ray_flag_words(c.g), 0);
    for (const auto& [x, y] : c.flagged) flags[(y * c.g + x) / 32] |= 1u << ((y * c.g + x) % 32);
    const CpuRayTiles tiles = cpu_ray_tiles(flags, 1, c.g, c.s, c.barrels);
    ASSERT_EQ(tiles.slots.size(), std::size_t{c.g + 1} * (c.g + 1));
    EXPECT_EQ(tiles.slot_count, c.slotted.size());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> slotted(tiles.slot_count);
    for (std::uint32_t t = 0; t < tiles.slots.size(); ++t) {
      if (tiles.slots[t] != kNoRaySlot) slotted.at(tiles.slots[t]) = {t % (c.g + 1), t / (c.g + 1)};
    }
    EXPECT_EQ(slotted, c.slotted);
    // A ray of a batch that meets barrels also holds its barrel hit.
    const std::uint32_t floats = c.barrels ? kCpuBarrelRayFloats : kCpuRayFloats;
    EXPECT_EQ(tiles.ray_floats, floats);
    EXPECT_EQ(cpu_ray_floats(tiles, 3), std::uint64_t{tiles.slot_count} * c.s * c.s * 3 * floats);
    // Every corner of a flagged tile's cells is needed, and lies in a slotted vertex tile.
    for (const auto& [tx, ty] : c.flagged) {
      for (std::uint32_t y = ty * c.s; y <= (ty + 1) * c.s; ++y) {
        for (std::uint32_t x = tx * c.s; x <= (tx + 1) * c.s; ++x) {
          EXPECT_TRUE(cpu_ray_vertex_needed(flags, c.g, c.s, x, y)) << x << ", " << y;
          EXPECT_NE(tiles.slots[(y / c.s) * (c.g + 1) + x / c.s], kNoRaySlot) << x << ", " << y;
        }
      }
    }
  }
}

TEST(CpuRayTiles, OnlyCornersOfFlaggedCellsAreNeeded) {
  const auto flags = flags_of(4, {{1, 1}});
  // Tile (1, 1) of s = 2 holds cells 2..3 and vertices 2..4 on each axis.
  EXPECT_TRUE(cpu_ray_vertex_needed(flags, 4, 2, 2, 2));
  EXPECT_TRUE(cpu_ray_vertex_needed(flags, 4, 2, 4, 4));
  EXPECT_FALSE(cpu_ray_vertex_needed(flags, 4, 2, 1, 2));
  EXPECT_FALSE(cpu_ray_vertex_needed(flags, 4, 2, 5, 3));
  EXPECT_FALSE(cpu_ray_vertex_needed(flags, 4, 2, 3, 5));
  // Beyond the grid's far edge, and with short flags, nothing is.
  const auto edge = flags_of(2, {{1, 1}});
  EXPECT_TRUE(cpu_ray_vertex_needed(edge, 2, 3, 6, 6));
  EXPECT_FALSE(cpu_ray_vertex_needed(edge, 2, 3, 7, 6));
  EXPECT_FALSE(cpu_ray_vertex_needed({}, 4, 2, 2, 2));
  // Flags shorter than the batch's ghosts leave the missing ghosts without slots.
  const CpuRayTiles tiles = cpu_ray_tiles(flags, 2, 4, 2, false);
  EXPECT_EQ(tiles.slot_count, 4u);
}

// A tile stays flagged while one of its grid vertices is lit within two pixels of the scene.
TEST(CpuRayTiles, TilesWhoseRaysMissTheSceneAreCleared) {
  // A row of four tiles (s = 1) on a 100 x 100 pixel scene one millimetre across each way from
  // its centre: a point at sensor (x, y) mm lands at pixel ((1 - x) 50, (1 + y) 50).
  const std::uint32_t g = 4, s = 1, wavelengths = 2;
  std::vector<std::uint32_t> flags = flags_of(g, {{0, 0}, {1, 0}, {2, 0}, {3, 0}});
  const CpuRayTiles tiles = cpu_ray_tiles(flags, 1, g, s, false);
  std::vector<float> rays(cpu_ray_floats(tiles, wavelengths), 0.0f);
  const auto set = [&](std::uint32_t x, std::uint32_t y, std::uint32_t w, float sx, float sy,
                       bool lit) {
    const std::uint32_t slot = tiles.slots[y * (g + 1) + x];
    ASSERT_NE(slot, kNoRaySlot);
    float* r = rays.data() + (std::uint64_t{slot} * wavelengths + w) * kCpuRayFloats;
    r[0] = sx;
    r[1] = sy;
    r[2] = lit ? 1.0f : 0.0f;
    r[3] = std::bit_cast<float>(lit ? 0x80000000u : 0u);
  };
  // Every vertex far off the scene (x = 5 mm: pixel -200), unless set below.
  for (std::uint32_t y = 0; y <= 1; ++y) {
    for (std::uint32_t x = 0; x <= g; ++x) {
      for (std::uint32_t w = 0; w < wavelengths; ++w) set(x, y, w, 5.0f, 0.0f, true);
    }
  }
  set(0, 0, 1, 0.0f, 0.0f, true);   // tile 0: one vertex at the centre, at one wavelength
  set(2, 1, 0, 0.0f, 0.0f, false);  // tiles 1 and 2: a vertex there, but lost
  set(4, 1, 1, 1.03f, 0.0f, true);  // tile 3: a vertex 1.5 pixels left of the scene
  CpuRayWindow window;
  window.target_px[0] = window.target_px[1] = 100.0f;
  EXPECT_EQ(cull_off_scene_tiles(tiles, rays, wavelengths, window, flags), 2u);
  EXPECT_EQ(flags, flags_of(g, {{0, 0}, {3, 0}}));
  // Two pixels further, tile 3 goes too; nothing is left to clear after that.
  set(4, 1, 1, 1.07f, 0.0f, true);
  EXPECT_EQ(cull_off_scene_tiles(tiles, rays, wavelengths, window, flags), 1u);
  EXPECT_EQ(flags, flags_of(g, {{0, 0}}));
  EXPECT_EQ(cull_off_scene_tiles(tiles, rays, wavelengths, window, flags), 0u);
  // The rays of the tile left keep their values in the slots made for it.
  const CpuRayTiles kept = cpu_ray_tiles(flags, 1, g, s, false);
  EXPECT_LT(kept.slot_count, tiles.slot_count);
  CpuRays compact(rays.begin(), rays.end());
  compact_cpu_rays(tiles, kept, wavelengths, compact);
  ASSERT_EQ(compact.size(), cpu_ray_floats(kept, wavelengths));
  const std::uint64_t block = std::uint64_t{s} * s * wavelengths * kCpuRayFloats;
  for (std::size_t t = 0; t < kept.slots.size(); ++t) {
    if (kept.slots[t] == kNoRaySlot) continue;
    ASSERT_NE(tiles.slots[t], kNoRaySlot);
    for (std::uint64_t i = 0; i < block; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(compact[kept.slots[t] * block + i]),
                std::bit_cast<std::uint32_t>(rays[tiles.slots[t] * block + i]));
    }
  }
}

// The walk the host plans the rounds by is the one the trace's tile list makes of the flags.
TEST(CpuRayTiles, WalkIsTheLongestGhostsFlaggedTiles) {
  struct Case {
    const char* name;
    std::uint32_t g;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> ghosts;
    std::uint32_t walk;
  };
  const Case cases[] = {
      {"one unit", 16, {{{0, 0}, {1, 0}, {7, 7}}}, 3},
      {"units apart", 16, {{{0, 0}, {15, 15}}, {{3, 3}, {4, 3}, {5, 3}}}, 3},
      {"nothing flagged", 16, {{}}, 0},
      // A grid too small to hold a list is walked whole.
      {"no room for a list", 1, {{{0, 0}}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> flags;
    for (const auto& tiles : c.ghosts) {
      std::vector<std::uint32_t> own(cpu_ray_flag_words(c.g), 0);
      for (const auto& [x, y] : tiles) own[(y * c.g + x) / 32] |= 1u << ((y * c.g + x) % 32);
      flags.insert(flags.end(), own.begin(), own.end());
    }
    EXPECT_EQ(cpu_ray_walk_tiles(flags, static_cast<std::uint32_t>(c.ghosts.size()), c.g), c.walk);
  }
}

// The count of the rays the trace reads is that of the vertices some flagged cell has as a
// corner: those a tile shares with its neighbours once, those at the grid's far edge too.
TEST(CpuRayTiles, WalkedRaysAreTheFlaggedCellsCornersOnce) {
  struct Case {
    const char* name;
    std::uint32_t g, s;
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> ghosts;
    std::uint64_t vertices;  // over the ghosts, each vertex once
  };
  const Case cases[] = {
      {"one tile", 4, 2, {{{1, 1}}}, 9},
      {"far corner of the grid", 2, 3, {{{1, 1}}}, 16},
      {"side by side", 4, 2, {{{0, 0}, {1, 0}}}, 15},
      // Only the one vertex between them is shared.
      {"diagonal", 4, 2, {{{0, 0}, {1, 1}}}, 17},
      {"diagonal the other way", 4, 2, {{{1, 0}, {0, 1}}}, 17},
      {"a square around a hole",
       3,
       1,
       {{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}},
       16},
      {"whole grid",
       3,
       2,
       {{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}},
       49},
      {"two ghosts", 4, 1, {{{3, 3}}, {{0, 0}, {3, 0}}}, 12},
      {"nothing flagged", 4, 2, {{}, {}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> flags;
    std::uint64_t needed = 0;
    for (const auto& tiles : c.ghosts) {
      std::vector<std::uint32_t> own(cpu_ray_flag_words(c.g), 0);
      for (const auto& [x, y] : tiles) own[(y * c.g + x) / 32] |= 1u << ((y * c.g + x) % 32);
      for (std::uint32_t y = 0; y <= c.g * c.s + 1; ++y) {
        for (std::uint32_t x = 0; x <= c.g * c.s + 1; ++x) {
          needed += cpu_ray_vertex_needed(own, c.g, c.s, x, y) ? 1 : 0;
        }
      }
      flags.insert(flags.end(), own.begin(), own.end());
    }
    EXPECT_EQ(needed, c.vertices);
    const auto ghosts = static_cast<std::uint32_t>(c.ghosts.size());
    EXPECT_EQ(cpu_ray_walked_rays(flags, ghosts, c.g, c.s, 3), c.vertices * 3);
    // Flags that end before the last ghost's leave that ghost nothing to read.
    if (ghosts > 1 && c.vertices > 0) {
      const std::span<const std::uint32_t> first(flags.data(), cpu_ray_flag_words(c.g));
      EXPECT_EQ(cpu_ray_walked_rays(first, ghosts, c.g, c.s, 1),
                cpu_ray_walked_rays(first, 1, c.g, c.s, 1));
    }
  }
  // Scattered tiles at several sub-grids, against the corners one by one.
  std::uint32_t state = 12345;
  for (const std::uint32_t s : {1u, 2u, 3u}) {
    const std::uint32_t g = 11;
    std::vector<std::uint32_t> flags(cpu_ray_flag_words(g), 0);
    for (std::uint32_t t = 0; t < g * g; ++t) {
      state = state * 1664525u + 1013904223u;
      if ((state >> 28) < 5) flags[t / 32] |= 1u << (t % 32);
    }
    std::uint64_t needed = 0;
    for (std::uint32_t y = 0; y <= g * s; ++y) {
      for (std::uint32_t x = 0; x <= g * s; ++x) {
        needed += cpu_ray_vertex_needed(flags, g, s, x, y) ? 1 : 0;
      }
    }
    EXPECT_EQ(cpu_ray_walked_rays(flags, 1, g, s, 2), needed * 2) << "s = " << s;
  }
}

// The rays are those of the CPU tracer, in the layout the trace reads, at every wavelength; the
// vertices no flagged cell needs read as lost.
TEST(CpuRays, TracedRaysAreTheTracersAtEveryWavelength) {
  const test::SingletScene lens = test::singlet_scene();
  const GpuTraceScene& scene = lens.scene;
  ASSERT_TRUE(scene.source != nullptr);
  ASSERT_FALSE(scene.lens_path_ranges.empty());
  const GpuPathRange range = scene.lens_path_ranges[0];
  const std::vector<PathEvent>* path = cpu_ray_path(scene, range.first_event, range.event_count);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path, &scene.source->lens_paths[0].events);
  EXPECT_EQ(cpu_ray_path(scene, range.first_event + 1000, range.event_count), nullptr);
  GpuTraceScene bare = scene;
  bare.source.reset();
  EXPECT_EQ(cpu_ray_path(bare, range.first_event, range.event_count), nullptr);

  const std::uint32_t g = 4, s = 2, side = g * s;
  const auto flags = flags_of(g, {{1, 1}, {2, 1}, {1, 2}, {2, 2}});
  const CpuRayTiles tiles = cpu_ray_tiles(flags, 1, g, s, false);
  CpuRays rays;
  const std::vector<const std::vector<PathEvent>*> paths = {path};
  const std::uint64_t traced = trace_cpu_rays(scene, paths, flags, tiles, rays);
  ASSERT_EQ(rays.size(), cpu_ray_floats(tiles, 5));
  std::uint64_t needed = 0, reached = 0;
  const Vec3 light{scene.light_position[0], scene.light_position[1], scene.light_position[2]};
  for (std::uint32_t y = 0; y <= side; ++y) {
    for (std::uint32_t x = 0; x <= side; ++x) {
      const std::uint32_t slot = tiles.slots[(y / s) * (g + 1) + x / s];
      const bool wanted = cpu_ray_vertex_needed(flags, g, s, x, y);
      if (slot == kNoRaySlot) {
        EXPECT_FALSE(wanted);
        continue;
      }
      needed += wanted ? 1 : 0;
      for (std::uint32_t w = 0; w < 5; ++w) {
        const float* r =
            rays.data() +
            ((std::uint64_t{slot} * s * s + (y % s) * s + x % s) * 5 + w) * kCpuRayFloats;
        const std::uint32_t bits = std::bit_cast<std::uint32_t>(r[3]);
        if (!wanted) {
          EXPECT_EQ(bits, 0u) << "unneeded vertex " << x << ", " << y;
          continue;
        }
        const std::array<float, 2> uv = {float(x) / float(side) * 2.0f - 1.0f,
                                         float(y) / float(side) * 2.0f - 1.0f};
        const TraceResultRay cpu = trace_ray_through_path(
            uv, scene.source->surfaces, *path, scene.wavelengths[w].wavelength_nm, light);
        EXPECT_EQ((bits & 0x80000000u) != 0, !cpu.terminated) << x << ", " << y;
        if (cpu.terminated) continue;
        ++reached;
        const auto& sensor = std::get<SensorEvent>(cpu.events.back());
        EXPECT_FLOAT_EQ(r[0], sensor.position[0]);
        EXPECT_FLOAT_EQ(r[1], sensor.position[1]);
        EXPECT_FLOAT_EQ(r[2], cpu.intensity);
        std::uint32_t irises = 0;
        for (const TraceEvent& e : cpu.events) {
          if (const auto* iris = std::get_if<IrisEvent>(&e)) {
            if (irises < 2) {
              EXPECT_FLOAT_EQ(r[4 + 2 * irises], iris->position[0]);
              EXPECT_FLOAT_EQ(r[5 + 2 * irises], iris->position[1]);
            }
            ++irises;
          }
        }
        EXPECT_EQ(bits & 0x7FFFFFFFu, irises);
      }
    }
  }
  EXPECT_EQ(traced, needed * 5);
  EXPECT_GT(reached, 0u);
}

// The rays' memory is reused from batch to batch without being cleared first: every ray of the
// batch is written, whatever the memory held, and a ghost without a path or a scene without
// its source leaves its rays unlit.
TEST(CpuRays, EveryRayIsWrittenOverWhatTheMemoryHeld) {
  const test::SingletScene lens = test::singlet_scene();
  const GpuTraceScene& scene = lens.scene;
  GpuTraceScene bare = scene;
  bare.source.reset();
  const GpuPathRange range = scene.lens_path_ranges.at(0);
  const std::vector<PathEvent>* path = cpu_ray_path(scene, range.first_event, range.event_count);
  ASSERT_NE(path, nullptr);
  const std::uint32_t g = 4, s = 2;
  const auto one = flags_of(g, {{0, 0}, {1, 1}, {3, 2}});
  std::vector<std::uint32_t> two = one;
  two.insert(two.end(), one.begin(), one.end());
  struct Case {
    const char* name;
    const GpuTraceScene* scene;
    std::vector<const std::vector<PathEvent>*> paths;
    bool barrels;
  };
  const Case cases[] = {
      {"two ghosts", &scene, {path, path}, false},
      {"with barrels", &scene, {path, path}, true},
      {"the second without a path", &scene, {path, nullptr}, false},
      {"the second past the paths", &scene, {path}, true},
      {"no source", &bare, {path, path}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuRayTiles tiles = cpu_ray_tiles(two, 2, g, s, c.barrels);
    CpuRays fresh;
    trace_cpu_rays(*c.scene, c.paths, two, tiles, fresh);
    ASSERT_EQ(fresh.size(), cpu_ray_floats(tiles, 5));
    // The same memory, left holding a value no trace writes.
    CpuRays reused(fresh.size() + 64, std::bit_cast<float>(0x7FC0DEADu));
    reused.clear();
    trace_cpu_rays(*c.scene, c.paths, two, tiles, reused);
    ASSERT_EQ(reused.size(), fresh.size());
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(reused[i]), std::bit_cast<std::uint32_t>(fresh[i]))
          << "float " << i;
    }
    // Rays of no path are unlit: not reached, no light.
    const std::uint64_t per_ghost = fresh.size() / 2;
    const bool second_traced = c.scene->source && c.paths.size() > 1 && c.paths[1] != nullptr;
    for (std::uint64_t at = per_ghost; at < fresh.size() && !second_traced;
         at += tiles.ray_floats) {
      ASSERT_EQ(fresh[at + 2], 0.0f);
      ASSERT_EQ(std::bit_cast<std::uint32_t>(fresh[at + 3]), 0u);
    }
  }
}

// The singlet's lens path on a 6 x 6 grid of 2 x 2 tiles at five wavelengths, every tile but
// the last row's flagged (their cells' edges stay unsearched), traced with the rays' margins,
// and the window the edges are found for.
struct SingletEdgeGrid {
  static constexpr std::uint32_t g = 6, s = 2, side = g * s, wavelengths = 5;
  // The sides and diagonals of a vertex, in the order of the edge masks.
  static constexpr int steps[6][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}};

  SingletEdgeGrid() {
    const GpuPathRange range = scene.lens_path_ranges.at(0);
    path = cpu_ray_path(scene, range.first_event, range.event_count);
    paths = {path};
    for (std::uint32_t t = 0; t < g * (g - 1); ++t) flags[t / 32] |= 1u << (t % 32);
    tiles = cpu_ray_tiles(flags, 1, g, s, false);
    if (path != nullptr) trace_cpu_rays(scene, paths, flags, tiles, rays, &margins);
    grid = rays;
    window.half_extent_mm[0] = 18.0f;
    window.half_extent_mm[1] = 12.0f;
    window.target_px[0] = 720.0f;
    window.target_px[1] = 480.0f;
    window.threshold = 1e-12f;
  }
  SingletEdgeGrid(const SingletEdgeGrid&) = delete;
  SingletEdgeGrid& operator=(const SingletEdgeGrid&) = delete;

  // Vertex (x, y)'s ray at wavelength w in a batch's rays.
  const float* at(const CpuRays& r, std::int64_t x, std::int64_t y, std::uint32_t w) const {
    const std::uint32_t slot = tiles.slots[(y / s) * (g + 1) + x / s];
    return r.data() +
           ((std::uint64_t{slot} * s * s + (y % s) * s + x % s) * wavelengths + w) * kCpuRayFloats;
  }
  static bool lit(const float* r) {
    return (std::bit_cast<std::uint32_t>(r[3]) & 0x80000000u) != 0 && r[2] > 1e-12f;
  }
  bool walked(std::int64_t cx, std::int64_t cy) const {
    if (cx < 0 || cy < 0 || cx >= side || cy >= side) return false;
    const std::uint64_t t = std::uint64_t(cy / s) * g + std::uint64_t(cx / s);
    return (flags[t / 32] >> (t % 32) & 1u) != 0;
  }
  // Whether vertex (x, y)'s side or diagonal k lies in a walked cell.
  bool in_walked_cell(std::uint32_t x, std::uint32_t y, std::uint32_t k) const {
    const std::int64_t lx = std::int64_t{x} + steps[k][0], ly = std::int64_t{y} + steps[k][1];
    const std::int64_t ex = std::min<std::int64_t>(x, lx), ey = std::min<std::int64_t>(y, ly);
    return k < 2   ? walked(ex, ey - 1) || walked(ex, ey)
           : k < 4 ? walked(ex - 1, ey) || walked(ex, ey)
                   : walked(ex, ey);
  }
  // Where the light ends along side or diagonal k from vertex (x, y)'s neighbour towards the
  // vertex at wavelength w, by a fine scan (the share of the side), and that place's image.
  std::pair<float, std::array<float, 2>> light_end(std::uint32_t x, std::uint32_t y,
                                                   std::uint32_t k, std::uint32_t w) const {
    const std::int64_t lx = std::int64_t{x} + steps[k][0], ly = std::int64_t{y} + steps[k][1];
    const auto uv = [&](float t) {
      const float ux = float(lx) + t * float(std::int64_t{x} - lx);
      const float uy = float(ly) + t * float(std::int64_t{y} - ly);
      return std::array<float, 2>{ux / float(side) * 2.0f - 1.0f, uy / float(side) * 2.0f - 1.0f};
    };
    const Vec3 light{scene.light_position[0], scene.light_position[1], scene.light_position[2]};
    float end = 0.0f;
    std::array<float, 2> last{};
    for (int i = 0; i <= 4096; ++i) {
      const TraceResultRay r =
          trace_ray_through_path(uv(float(i) / 4096.0f), scene.source->surfaces, *path,
                                 scene.wavelengths[w].wavelength_nm, light);
      if (r.terminated) break;
      end = float(i) / 4096.0f;
      last = std::get<SensorEvent>(r.events.back()).position;
    }
    return {end, last};
  }

  const test::SingletScene lens = test::singlet_scene();
  const GpuTraceScene& scene = lens.scene;
  const std::vector<PathEvent>* path = nullptr;
  std::vector<const std::vector<PathEvent>*> paths;
  std::vector<std::uint32_t> flags = std::vector<std::uint32_t>(cpu_ray_flag_words(g), 0);
  CpuRayTiles tiles;
  CpuRays rays, margins;
  CpuRays grid;  // the rays before the edges are found
  CpuRayWindow window;
};

// The edges of a ghost's light within its cells: every side or diagonal of a walked cell whose
// one end is lit at a wavelength and the other not gets an edge ray, lit, as near the edge as
// the tolerance on the sensor asks, and the unlit end says where it is; no other ray changes.
// Bisected, the share is the last bracket's middle; placed by the rays' margins (the singlet's
// rims cut the beam), nearly every share is where the light ends to a fiftieth of the side, in
// far fewer rays.
TEST(CpuRays, EdgeRaysBoundTheLitPartOfEachCellSide) {
  struct Case {
    CpuEdgeSearch search;
    float most_rays;    // an edge, on average
    float close_share;  // of the edges whose share is within a fiftieth of the side of the end
  };
  using F = SingletEdgeGrid;
  for (const Case c : {Case{CpuEdgeSearch::Bisect, float(kMaxEdgeSteps), 0.0f},
                       Case{CpuEdgeSearch::Margins, 1.5f, 0.9f}}) {
    SCOPED_TRACE(c.search == CpuEdgeSearch::Bisect ? "bisected" : "by margins");
    F f;
    ASSERT_NE(f.path, nullptr);
    ASSERT_EQ(f.margins.size(), f.rays.size() / kCpuRayFloats);
    // Too little room: nothing changes.
    CpuRays small = f.rays;
    EXPECT_EQ(trace_cpu_edge_rays(f.scene, f.paths, f.flags, f.tiles, f.window, small.size(), small,
                                  c.search, f.margins)
                  .edges,
              0u);
    EXPECT_EQ(small.size(), f.grid.size());
    const CpuEdgeRays found =
        trace_cpu_edge_rays(f.scene, f.paths, f.flags, f.tiles, f.window, std::uint64_t{1} << 30,
                            f.rays, c.search, f.margins);
    ASSERT_GT(found.edges, 0u);
    EXPECT_GE(found.rays, found.edges);
    EXPECT_LE(double(found.rays), double(found.edges) * c.most_rays);
    std::uint64_t close = 0;
    ASSERT_EQ(f.rays.size(), f.grid.size() + found.edges * kCpuRayFloats);
    std::uint64_t edges = 0;
    for (std::uint32_t y = 0; y <= F::side; ++y) {
      for (std::uint32_t x = 0; x <= F::side; ++x) {
        if (!cpu_ray_vertex_needed(f.flags, F::g, F::s, x, y)) continue;
        for (std::uint32_t w = 0; w < F::wavelengths; ++w) {
          const float* before = f.at(f.grid, x, y, w);
          const float* after = f.at(f.rays, x, y, w);
          const std::uint32_t word = std::bit_cast<std::uint32_t>(after[3]);
          if (F::lit(before) || (word & kEdgeDataBit) == 0) {
            ASSERT_EQ(std::memcmp(before, after, kCpuRayFloats * 4), 0) << x << ", " << y;
          }
          if (F::lit(before)) continue;
          const std::uint32_t mask =
              (word & kEdgeDataBit) != 0 ? std::bit_cast<std::uint32_t>(after[1]) : 0;
          std::uint32_t index = std::bit_cast<std::uint32_t>(after[0]);
          for (std::uint32_t k = 0; k < 6; ++k) {
            const std::int64_t lx = std::int64_t{x} + F::steps[k][0],
                               ly = std::int64_t{y} + F::steps[k][1];
            const bool edge = f.in_walked_cell(x, y, k) && F::lit(f.at(f.grid, lx, ly, w));
            ASSERT_EQ((mask >> k & 1u) != 0, edge) << x << ", " << y << " direction " << k;
            if (!edge) continue;
            ++edges;
            const float* ray = f.rays.data() + std::uint64_t{index++} * kCpuRayFloats;
            EXPECT_TRUE(F::lit(ray));
            const std::uint32_t packed = std::bit_cast<std::uint32_t>(after[4 + k / 2]);
            const float share = float((packed >> (16 * (k % 2))) & 0xFFFFu) / 65535.0f;
            const auto [end, last] = f.light_end(x, y, k, w);
            const float px = std::hypot((ray[0] - last[0]) * 20.0f, (ray[1] - last[1]) * 20.0f);
            EXPECT_LE(px, 2.0f * kEdgeTolerancePx) << x << ", " << y << " direction " << k;
            // Bisected, the share is the middle of the last bracket, which holds the end (a
            // bracket of half the side at the least, about a pixel's image at the most).
            EXPECT_NEAR(share, end, 0.25f + 1.0f / 4096.0f) << x << ", " << y;
            close += std::fabs(share - end) <= 0.02f ? 1 : 0;
            EXPECT_GE(share, 0.5f / 1024.0f);
          }
        }
      }
    }
    EXPECT_EQ(edges, found.edges);
    EXPECT_GE(double(close), c.close_share * double(edges));
    std::printf("%s: %llu edges, %llu rays, %llu shares within 0.02 of the end\n",
                c.search == CpuEdgeSearch::Bisect ? "bisected" : "by margins",
                static_cast<unsigned long long>(edges), static_cast<unsigned long long>(found.rays),
                static_cast<unsigned long long>(close));
  }
}

// Snapped, nothing is appended: each unlit vertex with a lit neighbour along a walked cell's side
// or diagonal at a wavelength takes a lit ray where the light ends on one of those sides (the
// nearest to it in the grid), its place along that side in its iris word above the unchanged
// count, and the ray's image where the light ends there, to the tolerance on the sensor. Every
// other ray stays as it was.
TEST(CpuRays, SnappedVerticesMoveOntoTheEdgeOfTheLight) {
  using F = SingletEdgeGrid;
  F f;
  ASSERT_NE(f.path, nullptr);
  const CpuEdgeRays found =
      trace_cpu_edge_rays(f.scene, f.paths, f.flags, f.tiles, f.window, f.rays.size(), f.rays,
                          CpuEdgeSearch::Margins, f.margins, CpuEdgeForm::Snapped);
  ASSERT_GT(found.edges, 0u);
  ASSERT_EQ(f.rays.size(), f.grid.size());
  std::uint64_t snapped = 0;
  for (std::uint32_t y = 0; y <= F::side; ++y) {
    for (std::uint32_t x = 0; x <= F::side; ++x) {
      if (!cpu_ray_vertex_needed(f.flags, F::g, F::s, x, y)) continue;
      for (std::uint32_t w = 0; w < F::wavelengths; ++w) {
        SCOPED_TRACE(::testing::Message() << x << ", " << y << " at " << w);
        const float* before = f.at(f.grid, x, y, w);
        const float* after = f.at(f.rays, x, y, w);
        std::uint32_t edge_mask = 0;
        for (std::uint32_t k = 0; k < 6; ++k) {
          const std::int64_t lx = std::int64_t{x} + F::steps[k][0],
                             ly = std::int64_t{y} + F::steps[k][1];
          if (f.in_walked_cell(x, y, k) && lx >= 0 && ly >= 0 && lx <= F::side && ly <= F::side &&
              F::lit(f.at(f.grid, lx, ly, w))) {
            edge_mask |= 1u << k;
          }
        }
        const std::uint32_t word = std::bit_cast<std::uint32_t>(after[3]);
        if (F::lit(before) || edge_mask == 0) {
          ASSERT_EQ(std::memcmp(before, after, kCpuRayFloats * 4), 0);
          continue;
        }
        ASSERT_TRUE(F::lit(after));
        ASSERT_NE(word & kSnappedBit, 0u);
        ++snapped;
        const std::uint32_t k = word >> kSnapDirectionShift & 7u;
        ASSERT_NE(edge_mask >> k & 1u, 0u) << "direction " << k;
        EXPECT_LE(word & 0xFFFFu, 2u);  // the iris crossings' count
        const float along = float(word >> kSnapPlaceShift & 0x7FFu) / float(kSnapPlaceSteps);
        const auto [end, last] = f.light_end(x, y, k, w);
        EXPECT_NEAR(1.0f - along, end, 0.02f) << "direction " << k;
        const float px = std::hypot((after[0] - last[0]) * 20.0f, (after[1] - last[1]) * 20.0f);
        EXPECT_LE(px, 2.0f * kEdgeTolerancePx) << "direction " << k;
      }
    }
  }
  EXPECT_EQ(snapped, found.edges);
}

}  // namespace
}  // namespace zelvik::core
