// A cheaper form of OpenColorIO's tetrahedral 3-D lookup for the Vulkan text.
#pragma once

#include <string>
#include <string_view>

namespace zelvik::ocio_bridge {

// OpenColorIO writes the tetrahedral lookup of a 3-D table as six branches with two filtered
// reads each; a GPU that runs several pixels in step (and a software rasteriser always) pays for
// every branch taken by any of them. This replaces the block that OpenColorIO 2.1 emits for the
// table `texture_name` (combined sampler `sampler_name`, `edge` texels a side, colour variable
// `pixel`) with one that picks the tetrahedron by selects and reads its four corners exactly.
// Returns false and leaves `text` alone when the block is missing or not of the known shape.
bool rewrite_tetrahedral_lookup(std::string& text, std::string_view texture_name,
                                std::string_view sampler_name, unsigned edge,
                                std::string_view pixel);

}  // namespace zelvik::ocio_bridge
