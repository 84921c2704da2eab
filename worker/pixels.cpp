/*
 * Turns the packed RGB half-float pixels of a readback into RGBA floats with alpha 1, either for
 * the whole frame or for just the tile a request asks for. Payload bytes are checked for size and
 * alignment before they are read as 16-bit values, and a tile's place in the frame is worked out
 * and bounds-checked before its rows are touched. A tile can be cut straight from the payload,
 * widening only its own rows, or copied out of a frame that is already in floats. Failures come
 * back as message strings, and the one thing kept between calls is the cached answer about the
 * CPU's features.
 */
#include "worker/pixels.hpp"

#include <fmt/core.h>

#include <bit>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZELVIK_HAVE_F16C_PATH 1
#endif

namespace zelvik::worker {
namespace {

static_assert(std::endian::native == std::endian::little,
              "readback halves are read in place as little-endian values");

// The largest count whose four channels still fit 64 bits: (2^62 - 1) * 4 = 2^64 - 4. Checking
// against it first keeps the later multiplications by 4 from wrapping.
constexpr std::uint64_t max_pixel_count = (std::uint64_t{1} << 62) - 1;

#ifdef ZELVIK_HAVE_F16C_PATH
// Eight pixels at a time with the CPU's half conversion; the caller checks that it exists.
__attribute__((target("f16c,avx"))) void widen_f16c(const std::uint16_t* in, float* out,
                                                    std::size_t pixels) {
  // Shared by both loops, so the scalar one picks up where the vector one stops: of 19 pixels, two
  // rounds convert 0 to 15 and the tail does 16 to 18.
  std::size_t p = 0;
  for (; p + 8 <= pixels; p += 8) {
    // Eight pixels are 24 halves, or three vectors of eight, and a vector's edge falls inside a
    // pixel. The values therefore go through this buffer and are regrouped below. The aligned
    // store needs its 32-byte alignment; the input is promised only 2-byte alignment, hence the
    // unaligned load.
    alignas(32) float rgb[24];
    for (int k = 0; k < 3; ++k) {
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * p + 8 * k));
      _mm256_store_ps(rgb + 8 * k, _mm256_cvtph_ps(h));
    }
    for (int i = 0; i < 8; ++i) {
      out[4 * (p + i) + 0] = rgb[3 * i + 0];
      out[4 * (p + i) + 1] = rgb[3 * i + 1];
      out[4 * (p + i) + 2] = rgb[3 * i + 2];
      out[4 * (p + i) + 3] = 1.0f;
    }
  }
  for (; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) out[4 * p + c] = half_to_float(in[3 * p + c]);
    out[4 * p + 3] = 1.0f;
  }
}

// Both features are asked for because the vector function is compiled for both, and running it
// without either would hit an illegal instruction. The static asks the CPU once.
bool cpu_has_f16c() {
  static const bool has = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");
  return has;
}
#endif

void widen_software(const std::uint16_t* in, float* out, std::size_t pixels) {
  for (std::size_t p = 0; p < pixels; ++p) {
    for (int c = 0; c < 3; ++c) out[4 * p + c] = half_to_float(in[3 * p + c]);
    out[4 * p + 3] = 1.0f;
  }
}

}  // namespace

std::expected<FullFrameSize, std::string> check_region_of_definition(std::string_view label,
                                                                     protocol::IntRect rect) {
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The builtin catches a difference that does not fit 32 signed bits, such as x2 = 2147483647
  // with x1 = -1, where plain subtraction would be undefined. An ordinary x2 below x1 passes here
  // and is refused by the check for positive sizes.
  if (__builtin_sub_overflow(rect.x2, rect.x1, &width)) {
    return std::unexpected(fmt::format("{} has negative width", label));
  }
  if (__builtin_sub_overflow(rect.y2, rect.y1, &height)) {
    return std::unexpected(fmt::format("{} has negative height", label));
  }
  if (width <= 0 || height <= 0) {
    return std::unexpected(fmt::format("{} must be positive, got {}x{}", label, width, height));
  }
  return FullFrameSize{width, height};
}

namespace {

// Where the request's tile starts in a full frame of width x height pixels that covers its
// region of definition.
struct TileOrigin {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};

// Tile coordinates may be negative; only their distance from the region's corner counts. With
// rod.x1 = -10 and tile_x = 30 the crop starts at 40, so in a frame 100 wide a tile of 60 just
// fits and one of 61 is refused.
std::expected<TileOrigin, std::string> tile_origin(std::uint32_t width, std::uint32_t height,
                                                   const protocol::RenderRequest& request) {
  const auto& rod = request.region_of_definition;
  std::int32_t crop_x = 0;
  std::int32_t crop_y = 0;
  if (__builtin_sub_overflow(request.tile_x, rod.x1, &crop_x)) {
    return std::unexpected(std::string("output tile starts left of the region of definition"));
  }
  if (__builtin_sub_overflow(request.tile_y, rod.y1, &crop_y)) {
    return std::unexpected(std::string("output tile starts above the region of definition"));
  }
  if (crop_x < 0) return std::unexpected(std::string("worker crop x conversion failed"));
  if (crop_y < 0) return std::unexpected(std::string("worker crop y conversion failed"));
  const auto cx = static_cast<std::uint32_t>(crop_x);
  const auto cy = static_cast<std::uint32_t>(crop_y);
  std::uint32_t right = 0;
  std::uint32_t top = 0;
  // A wrapped sum would come out small and pass the bounds check below, so overflow is refused
  // first.
  if (__builtin_add_overflow(cx, request.tile_width, &right)) {
    return std::unexpected(std::string("worker crop x overflow"));
  }
  if (__builtin_add_overflow(cy, request.tile_height, &top)) {
    return std::unexpected(std::string("worker crop y overflow"));
  }
  if (right > width || top > height) {
    return std::unexpected(fmt::format("output tile {}x{} at ({}, {}) exceeds full-frame {}x{}",
                                       request.tile_width, request.tile_height, cx, cy, width,
                                       height));
  }
  const std::uint64_t tile_pixels = std::uint64_t{request.tile_width} * request.tile_height;
  if (tile_pixels > max_pixel_count) {
    return std::unexpected(std::string("worker cropped payload length overflow"));
  }
  return TileOrigin{cx, cy};
}

void widen(const std::uint16_t* in, float* out, std::size_t pixels) {
#ifdef ZELVIK_HAVE_F16C_PATH
  if (cpu_has_f16c()) {
    widen_f16c(in, out, pixels);
    return;
  }
#endif
  widen_software(in, out, pixels);
}

// Returns the pixel count once the bytes can be read in place as halves. A 4x2 frame has 8 pixels
// and so needs 24 halves, or 48 bytes; one row more or less is an error.
std::expected<std::uint64_t, std::string> payload_pixels(const ReadbackPayload& payload) {
  const auto address = reinterpret_cast<std::uintptr_t>(payload.bytes.data());
  if (payload.bytes.size() % 2 != 0 || address % alignof(std::uint16_t) != 0) {
    return std::unexpected(std::string("worker render payload was not valid rgb f16 data"));
  }
  const std::uint64_t halves = payload.bytes.size() / 2;
  const std::uint64_t pixels = std::uint64_t{payload.width} * payload.height;
  // width and height are 32-bit, so pixels * 3 cannot overflow 64 bits.
  if (halves != pixels * 3) {
    return std::unexpected(fmt::format(
        "worker render payload length mismatch: got {} channels, expected {}", halves, pixels * 3));
  }
  return pixels;
}

}  // namespace

std::expected<std::vector<float>, std::string> decode_rgb_f16_payload(
    const ReadbackPayload& payload) {
  const auto pixels = payload_pixels(payload);
  if (!pixels) return std::unexpected(pixels.error());
  std::vector<float> out(static_cast<std::size_t>(*pixels * 4));
  widen(reinterpret_cast<const std::uint16_t*>(payload.bytes.data()), out.data(),
        static_cast<std::size_t>(*pixels));
  return out;
}

std::expected<CroppedTile, std::string> crop_full_frame_pixels(
    std::span<const float> full_frame, std::uint32_t width, std::uint32_t height,
    const protocol::RenderRequest& request) {
  const std::uint64_t frame_pixels = std::uint64_t{width} * height;
  if (frame_pixels > max_pixel_count) {
    return std::unexpected(std::string("worker full-frame pixel length overflow"));
  }
  if (full_frame.size() != frame_pixels * 4) {
    return std::unexpected(
        fmt::format("worker full-frame pixel buffer mismatch: got {}, expected {}",
                    full_frame.size(), frame_pixels * 4));
  }
  const auto origin = tile_origin(width, height, request);
  if (!origin) return std::unexpected(origin.error());
  const auto [cx, cy] = *origin;
  CroppedTile tile;
  tile.width = request.tile_width;
  tile.height = request.tile_height;
  tile.pixels.resize(std::size_t{request.tile_width} * request.tile_height * 4);
  const std::size_t row_floats = std::size_t{request.tile_width} * 4;
  // The bounds check in tile_origin keeps source_row from going below zero. With height 10, cy = 2
  // and a tile 3 high, rows 7, 6 and 5 are copied in that order.
  for (std::uint32_t j = 0; j < request.tile_height; ++j) {
    // Host rows count from the bottom, the frame's from the top.
    const std::size_t source_row = std::size_t{height} - 1 - cy - j;
    const float* source = full_frame.data() + (source_row * width + cx) * 4;
    // A tile of zero width has an empty vector whose data() may be null, which memcpy must not be
    // given even for zero bytes.
    if (row_floats != 0) {
      std::memcpy(tile.pixels.data() + j * row_floats, source, row_floats * sizeof(float));
    }
  }
  return tile;
}

std::expected<CroppedTile, std::string> crop_rgb_f16_payload(
    const ReadbackPayload& payload, const protocol::RenderRequest& request) {
  const auto pixels = payload_pixels(payload);
  if (!pixels) return std::unexpected(pixels.error());
  const auto origin = tile_origin(payload.width, payload.height, request);
  if (!origin) return std::unexpected(origin.error());
  const auto [cx, cy] = *origin;
  CroppedTile tile;
  tile.width = request.tile_width;
  tile.height = request.tile_height;
  tile.pixels.resize(std::size_t{request.tile_width} * request.tile_height * 4);
  const auto* in = reinterpret_cast<const std::uint16_t*>(payload.bytes.data());
  const std::size_t row_floats = std::size_t{request.tile_width} * 4;
  for (std::uint32_t j = 0; j < request.tile_height; ++j) {
    // Host rows count from the bottom, the frame's from the top.
    const std::size_t source_row = std::size_t{payload.height} - 1 - cy - j;
    // The source offset counts three halves a pixel and the target four floats, so the two strides
    // differ. Each row is widened by itself because the tile's rows are not adjacent in the frame.
    widen(in + (source_row * payload.width + cx) * 3, tile.pixels.data() + j * row_floats,
          request.tile_width);
  }
  return tile;
}

}  // namespace zelvik::worker
