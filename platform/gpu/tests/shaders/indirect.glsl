#version 460
// A compute pass counts invocations with atomics and writes the draw arguments that a render
// pass then consumes; the vertex stage reads a read-only storage buffer.
// zelvik-entry: scout_main compute
// zelvik-entry: main compute
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

#if defined(ZELVIK_ENTRY_scout_main) || defined(ZELVIK_ENTRY_main)
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer Counters {
  uint invocations;
  uint pad[3];
};
layout(set = 0, binding = 1, std430) buffer DrawArgs {
  uint vertex_count;
  uint instance_count;
  uint first_vertex;
  uint first_instance;
};
#endif

#ifdef ZELVIK_ENTRY_scout_main
void main() { atomicAdd(invocations, 1u); }
#endif

#ifdef ZELVIK_ENTRY_main
void main() {
  if (gl_GlobalInvocationID.x != 0u) return;
  // Draw only when the scout pass ran to completion before this dispatch.
  vertex_count = invocations == 128u ? 3u : 0u;
  instance_count = 1u;
  first_vertex = 0u;
  first_instance = 0u;
}
#endif

#ifdef ZELVIK_ENTRY_vs_main
layout(set = 0, binding = 0, std430) readonly buffer Palette {
  vec4 colours[];
};
layout(location = 0) out vec4 v_colour;
#include "fullscreen_triangle.inc"
void main() {
  v_colour = colours[1];
  gl_Position = fullscreen_position(gl_VertexIndex);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) in vec4 v_colour;
layout(location = 0) out vec4 out_colour;
void main() { out_colour = v_colour; }
#endif
