// Bindings 2 to 8, shared by the ghost draw and the GPU preview's draws: the iris record, the
// texture record, the two samplers and the dirt-map, iris and barrel textures.
#define IRIS_SETTINGS_BINDING 2
#include "iris_settings.glsl"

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
