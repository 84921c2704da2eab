#pragma once
// How a preset stores its thumbnail: one baseline JPEG stream.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/model/thumbnail.hpp"

namespace zelvik::core {

// Largest side a stored thumbnail may have.
inline constexpr std::uint32_t kMaxStoredThumbnailSide = 65535;

// Baseline JPEG at quality 85, no chroma subsampling, standard Huffman tables, JFIF 1.02 with
// no density units; alpha is dropped. Fails for a side of 0 or above 65535, for pixels that do
// not match the size, and when the encoder fails.
std::expected<std::vector<std::uint8_t>, std::string> encode_preset_thumbnail_jpeg(
    const Thumbnail& image);

}  // namespace zelvik::core
