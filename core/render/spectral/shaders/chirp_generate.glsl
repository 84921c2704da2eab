#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// The convolution chirp exp(i pi k (u^2/Nx + v^2/Ny)) in all four channels, centred like the
// chirp multiplication. Its centre offset cancels the data's in the circular convolution, so the
// result has its origin at texel 0: an order-1 transform of a centred spectrum returns the image
// in place.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0, std140) uniform Chirp {
  float coefficient;
  float nx;
  float ny;
  layout(offset = 16) vec2 scale;
} chirp;
layout(location = 0) out vec4 field_a;
layout(location = 1) out vec4 field_b;
vec2 cmul(vec2 a, vec2 b) { return vec2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }
void main() {
  const vec2 t = floor(gl_FragCoord.xy);
  const vec2 n = vec2(chirp.nx, chirp.ny);
  const vec2 uv = t - floor(n * 0.5);
  const float phase = 3.14159265 * chirp.coefficient * (uv.x * uv.x / chirp.nx + uv.y * uv.y / chirp.ny);
  const vec2 value = cmul(vec2(cos(phase), sin(phase)), chirp.scale);
  field_a = vec4(value, value);
  field_b = vec4(value, value);
}
#endif
