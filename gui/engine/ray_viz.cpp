/*
 * Traces sample rays along one ghost's path and collects the points they pass through as
 * polylines. trace_single_ghost checks its inputs, bundles surfaces, path and light into a
 * context, then either traces the whole grid at each wavelength or searches for the first sample
 * point with a live ray. Both ways go through push_single_ghost_result, which turns one trace into
 * a RayPath. The search generator is seeded from the ghost's kind and id, so no state is carried
 * between calls.
 */
#include "gui/engine/ray_viz.hpp"

#include <algorithm>
#include <bit>

#include "core/sim/fatal.hpp"
#include "core/sim/optics/color.hpp"
#include "core/sim/tracer/evaluation.hpp"
#include "core/sim/tracer/pinhole.hpp"

namespace zelvik::gui {
namespace {

struct Spectrum {
  std::vector<float> wavelengths;
  std::vector<std::array<float, 3>> colors;
};

// Both lists must have equal length, as they are indexed together. Rgb ignores wavelength_nm.
Spectrum build_spectrum(RayVizSpectrum spectrum, float wavelength_nm) {
  if (spectrum == RayVizSpectrum::Rgb) {
    return {{700.0f, 546.0f, 435.0f}, {{{1, 0, 0}}, {{0, 1, 0}}, {{0, 0, 1}}}};
  }
  // Clamps to 400..700 nm, so 380 becomes 400; with this argument order a NaN also ends up as 400.
  const float w = std::min(700.0f, std::max(400.0f, wavelength_nm));
  return {{w}, {core::wavelength_color_weights(w)}};
}

// Advances x in place, so repeated calls on one seed give different words.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// xoshiro256++: the random search must find the same ray on every run for the same ghost.
struct Xoshiro256 {
  std::array<std::uint64_t, 4> s{};
  explicit Xoshiro256(std::uint64_t seed) {
    // The four words come from distinct inputs to a one-to-one mixing, so at most one is zero; an
    // all-zero state would make next() return 0 forever.
    for (auto& word : s) word = splitmix64(seed);
  }
  std::uint64_t next() {
    const std::uint64_t result = std::rotl(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
  }
  float coordinate() {
    // The top 23 bits become the mantissa of a float in [1, 2), which the next line maps to [-1,
    // 1): a mantissa of zero gives -1, and 1.5 gives 0.
    const float f = std::bit_cast<float>(0x3f800000u | static_cast<std::uint32_t>(next() >> 41));
    return 2.0f * (f - 1.0f) - 1.0f;
  }
};

// Holds references, so the surfaces and path must outlive it.
struct GhostRayContext {
  const std::vector<core::TracerSurface>& surfaces;
  const core::GhostPath& path;
  core::Vec3 light;
};

std::optional<RayPath> push_single_ghost_result(const GhostRayContext& c, std::array<float, 2> uv,
                                                float wavelength, std::array<float, 3> color) {
  std::vector<core::Vec3> hits;
  const core::TraceResultRay ray =
      core::trace_ray_through_path(uv, c.surfaces, c.path.events, wavelength, c.light, &hits);
  if (ray.events.empty() && hits.empty()) return std::nullopt;
  RayPath out;
  out.points.reserve(hits.size() + 2);
  out.points.push_back({c.light.x, c.light.y, c.light.z});
  for (const core::Vec3& h : hits) out.points.push_back({h.x, h.y, h.z});
  for (const core::TraceEvent& e : ray.events) {
    if (const auto* sensor = std::get_if<core::SensorEvent>(&e)) {
      out.points.push_back({sensor->position[0], sensor->position[1], sensor->z});
    }
  }
  // Events without a hit or a sensor position leave just the light, and one point makes no line.
  if (out.points.size() < 2) return std::nullopt;
  out.wavelength_nm = wavelength;
  out.color = color;
  out.intensity = ray.intensity;
  out.alive = !ray.terminated;
  return out;
}

// One live wavelength is enough: Rgb may return one to three rays. With none alive the result is
// nullopt, not an empty list, which the search loops rely on to go on.
std::optional<std::vector<RayPath>> evaluate_single_ghost_ray(const GhostRayContext& c,
                                                              std::array<float, 2> uv,
                                                              const Spectrum& spectrum) {
  std::vector<RayPath> alive;
  for (std::size_t i = 0; i < spectrum.wavelengths.size(); ++i) {
    if (i >= spectrum.colors.size()) core::fatal("ray visualisation colour index out of range");
    auto ray = push_single_ghost_result(c, uv, spectrum.wavelengths[i], spectrum.colors[i]);
    if (ray && ray->alive) alive.push_back(std::move(*ray));
  }
  if (alive.empty()) return std::nullopt;
  return alive;
}

}  // namespace

std::vector<std::array<float, 2>> collect_ghost_rays() {
  std::vector<std::array<float, 2>> points;
  points.reserve(100);
  for (int v = 0; v < 10; ++v) {
    for (int u = 0; u < 10; ++u) {
      // The step is 2/9, so indices 0 and 9 land on about -1 and 1; the centre itself is not
      // sampled.
      points.push_back(
          {static_cast<float>(u) * 0.22222222f - 1.0f, static_cast<float>(v) * 0.22222222f - 1.0f});
    }
  }
  return points;
}

std::optional<std::vector<RayPath>> trace_single_ghost(const core::GhostTracer& tracer,
                                                       std::uint64_t path_id, core::GhostKind kind,
                                                       RayVizSpectrum spectrum, bool draw_dead_rays,
                                                       float wavelength_nm,
                                                       bool show_single_alive_ray) {
  const auto& paths = kind == core::GhostKind::Lens ? tracer.lens_paths : tracer.lens_body_paths;
  // An unknown path returns before the fatal checks below, and must do so before the list is
  // indexed.
  if (!paths || path_id >= paths->size()) return std::nullopt;
  const core::GhostPath path = (*paths)[path_id];
  const Spectrum colors = build_spectrum(spectrum, wavelength_nm);
  if (!tracer.render_settings) core::fatal("No render settings!");
  if (!tracer.surfaces) core::fatal("No lens system!");
  const auto light = core::light_position(tracer);
  if (!light) return std::nullopt;  // a light that cannot be placed has no rays to show
  const GhostRayContext context{*tracer.surfaces, path, *light};

  // This mode ignores draw_dead_rays. In Rgb it costs at most (100 + 300) x 3 = 1200 traces.
  if (show_single_alive_ray) {
    for (const auto& uv : collect_ghost_rays()) {
      if (auto rays = evaluate_single_ghost_ray(context, uv, colors)) return rays;
    }
    const std::uint64_t base =
        kind == core::GhostKind::Lens ? 0x9e3779b97f4a7c15ull : 0xc2b2ae3579d983c7ull;
    // The base differs by kind, so a lens and a lens body ghost with the same id search different
    // points.
    Xoshiro256 rng(base ^ (path_id * 0x517cc1b727220a95ull));
    for (int attempt = 0; attempt < 300; ++attempt) {
      const float u = rng.coordinate();
      const float v = rng.coordinate();
      if (auto rays = evaluate_single_ghost_ray(context, {u, v}, colors)) return rays;
    }
    return std::nullopt;
  }
  // May come back empty when every ray is dead and draw_dead_rays is off; that differs from
  // nullopt, which means nothing could be traced.
  std::vector<RayPath> out;
  for (const auto& uv : collect_ghost_rays()) {
    for (std::size_t i = 0; i < colors.wavelengths.size(); ++i) {
      auto ray = push_single_ghost_result(context, uv, colors.wavelengths[i], colors.colors[i]);
      if (ray && (ray->alive || draw_dead_rays)) out.push_back(std::move(*ray));
    }
  }
  return out;
}

}  // namespace zelvik::gui
