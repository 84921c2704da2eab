#include "core/sim/legacy_runner/runner.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <span>
#include <variant>

#include "core/sim/fatal.hpp"
#include "core/sim/lens/validation.hpp"
#include "core/sim/mesh/band_split.hpp"
#include "core/sim/mesh/ghost_export.hpp"
#include "core/sim/mesh/refinement.hpp"
#include "core/sim/mesh/sensor_weights.hpp"
#include "core/sim/mesh/start_grid.hpp"
#include "core/sim/mesh/vertex_tracing.hpp"
#include "core/sim/optics/spectral.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "core/util/thread_pool.hpp"

namespace zelvik::core {

namespace {

// The boundary pass's tolerance as a share of the smallest detail (a pixel at the default
// detail of 10 pixels).
constexpr float kRefinementTolerancePixels = 0.1f;

// The refinement of a ghost's dense cells (a focus, a small fold): up to this many passes, each
// splitting the edges at least this many pixels long on the sensor of the cells at least this
// share of the densest cell's density and this many times the ghost's mean density. Only a ghost
// whose dense part covers at most this share of the visible sensor and holds at least this share
// of its sample square's light is refined so: the dense rims and caustics of the large ghosts are
// drawn at a reduced resolution that would not show finer cells. Its mesh grows to at most this
// many times its triangles plus this many more.
constexpr std::uint64_t kDenseCellPasses = 3;
constexpr float kDenseCellMinEdgePixels = 0.5f;
constexpr float kDenseCellShareOfPeak = 0.05f;
constexpr float kDenseCellTimesMean = 4.0f;
constexpr float kDenseCellMaxImageShare = 0.005f;
constexpr float kDenseCellMinLightShare = 0.05f;
constexpr std::uint64_t kDenseCellGrowth = 8;
constexpr std::uint64_t kDenseCellExtraTriangles = 4096;
// The image area, in pixels, below which the weights of a ghost so refined take the cells round a
// vertex no smaller (a pixel's for the others).
constexpr float kDenseCellWeightFloor = 0.01f;

// A band is split into parts across each of which the ghost's folds turn at most this many cells
// over per vertex of their length (fold_band_splits; a fold that moves by a whole column of cells
// turns about two a vertex): at a tenth, ghost 66 of the built-in preset still showed the
// sawtooth along its green and orange rim, at a twentieth it is smooth.
constexpr double kFoldMovePerPart = 0.05;

// The finest start grid tried for a ghost whose first grid has no ray that reaches the sensor.
constexpr std::uint64_t kFinestRetriedStartDensity = 32;

// A ghost whose light comes through at most this share of the sample square starts from a grid
// over the box round that part, its cells down to this fraction of the first grid's side (the
// cost of the ghost's mesh grows with the square of it).
constexpr double kLargestLitStartShare = 0.5;
constexpr double kFinestLitStartCell = 2.0;

// After the refinement's steps, up to this many passes split the edges whose image reaches the
// view and is longer than this share of the view's diagonal, while the mesh holds at most this
// many times its triangles plus this many more. A frame-filling ghost's map is smooth, so the
// steps leave its cells as they start, and where the frame sees a small part of them (a few of
// its vertices inside the frame) the light its vertices' weights spread straight over the frame
// strayed from the reference's by 2-5 %: the built-in preset's ghosts 18, 23, 43, 46 and 58 at
// 480x270 drew 1.038, 1.026, 1.030, 1.045 and 0.959 of it, 1.007, 1.004, 1.011, 1.005 and 0.982
// so. A share of a sixteenth brought the frame-filling ghosts whose cells are a sixth of the
// frame (1, 12, 24, 37) within 0.5 % as well, but cost 22 % more CPU in the 1920x1080 frame.
// The same passes also split the seen edges longer than the second share of the diagonal whose
// ends' light per area differs by more than the given part of the brighter's, where the brighter
// holds at least the given share of the mean light of the cells seen (the faint cells round a
// compact ghost's disc do not count): those cells' light bends across them, and drawn straight it
// left 1, 10, 12 and 24 at 0.973-0.983 of the reference's light at 480x270 (0.987-0.992 so).
constexpr float kLongestSeenEdgeOfView = 0.25f;
constexpr std::uint64_t kLongSeenEdgePasses = 2;
constexpr float kShortestUnevenSeenEdgeOfView = 0.09f;
constexpr float kUnevenSeenEdgeLightChange = 0.2f;
constexpr float kUnevenSeenEdgeShareOfLight = 0.5f;
constexpr std::uint64_t kLongEdgeGrowth = 8;
constexpr std::uint64_t kLongEdgeExtraTriangles = 4096;

// A power of two that brings the ghost's brightest colour over all its samples to about 2^10:
// the colours of a wide, faint ghost would otherwise fall below the binary16 normal range
// (2^-14) and keep only a few rounded steps of their light, or round to zero. The headroom of
// 2^5 takes the vertices that the mesh's refinement at each sample adds; a colour beyond it is
// clamped. Only a ghost with no light at all keeps 1. The scale comes from every sample: a ghost
// whose light at the first is thousands of times fainter than at the last (the violet end cut
// off by a coating or the aperture) would have its later colours clamped, and one dark there
// would keep colours that round to zero.
float ghost_colour_scale(const GhostMesh& mesh, const GhostTraceContext& context,
                         std::uint64_t wavelengths, float min_image_area_mm2) {
  float peak_xyz = 0.0f;
  for (const auto& xyz : context.spectral->xyz_weights) {
    for (float c : xyz) peak_xyz = std::fmax(peak_xyz, std::fabs(c));
  }
  const double peak =
      peak_cell_light(mesh, context, wavelengths, min_image_area_mm2) * 300.0 * double(peak_xyz);
  if (!(peak > 0.0) || !std::isfinite(peak)) return 1.0f;
  const int exponent = std::clamp(10 - static_cast<int>(std::ceil(std::log2(peak))), -40, 60);
  return std::ldexp(1.0f, exponent);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

struct BarrelLook {
  float texture_strength = 0.0f;
  float edge_fade = 0.1f;
};

BarrelLook barrel_of_path(std::span<const PathEvent> path,
                          std::span<const TracerSurface> surfaces) {
  BarrelLook look;
  bool seen = false;
  for (const PathEvent& event : path) {
    if (event.surface_index >= surfaces.size())
      fatal("Invariant violation: path event outside the surfaces");
    const auto* barrel = std::get_if<BarrelSurface>(&surfaces[event.surface_index]);
    if (barrel == nullptr) continue;
    if (seen) fatal("ghost path must contain at most one barrel surface");
    seen = true;
    look = {barrel->texture_strength, barrel->edge_fade};
  }
  return look;
}

std::uint32_t iris_crossings_of_path(std::span<const PathEvent> path,
                                     std::span<const TracerSurface> surfaces) {
  std::uint32_t count = 0;
  for (const PathEvent& event : path) {
    if (event.kind != PathEventKind::Observe || event.surface_index >= surfaces.size()) continue;
    const auto* stop = std::get_if<StopSurface>(&surfaces[event.surface_index]);
    if (stop != nullptr && !stop->is_sensor) ++count;
  }
  return std::min<std::uint32_t>(count, 3);
}

void add_jobs(std::vector<GhostJob>& jobs, const std::vector<GhostSetup>& entries,
              std::uint64_t render_count, const std::vector<GhostPath>& paths, std::uint8_t kind) {
  const std::uint64_t count = std::min<std::uint64_t>(render_count, entries.size());
  for (std::uint64_t i = 0; i < count; ++i) {
    const GhostSetup& setup = entries[i];
    if (setup.path_id >= paths.size()) {
      fatal("Invariant violation: ghost path id outside the path list");
    }
    GhostJob job;
    job.path = paths[setup.path_id].events;
    job.path_id = setup.path_id;
    job.kind = kind;
    if (setup.tweaks) {
      job.add_refinement_steps = setup.tweaks->add_refinement_steps;
      job.additional_sampling_density = setup.tweaks->additional_sampling_density;
    }
    jobs.push_back(std::move(job));
  }
}

}  // namespace

std::expected<std::optional<GhostJobResult>, GhostTraceError> trace_ghost_job(
    const GhostTraceContext& shared, const TraceQuality& quality, const GhostJob& job,
    std::uint64_t vertex_limit) {
  GhostTraceContext context = shared;
  context.path = job.path;
  std::uint64_t traced_rays = 0;
  context.traced_rays = &traced_rays;
  const std::uint64_t n = saturating_add(quality.sampling_density, job.additional_sampling_density);
  const std::uint64_t steps = saturating_add(quality.refinement_steps, job.add_refinement_steps);
  std::uint64_t wavelengths = context.wavelength_count();
  GhostMeshBatch bands;
  float colour_scale = 1.0f;
  bool dense_refined = false;
  // The smallest detail the trace resolves on the sensor, no coarser than at a wide format's:
  // the start grid's search, the refinement steps, the outline refinement at each sample, the
  // band splits, the dense cells and the weights' floor all judge by it. With the smallest
  // detail of a 960-wide format the large discs' outlines came out ragged and their caustics
  // dotted where the preset's 1920-wide format draws them smooth on the same frame.
  const float detail_mm = quality.trace_detail_mm > 0.0f
                              ? std::fmin(quality.trace_detail_mm, quality.smallest_detail_mm)
                              : quality.smallest_detail_mm;
  try {
    // The start grid's rays alone first. A ghost that only a small part of the aperture feeds
    // can fall between the points of a coarse start grid, and refinement has nothing to start
    // from: finer grids look again.
    std::uint64_t density = n;
    GhostMesh mesh = make_start_grid(density, vertex_limit);
    refine_ghost_mesh(mesh, 0, context, job.kind == 1, detail_mm);
    while (density > 0 && density <= kFinestRetriedStartDensity / 2 && !mesh_reaches_sensor(mesh)) {
      density *= 2;
      mesh = make_start_grid(density, vertex_limit);
      refine_ghost_mesh(mesh, 0, context, job.kind == 1, detail_mm);
    }
    // A ghost fed by a small part of the aperture gets the grid's cells over that part alone:
    // over the whole square its disc, rim and focus would hold a few start cells, too few for
    // the refinement's steps to resolve.
    if (const auto box = lit_start_box(mesh, density, kLargestLitStartShare, kFinestLitStartCell)) {
      mesh = make_start_grid(*box, vertex_limit);
    }
    refine_ghost_mesh(mesh, steps, context, job.kind == 1, detail_mm);
    // A ghost whose cells the steps left larger than a good part of the view (ghost 18 of the
    // built-in preset: two of its vertices inside the frame) has them split further there.
    if (steps != 0) {
      const auto& view = context.visible_mm;
      const float diagonal = std::hypot(view[2] - view[0], view[3] - view[1]);
      UnevenSeenEdges uneven;
      uneven.min_image_edge_mm = kShortestUnevenSeenEdgeOfView * diagonal;
      uneven.light_change = kUnevenSeenEdgeLightChange;
      uneven.share_of_seen_light = kUnevenSeenEdgeShareOfLight;
      refine_long_seen_edges(mesh, context, kLongestSeenEdgeOfView * diagonal, kLongSeenEdgePasses,
                             kLongEdgeGrowth * mesh.triangles.size() + kLongEdgeExtraTriangles,
                             uneven);
    }
    const float pixel_mm = kRefinementTolerancePixels * detail_mm;
    // A band whose image bends away from the straight sweep between its samples is traced at
    // more wavelengths inside it; most ghosts keep their samples and their meshes as they were.
    const std::vector<std::uint32_t> splits =
        band_splits(mesh, wavelengths, context.visible_mm, ghost_band_split_limits(pixel_mm));
    SpectralSamples split_spectral;
    // The share of its band's light each sample's part of it carries.
    std::vector<float> band_share(wavelengths, 1.0f);
    const bool split =
        std::any_of(splits.begin(), splits.end(), [](std::uint32_t s) { return s > 1; });
    if (split) {
      std::vector<std::uint64_t> first_of_sample;
      split_spectral = split_spectral_samples(*context.spectral, splits, first_of_sample);
      band_share = split_band_shares(splits, first_of_sample);
      respread_wavelength_slots(mesh, first_of_sample, split_spectral.wavelengths_nm.size());
      context.spectral = &split_spectral;
      wavelengths = context.wavelength_count();
      trace_mesh_vertices(mesh.vertices, context);
    }
    // The cells round a focus, where the ghost's light is dense, refined further: the steps
    // above stop at the smallest detail, and a focus left that coarse spread its light in spikes
    // and speckle over its disc. A ghost whose bands were split is left as it is: its focus moves
    // fast across its bands, and finer cells at each sample spread its light (ghost 75 of the
    // built-in preset: its outline at a tenth of its peak 27 pixels off the reference's at
    // 480x270, 1 pixel without).
    if (!split) {
      DenseCellRefinement dense;
      dense.passes = kDenseCellPasses;
      dense.min_image_edge_mm = kDenseCellMinEdgePixels * pixel_mm;
      dense.min_image_area_mm2 = pixel_mm * pixel_mm;
      dense.share_of_peak = kDenseCellShareOfPeak;
      dense.times_mean = kDenseCellTimesMean;
      dense.max_image_share = kDenseCellMaxImageShare;
      dense.min_light_share = kDenseCellMinLightShare;
      dense.max_triangles = kDenseCellGrowth * mesh.triangles.size() + kDenseCellExtraTriangles;
      const std::size_t cells = mesh.triangles.size();
      refine_dense_cells(mesh, context, dense);
      dense_refined = mesh.triangles.size() > cells;
    }
    // A band across which a fold of the map (a rim) moves over the mesh's cells is traced at
    // more wavelengths inside it, each part's ends sharing its light as a whole band's do: drawn
    // as one sweep, the two ends' folds were cross-faded into a sawtooth along the rim with
    // bright dots (ghost 66 of the built-in preset). Only the triangles round the folds are
    // drawn in parts; the rest of the mesh, which moves evenly, is drawn over the whole band (the
    // two meet at vertices traced at both ends). A ghost with a refined focus (the violet pair
    // beside the light) keeps its bands and its foci as they were measured.
    const SpectralSamples* whole_spectral = context.spectral;
    std::vector<std::uint32_t> fold_splits;
    std::vector<std::uint64_t> fold_first;
    std::vector<std::vector<std::uint8_t>> fold_strips;
    // Per band split so, the corners of its strip's triangles: the vertices its parts draw.
    std::vector<std::vector<std::uint8_t>> fold_corners;
    if (!split && !dense_refined) {
      fold_splits = fold_band_splits(mesh, wavelengths, context.visible_mm, kFoldMovePerPart);
      if (std::any_of(fold_splits.begin(), fold_splits.end(),
                      [](std::uint32_t s) { return s > 1; })) {
        fold_strips.resize(fold_splits.size());
        for (std::size_t k = 1; k < fold_splits.size(); ++k) {
          if (fold_splits[k] > 1) fold_strips[k] = fold_strip_triangles(mesh, k - 1, k);
        }
        split_spectral = split_spectral_samples(*context.spectral, fold_splits, fold_first);
        band_share = split_band_shares(fold_splits, fold_first);
        respread_wavelength_slots(mesh, fold_first, split_spectral.wavelengths_nm.size());
        context.spectral = &split_spectral;
        wavelengths = context.wavelength_count();
        // Only the strips' vertices and the ring round them are traced between the ends: a
        // vertex's weight takes every cell round it, and the vertices on a strip's edge weighted
        // by its cells alone, the denser ones by the fold, gave ghost 66 1.5 % more light.
        fold_corners.resize(fold_splits.size());
        std::vector<std::uint8_t> in_strip(mesh.vertices.size(), 0);
        for (std::size_t k = 1; k < fold_splits.size(); ++k) {
          if (fold_strips[k].empty()) continue;
          fold_corners[k].assign(mesh.vertices.size(), 0);
          for (std::size_t t = 0; t < fold_strips[k].size(); ++t) {
            if (fold_strips[k][t] == 0) continue;
            for (const std::uint64_t corner : mesh.triangles[t]) {
              in_strip[corner] = 1;
              fold_corners[k][corner] = 1;
            }
          }
        }
        for (const MeshTriangle& t : mesh.triangles) {
          if (in_strip[t[0]] == 1 || in_strip[t[1]] == 1 || in_strip[t[2]] == 1) {
            for (const std::uint64_t corner : t) in_strip[corner] |= 2;
          }
        }
        std::vector<MeshVertex> traced;
        for (std::size_t v = 0; v < mesh.vertices.size(); ++v) {
          if (in_strip[v] != 0) traced.push_back(std::move(mesh.vertices[v]));
        }
        trace_mesh_vertices(traced, context);
        for (std::size_t v = 0, i = 0; v < mesh.vertices.size(); ++v) {
          if (in_strip[v] != 0) mesh.vertices[v] = std::move(traced[i++]);
        }
      } else {
        fold_splits.clear();
      }
    }
    // The share of each band's light at its two ends, from a few of the ghost's rays traced
    // finely across the band: its coatings can reflect many times more at one end than at the
    // other, and the light between the ends is not the mean of theirs. A ghost whose bands were
    // split is traced finely enough that each end keeps its own light: sharing it between ends
    // whose images differ this much moved light out of its focus. They are kept across frames: a
    // steady frame (the same lens and light) traces none.
    std::vector<BandEndFactors> band_factors;
    // Those of the whole bands, for a ghost whose bands are split for its folds.
    std::vector<BandEndFactors> whole_factors;
    if (!split) {
      band_factors =
          shared_band_factor_cache().factors(context.surfaces, context.path, context.light_position,
                                             context.spectral->wavelengths_nm, context.visible_mm);
      if (!fold_splits.empty()) {
        whole_factors = shared_band_factor_cache().factors(
            context.surfaces, context.path, context.light_position, whole_spectral->wavelengths_nm,
            context.visible_mm);
      }
    }
    // The whole band the sample ends or lies inside (for a ghost split for its folds).
    std::size_t whole_band = 1;
    const float weight_floor_mm2 =
        (dense_refined ? kDenseCellWeightFloor : 1.0f) * pixel_mm * pixel_mm;
    colour_scale = ghost_colour_scale(mesh, context, wavelengths, weight_floor_mm2);
    for (std::uint64_t w = 0; w < wavelengths; ++w) {
      context.wavelength_index = w;
      // A sample inside a band split for its folds is drawn only for the band's strip: the passes
      // there take the strip's vertices alone (the ring round them, traced there too, gives their
      // cells), and give them what passes over the whole mesh would.
      VertexSubset only;
      if (w >= 1 && !fold_splits.empty()) {
        while (fold_first[whole_band] < w) ++whole_band;
        if (w != fold_first[whole_band]) only = fold_corners[whole_band];
      }
      if (quality.per_wavelength_refinement) {
        refine_mesh(mesh, context, w, pixel_mm, only);
      }
      sensor_mesh_accumulate(mesh, w, only);
      sensor_mesh_geometry(mesh.vertices, context, w, only);
      // Each vertex's weight from the areas of its cells, the image area no smaller than a
      // pixel's: a point estimate of the magnification is unbounded at rims and foci, and the
      // median guard against its outliers erased the thin rims it should keep. Round a refined
      // focus the cells round a vertex cover less than a pixel, and a pixel's floor there took
      // light out of the focus (ghost 73 of the built-in preset: 0.86 of the reference's light
      // within 7 x 7 pixels at 480x270 with its cells refined eightfold, 0.95 with the floor at a
      // hundredth of a pixel).
      sensor_cell_weights(mesh, w, weight_floor_mm2, only);
      if (w >= 1 && !fold_splits.empty()) {
        const std::span<const std::array<float, 3>> xyz = context.spectral->xyz_weights;
        if (fold_splits[whole_band] <= 1) {
          append_ghost_mesh(bands, export_ghost_mesh(mesh, xyz, w, context, colour_scale,
                                                     whole_factors[whole_band - 1]));
        } else {
          const std::vector<std::uint8_t>& strip = fold_strips[whole_band];
          append_ghost_mesh(
              bands, export_ghost_mesh(mesh, xyz, w - 1, w, context, colour_scale * band_share[w],
                                       band_factors[w - 1], {strip, 1}));
          if (w == fold_first[whole_band]) {
            append_ghost_mesh(
                bands, export_ghost_mesh(mesh, xyz, fold_first[whole_band - 1], w, context,
                                         colour_scale, whole_factors[whole_band - 1], {strip, 0}));
          }
        }
      } else if (w >= 1) {
        append_ghost_mesh(
            bands, export_ghost_mesh(mesh, context.spectral->xyz_weights, w, context,
                                     colour_scale * band_share[w],
                                     split ? std::nullopt : std::optional(band_factors[w - 1])));
      }
    }
  } catch (const MeshLimitError& e) {
    return std::unexpected(GhostTraceError(e.what()));
  }
  if (bands.indices.empty()) return std::optional<GhostJobResult>();

  const BarrelLook barrel = barrel_of_path(job.path, context.surfaces);
  GhostJobResult result;
  result.path_id = job.path_id;
  result.iris_crossings = iris_crossings_of_path(job.path, context.surfaces);
  result.barrel_texture_strength = barrel.texture_strength;
  result.barrel_edge_fade = barrel.edge_fade;
  result.kind = job.kind;
  result.mesh = std::move(bands);
  result.colour_scale = colour_scale;
  result.small_by_area = dense_refined;
  result.traced_rays = traced_rays;
  return std::optional<GhostJobResult>(std::move(result));
}

namespace {

// The trace of run_ghost_traces; false when `give_way` stopped it (the batch then left empty).
std::expected<bool, GhostTraceError> trace_ghost_batch(GhostTracer& tracer,
                                                       const GhostSetups& setups,
                                                       GhostMeshBatch& batch, ThreadPool& pool,
                                                       GhostTraceStats* stats,
                                                       const std::function<bool()>* give_way) {
  const RenderSettings& settings = tracer_settings(tracer);
  const SpectralSamples spectral = spectral_color_weights(settings.simulation.wavelength_count);
  // What each ghost's trace cost the last time the batch was filled, by kind and path.
  std::map<std::pair<std::uint8_t, std::uint64_t>, std::uint64_t> last_cost;
  for (const GhostDrawRange& range : batch.draw_ranges) {
    last_cost[{range.kind, range.path_id}] =
        saturating_add(range.traced_rays, range.index_count / 3);
  }
  clear_ghost_mesh_batch(batch);
  // The gate right before the meshes are built, for callers that did not check the setups.
  if (auto ok = validate_ghost_setup_counts(settings, setups); !ok) {
    return std::unexpected(GhostTraceError(error_message(ok.error())));
  }
  const auto light = light_position(tracer);
  if (!light) return std::unexpected(light.error());
  if (!tracer.lens_paths) fatal("No paths!");
  batch.draw_ranges.reserve(tracer.lens_paths->size());

  std::vector<GhostJob> jobs;
  add_jobs(jobs, setups.lens_ghosts, setups.lens_ghost_render_count, *tracer.lens_paths, 0);
  if (setups.body_ghost_render_count != 0) {
    if (!tracer.lens_body_paths) fatal("No paths!");
    add_jobs(jobs, setups.lens_body_ghosts, setups.body_ghost_render_count, *tracer.lens_body_paths,
             1);
  }

  GhostTraceContext context;
  if (tracer.iris && !tracer.iris_texture_given) context.iris = tracer.iris;
  context.spectral = &spectral;
  context.surfaces = tracer_surfaces(tracer);
  context.light_position = *light;
  context.visible_mm = sensor_window_view_mm(settings.sensor_window);

  // Each job writes only its own slot; the merge below runs on this thread in job order, so the
  // batch does not depend on which thread ran which job or when.
  using Outcome = std::expected<std::optional<GhostJobResult>, GhostTraceError>;
  std::vector<Outcome> outcomes(jobs.size());
  if (stats != nullptr) *stats = GhostTraceStats{jobs.size(), 0};
  // The costliest ghosts of the last trace first, each thread taking the next ghost when it is
  // done with one: a few ghosts cost several times the others (the refined foci), and started
  // late they would leave the other threads idle at the end.
  std::vector<std::uint64_t> cost(jobs.size(), 0);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const auto at = last_cost.find({jobs[i].kind, jobs[i].path_id});
    if (at != last_cost.end()) cost[i] = at->second;
  }
  std::vector<std::size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  const auto go_on = [&] {
    if (give_way == nullptr || !*give_way) return true;
    if (stopped.load(std::memory_order_relaxed)) return false;
    if (!(*give_way)()) return true;
    stopped = true;
    return false;
  };
  pool.for_each_index(std::min(pool.thread_count(), jobs.size()), [&](std::size_t) {
    for (std::size_t n = next++; n < jobs.size() && go_on(); n = next++) {
      const std::size_t i = order[n];
      outcomes[i] = trace_ghost_job(context, tracer.quality, jobs[i]);
    }
  });
  if (stopped) return false;

  // The ghosts' meshes in job order, each behind the ones before it: where each one's vertices
  // and indices go is worked out first, and the ghosts are then copied in on the pool's threads.
  struct Placed {
    GhostJobResult* result = nullptr;
    std::uint64_t first_vertex = 0;
    std::uint64_t first_index = 0;
  };
  std::vector<Placed> placed;
  placed.reserve(outcomes.size());
  std::uint64_t vertex_total = 0, index_total = 0;
  for (Outcome& outcome : outcomes) {
    if (!outcome) return std::unexpected(outcome.error());
    if (!*outcome) continue;
    GhostJobResult& result = **outcome;
    const GhostMeshBatch& mesh = result.mesh;
    try {
      check_ghost_mesh_room(vertex_total, index_total, mesh);
    } catch (const MeshLimitError& e) {
      return std::unexpected(GhostTraceError(e.what()));
    }
    placed.push_back({&result, vertex_total, index_total});
    vertex_total += mesh.vertices.size();
    index_total += mesh.indices.size();
  }
  batch.vertices.resize(vertex_total);
  batch.indices.resize(index_total);
  pool.for_each_index(placed.size(), [&](std::size_t k) {
    const Placed& p = placed[k];
    copy_ghost_mesh_into(batch, p.result->mesh, p.first_vertex, p.first_index);
  });
  for (const Placed& p : placed) {
    const GhostJobResult& result = *p.result;
    if (stats != nullptr) stats->traced_rays += result.traced_rays;
    if (!batch.barrel_surface) batch.barrel_surface = result.mesh.barrel_surface;
    for (GhostDrawRange range : result.mesh.draw_ranges) {
      range.first_index += static_cast<std::uint32_t>(p.first_index);
      batch.draw_ranges.push_back(range);
    }
    batch.draw_ranges.push_back(
        GhostDrawRange{result.mesh.barrel_surface, result.path_id, result.iris_crossings,
                       result.barrel_texture_strength, result.barrel_edge_fade,
                       static_cast<std::uint32_t>(p.first_index),
                       static_cast<std::uint32_t>(result.mesh.indices.size()), result.kind,
                       result.colour_scale, result.small_by_area, result.traced_rays});
  }
  return true;
}

}  // namespace

std::expected<std::reference_wrapper<GhostMeshBatch>, GhostTraceError> run_ghost_traces(
    GhostTracer& tracer, const GhostSetups& setups, GhostMeshBatch& batch, ThreadPool& pool,
    GhostTraceStats* stats) {
  auto traced = trace_ghost_batch(tracer, setups, batch, pool, stats, nullptr);
  if (!traced) return std::unexpected(std::move(traced.error()));
  return std::ref(batch);
}

std::expected<std::reference_wrapper<GhostMeshBatch>, GhostTraceError> run_ghost_traces(
    GhostTracer& tracer, const GhostSetups& setups, GhostMeshBatch& batch) {
  return run_ghost_traces(tracer, setups, batch, data_parallel_pool());
}

std::expected<bool, GhostTraceError> run_ghost_traces_giving_way(
    GhostTracer& tracer, const GhostSetups& setups, GhostMeshBatch& batch, ThreadPool& pool,
    const std::function<bool()>& give_way) {
  return trace_ghost_batch(tracer, setups, batch, pool, nullptr, &give_way);
}

}  // namespace zelvik::core
