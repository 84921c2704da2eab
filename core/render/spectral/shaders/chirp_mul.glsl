#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// Multiplies a field by exp(i pi k (u^2/Nx + v^2/Ny)) times a complex scale, with (u, v) the
// texel offset from the centre of the grid.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1, std140) uniform Chirp {
  float coefficient;
  float nx;
  float ny;
  layout(offset = 16) vec2 scale;
} chirp;
layout(location = 0) out vec4 result;
vec2 cmul(vec2 a, vec2 b) { return vec2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }
void main() {
  const ivec2 t = ivec2(gl_FragCoord.xy);
  const vec2 uv = vec2(t) - floor(vec2(chirp.nx, chirp.ny) * 0.5);
  const float phase = 3.14159265 * chirp.coefficient * (uv.x * uv.x / chirp.nx + uv.y * uv.y / chirp.ny);
  const vec2 factor = cmul(vec2(cos(phase), sin(phase)), chirp.scale);
  const vec4 x = texelFetch(source, t, 0);
  result = vec4(cmul(x.xy, factor), cmul(x.zw, factor));
}
#endif
