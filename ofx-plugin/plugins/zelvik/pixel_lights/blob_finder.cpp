/*
 * Thresholds an image by luminance, gathers touching bright pixels into regions with a flood fill,
 * and reduces each region to a centre, a colour and an ellipse. The first pass fills the luminance
 * and bright arrays and the grey mask; the second scans for unvisited bright pixels and grows a
 * region from each. The results are then sorted by brightness and cut to the limit, so the mask
 * can show regions that are missing from the returned list.
 */
#include "ofx-plugin/plugins/zelvik/pixel_lights/blob_finder.hpp"

#include <algorithm>
#include <cmath>

namespace zelvik::ofx_plugin {

std::vector<Blob> find_blobs(std::span<const float> pixels, std::uint32_t width,
                             std::uint32_t height, const BlobParams& params, MaskImage& mask) {
  mask.width = width;
  mask.height = height;
  mask.pixels.clear();
  const std::uint64_t count = std::uint64_t{width} * height;
  // Dividing the size avoids overflow in count * 4. On this exit the mask keeps its dimensions but
  // has no pixels, which resize_nearest detects by its size check.
  if (width == 0 || height == 0 || pixels.empty() || params.max_lights == 0 ||
      pixels.size() / 4 < count) {
    return {};
  }
  std::vector<float> luminance(count);
  std::vector<std::uint8_t> bright(count);
  mask.pixels.reserve(count * 4);
  for (std::uint64_t i = 0; i < count; ++i) {
    const float* p = &pixels[i * 4];
    const float l = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
    luminance[i] = l;
    // A pixel that is not finite (or whose luminance overflows) is damage in the clip, not a
    // light: it would give a light of no colour the renderer can use.
    const bool finite =
        std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]) && std::isfinite(l);
    bright[i] = finite && l > params.threshold;
    const float v = bright[i] ? 0.25f : 0.0f;
    mask.pixels.insert(mask.pixels.end(), {v, v, v, 1.0f});
  }

  std::vector<Blob> blobs;
  std::vector<std::uint8_t> marked(count);
  std::vector<std::uint64_t> stack;
  std::vector<std::uint64_t> region;
  const std::uint64_t w = width;
  for (std::uint64_t start = 0; start < count; ++start) {
    if (!bright[start] || marked[start]) continue;
    region.clear();
    // Pixels are marked when pushed, not when popped, so none enters the stack twice. The explicit
    // stack keeps a large region from exhausting the call stack.
    marked[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::uint64_t i = stack.back();
      stack.pop_back();
      region.push_back(i);
      const std::uint64_t column = i % w, row = i / w;
      auto visit = [&](std::uint64_t n) {
        if (bright[n] && !marked[n]) {
          marked[n] = 1;
          stack.push_back(n);
        }
      };
      // The column tests stop a region from wrapping into the neighbouring row; the row tests stop
      // the unsigned index from running off either end.
      if (column != 0) visit(i - 1);
      if (column < w - 1) visit(i + 1);
      if (row != 0) visit(i - w);
      if (row < height - 1u) visit(i + w);
    }
    const auto n = static_cast<double>(region.size());
    double s = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, sr = 0, sg = 0, sb = 0;
    for (std::uint64_t i : region) {
      const double l = luminance[i];
      const auto x = static_cast<double>(i % w), y = static_cast<double>(i / w);
      s += l;
      sx += x;
      sy += y;
      sxx += x * x;
      syy += y * y;
      sxy += x * y;
      sr += l * pixels[i * 4];
      sg += l * pixels[i * 4 + 1];
      sb += l * pixels[i * 4 + 2];
    }
    // With a negative threshold a black region counts as bright; its zero sum would divide by zero
    // below.
    if (region.empty() || s == 0.0) continue;
    // Position and shape weigh all pixels equally; only the colour is weighted by luminance.
    const double mx = sx / n, my = sy / n;
    const double var_x = sxx / n - mx * mx, var_y = syy / n - my * my;
    const double cov = sxy / n - mx * my;
    const double root = std::sqrt(4.0 * cov * cov + (var_x - var_y) * (var_x - var_y));
    const double aw = params.area_weight;
    // Dims small regions: with area_weight 1, 100 pixels give sqrt(100 / 200), about 0.71. Weight
    // 0 gives 1 for every size.
    const double c = std::sqrt(n / (100.0 * aw * aw + n));
    Blob blob;
    blob.angle = static_cast<float>(0.5 * std::atan2(2.0 * cov, var_x - var_y));
    // The lambdas are the eigenvalues of the 2x2 covariance matrix. Three pixels in a row at x =
    // 0, 1, 2 give var_x = 5/3 - 1 = 0.67 and var_y = 0, so major is 0.67, minor 0 and the angle
    // 0.
    blob.lambda_major = static_cast<float>((var_x + var_y + root) / 2.0);
    blob.lambda_minor = static_cast<float>((var_x + var_y - root) / 2.0);
    blob.r = static_cast<float>(c * (sr / s));
    blob.g = static_cast<float>(c * (sg / s));
    blob.b = static_cast<float>(c * (sb / s));
    blob.x = static_cast<float>(mx / static_cast<double>(width));
    blob.y = static_cast<float>(1.0 - my / static_cast<double>(height));
    blob.distance = params.distance;
    blobs.push_back(blob);
  }
  // Stability keeps equally bright blobs in scan order, so the cut below is repeatable.
  std::stable_sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) {
    return blob_brightness(a) > blob_brightness(b);
  });
  if (blobs.size() > params.max_lights) blobs.resize(params.max_lights);
  return blobs;
}

}  // namespace zelvik::ofx_plugin
