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
  // The weights exp(-i^2 / 2 sigma^2) walked out from the centre by products, two taps at a
  // time: w(i + 1) = w(i) g(i) with g(i + 1) = g(i) exp(-1 / sigma^2), so no tap pays for an exp.
  const float a = 1.0 / (2.0 * blur.sigma * blur.sigma);
  const ivec2 hi = size - 1;
  vec4 sum = texelFetch(source, clamp(ivec2(p), ivec2(0), hi), 0);
  float weights = 1.0;
  float w = 1.0;
  float g = exp(-a);
  const float step = exp(-2.0 * a);
  for (int i = 1; i <= taps; ++i) {
    w *= g;
    g *= step;
    const vec2 offset = float(i) * blur.direction;
    const ivec2 ahead = clamp(ivec2(floor(p + offset + 0.5)), ivec2(0), hi);
    const ivec2 behind = clamp(ivec2(floor(p - offset + 0.5)), ivec2(0), hi);
    sum += w * (texelFetch(source, ahead, 0) + texelFetch(source, behind, 0));
    weights += 2.0 * w;
  }
  result = sum / weights;
}
#endif
