#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// One radix-2 stage of a self-sorting (Stockham) FFT along one axis. Each output element
// combines the inputs j and j + N/2, so no bit-reversal pass is needed.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1, std140) uniform Stage {
  float span;
  float axis_midpoint;
  float half_span;
  float horizontal;
  float inverse_transform;
  float scale;
} stage;
layout(location = 0) out vec4 result;

vec2 cmul(vec2 a, vec2 b) { return vec2(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x); }

void main() {
  const ivec2 t = ivec2(gl_FragCoord.xy);
  const bool horizontal = stage.horizontal > 0.5;
  const int i = horizontal ? t.x : t.y;
  const int span = int(stage.span);
  const int half_span = int(stage.half_span);
  const int k = i % half_span;
  const bool upper = (i % span) >= half_span;
  const int j = (i / span) * half_span + k;
  const int j2 = j + int(stage.axis_midpoint);
  const ivec2 t0 = horizontal ? ivec2(j, t.y) : ivec2(t.x, j);
  const ivec2 t1 = horizontal ? ivec2(j2, t.y) : ivec2(t.x, j2);
  const vec4 x0 = texelFetch(source, t0, 0);
  const vec4 x1 = texelFetch(source, t1, 0);
  const float direction = stage.inverse_transform > 0.5 ? 1.0 : -1.0;
  const float angle = direction * 6.283185307 * float(k) / float(span);
  const vec2 w = vec2(cos(angle), sin(angle));
  const float sign_ = upper ? -1.0 : 1.0;
  const vec4 product = vec4(cmul(w, x1.xy), cmul(w, x1.zw));
  result = (x0 + sign_ * product) * stage.scale;
}
#endif
