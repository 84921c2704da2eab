// The iris record (IrisSettings in uniforms.hpp) at binding IRIS_SETTINGS_BINDING.
layout(set = 0, binding = IRIS_SETTINGS_BINDING, std140) uniform IrisSettings {
  layout(offset = 0) uint present;
  layout(offset = 16) float blade_count;
  layout(offset = 20) float opening_radius_mm;
  layout(offset = 24) float roundness;
  layout(offset = 28) float rotation_rad;
  layout(offset = 32) float edge_sharpness;
} iris;
