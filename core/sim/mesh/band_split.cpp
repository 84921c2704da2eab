#include "core/sim/mesh/band_split.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/sim/fatal.hpp"
#include "core/sim/mesh/ghost_trace_context.hpp"
#include "core/sim/mesh/start_grid.hpp"
#include "core/sim/mesh/vertex_tracing.hpp"
#include "core/sim/tracer/band_weights.hpp"
#include "core/sim/tracer/trace_batch.hpp"

namespace zelvik::core {

namespace {

bool inside(const std::array<float, 2>& p, const std::array<float, 4>& view) {
  return p[0] >= view[0] && p[1] >= view[1] && p[0] <= view[2] && p[1] <= view[3];
}

// Where the vertices of a ghost meet the sensor at each sample, read through `alive(v, w)` and
// `position(v, w)` (asked only where alive): a mesh's vertices, or a start grid's rays traced
// straight into a table.

// For a path that bends evenly, how far the middle of the straight sweep between two of the
// samples first, first + 1 and first + 2 lies from it: an eighth of the second difference. None
// (negative) unless the vertex reaches the sensor inside the view at all three.
template <typename Alive, typename Position>
float midpoint_stray(std::uint64_t v, std::uint64_t first, const std::array<float, 4>& view,
                     const Alive& alive, const Position& position) {
  std::array<std::array<float, 2>, 3> p;
  for (std::uint64_t i = 0; i < 3; ++i) {
    if (!alive(v, first + i)) return -1.0f;
    p[i] = position(v, first + i);
    if (!inside(p[i], view)) return -1.0f;
  }
  const float dx = p[0][0] - 2.0f * p[1][0] + p[2][0];
  const float dy = p[0][1] - 2.0f * p[1][1] + p[2][1];
  const float d = 0.125f * std::sqrt(dx * dx + dy * dy);
  return std::isfinite(d) ? d : -1.0f;
}

// The diagonal of the box round the vertices that reach the sensor inside the view at w.
template <typename Alive, typename Position>
float visible_size(std::uint64_t vertices, std::uint64_t w, const std::array<float, 4>& view,
                   const Alive& alive, const Position& position) {
  float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (std::uint64_t v = 0; v < vertices; ++v) {
    if (!alive(v, w)) continue;
    const auto p = position(v, w);
    if (!inside(p, view)) continue;
    x0 = std::fmin(x0, p[0]);
    y0 = std::fmin(y0, p[1]);
    x1 = std::fmax(x1, p[0]);
    y1 = std::fmax(y1, p[1]);
  }
  return x1 >= x0 ? std::hypot(x1 - x0, y1 - y0) : 0.0f;
}

// How many times the part of the ghost the view shows at both samples a and b is larger at b
// than at a: the ratio of the root-mean-square distances of those vertices from their centre at
// each. The same vertices at both ends, so that a ghost sliding into the view does not seem to
// grow; 1 for fewer than three of them or no size at a.
template <typename Alive, typename Position>
double visible_growth(std::uint64_t vertices, std::uint64_t a, std::uint64_t b,
                      const std::array<float, 4>& view, const Alive& alive,
                      const Position& position) {
  std::array<double, 2> sum_a{0.0, 0.0}, sum_b{0.0, 0.0};
  double square_a = 0.0, square_b = 0.0;
  std::uint64_t count = 0;
  for (std::uint64_t v = 0; v < vertices; ++v) {
    if (!alive(v, a) || !alive(v, b)) continue;
    const auto pa = position(v, a);
    const auto pb = position(v, b);
    if (!inside(pa, view) || !inside(pb, view)) continue;
    for (int c = 0; c < 2; ++c) {
      sum_a[c] += pa[c];
      sum_b[c] += pb[c];
      square_a += double(pa[c]) * double(pa[c]);
      square_b += double(pb[c]) * double(pb[c]);
    }
    ++count;
  }
  if (count < 3) return 1.0;
  const double n = double(count);
  const double spread_a = square_a / n - (sum_a[0] * sum_a[0] + sum_a[1] * sum_a[1]) / (n * n);
  const double spread_b = square_b / n - (sum_b[0] * sum_b[0] + sum_b[1] * sum_b[1]) / (n * n);
  if (!(spread_a > 0.0) || !(spread_b > 0.0)) return 1.0;
  const double growth = std::sqrt(spread_b / spread_a);
  return std::isfinite(growth) ? growth : 1.0;
}

template <typename Alive, typename Position>
std::vector<std::uint32_t> band_splits_of(std::uint64_t vertices, std::uint64_t sample_count,
                                          const std::array<float, 4>& view_mm,
                                          const BandSplitLimits& limits, const Alive& alive,
                                          const Position& position) {
  std::vector<std::uint32_t> splits(sample_count, 1);
  const std::uint32_t max_split = std::min(limits.max_split, kMaxBandSplit);
  if (sample_count < 3 || max_split <= 1) return splits;
  const double outliers = std::clamp(limits.outlier_share, 0.0, 1.0);
  std::vector<float> strays;
  strays.reserve(vertices);
  for (std::uint64_t k = 1; k < sample_count; ++k) {
    strays.clear();
    for (std::uint64_t v = 0; v < vertices; ++v) {
      float d = -1.0f;
      if (k >= 2) d = std::fmax(d, midpoint_stray(v, k - 2, view_mm, alive, position));
      if (k + 1 < sample_count)
        d = std::fmax(d, midpoint_stray(v, k - 1, view_mm, alive, position));
      if (d >= 0.0f) strays.push_back(d);
    }
    if (strays.empty()) continue;
    const auto kept =
        static_cast<std::size_t>(std::floor(double(strays.size() - 1) * (1.0 - outliers)));
    std::nth_element(strays.begin(), strays.begin() + std::ptrdiff_t(kept), strays.end());
    const float size_before = visible_size(vertices, k - 1, view_mm, alive, position);
    const float size_after = visible_size(vertices, k, view_mm, alive, position);
    const float tolerance =
        std::fmax(limits.tolerance_mm, limits.share_of_size * std::fmax(size_before, size_after));
    // The draw sweeps a band's light density straight from one end's to the other's over a
    // triangle whose sides grow straight: where the image grows r times across the band, the
    // middle of the band holds far more light than either end (27 % more over the band at r = 2).
    // Parts that each grow at most `size_ratio` times keep that within about 1 %.
    float size_parts = 1.0f;
    if (limits.size_ratio > 1.0f) {
      const double growth =
          std::fabs(std::log(visible_growth(vertices, k - 1, k, view_mm, alive, position)));
      size_parts = float(std::ceil(growth / std::log(double(limits.size_ratio)) - 1e-6));
    }
    if (!(tolerance > 0.0f)) continue;
    const float parts = std::fmax(std::ceil(std::sqrt(strays[kept] / tolerance)), size_parts);
    splits[k] = !(parts < float(max_split))
                    ? max_split
                    : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(parts));
  }
  return splits;
}

// The rays of a start grid of `side` cells a side (its vertices in make_start_grid's order) at
// every sample, kept as whether each reaches the sensor and where: the judgement needs nothing
// else, so no mesh (edges, triangles, per-vertex event lists) is built for it.
struct GridSensorTable {
  std::uint64_t vertices = 0;
  std::vector<std::uint8_t> alive;  // sample by sample, a vertex's entry at w * vertices + v
  std::vector<std::array<float, 2>> position;

  bool alive_at(std::uint64_t v, std::uint64_t w) const { return alive[w * vertices + v] != 0; }
  std::array<float, 2> position_at(std::uint64_t v, std::uint64_t w) const {
    return position[w * vertices + v];
  }
};

GridSensorTable trace_start_grid(const GhostTraceContext& context, std::uint64_t side,
                                 TracerKernel kernel) {
  const std::vector<std::array<float, 2>> samples = start_grid_samples(start_grid_box(side));
  const std::uint64_t count = context.wavelength_count();
  GridSensorTable table;
  table.vertices = samples.size();
  table.alive.assign(count * samples.size(), 0);
  table.position.assign(count * samples.size(), {0.0f, 0.0f});
  thread_local RayBatch rays;
  // In the mesh stages' batches, wavelength by wavelength: each ray depends only on its own
  // sample and wavelength.
  for (std::uint64_t w = 0; w < count; ++w) {
    for (std::uint64_t first = 0; first < samples.size(); first += kMeshBatchRays) {
      const std::uint64_t n = std::min<std::uint64_t>(kMeshBatchRays, samples.size() - first);
      trace_rays_through_path(std::span(samples).subspan(first, n), context.surfaces, context.path,
                              context.spectral->wavelengths_nm[w], context.light_position, rays,
                              kernel);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (rays.terminated[i] != 0) continue;
        const std::uint64_t at = w * samples.size() + first + i;
        bool hit = false;
        for (const BatchEventRecord& e : rays.events_of(i)) {
          if (e.code < 3) continue;
          table.position[at] = {e.x, e.y};
          hit = true;
          break;
        }
        if (!hit) fatal("Invariant violation: TraceResultRay missing sensor hit");
        table.alive[at] = 1;
      }
    }
  }
  return table;
}

}  // namespace

BandSplitLimits ghost_band_split_limits(float pixel_mm) {
  return {0.5f * pixel_mm, 0.01f, 0.01, kMaxBandSplit, 1.15f};
}

std::vector<std::uint32_t> grid_band_splits(std::span<const TracerSurface> surfaces,
                                            std::span<const PathEvent> path, Vec3 light_position,
                                            const SpectralSamples& spectral,
                                            const std::array<float, 4>& view_mm, float pixel_mm,
                                            std::uint64_t grid_side) {
  const std::uint64_t samples = spectral.wavelengths_nm.size();
  if (samples < 3 || surfaces.empty() || path.empty() || grid_side == 0) {
    return std::vector<std::uint32_t>(samples, 1);
  }
  GhostTraceContext context;
  context.spectral = &spectral;
  context.path = path;
  context.surfaces = surfaces;
  context.light_position = light_position;
  context.visible_mm = view_mm;
  const BandSplitLimits limits = ghost_band_split_limits(pixel_mm);
  const MeshTraceRoute route = mesh_trace_route();
  const auto judged = [&](std::uint64_t side, const BandSplitLimits& by) {
    side = std::min<std::uint64_t>(side, 256);
    if (route.per_ray) {
      // The plain route, ray by ray into a mesh, which the table is checked against.
      GhostMesh mesh = make_start_grid(side);
      trace_mesh_vertices(mesh.vertices, context);
      return band_splits(mesh, samples, view_mm, by);
    }
    const GridSensorTable table = trace_start_grid(context, side, route.kernel);
    return band_splits_of(
        table.vertices, samples, view_mm, by,
        [&](std::uint64_t v, std::uint64_t w) { return table.alive_at(v, w); },
        [&](std::uint64_t v, std::uint64_t w) { return table.position_at(v, w); });
  };
  const auto whole = [](const std::vector<std::uint32_t>& s) {
    return std::all_of(s.begin(), s.end(), [](std::uint32_t p) { return p <= 1; });
  };
  // Most ghosts stray far less than the limits: a grid of a third of the side, held to a sixteenth
  // of the limits' strays (a quarter of their parts), clears them at a ninth of the rays.
  const std::uint64_t coarse_side = grid_side / 3;
  if (coarse_side >= 8) {
    BandSplitLimits coarse = limits;
    coarse.tolerance_mm /= 16.0f;
    coarse.share_of_size /= 16.0f;
    coarse.size_ratio = std::sqrt(coarse.size_ratio);
    if (whole(judged(coarse_side, coarse))) return std::vector<std::uint32_t>(samples, 1);
  }
  return judged(grid_side, limits);
}

std::vector<std::uint32_t> BandSplitCache::splits(std::span<const TracerSurface> surfaces,
                                                  std::span<const PathEvent> path,
                                                  Vec3 light_position,
                                                  const SpectralSamples& spectral,
                                                  const std::array<float, 4>& view_mm,
                                                  float pixel_mm, std::uint64_t grid_side) {
  std::vector<std::uint32_t> key;
  append_surfaces_key(key, surfaces);
  append_path_key(key, path);
  const auto word = [&](float v) { key.push_back(std::bit_cast<std::uint32_t>(v)); };
  for (const float v : {light_position.x, light_position.y, light_position.z}) word(v);
  key.push_back(static_cast<std::uint32_t>(spectral.wavelengths_nm.size()));
  for (const float v : spectral.wavelengths_nm) word(v);
  for (const float v : view_mm) word(v);
  word(pixel_mm);
  key.push_back(static_cast<std::uint32_t>(grid_side));
  key.push_back(static_cast<std::uint32_t>(grid_side >> 32));
  {
    const std::lock_guard lock(mutex_);
    if (const auto hit = entries_.find(key); hit != entries_.end()) {
      ++hits_;
      return hit->second;
    }
    ++misses_;
  }
  std::vector<std::uint32_t> out =
      grid_band_splits(surfaces, path, light_position, spectral, view_mm, pixel_mm, grid_side);
  if (max_entries_ == 0) return out;
  const std::lock_guard lock(mutex_);
  if (entries_.size() >= max_entries_) entries_.clear();
  entries_.try_emplace(std::move(key), out);
  return out;
}

BandSplitCache::Stats BandSplitCache::stats() const {
  const std::lock_guard lock(mutex_);
  return {hits_, misses_, entries_.size()};
}

void BandSplitCache::clear() {
  const std::lock_guard lock(mutex_);
  entries_.clear();
  hits_ = misses_ = 0;
}

BandSplitCache& shared_band_split_cache() {
  static BandSplitCache cache;
  return cache;
}

std::vector<std::uint32_t> band_splits(const GhostMesh& mesh, std::uint64_t sample_count,
                                       const std::array<float, 4>& view_mm,
                                       const BandSplitLimits& limits) {
  return band_splits_of(
      mesh.vertices.size(), sample_count, view_mm, limits,
      [&](std::uint64_t v, std::uint64_t w) { return alive_at(mesh.vertices[v], w); },
      [&](std::uint64_t v, std::uint64_t w) {
        return sensor_position(*result_at(mesh.vertices[v], w));
      });
}

namespace {

double twice_signed_area(const std::array<float, 2>& a, const std::array<float, 2>& b,
                         const std::array<float, 2>& c) {
  return double(b[0] - a[0]) * double(c[1] - a[1]) - double(c[0] - a[0]) * double(b[1] - a[1]);
}

// Per triangle at sample w: +1 where its image keeps the orientation of its cell in the sample
// square, -1 where it is turned over, 0 where a corner does not reach the sensor (or either is
// degenerate); `seen` whether a corner lies inside `view`; and per vertex in `sides` bit 0 for a
// kept live cell round it and bit 1 for a turned one. Returns the count of fold vertices (both
// bits).
std::uint64_t orient_triangles(const GhostMesh& mesh, std::uint64_t w,
                               const std::array<float, 4>& view, std::vector<std::int8_t>& sign,
                               std::vector<std::uint8_t>& seen, std::vector<std::uint8_t>& sides) {
  const auto index_of = [&](std::uint64_t corner) {
    return static_cast<std::size_t>(&mesh_vertex(mesh, corner) - mesh.vertices.data());
  };
  sign.assign(mesh.triangles.size(), 0);
  seen.assign(mesh.triangles.size(), 0);
  sides.assign(mesh.vertices.size(), 0);
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    const MeshTriangle& tri = mesh.triangles[t];
    LiveTriangle live;
    if (!live_triangle_at(mesh, tri, w, live)) continue;
    const auto& c = live.corner;
    const auto& s = live.sensor;
    const double image = twice_signed_area(s[0], s[1], s[2]);
    const double source = twice_signed_area(c[0]->sample, c[1]->sample, c[2]->sample);
    if (!(image != 0.0) || !std::isfinite(image) || source == 0.0) continue;
    sign[t] = (image > 0.0) == (source > 0.0) ? 1 : -1;
    seen[t] = inside(s[0], view) || inside(s[1], view) || inside(s[2], view);
    for (int i = 0; i < 3; ++i) sides[index_of(tri[i])] |= sign[t] > 0 ? 1 : 2;
  }
  return static_cast<std::uint64_t>(std::count(sides.begin(), sides.end(), std::uint8_t{3}));
}

}  // namespace

std::vector<std::uint8_t> fold_strip_triangles(const GhostMesh& mesh, std::uint64_t first,
                                               std::uint64_t last) {
  const auto index_of = [&](std::uint64_t corner) {
    return static_cast<std::size_t>(&mesh_vertex(mesh, corner) - mesh.vertices.data());
  };
  std::vector<std::int8_t> sign_first, sign_last;
  std::vector<std::uint8_t> seen, sides;
  std::vector<std::uint8_t> fold(mesh.vertices.size(), 0);
  orient_triangles(mesh, first, kWholeSensorView, sign_first, seen, sides);
  for (std::size_t v = 0; v < sides.size(); ++v) fold[v] |= sides[v] == 3 ? 1 : 0;
  orient_triangles(mesh, last, kWholeSensorView, sign_last, seen, sides);
  for (std::size_t v = 0; v < sides.size(); ++v) fold[v] |= sides[v] == 3 ? 1 : 0;
  // The cells the fold passed over between the two.
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    if (sign_first[t] == 0 || sign_last[t] == 0 || sign_first[t] == sign_last[t]) continue;
    for (const std::uint64_t corner : mesh.triangles[t]) fold[index_of(corner)] = 1;
  }
  std::vector<std::uint8_t> strip(mesh.triangles.size(), 0);
  for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
    for (const std::uint64_t corner : mesh.triangles[t]) {
      if (fold[index_of(corner)] != 0) strip[t] = 1;
    }
  }
  return strip;
}

std::vector<std::uint32_t> fold_band_splits(const GhostMesh& mesh, std::uint64_t sample_count,
                                            const std::array<float, 4>& view_mm,
                                            double fold_move_per_part, std::uint32_t max_split) {
  std::vector<std::uint32_t> splits(sample_count, 1);
  max_split = std::min(max_split, kMaxBandSplit);
  if (sample_count < 2 || max_split <= 1 || !(fold_move_per_part > 0.0)) return splits;
  std::vector<std::int8_t> before, after;
  std::vector<std::uint8_t> seen_before, seen_after, sides;
  const auto orient = [&](std::uint64_t w, std::vector<std::int8_t>& sign,
                          std::vector<std::uint8_t>& seen) {
    return orient_triangles(mesh, w, view_mm, sign, seen, sides);
  };
  std::uint64_t fold_before = orient(0, before, seen_before);
  for (std::uint64_t k = 1; k < sample_count; ++k) {
    const std::uint64_t fold_after = orient(k, after, seen_after);
    std::uint64_t turned = 0;
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
      if (before[t] != 0 && after[t] != 0 && before[t] != after[t] &&
          (seen_before[t] != 0 || seen_after[t] != 0)) {
        ++turned;
      }
    }
    if (fold_before >= kShortestFold && fold_after >= kShortestFold && turned > 0) {
      const double move = double(turned) / (0.5 * double(fold_before + fold_after));
      const double parts = std::ceil(move / fold_move_per_part - 1e-9);
      splits[k] = parts >= double(max_split)
                      ? max_split
                      : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(parts));
    }
    before.swap(after);
    seen_before.swap(seen_after);
    fold_before = fold_after;
  }
  return splits;
}

SpectralSamples split_spectral_samples(const SpectralSamples& samples,
                                       std::span<const std::uint32_t> splits,
                                       std::vector<std::uint64_t>& first_of_sample) {
  const std::size_t n = samples.wavelengths_nm.size();
  if (samples.xyz_weights.size() != n || splits.size() != n) {
    fatal("Invariant violation: a band split for every sample");
  }
  SpectralSamples out;
  first_of_sample.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    if (k >= 1) {
      const std::uint32_t parts = std::clamp<std::uint32_t>(splits[k], 1, kMaxBandSplit);
      const float l0 = samples.wavelengths_nm[k - 1], l1 = samples.wavelengths_nm[k];
      const auto& w0 = samples.xyz_weights[k - 1];
      const auto& w1 = samples.xyz_weights[k];
      for (std::uint32_t j = 1; j < parts; ++j) {
        const float t = float(j) / float(parts);
        out.wavelengths_nm.push_back(l0 + (l1 - l0) * t);
        out.xyz_weights.push_back({w0[0] + (w1[0] - w0[0]) * t, w0[1] + (w1[1] - w0[1]) * t,
                                   w0[2] + (w1[2] - w0[2]) * t});
      }
    }
    first_of_sample[k] = out.wavelengths_nm.size();
    out.wavelengths_nm.push_back(samples.wavelengths_nm[k]);
    out.xyz_weights.push_back(samples.xyz_weights[k]);
  }
  return out;
}

std::vector<float> split_band_shares(std::span<const std::uint32_t> splits,
                                     std::span<const std::uint64_t> first_of_sample) {
  if (splits.size() != first_of_sample.size()) {
    fatal("Invariant violation: a band split for every sample");
  }
  if (first_of_sample.empty()) return {};
  std::vector<float> shares(first_of_sample.back() + 1, 1.0f);
  for (std::size_t k = 1; k < splits.size(); ++k) {
    const std::uint32_t parts = std::clamp<std::uint32_t>(splits[k], 1, kMaxBandSplit);
    if (first_of_sample[k] != first_of_sample[k - 1] + parts) {
      fatal("Invariant violation: the new list holds each band's parts");
    }
    for (std::uint64_t j = first_of_sample[k - 1] + 1; j <= first_of_sample[k]; ++j) {
      shares[j] = 1.0f / float(parts);
    }
  }
  return shares;
}

void respread_wavelength_slots(GhostMesh& mesh, std::span<const std::uint64_t> new_index,
                               std::uint64_t new_count) {
  for (std::size_t i = 0; i < new_index.size(); ++i) {
    if (new_index[i] >= new_count || (i > 0 && new_index[i] <= new_index[i - 1])) {
      fatal("Invariant violation: the old samples keep their order in the new list");
    }
  }
  for (MeshVertex& v : mesh.vertices) {
    std::vector<std::optional<TraceResultRay>> results(new_count);
    for (std::size_t i = 0; i < v.results.size() && i < new_index.size(); ++i) {
      results[new_index[i]] = std::move(v.results[i]);
    }
    v.results = std::move(results);
    v.accumulators.assign(new_count, AccumulatorSlot{});
  }
}

}  // namespace zelvik::core
