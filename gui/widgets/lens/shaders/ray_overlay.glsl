#version 460
// The selected ghost's rays: quads already placed in the target, added onto it far to near.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) in vec2 position;
layout(location = 1) in float depth;
layout(location = 2) in vec4 colour;
layout(location = 0) out vec4 v_colour;
void main() {
  v_colour = colour;
  gl_Position = vec4(position, depth, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = v_colour; }
#endif
