#pragma once
// The light within a wavelength band. Both renderers trace a ghost at the frame's wavelength
// samples and spread a band's light between its two end samples: at a fraction s of the band the
// colour weights run linearly from the first end's, x0, to the second's, x1. The band's light is
//   x0 * integral (1 - s) T(s) ds + x1 * integral s T(s) ds
// for the ghost's throughput T along a ray. Giving each end half of its own T(0) or T(1), the
// mean of the ends, is right only where T is the same at both; a ghost whose coatings reflect
// many times more at one end of a band than at the other came out too dark or wrongly coloured.
// For T linear within the band the two integrals are (2 T(0) + T(1)) / 6 and (T(0) + 2 T(1)) / 6,
// whatever the ray: each end takes that share of both ends' light (band_end_light), exact for
// every ray of a linear throughput. What the curve of T adds beyond linear is one factor per end
// and band, alike for the part of the ghost the frame shows, found from a few of its rays there
// traced finely across the band: the ratio of their integral to their linear share.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "core/model/render_settings.hpp"
#include "core/sim/lens/ghost_path.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/tracer/trace_batch.hpp"
#include "core/sim/tracer/vec3.hpp"

namespace zelvik::core {

// The factors of one band's first and second end; 1 for a throughput linear within it.
struct BandEndFactors {
  float first = 1.0f;
  float second = 1.0f;
};
static_assert(sizeof(BandEndFactors) == 8);  // read by the GPU trace as a vec2

// Steps each band is traced in when its factors are worked out.
inline constexpr std::uint32_t kBandFactorSteps = 16;

// The two integrals (1 - s) T and s T over s in [0, 1] of the curve through `throughput`, read at
// evenly spaced points from s = 0 to s = 1 (at least two) and linear between them.
std::array<double, 2> band_end_integrals(std::span<const double> throughput);

// A band's factors from its rays' summed end integrals and summed end throughputs: each 1 where
// the ends carry no light.
BandEndFactors band_end_factors(std::array<double, 2> integrals, std::array<double, 2> ends);

// The light a band's two ends carry, from a ray's (or a cell's) light at each end and the band's
// factors. The band holds it as half of each end's: the integrals above, times two.
inline std::array<float, 2> band_end_light(float first, float second, BandEndFactors f) {
  return {(2.0f * first + second) * (f.first / 3.0f), (first + 2.0f * second) * (f.second / 3.0f)};
}

// The whole sensor, as a view: every ray that reaches it counts.
inline constexpr std::array<float, 4> kWholeSensorView = {-INFINITY, -INFINITY, INFINITY, INFINITY};

// The sensor window, its crop and height scale applied, grown by an eighth of its size on every
// side (min x, min y, max x, max y in millimetres): the frame's padded scene lies inside it. Not
// finite: the whole sensor.
std::array<float, 4> sensor_window_view_mm(const SensorWindow& w);

// Per band (band k - 1 between samples k - 1 and k of `wavelengths_nm`) a ghost's end factors,
// from up to `max_rays` rays over the part of the first surface's sample square that a grid of
// samples finds lit, at either end of the spectrum, within `view_mm` (min x, min y, max x, max y
// on the sensor: the part of it the frame shows); a band gets its rays that reach the sensor at
// every step across it. Only the rays the frame shows count: a large ghost of which the frame
// sees a sliver can have a throughput there that falls five times faster across a band than the
// ghost's mean. A sliver that the coarse grid finds with few rays is looked for on a finer one. A
// band no ray crosses, and every band of a ghost no ray of which lands in the view, keeps factors
// of 1. Fewer than two wavelengths: no bands. Deterministic: the same inputs give the same
// factors on any thread.
std::vector<BandEndFactors> ghost_band_factors(std::span<const TracerSurface> surfaces,
                                               std::span<const PathEvent> path, Vec3 light_position,
                                               std::span<const float> wavelengths_nm,
                                               std::array<float, 4> view_mm = kWholeSensorView,
                                               std::uint32_t max_rays = 64);

// Every bit of the surfaces, or of a path, appended to a cache key: keys made of them compare
// equal only for inputs that trace alike.
void append_surfaces_key(std::vector<std::uint32_t>& key, std::span<const TracerSurface> surfaces);
void append_path_key(std::vector<std::uint32_t>& key, std::span<const PathEvent> path);

// Ghost band factors kept across frames: they depend only on the surfaces, the ghost's path, the
// light's position, the wavelengths, the view and the ray count, so a steady frame (the same lens
// and light) finds every ghost's factors here instead of tracing them again. Entries are grouped by
// everything but the path (a "set", one per light and lens); the most recently used `sets` of
// them are kept, each holding at most `ghosts_per_set` paths (a path past that is computed every
// time, not kept). The sets are enough for a steady frame of many lights (each light is a set of
// its own; fewer sets than lights and every frame would compute them all again). Keys compare every
// input bit for bit, so a hit returns exactly what a fresh computation would. Safe to call from
// several threads at once; a miss traces outside the lock.
class BandFactorCache {
 public:
  struct Limits {
    std::size_t sets = 64;
    std::size_t ghosts_per_set = 2048;
  };
  struct Stats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::size_t sets = 0;    // sets held now
    std::size_t ghosts = 0;  // paths held now, over all sets
  };

  BandFactorCache() : BandFactorCache(Limits{}) {}
  explicit BandFactorCache(Limits limits) : limits_(limits) {}
  BandFactorCache(const BandFactorCache&) = delete;
  BandFactorCache& operator=(const BandFactorCache&) = delete;

  // What ghost_band_factors gives for these inputs.
  std::vector<BandEndFactors> factors(std::span<const TracerSurface> surfaces,
                                      std::span<const PathEvent> path, Vec3 light_position,
                                      std::span<const float> wavelengths_nm,
                                      std::array<float, 4> view_mm = kWholeSensorView,
                                      std::uint32_t max_rays = 64);
  Stats stats() const;
  void clear();

 private:
  using Key = std::vector<std::uint32_t>;
  struct Set {
    Key key;
    std::map<Key, std::vector<BandEndFactors>> ghosts;
  };

  Limits limits_;
  mutable std::mutex mutex_;
  std::list<Set> sets_;  // most recently used first
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

// The cache both renderers share in this process.
BandFactorCache& shared_band_factor_cache();

}  // namespace zelvik::core
