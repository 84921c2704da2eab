#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// Adds the pattern onto the output, centred on the light. At scale 1 the pattern spans the
// frame's height; the extents stretch it per axis. Where it spans fewer pixels than it has
// texels, one tap of the full pattern would skip most of it and fine rays would sparkle, so the
// value blends bilinear taps of the two mip levels around the texels-per-pixel ratio.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D pattern;
layout(set = 0, binding = 3) uniform texture2D pattern_coarser;
layout(set = 0, binding = 1, std140) uniform Composite {
  vec2 center;
  vec2 extent;
  vec2 target_size;
  vec2 fft_size;
  vec2 frame_size;
  float level;
  float level_weight;
  vec3 color;
} comp;
layout(set = 0, binding = 2) uniform sampler bilinear;
layout(location = 0) out vec4 result;
void main() {
  // Rows, the light position and the pattern's rows all run from the top.
  const vec2 uv = gl_FragCoord.xy / comp.target_size;
  const vec2 offset_px = (uv - comp.center) * comp.target_size;
  vec2 p = 0.5 + offset_px / (comp.extent * comp.frame_size.y);
  if (any(lessThan(p, vec2(0.0))) || any(greaterThan(p, vec2(1.0)))) {
    result = vec4(0.0);
    return;
  }
  vec3 value = texture(sampler2D(pattern, bilinear), p).rgb;
  if (comp.level_weight > 0.0) {
    value = mix(value, texture(sampler2D(pattern_coarser, bilinear), p).rgb, comp.level_weight);
  }
  result = vec4(value * comp.color, 0.0);
}
#endif
