#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "fullscreen_triangle.glsl"

// One pass of a separable Gaussian along a direction (in pixels a step), within the radius.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0) uniform texture2D source;
layout(set = 0, binding = 1, std140) uniform Blur {
  vec2 direction;
  float radius;
  float sigma;
  vec2 size;
} blur;
layout(location = 0) out vec4 result;
void main() {
  const ivec2 size = textureSize(source, 0);
  const vec2 p = floor(gl_FragCoord.xy);
  const int taps = int(floor(blur.radius));
  vec4 sum = vec4(0.0);
  float weights = 0.0;
  for (int i = -taps; i <= taps; ++i) {
    const float w = exp(-float(i * i) / (2.0 * blur.sigma * blur.sigma));
    const ivec2 s = clamp(ivec2(floor(p + float(i) * blur.direction + 0.5)), ivec2(0), size - 1);
    sum += w * texelFetch(source, s, 0);
    weights += w;
  }
  result = sum / weights;
}
#endif
