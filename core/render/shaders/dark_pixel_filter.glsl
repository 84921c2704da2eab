#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "fullscreen_triangle.glsl"

// Fills pixels darker than their neighbourhood (holes between ghost triangles): each channel
// moves towards the mean of its eight neighbours by the strength (at most all the way).
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D scene;
layout(set = 0, binding = 1, std140) uniform Params { float strength; } params;
layout(location = 0) out vec4 result;
void main() {
  const ivec2 size = textureSize(scene, 0);
  const ivec2 t = ivec2(gl_FragCoord.xy);
  const vec4 c = texelFetch(scene, t, 0);
  vec4 sum = vec4(0.0);
  float count = 0.0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const ivec2 p = t + ivec2(dx, dy);
      if (any(lessThan(p, ivec2(0))) || any(greaterThanEqual(p, size))) continue;
      sum += texelFetch(scene, p, 0);
      count += 1.0;
    }
  }
  const vec4 mean = count > 0.0 ? sum / count : c;
  result = c + min(params.strength, 1.0) * max(mean - c, vec4(0.0));
}
#endif
