#pragma once
// Where every resource of an OpenColorIO display program is bound: the uniform block at 0 of
// the program's descriptor set, each lookup table's texture at the binding the bridge gave it,
// and its separate sampler above all texture bindings.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "gui/colour/ocio_binding.hpp"
#include "gui/colour/ocio_gpu_error.hpp"

namespace zelvik::gui::colour {

struct OcioResourceSlot {
  enum class Kind { Lut, Lut3d };
  Kind kind = Kind::Lut;
  std::size_t index = 0;  // in the program's `textures` or `textures_3d`
  std::string texture_name;
  std::string sampler_name;
  std::uint32_t texture_binding = 0;
  std::uint32_t sampler_binding = 0;
  std::uint32_t dimension = 0;  // 0 = 1-D, 1 = 2-D, 2 = 3-D
};

struct OcioBindingPlan {
  bool has_uniform_buffer = false;
  std::uint64_t uniform_buffer_size = 0;
  std::uint32_t uniform_binding = 0;
  std::uint32_t descriptor_set = 0;
  std::vector<OcioResourceSlot> slots;  // by texture binding, then kind, then index
};

// "texture1D", "texture2D", "texture3D" and "sampler1D", "sampler2D", "sampler3D" by dimension.
const char* ocio_texture_type(std::uint32_t dimension);
const char* ocio_sampler_type(std::uint32_t dimension);

// Checks the uniform metadata and plans the bindings.
std::expected<OcioBindingPlan, OcioGpuError> plan_ocio_bindings(const OcioGpuProgram& program);

}  // namespace zelvik::gui::colour
