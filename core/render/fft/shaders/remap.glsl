#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// Re-indexing of a field: 0 copy, 1 shift by half the size, 2 reflection (N - i) mod N.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1, std140) uniform Remap { float mode; } remap;
layout(location = 0) out vec4 result;
void main() {
  const ivec2 size = textureSize(source, 0);
  const ivec2 t = ivec2(gl_FragCoord.xy);
  ivec2 s = t;
  if (remap.mode > 1.5) {
    s = (size - t) % size;
  } else if (remap.mode > 0.5) {
    s = (t + size / 2) % size;
  }
  result = texelFetch(source, s, 0);
}
#endif
