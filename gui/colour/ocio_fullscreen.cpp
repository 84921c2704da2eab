#include "gui/colour/ocio_fullscreen.hpp"

#include "colour_shaders.hpp"

namespace zelvik::gui::colour {

namespace {

// A missing shader (a build fault) gives a module without entries, which the pipeline refuses.
gpu::ShaderModuleDescriptor descriptor(std::string label, std::string_view key) {
  const gpu::EmbeddedShader* found = gpu::find_embedded_shader(colour_shaders(), key);
  if (found == nullptr) return {std::move(label), gpu::SpirvSource{}};
  return gpu::shader_module_descriptor(std::move(label), *found);
}

}  // namespace

gpu::ShaderModuleDescriptor ocio_fullscreen_vertex_descriptor() {
  return descriptor("ocio_fullscreen_vertex", "shaders/ocio_fullscreen");
}

gpu::ShaderModuleDescriptor ocio_linear_composite_descriptor() {
  return descriptor("ocio_linear_composite_shader", "shaders/ocio_linear_composite");
}

}  // namespace zelvik::gui::colour
