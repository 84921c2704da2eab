/*
 * Writes a finished tile of RGBA floats into the host's image memory, and separately makes
 * non-finite values finite. write_output_image runs its checks before the first row is written, so
 * a refused tile changes nothing, and it then copies row by row. With a matrix each row passes
 * through transform_row, without one it is copied as it stands. replace_non_finite is not called
 * from here, so a caller that needs it runs it on the tile first.
 */
#include "ofx-plugin/plugins/zelvik/actions/output.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

namespace zelvik::ofx_plugin {
namespace {

// Four 32-bit floats, one per RGBA channel.
constexpr std::uint64_t kPixelBytes = 16;

// The matrix is row-major: m[0] to m[2] give red. Alpha is copied unchanged.
void transform_row(const float* src, float* dst, std::uint32_t width, const ColorMatrix& m) {
  for (std::uint32_t x = 0; x < width; ++x) {
    const float r = src[4 * x], g = src[4 * x + 1], b = src[4 * x + 2], a = src[4 * x + 3];
    dst[4 * x] = m[0] * r + m[1] * g + m[2] * b;
    dst[4 * x + 1] = m[3] * r + m[4] * g + m[5] * b;
    dst[4 * x + 2] = m[6] * r + m[7] * g + m[8] * b;
    dst[4 * x + 3] = a;
  }
}

}  // namespace

// Alpha is included, and finite values above the limit stay as they are.
std::size_t replace_non_finite(std::span<float> values) {
  std::size_t replaced = 0;
  for (float& v : values) {
    if (std::isfinite(v)) continue;
    v = std::isnan(v) ? 0.0f : std::copysign(kLargestOutputValue, v);
    ++replaced;
  }
  return replaced;
}

ofx::Result<> write_output_image(const OutputImage& image, const TileView& tile,
                                 const std::optional<ColorMatrix>& transform) {
  // Negative row bytes are a host's top-down rows: the data address is still the bottom row, and
  // each row above lies that many bytes lower.
  const std::int64_t row_step = image.row_bytes;
  // The step is already 64 bits wide, so negating the lowest 32-bit value cannot overflow.
  const auto row_bytes = static_cast<std::uint64_t>(row_step < 0 ? -row_step : row_step);
  const std::uint64_t tile_row_bytes = std::uint64_t{tile.width} * kPixelBytes;
  if (row_bytes < tile_row_bytes) {
    return ofx::failed_error(
        fmt::format("host row bytes {} smaller than expected {}", image.row_bytes, tile_row_bytes));
  }
  // A tile at x 100 in an image starting at x 40 gives dx 60, which is 960 bytes into the row.
  const std::int64_t dy = std::int64_t{tile.y} - image.y1;
  const std::int64_t dx = std::int64_t{tile.x} - image.x1;
  if (dy < 0) return ofx::failed_error("render window y1 is below bounds y1");
  if (dx < 0) return ofx::failed_error("render window x1 is left of bounds x1");
  // An empty tile succeeds even without pixel data.
  if (tile.height == 0) return {};
  // A host image smaller than the tile would otherwise be written past its end.
  if (image.data == nullptr) return ofx::failed_error("output image has no pixel data");
  if (std::int64_t{tile.x} + tile.width > image.x2) {
    return ofx::failed_error("render window x2 is right of bounds x2");
  }
  if (std::int64_t{tile.y} + tile.height > image.y2) {
    return ofx::failed_error("render window y2 is above bounds y2");
  }
  // The bounds can promise more than a row holds, so the row bytes are checked too.
  if (tile.width > 0 && static_cast<std::uint64_t>(dx) + tile.width > row_bytes / kPixelBytes) {
    return ofx::failed_error("render window is wider than the output image rows");
  }
  const std::size_t values_per_row = std::size_t{tile.width} * 4;
  // Checked before the first row, so a short tile leaves the image untouched.
  if (values_per_row > 0 && tile.pixels.size() / values_per_row < tile.height) {
    return ofx::failed_error(fmt::format("tile holds {} values, expected {}", tile.pixels.size(),
                                         std::uint64_t{values_per_row} * tile.height));
  }
  // With top-down rows the step is negative, so dy moves the address down.
  auto* base =
      static_cast<unsigned char*>(image.data) + dx * std::int64_t{kPixelBytes} + dy * row_step;
  for (std::uint32_t row = 0; row < tile.height; ++row) {
    const std::size_t start = std::size_t{row} * values_per_row;
    auto* dst = reinterpret_cast<float*>(base + std::int64_t{row} * row_step);
    const float* src = tile.pixels.data() + start;
    if (transform) {
      transform_row(src, dst, tile.width, *transform);
    } else if (values_per_row > 0) {
      std::memcpy(dst, src, values_per_row * sizeof(float));
    }
  }
  return {};
}

}  // namespace zelvik::ofx_plugin
