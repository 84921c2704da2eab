#version 460
// Draws the traced triangles of the output page, once per interpolation step (draw_common.glsl),
// between the positions and colours traced at their wavelength interval's two ends; with
// accumulate_small on, only the large ones that accumulate_small.glsl listed.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment

// The build for frames without the accumulation (ZELVIK_RASTER_ONLY) leaves it out: a fragment
// shader that may write memory costs the software driver about twice as much per fragment, even
// where the branch is never taken.
#if defined(ZELVIK_ENTRY_fs_main) && !defined(ZELVIK_RASTER_ONLY)
#define ZELVIK_ACCUMULATION 1
#endif
#include "draw_common.glsl"

const uint RECORD_VECTORS = 26u;

// The corner data the fragments need beyond the colour and the edge terms, only for the images
// bound: the iris crossings (2), aperture (1) and barrel texture coordinates (4). The general
// build, which reads the texture flags at run time, passes all of it.
#ifdef ZELVIK_TEXTURE_FLAGS
#define MESH_IMAGES ZELVIK_TEXTURE_FLAGS
#else
#define MESH_IMAGES 7
#endif

// What the vertices pass to the fragments, declared once for both stages.
#ifdef ZELVIK_ENTRY_vs_main
#define VARYING out
#else
#define VARYING in
#endif
layout(location = 0) VARYING vec3 v_xyz;
layout(location = 1) VARYING vec2 v_iris_edge;
layout(location = 2) VARYING float v_barrel_edge;
#if (MESH_IMAGES & 2) != 0
layout(location = 3) VARYING vec4 v_iris;
layout(location = 4) flat VARYING uint v_iris_count;
#endif
#if (MESH_IMAGES & 5) != 0
layout(location = 5) VARYING vec4 v_surface_uv;
#endif
#if (MESH_IMAGES & 4) != 0
layout(location = 6) flat VARYING float v_barrel_strength;
#endif

#ifdef ZELVIK_ENTRY_vs_main
// With the small records accumulated instead, the steps of the large triangles that
// accumulate_small.glsl listed, three vertices each: the record and, in the top byte, the step
// (past the list's capacity: none).
layout(set = 0, binding = 9, std430) readonly buffer Listed { uint listed[]; };

void main() {
  DrawVertex dv = draw_vertex(3u);
  if (draw.accumulate_small != 0u) {
#if (MESH_IMAGES & 6) != 0 && defined(ZELVIK_TEXTURE_FLAGS)
    // The build for the iris image or the barrel texture draws the triangles listed from the back.
    const uint at = draw.listed_capacity - 1u - uint(gl_VertexIndex) / 3u;
#else
    const uint at = uint(gl_VertexIndex) / 3u;
#endif
    if (at >= draw.listed_capacity) {
      gl_Position = CULLED;
      return;
    }
    const uint entry = listed[at];
    dv = DrawVertex(entry & 0xFFFFFFu, entry >> 24u, uint(gl_VertexIndex) % 3u);
  }
  const uint head = dv.record * RECORD_VECTORS;
  const uint base = head + dv.corner;
  const vec4 c0 = page[base + 3u];  // with the record's steps
  float t, n;
  if (!interpolation_t(floatBitsToUint(c0.w), dv.step, t, n)) {
    gl_Position = CULLED;
    return;
  }
  const vec4 pos = page[base];
  const vec4 c1 = page[base + 6u];  // with the barrel edge distance
  const vec4 terms = page[base + 16u];  // iris edge terms, barrel fade, selected
  v_xyz = mix(c0.xyz, c1.xyz, t) * (record_gain(floatBitsToUint(terms.w)) / n);
  v_iris_edge = terms.xy;
  v_barrel_edge = barrel_fade_units(c1.w, terms.z);
#if (MESH_IMAGES & 2) != 0 || (MESH_IMAGES & 4) != 0
  const vec4 scalars = page[head + 12u];  // iris crossing count, barrel texture strength
#endif
#if (MESH_IMAGES & 2) != 0
  v_iris = page[base + 9u];
  v_iris_count = floatBitsToUint(scalars.x);
#endif
#if (MESH_IMAGES & 5) != 0
  v_surface_uv = page[base + 13u];
#endif
#if (MESH_IMAGES & 4) != 0
  v_barrel_strength = scalars.y;
#endif
  gl_Position = vec4(sensor_to_clip(mix(pos.xy, pos.zw, t), draw.offset_mm, draw.half_extent_mm), 0.0, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) out vec4 out_color;
#ifdef ZELVIK_SPLIT_LIGHT
// The reduced draw's build for float targets: each fragment's light is split into a coarse part
// in steps of 2^-10 and the rest in steps of 2^-19, each blended into a target of its own. Float
// sums of such steps are exact (so the same in any order) while the coarse target's stay below
// 2^14 and the fine one's below 2^5, that is up to 2^16 fragments a pixel; the rounding of the
// steps leaves at most 2^-20 of a fragment's light, far below the scene's smallest step at the
// light a half-float frame shows.
layout(location = 1) out vec4 out_fine;
const float COARSE_UNITS = 1024.0;
const float FINE_UNITS = 524288.0;
const float LARGEST_SPLIT = 8192.0;
#endif

void main() {
  vec4 crossings = vec4(0.0), surface_uv = vec4(0.0);
  uint count = 0u;
  float strength = 0.0;
#if (MESH_IMAGES & 2) != 0
  crossings = v_iris;
  count = v_iris_count;
#endif
#if (MESH_IMAGES & 5) != 0
  surface_uv = v_surface_uv;
#endif
#if (MESH_IMAGES & 4) != 0
  strength = v_barrel_strength;
#endif
  const float gain = surface_gain(surface_uv.xy, surface_uv.zw, v_barrel_edge, strength);
  const vec3 value = v_xyz * (iris_gain(v_iris_edge, crossings, count) * gain);
  // With the accumulation on, the light goes there in fixed point, so that the frame does not
  // depend on the order in which the driver's threads blend the triangles (the lists' order
  // comes from atomics, and float sums round differently in another order).
#ifdef ZELVIK_SPLIT_LIGHT
  // Nothing for a NaN.
  const vec3 kept = mix(vec3(0.0), clamp(value, vec3(-LARGEST_SPLIT), vec3(LARGEST_SPLIT)), equal(value, value));
  const vec3 coarse = round(kept * COARSE_UNITS) / COARSE_UNITS;
  out_color = vec4(coarse, 0.0);
  out_fine = vec4(round((kept - coarse) * FINE_UNITS) / FINE_UNITS, 0.0);
#elif defined(ZELVIK_RASTER_ONLY)
  out_color = vec4(value, 0.0);
#else
  if (draw.accumulate_small != 0u) {
    add_pixel(draw.canvas == 0u ? scene_canvas() : reduced_canvas(), uint(gl_FragCoord.x), uint(gl_FragCoord.y), value);
    out_color = vec4(0.0);
  } else {
    out_color = vec4(value, 0.0);
  }
#endif
}
#endif
