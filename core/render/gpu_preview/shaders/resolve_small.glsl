#version 460
// Adds the light that accumulate_small.glsl and the mesh draws gathered in fixed point to the
// scene, with the light drawn at the reduced resolution sampled between its pixels (which keeps
// its light per pixel, and so its energy): one triangle over the whole target, blended additively
// like the draws.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference_uvec2 : require

layout(set = 0, binding = 0, std140) uniform DrawParams {
  layout(offset = 28) uint accumulate_small;  // bit 4: the accumulation holds a reduced part
  layout(offset = 32) vec2 target_size;
  layout(offset = 40) uint reduced_factor;
  layout(offset = 56) uvec2 accumulation_address;  // draw_common.glsl
  layout(offset = 64) uvec2 reduced_size;
} draw;

#ifdef ZELVIK_ENTRY_vs_main
void main() {
  const vec2 corner = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(buffer_reference, std430, buffer_reference_align = 16) readonly buffer Accumulation { uint light[]; };
// The reduced draw's two targets (draw_mesh.glsl: their coarse and fine parts of its light; all
// in the accumulation's reduced part where the scene is not float).
layout(set = 0, binding = 2) uniform texture2D reduced_coarse;
layout(set = 0, binding = 3) uniform sampler linear_sampler;
layout(set = 0, binding = 4) uniform texture2D reduced_fine;
layout(location = 0) out vec4 out_color;

// A pixel's light from its four words (draw_common.glsl): the three low words, and the high parts
// packed in 10, 10 and 12 bits, each sign-extended in turn.
vec3 pixel(uint first_word, uint width, uvec2 p) {
  const uint word = first_word + (p.y * width + p.x) * 4u;
  Accumulation accumulation = Accumulation(draw.accumulation_address);
  const int packed = int(accumulation.light[word + 3u]);
  const int red = bitfieldExtract(packed, 0, 10);
  const int rest = (packed - red) >> 10;
  const int green = bitfieldExtract(rest, 0, 10);
  const int blue = (rest - green) >> 10;
  const uvec3 low = uvec3(accumulation.light[word], accumulation.light[word + 1u], accumulation.light[word + 2u]);
  // The high part and the low word's top half first, which add exactly, so that a small negative
  // light (a high part of -1 and a low word near 2^32) keeps its digits.
  const vec3 high = vec3(float(red), float(green), float(blue)) * 1024.0 + vec3(low >> 16u) * (1.0 / 64.0);
  return high + vec3(low & 0xFFFFu) * (1.0 / 4194304.0);
}

void main() {
  const uvec2 scene = uvec2(draw.target_size);
  const uvec2 at = uvec2(gl_FragCoord.xy);
  // Nothing bounds a read through an address: a target larger than the scene reads no further.
  if (any(greaterThanEqual(at, scene))) {
    out_color = vec4(0.0);
    return;
  }
  vec3 value = pixel(0u, scene.x, at);
  if (draw.reduced_factor > 1u) {
    const vec2 uv = gl_FragCoord.xy / draw.target_size;
    value += textureLod(sampler2D(reduced_coarse, linear_sampler), uv, 0.0).rgb +
             textureLod(sampler2D(reduced_fine, linear_sampler), uv, 0.0).rgb;
  }
  if (draw.reduced_factor > 1u && (draw.accumulate_small & 4u) != 0u) {
    // The reduced part of the accumulation, filtered as a texture's linear sampler would:
    // between the four nearest pixels, clamped at the edges.
    const vec2 uv = gl_FragCoord.xy / draw.target_size;
    const uvec2 reduced = draw.reduced_size;
    const vec2 q = uv * vec2(reduced) - 0.5;
    const vec2 w = q - floor(q);
    const ivec2 i0 = clamp(ivec2(floor(q)), ivec2(0), ivec2(reduced) - 1);
    const ivec2 i1 = clamp(ivec2(floor(q)) + 1, ivec2(0), ivec2(reduced) - 1);
    const uint first = scene.x * scene.y * 4u;
    const vec3 top = mix(pixel(first, reduced.x, uvec2(i0.x, i0.y)), pixel(first, reduced.x, uvec2(i1.x, i0.y)), w.x);
    const vec3 bottom = mix(pixel(first, reduced.x, uvec2(i0.x, i1.y)), pixel(first, reduced.x, uvec2(i1.x, i1.y)), w.x);
    value += mix(top, bottom, w.y);
  }
  out_color = vec4(value, 0.0);
}
#endif
