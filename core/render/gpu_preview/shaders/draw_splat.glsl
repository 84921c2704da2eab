#version 460

// Draws the splats of the output page: a 2 x 2 pixel square per splat and interpolation step,
// placed and coloured like the mesh draw's triangles.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

#include "draw_common.glsl"

const uint RECORD_VECTORS = 14u;
const float MAX_SPLAT_GAIN = 2.0;

// A splat's terms are the same over its square, so the vertex shader works out its whole light.
#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) flat out vec3 v_light;

void main() {
  const vec2 square[6] = vec2[6](vec2(-1, -1), vec2(1, -1), vec2(1, 1), vec2(-1, -1), vec2(1, 1), vec2(-1, 1));
  const DrawVertex dv = draw_vertex(6u);
  const uint base = dv.record * RECORD_VECTORS;
  const vec4 c0 = page[base + 1u];  // with the record's steps
  float t, n;
  if (!interpolation_t(floatBitsToUint(c0.w), dv.step, t, n)) {
    gl_Position = CULLED;
    return;
  }
  const vec4 pos = page[base];
  const vec4 c1 = page[base + 2u];  // with the barrel edge distance
  const vec4 terms = page[base + 3u];  // iris edge terms, barrel fade, selected
  const vec4 side = page[base + 4u];  // half side, iris crossing count, barrel texture strength
  vec4 crossings = vec4(0.0), surface_uv = vec4(0.0);
  if ((TEXTURE_FLAGS & 2u) != 0u) crossings = page[base + 5u];
  if ((TEXTURE_FLAGS & 5u) != 0u) surface_uv = page[base + 6u];
  const float gain = record_gain(floatBitsToUint(terms.w)) *
                     iris_gain(terms.xy, crossings, floatBitsToUint(side.z)) *
                     surface_gain(surface_uv.xy, surface_uv.zw, barrel_fade_units(c1.w, terms.z), side.w);
  // A whole cell's splat has the light per sensor area of its triangle, as a triangle record
  // has: interpolated between the interval's ends and spread over the triangle's area at the
  // step, so that where the triangle shrinks on the way (the ghost folds through a focus between
  // the two wavelengths) the splats that all converge there bring no more light than the
  // shrunken triangles would. A triangle that is degenerate at one end has no meaningful light
  // per area there: a step never brings more than twice the splat's own light.
  const vec4 area = page[base + 7u];
  vec3 light = mix(c0.xyz, c1.xyz, t);
  const float a0 = abs(area.x), a1 = abs(area.z);
  if (a0 > 0.0 && a1 > 0.0) {
    const float between = abs((1.0 - t) * (1.0 - t) * area.x + t * (1.0 - t) * area.y + t * t * area.z);
    light = min(mix(c0.xyz / a0, c1.xyz / a1, t) * between, MAX_SPLAT_GAIN * light);
  }
  v_light = light * (gain / n);
  const vec2 centre = sensor_to_clip(mix(pos.xy, pos.zw, t), draw.offset_mm, draw.half_extent_mm);
  gl_Position = vec4(centre + square[dv.corner] * side.xy, 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) flat in vec3 v_light;
layout(location = 0) out vec4 out_color;

void main() { out_color = vec4(v_light, 0.0); }
#endif
