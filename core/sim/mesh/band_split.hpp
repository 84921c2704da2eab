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
#include <span>
#include <vector>

#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/optics/spectral.hpp"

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
};

// For each band k (between samples k - 1 and k; entry 0 is unused and 1) the number of parts
// that brings the stray of each part's straight sweep from the vertices' paths within the limits.
// A vertex's stray over a band is estimated from the second difference of its sensor positions
// at three neighbouring samples that lie inside `view_mm` (min x, min y, max x, max y); a part of
// 1/n of the band strays 1/n^2 as far. Fewer than three samples, or no vertex alive inside the
// view at three neighbouring ones, leave every band whole.
std::vector<std::uint32_t> band_splits(const GhostMesh& mesh, std::uint64_t sample_count,
                                       const std::array<float, 4>& view_mm,
                                       const BandSplitLimits& limits);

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
