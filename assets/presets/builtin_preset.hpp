#pragma once
// The built-in preset container, sealed from assets/presets/double-gauss-100mm-f1.1.json at
// build time. Read it with read_preset_container.

#include <cstdint>
#include <span>

namespace zelvik::assets {

std::span<const std::uint8_t> builtin_preset_container();

}  // namespace zelvik::assets
