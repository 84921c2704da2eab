#version 460
// Draws traced ghost meshes into the padded XYZ scene. Each triangle is drawn once per
// instance: instance i of its draw's N sits at fraction (i + 0.5) / N of its wavelength band,
// between the positions and colours traced at the band's two samples, and carries 1/N of its light.
//
// With ZELVIK_AREA_DRAW the build draws the small triangles (a few pixels across at most, as round a
// focus) and a reduced ghost's slivers along its folds by area: each pixel takes the light of the part of the triangle inside its square, as the
// Standard renderer's compute draw gives its thin triangles (square_part.glsl). Such triangles
// hold much light on little area, and a draw by pixel centres gives each pixel all or none of it:
// specks and spikes round a focus. The build reads the three corners of each triangle from the
// chunk's vertex and index buffers and draws, per instance, one triangle over the pixels that the
// small one's box covers, or for a sliver (a caustic line's cells, thinner than a pixel) over
// those round it.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

layout(set = 0, binding = 0, std140) uniform DrawSettings {
  layout(offset = 0) vec2 offset_mm;
  layout(offset = 8) vec2 half_extent_mm;
  layout(offset = 16) uint instance_count;
  layout(offset = 24) vec2 target_size;  // the scene's pixels, for the draw by area
} draw;

layout(set = 0, binding = 1, std140) uniform GhostTweak {
  layout(offset = 0) float brightness;
  layout(offset = 4) uint instance_count;
  layout(offset = 16) uint iris_crossings;
  layout(offset = 32) uint selected;
  layout(offset = 48) uint kind;
  layout(offset = 64) float barrel_texture_strength;
  layout(offset = 68) float barrel_edge_fade;
  layout(offset = 80) vec4 color_matrix[3];
} tweak;

#include "ghost_inputs.glsl"

const float PI = 3.14159265;
// Ghost energy is tiny next to the half-float scene's smallest normal value (6e-5), where
// additive blending would round most of it away; the scene holds it times 100, the nominal
// exposure gain that the post-process pass takes out again.
const float SCENE_SCALE = 100.0;
const vec3 LUMA = vec3(0.2126, 0.7152, 0.0722);

vec2 mapped(vec2 uv, vec4 mapping) { return uv * mapping.xy + mapping.zw; }

// The feature switches. A variant build fixes them at compile time, so the software driver,
// which runs both sides of every branch, runs no code of a feature the ghost does not use; the
// plain build reads them from the uniforms and serves every ghost.
#ifdef ZELVIK_VARIANT
uint iris_crossing_count() { return uint(ZELVIK_IRIS_CROSSINGS); }
bool iris_texture_on() { return ZELVIK_IRIS_TEXTURE != 0; }
bool dirt_map_on() { return ZELVIK_DIRT_MAP != 0; }
bool barrel_on() { return ZELVIK_BARREL != 0; }
bool barrel_texture_on() { return ZELVIK_BARREL_TEXTURE != 0; }
#else
uint iris_crossing_count() { return iris.present == 1u ? tweak.iris_crossings : 0u; }
bool iris_texture_on() { return (textures.flags & 2u) != 0u; }
bool dirt_map_on() { return (textures.flags & 1u) != 0u; }
bool barrel_on() { return tweak.kind == 1u; }
bool barrel_texture_on() { return (textures.flags & 4u) != 0u; }
#endif

#include "iris_edge.glsl"
#include "sensor_to_clip.glsl"

// A draw's first instance is its instance count times this (the renderer's
// kInstanceCountStride): runs of one ghost's triangles that move less across the band are drawn
// with fewer instances under the same tweak record. A draw from instance 0 has the ghost's count.
const uint INSTANCE_COUNT_STRIDE = 2048u;

// What the fragment shader reads of a point of the ghost: its light and the coordinates its gain
// comes from.
struct GhostPoint {
  vec3 xyz;
  vec2 iris0, iris1, iris2;
  vec2 barrel_uv;
  vec2 entrance_uv;
  float barrel_edge_distance;
  vec3 iris_edge;
};

#ifdef ZELVIK_AREA_DRAW
// The chunk's vertices (GhostVertex, twelve words each) and its drawn triangles' corners.
layout(set = 1, binding = 0, std430) readonly buffer ChunkVertices { uint vertex_words[]; };
layout(set = 1, binding = 1, std430) readonly buffer ChunkIndices { uint corner_indices[]; };
#include "square_part.glsl"
#endif

// The ghost's light at a point: the fragment shader's, and the draw by area's at each corner of
// a small triangle (a vertex shader reads the images' first level, their only one).
#ifdef ZELVIK_ENTRY_vs_main
#define sampled(image, s, uv) textureLod(sampler2D(image, s), uv, 0.0)
#else
#define sampled(image, s, uv) texture(sampler2D(image, s), uv)
#endif

// The iris image's transmission at a crossing p.
float iris_image_gain(vec2 p) {
  const float r = iris.opening_radius_mm;
  const vec2 uv = mapped(vec2(0.5 + 0.5 * p.x / r, 0.5 - 0.5 * p.y / r), textures.iris_mapping);
  return dot(sampled(iris_texture, clamp_sampler, uv).rgb, LUMA);
}

// The light a point of the ghost adds, in the working space (the scene's scale).
vec3 ghost_light(GhostPoint g) {
  float gain = tweak.brightness;
  const uint crossings = iris_crossing_count();
  gain *= clamp(g.iris_edge.x, 0.0, 1.0) * clamp(g.iris_edge.y, 0.0, 1.0) * clamp(g.iris_edge.z, 0.0, 1.0);
  if (iris_texture_on()) {
    if (crossings > 0u) gain *= iris_image_gain(g.iris0);
    if (crossings > 1u) gain *= iris_image_gain(g.iris1);
    if (crossings > 2u) gain *= iris_image_gain(g.iris2);
  }
  if (dirt_map_on()) {
    const vec2 uv = mapped(vec2(0.5 + 0.5 * g.entrance_uv.x, 0.5 - 0.5 * g.entrance_uv.y),
                           textures.dirt_map_mapping);
    gain *= dot(sampled(dirt_map, clamp_sampler, uv).rgb, LUMA);
  }
  if (barrel_on()) {
    if (barrel_texture_on()) {
      const vec2 uv = mapped(g.barrel_uv, textures.barrel_mapping);
      const float texel = dot(sampled(barrel_texture, repeat_sampler, uv).rgb, LUMA);
      gain *= mix(1.0, texel, clamp(tweak.barrel_texture_strength, 0.0, 1.0));
    }
    // Light fades out towards the barrel's ends.
    gain *= smoothstep(0.0, max(tweak.barrel_edge_fade, 1e-6), g.barrel_edge_distance);
  }
  const vec3 xyz = g.xyz * (gain * SCENE_SCALE);
  return vec3(dot(tweak.color_matrix[0].xyz, xyz), dot(tweak.color_matrix[1].xyz, xyz),
              dot(tweak.color_matrix[2].xyz, xyz));
}

#ifdef ZELVIK_ENTRY_vs_main
// The instance's place in its band and the instance count of its draw.
void instance_place(out float t, out float n) {
  const uint coded = uint(gl_InstanceIndex) / INSTANCE_COUNT_STRIDE;
  n = float(max(coded != 0u ? coded : tweak.instance_count, 1u));
  t = (float(uint(gl_InstanceIndex) % INSTANCE_COUNT_STRIDE) + 0.5) / n;
}

// The gains of a vertex's two ends' light per area that keep each end's light over the draw's
// n copies. The draw blends the light per area straight from one end's to the other's while the
// triangles' corners move straight, so that the area the vertex's light covers at fraction t of
// the band is the quadratic a(t) = (1 - t)² A + 2 t (1 - t) B + t² C, and the first end's light
// comes out as its light per area times the copies' mean of (1 - t) a(t), against the A / 2 it
// stands for (about A/4 + B/6 + C/12 for many copies); the second's likewise with t a(t). The
// export keeps A / B and C / B in the colours' fourth halves (set_sweep_areas); zero there (a
// triangle of the vertex turns over within the band) keeps the light as it is.
vec2 sweep_gains(float a, float c, float n) {
  if (!(a > 0.0 && c > 0.0)) return vec2(1.0);
  // The copies' means of t² and t³ (t = (i + 0.5) / n); a mean of t is a half.
  const float n2 = n * n;
  const float m2 = 1.0 / 3.0 - 1.0 / (12.0 * n2), m3 = 0.25 - 1.0 / (8.0 * n2);
  const float first = a * m3 + (1.0 - 4.0 * m2 + 2.0 * m3) + c * (m2 - m3);
  const float second = a * (0.5 - 2.0 * m2 + m3) + 2.0 * (m2 - m3) + c * m3;
  const vec2 g = vec2(0.5 * a / first, 0.5 * c / second);
  return all(greaterThan(g, vec2(0.0))) ? clamp(g, vec2(0.25), vec2(4.0)) : vec2(1.0);
}

// The iris' edge terms at a vertex's crossings.
vec3 iris_edge_terms(vec2 iris0, vec2 iris1, vec2 iris2) {
  const uint crossings = iris_crossing_count();
  return vec3(crossings > 0u ? iris_edge_term(iris0) : IRIS_OPEN,
              crossings > 1u ? iris_edge_term(iris1) : IRIS_OPEN,
              crossings > 2u ? iris_edge_term(iris2) : IRIS_OPEN);
}

#ifndef ZELVIK_AREA_DRAW
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 previous_position;
layout(location = 2) in vec4 color;
layout(location = 3) in vec4 previous_color;
layout(location = 4) in vec2 iris0;
layout(location = 5) in vec2 iris1;
layout(location = 6) in vec2 iris2;
layout(location = 7) in vec2 barrel_uv;
layout(location = 8) in vec2 entrance_uv;
layout(location = 9) in float barrel_edge_distance;

layout(location = 0) out vec3 v_xyz;
layout(location = 1) out vec2 v_iris0;
layout(location = 2) out vec2 v_iris1;
layout(location = 3) out vec2 v_iris2;
layout(location = 4) out vec2 v_barrel_uv;
layout(location = 5) out vec2 v_entrance_uv;
layout(location = 6) out float v_barrel_edge_distance;
layout(location = 7) out vec3 v_iris_edge;

void main() {
  float t, n;
  instance_place(t, n);
  const vec2 sensor = mix(previous_position, position, t);
  const vec2 gains = sweep_gains(previous_color.w, color.w, n);
  v_xyz = mix(previous_color.xyz * gains.x, color.xyz * gains.y, t) / n;
  v_iris0 = iris0;
  v_iris1 = iris1;
  v_iris2 = iris2;
  v_barrel_uv = barrel_uv;
  v_entrance_uv = entrance_uv;
  v_barrel_edge_distance = barrel_edge_distance;
  v_iris_edge = iris_edge_terms(iris0, iris1, iris2);
  gl_Position = vec4(sensor_to_clip(sensor, draw.offset_mm, draw.half_extent_mm), 0.0, 1.0);
}
#else
// The small triangle's corners relative to the first pixel of its box, in the positive
// traversal, and that pixel; and the light per area at each corner, its gain applied. Across a
// triangle a few pixels wide the gain is taken as linear as the light: the draw sets up every
// component it passes for every triangle on one thread, so it passes few.
layout(location = 0) flat out vec4 a_corners01;
layout(location = 1) flat out vec4 a_corner2_origin;
layout(location = 2) flat out vec3 a_light[3];

vec2 half_pair(uint word) { return unpackHalf2x16(word); }

// Where a sensor point lands in the scene's pixels, x to the right and y down, as the flipped
// viewport puts the clip positions.
vec2 sensor_to_pixels(vec2 sensor_mm) {
  const vec2 clip = sensor_to_clip(sensor_mm, draw.offset_mm, draw.half_extent_mm);
  return vec2(clip.x + 1.0, 1.0 - clip.y) * 0.5 * draw.target_size;
}

void main() {
  float t, n;
  instance_place(t, n);
  const uint triangle = uint(gl_VertexIndex) / 3u, k = uint(gl_VertexIndex) % 3u;
  vec2 p[3];
  uint words[3];
  for (uint c = 0u; c < 3u; ++c) {
    words[c] = corner_indices[3u * triangle + c] * 12u;
    const uint w = words[c];
    p[c] = sensor_to_pixels(mix(half_pair(vertex_words[w + 1u]), half_pair(vertex_words[w]), t));
  }
  // The positive traversal: corners 1 and 2 swapped where the triangle's area is negative.
  if ((p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[2].x - p[0].x) * (p[1].y - p[0].y) < 0.0) {
    const vec2 q = p[1];
    p[1] = p[2];
    p[2] = q;
    const uint w = words[1];
    words[1] = words[2];
    words[2] = w;
  }
  const vec2 lo = floor(min(min(p[0], p[1]), p[2]));
  const vec2 size = floor(max(max(p[0], p[1]), p[2])) + 1.0 - lo;
  a_corners01 = vec4(p[0] - lo, p[1] - lo);
  a_corner2_origin = vec4(p[2] - lo, lo);
  for (uint c = 0u; c < 3u; ++c) {
    const uint w = words[c];
    const vec4 colour = vec4(half_pair(vertex_words[w + 2u]), half_pair(vertex_words[w + 3u]));
    const vec4 previous = vec4(half_pair(vertex_words[w + 4u]), half_pair(vertex_words[w + 5u]));
    const vec2 i0 = half_pair(vertex_words[w + 6u]), i1 = half_pair(vertex_words[w + 7u]);
    const vec2 i2 = half_pair(vertex_words[w + 8u]);
    const vec2 gains = sweep_gains(previous.w, colour.w, n);
    a_light[c] = ghost_light(GhostPoint(mix(previous.xyz * gains.x, colour.xyz * gains.y, t) / n,
                                        i0, i1, i2,
                                        half_pair(vertex_words[w + 10u]),
                                        half_pair(vertex_words[w + 9u]),
                                        half_pair(vertex_words[w + 11u]).x,
                                        iris_edge_terms(i0, i1, i2)));
  }
  // A triangle twice the box's size each way from its first corner holds every pixel centre of
  // the box; the fragments beyond the box take nothing. A sliver's box is far larger than the
  // sliver where it lies across the pixels' axes, so it takes the smaller of that and a triangle
  // round its own rectangle (along its longest side, widened by a pixel each way: every pixel
  // whose square it reaches has its centre within 0.71 of it), twice the rectangle's area. Each
  // pixel's part is the same either way.
  vec2 corner = lo + vec2(k == 1u ? 2.0 * size.x : 0.0, k == 2u ? 2.0 * size.y : 0.0);
  uint a = 0u;
  float longest = 0.0;
  for (uint c = 0u; c < 3u; ++c) {
    const float l = distance(p[c], p[(c + 1u) % 3u]);
    if (l > longest) {
      longest = l;
      a = c;
    }
  }
  const vec2 from = p[a];
  const vec2 u = (p[(a + 1u) % 3u] - from) / max(longest, 1e-30);
  // Towards the third corner, which the positive traversal puts to the left of the longest side.
  const vec2 v = vec2(-u.y, u.x);
  const float height = max(dot(p[(a + 2u) % 3u] - from, v), 0.0);
  const float along = longest + 2.0, across = height + 2.0;
  if (longest > 0.0 && along * across < size.x * size.y) {
    const vec2 base = from - v;
    corner = k == 0u   ? base - u * (1.0 + 0.5 * along)
             : k == 1u ? base + u * (longest + 1.0 + 0.5 * along)
                       : base + u * (0.5 * longest) + v * (2.0 * across);
  }
  const vec2 clip = vec2(corner.x / draw.target_size.x * 2.0 - 1.0,
                         1.0 - corner.y / draw.target_size.y * 2.0);
  // A triangle that is not finite gives none.
  const bool finite = !any(isnan(p[0])) && !any(isnan(p[1])) && !any(isnan(p[2])) &&
                      !any(isinf(p[0])) && !any(isinf(p[1])) && !any(isinf(p[2]));
  gl_Position = finite ? vec4(clip, 0.0, 1.0) : vec4(-2.0, -2.0, 0.0, 1.0);
}
#endif
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) out vec4 out_color;

#ifndef ZELVIK_AREA_DRAW
layout(location = 0) in vec3 v_xyz;
layout(location = 1) in vec2 v_iris0;
layout(location = 2) in vec2 v_iris1;
layout(location = 3) in vec2 v_iris2;
layout(location = 4) in vec2 v_barrel_uv;
layout(location = 5) in vec2 v_entrance_uv;
layout(location = 6) in float v_barrel_edge_distance;
layout(location = 7) in vec3 v_iris_edge;

void main() {
  out_color = vec4(ghost_light(GhostPoint(v_xyz, v_iris0, v_iris1, v_iris2, v_barrel_uv,
                                          v_entrance_uv, v_barrel_edge_distance, v_iris_edge)),
                   0.0);
}
#else
layout(location = 0) flat in vec4 a_corners01;
layout(location = 1) flat in vec4 a_corner2_origin;
layout(location = 2) flat in vec3 a_light[3];

void main() {
  const vec2 q0 = a_corners01.xy, q1 = a_corners01.zw, q2 = a_corner2_origin.xy;
  const vec2 cell = floor(gl_FragCoord.xy) - a_corner2_origin.zw;
  // The triangle's box, from its first pixel.
  if (any(greaterThan(cell, floor(max(max(q0, q1), q2))))) discard;
  const float twice_area = (q1.x - q0.x) * (q2.y - q0.y) - (q2.x - q0.x) * (q1.y - q0.y);
  const vec3 part = square_part(sliver(q0, q1, q2), cell);
  if (!(part.x > 0.0) || !(twice_area > 0.0)) discard;
  // The light at the part's centroid (its barycentric weights kept inside the triangle), over the
  // part's area.
  const vec2 m = part.yz + cell;
  vec3 w = vec3((q2.x - q1.x) * (m.y - q1.y) - (m.x - q1.x) * (q2.y - q1.y),
                (q0.x - q2.x) * (m.y - q2.y) - (m.x - q2.x) * (q0.y - q2.y), 0.0) / twice_area;
  w.xy = clamp(w.xy, 0.0, 1.0);
  w.z = max(1.0 - w.x - w.y, 0.0);
  w /= w.x + w.y + w.z;
  out_color = vec4((w.x * a_light[0] + w.y * a_light[1] + w.z * a_light[2]) * part.x, 0.0);
}
#endif
#endif
