// Bindings 2 to 8, shared by the ghost draw and the GPU preview's draws: the iris record, the
// texture record, the two samplers and the dirt-map, iris and barrel textures.
layout(set = 0, binding = 2, std140) uniform IrisSettings {
  layout(offset = 0) uint present;
  layout(offset = 16) float blade_count;
  layout(offset = 20) float opening_radius_mm;
  layout(offset = 24) float roundness;
  layout(offset = 28) float rotation_rad;
  layout(offset = 32) float edge_sharpness;
} iris;

layout(set = 0, binding = 3, std140) uniform TextureSettings {
  layout(offset = 0) uint flags;
  layout(offset = 16) vec4 dirt_map_mapping;
  layout(offset = 32) vec4 iris_mapping;
  layout(offset = 48) vec4 barrel_mapping;
} textures;

layout(set = 0, binding = 4) uniform sampler repeat_sampler;
layout(set = 0, binding = 5) uniform sampler clamp_sampler;
layout(set = 0, binding = 6) uniform texture2D dirt_map;
layout(set = 0, binding = 7) uniform texture2D iris_texture;
layout(set = 0, binding = 8) uniform texture2D barrel_texture;
