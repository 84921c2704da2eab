/*
 * Compares a rendered ghost image with a reference image and boils the differences down to
 * numbers. The light is first reduced to luminance, and a footprint mask is cut from it at a
 * fraction of its smoothed peak. That mask then drives the outline, rim and noise measures, mostly
 * through a distance transform that tells how deep each pixel lies. measure_against runs the chain
 * for both images: energies, footprints, the measures that need them, then the structural
 * similarity round the reference's footprint. Nothing is kept between calls, and images are row by
 * row with three interleaved floats a pixel.
 */
#include "tools/ghost-reference/image_measures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zelvik::tools {

namespace {

// The weights add up to 1, so a grey pixel's luminance equals its channel value.
constexpr double kLumaR = 0.2126, kLumaG = 0.7152, kLumaB = 0.0722;

// Works on the linear values without clamping, so negative channels and values above 1 carry
// through. display_luma is the clamped, encoded counterpart.
std::vector<double> luminance(const ReferenceImage& image) {
  std::vector<double> l(std::size_t(image.width) * image.height);
  for (std::size_t p = 0; p < l.size(); ++p) {
    l[p] =
        kLumaR * image.rgb[p * 3] + kLumaG * image.rgb[p * 3 + 1] + kLumaB * image.rgb[p * 3 + 2];
  }
  return l;
}

// Mean over a (2r + 1)^2 box, the box cut at the frame's edges.
std::vector<double> box_mean(const std::vector<double>& v, std::uint32_t w, std::uint32_t h,
                             int r) {
  // Averages along the rows, then averages those means down the columns, which costs 2(2r + 1)
  // reads a pixel instead of (2r + 1)^2. The result is still the exact box mean, because at a
  // given x every row mean is over the same number of pixels. With r = 1 a corner pixel averages 2
  // x 2 values.
  std::vector<double> rows(v.size()), out(v.size());
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      double s = 0.0;
      int n = 0;
      for (int d = -r; d <= r; ++d) {
        // Signed, because x is unsigned and x = 0 with d = -1 would wrap to a huge index instead
        // of failing the test below.
        const std::int64_t xx = std::int64_t(x) + d;
        if (xx < 0 || xx >= w) continue;
        s += v[std::size_t(y) * w + std::size_t(xx)];
        ++n;
      }
      rows[std::size_t(y) * w + x] = s / n;
    }
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      double s = 0.0;
      int n = 0;
      for (int d = -r; d <= r; ++d) {
        const std::int64_t yy = std::int64_t(y) + d;
        if (yy < 0 || yy >= h) continue;
        s += rows[std::size_t(yy) * w + x];
        ++n;
      }
      out[std::size_t(y) * w + x] = s / n;
    }
  }
  return out;
}

// Squared Euclidean distance to the nearest seed pixel (two passes of the 1-D lower envelope).
std::vector<double> distance_squared(const std::vector<std::uint8_t>& seed, std::uint32_t w,
                                     std::uint32_t h) {
  // Large but finite: two unseeded pixels then subtract to 0 in meet(), where true infinities
  // would give NaN. A row without seeds stays near 1e20 until the column pass brings in a seed
  // from another row, and a mask without any seed stays there for good.
  const double inf = 1e20;
  std::vector<double> d(seed.size());
  for (std::size_t p = 0; p < seed.size(); ++p) d[p] = seed[p] ? 0.0 : inf;
  // Each sample i stands for a parabola (x - i)^2 + f[i], and the result at x is the lowest of
  // them. v lists the parabolas that are lowest somewhere, from left to right, and z[k] to z[k +
  // 1] is the stretch where v[k] wins. Needs n of at least 1, as the first parabola is placed
  // unconditionally.
  const auto pass = [&](std::size_t n, auto&& get, auto&& set) {
    std::vector<double> f(n), out(n), z(n + 1);
    std::vector<std::size_t> v(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = get(i);
    std::size_t k = 0;
    v[0] = 0;
    z[0] = -std::numeric_limits<double>::infinity();
    z[1] = std::numeric_limits<double>::infinity();
    for (std::size_t q = 1; q < n; ++q) {
      // Where the parabolas of q and r cross. With r = 0, q = 4 and both f zero it is 16 / 8 = 2,
      // the midpoint; raising f[q] to 9 moves it to 25 / 8 = 3.125, so q wins less ground.
      const auto meet = [&](std::size_t r) {
        const double p = double(r), qq = double(q);
        return ((f[q] + qq * qq) - (f[r] + p * p)) / (2.0 * qq - 2.0 * p);
      };
      double s = meet(v[k]);
      // If the new parabola takes over at or before the start of the last one's stretch, that one
      // is lowest nowhere. It is dropped and the crossing is taken again with the one before.
      while (s <= z[k]) {  // z[0] is -inf, so k never drops below 0
        --k;
        s = meet(v[k]);
      }
      ++k;
      v[k] = q;
      z[k] = s;
      z[k + 1] = std::numeric_limits<double>::infinity();
    }
    // The stretches are in ascending order, so k only moves forward and the whole pass stays
    // linear in n.
    k = 0;
    for (std::size_t q = 0; q < n; ++q) {
      while (z[k + 1] < double(q)) ++k;
      const double dq = double(q) - double(v[k]);
      out[q] = dq * dq + f[v[k]];
    }
    for (std::size_t i = 0; i < n; ++i) set(i, out[i]);
  };
  // The row pass leaves the squared horizontal distance to a seed in the same row, and the column
  // pass adds the vertical part. For a seed at (0, 0), pixel (3, 0) gets 9 here, and pixel (3, 4)
  // gets 9 + 16 = 25 from the columns.
  for (std::uint32_t y = 0; y < h; ++y) {
    pass(
        w, [&](std::size_t x) { return d[std::size_t(y) * w + x]; },
        [&](std::size_t x, double val) { d[std::size_t(y) * w + x] = val; });
  }
  for (std::uint32_t x = 0; x < w; ++x) {
    pass(
        h, [&](std::size_t y) { return d[y * w + x]; },
        [&](std::size_t y, double val) { d[y * w + x] = val; });
  }
  return d;
}

// Pixels inside with a 4-neighbour outside (or at the frame's edge).
std::vector<std::uint8_t> outline_of(const Footprint& f) {
  std::vector<std::uint8_t> o(f.inside.size(), 0);
  for (std::uint32_t y = 0; y < f.height; ++y) {
    for (std::uint32_t x = 0; x < f.width; ++x) {
      const std::size_t p = std::size_t(y) * f.width + x;
      if (!f.inside[p]) continue;
      // The frame tests must come first: they short-circuit before p - 1 or p - width could leave
      // the array or step into the neighbouring row.
      const bool edge = x == 0 || y == 0 || x + 1 == f.width || y + 1 == f.height ||
                        !f.inside[p - 1] || !f.inside[p + 1] || !f.inside[p - f.width] ||
                        !f.inside[p + f.width];
      o[p] = edge ? 1 : 0;
    }
  }
  return o;
}

// Flood-fills each group of inside pixels and clears the groups with fewer than `smallest`
// members. Pixels join through their four sides only, so two that touch at a corner are separate
// groups. With `smallest` at 4, a group of three goes and a group of four stays.
void drop_specks(Footprint& f, std::size_t smallest) {
  // Only a visited mark, not a group number: -1 is unseen, 1 is already queued.
  std::vector<std::int32_t> label(f.inside.size(), -1);
  std::vector<std::size_t> stack, members;
  for (std::size_t start = 0; start < f.inside.size(); ++start) {
    if (!f.inside[start] || label[start] >= 0) continue;
    members.clear();
    stack.assign(1, start);
    label[start] = 1;
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      members.push_back(p);
      const std::uint32_t x = std::uint32_t(p % f.width), y = std::uint32_t(p / f.width);
      const auto visit = [&](std::size_t q) {
        if (f.inside[q] && label[q] < 0) {
          // Marked when pushed, not when popped, so a pixel reached from two neighbours enters the
          // stack and the member count once.
          label[q] = 1;
          stack.push_back(q);
        }
      };
      // The x tests keep p - 1 and p + 1 in the same row; without them a group would leak from one
      // row's end to the next row's start.
      if (x > 0) visit(p - 1);
      if (x + 1 < f.width) visit(p + 1);
      if (y > 0) visit(p - f.width);
      if (y + 1 < f.height) visit(p + f.width);
    }
    if (members.size() < smallest) {
      for (std::size_t p : members) f.inside[p] = 0;
    }
  }
  // Counts entries equal to 1 exactly, so the mask must hold only 0 and 1, as footprint() writes
  // it.
  f.area = std::size_t(std::count(f.inside.begin(), f.inside.end(), std::uint8_t{1}));
}

// The sRGB transfer curve: a straight piece near black, a power law above it. 0.5 becomes about
// 0.735, and all light above 1 becomes 1.
double srgb_encode(double v) {
  v = std::clamp(v, 0.0, 1.0);
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
}

// Weights the channels after encoding them, so the result lies in 0..1, the range the constants in
// display_ssim are scaled for.
std::vector<double> display_luma(const ReferenceImage& image) {
  std::vector<double> l(std::size_t(image.width) * image.height);
  for (std::size_t p = 0; p < l.size(); ++p) {
    l[p] = kLumaR * srgb_encode(image.rgb[p * 3]) + kLumaG * srgb_encode(image.rgb[p * 3 + 1]) +
           kLumaB * srgb_encode(image.rgb[p * 3 + 2]);
  }
  return l;
}

// Guards the loops that index two images with one pixel position. compare_outlines does not call
// it, so its masks must already match in size.
void check_same_size(const ReferenceImage& a, const ReferenceImage& b) {
  if (a.width != b.width || a.height != b.height)
    throw std::invalid_argument("images of different sizes");
}

}  // namespace

// Marks the pixels whose 3 x 3 mean luminance reaches `fraction` of the highest such mean: with a
// peak of 2.0 and a fraction of 0.1 the level is 0.2. The smoothing keeps single noisy pixels from
// setting the peak or fraying the outline.
Footprint footprint(const ReferenceImage& image, double fraction) {
  Footprint f;
  f.width = image.width;
  f.height = image.height;
  const std::vector<double> smooth = box_mean(luminance(image), image.width, image.height, 1);
  for (double v : smooth) f.peak = std::max(f.peak, v);
  f.inside.assign(smooth.size(), 0);
  // Without any positive light there is no level to cut at, so the mask stays all zero and the
  // fraction is not recorded.
  if (!(f.peak > 0.0)) return f;
  // Kept with the peak so that rim_profile can rebuild the same light level later.
  f.fraction = fraction;
  for (std::size_t p = 0; p < smooth.size(); ++p)
    f.inside[p] = smooth[p] >= fraction * f.peak ? 1 : 0;
  drop_specks(f, 4);
  return f;
}

// The overlap is the shared area over the joint area: 80 shared pixels out of 120 covered by
// either give 0.667. The distances run between the outlines, in pixels and in both directions.
// Both masks must have the same dimensions.
OutlineComparison compare_outlines(const Footprint& a, const Footprint& b) {
  OutlineComparison c;
  std::size_t both = 0, either = 0;
  for (std::size_t p = 0; p < a.inside.size(); ++p) {
    both += (a.inside[p] && b.inside[p]) ? 1 : 0;
    either += (a.inside[p] || b.inside[p]) ? 1 : 0;
  }
  c.overlap = either == 0 ? 1.0 : double(both) / double(either);
  const auto oa = outline_of(a), ob = outline_of(b);
  const bool any_a = std::find(oa.begin(), oa.end(), 1) != oa.end();
  const bool any_b = std::find(ob.begin(), ob.end(), 1) != ob.end();
  // Two empty footprints agree perfectly and get distance 0, while one empty footprint gets
  // infinity. Going on would read the transform's 1e20 filler as a distance, or divide by n = 0.
  if (!any_a || !any_b) {
    c.worst_distance = any_a == any_b ? 0.0 : std::numeric_limits<double>::infinity();
    c.mean_distance = c.worst_distance;
    return c;
  }
  // da holds distances to a's outline, so a's pixels look up db and b's look up da. One direction
  // alone would miss a bulge of the other outline that lies far from everything in the first.
  const auto da = distance_squared(oa, a.width, a.height),
             db = distance_squared(ob, b.width, b.height);
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t p = 0; p < oa.size(); ++p) {
    if (oa[p]) {
      const double d = std::sqrt(db[p]);
      c.worst_distance = std::max(c.worst_distance, d);
      sum += d;
      ++n;
    }
    if (ob[p]) {
      const double d = std::sqrt(da[p]);
      c.worst_distance = std::max(c.worst_distance, d);
      sum += d;
      ++n;
    }
  }
  // Pools the pixels of both outlines, so the longer outline weighs more. n is at least 2 here,
  // since neither outline is empty.
  c.mean_distance = sum / double(n);
  return c;
}

// Averages the light along the inward normals of the outline into one profile, then reads the rim
// from it: the top near the edge, the lowest level further in, their ratio as height and the width
// at half height. Each early return leaves the fields not yet measured at their defaults. The
// footprint must come from an image of the same size.
Rim rim_profile(const ReferenceImage& image, const Footprint& f) {
  Rim rim;
  if (f.area == 0) return rim;
  const std::uint32_t w = f.width, h = f.height;
  std::vector<std::uint8_t> outside(f.inside.size());
  // Seeding the transform with the outside pixels gives each inside pixel its depth. The frame's
  // edge is no seed, so depth keeps growing towards it.
  for (std::size_t p = 0; p < outside.size(); ++p) outside[p] = f.inside[p] ? 0 : 1;
  const auto depth2 = distance_squared(outside, w, h);
  const auto away2 = distance_squared(f.inside, w, h);
  // The footprint's signed distance (positive inside), smoothed: its gradient is the inward
  // normal of the outline.
  std::vector<double> signed_distance(f.inside.size());
  for (std::size_t p = 0; p < signed_distance.size(); ++p)
    signed_distance[p] = std::sqrt(depth2[p]) - std::sqrt(away2[p]);
  // The raw distance follows the pixel staircase and jumps from +1 to -1 across the outline; the 5
  // x 5 mean evens out the normals taken from it.
  signed_distance = box_mean(signed_distance, w, h, 2);
  const std::vector<double> l = luminance(image);
  const std::vector<double> smooth = box_mean(l, w, h, 1);
  const double threshold = f.fraction * f.peak;
  const auto bilinear = [&](const std::vector<double>& v, double x, double y) {
    // Pixel centres at integer + 0.5; clamped at the frame's edges.
    const double fx = std::clamp(x - 0.5, 0.0, double(w - 1)),
                 fy = std::clamp(y - 0.5, 0.0, double(h - 1));
    // With centres at + 0.5, x = 2.5 reads pixel 2 alone, and x = 3.0 reads pixels 2 and 3 half
    // each.
    const std::uint32_t x0 = std::uint32_t(fx), y0 = std::uint32_t(fy);
    const std::uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
    const double tx = fx - x0, ty = fy - y0;
    const auto at = [&](std::uint32_t xx, std::uint32_t yy) { return v[std::size_t(yy) * w + xx]; };
    return (1 - ty) * ((1 - tx) * at(x0, y0) + tx * at(x1, y0)) +
           ty * ((1 - tx) * at(x0, y1) + tx * at(x1, y1));
  };
  // Every outline pixel's profile along its normal, from kOutside px outside the place where the
  // smoothed light crosses the footprint's level to kInside px inside it, and no deeper than the
  // footprint's middle there (where the depth stops growing). Their mean is the rim's profile,
  // free of the pixel grid and of most of a noisy image's grain.
  constexpr double kStep = 0.25, kOutside = 4.0, kInside = 16.0, kSearch = 3.0;
  constexpr double kLeastRimHeight = 1.05;
  // 20 px in quarter steps, both ends included, make 81 samples. Sample i lies i / 4 - 4 px from
  // the crossing, so the crossing itself is sample 16.
  constexpr std::size_t kSamples = std::size_t((kOutside + kInside) / kStep) + 1;
  std::vector<double> sum(kSamples, 0.0), count(kSamples, 0.0);
  std::vector<std::size_t> middles;  // per profile: the sample where it stopped
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t p = std::size_t(y) * w + x;
      if (!f.inside[p]) continue;
      const bool edge = x == 0 || y == 0 || x + 1 == w || y + 1 == h || !f.inside[p - 1] ||
                        !f.inside[p + 1] || !f.inside[p - w] || !f.inside[p + w];
      // Outline pixels in the frame's first and last rows and columns are left out, because the
      // central differences below read all four neighbours.
      if (!edge || x < 1 || y < 1 || x + 2 > w || y + 2 > h) continue;
      double nx = 0.5 * (signed_distance[p + 1] - signed_distance[p - 1]);
      double ny = 0.5 * (signed_distance[p + w] - signed_distance[p - w]);
      const double norm = std::hypot(nx, ny);
      // Where the smoothed distance is level there is no inward direction, and dividing by the
      // norm would blow up.
      if (!(norm > 1e-6)) continue;
      nx /= norm;
      ny /= norm;
      const double cx = x + 0.5, cy = y + 0.5;
      // Where the smoothed light rises through the level, walking inwards.
      double crossing = 0.0;
      double before = bilinear(smooth, cx - kSearch * nx, cy - kSearch * ny);
      for (double t = -kSearch + kStep; t <= kSearch + 1e-9; t += kStep) {
        const double now = bilinear(smooth, cx + t * nx, cy + t * ny);
        if (before < threshold && now >= threshold) {
          // Interpolates back between the two steps. For a level of 1.0, with 0.8 before and 1.2
          // now at t = 0.5, the crossing is 0.5 - 0.25 * 0.2 / 0.4 = 0.375. If no crossing is
          // found it stays 0, the pixel's own centre.
          crossing = t - kStep * (now - threshold) / (now - before);
          break;
        }
        before = now;
      }
      double deepest = -1.0;
      std::size_t i = 0;
      for (; i < kSamples; ++i) {
        const double t = crossing - kOutside + double(i) * kStep;
        const double px = cx + t * nx, py = cy + t * ny;
        if (t > 0.0) {
          const double depth = bilinear(signed_distance, px, py);
          // Once the depth falls half a pixel below its deepest value, the walk has passed the
          // middle and would pick up the opposite rim. The half pixel lets small ripples in the
          // distance pass.
          if (depth < deepest - 0.5) break;
          deepest = std::max(deepest, depth);
        }
        // Reads the unsmoothed light, since the 3 x 3 mean would lower and widen a narrow rim.
        // Smoothed light is used only to line the profiles up.
        sum[i] += bilinear(l, px, py);
        count[i] += 1.0;
      }
      middles.push_back(i);
    }
  }
  // The first sample lies at least 1 px outside the pixel's centre, where the depth test does not
  // apply, so this count equals the number of profiles taken.
  if (count.front() == 0.0) return rim;
  std::vector<double> profile;
  // Counts can only fall with i, as each profile fills a run from sample 0. Of 200 profiles, the
  // mean one ends where fewer than 50 still contribute, before a few long ones dominate it.
  const double least = 0.25 * count.front();
  for (std::size_t i = 0; i < kSamples && count[i] >= least; ++i)
    profile.push_back(sum[i] / count[i]);
  const std::size_t at_crossing = std::size_t(kOutside / kStep);
  if (profile.size() <= at_crossing + 4) return rim;
  // The rim's top: within 6 px of the crossing and the first half of the way to the footprint's
  // middle.
  if (middles.empty()) return rim;
  // The median stopping sample stands for the footprint's middle. Only that one element needs its
  // sorted place, and the reordering does no harm because the list is not read by position
  // otherwise.
  std::nth_element(middles.begin(), middles.begin() + std::ptrdiff_t(middles.size() / 2),
                   middles.end());
  const std::size_t middle = std::min(profile.size(), middles[middles.size() / 2]);
  if (middle <= at_crossing + 4) return rim;
  // With middle = 36 the half-way limit is 16 + 10 + 1 = 27, which is tighter than the 6 px limit
  // of 16 + 24 = 40.
  const std::size_t reach = std::min({profile.size(), at_crossing + std::size_t(6.0 / kStep),
                                      at_crossing + (middle - at_crossing) / 2 + 1});
  // The first point past the crossing that the next pixel does not top: a small ghost's focus
  // further in, however bright, is not its rim.
  std::size_t top = 0;
  // The highest sample within reach is the fallback, kept when the search below finds no sample
  // that qualifies, as on a profile that keeps rising.
  for (std::size_t i = 0; i < reach; ++i) {
    if (profile[i] > profile[top]) top = i;
  }
  constexpr std::size_t kPixel = std::size_t(1.0 / kStep);
  for (std::size_t i = at_crossing; i < reach; ++i) {
    bool highest = true;
    for (std::size_t j = i + 1; j <= i + kPixel && j < profile.size() && highest; ++j)
      highest = profile[j] <= profile[i];
    if (highest) {
      top = i;
      break;
    }
  }
  // Looks at most 16 px past the top and not beyond the middle. If less than one pixel's worth of
  // samples remains, the interior stays equal to the top, and the height test below then finds no
  // rim.
  const std::size_t interior_end =
      std::max(top + 1, std::min(middle, top + std::size_t(16.0 / kStep)));
  // The interior: the lowest the profile falls to inside the rim (a pixel's running mean of it).
  double interior = profile[top];
  for (std::size_t i = top; i + kPixel <= interior_end; ++i) {
    double mean = 0.0;
    for (std::size_t j = i; j < i + kPixel; ++j) mean += profile[j];
    interior = std::min(interior, mean / double(kPixel));
  }
  // Set before the test below, so a band too faint to count as a rim still reports its height
  // while its width stays at the default.
  rim.height = interior > 0.0 ? profile[top] / interior : 0.0;
  // A band less than 5 % above the interior is no rim (a flat disc's grain or its edge's
  // rounding).
  if (!(profile[top] > kLeastRimHeight * interior)) return rim;
  // Full width at half height: outwards half way down to the light outside the outline, inwards
  // half way down to the interior, the crossings interpolated between samples.
  double outside_level = profile[top];
  for (std::size_t i = 0; i < top; ++i) outside_level = std::min(outside_level, profile[i]);
  // The two sides fall to different levels, so each has its own half. A top of 2.0 over 0.2
  // outside and 1.0 inside gives 1.1 outwards and 1.5 inwards.
  const double outer_half = outside_level + 0.5 * (profile[top] - outside_level);
  const double inner_half = interior + 0.5 * (profile[top] - interior);
  std::size_t lo = top, hi = top;
  while (lo > 0 && profile[lo - 1] >= outer_half) --lo;
  while (hi + 1 < middle && profile[hi + 1] >= inner_half) ++hi;
  // After the walks, profile[lo] is at or above the half level and profile[lo - 1] below it, so
  // the divisor is positive. With lo = 14, values 1.3 and 0.9 and a half level of 1.1, the edge is
  // 14 - 0.2 / 0.4 = 13.5. A walk that runs out of samples uses the profile's end instead.
  const double left =
      lo == 0 ? 0.0 : double(lo) - (profile[lo] - outer_half) / (profile[lo] - profile[lo - 1]);
  const double right =
      hi + 1 == middle ? double(hi)
                       : double(hi) + (profile[hi] - inner_half) / (profile[hi] - profile[hi + 1]);
  // Sample positions become pixels here: from 13.5 to 22.5 is 9 quarter steps, or 2.25 px.
  rim.width = (right - left) * kStep;
  return rim;
}

// The root mean square deviation from the local 5 x 5 mean, divided by the average of those means:
// 0.02 on a level of 0.5 reads 0.04. The division makes it independent of the image's exposure.
double flat_noise(const ReferenceImage& image, const Footprint& f) {
  if (f.area == 0) return 0.0;
  const std::vector<double> l = luminance(image);
  const std::vector<double> mean = box_mean(l, image.width, image.height, 2);
  const std::vector<double> wide = box_mean(l, image.width, image.height, 4);
  // Where the 5 x 5 mean changes by less than 2 % of the peak from pixel to pixel and keeps
  // within 2 % of the 9 x 9 mean, and the pixel lies 3 pixels or more inside the footprint. The
  // box means of a slope or of fine noise agree; those round a spot (a focus, a caustic's point)
  // or an edge do not. The slope alone let a spot's top in (the 5 x 5 mean stays level over the
  // spot's box), so a sharp focus read as noise many times the disc's round it, and with a
  // bright focus setting the peak the disc's edge passed too.
  std::vector<std::uint8_t> outside(f.inside.size());
  for (std::size_t p = 0; p < outside.size(); ++p) outside[p] = f.inside[p] ? 0 : 1;
  const auto depth2 = distance_squared(outside, f.width, f.height);
  double sum_sq = 0.0, sum = 0.0;
  std::size_t n = 0;
  for (std::uint32_t y = 1; y + 1 < image.height; ++y) {
    for (std::uint32_t x = 1; x + 1 < image.width; ++x) {
      const std::size_t p = std::size_t(y) * image.width + x;
      // The distances are squared, so 9 stands for 3 pixels.
      if (depth2[p] < 9.0) continue;
      const double gx = 0.5 * (mean[p + 1] - mean[p - 1]);
      const double gy = 0.5 * (mean[p + image.width] - mean[p - image.width]);
      if (std::hypot(gx, gy) > 0.02 * f.peak) continue;
      // Relative to the local mean, whereas the slope test above is relative to the footprint's
      // peak.
      if (std::fabs(wide[p] - mean[p]) > 0.02 * mean[p]) continue;
      const double r = l[p] - mean[p];
      sum_sq += r * r;
      sum += mean[p];
      ++n;
    }
  }
  // 0 is also the answer when no pixel passes the tests, so it need not mean a smooth image.
  if (n == 0 || sum <= 0.0) return 0.0;
  return std::sqrt(sum_sq / double(n)) / (sum / double(n));
}

// Grain in the band up to `depth` pixels inside the region's outline. Each pixel is compared with
// the mean of two points one pixel away along the outline, so the rim's steep rise across it does
// not count as noise. Mismatched sizes give 0 here, not an exception.
double rim_noise(const ReferenceImage& image, const Footprint& region, double depth) {
  if (region.area == 0 || region.width != image.width || region.height != image.height) return 0.0;
  std::vector<std::uint8_t> outside(region.inside.size());
  for (std::size_t p = 0; p < outside.size(); ++p) outside[p] = region.inside[p] ? 0 : 1;
  const auto depth2 = distance_squared(outside, region.width, region.height);
  std::vector<double> inward(depth2.size());
  // The plain distance, not its square, so that its gradient is about 1 beside a straight edge
  // whatever the depth.
  for (std::size_t p = 0; p < inward.size(); ++p) inward[p] = std::sqrt(depth2[p]);
  const std::vector<double> l = luminance(image);
  const std::uint32_t w = image.width, h = image.height;
  // Whole numbers are pixel centres here, unlike in rim_profile's sampler, and nothing is clamped.
  // The loop's margin of two pixels keeps the sample points and their right and lower neighbours
  // in the frame.
  const auto at = [&](double x, double y) {
    const double fx = std::floor(x), fy = std::floor(y);
    const auto x0 = std::uint32_t(fx), y0 = std::uint32_t(fy);
    const double ax = x - fx, ay = y - fy;
    const auto v = [&](std::uint32_t xx, std::uint32_t yy) { return l[std::size_t(yy) * w + xx]; };
    return (1 - ay) * ((1 - ax) * v(x0, y0) + ax * v(x0 + 1, y0)) +
           ay * ((1 - ax) * v(x0, y0 + 1) + ax * v(x0 + 1, y0 + 1));
  };
  double sum_sq = 0.0, sum = 0.0;
  std::size_t n = 0;
  for (std::uint32_t y = 2; y + 2 < h; ++y) {
    for (std::uint32_t x = 2; x + 2 < w; ++x) {
      const std::size_t p = std::size_t(y) * w + x;
      if (!region.inside[p] || inward[p] > depth) continue;
      // Along the outline: across the distance's gradient.
      const double gx = 0.5 * (inward[p + 1] - inward[p - 1]);
      const double gy = 0.5 * (inward[p + w] - inward[p - w]);
      const double g = std::hypot(gx, gy);
      // Where distances from opposite sides meet, the gradient cancels and its direction means
      // little.
      if (!(g > 0.25)) continue;
      // The gradient turned by 90 degrees at unit length: a gradient along x gives a step along y.
      const double tx = -gy / g, ty = gx / g;
      const double along = 0.5 * (at(x + tx, y + ty) + at(x - tx, y - ty));
      const double r = l[p] - along;
      sum_sq += r * r;
      sum += along;
      ++n;
    }
  }
  if (n == 0 || sum <= 0.0) return 0.0;
  return std::sqrt(sum_sq / double(n)) / (sum / double(n));
}

// Mean structural similarity over the window from (x0, y0) up to but excluding (x1, y1). The local
// moments come from the whole frame, so pixels at the window's border still see their real
// surroundings. The window's end may exceed the frame, and an empty window gives 1.
double display_ssim(const ReferenceImage& a, const ReferenceImage& b, std::uint32_t x0,
                    std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
  check_same_size(a, b);
  const std::vector<double> la = display_luma(a), lb = display_luma(b);
  const std::uint32_t w = a.width, h = a.height;
  constexpr int kRadius = 5;
  double g[2 * kRadius + 1];
  double gs = 0.0;
  for (int i = -kRadius; i <= kRadius; ++i)
    gs += g[i + kRadius] = std::exp(-0.5 * i * i / (1.5 * 1.5));
  for (double& v : g) v /= gs;
  // For values in 0..1. They keep the quotient finite in dark, flat areas: where both images are
  // black it is c1 * c2 over itself, which is 1.
  const double c1 = 0.01 * 0.01, c2 = 0.03 * 0.03;
  // Separable Gaussian moments, edges clamped.
  const auto blur = [&](const std::vector<double>& v) {
    std::vector<double> t(v.size()), o(v.size());
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        double s = 0.0;
        for (int i = -kRadius; i <= kRadius; ++i) {
          // Repeats the edge pixel, so the weights always sum to 1.
          const std::int64_t xx = std::clamp<std::int64_t>(std::int64_t(x) + i, 0, w - 1);
          s += g[i + kRadius] * v[std::size_t(y) * w + std::size_t(xx)];
        }
        t[std::size_t(y) * w + x] = s;
      }
    }
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        double s = 0.0;
        for (int i = -kRadius; i <= kRadius; ++i) {
          const std::int64_t yy = std::clamp<std::int64_t>(std::int64_t(y) + i, 0, h - 1);
          s += g[i + kRadius] * t[std::size_t(yy) * w + x];
        }
        o[std::size_t(y) * w + x] = s;
      }
    }
    return o;
  };
  std::vector<double> aa(la.size()), bb(la.size()), ab(la.size());
  for (std::size_t p = 0; p < la.size(); ++p) {
    aa[p] = la[p] * la[p];
    bb[p] = lb[p] * lb[p];
    ab[p] = la[p] * lb[p];
  }
  const auto ma = blur(la), mb = blur(lb), saa = blur(aa), sbb = blur(bb), sab = blur(ab);
  double total = 0.0;
  std::size_t n = 0;
  for (std::uint32_t y = y0; y < std::min(y1, h); ++y) {
    for (std::uint32_t x = x0; x < std::min(x1, w); ++x) {
      const std::size_t p = std::size_t(y) * w + x;
      // Variance is the blurred square minus the square of the blurred value, and the covariance
      // likewise, which is why the products are blurred too.
      const double va = saa[p] - ma[p] * ma[p], vb = sbb[p] - mb[p] * mb[p],
                   cov = sab[p] - ma[p] * mb[p];
      // For flat areas of 0.5 and 0.6 the variances vanish and the score is 0.6001 / 0.6101, about
      // 0.984.
      total += ((2 * ma[p] * mb[p] + c1) * (2 * cov + c2)) /
               ((ma[p] * ma[p] + mb[p] * mb[p] + c1) * (va + vb + c2));
      ++n;
    }
  }
  return n == 0 ? 1.0 : total / double(n);
}

double display_ssim(const ReferenceImage& a, const ReferenceImage& b) {
  return display_ssim(a, b, 0, 0, a.width, a.height);
}

// Negative values are summed with their sign and lower the total.
std::array<double, 3> channel_energy(const ReferenceImage& image) {
  std::array<double, 3> e{};
  for (std::size_t p = 0; p < image.rgb.size(); ++p) e[p % 3] += image.rgb[p];
  return e;
}

// Counts a pixel once however many of its channels are negative, and keeps the lowest channel:
// (-0.1, 0.2, -0.3) adds one pixel and offers -0.3.
Negatives negatives(const ReferenceImage& image) {
  Negatives n;
  for (std::size_t p = 0; p * 3 < image.rgb.size(); ++p) {
    const double low = std::min({image.rgb[p * 3], image.rgb[p * 3 + 1], image.rgb[p * 3 + 2]});
    if (low < 0.0) {
      ++n.pixels;
      n.lowest = std::min(n.lowest, low);
    }
  }
  return n;
}

// Finds the brightest 3 x 3 mean in the reference and compares the light of both images in the
// same box round it, up to r pixels each way. The place comes from the reference alone, so a focus
// that has moved reads as lost light: 30 against 40 gives 0.75.
double focus_light(const ReferenceImage& reference, const ReferenceImage& image, int r) {
  check_same_size(reference, image);
  const std::uint32_t w = reference.width, h = reference.height;
  const std::vector<double> smooth = box_mean(luminance(reference), w, h, 1);
  if (smooth.empty()) return 0.0;
  const std::size_t at =
      std::size_t(std::max_element(smooth.begin(), smooth.end()) - smooth.begin());
  const std::int64_t cx = std::int64_t(at % w), cy = std::int64_t(at / w);
  double in_reference = 0.0, in_image = 0.0;
  // Signed bounds, so that a box reaching past the left or top edge is cut at 0 instead of
  // wrapping.
  for (std::int64_t y = std::max<std::int64_t>(cy - r, 0);
       y <= std::min<std::int64_t>(cy + r, h - 1); ++y) {
    for (std::int64_t x = std::max<std::int64_t>(cx - r, 0);
         x <= std::min<std::int64_t>(cx + r, w - 1); ++x) {
      for (int c = 0; c < 3; ++c) {
        in_reference += reference.at(std::uint32_t(x), std::uint32_t(y), c);
        in_image += image.at(std::uint32_t(x), std::uint32_t(y), c);
      }
    }
  }
  return in_reference > 0.0 ? in_image / in_reference : 0.0;
}

// Each image's footprint is cut relative to its own peak, so a plain difference in brightness
// shows in the energy ratios and not in the outlines. The size check comes first because several
// of the later steps rely on it.
GhostMeasures measure_against(const ReferenceImage& reference, const ReferenceImage& image,
                              double fraction) {
  check_same_size(reference, image);
  GhostMeasures m;
  const auto er = channel_energy(reference), ei = channel_energy(image);
  const double sr = er[0] + er[1] + er[2], si = ei[0] + ei[1] + ei[2];
  // Nothing against nothing counts as agreement, 1, and light where the reference has none as
  // infinity.
  const auto ratio = [](double r, double i) {
    return r != 0.0 ? i / r : (i == 0.0 ? 1.0 : std::numeric_limits<double>::infinity());
  };
  m.energy_ratio = sr > 0.0 ? si / sr : ratio(0.0, si);
  for (int c = 0; c < 3; ++c) m.channel_ratio[c] = ratio(er[c], ei[c]);
  const Footprint fr = footprint(reference, fraction), fi = footprint(image, fraction);
  m.outline = compare_outlines(fr, fi);
  m.reference_rim = rim_profile(reference, fr);
  m.rim = rim_profile(image, fi);
  m.reference_noise = flat_noise(reference, fr);
  m.noise = flat_noise(image, fi);
  // Starts inside out, so the first footprint pixel sets all four bounds; x1 and y1 are exclusive.
  // If the footprint is empty, x1 stays 0 and the whole frame is compared instead.
  std::uint32_t x0 = reference.width, y0 = reference.height, x1 = 0, y1 = 0;
  for (std::uint32_t y = 0; y < fr.height; ++y) {
    for (std::uint32_t x = 0; x < fr.width; ++x) {
      if (!fr.inside[std::size_t(y) * fr.width + x]) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x + 1);
      y1 = std::max(y1, y + 1);
    }
  }
  // Adds a margin of 8 px so light just outside the outline counts too. The bounds are unsigned,
  // hence the test before subtracting: x0 = 20 gives 12 and x0 = 5 gives 0. display_ssim cuts the
  // far side.
  if (x1 > x0) {
    m.ssim =
        display_ssim(reference, image, x0 > 8 ? x0 - 8 : 0, y0 > 8 ? y0 - 8 : 0, x1 + 8, y1 + 8);
  } else {
    m.ssim = display_ssim(reference, image);
  }
  m.focus = focus_light(reference, image);
  m.negative = negatives(image);
  return m;
}

}  // namespace zelvik::tools
