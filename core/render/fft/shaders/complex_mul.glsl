#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// Element-wise product of two fields' targets, two complex values a texel.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D first;
layout(set = 0, binding = 1) uniform texture2D second;
layout(location = 0) out vec4 result;
vec2 cmul(vec2 a, vec2 b) { return vec2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }
void main() {
  const ivec2 t = ivec2(gl_FragCoord.xy);
  const vec4 a = texelFetch(first, t, 0);
  const vec4 b = texelFetch(second, t, 0);
  result = vec4(cmul(a.xy, b.xy), cmul(a.zw, b.zw));
}
#endif
