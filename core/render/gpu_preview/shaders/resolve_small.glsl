#version 460
// Adds the light that accumulate_small.glsl gathered in fixed point to the scene, and the large
// triangles drawn at the reduced resolution, sampled between its pixels (which keeps their light
// per pixel, and so their energy): one triangle over the whole target, blended additively like
// the draws.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

layout(set = 0, binding = 0, std140) uniform DrawParams {
  layout(offset = 32) vec2 target_size;
  layout(offset = 40) uint reduced_factor;
} draw;

#ifdef ZELVIK_ENTRY_vs_main
void main() {
  const vec2 corner = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 1, std430) readonly buffer Accumulation { uint light[]; };
layout(set = 0, binding = 2) uniform texture2D reduced_scene;
layout(set = 0, binding = 3) uniform sampler linear_sampler;
layout(location = 0) out vec4 out_color;

// A channel's two words: the whole part (two's complement) plus the fraction in units of 2^-32.
float channel(uint word) { return float(int(light[word + 1u])) + float(light[word]) * (1.0 / 4294967296.0); }

void main() {
  const uvec2 p = uvec2(gl_FragCoord.xy);
  const uint word = (p.y * uint(draw.target_size.x) + p.x) * 6u;
  vec3 value = vec3(channel(word), channel(word + 2u), channel(word + 4u));
  if (draw.reduced_factor > 1u) {
    value += textureLod(sampler2D(reduced_scene, linear_sampler), gl_FragCoord.xy / draw.target_size, 0.0).rgb;
  }
  out_color = vec4(value, 0.0);
}
#endif
