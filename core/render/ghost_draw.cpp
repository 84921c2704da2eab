#include "core/render/ghost_draw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "core/render/color_space.hpp"
#include "core/render/image_passes.hpp"
#include "core/render/input_textures.hpp"
#include "core/render/pass_util.hpp"
#include "core/render/render_target.hpp"
#include "core/sim/fatal.hpp"
#include "core/sim/mesh/half_float.hpp"
#include "core/util/thread_pool.hpp"

namespace zelvik::core {
namespace {

constexpr float kTiny = 1.1920929e-7f;  // 2^-23

// The draw by area reads the geometry through storage bindings too.
constexpr gpu::BufferUsage kVertexUsage = gpu::BufferUsage::Vertex | gpu::BufferUsage::Storage;
constexpr gpu::BufferUsage kIndexUsage = gpu::BufferUsage::Index | gpu::BufferUsage::Storage;

// A triangle drawn at the scene's resolution whose box at each of its band's samples is at most
// this many of the scene's pixels on its longer side is drawn by area. Round a focus the mesh's
// cells are far smaller than a pixel and carry much light each: drawn by pixel centres, each
// gives a pixel all of its light per area or none of it, specks and spikes on a blurred disc.
constexpr float kAreaDrawPixels = 2.0f;

std::uint64_t grown_capacity(std::uint64_t needed, std::uint64_t limit) {
  const std::uint64_t pow2 = needed < 2 ? 1 : std::bit_ceil(needed);
  return std::min(pow2, limit);
}

gpu::Buffer geometry_buffer(gpu::Device& device, const char* label, std::uint64_t size,
                            gpu::BufferUsage usage) {
  auto buffer = device.create_buffer({label, size, usage | gpu::BufferUsage::CopyDst, false});
  if (!buffer) fatal(fmt::format("{}: {}", label, buffer.error().message));
  return *buffer;
}

template <typename T>
void write_all(gpu::Queue& queue, const gpu::Buffer& buffer, const std::vector<T>& data) {
  if (!data.empty()) queue.write_buffer(buffer, 0, std::as_bytes(std::span(data)));
}

// The first record of a setup's kind and path id, or -1.
std::ptrdiff_t find_record(const std::vector<GhostDrawRecord>& records, const GhostSetup& setup) {
  const auto kind = static_cast<std::uint8_t>(setup.kind);
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (records[k].kind == kind && records[k].path_id == setup.path_id) return std::ptrdiff_t(k);
  }
  return -1;
}

// The setups a frame draws: the first counted lens ghosts, then the first counted body ghosts.
template <typename F>
void for_each_rendered_setup(const GhostSetups& setups, F&& f) {
  const std::size_t lens =
      std::min<std::uint64_t>(setups.lens_ghost_render_count, setups.lens_ghosts.size());
  for (std::size_t i = 0; i < lens; ++i) f(setups.lens_ghosts[i]);
  const std::size_t body =
      std::min<std::uint64_t>(setups.body_ghost_render_count, setups.lens_body_ghosts.size());
  for (std::size_t i = 0; i < body; ++i) f(setups.lens_body_ghosts[i]);
}

// Marks the records of the ghosts `setups` draw whose light is faint or dim, and no others; the
// cull has listed their drawn triangles. Each ghost's light is taken at its brightest cell, as its
// colour scale holds it (the scale brings it to about 2^10), times its tweaks' brightness and
// strongest colour.
void mark_faint_ghosts(std::vector<GhostDrawRecord>& records, const GhostSetups& setups) {
  std::vector<double> light(records.size(), -1.0);
  double brightest = 0.0;
  for_each_rendered_setup(setups, [&](const GhostSetup& setup) {
    if (setup.tweaks && !setup.tweaks->render) return;
    const std::ptrdiff_t k = find_record(records, setup);
    // Only the ghosts with lit triangles that reach the scene are drawn.
    if (k < 0 || records[std::size_t(k)].drawn_ranges.empty()) return;
    double gain = 1.0;
    if (setup.tweaks) {
      const GhostTweaks& t = *setup.tweaks;
      gain = std::fabs(double(t.brightness)) *
             std::fmax(std::fmax(std::fabs(double(t.red)), std::fabs(double(t.green))),
                       std::fabs(double(t.blue)));
    }
    const double l = gain / double(records[std::size_t(k)].colour_scale);
    if (!std::isfinite(l)) return;
    light[std::size_t(k)] = l;
    brightest = std::fmax(brightest, l);
  });
  for (std::size_t k = 0; k < records.size(); ++k) {
    records[k].faint = light[k] >= 0.0 && light[k] <= kFaintGhostShare * brightest;
    records[k].dim = light[k] >= 0.0 && light[k] <= kDimGhostShare * brightest;
  }
}

// Whether a vertex carries light at either sample of its band: an XYZ of zeros (of either sign)
// at both adds nothing, whatever the fragment's gain.
bool carries_light(const GhostVertex& v) {
  constexpr std::uint64_t kMagnitudes = 0x7FFF7FFF7FFFull;
  return ((v.color | v.previous_color) & kMagnitudes) != 0;
}

// The length of (x, y), without the library's hypot (a tenth of the extents' time): the sides of
// a triangle on the sensor are far from overflowing.
float length(float x, float y) {
  return float(std::sqrt(double(x) * x + double(y) * y));
}
double length(double x, double y) {
  return std::sqrt(x * x + y * y);
}

// Twice a triangle's signed area across its band, from its corners at the band's lower (x[0],
// y[0]) and upper samples: its edges from the first corner, u and v, move linearly, so at t it is
// (1 - t)² a0 + t² a1 + t (1 - t) c with a0 = u0 × v0, a1 = u1 × v1 and c = u0 × v1 + u1 × v0.
// The corners are binary16 values, whose differences double holds exactly; the products it
// rounds are zero only where they are.
struct BandArea {
  double a0 = 0.0, a1 = 0.0, c = 0.0;
  // (q - p)² a0 + p² a1 + p (q - p) c: twice the area at t = p / q, times q².
  double at(double p, double q) const {
    return (q - p) * (q - p) * a0 + p * p * a1 + p * (q - p) * c;
  }
};

BandArea band_area(const float (&x)[2][3], const float (&y)[2][3]) {
  double u[2][2], v[2][2];  // [sample][axis]
  for (int s = 0; s < 2; ++s) {
    u[s][0] = double(x[s][1]) - double(x[s][0]);
    u[s][1] = double(y[s][1]) - double(y[s][0]);
    v[s][0] = double(x[s][2]) - double(x[s][0]);
    v[s][1] = double(y[s][2]) - double(y[s][0]);
  }
  const auto cross = [](const double(&a)[2], const double(&b)[2]) {
    return a[0] * b[1] - a[1] * b[0];
  };
  return {cross(u[0], v[0]), cross(u[1], v[1]), cross(u[0], v[1]) + cross(u[1], v[0])};
}

// The largest denominator of an instance's place in its band: (2i + 1) / (2n) with n below the
// instance count stride.
constexpr std::uint32_t kLargestPlaceDenominator = 2 * (kInstanceCountStride - 1);

// The place p / q of an instance (q even, p odd, q at most kLargestPlaceDenominator) that `t`
// stands for, if `area` is zero there as double evaluates it; none otherwise. `t` is a root of
// the area computed in double, near enough to p / q for its continued fraction to reach it.
ZeroAreaPlace zero_area_place(const BandArea& area, double t) {
  if (!(t > 0.0 && t < 1.0)) return {};
  // The last convergent of t's continued fraction within the largest denominator.
  double h1 = 1.0, h2 = 0.0, k1 = 0.0, k2 = 1.0;  // the two convergents before
  double p = 0.0, q = 1.0, x = t;
  for (int n = 0; n < 64; ++n) {
    const double a = std::floor(x);
    const double h = a * h1 + h2, k = a * k1 + k2;
    if (k > double(kLargestPlaceDenominator)) break;
    p = h;
    q = k;
    h2 = h1;
    h1 = h;
    k2 = k1;
    k1 = k;
    const double rest = x - a;
    if (!(rest > 1e-12)) break;
    x = 1.0 / rest;
  }
  if (std::fmod(q, 2.0) != 0.0 || !(p > 0.0 && p < q) || area.at(p, q) != 0.0) return {};
  return {static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(q)};
}

// The places in the band where a triangle whose area is not zero throughout has none, among the
// instances a draw can have: the roots of its area in (0, 1) that are such places.
std::array<ZeroAreaPlace, 2> zero_area_places(const BandArea& area) {
  // As a polynomial in t: (a0 + a1 - c) t² + (c - 2 a0) t + a0.
  const double a = area.a0 + area.a1 - area.c, b = area.c - 2.0 * area.a0, c = area.a0;
  std::array<ZeroAreaPlace, 2> places{};
  if (a == 0.0) {
    if (b != 0.0) places[0] = zero_area_place(area, -c / b);
    return places;
  }
  const double d = b * b - 4.0 * a * c;
  if (d < 0.0) return places;
  // The root without cancellation, then the other from their product.
  const double s = -0.5 * (b + std::copysign(std::sqrt(d), b));
  if (s == 0.0) return places;  // b = c = 0: the only root is at 0
  places[0] = zero_area_place(area, s / a);
  places[1] = zero_area_place(area, c / s);
  if (places[1] == places[0]) places[1] = {};
  return places;
}

// Where a triangle reaches on the sensor across its band, and its area (mm²) at the bands' upper
// samples. A triangle with a corner that is not a finite number has no image (the rasteriser's
// result for it is undefined, and the software driver spends seconds on a few of them), and one
// with no light at any corner adds nothing (whole ghosts of a preset can be dark where no light
// gets through): its box is empty and it is never drawn.
TriangleExtent sensor_triangle_extent(const GhostMeshBatch& batch, const std::uint32_t* corners) {
  constexpr TriangleExtent kNowhere{INFINITY, INFINITY, -INFINITY, -INFINITY, 0.0f};
  float x[2][3], y[2][3];  // at the band's lower and upper samples
  TriangleExtent e = kNowhere;
  if (!carries_light(batch.vertices[corners[0]]) && !carries_light(batch.vertices[corners[1]]) &&
      !carries_light(batch.vertices[corners[2]])) {
    return kNowhere;
  }
  for (int c = 0; c < 3; ++c) {
    const GhostVertex& v = batch.vertices[corners[c]];
    for (int s = 0; s < 2; ++s) {
      const std::uint32_t p = s == 0 ? v.previous_position : v.position;
      x[s][c] = half_to_float(std::uint16_t(p));
      y[s][c] = half_to_float(std::uint16_t(p >> 16));
      if (!std::isfinite(x[s][c]) || !std::isfinite(y[s][c])) return kNowhere;
      e.min_x = std::fmin(e.min_x, x[s][c]);
      e.max_x = std::fmax(e.max_x, x[s][c]);
      e.min_y = std::fmin(e.min_y, y[s][c]);
      e.max_y = std::fmax(e.max_y, y[s][c]);
    }
    e.band_move_mm = std::fmax(e.band_move_mm, length(x[1][c] - x[0][c], y[1][c] - y[0][c]));
  }
  // A triangle whose corners lie on one line at every instance covers nothing; the rasteriser may
  // still find pixel centres on that line (the software driver snaps the corners to its
  // sub-pixel grid, where they need not stay on one line, and sets up the interpolation by
  // dividing by the area of the unsnapped ones, zero or a rounding error), and gave those pixels
  // values that were not a number. Half floats put corners on one line at foci of the built-in
  // preset (a close light at 1920x1080). A triangle that has no area at only some places in its
  // band is not drawn at the instances there (zero_area).
  const BandArea area = band_area(x, y);
  if (area.a0 == 0.0 && area.a1 == 0.0 && area.c == 0.0) return kNowhere;
  e.zero_area = zero_area_places(area);
  e.altitude_mm = INFINITY;
  for (int s = 0; s < 2; ++s) {
    const float width = std::fmax(std::fmax(x[s][0], x[s][1]), x[s][2]) -
                        std::fmin(std::fmin(x[s][0], x[s][1]), x[s][2]);
    const float height = std::fmax(std::fmax(y[s][0], y[s][1]), y[s][2]) -
                         std::fmin(std::fmin(y[s][0], y[s][1]), y[s][2]);
    e.size_mm = std::fmax(e.size_mm, std::fmax(width, height));
    const double area2 = std::fabs(double(x[s][1] - x[s][0]) * double(y[s][2] - y[s][0]) -
                                   double(x[s][2] - x[s][0]) * double(y[s][1] - y[s][0]));
    double longest = 0.0;
    for (int c = 0; c < 3; ++c) {
      const int d = (c + 1) % 3;
      longest = std::fmax(longest, length(double(x[s][d] - x[s][c]), double(y[s][d] - y[s][c])));
    }
    e.altitude_mm = std::fmin(e.altitude_mm, longest > 0.0 ? float(area2 / longest) : 0.0f);
    if (s == 1) e.area_mm2 = float(0.5 * area2);
  }
  float luminance = 0.0f;
  for (int c = 0; c < 3; ++c) {
    const GhostVertex& v = batch.vertices[corners[c]];
    for (const std::uint64_t colour : {v.color, v.previous_color}) {
      const float y_value = half_to_float(std::uint16_t(colour >> 16));
      if (std::isfinite(y_value)) luminance += std::fabs(y_value);
    }
  }
  e.light = luminance / 6.0f;
  return e;
}

// The statistics of a ghost's triangles that the reduced-resolution choice reads, from their
// extents. The lit area is the smallest area that holds kLitShare of the ghost's light, its
// brightest triangles first: a wide veil of faint triangles round a small bright disc, which
// would multiply the summed area, is left out, and so are the few tiny triangles of a focus,
// while almost all of an evenly lit ghost counts.
constexpr double kLitShare = 0.9;
// A ghost with more than this share of its light in triangles thinner than a reduced pixel has
// crisp rims, folds or foci. Where it is drawn reduced, its triangles at least this fraction as
// bright as those that hold its brightest tenth of light (the disc, its rim and foci) are drawn
// at the scene's resolution instead: the reduced draw would blur and step them. The seam between
// the two lies where the ghost is that faint, so the reduced pixels' steps there hardly show.
// Only a compact sharp part, whose triangles cover at most kSharpMaxSceneShare of the scene, is
// drawn so: the sharp part of a large evenly lit ghost is most of the ghost, and drawing it at the
// scene's resolution would cost what the reduced draw saves.
constexpr double kSharpFineLightShare = 0.05;
constexpr double kSharpBrightestShare = 0.1;
constexpr double kSharpBrightnessFraction = 0.1;
constexpr double kSharpMaxSceneShare = 0.2;

// The values of GeometryChunk::drawn_small.
constexpr std::uint8_t kSmallByArea = 1;
constexpr std::uint8_t kThinByArea = 2;

// Whether a triangle belongs to its ghost's sharp part, which a ghost drawn reduced draws at the
// scene's resolution.
bool in_sharp_part(const GhostDrawRecord& record, const TriangleExtent& e) {
  if (record.sharp_thin_mm <= 0.0f) return e.light >= record.sharp_light;
  return e.light >= record.sharp_light / float(kSharpBrightnessFraction) &&
         e.altitude_mm < record.sharp_thin_mm;
}

void set_triangle_statistics(GhostDrawRecord& record, std::span<const TriangleExtent> extents,
                             std::vector<double>& areas, float fine_below_mm,
                             double scene_area_mm2) {
  areas.clear();
  for (const TriangleExtent& e : extents) areas.push_back(e.area_mm2);
  record.triangles = static_cast<std::uint32_t>(areas.size());
  record.mesh_area_mm2 = 0.0;
  for (double a : areas) record.mesh_area_mm2 += a;
  thread_local std::vector<std::pair<float, float>> lit;  // brightness, area
  lit.clear();
  double light = 0.0, fine_light = 0.0;
  for (const TriangleExtent& e : extents) {
    const double l = double(e.light), a = double(e.area_mm2);
    if (!(l > 0.0) || !(a > 0.0) || !std::isfinite(l * a)) continue;
    lit.emplace_back(e.light, e.area_mm2);
    light += l * a;
    if (e.altitude_mm < fine_below_mm) fine_light += l * a;
  }
  std::sort(lit.begin(), lit.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  record.lit_area_mm2 = 0.0;
  record.sharp_light = INFINITY;
  record.sharp_thin_mm = 0.0f;
  const bool sharp =
      light > 0.0 && std::isfinite(light) && fine_light > kSharpFineLightShare * light;
  double held = 0.0;
  for (const auto& [l, a] : lit) {
    if (held >= kLitShare * light) break;
    held += double(l) * double(a);
    record.lit_area_mm2 += double(a);
    if (sharp && !std::isfinite(record.sharp_light) && held >= kSharpBrightestShare * light)
      record.sharp_light = float(kSharpBrightnessFraction * double(l));
  }
  if (std::isfinite(record.sharp_light)) {
    double sharp_area = 0.0;
    for (const TriangleExtent& e : extents)
      sharp_area += e.light >= record.sharp_light ? double(e.area_mm2) : 0.0;
    record.sharp_part_large = !(sharp_area <= kSharpMaxSceneShare * scene_area_mm2);
    // A large sharp part is a bright disc, drawn into a finer reduced target. Its slivers
    // thinner than a reduced pixel and as bright as the triangles that hold its brightest tenth
    // of light (its folds' caustic lines), if they are compact, are still drawn at the scene's
    // resolution; the fainter ones stay in the reduced target, where the fan of slivers round
    // a cusp, crisp at the scene's resolution, is as soft as the reference's light there.
    if (record.sharp_part_large && fine_below_mm > 0.0f) {
      record.sharp_thin_mm = fine_below_mm;
      double thin_area = 0.0;
      for (const TriangleExtent& e : extents)
        thin_area += in_sharp_part(record, e) ? double(e.area_mm2) : 0.0;
      if (!(thin_area > 0.0 && thin_area <= kSharpMaxSceneShare * scene_area_mm2))
        record.sharp_thin_mm = 0.0f;
    }
    if (record.sharp_part_large && record.sharp_thin_mm <= 0.0f) record.sharp_light = INFINITY;
  } else {
    record.sharp_part_large = false;
  }
  // The size of the triangles the reduced draw would take: a compact sharp part's (a focus
  // refined into many tiny cells) are drawn at the scene's resolution in any case.
  areas.clear();
  record.smooth_area_mm2 = 0.0;
  // A thin sharp part leaves the choice as it was without it.
  for (const TriangleExtent& e : extents) {
    if (e.light >= record.sharp_light && record.sharp_thin_mm <= 0.0f) continue;
    areas.push_back(e.area_mm2);
    record.smooth_area_mm2 += double(e.area_mm2);
  }
  record.smooth_triangles = static_cast<std::uint32_t>(areas.size());
  record.small_triangle_area_mm2 = 0.0;
  if (!areas.empty()) {
    const auto small = areas.begin() + std::ptrdiff_t(areas.size() / 20);
    std::nth_element(areas.begin(), small, areas.end());
    record.small_triangle_area_mm2 = *small;
  }
}

// Builds the staging of one chunk that holds every ghost of `batch`, the ghosts in parallel, as
// the upload's chunk-by-chunk walk would (each ghost's vertices in the order its triangles first
// name them, behind those of the ghosts before it). Only when each ghost's triangles name
// vertices that no other ghost's do and the whole batch fits one chunk; false otherwise, with
// nothing built.
bool stage_disjoint_ghosts(const GhostMeshBatch& batch, const GeometryLimits& limits,
                           GeometryStaging& chunk, std::vector<std::uint32_t>& local,
                           std::vector<GhostDrawRecord>& records,
                           std::vector<std::uint32_t>& first_indices) {
  constexpr std::uint32_t kNotInChunk = UINT32_MAX;
  struct Ghost {
    std::size_t range = 0;          // in the batch's draw ranges
    std::uint64_t first_index = 0;  // in the chunk's indices
    std::uint32_t low = UINT32_MAX, high = 0;
    std::uint64_t vertex_count = 0;
    std::uint64_t first_vertex = 0;  // in the chunk's vertices
  };
  std::vector<Ghost> ghosts;
  ghosts.reserve(batch.draw_ranges.size());
  std::uint64_t index_total = 0;
  for (std::size_t i = 0; i < batch.draw_ranges.size(); ++i) {
    const GhostDrawRange& range = batch.draw_ranges[i];
    if (range.index_count == 0) continue;
    if (std::uint64_t(range.first_index) + range.index_count > batch.indices.size() ||
        range.index_count % 3 != 0) {
      fatal("Invariant violation: ghost draw range outside the index list");
    }
    ghosts.push_back({i, index_total});
    index_total += range.index_count;
  }
  if (index_total > limits.indices) return false;
  ThreadPool& pool = data_parallel_pool();
  pool.for_each_index(ghosts.size(), [&](std::size_t k) {
    Ghost& g = ghosts[k];
    const GhostDrawRange& range = batch.draw_ranges[g.range];
    for (std::uint32_t t = 0; t < range.index_count; ++t) {
      const std::uint32_t v = batch.indices[range.first_index + t];
      if (v >= batch.vertices.size())
        fatal("Invariant violation: ghost index outside the vertex list");
      g.low = std::min(g.low, v);
      g.high = std::max(g.high, v);
    }
  });
  // Disjoint spans of vertices, and room for all of them in one chunk.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
  spans.reserve(ghosts.size());
  std::uint64_t span_total = 0;
  for (const Ghost& g : ghosts) {
    spans.emplace_back(g.low, g.high);
    span_total += std::uint64_t(g.high) - g.low + 1;
  }
  if (span_total > limits.vertices) return false;
  std::sort(spans.begin(), spans.end());
  for (std::size_t k = 1; k < spans.size(); ++k) {
    if (spans[k].first <= spans[k - 1].second) return false;
  }

  chunk.indices.resize(index_total);
  chunk.extents.resize(index_total / 3);
  // Each ghost numbers its vertices from 0 in the order its triangles first name them.
  pool.for_each_index(ghosts.size(), [&](std::size_t k) {
    Ghost& g = ghosts[k];
    const GhostDrawRange& range = batch.draw_ranges[g.range];
    const std::uint32_t* corners = batch.indices.data() + range.first_index;
    std::uint32_t* out = chunk.indices.data() + g.first_index;
    std::uint32_t next = 0;
    for (std::uint32_t t = 0; t < range.index_count; ++t) {
      std::uint32_t& at = local[corners[t]];
      if (at == kNotInChunk) at = next++;
      out[t] = at;
    }
    g.vertex_count = next;
  });
  std::uint64_t vertex_total = 0;
  for (Ghost& g : ghosts) {
    g.first_vertex = vertex_total;
    vertex_total += g.vertex_count;
  }
  chunk.vertices.resize(vertex_total);
  // A vertex's first naming is where its number is the next one not yet given out.
  pool.for_each_index(ghosts.size(), [&](std::size_t k) {
    const Ghost& g = ghosts[k];
    const GhostDrawRange& range = batch.draw_ranges[g.range];
    const std::uint32_t* corners = batch.indices.data() + range.first_index;
    std::uint32_t* out = chunk.indices.data() + g.first_index;
    GhostVertex* vertices = chunk.vertices.data() + g.first_vertex;
    const auto offset = static_cast<std::uint32_t>(g.first_vertex);
    std::uint32_t next = 0;
    for (std::uint32_t t = 0; t < range.index_count; ++t) {
      if (out[t] == next) vertices[next++] = batch.vertices[corners[t]];
      out[t] += offset;
    }
  });

  records.resize(ghosts.size());
  first_indices.resize(ghosts.size());
  for (std::size_t k = 0; k < ghosts.size(); ++k) {
    const GhostDrawRange& range = batch.draw_ranges[ghosts[k].range];
    GhostDrawRecord& record = records[k];
    record.ranges.push_back({0, static_cast<std::uint32_t>(ghosts[k].first_index),
                             static_cast<std::uint32_t>(range.index_count)});
    first_indices[k] = range.first_index;
  }
  return true;
}

}  // namespace

GeometryLimits geometry_limits(std::uint64_t max_buffer_size, std::uint64_t max_binding_size) {
  const std::uint64_t l =
      std::min<std::uint64_t>({max_buffer_size, max_binding_size, 1073741824ull});
  if (l < 144) fatal("geometry buffer limits are too small for a single triangle");
  return {l / 48, l / 4};
}

void geometry_buffer_upload(RenderPipelines& r, gpu::Device& device, gpu::Queue& queue,
                            const GhostMeshBatch& batch) {
  const std::uint64_t ghosts = std::max<std::uint64_t>(batch.draw_ranges.size(), 1);
  if (ghosts > r.ghost_tweak_capacity) {
    r.ghost_tweaks_buffer = geometry_buffer(
        device, "zelvik_ghost_tweaks", ghosts * r.ghost_tweak_stride, gpu::BufferUsage::Uniform);
    r.ghost_tweak_capacity = ghosts;
  }
  create_ghost_draw_bind_group(r, device, queue);

  // The draw by area reads a chunk's buffers whole through storage bindings.
  const GeometryLimits limits = geometry_limits(device.limits().max_buffer_size,
                                                device.limits().max_storage_buffer_binding_size);
  std::vector<GeometryStaging>& contents = r.geometry_staging;
  std::size_t closed = 0;  // of `contents`, the chunks built so far; the next one is being built
  const auto open_chunk = [&]() -> GeometryStaging& {
    if (contents.size() <= closed) contents.resize(closed + 1);
    GeometryStaging& c = contents[closed];
    c.vertices.clear();
    c.indices.clear();
    c.extents.clear();
    return c;
  };
  GeometryStaging* current = &open_chunk();
  // Batch vertex -> its index in the current chunk, kNotInChunk for those it does not hold yet.
  constexpr std::uint32_t kNotInChunk = UINT32_MAX;
  std::vector<std::uint32_t>& local = r.geometry_vertex_slots;
  local.assign(batch.vertices.size(), kNotInChunk);
  thread_local std::vector<std::uint32_t> in_chunk;  // the batch vertices the current chunk holds
  in_chunk.clear();
  std::vector<GhostDrawRecord> records;
  std::vector<std::uint32_t> first_indices;  // per record, its first in the batch's indices
  first_indices.reserve(batch.draw_ranges.size());
  const auto close_chunk = [&] {
    ++closed;
    current = &open_chunk();
    for (std::uint32_t v : in_chunk) local[v] = kNotInChunk;
    in_chunk.clear();
  };
  // Most batches (every ghost's own vertices, one chunk) are staged ghost by ghost in
  // parallel; the walk below gives the same chunks for any batch.
  if (stage_disjoint_ghosts(batch, limits, *current, local, records, first_indices)) {
    if (!current->indices.empty()) closed = 1;
  } else {
    for (const GhostDrawRange& range : batch.draw_ranges) {
      if (range.index_count == 0) continue;
      if (std::uint64_t(range.first_index) + range.index_count > batch.indices.size() ||
          range.index_count % 3 != 0) {
        fatal("Invariant violation: ghost draw range outside the index list");
      }
      GhostDrawRecord record;
      for (std::uint32_t t = 0; t < range.index_count; t += 3) {
        const std::uint32_t* corners = &batch.indices[range.first_index + t];
        std::uint64_t fresh = 0;
        for (int c = 0; c < 3; ++c) {
          if (corners[c] >= batch.vertices.size()) {
            fatal("Invariant violation: ghost index outside the vertex list");
          }
          fresh += local[corners[c]] == kNotInChunk ? 1 : 0;
        }
        if (current->vertices.size() + fresh > limits.vertices ||
            current->indices.size() > limits.indices - 3) {
          if (current->indices.empty()) fatal("single triangle exceeds the geometry buffer limits");
          close_chunk();
        }
        if (record.ranges.empty() || record.ranges.back().chunk != closed) {
          record.ranges.push_back({closed, static_cast<std::uint32_t>(current->indices.size()), 0});
        }
        for (int c = 0; c < 3; ++c) {
          std::uint32_t& at = local[corners[c]];
          if (at == kNotInChunk) {
            at = static_cast<std::uint32_t>(current->vertices.size());
            current->vertices.push_back(batch.vertices[corners[c]]);
            in_chunk.push_back(corners[c]);
          }
          current->indices.push_back(at);
        }
        record.ranges.back().count += 3;
        current->extents.emplace_back();  // below, with the ghost's statistics
      }
      records.push_back(std::move(record));
      first_indices.push_back(range.first_index);
    }
    if (!current->indices.empty()) ++closed;
  }
  // Each record's ghost, the draw ranges with triangles in their order.
  for (std::size_t i = 0, k = 0; i < batch.draw_ranges.size(); ++i) {
    const GhostDrawRange& range = batch.draw_ranges[i];
    if (range.index_count == 0) continue;
    GhostDrawRecord& record = records[k++];
    record.drawn_ranges = record.ranges;
    record.path_id = range.path_id;
    record.iris_crossings = range.iris_crossings;
    record.barrel_texture_strength = range.barrel_texture_strength;
    record.barrel_edge_fade = range.barrel_edge_fade;
    record.kind = range.kind;
    record.colour_scale =
        range.colour_scale > 0.0f && std::isfinite(range.colour_scale) ? range.colour_scale : 1.0f;
    record.small_by_area = range.small_by_area;
  }
  const std::size_t used = closed;
  // Each ghost's triangles' extents and its statistics over all of them, the ghosts in parallel
  // (each writes the extents of its own triangles only).
  data_parallel_pool().for_each_index(records.size(), [&](std::size_t k) {
    GhostDrawRecord& record = records[k];
    thread_local std::vector<TriangleExtent> ghost_extents;  // of a ghost in several chunks
    thread_local std::vector<double> areas;                  // scratch
    const auto extents_of = [&](const ChunkRange& range) {
      return std::span(contents[range.chunk].extents).subspan(range.first / 3, range.count / 3);
    };
    const std::uint32_t* corners = batch.indices.data() + first_indices[k];
    for (const ChunkRange& range : record.ranges) {
      for (TriangleExtent& e : extents_of(range)) {
        e = sensor_triangle_extent(batch, corners);
        record.band_move_mm = std::fmax(record.band_move_mm, e.band_move_mm);
        corners += 3;
      }
    }
    if (record.ranges.size() == 1) {
      set_triangle_statistics(record, extents_of(record.ranges[0]), areas, 0.0f, 0.0);
      return;
    }
    ghost_extents.clear();
    for (const ChunkRange& range : record.ranges) {
      const auto e = extents_of(range);
      ghost_extents.insert(ghost_extents.end(), e.begin(), e.end());
    }
    set_triangle_statistics(record, ghost_extents, areas, 0.0f, 0.0);
  });

  while (r.geometry_chunks.size() < used) {
    GeometryChunk chunk;
    chunk.vertex_buffer = geometry_buffer(device, "zelvik_geometry_vertices", 48, kVertexUsage);
    chunk.index_buffer = geometry_buffer(device, "zelvik_geometry_indices", 4, kIndexUsage);
    r.geometry_chunks.push_back(std::move(chunk));
  }
  for (std::size_t i = 0; i < used; ++i) {
    GeometryChunk& chunk = r.geometry_chunks[i];
    const std::uint64_t nv = contents[i].vertices.size(), ni = contents[i].indices.size();
    if (nv > chunk.vertex_capacity) {
      if (nv > limits.vertices) {
        fatal(fmt::format("required capacity {} exceeds geometry buffer limit {}", nv,
                          limits.vertices));
      }
      chunk.vertex_capacity = grown_capacity(nv, limits.vertices);
      chunk.vertex_buffer = geometry_buffer(device, "zelvik_geometry_vertices",
                                            chunk.vertex_capacity * 48, kVertexUsage);
      chunk.area_bind_group = {};
    }
    if (ni > chunk.index_capacity) {
      if (ni > limits.indices) {
        fatal(fmt::format("required capacity {} exceeds geometry buffer limit {}", ni,
                          limits.indices));
      }
      chunk.index_capacity = grown_capacity(ni, limits.indices);
      chunk.index_buffer =
          geometry_buffer(device, "zelvik_geometry_indices", chunk.index_capacity * 4, kIndexUsage);
      chunk.area_bind_group = {};
    }
    write_all(queue, chunk.vertex_buffer, contents[i].vertices);
    chunk.index_count = ni;
    // Until the first cull every triangle is drawn; the index buffer is written before a draw.
    chunk.drawn_indices = contents[i].indices;
    chunk.drawn_moves.resize(contents[i].extents.size());
    for (std::size_t t = 0; t < contents[i].extents.size(); ++t)
      chunk.drawn_moves[t] = contents[i].extents[t].band_move_mm;
    chunk.drawn_sharp.assign(contents[i].extents.size(), 0);
    chunk.drawn_small.assign(contents[i].extents.size(), 0);
    chunk.drawn_zero_area.resize(contents[i].extents.size());
    for (std::size_t t = 0; t < contents[i].extents.size(); ++t)
      chunk.drawn_zero_area[t] = contents[i].extents[t].zero_area;
    chunk.indices.swap(contents[i].indices);
    chunk.extents.swap(contents[i].extents);
  }
  for (std::size_t i = used; i < r.geometry_chunks.size(); ++i) {
    GeometryChunk& idle = r.geometry_chunks[i];
    idle.index_count = 0;
    idle.indices = {};
    idle.extents = {};
    idle.drawn_indices = {};
    idle.drawn_moves = {};
    idle.drawn_sharp = {};
    idle.drawn_small = {};
    idle.drawn_zero_area = {};
  }
  r.ghost_draw_records = std::move(records);
  r.chunks_in_use = used;
  r.culled_window.reset();
  r.drawn_indices_written = false;

  std::vector<std::uint64_t> sizes;
  for (const GeometryChunk& c : r.geometry_chunks)
    sizes.push_back(c.vertex_capacity * 48 + c.index_capacity * 4);
  const std::size_t keep = geometry_chunks_to_keep(sizes, used);
  r.geometry_chunks.resize(keep);
  if (r.geometry_staging.size() > keep) r.geometry_staging.resize(keep);
}

std::size_t geometry_chunks_to_keep(std::span<const std::uint64_t> chunk_bytes, std::size_t used) {
  std::uint64_t total = 0;
  for (std::size_t j = 0; j < used && j < chunk_bytes.size(); ++j) {
    if (__builtin_add_overflow(total, chunk_bytes[j], &total)) total = UINT64_MAX;
  }
  std::size_t keep = std::min(used, chunk_bytes.size());
  for (std::size_t j = keep; j < chunk_bytes.size(); ++j) {
    if (__builtin_add_overflow(total, chunk_bytes[j], &total)) total = UINT64_MAX;
    if (total > kGeometryCacheBytes) break;
    keep = j + 1;
  }
  return keep;
}

DrawSettings draw_settings_record(const RenderSettings& settings, float s) {
  const SensorWindow& w = settings.sensor_window;
  const float width = ((1.0f - w.crop_x) * w.width_mm) * s;
  const float aspect = static_cast<float>(w.format_height_px) /
                       std::fmax(static_cast<float>(w.format_width_px), 0.01f);
  const float height = ((1.0f - w.crop_y) * ((aspect * w.width_mm) * w.height_scale)) * s;
  const auto half = [](float extent) {
    const float h = std::fmax(0.5f * extent, kTiny);
    return std::isnan(h) ? kTiny : h;
  };
  DrawSettings d;
  d.offset_x_mm = w.offset_x_mm;
  d.offset_y_mm = w.offset_y_mm;
  d.half_width_mm = half(width);
  d.half_height_mm = half(height);
  d.instance_count = static_cast<std::uint32_t>(settings.simulation.instance_count);
  return d;
}

IrisSettings iris_settings_record(std::span<const Element> elements) {
  IrisSettings s;
  for (const Element& e : elements) {
    const auto* iris = std::get_if<Iris>(&e.kind);
    if (iris == nullptr) continue;
    s.present = 1;
    s.blade_count = iris->blade_count < 4 ? 3.0f : static_cast<float>(iris->blade_count);
    s.opening_radius_mm = std::fmax(static_cast<float>(iris->default_opening_radius_mm), kTiny);
    s.roundness = std::fmin(std::fmax(static_cast<float>(iris->roundness), 0.0f), 1.0f);
    s.rotation_rad = static_cast<float>(iris->rotation) * 0.017453292f;
    const float sharp = std::fmax(static_cast<float>(iris->sharpness) + 0.1f, 0.0f);
    s.edge_sharpness = sharp > 1.0f ? 1000.0f : sharp * sharp * sharp * 1000.0f;
    break;
  }
  return s;
}

void update_ghost_draw_uniforms(RenderPipelines& r, gpu::Queue& queue,
                                const RenderSettings& settings, std::span<const Element> elements) {
  const DrawSettings d = draw_settings_record(settings, r.scene_padding);
  r.sensor_offset_x_mm = d.offset_x_mm;
  r.sensor_offset_y_mm = d.offset_y_mm;
  r.sensor_width_mm = 2.0f * d.half_width_mm;
  r.sensor_height_mm = 2.0f * d.half_height_mm;
  r.instance_count = d.instance_count;
  queue.write_buffer(r.draw_settings_buffer, 0, record_bytes(d));
  const IrisSettings iris = iris_settings_record(elements);
  r.iris_present = iris.present == 1;
  queue.write_buffer(r.iris_settings_buffer, 0, record_bytes(iris));
}

GhostDrawFeatures ghost_draw_features(const GhostDrawRecord& record, bool iris_present,
                                      std::uint32_t texture_flags) {
  GhostDrawFeatures f;
  f.iris_crossings = iris_present ? std::min<std::uint32_t>(record.iris_crossings, 3) : 0;
  f.iris_texture = f.iris_crossings > 0 && (texture_flags & kTextureFlagIris) != 0;
  f.dirt_map = (texture_flags & kTextureFlagDirtMap) != 0;
  f.barrel = record.kind == static_cast<std::uint8_t>(GhostKind::LensBody);
  f.barrel_texture = f.barrel && (texture_flags & kTextureFlagBarrel) != 0;
  return f;
}

std::vector<std::byte> ghost_tweak_records(const std::vector<GhostDrawRecord>& records,
                                           std::uint64_t stride, const GhostSetups& setups,
                                           std::uint64_t selected_path_id,
                                           std::uint8_t selection_kind,
                                           std::array<float, 3> light_color,
                                           WorkingColorSpace space) {
  std::vector<std::byte> bytes(records.size() * stride, std::byte{0});
  GhostTweakRecord fallback;
  fallback.color_matrix = working_space_color_transform(light_color, space);
  for (std::size_t k = 0; k < records.size(); ++k) {
    std::memcpy(bytes.data() + k * stride, &fallback, sizeof fallback);
  }
  for_each_rendered_setup(setups, [&](const GhostSetup& setup) {
    const std::ptrdiff_t k = find_record(records, setup);
    if (k < 0) return;
    const GhostDrawRecord& record = records[std::size_t(k)];
    std::array<float, 3> color = light_color;
    GhostTweakRecord t;
    if (setup.tweaks) {
      color = {light_color[0] * setup.tweaks->red, light_color[1] * setup.tweaks->green,
               light_color[2] * setup.tweaks->blue};
      t.brightness = setup.tweaks->brightness;
    }
    t.instance_count = record.instances;
    t.iris_crossings = record.iris_crossings;
    t.selected = selection_kind != kNoSelection && setup.path_id == selected_path_id &&
                         static_cast<std::uint8_t>(setup.kind) == selection_kind
                     ? 1
                     : 0;
    t.kind = static_cast<std::uint32_t>(setup.kind);
    t.barrel_texture_strength = record.barrel_texture_strength;
    t.barrel_edge_fade = record.barrel_edge_fade;
    const float unscale = 1.0f / record.colour_scale;
    t.color_matrix = working_space_color_transform(
        {color[0] * unscale, color[1] * unscale, color[2] * unscale}, space);
    std::memcpy(bytes.data() + std::size_t(k) * stride, &t, sizeof t);
  });
  return bytes;
}

namespace {

// Large smooth ghosts: from this many scene rows, a step of the reduced resolution's factor per
// this many rows (a reduced target of 240 to 480 rows, 2 at 540 rows), up to the largest factor
// (3840x2160 draws them at 8, into about 290 rows as 1920x1080 does at 4); a ghost's mesh must
// cover this share of the scene, with at least this many reduced pixels per triangle. Above a
// factor of kMaxFallbackFactor a ghost whose triangles are too small for the factor is drawn at
// half of it where they are large enough for that.
constexpr std::uint32_t kReducedGhostMinRows = 540;
constexpr std::uint32_t kReducedGhostRowsPerStep = 240;
constexpr std::uint32_t kMaxReducedGhostFactor = 8;
constexpr std::uint32_t kMaxFallbackFactor = 4;
constexpr double kReducedGhostMinFrameShare = 0.125;
constexpr double kReducedGhostMinTrianglePixels = 16.0;
constexpr double kReducedGhostMinSmallTrianglePixels = 0.25;

// A ghost is drawn at the reduced resolution when its light covers much of the screen, its
// triangles outside a compact sharp part (drawn at the scene's resolution) span many reduced
// pixels each (their light varies smoothly across them), no more than one in twenty of those is
// below a quarter of a reduced pixel (a focus or caustic, whose sharp light a reduced pixel would
// smear) and it reads no texture whose detail a reduced pixel would lose. Only
// the triangles that can reach the scene count: a focus beside the frame is never drawn, and a
// ghost that fills the frame with smooth light from a mesh folded far outside it is as smooth as
// any other.
bool draws_reduced(const RenderPipelines& r, const GhostDrawRecord& record,
                   const GhostDrawFeatures& features, std::uint32_t factor) {
  if (factor <= 1 || record.smooth_triangles == 0 || features.dirt_map || features.iris_texture ||
      features.barrel_texture) {
    return false;
  }
  const double px_per_mm2 =
      double(r.scene_target.width) / std::max(double(r.sensor_width_mm), 1e-12) *
      double(r.scene_target.height) / std::max(double(r.sensor_height_mm), 1e-12);
  const double area_px = record.mesh_area_mm2 * px_per_mm2;
  const double lit_px = record.lit_area_mm2 * px_per_mm2;
  const double scene_px = double(r.scene_target.width) * double(r.scene_target.height);
  const double reduced_px = double(factor) * double(factor);
  return std::isfinite(area_px) && area_px >= kReducedGhostMinFrameShare * scene_px &&
         lit_px >= kReducedGhostMinFrameShare * scene_px &&
         record.smooth_area_mm2 * px_per_mm2 / record.smooth_triangles >=
             kReducedGhostMinTrianglePixels * reduced_px &&
         record.small_triangle_area_mm2 * px_per_mm2 >=
             kReducedGhostMinSmallTrianglePixels * reduced_px;
}

// The scene's pixels per millimetre of the sensor, along its finer side.
double scene_px_per_mm(const RenderPipelines& r) {
  return std::max(double(r.scene_target.width) / std::max(double(r.sensor_width_mm), 1e-12),
                  double(r.scene_target.height) / std::max(double(r.sensor_height_mm), 1e-12));
}

// Instances of a band closer together than a pixel of the target they are drawn into add up to
// the image of fewer: a triangle whose corners move less than k pixels across a band is drawn
// with k instances (at most the frame's count), each k-th of the band's light at the middle of
// its k-th of the band, so none lies more than half a pixel from where one of the frame's count
// would. The band's light is the same for any count. Neighbours drawn with different counts
// meet at their shared corners to within that half pixel too.
std::uint32_t instance_count_for_move(const RenderPipelines& r, float band_move_mm,
                                      std::uint32_t factor) {
  const std::uint32_t n = std::min(r.instance_count, kInstanceCountStride - 1);
  if (!r.merged_instances_on || n <= 1) return n;
  const double px_per_mm = scene_px_per_mm(r) / double(std::max<std::uint32_t>(factor, 1));
  const double move_px = double(band_move_mm) * px_per_mm;
  if (!(move_px < double(n))) return n;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(move_px)));
}

// The instance of n that sits at `place` in its band, if one does.
std::optional<std::uint32_t> instance_at(ZeroAreaPlace place, std::uint32_t n) {
  const std::uint32_t twice = 2 * n;
  if (place.q == 0 || twice % place.q != 0 || (twice / place.q) % 2 == 0) return std::nullopt;
  return ((twice / place.q) * place.p - 1) / 2;
}

// The rasterised runs with the instances at which a triangle has no area left out of its draw:
// a run with such a triangle is drawn one instance at a time, in the order of the instanced draw
// (instance by instance, each in the run's order), each time without the triangles that have
// none there. Every pixel takes the other triangles' light in the order it did, and only those
// triangles' draw at those instances is left out. The draw by area needs none of this: it finds
// the area of each instance itself.
void leave_out_zero_area_instances(const RenderPipelines& r, std::vector<InstancedRange>& runs) {
  thread_local std::vector<InstancedRange> split;
  split.clear();
  bool any = false;
  for (const InstancedRange& run : runs) {
    const GeometryChunk& chunk = r.geometry_chunks[run.range.chunk];
    const std::uint32_t n = std::min(run.instances, kInstanceCountStride - 1);
    const std::uint32_t end = run.range.first + run.range.count;
    bool gaps = false;
    for (std::uint32_t i = run.range.first; i < end && !gaps; i += 3) {
      for (const ZeroAreaPlace place : chunk.drawn_zero_area[i / 3])
        gaps = gaps || instance_at(place, n).has_value();
    }
    if (!gaps) {
      split.push_back(run);
      continue;
    }
    any = true;
    for (std::uint32_t j = 0; j < n; ++j) {
      std::optional<InstancedRange> open;
      for (std::uint32_t i = run.range.first; i < end; i += 3) {
        const auto& places = chunk.drawn_zero_area[i / 3];
        if (instance_at(places[0], n) == j || instance_at(places[1], n) == j) {
          if (open) split.push_back(*open);
          open.reset();
        } else if (open) {
          open->range.count += 3;
        } else {
          open = InstancedRange{{run.range.chunk, i, 3}, run.instances, j};
        }
      }
      if (open) split.push_back(*open);
    }
  }
  if (any) runs.swap(split);
}

// The ghost's drawn ranges cut into runs of one instance count each; the cull has ordered each
// range by move, so a range gives at most one run per count. Only a ghost drawn at the reduced
// resolution gives its slower triangles fewer instances than its fastest: there the seams
// between runs (within half a reduced pixel) are smoothed by the upsampling, while at the
// scene's resolution they, and small foci drawn with fewer samples, would show pixel by pixel;
// there only the small triangles drawn by area of a reduced ghost's sharp part take their own.
void set_instanced_ranges(const RenderPipelines& r, GhostDrawRecord& record, std::uint32_t factor,
                          bool reduced) {
  record.instanced_ranges.clear();
  record.sharp_ranges.clear();
  record.area_ranges.clear();
  record.instances = instance_count_for_move(r, record.band_move_mm, factor);
  const std::uint32_t sharp_instances = instance_count_for_move(r, record.band_move_mm, 1);
  for (const ChunkRange& range : record.drawn_ranges) {
    const GeometryChunk& chunk = r.geometry_chunks[range.chunk];
    for (std::uint32_t i = range.first; i < range.first + range.count; i += 3) {
      const bool sharp = reduced && chunk.drawn_sharp[i / 3] != 0;
      // Only at the scene's resolution: a reduced target's pixels are no finer than its smooth
      // triangles.
      const std::uint8_t by_area = chunk.drawn_small[i / 3];
      const bool small =
          ((!reduced || sharp) && by_area == kSmallByArea) || (sharp && by_area == kThinByArea);
      // A reduced ghost's small sharp triangles, drawn by area, take the instances their own
      // move across the band needs at the scene's resolution: each instance's light is spread
      // over the pixels its square parts cover, so no seam shows between runs of different
      // counts.
      const std::uint32_t n =
          sharp ? small ? instance_count_for_move(r, chunk.drawn_moves[i / 3], 1) : sharp_instances
          : reduced ? instance_count_for_move(r, chunk.drawn_moves[i / 3], factor)
                    : record.instances;
      std::vector<InstancedRange>& runs = small   ? record.area_ranges
                                          : sharp ? record.sharp_ranges
                                                  : record.instanced_ranges;
      if (!runs.empty()) {
        InstancedRange& last = runs.back();
        if (last.range.chunk == range.chunk && last.instances == n &&
            last.range.first + last.range.count == i) {
          last.range.count += 3;
          continue;
        }
      }
      runs.push_back({{range.chunk, i, 3}, n, std::nullopt});
    }
  }
  leave_out_zero_area_instances(r, record.instanced_ranges);
  leave_out_zero_area_instances(r, record.sharp_ranges);
}

// The altitude (mm) below which a triangle is thinner than a pixel of the reduced target, 0 when
// no ghost is drawn reduced.
float fine_altitude_mm(const RenderPipelines& r, std::uint32_t factor) {
  if (factor <= 1) return 0.0f;
  const double px_per_mm = scene_px_per_mm(r);
  const double altitude = double(factor) / px_per_mm;
  return std::isfinite(altitude) ? float(altitude) : 0.0f;
}

// The size (mm, as TriangleExtent::size_mm) up to which a triangle is drawn by area, -1 when none
// is.
float area_size_mm(const RenderPipelines& r) {
  if (!r.area_draw_on) return -1.0f;
  const double px_per_mm = scene_px_per_mm(r);
  const double size = double(kAreaDrawPixels) / px_per_mm;
  return std::isfinite(size) ? float(size) : -1.0f;
}

}  // namespace

// The factor of the target a ghost is drawn into: 1 for one at the scene's resolution, half the
// reduced factor (from 4) for a reduced ghost whose sharp part is too large to leave the reduced
// draw or, above kMaxFallbackFactor, whose triangles are too small for it, kFaintGhostFactorTimes
// it for a faint one, kDimGhostFactorTimes it for a dim one whose triangles are large enough for
// that target, the reduced factor for the others.
std::uint32_t draw_factor(const RenderPipelines& r, const GhostDrawRecord& record,
                          const GhostDrawFeatures& features, std::uint32_t factor) {
  if (!draws_reduced(r, record, features, factor)) {
    return factor > kMaxFallbackFactor && draws_reduced(r, record, features, factor / 2)
               ? factor / 2
               : 1;
  }
  if (record.faint) return factor * kFaintGhostFactorTimes;
  if (record.sharp_part_large) return factor >= 4 ? factor / 2 : factor;
  return record.dim && draws_reduced(r, record, features, factor * kDimGhostFactorTimes)
             ? factor * kDimGhostFactorTimes
             : factor;
}

// None for small frames, where a reduced pixel would be a visible share of a ghost.
std::uint32_t reduced_ghost_factor(const RenderPipelines& r) {
  if (!r.device) return 1;  // no device to size the reduced target with
  if (r.reduced_ghost_factor != 0) return r.reduced_ghost_factor;
  if (r.scene_target.height < kReducedGhostMinRows) return 1;
  return std::clamp<std::uint32_t>(r.scene_target.height / kReducedGhostRowsPerStep, 2,
                                   kMaxReducedGhostFactor);
}

void cull_ghost_triangles(RenderPipelines& r) {
  const std::array<float, 4> window = {r.sensor_offset_x_mm, r.sensor_offset_y_mm,
                                       r.sensor_width_mm, r.sensor_height_mm};
  const float fine_below_mm = fine_altitude_mm(r, reduced_ghost_factor(r));
  const float small_mm = area_size_mm(r);
  // A scene pixel (mm), below which a thin sharp part's slivers are drawn by area.
  const float thin_mm = small_mm < 0.0f ? -1.0f : small_mm / kAreaDrawPixels;
  const auto by_area = [&](const GhostDrawRecord& record, const TriangleExtent& e) {
    if (record.small_by_area && e.size_mm <= small_mm) return kSmallByArea;
    return record.sharp_thin_mm > 0.0f && in_sharp_part(record, e) && e.altitude_mm < thin_mm
               ? kThinByArea
               : std::uint8_t{0};
  };
  if (r.culled_window == window && r.culled_fine_altitude_mm == fine_below_mm &&
      r.culled_area_size_mm == small_mm) {
    return;
  }
  r.culled_window = window;
  r.culled_fine_altitude_mm = fine_below_mm;
  r.culled_area_size_mm = small_mm;
  r.drawn_indices_written = false;
  const float x0 = window[0] - 0.5f * window[2], x1 = window[0] + 0.5f * window[2];
  const float y0 = window[1] - 0.5f * window[3], y1 = window[1] + 0.5f * window[3];
  for (std::size_t i = 0; i < r.chunks_in_use; ++i) {
    r.geometry_chunks[i].drawn_indices.clear();
    r.geometry_chunks[i].drawn_moves.clear();
    r.geometry_chunks[i].drawn_sharp.clear();
    r.geometry_chunks[i].drawn_small.clear();
    r.geometry_chunks[i].drawn_zero_area.clear();
  }
  // Nowhere (not finite or dark), or wholly beside the window: no instance of it adds anything
  // to a pixel of the scene.
  const auto beside = [&](const TriangleExtent& e) {
    return !(e.min_x <= e.max_x) || e.max_x < x0 || e.min_x > x1 || e.max_y < y0 || e.min_y > y1;
  };
  // Each ghost's statistics and the order of its kept triangles depend on that ghost alone, so
  // the ghosts are taken in parallel; their kept triangles are then appended to the chunks' drawn
  // lists in the records' order, as one ghost after the other would.
  std::vector<std::vector<std::vector<std::uint32_t>>>& kept_by_ghost = r.culled_triangles;
  kept_by_ghost.resize(r.ghost_draw_records.size());
  const double scene_area_mm2 = double(window[2]) * double(window[3]);
  data_parallel_pool().for_each_index(r.ghost_draw_records.size(), [&](std::size_t k) {
    GhostDrawRecord& record = r.ghost_draw_records[k];
    thread_local std::vector<TriangleExtent> ghost_extents;
    thread_local std::vector<double> areas;
    record.drawn_ranges.clear();
    record.band_move_mm = 0.0f;
    record.sharp_area_mm2 = 0.0;
    ghost_extents.clear();
    for (const ChunkRange& range : record.ranges) {
      const GeometryChunk& chunk = r.geometry_chunks[range.chunk];
      for (std::uint32_t i = range.first; i < range.first + range.count; i += 3) {
        const TriangleExtent& e = chunk.extents[i / 3];
        if (beside(e)) continue;
        ghost_extents.push_back(e);
        record.band_move_mm = std::fmax(record.band_move_mm, e.band_move_mm);
      }
    }
    set_triangle_statistics(record, ghost_extents, areas, fine_below_mm, scene_area_mm2);
    std::vector<std::vector<std::uint32_t>>& kept_lists = kept_by_ghost[k];
    kept_lists.resize(record.ranges.size());
    for (std::size_t j = 0; j < record.ranges.size(); ++j) {
      const ChunkRange& range = record.ranges[j];
      const GeometryChunk& chunk = r.geometry_chunks[range.chunk];
      std::vector<std::uint32_t>& kept = kept_lists[j];  // by their first index
      kept.clear();
      for (std::uint32_t i = range.first; i < range.first + range.count; i += 3) {
        if (!beside(chunk.extents[i / 3])) kept.push_back(i);
      }
      // The smooth triangles first, then the sharp ones; of each kind the larger ones, then the
      // small ones, each slowest first (a move that is not a number last), so that the draw
      // splits the range into one run per target, way of drawing and instance count.
      const auto move_key = [&](std::uint32_t i) {
        const TriangleExtent& e = chunk.extents[i / 3];
        return std::tuple(in_sharp_part(record, e), by_area(record, e) != 0,
                          std::isnan(e.band_move_mm) ? INFINITY : e.band_move_mm);
      };
      std::stable_sort(kept.begin(), kept.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return move_key(a) < move_key(b); });
    }
  });
  for (std::size_t k = 0; k < r.ghost_draw_records.size(); ++k) {
    GhostDrawRecord& record = r.ghost_draw_records[k];
    for (std::size_t j = 0; j < record.ranges.size(); ++j) {
      const ChunkRange& range = record.ranges[j];
      const std::vector<std::uint32_t>& kept = kept_by_ghost[k][j];
      if (kept.empty()) continue;
      GeometryChunk& chunk = r.geometry_chunks[range.chunk];
      record.drawn_ranges.push_back({range.chunk,
                                     static_cast<std::uint32_t>(chunk.drawn_indices.size()),
                                     static_cast<std::uint32_t>(3 * kept.size())});
      for (const std::uint32_t i : kept) {
        const TriangleExtent& e = chunk.extents[i / 3];
        const bool sharp = in_sharp_part(record, e);
        chunk.drawn_indices.insert(chunk.drawn_indices.end(), chunk.indices.begin() + i,
                                   chunk.indices.begin() + i + 3);
        chunk.drawn_moves.push_back(e.band_move_mm);
        chunk.drawn_sharp.push_back(sharp ? 1 : 0);
        chunk.drawn_small.push_back(by_area(record, e));
        chunk.drawn_zero_area.push_back(e.zero_area);
        if (sharp) record.sharp_area_mm2 += double(e.area_mm2);
      }
    }
  }
}

std::uint32_t ghost_draw_factor(RenderPipelines& r, std::size_t k) {
  if (k >= r.ghost_draw_records.size()) return 1;
  cull_ghost_triangles(r);
  const GhostDrawRecord& record = r.ghost_draw_records[k];
  return draw_factor(r, record,
                     ghost_draw_features(record, r.iris_present, texture_settings(r).flags),
                     reduced_ghost_factor(r));
}

bool ghost_draws_reduced(RenderPipelines& r, std::size_t k) {
  if (k >= r.ghost_draw_records.size()) return false;
  cull_ghost_triangles(r);
  const GhostDrawRecord& record = r.ghost_draw_records[k];
  return draw_factor(r, record,
                     ghost_draw_features(record, r.iris_present, texture_settings(r).flags),
                     reduced_ghost_factor(r)) > 1;
}

void bind_geometry_chunk(const GeometryChunk& chunk, gpu::RenderPass& pass) {
  pass.set_vertex_buffer(0, chunk.vertex_buffer);
  pass.set_index_buffer(chunk.index_buffer, gpu::IndexFormat::Uint32);
}

void draw_instanced_ranges(const std::vector<GeometryChunk>& chunks, gpu::RenderPass& pass,
                           std::span<const InstancedRange> ranges) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const ChunkRange& range = ranges[i].range;
    if (range.chunk >= chunks.size())
      fatal("Invariant violation: ghost range names no geometry chunk");
    if (i == 0 || range.chunk != ranges[i - 1].range.chunk)
      bind_geometry_chunk(chunks[range.chunk], pass);
    const std::uint32_t n = std::min(ranges[i].instances, kInstanceCountStride - 1);
    if (ranges[i].only_instance) {
      pass.draw_indexed(range.count, 1, range.first, 0,
                        n * kInstanceCountStride + std::min(*ranges[i].only_instance, n - 1));
    } else {
      pass.draw_indexed(range.count, n, range.first, 0, n * kInstanceCountStride);
    }
  }
}

// Each run of small triangles drawn by area, its triangles' corners read from the chunk's
// buffers, under the ghost's bound tweak record at `offset`.
void draw_area_ranges(RenderPipelines& r, gpu::RenderPass& pass,
                      std::span<const InstancedRange> ranges, std::uint32_t offset) {
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const ChunkRange& range = ranges[i].range;
    if (range.chunk >= r.geometry_chunks.size())
      fatal("Invariant violation: ghost range names no geometry chunk");
    GeometryChunk& chunk = r.geometry_chunks[range.chunk];
    if (i == 0 || range.chunk != ranges[i - 1].range.chunk) {
      if (!chunk.area_bind_group) {
        auto group = r.device.create_bind_group({"zelvik_ghost_draw_area_chunk",
                                                 r.ghost_area_chunk_layout,
                                                 {{0, gpu::BufferBinding{chunk.vertex_buffer}},
                                                  {1, gpu::BufferBinding{chunk.index_buffer}}}});
        if (!group) fatal(fmt::format("ghost area-draw bind group: {}", group.error().message));
        chunk.area_bind_group = *group;
      }
      pass.set_bind_group(0, r.ghost_draw_bind_group, std::span(&offset, 1));
      pass.set_bind_group(1, chunk.area_bind_group);
    }
    const std::uint32_t n = std::min(ranges[i].instances, kInstanceCountStride - 1);
    pass.draw(range.count, n, range.first, n * kInstanceCountStride);
  }
}

PixelWindow reduced_read_window(const PixelWindow& window, std::array<std::uint32_t, 2> scene_size,
                                std::array<std::uint32_t, 2> reduced_size) {
  PixelWindow out{};
  for (int axis = 0; axis < 2; ++axis) {
    const double scene = std::max<std::uint32_t>(scene_size[std::size_t(axis)], 1);
    const double reduced = reduced_size[std::size_t(axis)];
    // As the upsampling: scene pixel p reads the reduced texels at floor(at) and floor(at) + 1,
    // at = (p + 0.5) / scene * reduced - 0.5.
    const auto texel = [&](double p) { return std::floor((p + 0.5) / scene * reduced - 0.5); };
    const double first = double(window[std::size_t(axis)]);
    const double last = first + double(window[std::size_t(axis) + 2]) - 1.0;
    const double lo = std::clamp(texel(first) - 1.0, 0.0, reduced);
    const double hi = std::clamp(texel(last) + 3.0, lo, reduced);  // one past the last, one spare
    out[std::size_t(axis)] = std::uint32_t(lo);
    out[std::size_t(axis) + 2] = std::uint32_t(hi - lo);
  }
  return out;
}

void record_ghost_draw_pass(RenderPipelines& r, gpu::Queue& queue, gpu::CommandEncoder& encoder,
                            const GhostSetups& setups, std::uint64_t selected_path_id,
                            std::uint8_t selection_kind, std::array<float, 3> light_color,
                            WorkingColorSpace space, bool clear_scene, const GhostDrawUse& use) {
  // A first pass starts the reduced targets afresh, whatever an earlier frame left in them.
  if (use.reduced_first) r.reduced_targets_held = {};
  const std::array<std::uint32_t, 2> scene_size{r.scene_target.width, r.scene_target.height};
  const auto limit = [](gpu::RenderPass& pass, const std::optional<PixelWindow>& window) {
    if (window) pass.set_scissor_rect((*window)[0], (*window)[1], (*window)[2], (*window)[3]);
  };
  cull_ghost_triangles(r);
  // The texture flags as the bind group's texture record holds them.
  const std::uint32_t texture_flags = texture_settings(r).flags;
  const std::uint32_t factor = reduced_ghost_factor(r);
  mark_faint_ghosts(r.ghost_draw_records, setups);
  for (GhostDrawRecord& record : r.ghost_draw_records) {
    const std::uint32_t f =
        draw_factor(r, record, ghost_draw_features(record, r.iris_present, texture_flags), factor);
    set_instanced_ranges(r, record, f, f > 1);
  }
  if (!r.ghost_draw_records.empty()) {
    const std::vector<std::byte> tweaks =
        ghost_tweak_records(r.ghost_draw_records, r.ghost_tweak_stride, setups, selected_path_id,
                            selection_kind, light_color, space);
    queue.write_buffer(r.ghost_tweaks_buffer, 0, tweaks);
  }
  const auto begin_scene_pass = [&] {
    return encoder.begin_render_pass({"zelvik_ghost_draw",
                                      {{r.scene_target.view,
                                        clear_scene ? gpu::LoadOp::Clear : gpu::LoadOp::Load,
                                        gpu::StoreOp::Store,
                                        {}}}});
  };
  // Adds the reduced targets that hold ghosts onto the scene (the reduced factor's, then the
  // finer one's, then the dim and the faint ghosts' coarser ones) and leaves them empty.
  const auto add_reduced_targets = [&] {
    const RenderTarget* const held[4] = {&r.reduced_scene_target, &r.finer_scene_target,
                                         &r.dim_scene_target, &r.faint_scene_target};
    for (int t = 0; t < 4; ++t) {
      if (!r.reduced_targets_held[std::size_t(t)]) continue;
      const float scene_size[4] = {float(r.scene_target.width), float(r.scene_target.height), 0.0f,
                                   0.0f};
      const ImagePass& up = r.image_passes.ghost_upsample;
      const gpu::Buffer params =
          create_params_buffer(r.device, up, std::as_bytes(std::span(scene_size)));
      const gpu::BindGroup group = create_pass_bind_group(
          r.device, up, {{0, held[t]->view}, {1, gpu::BufferBinding{params}}});
      record_fullscreen_pass(encoder, "zelvik_ghost_upsample", up, group, {r.scene_target.view},
                             use.read_window);
    }
    r.reduced_targets_held = {};
  };
  if (r.chunks_in_use == 0) {
    begin_scene_pass().end();
    if (use.reduced_last) add_reduced_targets();
    return;
  }
  // The scene's pixels, for the draw by area.
  const float target_size[2] = {float(r.scene_target.width), float(r.scene_target.height)};
  queue.write_buffer(r.draw_settings_buffer, offsetof(DrawSettings, target_width_px),
                     std::as_bytes(std::span(target_size)));
  if (!r.drawn_indices_written) {
    for (std::size_t i = 0; i < r.chunks_in_use; ++i) {
      write_all(queue, r.geometry_chunks[i].index_buffer, r.geometry_chunks[i].drawn_indices);
    }
    r.drawn_indices_written = true;
  }
  const std::uint32_t n = r.instance_count;
  // The ghosts of one target's factor, in setup order; the pipeline changes only where the
  // variant does.
  const auto draw_ghosts = [&](gpu::RenderPass& into, std::uint32_t target_factor) {
    const gpu::RenderPipeline* bound = nullptr;
    std::size_t drawn = 0;
    for_each_rendered_setup(setups, [&](const GhostSetup& setup) {
      if (n == 0 || (setup.tweaks && !setup.tweaks->render)) return;
      const std::ptrdiff_t k = find_record(r.ghost_draw_records, setup);
      if (k < 0 || r.ghost_draw_records[std::size_t(k)].drawn_ranges.empty()) return;
      const GhostDrawRecord& record = r.ghost_draw_records[std::size_t(k)];
      const GhostDrawFeatures features = ghost_draw_features(record, r.iris_present, texture_flags);
      // A reduced ghost's sharp part is drawn with the scene's ghosts.
      const std::uint32_t f = draw_factor(r, record, features, factor);
      const bool sharp_part = target_factor == 1 && f > 1;
      if (f != target_factor && !sharp_part) return;
      const std::vector<InstancedRange>& runs =
          sharp_part ? record.sharp_ranges : record.instanced_ranges;
      // The small triangles of a ghost's part at the scene's resolution, by area.
      const bool by_area = target_factor == 1 && !record.area_ranges.empty();
      if (runs.empty() && !by_area) return;
      const std::uint32_t offset =
          static_cast<std::uint32_t>(std::uint64_t(k) * r.ghost_tweak_stride);
      if (!runs.empty()) {
        const gpu::RenderPipeline* pipeline = r.ghost_draw_variants_on
                                                  ? &ghost_draw_variant_pipeline(r, features)
                                                  : &ghost_draw_all_features_pipeline(r);
        if (pipeline != bound) {
          into.set_pipeline(*pipeline);
          bound = pipeline;
        }
        into.set_bind_group(0, r.ghost_draw_bind_group, std::span(&offset, 1));
        draw_instanced_ranges(r.geometry_chunks, into, runs);
      }
      if (by_area) {
        const gpu::RenderPipeline* pipeline = &ghost_draw_area_pipeline(r, features);
        if (pipeline != bound) {
          into.set_pipeline(*pipeline);
          bound = pipeline;
        }
        draw_area_ranges(r, into, record.area_ranges, offset);
      }
      ++drawn;
    });
    return drawn;
  };
  // The large smooth ghosts, at the reduced resolutions, then the ghosts at the scene's, then the
  // reduced targets added onto the scene: the reduced factor's, then the finer one's, then the
  // dim ghosts' and the faint ghosts' coarser ones. The driver draws a pass's fragments on all its
  // threads while it takes the next pass's triangles on one: the reduced passes, with many
  // fragments a triangle, come first, so that the scene's many small triangles are taken in while
  // they are drawn.
  const std::uint32_t factors[4] = {factor, factor >= 4 ? factor / 2 : factor,
                                    factor * kDimGhostFactorTimes, factor * kFaintGhostFactorTimes};
  RenderTarget* const targets[4] = {&r.reduced_scene_target, &r.finer_scene_target,
                                    &r.dim_scene_target, &r.faint_scene_target};
  for (int t = 0; t < 4; ++t) {
    const std::uint32_t f = factors[t];
    if (f <= 1 || (t == 1 && f == factors[0])) continue;
    std::size_t reduced = 0;
    for_each_rendered_setup(setups, [&](const GhostSetup& setup) {
      const std::ptrdiff_t k = find_record(r.ghost_draw_records, setup);
      if (k < 0 || n == 0 || (setup.tweaks && !setup.tweaks->render)) return;
      const GhostDrawRecord& record = r.ghost_draw_records[std::size_t(k)];
      const GhostDrawFeatures features = ghost_draw_features(record, r.iris_present, texture_flags);
      reduced += draw_factor(r, record, features, factor) == f ? 1 : 0;
    });
    if (reduced == 0) continue;
    RenderTarget& target = *targets[t];
    bool& held = r.reduced_targets_held[std::size_t(t)];
    const std::uint32_t w = (r.scene_target.width + f - 1) / f;
    const std::uint32_t h = (r.scene_target.height + f - 1) / f;
    const gpu::Texture previous = target.texture;
    if (!target.texture || target.format != r.scene_format) {
      auto made = create_render_target(r.device, w, h, r.scene_format);
      if (!made) fatal("reduced ghost target: " + made.error());
      target = std::move(*made);
    } else if (auto ok = ensure_render_target_size(target, r.device, w, h); !ok) {
      fatal("reduced ghost target: " + ok.error());
    }
    if (target.texture != previous) held = false;  // a fresh target holds nothing
    if (!r.image_passes.ghost_upsample)
      create_ghost_upsample_pass(r.image_passes, r.device, r.scene_format);
    // The ghosts of the lights before add onto those the target holds.
    gpu::RenderPass low = encoder.begin_render_pass(
        {"zelvik_ghost_draw_reduced",
         {{target.view, held ? gpu::LoadOp::Load : gpu::LoadOp::Clear, gpu::StoreOp::Store, {}}}});
    if (use.read_window)
      limit(low, reduced_read_window(*use.read_window, scene_size, {target.width, target.height}));
    draw_ghosts(low, f);
    low.end();
    held = true;
  }
  gpu::RenderPass pass = begin_scene_pass();
  limit(pass, use.read_window);
  draw_ghosts(pass, 1);
  pass.end();
  if (use.reduced_last) add_reduced_targets();
}

}  // namespace zelvik::core
