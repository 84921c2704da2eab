#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// Back to an image: the magnitude of each channel's complex value.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D field_a;
layout(set = 0, binding = 1) uniform texture2D field_b;
layout(location = 0) out vec4 image;
void main() {
  const ivec2 t = ivec2(gl_FragCoord.xy);
  const vec4 a = texelFetch(field_a, t, 0);
  const vec4 b = texelFetch(field_b, t, 0);
  image = vec4(length(a.xy), length(a.zw), length(b.xy), length(b.zw));
}
#endif
