#version 460
// Draws traced ghost meshes into the padded XYZ scene. Each triangle is drawn once per
// instance: instance i of its draw's N sits at fraction (i + 0.5) / N of its wavelength band,
// between the positions and colours traced at the band's two samples, and carries 1/N of its light.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

layout(set = 0, binding = 0, std140) uniform DrawSettings {
  layout(offset = 0) vec2 offset_mm;
  layout(offset = 8) vec2 half_extent_mm;
  layout(offset = 16) uint instance_count;
} draw;

layout(set = 0, binding = 1, std140) uniform GhostTweak {
  layout(offset = 0) float brightness;
  layout(offset = 4) uint instance_count;
  layout(offset = 16) uint iris_crossings;
  layout(offset = 32) uint selected;
  layout(offset = 48) uint kind;
  layout(offset = 64) float barrel_texture_strength;
  layout(offset = 68) float barrel_edge_fade;
  layout(offset = 80) vec4 color_matrix[3];
} tweak;

#include "ghost_inputs.glsl"

const float PI = 3.14159265;
// Ghost energy is tiny next to the half-float scene's smallest normal value (6e-5), where
// additive blending would round most of it away; the scene holds it times 100, the nominal
// exposure gain that the post-process pass takes out again.
const float SCENE_SCALE = 100.0;
const vec3 LUMA = vec3(0.2126, 0.7152, 0.0722);

vec2 mapped(vec2 uv, vec4 mapping) { return uv * mapping.xy + mapping.zw; }

// The feature switches. A variant build fixes them at compile time, so the software driver,
// which runs both sides of every branch, runs no code of a feature the ghost does not use; the
// plain build reads them from the uniforms and serves every ghost.
#ifdef ZELVIK_VARIANT
uint iris_crossing_count() { return uint(ZELVIK_IRIS_CROSSINGS); }
bool iris_texture_on() { return ZELVIK_IRIS_TEXTURE != 0; }
bool dirt_map_on() { return ZELVIK_DIRT_MAP != 0; }
bool barrel_on() { return ZELVIK_BARREL != 0; }
bool barrel_texture_on() { return ZELVIK_BARREL_TEXTURE != 0; }
#else
uint iris_crossing_count() { return iris.present == 1u ? tweak.iris_crossings : 0u; }
bool iris_texture_on() { return (textures.flags & 2u) != 0u; }
bool dirt_map_on() { return (textures.flags & 1u) != 0u; }
bool barrel_on() { return tweak.kind == 1u; }
bool barrel_texture_on() { return (textures.flags & 4u) != 0u; }
#endif

#include "iris_edge.glsl"
#include "sensor_to_clip.glsl"

#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 previous_position;
layout(location = 2) in vec4 color;
layout(location = 3) in vec4 previous_color;
layout(location = 4) in vec2 iris0;
layout(location = 5) in vec2 iris1;
layout(location = 6) in vec2 iris2;
layout(location = 7) in vec2 barrel_uv;
layout(location = 8) in vec2 entrance_uv;
layout(location = 9) in float barrel_edge_distance;

layout(location = 0) out vec3 v_xyz;
layout(location = 1) out vec2 v_iris0;
layout(location = 2) out vec2 v_iris1;
layout(location = 3) out vec2 v_iris2;
layout(location = 4) out vec2 v_barrel_uv;
layout(location = 5) out vec2 v_entrance_uv;
layout(location = 6) out float v_barrel_edge_distance;
layout(location = 7) out vec3 v_iris_edge;

// A draw's first instance is its instance count times this (the renderer's
// kInstanceCountStride): runs of one ghost's triangles that move less across the band are drawn
// with fewer instances under the same tweak record. A draw from instance 0 has the ghost's count.
const uint INSTANCE_COUNT_STRIDE = 2048u;

void main() {
  const uint coded = uint(gl_InstanceIndex) / INSTANCE_COUNT_STRIDE;
  const float n = float(max(coded != 0u ? coded : tweak.instance_count, 1u));
  const float t = (float(uint(gl_InstanceIndex) % INSTANCE_COUNT_STRIDE) + 0.5) / n;
  const vec2 sensor = mix(previous_position, position, t);
  v_xyz = mix(previous_color.xyz, color.xyz, t) / n;
  v_iris0 = iris0;
  v_iris1 = iris1;
  v_iris2 = iris2;
  v_barrel_uv = barrel_uv;
  v_entrance_uv = entrance_uv;
  v_barrel_edge_distance = barrel_edge_distance;
  const uint crossings = iris_crossing_count();
  v_iris_edge = vec3(crossings > 0u ? iris_edge_term(iris0) : IRIS_OPEN,
                     crossings > 1u ? iris_edge_term(iris1) : IRIS_OPEN,
                     crossings > 2u ? iris_edge_term(iris2) : IRIS_OPEN);
  gl_Position = vec4(sensor_to_clip(sensor, draw.offset_mm, draw.half_extent_mm), 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main

layout(location = 0) in vec3 v_xyz;
layout(location = 1) in vec2 v_iris0;
layout(location = 2) in vec2 v_iris1;
layout(location = 3) in vec2 v_iris2;
layout(location = 4) in vec2 v_barrel_uv;
layout(location = 5) in vec2 v_entrance_uv;
layout(location = 6) in float v_barrel_edge_distance;
layout(location = 7) in vec3 v_iris_edge;
layout(location = 0) out vec4 out_color;



// The iris image's transmission at a crossing p.
float iris_image_gain(vec2 p) {
  const float r = iris.opening_radius_mm;
  const vec2 uv = mapped(vec2(0.5 + 0.5 * p.x / r, 0.5 - 0.5 * p.y / r), textures.iris_mapping);
  return dot(texture(sampler2D(iris_texture, clamp_sampler), uv).rgb, LUMA);
}

void main() {
  float gain = tweak.brightness;
  const uint crossings = iris_crossing_count();
  gain *= clamp(v_iris_edge.x, 0.0, 1.0) * clamp(v_iris_edge.y, 0.0, 1.0) * clamp(v_iris_edge.z, 0.0, 1.0);
  if (iris_texture_on()) {
    if (crossings > 0u) gain *= iris_image_gain(v_iris0);
    if (crossings > 1u) gain *= iris_image_gain(v_iris1);
    if (crossings > 2u) gain *= iris_image_gain(v_iris2);
  }
  if (dirt_map_on()) {
    const vec2 uv = mapped(vec2(0.5 + 0.5 * v_entrance_uv.x, 0.5 - 0.5 * v_entrance_uv.y),
                           textures.dirt_map_mapping);
    gain *= dot(texture(sampler2D(dirt_map, clamp_sampler), uv).rgb, LUMA);
  }
  if (barrel_on()) {
    if (barrel_texture_on()) {
      const vec2 uv = mapped(v_barrel_uv, textures.barrel_mapping);
      const float texel = dot(texture(sampler2D(barrel_texture, repeat_sampler), uv).rgb, LUMA);
      gain *= mix(1.0, texel, clamp(tweak.barrel_texture_strength, 0.0, 1.0));
    }
    // Light fades out towards the barrel's ends.
    gain *= smoothstep(0.0, max(tweak.barrel_edge_fade, 1e-6), v_barrel_edge_distance);
  }
  const vec3 xyz = v_xyz * (gain * SCENE_SCALE);
  out_color = vec4(dot(tweak.color_matrix[0].xyz, xyz), dot(tweak.color_matrix[1].xyz, xyz),
                   dot(tweak.color_matrix[2].xyz, xyz), 0.0);
}
#endif
