#version 460
// Draws the traced triangles of the output page, once per interpolation step (draw_common.glsl),
// between the positions and colours traced at their wavelength interval's two ends.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

#include "draw_common.glsl"

const uint RECORD_FLOATS = 104u;

#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) out vec3 v_xyz;
layout(location = 1) out vec4 v_iris;
layout(location = 2) flat out uint v_iris_count;
layout(location = 3) out vec2 v_aperture;
layout(location = 4) out vec3 v_barrel;
layout(location = 5) flat out uint v_selected;
layout(location = 6) flat out vec2 v_barrel_terms;

void main() {
  const uint record = uint(gl_VertexIndex) / 3u;
  const uint corner = uint(gl_VertexIndex) % 3u;
  const uint head = record * RECORD_FLOATS;
  const uint base = head + 4u * corner;
  float t, n;
  if (!interpolation_t(floatBitsToUint(page[head + 70u]), t, n)) {
    gl_Position = CULLED;
    return;
  }
  const vec4 pos = vec4(page[base], page[base + 1u], page[base + 2u], page[base + 3u]);
  const vec3 c0 = vec3(page[base + 12u], page[base + 13u], page[base + 14u]);
  const vec3 c1 = vec3(page[base + 24u], page[base + 25u], page[base + 26u]);
  v_xyz = mix(c0, c1, t) / n;
  v_iris = vec4(page[base + 36u], page[base + 37u], page[base + 38u], page[base + 39u]);
  v_iris_count = floatBitsToUint(page[head + 48u]);
  v_aperture = vec2(page[base + 52u], page[base + 53u]);
  v_barrel = vec3(page[base + 54u], page[base + 55u], page[head + 64u + corner]);
  v_selected = floatBitsToUint(page[head + 67u]);
  v_barrel_terms = vec2(page[head + 68u], page[head + 69u]);
  gl_Position = vec4((mix(pos.xy, pos.zw, t) - draw.offset_mm) / draw.half_extent_mm, 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) in vec3 v_xyz;
layout(location = 1) in vec4 v_iris;
layout(location = 2) flat in uint v_iris_count;
layout(location = 3) in vec2 v_aperture;
layout(location = 4) in vec3 v_barrel;
layout(location = 5) flat in uint v_selected;
layout(location = 6) flat in vec2 v_barrel_terms;
layout(location = 0) out vec4 out_color;

void main() {
  const float gain = surface_gain(v_aperture, v_barrel, v_barrel_terms.x, v_barrel_terms.y, v_selected);
  out_color = vec4(v_xyz * (iris_gain(v_iris, v_iris_count) * gain), 0.0);
}
#endif
