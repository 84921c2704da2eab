#version 460
// A full-screen pass that reads one texel of a source image per pixel, like the image passes.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require

layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1) uniform Params {
  vec4 gain;
};

#ifdef ZELVIK_ENTRY_vs_main
void main() {
  vec2 p = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) out vec4 colour;
void main() { colour = texelFetch(source, ivec2(gl_FragCoord.xy), 0) * gain; }
#endif
