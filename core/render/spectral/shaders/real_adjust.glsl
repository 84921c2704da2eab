#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// Tone curve around the spectral filter. Mode 1 clamps the colour to at most a and raises it
// to b (compresses the range before the transform); mode 0 clamps it to at least a and raises
// it to b (expands it again afterwards). Alpha passes through.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1, std140) uniform Adjust { float a; float b; float mode; } adjust;
layout(location = 0) out vec4 result;
void main() {
  const vec4 c = texelFetch(source, ivec2(gl_FragCoord.xy), 0);
  const vec3 v = adjust.mode > 0.5 ? clamp(c.rgb, vec3(0.0), vec3(adjust.a))
                                   : max(c.rgb, vec3(max(adjust.a, 0.0)));
  result = vec4(pow(v, vec3(adjust.b)), c.a);
}
#endif
