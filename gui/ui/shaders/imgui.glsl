#version 460
// The GUI's triangles: positions in points, one texture per draw, vertex colours in sRGB bytes.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

layout(set = 0, binding = 0) uniform Frame {
  vec2 scale;
  vec2 translate;
};
layout(set = 1, binding = 0) uniform texture2D draw_texture;
layout(set = 1, binding = 1) uniform sampler draw_sampler;

#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in uint packed_colour;
layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_colour;
void main() {
  v_uv = uv;
  v_colour = unpackUnorm4x8(packed_colour);
  gl_Position = vec4(position * scale + translate, 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = v_colour * texture(sampler2D(draw_texture, draw_sampler), v_uv); }
#endif
