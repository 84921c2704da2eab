#version 460
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_samplerless_texture_functions : require
#include "../../shaders/fullscreen_triangle.glsl"

// The aperture as a transmission image: a polygon of straight blades rounded towards a circle,
// darkened by a dust pattern drawn from the seed. The image spans +-4 radius units, so a
// radius of 1 fills an eighth of it; each colour channel is drawn at its own scale, which
// spreads the diffraction pattern by wavelength.
#ifdef ZELVIK_ENTRY_fs_main
layout(set = 0, binding = 0, std140) uniform Aperture {
  float radius;
  float blade_count;
  float rotation;
  float roundness;
  vec3 channel_scale;
  layout(offset = 32) float imperfection_strength;
  float imperfection_density;
  float imperfection_scale;
  float imperfection_rotation;
  uint seed;
  layout(offset = 64) vec2 size;
} ap;
layout(location = 0) out vec4 result;

uint hash(uint x) {
  x ^= x >> 16; x *= 0x7feb352du; x ^= x >> 15; x *= 0x846ca68bu; x ^= x >> 16;
  return x;
}
float lattice(ivec2 c) {
  return float(hash(uint(c.x) * 73856093u ^ uint(c.y) * 19349663u ^ hash(ap.seed))) / 4294967295.0;
}
float value_noise(vec2 p) {
  const ivec2 c = ivec2(floor(p));
  const vec2 f = smoothstep(0.0, 1.0, fract(p));
  return mix(mix(lattice(c), lattice(c + ivec2(1, 0)), f.x),
             mix(lattice(c + ivec2(0, 1)), lattice(c + ivec2(1, 1)), f.x), f.y);
}

float transmission(vec2 p, float texel) {
  const float pi = 3.14159265;
  const float n = ap.blade_count;
  const float sector = 2.0 * pi / n;
  const float angle = atan(p.y, p.x) - ap.rotation;
  const float local = mod(angle, sector) - 0.5 * sector;
  const float polygon = ap.radius * cos(pi / n) / cos(local);
  const float edge = mix(polygon, ap.radius, ap.roundness);
  return clamp((edge - length(p)) / texel + 0.5, 0.0, 1.0);
}

void main() {
  const vec2 p = (gl_FragCoord.xy - 0.5 * ap.size) / (0.5 * ap.size) * 4.0;
  const float texel = 8.0 / ap.size.x;
  const float cr = cos(ap.imperfection_rotation), sr = sin(ap.imperfection_rotation);
  const vec2 q = mat2(cr, sr, -sr, cr) * p * (4.0 / max(ap.imperfection_scale, 1e-4));
  const float dust = smoothstep(1.0 - clamp(ap.imperfection_density, 0.0, 1.0), 1.0, value_noise(q));
  const float clean = 1.0 - clamp(ap.imperfection_strength, 0.0, 1.0) * dust;
  vec3 t;
  for (int c = 0; c < 3; ++c) t[c] = transmission(p * ap.channel_scale[c], texel * ap.channel_scale[c]);
  result = vec4(t * clean, 1.0);
}
#endif
