#version 460
// One triangle that covers the target; texture coordinates with v = 0 at the top row.
// zelvik-entry: vs_main vertex

#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) out vec2 uv;

const vec2 positions[3] = vec2[3](vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
const vec2 coordinates[3] = vec2[3](vec2(0.0, 1.0), vec2(2.0, 1.0), vec2(0.0, -1.0));

void main() {
  gl_Position = vec4(positions[gl_VertexIndex], 0.0, 1.0);
  uv = coordinates[gl_VertexIndex];
}
#endif
