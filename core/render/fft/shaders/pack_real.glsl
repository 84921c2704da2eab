#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// A real RGBA image as a complex field: (R, 0, G, 0) and (B, 0, A, 0).
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D source;
layout(location = 0) out vec4 field_a;
layout(location = 1) out vec4 field_b;
void main() {
  // The field may be larger than the image: the rest is zero.
  const ivec2 t = ivec2(gl_FragCoord.xy);
  const vec4 c = any(greaterThanEqual(t, textureSize(source, 0))) ? vec4(0.0) : texelFetch(source, t, 0);
  field_a = vec4(c.r, 0.0, c.g, 0.0);
  field_b = vec4(c.b, 0.0, c.a, 0.0);
}
#endif
