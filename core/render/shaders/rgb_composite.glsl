#version 460
// Adds one light's finished image into the frame; the blend state keeps the frame's alpha.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require

#ifdef ZELVIK_ENTRY_vs_main
void main() {
  // One triangle that covers the target.
  const vec2 corners[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
  gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D light_image;
layout(location = 0) out vec4 out_color;
void main() { out_color = texelFetch(light_image, ivec2(gl_FragCoord.xy), 0); }
#endif
