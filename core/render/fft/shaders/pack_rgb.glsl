#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// The colour of a real image as one complex field target: (R + iG, B + 0i). Red and green share
// one transform, which the unpacking pulls apart again; alpha is not transformed.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D source;
layout(location = 0) out vec4 field;
void main() {
  // The field may be larger than the image: the rest is zero.
  const ivec2 t = ivec2(gl_FragCoord.xy);
  const vec4 c = any(greaterThanEqual(t, textureSize(source, 0))) ? vec4(0.0) : texelFetch(source, t, 0);
  field = vec4(c.r, c.g, c.b, 0.0);
}
#endif
