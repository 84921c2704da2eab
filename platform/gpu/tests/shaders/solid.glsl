#version 460
// Full-screen and half-screen triangles filled from a uniform colour.
// zelvik-entry: vs_main vertex
// zelvik-entry: vs_top_half vertex
// zelvik-entry: fs_main fragment
// zelvik-entry: fs_two_targets fragment

layout(set = 0, binding = 0) uniform Colour {
  vec4 colour;
};

#ifdef ZELVIK_ENTRY_vs_main
#include "fullscreen_triangle.inc"
void main() { gl_Position = fullscreen_position(gl_VertexIndex); }
#endif

#ifdef ZELVIK_ENTRY_vs_top_half
// Covers normalised y in [0, 1]: the upper half of the image.
void main() {
  const vec2 corners[3] = vec2[3](vec2(-1.0, 0.0), vec2(3.0, 0.0), vec2(-1.0, 2.0));
  gl_Position = vec4(corners[gl_VertexIndex], 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) out vec4 out_colour;
void main() { out_colour = colour; }
#endif

#ifdef ZELVIK_ENTRY_fs_two_targets
layout(location = 0) out vec4 out_first;
layout(location = 1) out vec4 out_second;
void main() {
  out_first = colour;
  out_second = colour * 2.0 + vec4(0.0, 0.0, 0.0, 1.0);
}
#endif
