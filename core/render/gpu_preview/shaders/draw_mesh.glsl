#version 460
// Draws the traced triangles of the output page, once per interpolation step (draw_common.glsl),
// between the positions and colours traced at their wavelength interval's two ends.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

#include "draw_common.glsl"

const uint RECORD_FLOATS = 104u;

// Which corner data the fragments need beyond the colour and the iris' edge terms: the iris
// crossings, aperture coordinates and barrel texture coordinates only for the images bound.
#define MESH_IRIS_IMAGE ((TEXTURE_FLAGS & 2u) != 0u)
#define MESH_DIRT_MAP ((TEXTURE_FLAGS & 1u) != 0u)
#define MESH_BARREL_TEXTURE ((TEXTURE_FLAGS & 4u) != 0u)

#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) out vec3 v_xyz;
layout(location = 1) out vec2 v_iris_edge;
layout(location = 2) out float v_barrel_edge;
layout(location = 3) flat out vec2 v_barrel_terms;
layout(location = 4) out vec4 v_iris;
layout(location = 5) flat out uint v_iris_count;
layout(location = 6) out vec4 v_surface_uv;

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
  const vec4 crossings = vec4(page[base + 36u], page[base + 37u], page[base + 38u], page[base + 39u]);
  const uint count = floatBitsToUint(page[head + 48u]);
  v_xyz = mix(c0, c1, t) * (record_gain(floatBitsToUint(page[head + 67u])) / n);
  v_iris_edge = iris_edge_terms(crossings, count);
  v_barrel_edge = page[head + 64u + corner];
  v_barrel_terms = vec2(page[head + 68u], page[head + 69u]);
  v_iris = MESH_IRIS_IMAGE ? crossings : vec4(0.0);
  v_iris_count = count;
  v_surface_uv = MESH_DIRT_MAP || MESH_BARREL_TEXTURE
                     ? vec4(page[base + 52u], page[base + 53u], page[base + 54u], page[base + 55u])
                     : vec4(0.0);
  gl_Position = vec4((mix(pos.xy, pos.zw, t) - draw.offset_mm) / draw.half_extent_mm, 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) in vec3 v_xyz;
layout(location = 1) in vec2 v_iris_edge;
layout(location = 2) in float v_barrel_edge;
layout(location = 3) flat in vec2 v_barrel_terms;
layout(location = 4) in vec4 v_iris;
layout(location = 5) flat in uint v_iris_count;
layout(location = 6) in vec4 v_surface_uv;
layout(location = 0) out vec4 out_color;

void main() {
  const float gain = surface_gain(v_surface_uv.xy, vec3(v_surface_uv.zw, v_barrel_edge), v_barrel_terms.x,
                                  v_barrel_terms.y);
  out_color = vec4(v_xyz * (iris_gain(v_iris_edge, v_iris, v_iris_count) * gain), 0.0);
}
#endif
