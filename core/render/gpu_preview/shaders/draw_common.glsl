// What the mesh and splat draws share: their bindings and the iris' transmission.
layout(set = 0, binding = 0, std140) uniform DrawParams {
  layout(offset = 0) vec2 offset_mm;
  layout(offset = 8) vec2 half_extent_mm;
  layout(offset = 16) uint interpolation_steps;
  layout(offset = 20) uint triangle_capacity;
  layout(offset = 24) uint splat_capacity;
} draw;

layout(set = 0, binding = 1, std430) readonly buffer Page { float page[]; };

#include "../../shaders/ghost_inputs.glsl"

const float PI = 3.14159265;
const vec3 LUMA = vec3(0.2126, 0.7152, 0.0722);

// A blade polygon blended towards a circle by the roundness, with an edge whose width shrinks
// as the sharpness grows.
float iris_transmission(vec2 p) {
  const float r = iris.opening_radius_mm;
  const float sector = 2.0 * PI / iris.blade_count;
  const float angle = mod(atan(p.y, p.x) - iris.rotation_rad, sector) - 0.5 * sector;
  const float polygon = r * cos(0.5 * sector) / cos(angle);
  const float edge = mix(polygon, r, iris.roundness);
  float pass_through = clamp(0.5 + (edge - length(p)) / r * iris.edge_sharpness, 0.0, 1.0);
  if ((textures.flags & 2u) != 0u) {
    const vec2 uv = vec2(0.5 + 0.5 * p.x / r, 0.5 - 0.5 * p.y / r) * textures.iris_mapping.xy +
                    textures.iris_mapping.zw;
    pass_through *= dot(texture(sampler2D(iris_texture, clamp_sampler), uv).rgb, LUMA);
  }
  return pass_through;
}

float iris_gain(vec4 crossings, uint count) {
  float gain = 1.0;
  if (iris.present == 1u) {
    if (count > 0u) gain *= iris_transmission(crossings.xy);
    if (count > 1u) gain *= iris_transmission(crossings.zw);
  }
  return gain;
}

#ifdef ZELVIK_ENTRY_vs_main
float interpolation_t(out float n) {
  n = float(max(draw.interpolation_steps, 1u));
  return (float(gl_InstanceIndex) + 0.5) / n;
}
#endif
