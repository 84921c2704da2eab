#version 460
// Draws the splats of the output page: a 2 x 2 pixel square per splat and interpolation step,
// placed and coloured like the mesh draw's triangles.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

#include "draw_common.glsl"

const uint RECORD_FLOATS = 56u;

#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) out vec3 v_xyz;
layout(location = 1) flat out vec4 v_iris;
layout(location = 2) flat out uint v_iris_count;
layout(location = 3) flat out vec2 v_aperture;
layout(location = 4) flat out vec3 v_barrel;
layout(location = 5) flat out uint v_selected;
layout(location = 6) flat out vec2 v_barrel_terms;

void main() {
  const vec2 square[6] = vec2[6](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
  const uint record = uint(gl_VertexIndex) / 6u;
  const uint base = record * RECORD_FLOATS;
  float t, n;
  if (!interpolation_t(floatBitsToUint(page[base + 27u]), t, n)) {
    gl_Position = CULLED;
    return;
  }
  const vec4 pos = vec4(page[base], page[base + 1u], page[base + 2u], page[base + 3u]);
  const vec3 c0 = vec3(page[base + 4u], page[base + 5u], page[base + 6u]);
  const vec3 c1 = vec3(page[base + 8u], page[base + 9u], page[base + 10u]);
  v_xyz = mix(c0, c1, t) / n;
  v_iris = vec4(page[base + 12u], page[base + 13u], page[base + 14u], page[base + 15u]);
  v_iris_count = floatBitsToUint(page[base + 16u]);
  v_aperture = vec2(page[base + 19u], page[base + 20u]);
  v_barrel = vec3(page[base + 21u], page[base + 22u], page[base + 23u]);
  v_selected = floatBitsToUint(page[base + 24u]);
  v_barrel_terms = vec2(page[base + 25u], page[base + 26u]);
  const vec2 half_side = vec2(page[base + 17u], page[base + 18u]);
  const vec2 centre = (mix(pos.xy, pos.zw, t) - draw.offset_mm) / draw.half_extent_mm;
  gl_Position = vec4(centre + square[uint(gl_VertexIndex) % 6u] * half_side, 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) in vec3 v_xyz;
layout(location = 1) flat in vec4 v_iris;
layout(location = 2) flat in uint v_iris_count;
layout(location = 3) flat in vec2 v_aperture;
layout(location = 4) flat in vec3 v_barrel;
layout(location = 5) flat in uint v_selected;
layout(location = 6) flat in vec2 v_barrel_terms;
layout(location = 0) out vec4 out_color;

void main() {
  const float gain = surface_gain(v_aperture, v_barrel, v_barrel_terms.x, v_barrel_terms.y, v_selected);
  out_color = vec4(v_xyz * (iris_gain(v_iris, v_iris_count) * gain), 0.0);
}
#endif
