#pragma once
// The built-in barrel texture, a baseline JPEG of brushed metal, used when a request brings no
// barrel clip.

#include <cstdint>
#include <span>

namespace zelvik::assets {

std::span<const std::uint8_t> default_barrel_jpeg();

}  // namespace zelvik::assets
