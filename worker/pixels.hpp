#pragma once
// Pixel arithmetic after the GPU work: the size of the full frame, the widening of the GPU
// readback to RGBA floats, and the crop of the requested tile. Each failure has its own text,
// which travels to the plug-in as the render's error.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sim/mesh/half_float.hpp"
#include "protocol/worker_request.hpp"

namespace zelvik::worker {

// The GPU readback: three little-endian halves (R, G, B) a pixel, rows from the top, no padding.
struct ReadbackPayload {
  std::span<const std::uint8_t> bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct FullFrameSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const FullFrameSize&) const = default;
};

// The width and height of `rect`, which must both be positive.
std::expected<FullFrameSize, std::string> check_region_of_definition(std::string_view label,
                                                                     protocol::IntRect rect);

// width x height x 4 floats, rows from the top, alpha 1.
std::expected<std::vector<float>, std::string> decode_rgb_f16_payload(
    const ReadbackPayload& payload);

struct CroppedTile {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float> pixels;  // rows from the bottom of the tile up
};

// Cuts the request's tile out of a full frame of width x height RGBA pixels (rows from the top)
// that covers the request's region of definition, and turns its rows bottom-up.
std::expected<CroppedTile, std::string> crop_full_frame_pixels(
    std::span<const float> full_frame, std::uint32_t width, std::uint32_t height,
    const protocol::RenderRequest& request);

// The two above in one pass: only the tile's pixels are widened, straight into its bottom-up rows,
// so that no full frame of floats is made. The same pixels and the same errors.
std::expected<CroppedTile, std::string> crop_rgb_f16_payload(
    const ReadbackPayload& payload, const protocol::RenderRequest& request);

using core::half_to_float;

}  // namespace zelvik::worker
