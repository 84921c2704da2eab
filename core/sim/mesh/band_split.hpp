#pragma once
// Wavelength bands whose image does not move along straight lines between their two samples.
//
// The draw sweeps each band's mesh from its position at one sample to its position at the next
// along straight lines. A ghost close to a focus changes size and shape fast and unevenly across
// the spectrum, and the straight sweep through a wide band then draws shapes that no wavelength
// makes: sharp-edged polygons and spikes where the light should fade smoothly. Such a band is
// split into narrower ones, each traced at its own ends. Inside a band the colour weights stay
// the straight blend of the band's two samples, as the draw's sweep blends them; the rays'
// intensities are traced at each new sample, as a ray of that wavelength carries them.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "core/sim/lens/ghost_path.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/optics/spectral.hpp"
#include "core/sim/tracer/vec3.hpp"

namespace zelvik::core {

// The most parts a band is split into.
inline constexpr std::uint32_t kMaxBandSplit = 8;

struct BandSplitLimits {
  // A sweep may stray this far from the path (millimetres on the sensor)...
  float tolerance_mm = 0.0f;
  // ...or this share of the size of the ghost's visible part (the diagonal of the box round its
  // vertices inside the view), whichever is larger: a stray of some pixels is invisible in the
  // smooth light of a ghost that fills the frame.
  float share_of_size = 0.0f;
  // The share of the vertices that stray most left out (a focus, a fold, a vertex at the edge).
  double outlier_share = 0.01;
  std::uint32_t max_split = kMaxBandSplit;
  // The most the size of the ghost's visible part may grow (or shrink) across a part, as a
  // ratio: the draw sweeps a band's light density straight from one end's to the other's while
  // the triangles' sides grow straight, which adds light where the image grows (27 % over a band
  // that doubles it, about 1 % at 1.15). 1 or less: no bound.
  float size_ratio = 0.0f;
};

// The limits both renderers split a ghost's bands by, for a frame whose pixel spans `pixel_mm`
// of the sensor: a stray of half a pixel and of 1 % of the ghost's visible size, the hundredth of
// the vertices that stray most (a focus, a fold) aside, and a visible size that grows at most
// 1.15 times across a part. In the built-in preset only the ghost whose focus lies in its violet
// bands (it strays 2 % of its size there and grows 3.5 times across its first band) passes; the
// frame-filling ghosts stray a few pixels, under half a percent of theirs.
BandSplitLimits ghost_band_split_limits(float pixel_mm);

// For each band k (between samples k - 1 and k; entry 0 is unused and 1) the number of parts
// that brings the stray of each part's straight sweep from the vertices' paths within the limits.
// A vertex's stray over a band is estimated from the second difference of its sensor positions
// at three neighbouring samples that lie inside `view_mm` (min x, min y, max x, max y); a part of
// 1/n of the band strays 1/n^2 as far. The parts also bound the growth of the ghost's visible
// part (the vertices inside the view at both ends; their root-mean-square distance from their
// centre) to `size_ratio` each: a band over which it grows g times takes ln g / ln size_ratio
// parts. Fewer than three samples, or no vertex alive inside the view at three neighbouring ones,
// leave every band whole.
std::vector<std::uint32_t> band_splits(const GhostMesh& mesh, std::uint64_t sample_count,
                                       const std::array<float, 4>& view_mm,
                                       const BandSplitLimits& limits);

// How far, in the aperture, the folds of a mesh move across each band, per part: a rim forms
// where the ghost's map from the aperture folds back on itself, and the fold's place among the
// mesh's cells moves with the wavelength. The draw cross-fades the two ends' meshes, each with its
// fold's light gathered on the vertices nearest to it, so a fold that moves across cells between
// the ends is drawn as two beaded rims blended (a sawtooth along the rim and bright dots) rather
// than one rim sweeping across. A band takes the parts that bring the fold's move within
// `fold_move_per_part` each: the move is the count of live cells whose image turns over between
// the ends (the fold passed them) over the fold's length (the vertices at each end with live
// cells of both orientations round them, the mean of both ends); a fold that moves by one column
// of cells moves by about 2. Only cells with a corner
// inside `view_mm` at either end count; a fold shorter than kShortestFold vertices at either end
// leaves its band whole. For each band k (between samples k - 1 and k; entry 0 is unused and 1).
inline constexpr std::uint64_t kShortestFold = 16;
std::vector<std::uint32_t> fold_band_splits(const GhostMesh& mesh, std::uint64_t sample_count,
                                            const std::array<float, 4>& view_mm,
                                            double fold_move_per_part,
                                            std::uint32_t max_split = kMaxBandSplit);

// The triangles round the folds of the mesh between samples first and last (1 for a triangle
// with a corner that has live cells of both orientations round it at either, or a corner of a
// cell whose image is turned over between them, else 0): the part of a band split for its folds
// that is drawn in parts, and the only part traced between its ends. The fold at any wavelength
// between lies on the cells it passes over. The rest of the mesh moves evenly and is drawn over
// the whole band.
std::vector<std::uint8_t> fold_strip_triangles(const GhostMesh& mesh, std::uint64_t first,
                                               std::uint64_t last);

// The side of the start grid a ghost is traced on when its bands are judged without a mesh of
// its own (the Standard renderer's ghosts).
inline constexpr std::uint64_t kBandSplitGridSide = 48;

// band_splits for a ghost traced along `path` on a start grid of `grid_side` cells a side at every
// wavelength of `spectral`, with the limits of ghost_band_split_limits(pixel_mm).
std::vector<std::uint32_t> grid_band_splits(std::span<const TracerSurface> surfaces,
                                            std::span<const PathEvent> path, Vec3 light_position,
                                            const SpectralSamples& spectral,
                                            const std::array<float, 4>& view_mm, float pixel_mm,
                                            std::uint64_t grid_side = kBandSplitGridSide);

// grid_band_splits kept across frames, keyed by every input bit for bit, so that a steady frame
// (the same lens, light and view) traces none; a hit returns exactly what a fresh computation
// would. At most `max_entries` are held: past it the cache starts again empty. Safe to call from
// several threads at once; a miss traces outside the lock.
class BandSplitCache {
 public:
  struct Stats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::size_t entries = 0;
  };
  explicit BandSplitCache(std::size_t max_entries = 4096) : max_entries_(max_entries) {}
  BandSplitCache(const BandSplitCache&) = delete;
  BandSplitCache& operator=(const BandSplitCache&) = delete;

  std::vector<std::uint32_t> splits(std::span<const TracerSurface> surfaces,
                                    std::span<const PathEvent> path, Vec3 light_position,
                                    const SpectralSamples& spectral,
                                    const std::array<float, 4>& view_mm, float pixel_mm,
                                    std::uint64_t grid_side = kBandSplitGridSide);
  Stats stats() const;
  void clear();

 private:
  std::size_t max_entries_;
  mutable std::mutex mutex_;
  std::map<std::vector<std::uint32_t>, std::vector<std::uint32_t>> entries_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

// The cache the renderers share in this process.
BandSplitCache& shared_band_split_cache();

// The samples with band k split into splits[k] equal parts of its wavelength range: the new
// samples' wavelengths and colour weights are the straight blend of the band's two samples.
// `first_of_sample` receives, for each old sample, its index in the new list.
SpectralSamples split_spectral_samples(const SpectralSamples& samples,
                                       std::span<const std::uint32_t> splits,
                                       std::vector<std::uint64_t>& first_of_sample);

// The share of its band's light that each sample of the new list ends: 1/splits[k] for the parts
// of band k, 1 for the first sample (which ends no band).
std::vector<float> split_band_shares(std::span<const std::uint32_t> splits,
                                     std::span<const std::uint64_t> first_of_sample);

// Moves each vertex's traced results from old sample i to new sample new_index[i] of
// `new_count`; the new samples between are left untraced and every sensor slot is cleared.
void respread_wavelength_slots(GhostMesh& mesh, std::span<const std::uint64_t> new_index,
                               std::uint64_t new_count);

}  // namespace zelvik::core
