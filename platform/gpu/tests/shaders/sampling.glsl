#version 460
// Texture reads: texel fetches without a sampler, and sampling at one fixed coordinate.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_fetch fragment
// zelvik-entry: fs_sample fragment
#extension GL_EXT_samplerless_texture_functions : require

layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1) uniform sampler source_sampler;
layout(set = 0, binding = 2) uniform Params {
  vec2 uv;
};

#ifdef ZELVIK_ENTRY_vs_main
#include "fullscreen_triangle.inc"
void main() { gl_Position = fullscreen_position(gl_VertexIndex); }
#endif

#ifdef ZELVIK_ENTRY_fs_fetch
layout(location = 0) out vec4 out_colour;
void main() { out_colour = texelFetch(source, ivec2(gl_FragCoord.xy), 0); }
#endif

#ifdef ZELVIK_ENTRY_fs_sample
layout(location = 0) out vec4 out_colour;
void main() { out_colour = textureLod(sampler2D(source, source_sampler), uv, 0.0); }
#endif
