#version 460
// Binary16 vertex attributes read at offsets that are not in location order.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) in vec2 position;
layout(location = 1) in vec4 colour;
layout(location = 2) in float scale;
layout(location = 0) out vec4 v_colour;
void main() {
  v_colour = colour * scale;
  gl_Position = vec4(position, 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = v_colour; }
#endif
