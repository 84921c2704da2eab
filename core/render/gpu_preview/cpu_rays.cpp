#include "core/render/gpu_preview/cpu_rays.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "core/sim/tracer/trace_batch.hpp"
#include "core/util/thread_pool.hpp"

namespace zelvik::core {

namespace {

constexpr float kUnknownMargin = std::numeric_limits<float>::quiet_NaN();

bool tile_flagged(std::span<const std::uint32_t> flags, std::uint32_t g, std::int64_t tx,
                  std::int64_t ty) {
  if (tx < 0 || ty < 0 || tx >= g || ty >= g) return false;
  const std::uint64_t tile = static_cast<std::uint64_t>(ty) * g + static_cast<std::uint64_t>(tx);
  return tile / 32 < flags.size() && (flags[tile / 32] >> (tile % 32) & 1u) != 0;
}

// One ghost's flags of a batch's (cpu_ray_flag_words each); shorter or empty where the batch's
// flags end early.
std::span<const std::uint32_t> ghost_flags(std::span<const std::uint32_t> flags,
                                           std::uint64_t ghost, std::uint32_t words) {
  const std::uint64_t begin = std::min<std::uint64_t>(ghost * words, flags.size());
  return flags.subspan(begin, std::min<std::uint64_t>(words, flags.size() - begin));
}

// Vertices traced together: their samples go through the kernels once per wavelength.
constexpr std::uint32_t kVerticesPerItem = 2048;

struct WorkItem {
  std::uint32_t ghost = 0;
  std::uint32_t first_slot = 0;
  std::uint32_t slot_count = 0;
};

// The scratch of one pool thread, kept between items and frames.
struct RayScratch {
  std::vector<std::array<float, 2>> samples;
  std::vector<std::uint32_t> places;  // each sample's vertex among the item's slots
  RayBatch batch;
};

void store_ray(float* out, std::uint32_t floats, const RayBatch& batch, std::uint64_t ray) {
  std::array<float, kCpuBarrelRayFloats> r{};
  r[10] = -1.0f;  // no barrel hit
  std::uint32_t irises = 0;
  bool barrel = false;
  for (const BatchEventRecord& e : batch.events_of(ray)) {
    switch (e.code) {
      case 1:
        if (!barrel) {
          r[8] = e.x;
          r[9] = e.y;
          r[10] = e.z;
          barrel = true;
        }
        break;
      case 2:
        if (irises < 2) {
          r[4 + 2 * irises] = e.x;
          r[5 + 2 * irises] = e.y;
        }
        ++irises;
        break;
      case 3:
        r[0] = e.x;
        r[1] = e.y;
        break;
      default:
        break;
    }
  }
  const bool reached = batch.terminated[ray] == 0;
  r[2] = batch.intensity[ray];
  r[3] = std::bit_cast<float>((irises & 0x7FFFFFFFu) | (reached ? 0x80000000u : 0u));
  std::memcpy(out, r.data(), floats * sizeof(float));
}

}  // namespace

std::uint32_t cpu_ray_flag_words(std::uint32_t g) {
  return static_cast<std::uint32_t>((std::uint64_t{g} * g + 31) / 32);
}

bool cpu_ray_vertex_needed(std::span<const std::uint32_t> flags, std::uint32_t g, std::uint32_t s,
                           std::uint32_t x, std::uint32_t y) {
  const std::uint64_t side = std::uint64_t{g} * s;
  if (s == 0 || x > side || y > side) return false;
  // The cells that meet at the vertex: (x - 1 .. x, y - 1 .. y), those inside the grid.
  for (int dy = -1; dy <= 0; ++dy) {
    for (int dx = -1; dx <= 0; ++dx) {
      const std::int64_t cx = std::int64_t{x} + dx, cy = std::int64_t{y} + dy;
      if (cx < 0 || cy < 0 || cx >= static_cast<std::int64_t>(side) ||
          cy >= static_cast<std::int64_t>(side)) {
        continue;
      }
      if (tile_flagged(flags, g, cx / s, cy / s)) return true;
    }
  }
  return false;
}

CpuRayTiles cpu_ray_tiles(std::span<const std::uint32_t> flags, std::uint32_t ghosts,
                          std::uint32_t g, std::uint32_t s, bool barrels) {
  CpuRayTiles tiles;
  tiles.ray_floats = barrels ? kCpuBarrelRayFloats : kCpuRayFloats;
  tiles.grid = std::max(g, 1u);
  tiles.sub_grid = std::max(s, 1u);
  tiles.ghosts = ghosts;
  g = tiles.grid;
  const std::uint32_t words = cpu_ray_flag_words(g);
  const std::uint64_t across = std::uint64_t{g} + 1;
  tiles.slots.assign(across * across * ghosts, kNoRaySlot);
  for (std::uint32_t ghost = 0; ghost < ghosts; ++ghost) {
    const auto own = ghost_flags(flags, ghost, words);
    for (std::uint32_t ty = 0; ty <= g; ++ty) {
      for (std::uint32_t tx = 0; tx <= g; ++tx) {
        // A vertex tile's vertices are corners of cells in its own tile and, along its first row
        // and column, in the tiles before it.
        const bool needed = tile_flagged(own, g, tx, ty) ||
                            tile_flagged(own, g, std::int64_t{tx} - 1, ty) ||
                            tile_flagged(own, g, tx, std::int64_t{ty} - 1) ||
                            tile_flagged(own, g, std::int64_t{tx} - 1, std::int64_t{ty} - 1);
        if (needed) tiles.slots[ghost * across * across + ty * across + tx] = tiles.slot_count++;
      }
    }
  }
  return tiles;
}

std::uint64_t cpu_ray_floats(const CpuRayTiles& tiles, std::uint32_t wavelengths) {
  return std::uint64_t{tiles.slot_count} * tiles.sub_grid * tiles.sub_grid * wavelengths *
         tiles.ray_floats;
}

const std::vector<PathEvent>* cpu_ray_path(const GpuTraceScene& scene, std::uint32_t first_event,
                                           std::uint32_t event_count) {
  if (!scene.source) return nullptr;
  const auto find = [&](const std::vector<GpuPathRange>& ranges,
                        const std::vector<GhostPath>& paths) -> const std::vector<PathEvent>* {
    if (ranges.size() != paths.size()) return nullptr;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (ranges[i].first_event == first_event && ranges[i].event_count == event_count &&
          paths[i].events.size() == event_count) {
        return &paths[i].events;
      }
    }
    return nullptr;
  };
  if (const auto* lens = find(scene.lens_path_ranges, scene.source->lens_paths)) return lens;
  return find(scene.body_path_ranges, scene.source->body_paths);
}

std::uint64_t trace_cpu_rays(const GpuTraceScene& scene,
                             std::span<const std::vector<PathEvent>* const> paths,
                             std::span<const std::uint32_t> flags, const CpuRayTiles& tiles,
                             CpuRays& rays, CpuRays* margins) {
  const auto wavelengths = static_cast<std::uint32_t>(scene.wavelengths.size());
  // Each ray is first written below, by the item that holds it (rays.resize leaves them unset).
  rays.resize(cpu_ray_floats(tiles, wavelengths));
  if (margins != nullptr) margins->resize(rays.size() / tiles.ray_floats);
  if (rays.empty()) return 0;
  if (!scene.source) {
    std::fill(rays.begin(), rays.end(), 0.0f);
    if (margins != nullptr) std::fill(margins->begin(), margins->end(), kUnknownMargin);
    return 0;
  }
  const std::uint32_t g = tiles.grid, s = tiles.sub_grid;
  const std::uint64_t across = std::uint64_t{g} + 1;
  const std::uint64_t per_slot = std::uint64_t{s} * s;
  const std::uint32_t words = cpu_ray_flag_words(g);
  // Each slot's tile, to find its vertices. A ghost's slots are numbered in a run, [first, end);
  // an item takes a part of one run.
  std::vector<std::uint32_t> slot_tile(tiles.slot_count, 0);
  std::vector<WorkItem> items;
  const auto slots_per_item =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(kVerticesPerItem / per_slot, 1));
  // Every ghost's slots get items, those without a path too: an item writes all its rays.
  for (std::uint32_t ghost = 0; ghost < tiles.ghosts; ++ghost) {
    std::uint32_t first = kNoRaySlot, end = 0;
    for (std::uint64_t t = 0; t < across * across; ++t) {
      const std::uint32_t slot = tiles.slots[ghost * across * across + t];
      if (slot == kNoRaySlot) continue;
      slot_tile[slot] = static_cast<std::uint32_t>(t);
      first = std::min(first, slot);
      end = slot + 1;
    }
    for (std::uint32_t at = first; at < end; at += slots_per_item) {
      items.push_back({ghost, at, std::min(slots_per_item, end - at)});
    }
  }
  const Vec3 light{scene.light_position[0], scene.light_position[1], scene.light_position[2]};
  const std::span<const TracerSurface> surfaces(scene.source->surfaces);
  std::vector<std::uint64_t> traced(items.size(), 0);
  const float side = static_cast<float>(std::uint64_t{g} * s);
  data_parallel_pool().for_each_index(items.size(), [&](std::size_t k) {
    thread_local RayScratch scratch;
    const WorkItem& item = items[k];
    const std::uint32_t floats = tiles.ray_floats;
    float* out = rays.data() + std::uint64_t{item.first_slot} * per_slot * wavelengths * floats;
    std::fill_n(out, std::uint64_t{item.slot_count} * per_slot * wavelengths * floats, 0.0f);
    float* out_margins = margins == nullptr ? nullptr
                                            : margins->data() + std::uint64_t{item.first_slot} *
                                                                    per_slot * wavelengths;
    if (out_margins != nullptr) {
      std::fill_n(out_margins, std::uint64_t{item.slot_count} * per_slot * wavelengths,
                  kUnknownMargin);
    }
    if (floats == kCpuBarrelRayFloats) {
      for (std::uint64_t i = 0; i < std::uint64_t{item.slot_count} * per_slot * wavelengths; ++i) {
        out[i * floats + 10] = -1.0f;
      }
    }
    const std::vector<PathEvent>* path = item.ghost < paths.size() ? paths[item.ghost] : nullptr;
    if (path == nullptr || surfaces.empty()) return;
    const auto own = ghost_flags(flags, item.ghost, words);
    scratch.samples.clear();
    scratch.places.clear();
    for (std::uint32_t slot = item.first_slot; slot < item.first_slot + item.slot_count; ++slot) {
      const std::uint32_t tile = slot_tile[slot];
      const auto tx = static_cast<std::uint32_t>(tile % across),
                 ty = static_cast<std::uint32_t>(tile / across);
      for (std::uint32_t j = 0; j < s; ++j) {
        for (std::uint32_t i = 0; i < s; ++i) {
          const std::uint32_t x = tx * s + i, y = ty * s + j;
          if (!cpu_ray_vertex_needed(own, g, s, x, y)) continue;
          // As the trace places a vertex on the first surface.
          scratch.samples.push_back({static_cast<float>(x) / side * 2.0f - 1.0f,
                                     static_cast<float>(y) / side * 2.0f - 1.0f});
          scratch.places.push_back(
              static_cast<std::uint32_t>((slot - item.first_slot) * per_slot + j * s + i));
        }
      }
    }
    if (scratch.samples.empty()) return;
    scratch.batch.margins = out_margins != nullptr;
    for (std::uint32_t w = 0; w < wavelengths; ++w) {
      trace_rays_through_path(scratch.samples, surfaces, *path, scene.wavelengths[w].wavelength_nm,
                              light, scratch.batch);
      for (std::size_t r = 0; r < scratch.samples.size(); ++r) {
        store_ray(out + (std::uint64_t{scratch.places[r]} * wavelengths + w) * floats, floats,
                  scratch.batch, r);
      }
      if (out_margins != nullptr) {
        for (std::size_t r = 0; r < scratch.samples.size(); ++r) {
          out_margins[std::uint64_t{scratch.places[r]} * wavelengths + w] = scratch.batch.margin[r];
        }
      }
    }
    traced[k] = std::uint64_t{scratch.samples.size()} * wavelengths;
  });
  std::uint64_t total = 0;
  for (const std::uint64_t n : traced) total += n;
  return total;
}

std::uint64_t cull_off_scene_tiles(const CpuRayTiles& tiles, std::span<const float> rays,
                                   std::uint32_t wavelengths, const CpuRayWindow& window,
                                   std::span<std::uint32_t> flags) {
  const std::uint32_t g = tiles.grid, s = tiles.sub_grid, floats = tiles.ray_floats;
  const std::uint64_t across = std::uint64_t{g} + 1, per_slot = std::uint64_t{s} * s;
  const std::uint32_t words = cpu_ray_flag_words(g);
  if (rays.size() < cpu_ray_floats(tiles, wavelengths) ||
      flags.size() < std::uint64_t{words} * tiles.ghosts)
    return 0;
  // As the draws place a point (sensor_to_clip, then pixels): both axes turn.
  const float sx = 0.5f * window.target_px[0] / window.half_extent_mm[0];
  const float sy = 0.5f * window.target_px[1] / window.half_extent_mm[1];
  constexpr float kMargin = 2.0f;
  // A ghost at a time on the pool: each clears only its own flags.
  std::vector<std::uint64_t> culled_by_ghost(tiles.ghosts, 0);
  data_parallel_pool().for_each_index(tiles.ghosts, [&](std::size_t ghost) {
    std::uint64_t& culled = culled_by_ghost[ghost];
    std::span<std::uint32_t> own = flags.subspan(std::uint64_t{ghost} * words, words);
    for (std::uint32_t ty = 0; ty < g; ++ty) {
      for (std::uint32_t tx = 0; tx < g; ++tx) {
        const std::uint64_t tile = std::uint64_t{ty} * g + tx;
        if ((own[tile / 32] >> (tile % 32) & 1u) == 0) continue;
        bool on_scene = false;
        for (std::uint32_t y = ty * s; y <= (ty + 1) * s && !on_scene; ++y) {
          for (std::uint32_t x = tx * s; x <= (tx + 1) * s && !on_scene; ++x) {
            const std::uint32_t slot =
                tiles.slots[ghost * across * across + (y / s) * across + x / s];
            if (slot == kNoRaySlot) continue;
            const float* r = rays.data() + (std::uint64_t{slot} * per_slot + (y % s) * s + x % s) *
                                               wavelengths * floats;
            for (std::uint32_t w = 0; w < wavelengths && !on_scene; ++w, r += floats) {
              const bool lit = (std::bit_cast<std::uint32_t>(r[3]) & 0x80000000u) != 0 &&
                               r[2] > window.threshold;
              if (!lit) continue;
              const float px = (window.offset_mm[0] - r[0] + window.half_extent_mm[0]) * sx;
              const float py = (r[1] - window.offset_mm[1] + window.half_extent_mm[1]) * sy;
              // A ray that is not finite keeps its tile: the draws decide about its triangles.
              on_scene = !(px < -kMargin || py < -kMargin || px > window.target_px[0] + kMargin ||
                           py > window.target_px[1] + kMargin);
            }
          }
        }
        if (!on_scene) {
          own[tile / 32] &= ~(1u << (tile % 32));
          ++culled;
        }
      }
    }
  });
  std::uint64_t culled = 0;
  for (const std::uint64_t n : culled_by_ghost) culled += n;
  return culled;
}

void compact_cpu_rays(const CpuRayTiles& tiles, const CpuRayTiles& kept, std::uint32_t wavelengths,
                      CpuRays& rays, CpuRays* margins) {
  const std::uint64_t per_slot = std::uint64_t{tiles.sub_grid} * tiles.sub_grid * wavelengths;
  const std::uint64_t block = per_slot * tiles.ray_floats;
  if (kept.slots.size() != tiles.slots.size() || kept.ray_floats != tiles.ray_floats ||
      rays.size() < tiles.slot_count * block) {
    return;
  }
  const bool with_margins = margins != nullptr && margins->size() >= tiles.slot_count * per_slot;
  // Both number their slots in the same order, so a kept slot never lies after its old one.
  for (std::size_t t = 0; t < kept.slots.size(); ++t) {
    const std::uint32_t to = kept.slots[t], from = tiles.slots[t];
    if (to == kNoRaySlot || from == kNoRaySlot || to == from) continue;
    std::copy_n(rays.begin() + std::uint64_t{from} * block, block,
                rays.begin() + std::uint64_t{to} * block);
    if (with_margins) {
      std::copy_n(margins->begin() + std::uint64_t{from} * per_slot, per_slot,
                  margins->begin() + std::uint64_t{to} * per_slot);
    }
  }
  rays.resize(std::uint64_t{kept.slot_count} * block);
  if (with_margins) margins->resize(std::uint64_t{kept.slot_count} * per_slot);
}

namespace {

// The directions from an unlit vertex to its neighbours along the cells' sides and diagonals.
constexpr std::array<std::array<int, 2>, kEdgeDirections> kEdgeSteps = {
    {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, -1}}};

// One edge to bisect: its unlit end's ray, the direction to its lit end, its wavelength.
struct EdgeJob {
  std::uint32_t x = 0, y = 0;  // the unlit end
  std::uint32_t direction = 0;
  std::uint32_t wavelength = 0;
  std::uint32_t steps = 0;
  std::array<float, 2> lit_uv{};
  std::array<float, 2> unlit_uv{};
  float alive = 0.0f;  // the bracket, as shares of the edge from the lit end
  float dead = 1.0f;
  // Placed by the margins (1 - radius / aperture radius) at the bracket's ends, positive at its
  // lit end and negative at its unlit one; the edge's image length in pixels.
  bool by_margins = false;
  float alive_margin = 0.0f;
  float dead_margin = 0.0f;
  float image_px = 0.0f;
};

// Where a margin reaches zero within a job's bracket, by its ends' margins.
float margin_zero(const EdgeJob& job) {
  const float t = job.alive_margin / (job.alive_margin - job.dead_margin);
  return job.alive + (job.dead - job.alive) * std::clamp(t, 0.0f, 1.0f);
}

// The next ray's place on an edge: the bracket's middle, or by the margins a little inside their
// zero, so that it is lit and bounds the lit part with little left beyond it.
constexpr float kMarginAim = 0.97f;
float edge_probe(const EdgeJob& job) {
  if (!job.by_margins) return 0.5f * (job.alive + job.dead);
  return job.alive + kMarginAim * (margin_zero(job) - job.alive);
}

// The share of an edge from its lit end that is lit, from its last bracket.
float edge_share(const EdgeJob& job) {
  return job.by_margins ? margin_zero(job) : 0.5f * (job.alive + job.dead);
}

// A ray's margin, 1 - radius / aperture radius at the face nearest to cutting it, from its
// (radius / aperture radius)²; NaN where it is unknown.
float margin_of_ratio(float ratio) {
  return 1.0f - std::sqrt(ratio);
}

// A ghost's edges and their rays, in order.
struct GhostEdges {
  std::vector<EdgeJob> jobs;
  std::vector<float> out;
};

// The scratch of one pool thread, kept between ghosts and frames.
struct EdgeScratch {
  std::vector<std::array<float, 2>> samples;
  std::vector<std::uint32_t> owners;
  RayBatch batch;
};

// Moves each unlit vertex of a ghost's edges onto the nearest of its sides' ends of the light
// (kSnappedBit): the last lit ray found there, its sensor position carried on from the side's lit
// end to the end's place (edge_share), which the vertex's place in the grid takes too; `ray`
// finds a vertex's ray at a wavelength. Returns the vertices moved.
template <class RayAt>
std::uint64_t snap_to_edges(const GhostEdges& work, const RayAt& ray, std::uint32_t floats) {
  constexpr std::uint32_t kCountBits = 0xFFFFu;
  std::uint64_t moved = 0;
  for (std::size_t j = 0; j < work.jobs.size();) {
    const EdgeJob& first = work.jobs[j];
    std::size_t best = work.jobs.size();
    float nearest = std::numeric_limits<float>::infinity();
    for (; j < work.jobs.size() && work.jobs[j].x == first.x && work.jobs[j].y == first.y &&
           work.jobs[j].wavelength == first.wavelength;
         ++j) {
      const EdgeJob& job = work.jobs[j];
      // A side whose every probe was lost has no lit ray short of its lit end.
      if (!(job.alive > 0.0f)) continue;
      const float length = job.direction < 4 ? 1.0f : std::numbers::sqrt2_v<float>;
      const float distance = (1.0f - edge_share(job)) * length;
      if (distance < nearest) {
        nearest = distance;
        best = j;
      }
    }
    if (best == work.jobs.size()) continue;
    const EdgeJob& job = work.jobs[best];
    const float* from = work.out.data() + best * floats;
    const std::uint32_t word = std::bit_cast<std::uint32_t>(from[3]);
    if ((word & 0x7FFFFFFFu) > kCountBits) continue;
    const float* lit_end = ray(std::int64_t{job.x} + kEdgeSteps[job.direction][0],
                               std::int64_t{job.y} + kEdgeSteps[job.direction][1], job.wavelength);
    float* d = ray(std::int64_t{job.x}, std::int64_t{job.y}, job.wavelength);
    std::copy_n(from, floats, d);
    const float share = std::clamp(edge_share(job), job.alive, 1.0f);
    const float on = std::min(share / job.alive, 2.0f);
    for (int k = 0; k < 2; ++k) d[k] = lit_end[k] + (from[k] - lit_end[k]) * on;
    const auto along = static_cast<std::uint32_t>(
        std::lround(std::clamp(1.0f - share, 0.0f, 1.0f) * float{kSnapPlaceSteps}));
    d[3] = std::bit_cast<float>(word | kSnappedBit | job.direction << kSnapDirectionShift |
                                along << kSnapPlaceShift);
    ++moved;
  }
  return moved;
}

std::uint32_t pack_unorm16(float a, float b) {
  const auto q = [](float v) {
    return static_cast<std::uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535.0f));
  };
  return q(a) | q(b) << 16;
}

}  // namespace

CpuEdgeRays trace_cpu_edge_rays(const GpuTraceScene& scene,
                                std::span<const std::vector<PathEvent>* const> paths,
                                std::span<const std::uint32_t> flags, const CpuRayTiles& tiles,
                                const CpuRayWindow& window, std::uint64_t limit_floats,
                                CpuRays& rays, CpuEdgeSearch search, std::span<const float> margins,
                                CpuEdgeForm form) {
  CpuEdgeRays result;
  const auto wavelengths = static_cast<std::uint32_t>(scene.wavelengths.size());
  if (!scene.source || wavelengths == 0 || rays.size() < cpu_ray_floats(tiles, wavelengths))
    return result;
  const std::uint32_t g = tiles.grid, s = tiles.sub_grid, floats = tiles.ray_floats;
  const std::uint64_t across = std::uint64_t{g} + 1, per_slot = std::uint64_t{s} * s;
  const std::uint32_t side = g * s;
  const std::uint32_t words = cpu_ray_flag_words(g);
  const Vec3 light{scene.light_position[0], scene.light_position[1], scene.light_position[2]};
  const std::span<const TracerSurface> surfaces(scene.source->surfaces);
  const float sx = 0.5f * window.target_px[0] / window.half_extent_mm[0];
  const float sy = 0.5f * window.target_px[1] / window.half_extent_mm[1];
  const float threshold = window.threshold;
  const auto lit = [threshold](const float* r) {
    return (std::bit_cast<std::uint32_t>(r[3]) & 0x80000000u) != 0 && r[2] > threshold;
  };
  const bool by_margins = search == CpuEdgeSearch::Margins &&
                          margins.size() >= rays.size() / std::max(tiles.ray_floats, 1u);
  std::vector<GhostEdges> per_ghost(tiles.ghosts);
  std::vector<std::uint64_t> traced(tiles.ghosts, 0);
  std::vector<std::uint64_t> snapped(tiles.ghosts, 0);
  data_parallel_pool().for_each_index(tiles.ghosts, [&](std::size_t ghost) {
    thread_local EdgeScratch scratch;
    GhostEdges& work = per_ghost[ghost];
    const std::vector<PathEvent>* path = ghost < paths.size() ? paths[ghost] : nullptr;
    if (path == nullptr || surfaces.empty()) return;
    const auto own = ghost_flags(flags, ghost, words);
    const auto ray = [&](std::int64_t x, std::int64_t y, std::uint32_t w) -> float* {
      if (x < 0 || y < 0 || x > side || y > side) return nullptr;
      const auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
      // A vertex of a slot that no cell needs reads as unlit (trace_cpu_rays zeroes it), and
      // only the edges of walked cells, whose corners are all needed, are bisected.
      const std::uint32_t slot = tiles.slots[ghost * across * across + (uy / s) * across + ux / s];
      if (slot == kNoRaySlot) return nullptr;
      return rays.data() +
             ((std::uint64_t{slot} * per_slot + (uy % s) * s + ux % s) * wavelengths + w) * floats;
    };
    // A ray's margin, by its place in the rays.
    const auto margin = [&](const float* r) {
      return by_margins
                 ? margin_of_ratio(margins[static_cast<std::uint64_t>(r - rays.data()) / floats])
                 : kUnknownMargin;
    };
    const auto walked = [&](std::int64_t cx, std::int64_t cy) {
      return cx >= 0 && cy >= 0 && cx < side && cy < side && tile_flagged(own, g, cx / s, cy / s);
    };
    // Whether the edge from (x, y) along direction k is a side or diagonal of a walked cell.
    const auto edge_walked = [&](std::int64_t x, std::int64_t y, std::uint32_t k) {
      const std::int64_t ex = std::min(x, x + kEdgeSteps[k][0]);
      const std::int64_t ey = std::min(y, y + kEdgeSteps[k][1]);
      if (k < 2) return walked(ex, ey - 1) || walked(ex, ey);
      if (k < 4) return walked(ex - 1, ey) || walked(ex, ey);
      return walked(ex, ey);
    };
    const float to_uv = 2.0f / static_cast<float>(side);
    for (std::uint64_t tile = 0; tile < across * across; ++tile) {
      if (tiles.slots[ghost * across * across + tile] == kNoRaySlot) continue;
      const auto tx = static_cast<std::uint32_t>(tile % across);
      const auto ty = static_cast<std::uint32_t>(tile / across);
      for (std::uint32_t vertex = 0; vertex < s * s; ++vertex) {
        const std::uint32_t x = tx * s + vertex % s, y = ty * s + vertex / s;
        if (x > side || y > side) continue;
        for (std::uint32_t w = 0; w < wavelengths; ++w) {
          const float* d = ray(x, y, w);
          if (d == nullptr || lit(d)) continue;
          for (std::uint32_t k = 0; k < kEdgeDirections; ++k) {
            const std::int64_t lx = std::int64_t{x} + kEdgeSteps[k][0];
            const std::int64_t ly = std::int64_t{y} + kEdgeSteps[k][1];
            const float* l = ray(lx, ly, w);
            if (l == nullptr || !lit(l) || !edge_walked(x, y, k)) continue;
            // The edge's image is about as long as the lit end's longest to a lit neighbour.
            float image_px = 0.0f;
            bool measured = false;
            for (const auto& step : kEdgeSteps) {
              const float* n = ray(lx + step[0], ly + step[1], w);
              if (n == nullptr || !lit(n)) continue;
              image_px = std::max(image_px, std::hypot((n[0] - l[0]) * sx, (n[1] - l[1]) * sy));
              measured = true;
            }
            const float ratio = image_px / kEdgeTolerancePx;
            const std::uint32_t steps =
                !measured || !(ratio < 1024.0f)
                    ? kMaxEdgeSteps
                    : std::clamp<std::uint32_t>(
                          static_cast<std::uint32_t>(std::ceil(std::log2(std::max(ratio, 1.0f)))),
                          1, kMaxEdgeSteps);
            EdgeJob job;
            if (search == CpuEdgeSearch::Margins) {
              // Margins known at both ends: positive at the lit one, negative at the unlit one
              // (not a number fails both tests).
              const float lit_margin = margin(l), unlit_margin = margin(d);
              job.by_margins = lit_margin >= 0.0f && unlit_margin < 0.0f;
              job.alive_margin = lit_margin;
              job.dead_margin = unlit_margin;
              job.image_px = measured ? image_px : std::numeric_limits<float>::infinity();
            }
            job.x = x;
            job.y = y;
            job.direction = k;
            job.wavelength = w;
            job.steps = steps;
            job.lit_uv = {static_cast<float>(lx) * to_uv - 1.0f,
                          static_cast<float>(ly) * to_uv - 1.0f};
            job.unlit_uv = {static_cast<float>(x) * to_uv - 1.0f,
                            static_cast<float>(y) * to_uv - 1.0f};
            work.jobs.push_back(job);
          }
        }
      }
    }
    if (work.jobs.empty()) return;
    // Each edge's ray starts as its lit end's: an edge whose every probe is unlit ends there.
    work.out.resize(work.jobs.size() * floats);
    for (std::size_t j = 0; j < work.jobs.size(); ++j) {
      const EdgeJob& job = work.jobs[j];
      const float* l = ray(std::int64_t{job.x} + kEdgeSteps[job.direction][0],
                           std::int64_t{job.y} + kEdgeSteps[job.direction][1], job.wavelength);
      std::copy_n(l, floats, work.out.data() + j * floats);
    }
    std::uint32_t most = 0;
    for (const EdgeJob& job : work.jobs) most = std::max(most, job.steps);
    scratch.batch.margins = by_margins;
    for (std::uint32_t w = 0; w < wavelengths; ++w) {
      for (std::uint32_t n = 0; n < most; ++n) {
        scratch.samples.clear();
        scratch.owners.clear();
        for (std::uint32_t j = 0; j < work.jobs.size(); ++j) {
          const EdgeJob& job = work.jobs[j];
          if (job.wavelength != w || n >= job.steps) continue;
          const float t = edge_probe(job);
          scratch.samples.push_back({job.lit_uv[0] + t * (job.unlit_uv[0] - job.lit_uv[0]),
                                     job.lit_uv[1] + t * (job.unlit_uv[1] - job.lit_uv[1])});
          scratch.owners.push_back(j);
        }
        if (scratch.samples.empty()) break;
        trace_rays_through_path(scratch.samples, surfaces, *path,
                                scene.wavelengths[w].wavelength_nm, light, scratch.batch);
        traced[ghost] += scratch.samples.size();
        std::array<float, kCpuBarrelRayFloats> r{};
        for (std::size_t i = 0; i < scratch.samples.size(); ++i) {
          EdgeJob& job = work.jobs[scratch.owners[i]];
          const float t = edge_probe(job);
          store_ray(r.data(), floats, scratch.batch, i);
          const bool probe_lit = lit(r.data());
          if (probe_lit) {
            job.alive = t;
            std::copy_n(r.data(), floats,
                        work.out.data() + std::uint64_t{scratch.owners[i]} * floats);
          } else {
            job.dead = t;
          }
          if (job.by_margins) {
            // The probe's margin, of the sign its verdict gives; a probe whose margin is not
            // known, or disagrees (lost otherwise, or below the threshold), ends the search
            // between the margins' zero as the bracket has it.
            const float m = margin_of_ratio(scratch.batch.margin[i]);
            if (probe_lit && m >= 0.0f) {
              job.alive_margin = m;
            } else if (!probe_lit && m < 0.0f) {
              job.dead_margin = m;
            } else {
              job.by_margins = false;
            }
            // Done once what is left beyond the last lit ray is within the tolerance on the image.
            if (job.by_margins &&
                (margin_zero(job) - job.alive) * job.image_px <= kEdgeTolerancePx) {
              job.steps = n + 1;
            }
          }
        }
      }
    }
    if (form == CpuEdgeForm::Snapped) snapped[ghost] = snap_to_edges(work, ray, floats);
  });
  for (const std::uint64_t n : traced) result.rays += n;
  if (form == CpuEdgeForm::Snapped) {
    for (const std::uint64_t n : snapped) result.edges += n;
    return result;
  }
  std::uint64_t extra = 0;
  for (const GhostEdges& work : per_ghost) extra += work.out.size();
  if (extra == 0 || rays.size() + extra > limit_floats) return result;
  // The edge rays follow the grid's, ghost by ghost in the order they were found: by unlit vertex
  // (tile by tile), wavelength and direction.
  std::uint64_t next = rays.size() / floats;
  rays.reserve(rays.size() + extra);
  for (std::size_t ghost = 0; ghost < per_ghost.size(); ++ghost) {
    const GhostEdges& work = per_ghost[ghost];
    rays.insert(rays.end(), work.out.begin(), work.out.end());
    for (std::size_t j = 0; j < work.jobs.size();) {
      const EdgeJob& first = work.jobs[j];
      const std::uint32_t slot =
          tiles.slots[ghost * across * across + (first.y / s) * across + first.x / s];
      float* d = rays.data() +
                 ((std::uint64_t{slot} * per_slot + (first.y % s) * s + first.x % s) * wavelengths +
                  first.wavelength) *
                     floats;
      std::uint32_t mask = 0;
      std::array<float, kEdgeDirections> share{};
      const std::uint64_t base = next;
      for (; j < work.jobs.size() && work.jobs[j].x == first.x && work.jobs[j].y == first.y &&
             work.jobs[j].wavelength == first.wavelength;
           ++j, ++next) {
        mask |= 1u << work.jobs[j].direction;
        share[work.jobs[j].direction] = edge_share(work.jobs[j]);
      }
      d[0] = std::bit_cast<float>(static_cast<std::uint32_t>(base));
      d[1] = std::bit_cast<float>(mask);
      d[3] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(d[3]) | kEdgeDataBit);
      d[4] = std::bit_cast<float>(pack_unorm16(share[0], share[1]));
      d[5] = std::bit_cast<float>(pack_unorm16(share[2], share[3]));
      d[6] = std::bit_cast<float>(pack_unorm16(share[4], share[5]));
    }
  }
  result.edges = extra / floats;
  return result;
}

std::uint32_t cpu_ray_walk_tiles(std::span<const std::uint32_t> flags, std::uint32_t ghosts,
                                 std::uint32_t g) {
  g = std::max(g, 1u);
  const std::uint64_t g2 = std::uint64_t{g} * g;
  const std::uint32_t words = cpu_ray_flag_words(g);
  // The tile words a ghost has past its flags and count hold two words per listed unit.
  const std::uint64_t used = std::uint64_t{words} + 1;
  const std::uint64_t capacity = g2 > used ? (g2 - used) / 2 : 0;
  constexpr std::uint32_t kUnit = kTraceUnitTiles;
  const std::uint32_t units_across = (g + kUnit - 1) / kUnit;
  std::uint64_t longest = 0;
  for (std::uint32_t ghost = 0; ghost < ghosts; ++ghost) {
    const auto own = ghost_flags(flags, ghost, words);
    std::uint64_t flagged = 0, units = 0;
    for (std::uint32_t uy = 0; uy < units_across; ++uy) {
      for (std::uint32_t ux = 0; ux < units_across; ++ux) {
        std::uint64_t in_unit = 0;
        for (std::uint32_t y = uy * kUnit; y < std::min(g, (uy + 1) * kUnit); ++y) {
          for (std::uint32_t x = ux * kUnit; x < std::min(g, (ux + 1) * kUnit); ++x) {
            in_unit += tile_flagged(own, g, x, y) ? 1 : 0;
          }
        }
        flagged += in_unit;
        units += in_unit > 0 ? 1 : 0;
      }
    }
    longest = std::max(longest, capacity > 0 && units <= capacity ? flagged : g2);
  }
  return static_cast<std::uint32_t>(longest);
}

std::uint64_t cpu_ray_walked_rays(std::span<const std::uint32_t> flags, std::uint32_t ghosts,
                                  std::uint32_t g, std::uint32_t s, std::uint32_t wavelengths) {
  g = std::max(g, 1u);
  s = std::max(s, 1u);
  const std::uint32_t words = cpu_ray_flag_words(g);
  std::uint64_t vertices = 0;
  for (std::uint32_t ghost = 0; ghost < ghosts; ++ghost) {
    const auto own = ghost_flags(flags, ghost, words);
    // Vertex tile by vertex tile (as cpu_ray_tiles lays them out): all its s x s vertices when
    // its own tile is flagged; else its first column for the tile before it, its first row for
    // the tile below it, and its first vertex for the one diagonally before it.
    for (std::uint32_t ty = 0; ty <= g; ++ty) {
      for (std::uint32_t tx = 0; tx <= g; ++tx) {
        if (tile_flagged(own, g, tx, ty)) {
          vertices += std::uint64_t{s} * s;
          continue;
        }
        const bool before = tile_flagged(own, g, std::int64_t{tx} - 1, ty);
        const bool below = tile_flagged(own, g, tx, std::int64_t{ty} - 1);
        const bool diagonal = tile_flagged(own, g, std::int64_t{tx} - 1, std::int64_t{ty} - 1);
        vertices += (before ? s : 0) + (below ? s : 0) - (before && below ? 1 : 0) +
                    (diagonal && !before && !below ? 1 : 0);
      }
    }
  }
  return vertices * wavelengths;
}

}  // namespace zelvik::core
