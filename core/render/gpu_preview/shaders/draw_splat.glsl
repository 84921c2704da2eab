#version 460
// Draws the splats of the output page: a 2 x 2 pixel square per splat and interpolation step,
// placed and coloured like the mesh draw's triangles.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

#include "draw_common.glsl"

const uint RECORD_FLOATS = 56u;

// A splat's terms are the same over its square, so the vertex shader works out its whole light.
#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) flat out vec3 v_light;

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
  const vec4 crossings = vec4(page[base + 12u], page[base + 13u], page[base + 14u], page[base + 15u]);
  const uint count = floatBitsToUint(page[base + 16u]);
  const vec2 aperture = vec2(page[base + 19u], page[base + 20u]);
  const vec3 barrel = vec3(page[base + 21u], page[base + 22u], page[base + 23u]);
  const float gain = record_gain(floatBitsToUint(page[base + 24u])) *
                     iris_gain(iris_edge_terms(crossings, count), crossings, count) *
                     surface_gain(aperture, barrel, page[base + 25u], page[base + 26u]);
  v_light = mix(c0, c1, t) * (gain / n);
  const vec2 half_side = vec2(page[base + 17u], page[base + 18u]);
  const vec2 centre = (mix(pos.xy, pos.zw, t) - draw.offset_mm) / draw.half_extent_mm;
  gl_Position = vec4(centre + square[uint(gl_VertexIndex) % 6u] * half_side, 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) flat in vec3 v_light;
layout(location = 0) out vec4 out_color;

void main() { out_color = vec4(v_light, 0.0); }
#endif
