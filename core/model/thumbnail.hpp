#pragma once
// A preset's preview picture: decoded 8-bit RGBA in memory, a JPEG stream when stored.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zelvik::core {

struct Thumbnail {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows top to bottom, tightly packed, 4 bytes a pixel
  bool operator==(const Thumbnail&) const = default;
};

// Largest decoder working set a thumbnail may claim; larger streams are refused before decoding.
inline constexpr std::uint64_t kThumbnailDecodeLimitBytes = 512ull << 20;

// Decodes a JPEG stream (no other format is guessed) into 8-bit RGBA. The error is the decoder's
// message.
std::expected<Thumbnail, std::string> decode_thumbnail_jpeg(std::span<const std::uint8_t> jpeg);

// Encodes an RGBA thumbnail as a baseline JPEG stream. Deterministic for a given image.
std::expected<std::vector<std::uint8_t>, std::string> encode_thumbnail_jpeg(const Thumbnail& image,
                                                                            int quality = 90);

}  // namespace zelvik::core
