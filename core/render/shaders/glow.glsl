#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "fullscreen_triangle.glsl"

// A soft disc of light around the light's position, added onto the output. The extents are
// fractions of the target height; the fall-off is (1 - r)^(1/gamma).
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0, std140) uniform Glow {
  vec2 center;
  vec2 extent;
  vec2 target_size;
  float brightness;
  float gamma;
  vec3 color;
} glow;
layout(location = 0) out vec4 result;
void main() {
  // Rows and the light position both run from the top of the target.
  const vec2 uv = gl_FragCoord.xy / glow.target_size;
  const vec2 d = (uv - glow.center) * glow.target_size / glow.target_size.y / glow.extent;
  const float r = length(d);
  const float g = glow.brightness * pow(clamp(1.0 - r, 0.0, 1.0), 1.0 / glow.gamma);
  result = vec4(glow.color * g, 0.0);
}
#endif
