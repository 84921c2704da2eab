#pragma once
// The built-in shaders of the colour passes.

#include "platform/gpu/shader.hpp"

namespace zelvik::gui::colour {

// The full-screen triangle ("vs_main") that the display pass runs before the generated
// fragment stage.
gpu::ShaderModuleDescriptor ocio_fullscreen_vertex_descriptor();
// The linear composite pass ("vs_main", "fs_main").
gpu::ShaderModuleDescriptor ocio_linear_composite_descriptor();

}  // namespace zelvik::gui::colour
