#version 460

// Draws the splats of the output page: per splat and interpolation step its light over the four
// pixels nearest its centre, placed and coloured like the mesh draw's triangles.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

#include "draw_common.glsl"

const uint RECORD_VECTORS = 14u;

// A splat's terms are the same over its square, so the vertex shader works out its whole light.
#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) flat out vec3 v_light;
layout(location = 1) out vec2 v_offset;  // from the centre, in pixels

void main() {
  const vec2 square[6] = vec2[6](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
  const DrawVertex dv = draw_vertex(6u);
  const uint base = dv.record * RECORD_VECTORS;
  const vec4 c0 = page[base + 1u];  // with the record's steps
  float t, n;
  if (!interpolation_t(floatBitsToUint(c0.w), dv.step, t, n)) {
    gl_Position = CULLED;
    return;
  }
  const vec4 pos = page[base];
  const vec4 c1 = page[base + 2u];  // with the barrel edge distance
  const vec4 terms = page[base + 3u];  // iris edge terms, barrel fade, selected
  const vec4 side = page[base + 4u];  // reach, iris crossing count, barrel texture strength
  vec4 crossings = vec4(0.0), surface_uv = vec4(0.0);
  if ((TEXTURE_FLAGS & 2u) != 0u) crossings = page[base + 5u];
  if ((TEXTURE_FLAGS & 5u) != 0u) surface_uv = page[base + 6u];
  const float gain = record_gain(floatBitsToUint(terms.w)) *
                     iris_gain(terms.xy, crossings, floatBitsToUint(side.z)) *
                     surface_gain(surface_uv.xy, surface_uv.zw, barrel_fade_units(c1.w, terms.z), side.w);
  // Its light at the step (splat_light, draw_common.glsl).
  const vec4 area = page[base + 7u];
  const vec3 light = splat_light(c0.xyz, c1.xyz, area, t);
  v_light = light * (gain / n);
  v_offset = square[dv.corner];
  const vec2 centre = sensor_to_clip(mix(pos.xy, pos.zw, t), draw.offset_mm, draw.half_extent_mm);
  gl_Position = vec4(centre + square[dv.corner] * side.xy, 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) flat in vec3 v_light;
layout(location = 1) in vec2 v_offset;
layout(location = 0) out vec4 out_color;

// The four pixels whose centres lie within a pixel of the splat's centre each take the share a
// texture's linear filter gives them: their weights add up to one wherever the centre lies.
void main() {
  const vec2 w = max(vec2(1.0) - abs(v_offset), vec2(0.0));
  out_color = vec4(v_light * (w.x * w.y), 0.0);
}
#endif
