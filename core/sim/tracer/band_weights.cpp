#include "core/sim/tracer/band_weights.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>

namespace zelvik::core {

namespace {

// Both renderers' sample square of the first surface.
constexpr float kSampleHalfSide = 1.05f;
// The grid that looks for the lit part of the square, and the finer one for a ghost that only a
// sliver of the square feeds.
constexpr std::uint32_t kSearchGrid = 32;
constexpr std::uint32_t kFineSearchGrid = 128;
// Fewer lit samples than this on the coarse grid, and the fine one is searched too.
constexpr std::size_t kFewSamples = 16;

// The centres of an n x n grid over the sample square, row by row; with `within` (a mask over a
// coarser grid of `within_n` x `within_n` cells that divides n), only those in its marked cells.
std::vector<std::array<float, 2>> grid_samples(std::uint32_t n,
                                               std::span<const std::uint8_t> within = {},
                                               std::uint32_t within_n = 1) {
  std::vector<std::array<float, 2>> out;
  out.reserve(std::size_t(n) * n);
  const float step = 2.0f * kSampleHalfSide / static_cast<float>(n);
  const std::uint32_t per_cell = std::max(n / std::max(within_n, 1u), 1u);
  for (std::uint32_t j = 0; j < n; ++j) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!within.empty() && within[std::size_t(j / per_cell) * within_n + i / per_cell] == 0) {
        continue;
      }
      out.push_back({(static_cast<float>(i) + 0.5f) * step - kSampleHalfSide,
                     (static_cast<float>(j) + 0.5f) * step - kSampleHalfSide});
    }
  }
  return out;
}

// The cells of an n x n mask next to a marked one (or marked), for the finer search round what
// the coarse grid found lit.
std::vector<std::uint8_t> grown_mask(std::span<const std::uint8_t> mask, std::uint32_t n) {
  std::vector<std::uint8_t> out(mask.size(), 0);
  for (std::uint32_t j = 0; j < n; ++j) {
    for (std::uint32_t i = 0; i < n; ++i) {
      if (mask[std::size_t(j) * n + i] == 0) continue;
      for (std::uint32_t y = j > 0 ? j - 1 : 0; y <= std::min(j + 1, n - 1); ++y) {
        for (std::uint32_t x = i > 0 ? i - 1 : 0; x <= std::min(i + 1, n - 1); ++x)
          out[std::size_t(y) * n + x] = 1;
      }
    }
  }
  return out;
}

// Where ray i of `rays` meets the sensor (the tracer records that event last, if at all).
std::optional<std::array<float, 2>> sensor_point(const RayBatch& rays, std::size_t i) {
  for (const BatchEventRecord& record : rays.events_of(i)) {
    const TraceEvent e = to_trace_event(record);
    if (const auto* hit = std::get_if<SensorEvent>(&e)) return hit->position;
  }
  return std::nullopt;
}

bool in_view(std::array<float, 2> p, const std::array<float, 4>& view) {
  return p[0] >= view[0] && p[1] >= view[1] && p[0] <= view[2] && p[1] <= view[3];
}

struct LitSamples {
  std::vector<std::array<float, 2>> picked;
  std::vector<std::uint8_t> lit;  // per sample of the grid: lit on the sensor, in the view or not
};

// The samples of `grid` whose rays reach the sensor with light within `view` at the first or the
// last of `wavelengths_nm` (the lit part of the square drifts little and steadily with the
// wavelength), at most `most` of them spread evenly over the lit ones.
LitSamples lit_samples(const std::vector<std::array<float, 2>>& grid,
                       std::span<const TracerSurface> surfaces, std::span<const PathEvent> path,
                       Vec3 light, std::span<const float> wavelengths_nm,
                       const std::array<float, 4>& view, std::uint32_t most, RayBatch& rays) {
  const bool whole = view == kWholeSensorView;
  std::vector<std::uint8_t> lit_at_one(grid.size(), 0), seen_at_one(grid.size(), 0);
  for (const float wavelength : {wavelengths_nm.front(), wavelengths_nm.back()}) {
    trace_rays_through_path(grid, surfaces, path, wavelength, light, rays);
    for (std::size_t i = 0; i < grid.size(); ++i) {
      if (rays.terminated[i] != 0 || !(rays.intensity[i] > 0.0f)) continue;
      lit_at_one[i] = 1;
      if (whole) {
        seen_at_one[i] = 1;
      } else if (const auto p = sensor_point(rays, i); p && in_view(*p, view)) {
        seen_at_one[i] = 1;
      }
    }
  }
  LitSamples out;
  std::vector<std::array<float, 2>> lit;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (seen_at_one[i] != 0) lit.push_back(grid[i]);
  }
  out.lit = std::move(lit_at_one);
  if (lit.size() <= most) {
    out.picked = std::move(lit);
    return out;
  }
  out.picked.reserve(most);
  for (std::uint32_t k = 0; k < most; ++k) {
    out.picked.push_back(lit[(std::size_t(k) * lit.size() + lit.size() / 2) / most]);
  }
  return out;
}

// The cache's keys: every input written out as 32-bit words, floats by their bits (so a NaN
// equals itself and -0 differs from +0), variants and optionals with their alternative first.
// A field added to a surface, a medium or a path event must be written here too, or two inputs
// differing only in it would share factors: the size checks below fail to remind of that.
static_assert(sizeof(ConstantMedium) == 4 && sizeof(SellmeierMedium) == 24);
static_assert(sizeof(LensFaceSurface) == 72 && sizeof(BarrelSurface) == 84 &&
              sizeof(StopSurface) == 20);
static_assert(sizeof(PathEvent) == 72);

class KeyWriter {
 public:
  explicit KeyWriter(std::vector<std::uint32_t>& out) : out_(out) {}
  void word(std::uint32_t v) { out_.push_back(v); }
  void word(std::uint64_t v) {
    word(static_cast<std::uint32_t>(v));
    word(static_cast<std::uint32_t>(v >> 32));
  }
  void word(float v) { word(std::bit_cast<std::uint32_t>(v)); }
  void word(bool v) { word(std::uint32_t(v ? 1 : 0)); }
  void word(SurfaceShape v) { word(static_cast<std::uint32_t>(v)); }
  void word(PathEventKind v) { word(static_cast<std::uint32_t>(v)); }

  void medium(const TracerMedium& m) {
    word(static_cast<std::uint32_t>(m.index()));
    if (const auto* c = std::get_if<ConstantMedium>(&m)) {
      word(c->index);
    } else {
      const auto& s = std::get<SellmeierMedium>(m);
      for (const float v : {s.b1, s.b2, s.b3, s.c1, s.c2, s.c3}) word(v);
    }
  }
  void surface(const TracerSurface& surface) {
    word(static_cast<std::uint32_t>(surface.index()));
    std::visit([this](const auto& v) { fields(v); }, surface);
  }
  void event(const PathEvent& e) {
    medium(e.medium_in);
    medium(e.medium_out);
    word(e.surface_index);
    word(e.kind);
  }

 private:
  void fields(const LensFaceSurface& f) {
    word(f.coating.has_value());
    if (f.coating) {
      word(f.coating->thickness_nm);
      word(f.coating->refractive_index);
    }
    medium(f.medium);
    word(f.shape);
    for (const float v :
         {f.offset_x_mm, f.offset_y_mm, f.z_mm, f.radius_mm, f.aperture_radius_mm, f.axis_deg})
      word(v);
    word(f.is_first);
  }
  void fields(const BarrelSurface& b) {
    word(b.bump.has_value());
    if (b.bump) {
      word(b.bump->scale_x);
      word(b.bump->scale_y);
      word(b.bump->octaves);
      word(b.bump->strength);
    }
    word(b.texture_mapping.has_value());
    if (b.texture_mapping) {
      word(b.texture_mapping->scale_x);
      word(b.texture_mapping->scale_y);
    }
    word(b.shape);
    for (const float v :
         {b.offset_x_mm, b.offset_y_mm, b.z_mm, b.radius_mm, b.forward_ext_mm, b.backward_ext_mm,
          b.base_reflectance, b.fresnel_strength, b.absorbance, b.texture_strength, b.edge_fade})
      word(v);
    word(b.is_first);
  }
  void fields(const StopSurface& s) {
    word(s.is_sensor);
    for (const float v : {s.z_mm, s.a, s.b}) word(v);
    word(s.is_first);
  }

  std::vector<std::uint32_t>& out_;
};

}  // namespace

std::array<double, 2> band_end_integrals(std::span<const double> throughput) {
  if (throughput.size() < 2) return {0.0, 0.0};
  const double h = 1.0 / static_cast<double>(throughput.size() - 1);
  double first = 0.0, second = 0.0;
  for (std::size_t i = 0; i + 1 < throughput.size(); ++i) {
    // The integral of two functions linear over [a, b] is (b - a) / 6 times
    // f(a) (2 g(a) + g(b)) + f(b) (g(a) + 2 g(b)); here g = T and f = s or 1 - s.
    const double a = static_cast<double>(i) * h, b = static_cast<double>(i + 1) * h;
    const double ta = throughput[i], tb = throughput[i + 1];
    second += h / 6.0 * (a * (2.0 * ta + tb) + b * (ta + 2.0 * tb));
    first += h / 6.0 * ((1.0 - a) * (2.0 * ta + tb) + (1.0 - b) * (ta + 2.0 * tb));
  }
  return {first, second};
}

BandEndFactors band_end_factors(std::array<double, 2> integrals, std::array<double, 2> ends) {
  BandEndFactors f;
  // The linear shares of the two ends, as band_end_light gives them.
  const auto factor = [](double integral, double share) {
    const double r = integral / share;
    return share > 0.0 && std::isfinite(r) ? static_cast<float>(r) : 1.0f;
  };
  f.first = factor(integrals[0], (2.0 * ends[0] + ends[1]) / 6.0);
  f.second = factor(integrals[1], (ends[0] + 2.0 * ends[1]) / 6.0);
  return f;
}

std::array<float, 4> sensor_window_view_mm(const SensorWindow& w) {
  const float aspect = static_cast<float>(w.format_height_px) /
                       std::fmax(static_cast<float>(w.format_width_px), 0.01f);
  const float width = (1.0f - w.crop_x) * w.width_mm;
  const float height = (1.0f - w.crop_y) * aspect * w.width_mm * w.height_scale;
  const float hw = 0.625f * std::fabs(width), hh = 0.625f * std::fabs(height);
  if (!std::isfinite(hw) || !std::isfinite(hh) || !std::isfinite(w.offset_x_mm) ||
      !std::isfinite(w.offset_y_mm)) {
    return kWholeSensorView;
  }
  return {w.offset_x_mm - hw, w.offset_y_mm - hh, w.offset_x_mm + hw, w.offset_y_mm + hh};
}

std::vector<BandEndFactors> ghost_band_factors(std::span<const TracerSurface> surfaces,
                                               std::span<const PathEvent> path, Vec3 light_position,
                                               std::span<const float> wavelengths_nm,
                                               std::array<float, 4> view_mm,
                                               std::uint32_t max_rays) {
  if (wavelengths_nm.size() < 2) return {};
  const std::size_t bands = wavelengths_nm.size() - 1;
  std::vector<BandEndFactors> out(bands);
  if (surfaces.empty() || path.empty() || max_rays == 0) return out;

  RayBatch rays;
  LitSamples coarse = lit_samples(grid_samples(kSearchGrid), surfaces, path, light_position,
                                  wavelengths_nm, view_mm, max_rays, rays);
  std::vector<std::array<float, 2>> samples = std::move(coarse.picked);
  // A ghost that only a sliver of the square feeds, or of which the view shows only a sliver, is
  // looked for on the finer grid (16 of its samples to each of the coarse one's), round the cells
  // the coarse one found lit where it found any. One that lights the coarse grid well but none of
  // it within the view lies outside it: the light it could show there is too little for its
  // factors to matter.
  const std::size_t few = std::min<std::size_t>(max_rays, kFewSamples);
  const auto lit_anywhere =
      static_cast<std::size_t>(std::count(coarse.lit.begin(), coarse.lit.end(), std::uint8_t{1}));
  const bool outside = samples.empty() && lit_anywhere >= few;
  if (samples.size() < few && !outside) {
    const std::vector<std::uint8_t> around =
        lit_anywhere > 0 ? grown_mask(coarse.lit, kSearchGrid) : std::vector<std::uint8_t>{};
    LitSamples fine = lit_samples(grid_samples(kFineSearchGrid, around, kSearchGrid), surfaces,
                                  path, light_position, wavelengths_nm, view_mm, max_rays, rays);
    if (fine.picked.size() > samples.size()) samples = std::move(fine.picked);
  }
  if (samples.empty()) return out;

  // Each sample's throughput at every fine step of every band, a band's last step being the
  // next one's first; lost rays carry none and mark the bands they are lost in. At each of the
  // frame's samples, whether the ray lands in the view: an end's factor is that of the rays whose
  // light the frame shows at that end.
  const std::size_t steps = std::size_t(bands) * kBandFactorSteps + 1;
  std::vector<double> throughput(steps * samples.size(), 0.0);
  std::vector<std::uint8_t> lost(steps * samples.size(), 0);
  const bool whole = view_mm == kWholeSensorView;
  std::vector<std::uint8_t> seen((bands + 1) * samples.size(), 1);
  for (std::size_t k = 0; k < steps; ++k) {
    const std::size_t band = std::min(k / kBandFactorSteps, bands - 1);
    const float s =
        static_cast<float>(k - band * kBandFactorSteps) / static_cast<float>(kBandFactorSteps);
    const float l0 = wavelengths_nm[band], l1 = wavelengths_nm[band + 1];
    // The band's ends at the frame's own samples, as the renderers trace them.
    const float wavelength =
        k % kBandFactorSteps == 0 ? wavelengths_nm[k / kBandFactorSteps] : (l1 - l0) * s + l0;
    trace_rays_through_path(samples, surfaces, path, wavelength, light_position, rays);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const bool reached = rays.terminated[i] == 0 && std::isfinite(rays.intensity[i]);
      throughput[i * steps + k] = reached ? static_cast<double>(rays.intensity[i]) : 0.0;
      lost[i * steps + k] = reached ? 0 : 1;
      if (!whole && reached && k % kBandFactorSteps == 0) {
        const auto p = sensor_point(rays, i);
        seen[i * (bands + 1) + k / kBandFactorSteps] = p && in_view(*p, view_mm) ? 1 : 0;
      }
    }
  }

  std::vector<double> curve(kBandFactorSteps + 1);
  for (std::size_t band = 0; band < bands; ++band) {
    // Over the rays the view shows at each end, that end's integral and both ends' throughputs.
    std::array<double, 2> integrals{0.0, 0.0}, first_ends{0.0, 0.0}, second_ends{0.0, 0.0};
    for (std::size_t i = 0; i < samples.size(); ++i) {
      bool crosses = true;
      for (std::uint32_t j = 0; j <= kBandFactorSteps; ++j) {
        const std::size_t at = i * steps + band * kBandFactorSteps + j;
        crosses = crosses && lost[at] == 0;
        curve[j] = throughput[at];
      }
      if (!crosses) continue;
      const auto in = band_end_integrals(curve);
      if (seen[i * (bands + 1) + band] != 0) {
        integrals[0] += in[0];
        first_ends[0] += curve.front();
        first_ends[1] += curve.back();
      }
      if (seen[i * (bands + 1) + band + 1] != 0) {
        integrals[1] += in[1];
        second_ends[0] += curve.front();
        second_ends[1] += curve.back();
      }
    }
    out[band] = {band_end_factors(integrals, first_ends).first,
                 band_end_factors(integrals, second_ends).second};
  }
  return out;
}

void append_surfaces_key(std::vector<std::uint32_t>& key, std::span<const TracerSurface> surfaces) {
  KeyWriter w(key);
  w.word(static_cast<std::uint64_t>(surfaces.size()));
  for (const TracerSurface& s : surfaces) w.surface(s);
}

void append_path_key(std::vector<std::uint32_t>& key, std::span<const PathEvent> path) {
  KeyWriter w(key);
  w.word(static_cast<std::uint64_t>(path.size()));
  for (const PathEvent& e : path) w.event(e);
}

std::vector<BandEndFactors> BandFactorCache::factors(
    std::span<const TracerSurface> surfaces, std::span<const PathEvent> path, Vec3 light_position,
    std::span<const float> wavelengths_nm, std::array<float, 4> view_mm, std::uint32_t max_rays) {
  Key set_key, ghost_key;
  {
    KeyWriter w(set_key);
    // The light first: the sets of one lens differ in it alone, and a lookup compares the keys
    // of up to every set.
    for (const float v : {light_position.x, light_position.y, light_position.z}) w.word(v);
    w.word(static_cast<std::uint64_t>(surfaces.size()));
    for (const TracerSurface& s : surfaces) w.surface(s);
    w.word(static_cast<std::uint64_t>(wavelengths_nm.size()));
    for (const float v : wavelengths_nm) w.word(v);
    for (const float v : view_mm) w.word(v);
    w.word(max_rays);
    KeyWriter g(ghost_key);
    g.word(static_cast<std::uint64_t>(path.size()));
    for (const PathEvent& e : path) g.event(e);
  }
  const auto find_set = [&]() -> Set* {
    for (auto it = sets_.begin(); it != sets_.end(); ++it) {
      if (it->key != set_key) continue;
      if (it != sets_.begin()) sets_.splice(sets_.begin(), sets_, it);
      return &sets_.front();
    }
    return nullptr;
  };
  {
    const std::lock_guard lock(mutex_);
    if (Set* set = find_set()) {
      if (const auto hit = set->ghosts.find(ghost_key); hit != set->ghosts.end()) {
        ++hits_;
        return hit->second;
      }
    }
    ++misses_;
  }
  std::vector<BandEndFactors> out =
      ghost_band_factors(surfaces, path, light_position, wavelengths_nm, view_mm, max_rays);
  if (limits_.sets == 0 || limits_.ghosts_per_set == 0) return out;
  const std::lock_guard lock(mutex_);
  Set* set = find_set();
  if (set == nullptr) {
    sets_.push_front(Set{std::move(set_key), {}});
    while (sets_.size() > limits_.sets) sets_.pop_back();
    set = &sets_.front();
  }
  if (set->ghosts.size() < limits_.ghosts_per_set)
    set->ghosts.try_emplace(std::move(ghost_key), out);
  return out;
}

BandFactorCache::Stats BandFactorCache::stats() const {
  const std::lock_guard lock(mutex_);
  Stats s{hits_, misses_, sets_.size(), 0};
  for (const Set& set : sets_) s.ghosts += set.ghosts.size();
  return s;
}

void BandFactorCache::clear() {
  const std::lock_guard lock(mutex_);
  sets_.clear();
  hits_ = misses_ = 0;
}

BandFactorCache& shared_band_factor_cache() {
  static BandFactorCache cache;
  return cache;
}

}  // namespace zelvik::core
