/*
 * Scores a rendered frame against a reference and stores reference frames as files. The comparison
 * walks the pixels twice, because the brightness that decides which pixels are lit is known only
 * after the first walk. The reader and writer share one layout, a 16-byte header followed by 6
 * bytes a pixel, so a change to either must be made in both.
 */
#include "core/render/tests/image_compare.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/sim/mesh/half_float.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/capped_read.hpp"

namespace zelvik::core::test {
namespace {

constexpr char kMagic[8] = {'Z', 'R', 'G', 'B', 'H', 'A', 'L', 'F'};
constexpr std::uint32_t kMaxSide = 4096;

// NaN and infinity count as 0, so a single such value cannot spoil the sums and peaks.
double channel(const RgbHalfImage& image, std::size_t i) {
  const double v = half_to_float(image.pixels[i]);
  return std::isfinite(v) ? v : 0.0;
}

double visible(double v) {
  return std::clamp(v, 0.0, 1.0);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

// Needs four readable bytes at p. Each byte is widened before its shift, since a promoted int
// could overflow at << 24.
std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

}  // namespace

FrameComparison compare_frames(const RgbHalfImage& reference, const RgbHalfImage& frame,
                               double lit_level) {
  const std::size_t values = std::size_t(reference.width) * reference.height * 3;
  if (frame.width != reference.width || frame.height != reference.height ||
      reference.pixels.size() != values || frame.pixels.size() != values) {
    throw std::invalid_argument("compare_frames: frames of different sizes");
  }
  FrameComparison c;
  double visible_peak = 0.0;
  for (std::size_t i = 0; i < values; ++i) {
    const double r = channel(reference, i), f = channel(frame, i);
    c.reference_energy += r;
    c.energy += f;
    c.reference_peak = std::max(c.reference_peak, r);
    c.peak = std::max(c.peak, f);
    visible_peak = std::max(visible_peak, visible(r));
  }
  // Energies of 2.0 and 2.1 give 0.05. A black reference cannot be divided by, so any light in the
  // frame then counts as infinite error.
  c.energy_error = c.reference_energy > 0.0
                       ? std::fabs(c.energy / c.reference_energy - 1.0)
                       : (c.energy > 0.0 ? std::numeric_limits<double>::infinity() : 0.0);
  const double lit = lit_level * visible_peak;
  double squared = 0.0;
  for (std::size_t p = 0; p < values; p += 3) {
    bool on = false;
    for (std::size_t k = p; k < p + 3; ++k) {
      // Without the peak test a black reference would make the threshold 0, and every pixel would
      // pass as lit.
      on = on || (visible_peak > 0.0 &&
                  (visible(channel(reference, k)) >= lit || visible(channel(frame, k)) >= lit));
    }
    if (!on) continue;
    ++c.lit_pixels;
    for (std::size_t k = p; k < p + 3; ++k) {
      const double d = visible(channel(reference, k)) - visible(channel(frame, k));
      squared += d * d;
    }
  }
  if (c.lit_pixels == 0 || visible_peak <= 0.0) {
    c.psnr_db = 0.0;  // nothing lit: nothing to vouch for
  } else if (squared == 0.0) {
    c.psnr_db = std::numeric_limits<double>::infinity();
  } else {
    // Averages over the lit pixels' channels only, so a large dark surround cannot raise the
    // score. A peak of 1 and an error of 0.0001 give 40 dB.
    const double mse = squared / double(c.lit_pixels * 3);
    c.psnr_db = 10.0 * std::log10(visible_peak * visible_peak / mse);
  }
  return c;
}

std::expected<RgbHalfImage, std::string> read_reference_frame(const std::filesystem::path& path) {
  constexpr std::uint64_t kCap = 16 + std::uint64_t(kMaxSide) * kMaxSide * 6;
  auto bytes = read_regular_file(path, kCap, false);
  if (!bytes) return std::unexpected(path.string() + ": " + bytes.error().message());
  // The length test comes first, as it keeps the magic and both header reads in bounds.
  if (bytes->size() < 16 || std::memcmp(bytes->data(), kMagic, 8) != 0) {
    return std::unexpected(path.string() + ": not a reference frame");
  }
  RgbHalfImage image;
  image.width = get_u32(bytes->data() + 8);
  image.height = get_u32(bytes->data() + 12);
  // The exact length match keeps the loop below inside the buffer: a 2 x 1 image must be 28 bytes.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide ||
      bytes->size() != 16 + std::size_t(image.width) * image.height * 6) {
    return std::unexpected(path.string() + ": size does not match its header");
  }
  image.pixels.resize(std::size_t(image.width) * image.height * 3);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = std::uint16_t((*bytes)[16 + 2 * i] | (*bytes)[17 + 2 * i] << 8);
  }
  return image;
}

// Dimensions are written unchecked; the reader accepts the file only if pixels holds width x
// height x 3 values and each side is 1 to 4096.
std::expected<void, std::string> write_reference_frame(const std::filesystem::path& path,
                                                       const RgbHalfImage& image) {
  std::vector<std::uint8_t> out(kMagic, kMagic + 8);
  put_u32(out, image.width);
  put_u32(out, image.height);
  for (std::uint16_t v : image.pixels) {
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
  }
  return write_file_atomically(path, out);
}

}  // namespace zelvik::core::test
