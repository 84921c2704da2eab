/*
 * Computes a Monte Carlo reference of the lens ghosts: random rays over the first surface are
 * traced along a ghost's path and their light is summed per pixel. render_ghost_reference gathers
 * the common inputs into a TraceSetup; for each ghost to draw it then fills GhostInputs, sizes the
 * ray budget with a pilot in ray_count and runs trace_share on the pool. The shares write to
 * separate images, which are added in share order into one total of doubles. Random numbers depend
 * on the seed, the ghost and the batch index, not on threads. Highlight limiting comes last, on
 * the summed image.
 */
#include "tools/ghost-reference/ghost_reference.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <variant>

#include "core/render/color_space.hpp"
#include "core/render/ghost_draw.hpp"
#include "core/render/post_process.hpp"
#include "core/render/readback.hpp"
#include "core/sim/mesh/sensor_weights.hpp"
#include "core/sim/optics/spectral.hpp"
#include "core/sim/tracer/evaluation.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "core/sim/tracer/trace_batch.hpp"
#include "core/util/thread_pool.hpp"

namespace zelvik::tools {

namespace {

using namespace zelvik::core;

// The engines' sample square of the first surface, and the gain from traced light to scene
// values (the export's 300 and the scene's 100).
constexpr float kSampleHalfSide = 1.05f;
// The square runs from -1.05 to 1.05 on both axes, so its area is 2.1 x 2.1 = 4.41.
constexpr double kSampleArea = 4.0 * double(kSampleHalfSide) * double(kSampleHalfSide);
constexpr double kTraceGain = 300.0 * 100.0;
// All rays of a batch share one wavelength, so this also sets how finely the spectrum is sampled:
// fewer rays per batch means more wavelengths.
constexpr std::uint64_t kBatchRays = 4096;
// 65536 rays, which is 16 full batches and so 16 wavelengths.
constexpr std::uint64_t kPilotRays = std::uint64_t{1} << 16;
constexpr std::uint32_t kPilotBlock = 8;
// The parts a ghost's batches are dealt into (batch b to part b % kShares), each traced on one of
// the pool's threads into an image of its own.
constexpr std::size_t kShares = 8;

// The SplitMix64 generator: advances `state` by a fixed odd step and returns a scrambled copy, so
// successive calls on one state give the sequence.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and scales by 2^-53; the result is at
// least 0 and below 1.
double uniform01(std::uint64_t& state) {
  return double(splitmix(state) >> 11) * 0x1.0p-53;
}

// The iris' transmission at a crossing, clamped, as both engines evaluate it.
float iris_edge(const IrisSettings& iris, std::array<float, 2> p) {
  const float r = iris.opening_radius_mm;
  const float sector = 2.0f * 3.14159265f / iris.blade_count;
  const float a = std::atan2(p[1], p[0]) - iris.rotation_rad;
  // Folds the angle into one blade's sector, measured from the sector's middle, so one formula
  // serves all blades. With six blades the angle runs from -30 to 30 degrees.
  const float angle = a - sector * std::floor(a / sector) - 0.5f * sector;
  // Distance to the straight blade edge in this direction: r at a corner and r * cos(half sector)
  // at the middle of a blade, about 0.866 r for six blades.
  const float polygon = r * std::cos(0.5f * sector) / std::cos(angle);
  // Roundness 0 keeps the polygon and 1 gives the full circle of radius r.
  const float edge = polygon + (r - polygon) * iris.roundness;
  // Exactly 0.5 on the edge, rising inwards. With a sharpness of 10, a point 0.05 r inside gets
  // 0.5 + 0.05 * 10 = 1, and one as far outside gets 0.
  const float term = 0.5f + (edge - std::hypot(p[0], p[1])) / r * iris.edge_sharpness;
  return std::clamp(term, 0.0f, 1.0f);
}

// Needs e0 and e1 to differ; the caller keeps e1 at 1e-6 or more with e0 at 0.
float smoothstep(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// The frame's pixel grid on the sensor, as the ghost draw maps it.
struct PixelMap {
  // Offsets and half extents are in sensor millimetres, the other members in pixels. The half
  // extents span the padded frame, not the output.
  double offset_x = 0, offset_y = 0, half_w = 1, half_h = 1;
  double padded_w = 1, padded_h = 1, margin_x = 0, margin_y = 0;
  std::uint32_t width = 1, height = 1;
  // Divides by the padded size because 2 * half_w covers padded_w pixels; the output width would
  // give too large a pixel.
  double pixel_area_mm2() const { return (2.0 * half_w / padded_w) * (2.0 * half_h / padded_h); }
  // The output pixel a sensor point lands in, or -1 outside the frame.
  std::int64_t pixel(float sx, float sy) const {
    // Columns run against sensor x, while rows run with sensor y. For a padded width of 120, a
    // margin of 10 and sx equal to offset_x, the column is 60 - 10 = 50.
    const double col = 0.5 * padded_w * (1.0 + (offset_x - sx) / half_w) - margin_x;
    const double row = 0.5 * padded_h * (1.0 - (offset_y - sy) / half_h) - margin_y;
    // Written as a negated test so that NaN also gives -1; the casts below then see in-range
    // values.
    if (!(col >= 0.0 && col < width && row >= 0.0 && row < height)) return -1;
    return std::int64_t(row) * width + std::int64_t(col);
  }
};

// What differs from ghost to ghost. `path` is a view into the caller's path list, which has to
// outlive the trace.
struct GhostInputs {
  std::span<const PathEvent> path;
  bool body = false;
  std::uint32_t iris_crossings = 0;
  std::array<std::array<double, 3>, 3> to_rgb{};  // tint, brightness, working RGB and exposure
};

// One share of a ghost's rays: its light per pixel (three channels) and rays per pixel.
struct Share {
  std::vector<double> rgb;
  std::vector<std::uint32_t> hits;
  // Sums of the gain and its square over the rays counted in `reached`, including those that miss
  // the frame; `landed` counts the ones inside it.
  double sum = 0.0, sum_sq = 0.0;
  std::uint64_t landed = 0, reached = 0;
};

// Read by all shares at once and not changed during a trace. `surfaces` and `spectral` are
// borrowed from the caller.
struct TraceSetup {
  std::span<const TracerSurface> surfaces;
  Vec3 light;
  const SpectralSamples* spectral = nullptr;
  IrisSettings iris;
  PixelMap map;
  std::uint64_t seed = 0;
};

// Traces batches b = first, first + step, ... below `batches` of a ghost of `rays` rays in all.
// Each batch draws its own random numbers, so a share's content is fixed whatever the pool.
void trace_share(const TraceSetup& t, const GhostInputs& g, std::uint64_t ghost_seed,
                 std::uint64_t rays, std::uint64_t first, std::uint64_t step, Share& out,
                 bool keep_image) {
  // Rounded up, so the last batch may be short: 10000 rays make 3 batches, the last of 1808 rays.
  const std::uint64_t batches = (rays + kBatchRays - 1) / kBatchRays;
  const auto& wl = t.spectral->wavelengths_nm;
  const auto& xyz = t.spectral->xyz_weights;
  const std::size_t bands = wl.size() - 1;
  const double per_ray = kSampleArea / double(rays);
  // Turns a ray's gain into light per pixel area. The factor `bands` is there because a ray
  // carries one wavelength drawn from the whole range but stands for the sum over all bands.
  const double density = per_ray * kTraceGain * double(bands) / t.map.pixel_area_mm2();
  // The first surface has to be a lens face; std::get throws on any other kind.
  const LensFaceSurface& first_face = std::get<LensFaceSurface>(t.surfaces.front());
  std::vector<std::array<float, 2>> samples;
  RayBatch batch;
  for (std::uint64_t b = first; b < batches; b += step) {
    // Seeded from the batch index alone within a ghost, so `first` and `step` do not affect what a
    // batch draws.
    std::uint64_t state = ghost_seed ^ (b * 0xD1B54A32D192ED03ull);
    // b is below `batches`, so b * kBatchRays is below `rays` and the subtraction cannot wrap.
    const std::uint64_t n = std::min(kBatchRays, rays - b * kBatchRays);
    // Wavelengths stratified over the batches, continuous within each stratum.
    const double f = (double(b) + uniform01(state)) / double(batches);
    const double lambda = double(wl.front()) + f * double(wl.back() - wl.front());
    // Finds the wavelength pair around lambda, assuming ascending order. k stops at `bands`, the
    // last index, so k - 1 and k are both valid.
    std::size_t k = 1;
    while (k < bands && double(wl[k]) < lambda) ++k;
    const double span = double(wl[k] - wl[k - 1]);
    // Two equal neighbouring wavelengths would divide by zero; the upper one's weights are used
    // instead.
    const double s = span > 0.0 ? std::clamp((lambda - double(wl[k - 1])) / span, 0.0, 1.0) : 1.0;
    std::array<double, 3> spectral_xyz{};
    for (int c = 0; c < 3; ++c)
      spectral_xyz[c] = double(xyz[k - 1][c]) + s * (double(xyz[k][c]) - double(xyz[k - 1][c]));
    // Done once per batch, since its rays share the wavelength.
    std::array<double, 3> spectral_rgb{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) spectral_rgb[r] += g.to_rgb[r][c] * spectral_xyz[c];
    }
    samples.resize(n);
    for (auto& p : samples) {
      p[0] = float((2.0 * uniform01(state) - 1.0) * kSampleHalfSide);
      p[1] = float((2.0 * uniform01(state) - 1.0) * kSampleHalfSide);
    }
    trace_rays_through_path(samples, t.surfaces, g.path, float(lambda), t.light, batch);
    for (std::uint64_t i = 0; i < n; ++i) {
      if (batch.terminated[i] != 0) continue;
      // The start point on the first surface is worked out again here, as the cosine below needs
      // it. A sample that misses the surface adds nothing but still counts in `rays`.
      const auto start =
          sample_first_surface_point(t.surfaces.front(), samples[i][0], samples[i][1]);
      if (!start) continue;
      const auto normal = first_surface_normal(first_face, *start);
      if (!normal) continue;
      const Vec3 to_light = t.light - *start;
      // The absolute value makes the result independent of which way the normal points.
      const float cosine = std::fabs(dot(*normal, to_light / length(to_light)));
      float gain = batch.intensity[i] * cosine;
      std::array<float, 2> sensor{};
      bool have_sensor = false;
      std::uint32_t crossings = 0;
      bool have_barrel = false;
      for (const BatchEventRecord& record : batch.events_of(i)) {
        const TraceEvent e = to_trace_event(record);
        if (const auto* iris = std::get_if<IrisEvent>(&e)) {
          // Crossings beyond the counted number leave the gain alone; without an iris that number
          // is 0 and no crossing dims the ray.
          if (crossings < g.iris_crossings) gain *= iris_edge(t.iris, iris->position);
          ++crossings;
        } else if (const auto* barrel = std::get_if<BarrelEvent>(&e)) {
          // Dims a body ghost near the barrel's edge, at the ray's first barrel event. With a fade
          // of 0.2 mm, a hit 0.1 mm from the edge keeps half its light.
          if (g.body && !have_barrel) {
            const auto* surface = std::get_if<BarrelSurface>(&t.surfaces[barrel->surface_index]);
            const float fade = surface != nullptr ? surface->edge_fade : 0.1f;
            gain *= smoothstep(0.0f, std::fmax(fade, 1e-6f), barrel->edge_distance_mm);
          }
          have_barrel = true;
        } else if (const auto* hit = std::get_if<SensorEvent>(&e)) {
          // With several sensor events the last one sets the position.
          sensor = hit->position;
          have_sensor = true;
        }
      }
      // One NaN or infinity would spoil the sums and its pixel for the whole ghost, so such a ray
      // is dropped before anything is added.
      if (!have_sensor || !std::isfinite(gain)) continue;
      ++out.reached;
      // Added before the frame test, so the energy includes light that falls beside the frame.
      out.sum += double(gain);
      out.sum_sq += double(gain) * double(gain);
      const std::int64_t pixel = t.map.pixel(sensor[0], sensor[1]);
      if (pixel < 0) continue;
      ++out.landed;
      // The pilot marks lit pixels and stops here. Its `rgb` is not allocated, so it must not
      // reach the writes below.
      if (!keep_image) {
        out.hits[std::size_t(pixel)] = 1;
        continue;
      }
      ++out.hits[std::size_t(pixel)];
      for (int c = 0; c < 3; ++c)
        out.rgb[std::size_t(pixel) * 3 + c] += density * double(gain) * spectral_rgb[c];
    }
  }
}

// Mixes in the kind because lens and body ghosts index separate path lists: path 3 of each would
// otherwise trace with the same random numbers.
std::uint64_t ghost_seed(std::uint64_t seed, const GhostSetup& setup) {
  std::uint64_t state = seed ^ (setup.path_id * 0x9E3779B97F4A7C15ull) ^
                        (setup.kind == GhostKind::LensBody ? 0xABCDull : 0);
  return splitmix(state);
}

// How many rays a ghost gets: a pilot finds the 8 x 8 blocks it lights and the share of its rays
// that land.
std::uint64_t ray_count(const TraceSetup& t, const GhostInputs& g, std::uint64_t seed,
                        const ReferenceOptions& o) {
  Share pilot;
  pilot.hits.assign(std::size_t(t.map.width) * t.map.height, 0);
  // The changed seed keeps the pilot's rays apart from the main trace; first 0 and step 1 make
  // this one share cover every batch.
  trace_share(t, g, seed ^ 0x9100u, kPilotRays, 0, 1, pilot, false);
  // Returns early because the landed share divides below.
  if (pilot.landed == 0) return o.min_rays;
  std::unordered_set<std::uint64_t> blocks;
  for (std::size_t p = 0; p < pilot.hits.size(); ++p) {
    if (pilot.hits[p] == 0) continue;
    const std::uint64_t x = (p % t.map.width) / kPilotBlock, y = (p / t.map.width) / kPilotBlock;
    // The key is unique while a block column is below 65536, that is for frames up to 524288
    // pixels wide.
    blocks.insert(y * 65536u + x);
  }
  // Blocks at the right and bottom may be partial, so the area is capped at the frame's pixel
  // count.
  const double area =
      std::min(double(blocks.size()) * kPilotBlock * kPilotBlock, double(pilot.hits.size()));
  const double landed_share = double(pilot.landed) / double(kPilotRays);
  // Rays that miss the frame have to be paid for too: 10 lit blocks are 640 pixels, and at 100
  // rays per pixel with half the rays landing this asks for 128000.
  const double wanted = o.rays_per_pixel * area / landed_share;
  return std::uint64_t(std::clamp(wanted, double(o.min_rays), double(o.max_rays)));
}

}  // namespace

std::expected<ReferenceFrame, std::string> render_ghost_reference(
    const GhostTracer& tracer, std::span<const Element> elements, const GhostSetups& setups,
    std::uint32_t width, std::uint32_t height, const ReferenceOptions& options, ThreadPool& pool) {
  if (!tracer.render_settings || !tracer.surfaces || tracer.surfaces->empty() ||
      !tracer.lens_paths) {
    return std::unexpected("the tracer has no trace inputs");
  }
  const RenderSettings& settings = *tracer.render_settings;
  const auto light = light_position(tracer);
  if (!light) return std::unexpected(light.error());
  const auto geometry = frame_geometry(width, height, options.scene_padding, 16384);
  if (!geometry) return std::unexpected(geometry.error());
  const SpectralSamples spectral = spectral_color_weights(settings.simulation.wavelength_count);
  // trace_share interpolates between neighbouring wavelengths and divides the range into size - 1
  // bands, so a single one would leave nothing to sample.
  if (spectral.wavelengths_nm.size() < 2)
    return std::unexpected("the frame needs at least two wavelengths");

  TraceSetup t;
  t.surfaces = *tracer.surfaces;
  t.light = *light;
  // Points at the local above, which lives until all ghosts are traced.
  t.spectral = &spectral;
  t.iris = iris_settings_record(elements);
  const DrawSettings draw = draw_settings_record(settings, options.scene_padding);
  t.map.offset_x = draw.offset_x_mm;
  t.map.offset_y = draw.offset_y_mm;
  t.map.half_w = draw.half_width_mm;
  t.map.half_h = draw.half_height_mm;
  t.map.padded_w = geometry->padded_width;
  t.map.padded_h = geometry->padded_height;
  t.map.margin_x = geometry->margin_x;
  t.map.margin_y = geometry->margin_y;
  t.map.width = geometry->output_width;
  t.map.height = geometry->output_height;

  const std::array<float, 3> light_color = frame_light_color(settings.light);
  const Matrix3& xyz_to_rgb = xyz_to_rgb_matrix(settings.working_color_space);
  const double exposure = double(settings.image.exposure) * double(settings.image.exposure);

  ReferenceFrame frame;
  frame.image.width = t.map.width;
  frame.image.height = t.map.height;
  const std::size_t pixels = std::size_t(t.map.width) * t.map.height;
  // Doubles, because very many small contributions are added; they are narrowed to float at the
  // end.
  std::vector<double> total(pixels * 3, 0.0);

  const auto render_setup =
      [&](const GhostSetup& setup,
          const std::vector<GhostPath>& paths) -> std::expected<void, std::string> {
    // A ghost switched off is a success without statistics, so `frame.ghosts` can be shorter than
    // the setup lists.
    if (setup.tweaks && !setup.tweaks->render) return {};
    if (setup.path_id >= paths.size())
      return std::unexpected("ghost path id outside the path list");
    GhostInputs g;
    g.path = paths[setup.path_id].events;
    g.body = setup.kind == GhostKind::LensBody;
    // Counts the path's Observe events on stops other than the sensor, at most 3, to tell
    // trace_share how many iris events may dim a ray.
    if (t.iris.present == 1) {
      for (const PathEvent& e : g.path) {
        if (e.kind != PathEventKind::Observe || e.surface_index >= t.surfaces.size()) continue;
        const auto* stop = std::get_if<StopSurface>(&t.surfaces[e.surface_index]);
        if (stop != nullptr && !stop->is_sensor) ++g.iris_crossings;
      }
      g.iris_crossings = std::min<std::uint32_t>(g.iris_crossings, 3);
    }
    std::array<float, 3> color = light_color;
    float brightness = 1.0f;
    if (setup.tweaks) {
      color = {color[0] * setup.tweaks->red, color[1] * setup.tweaks->green,
               color[2] * setup.tweaks->blue};
      brightness = setup.tweaks->brightness;
    }
    const ColorRows tint = working_space_color_transform(color, settings.working_color_space);
    // Multiplies tint first and XYZ to working RGB second, then folds in brightness and squared
    // exposure, so trace_share needs one matrix per ghost.
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        double v = 0.0;
        for (int k = 0; k < 3; ++k) v += double(xyz_to_rgb[r][k]) * double(tint[k][c]);
        g.to_rgb[r][c] = v * double(brightness) * exposure;
      }
    }
    const std::uint64_t seed = ghost_seed(options.seed, setup);
    const std::uint64_t rays = ray_count(t, g, seed, options);
    // A fixed number of shares, added up in their order: the image is the same bytes whatever
    // the pool's threads.
    const std::size_t share_count = kShares;
    std::vector<Share> shares(share_count);
    // Each index writes to its own share, so no lock is needed. Every share holds a full frame, 28
    // bytes per pixel: at 1920 x 1080 that is about 58 MB each and 464 MB for the eight.
    pool.for_each_index(share_count, [&](std::size_t s) {
      shares[s].rgb.assign(pixels * 3, 0.0);
      shares[s].hits.assign(pixels, 0);
      trace_share(t, g, seed, rays, s, share_count, shares[s], true);
    });
    ReferenceGhostStats stats;
    stats.path_id = setup.path_id;
    stats.kind = setup.kind;
    stats.rays = rays;
    double sum = 0.0, sum_sq = 0.0, lit = 0.0, hit_rays = 0.0;
    std::vector<std::uint32_t> hits(pixels, 0);
    for (const Share& share : shares) {
      sum += share.sum;
      sum_sq += share.sum_sq;
      stats.landed += share.landed;
      for (std::size_t p = 0; p < pixels * 3; ++p) total[p] += share.rgb[p];
      for (std::size_t p = 0; p < pixels; ++p) hits[p] += share.hits[p];
    }
    for (std::uint32_t h : hits) {
      if (h == 0) continue;
      lit += 1.0;
      hit_rays += h;
    }
    // Divides by all rays, not by those that reached the sensor; the lost ones count as zero. Four
    // rays with gains 1, 1, 0, 0 give a mean of 0.5 and a variance of 0.25, so an energy of 2.205
    // with an error of about 1.10.
    const double mean = sum / double(rays);
    // Rounding can push the difference slightly below zero, which would make the square root NaN.
    const double variance = std::max(sum_sq / double(rays) - mean * mean, 0.0);
    stats.energy = kSampleArea * mean;
    stats.energy_error = kSampleArea * std::sqrt(variance / double(rays));
    stats.lit_pixels = lit;
    stats.mean_rays_per_lit_pixel = lit > 0.0 ? hit_rays / lit : 0.0;
    frame.ghosts.push_back(stats);
    return {};
  };

  // The render count may exceed the list, so the shorter of the two decides.
  const std::size_t lens =
      std::min<std::uint64_t>(setups.lens_ghost_render_count, setups.lens_ghosts.size());
  for (std::size_t i = 0; i < lens; ++i) {
    if (auto ok = render_setup(setups.lens_ghosts[i], *tracer.lens_paths); !ok)
      return std::unexpected(ok.error());
  }
  const std::size_t body =
      std::min<std::uint64_t>(setups.body_ghost_render_count, setups.lens_body_ghosts.size());
  // Body paths are required just when a body ghost is to be drawn; a tracer without them still
  // serves lens ghosts.
  if (body > 0 && !tracer.lens_body_paths)
    return std::unexpected("the tracer has no lens-body paths");
  for (std::size_t i = 0; i < body; ++i) {
    if (auto ok = render_setup(setups.lens_body_ghosts[i], *tracer.lens_body_paths); !ok) {
      return std::unexpected(ok.error());
    }
  }

  frame.image.rgb.resize(pixels * 3);
  for (std::size_t p = 0; p < pixels; ++p) {
    std::array<double, 3> rgb{total[p * 3], total[p * 3 + 1], total[p * 3 + 2]};
    // Applied to the sum of all ghosts, since the limit concerns the final pixel. Scaling the
    // three channels together keeps their ratios: with a limit of 2, (4, 2, 1) becomes (2, 1,
    // 0.5).
    if (settings.image.highlight_limit_enabled) {
      const double peak = std::max({rgb[0], rgb[1], rgb[2]});
      const double limit = std::max(double(settings.image.clamping), 0.0);
      // The limit is at least 0, so a peak above it is positive and the division is defined.
      if (peak > limit) {
        for (double& v : rgb) v *= limit / peak;
      }
    }
    for (int c = 0; c < 3; ++c) frame.image.rgb[p * 3 + c] = float(rgb[c]);
  }
  return frame;
}

}  // namespace zelvik::tools
