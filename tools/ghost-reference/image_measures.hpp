#pragma once
// Measures that see what an artist sees in a ghost image, taken against a reference: the light it
// holds, the outline of its footprint, the sharpness of its rim, fine noise where it should be
// smooth, and the structural similarity of what the display shows.

#include <array>
#include <cstdint>
#include <vector>

#include "tools/ghost-reference/ghost_reference.hpp"

namespace zelvik::tools {

// The footprint of an image: pixels whose luminance, smoothed over 3 x 3 pixels, reaches
// `fraction` of the smoothed image's brightest value; specks of fewer than 4 pixels are dropped.
struct Footprint {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> inside;
  double peak = 0.0;
  double fraction = 0.0;
  std::size_t area = 0;
};
Footprint footprint(const ReferenceImage& image, double fraction);

struct OutlineComparison {
  double overlap = 0.0;         // intersection over union of the footprints (1: equal)
  double worst_distance = 0.0;  // px: the farthest an outline pixel of one lies from the other's
  double mean_distance = 0.0;   // px: the same, averaged over both outlines
};
OutlineComparison compare_outlines(const Footprint& reference, const Footprint& image);

// The light across the footprint's outline, sampled along the outline's normals from outside
// inwards and averaged over the outline: the rim's top (the first point within 6 px inside the
// outline that the next pixel does not top) over the interior (the lowest the light falls to
// within 16 px further, short of the footprint's middle; 1: no rim), and the bright band's full
// width in pixels at half height, outwards above the light outside, inwards above the interior (0
// without a rim, or one less than a tenth above the interior). A pixel's area and the reading
// between pixels blur what they see: a rim narrower than 3 px reads lower, and wider if below
// 1.5 px.
struct Rim {
  double height = 0.0;
  double width = 0.0;
};
Rim rim_profile(const ReferenceImage& image, const Footprint& f);

// Fine noise in the smooth part of the footprint: the RMS of luminance minus its 5 x 5 mean,
// over the mean, where the mean varies slowly (a flat region).
double flat_noise(const ReferenceImage& image, const Footprint& f);

// Fine noise along the rim: over the pixels of `region` (a footprint, the reference's for both
// images of a comparison) within `depth` pixels of its outline, the RMS of luminance minus the
// mean of the two points a pixel away along the outline, over the mean luminance there. A dotted
// pattern along a rim shows here; the rim's profile across the outline does not.
double rim_noise(const ReferenceImage& image, const Footprint& region, double depth = 4.0);

// Structural similarity of the two images as a display shows them (sRGB encoding of values
// clamped to [0, 1], luma), with an 11-tap Gaussian window, over the box [x0, x1) x [y0, y1).
double display_ssim(const ReferenceImage& a, const ReferenceImage& b, std::uint32_t x0,
                    std::uint32_t y0, std::uint32_t x1, std::uint32_t y1);
double display_ssim(const ReferenceImage& a, const ReferenceImage& b);

// Per channel sums.
std::array<double, 3> channel_energy(const ReferenceImage& image);
// The most negative channel value and how many pixels have one below zero.
struct Negatives {
  double lowest = 0.0;
  std::size_t pixels = 0;
};
Negatives negatives(const ReferenceImage& image);

// The light of a focus: the image's summed channels within the (2 r + 1)^2 box round the
// reference's brightest pixel (its luminance smoothed over 3 x 3 pixels), over the reference's
// light there (1: the same; 0 for a dark reference).
double focus_light(const ReferenceImage& reference, const ReferenceImage& image, int r = 3);

// All of the above for one image against the reference, with the footprint at `fraction` of each
// image's own peak and the SSIM over the reference footprint's box grown by 8 pixels.
struct GhostMeasures {
  double energy_ratio = 0.0;              // summed channels, image over reference
  std::array<double, 3> channel_ratio{};  // each channel's sum, image over reference
  OutlineComparison outline;
  Rim reference_rim, rim;
  double reference_noise = 0.0, noise = 0.0;
  double ssim = 0.0;
  double focus = 0.0;  // focus_light within 7 x 7 pixels
  Negatives negative;
};
GhostMeasures measure_against(const ReferenceImage& reference, const ReferenceImage& image,
                              double fraction = 0.1);

}  // namespace zelvik::tools
