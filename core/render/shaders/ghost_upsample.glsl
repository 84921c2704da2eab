#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "fullscreen_triangle.glsl"

// Adds the ghosts drawn at a reduced resolution onto the padded scene, read bilinearly. Both
// targets span the same sensor window, so a scene pixel reads the reduced one at the same
// fraction of the frame. Texels are fetched, not sampled: a float32 scene need not filter.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D reduced;
layout(set = 0, binding = 1, std140) uniform Upsample {
  vec2 scene_size;
} upsample;
layout(location = 0) out vec4 result;

void main() {
  const ivec2 size = textureSize(reduced, 0);
  const vec2 at = gl_FragCoord.xy / upsample.scene_size * vec2(size) - 0.5;
  const ivec2 base = ivec2(floor(at));
  const vec2 f = at - vec2(base);
  const ivec2 top = size - 1;
  const vec4 a = texelFetch(reduced, clamp(base, ivec2(0), top), 0);
  const vec4 b = texelFetch(reduced, clamp(base + ivec2(1, 0), ivec2(0), top), 0);
  const vec4 c = texelFetch(reduced, clamp(base + ivec2(0, 1), ivec2(0), top), 0);
  const vec4 d = texelFetch(reduced, clamp(base + ivec2(1, 1), ivec2(0), top), 0);
  result = vec4(mix(mix(a, b, f.x), mix(c, d, f.x), f.y).rgb, 0.0);
}
#endif
