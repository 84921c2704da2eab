#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// One mip level of the pattern: each texel the mean of the 2x2 texels it covers in the level
// above, so the composite can read the pattern filtered to its output pixels' footprint.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D finer;
layout(location = 0) out vec4 result;
void main() {
  const ivec2 t = 2 * ivec2(gl_FragCoord.xy);
  result = 0.25 * (texelFetch(finer, t, 0) + texelFetch(finer, t + ivec2(1, 0), 0) +
                   texelFetch(finer, t + ivec2(0, 1), 0) + texelFetch(finer, t + ivec2(1, 1), 0));
}
#endif
