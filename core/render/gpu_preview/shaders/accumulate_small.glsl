#version 460
// Draws the page's small triangles and all its splats without the raster pipeline: a software
// driver sets up and bins every triangle on one thread, while compute workgroups run on all of
// them. Each invocation takes one record, draws each of its interpolation steps over the pixels
// whose centres it covers, with the mesh and splat draws' light per fragment, and adds that light
// into an accumulation buffer of 32.32 fixed-point words that a resolve adds to the scene once
// the frame's rounds are drawn. The triangles larger than SMALL_SIDE pixels are listed for the
// mesh draw instead, which fills their many fragments on all threads: at the scene's resolution,
// or, with a reduced target, those that cover at least REDUCED_PIXELS of its pixels at both ends
// of their interval and sample no image are drawn there: by this pass too, into a reduced part
// of the accumulation, when they are small in its pixels. Their light is linear across them, so
// only their outlines lose detail, which on triangles that large are a small share of their
// light.
// zelvik-entry: main compute

#define ZELVIK_NO_DERIVATIVES
#include "draw_common.glsl"

layout(local_size_x = 64) in;

// The large triangles, for the mesh draw: its vertex count grows by a record's steps per entry.
layout(set = 0, binding = 9, std430) writeonly buffer Listed { uint listed[]; };
layout(set = 0, binding = 10, std430) readonly buffer SplatPage { vec4 splats[]; };
// Per pixel of the scene, row by row, three channels of two words each: the fraction (in units
// of 2^-32) and the whole part, two's complement across both words; then as many per pixel of
// the reduced target.
layout(set = 0, binding = 11, std430) buffer Accumulation { uint light[]; };
// The dispatch and what it covers: workgroups (x, y, z), then the triangle and splat records.
layout(set = 0, binding = 12, std430) readonly buffer Work { uint work[5]; };
layout(set = 0, binding = 13, std430) buffer TriangleArgs { uint triangle_args[4]; };
layout(set = 0, binding = 14, std430) writeonly buffer ReducedListed { uint reduced_listed[]; };
layout(set = 0, binding = 15, std430) buffer ReducedArgs { uint reduced_args[4]; };

const uint TRIANGLE_VECTORS = 26u;
const uint SPLAT_VECTORS = 14u;
const float MAX_SPLAT_GAIN = 2.0;
// The largest triangle drawn here, in pixels across its bounding box at either end of its
// interval (every step's box is at most as large). Beyond it the raster path's fixed cost per
// triangle is smaller than the pixels an invocation would walk on its own.
const float SMALL_SIDE = 12.0;
const float REDUCED_PIXELS = 16.0;
// Corners are snapped to 1/256 pixel, as rasterisers do, so that coverage is decided exactly in
// integers and two triangles that share an edge never both (or neither) take a pixel on it.
const float SUBPIXELS = 256.0;
const float FRACTION_UNITS = 4294967296.0;  // 2^32
const float LARGEST_FRACTION = 4294967040.0;  // the largest float below 2^32
const float LARGEST_LIGHT = 1073741824.0;  // 2^30: far above what a half-float scene holds

uvec2 target_pixels() { return uvec2(draw.target_size); }

// The reduced target's pixels, as the host sizes it.
uvec2 reduced_pixels() { return (target_pixels() + draw.reduced_factor - 1u) / max(draw.reduced_factor, 1u); }

// Where light is added: the scene's pixels from the accumulation's first word, then those of the
// reduced target, which the resolve samples between its pixels like the reduced draw's.
struct Canvas {
  uint first_word;
  ivec2 size;
};

Canvas scene_canvas() { return Canvas(0u, ivec2(target_pixels())); }
Canvas reduced_canvas() {
  const uvec2 scene = target_pixels();
  return Canvas(scene.x * scene.y * 6u, ivec2(reduced_pixels()));
}

// Where a sensor point lands in the scene's pixels, x to the right and y down, as the flipped
// viewport puts the draws' clip positions.
vec2 sensor_to_pixels(vec2 sensor_mm) {
  const vec2 clip = sensor_to_clip(sensor_mm, draw.offset_mm, draw.half_extent_mm);
  return vec2(clip.x + 1.0, 1.0 - clip.y) * 0.5 * draw.target_size;
}

// Adds one channel's light to its two words. The fraction's word carries into the whole part's;
// most light is below one and positive, so the second atomic runs only on a carry.
void add_light(uint word, float value) {
  if (!(abs(value) <= LARGEST_LIGHT)) return;  // nothing for a NaN or an infinity
  const float whole = floor(value);
  const uint fraction = uint(min((value - whole) * FRACTION_UNITS, LARGEST_FRACTION));
  if (fraction == 0u && whole == 0.0) return;
  const uint before = atomicAdd(light[word], fraction);
  const uint carry = before + fraction < before ? 1u : 0u;
  const uint high = uint(int(whole)) + carry;
  if (high != 0u) atomicAdd(light[word + 1u], high);
}

void add_pixel(Canvas canvas, uint x, uint y, vec3 value) {
  const uint word = canvas.first_word + (y * uint(canvas.size.x) + x) * 6u;
  add_light(word, value.x);
  add_light(word + 2u, value.y);
  add_light(word + 4u, value.z);
}

float cross2(vec2 a, vec2 b) { return a.x * b.y - a.y * b.x; }

// Whether a pixel centre exactly on edge (from, to) of a triangle traversed with positive area
// belongs to it: the two triangles on an edge traverse it in opposite directions, so exactly one
// of them takes it.
bool owns_edge(vec2 from, vec2 to) {
  const vec2 d = to - from;
  return d.y > 0.0 || (d.y == 0.0 && d.x < 0.0);
}

// The corner data of a triangle record that the fragments interpolate.
struct CornerData {
  vec3 xyz;
  vec2 iris_edge;
  float barrel_edge;
  vec4 iris;
  vec4 surface_uv;
};

// One interpolation step of a triangle: every pixel whose centre it covers gets the light the
// mesh draw's fragment shader gives it there.
void draw_triangle(Canvas canvas, vec2 p0, vec2 p1, vec2 p2, CornerData a, CornerData b, CornerData c, uint iris_count,
                   float strength) {
  const ivec2 size = canvas.size;
  const vec2 lo = min(min(p0, p1), p2);
  const vec2 hi = max(max(p0, p1), p2);
  // The pixels whose centres x + 0.5 lie within [lo, hi], on the canvas.
  const vec2 first_centre = clamp(ceil(lo - 0.5), vec2(0.0), vec2(size));
  const vec2 last_centre = clamp(floor(hi - 0.5), vec2(-1.0), vec2(size - 1));
  if (any(greaterThan(first_centre, last_centre))) return;
  const ivec2 first = ivec2(first_centre), last = ivec2(last_centre);
  // Corners relative to the first pixel: snapped, a small triangle's stay below 2^12 and the
  // edge functions below 2^24, where floats hold integers exactly (a triangle listed here only
  // because the lists were full is snapped to whole pixels instead).
  const float sub = max(hi.x - lo.x, hi.y - lo.y) <= SMALL_SIDE + 1.0 ? SUBPIXELS : 1.0;
  const vec2 origin = first_centre;
  const vec2 q0 = round((p0 - origin) * sub), q1 = round((p1 - origin) * sub), q2 = round((p2 - origin) * sub);
  const float area = cross2(q1 - q0, q2 - q0);
  if (area == 0.0) return;
  const float s = area > 0.0 ? 1.0 : -1.0;
  // The edges' ownership in the triangle's positive traversal.
  const bool own12 = s > 0.0 ? owns_edge(q1, q2) : owns_edge(q2, q1);
  const bool own20 = s > 0.0 ? owns_edge(q2, q0) : owns_edge(q0, q2);
  const bool own01 = s > 0.0 ? owns_edge(q0, q1) : owns_edge(q1, q0);
  const float inverse_area = 1.0 / abs(area);
  for (int y = first.y; y <= last.y; ++y) {
    for (int x = first.x; x <= last.x; ++x) {
      const vec2 centre = (vec2(x, y) - origin + 0.5) * sub;
      const float e12 = s * cross2(q2 - q1, centre - q1);
      const float e20 = s * cross2(q0 - q2, centre - q2);
      const float e01 = s * cross2(q1 - q0, centre - q0);
      if (!((e12 > 0.0 || (e12 == 0.0 && own12)) && (e20 > 0.0 || (e20 == 0.0 && own20)) &&
            (e01 > 0.0 || (e01 == 0.0 && own01)))) {
        continue;
      }
      const float w0 = e12 * inverse_area, w1 = e20 * inverse_area, w2 = e01 * inverse_area;
      const vec3 xyz = w0 * a.xyz + w1 * b.xyz + w2 * c.xyz;
      const vec2 iris_edge = w0 * a.iris_edge + w1 * b.iris_edge + w2 * c.iris_edge;
      const float barrel_edge = w0 * a.barrel_edge + w1 * b.barrel_edge + w2 * c.barrel_edge;
      vec4 crossings = vec4(0.0), surface_uv = vec4(0.0);
      if ((TEXTURE_FLAGS & 2u) != 0u) crossings = w0 * a.iris + w1 * b.iris + w2 * c.iris;
      if ((TEXTURE_FLAGS & 5u) != 0u) surface_uv = w0 * a.surface_uv + w1 * b.surface_uv + w2 * c.surface_uv;
      const float gain = surface_gain(surface_uv.xy, surface_uv.zw, barrel_edge, strength);
      add_pixel(canvas, uint(x), uint(y), xyz * (iris_gain(iris_edge, crossings, iris_count) * gain));
    }
  }
}

// Whether a triangle record samples a bound image, whose detail a reduced pixel would lose: the
// dirt map always, the iris image where its rays cross the iris, the barrel texture where one of
// its corners met a barrel (its edge distance is negative at a corner that did not).
bool reads_images(uint head) {
  if ((TEXTURE_FLAGS & 1u) != 0u) return true;
  if ((TEXTURE_FLAGS & 2u) != 0u && iris.present == 1u && floatBitsToUint(page[head + 12u].x) > 0u) return true;
  if ((TEXTURE_FLAGS & 4u) != 0u) {
    return max(max(page[head + 6u].w, page[head + 7u].w), page[head + 8u].w) >= 0.0;
  }
  return false;
}

bool finite2(vec2 v) { return all(lessThanEqual(abs(v), vec2(3.0e38))); }

float pixel_area(vec2 p[3]) { return 0.5 * abs((p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[2].x - p[0].x) * (p[1].y - p[0].y)); }

// Whether a large triangle goes to the reduced target: there is one, the triangle covers enough
// of its pixels at both ends and it samples no image.
bool reduced_triangle(uint head, vec2 e0[3], vec2 e1[3]) {
  const float f = float(draw.reduced_factor);
  return draw.reduced_factor > 1u && min(pixel_area(e0), pixel_area(e1)) >= REDUCED_PIXELS * f * f &&
         !reads_images(head);
}

// Lists each step of a large triangle for the mesh draw at the scene's or at the reduced
// resolution; an entry holds the record (below 2^24, as the pages are) and the step (below 256)
// in its top byte. When a list is full the triangle is drawn here after all (its entries are
// then out of the draw's reach, which drops them).
bool list_steps(bool reduced, uint record, uint steps) {
  uint first;
  if (reduced) {
    first = atomicAdd(reduced_args[0], 3u * steps) / 3u;
  } else {
    first = atomicAdd(triangle_args[0], 3u * steps) / 3u;
  }
  if (first + steps > draw.listed_capacity) return false;
  for (uint step = 0u; step < steps; ++step) {
    if (reduced) {
      reduced_listed[first + step] = record | (step << 24u);
    } else {
      listed[first + step] = record | (step << 24u);
    }
  }
  return true;
}

void triangle_record(uint record) {
  const uint head = record * TRIANGLE_VECTORS;
  vec2 e0[3], e1[3];
  vec2 lo = vec2(3.0e38), hi = vec2(-3.0e38);
  bool finite = true;
  for (uint k = 0u; k < 3u; ++k) {
    const vec4 pos = page[head + k];
    e0[k] = sensor_to_pixels(pos.xy);
    e1[k] = sensor_to_pixels(pos.zw);
    finite = finite && finite2(e0[k]) && finite2(e1[k]);
    lo = min(lo, min(e0[k], e1[k]));
    hi = max(hi, max(e0[k], e1[k]));
  }
  if (!finite) return;
  const float side0 = max(max(max(e0[0].x, e0[1].x), e0[2].x) - min(min(e0[0].x, e0[1].x), e0[2].x),
                          max(max(e0[0].y, e0[1].y), e0[2].y) - min(min(e0[0].y, e0[1].y), e0[2].y));
  const float side1 = max(max(max(e1[0].x, e1[1].x), e1[2].x) - min(min(e1[0].x, e1[1].x), e1[2].x),
                          max(max(e1[0].y, e1[1].y), e1[2].y) - min(min(e1[0].y, e1[1].y), e1[2].y));
  // Every step lies within the box of both ends: a record wholly off the scene draws nothing.
  if (any(greaterThan(lo, draw.target_size)) || any(lessThan(hi, vec2(0.0)))) return;
  const uint steps = min(max(floatBitsToUint(page[head + 3u].w), 1u), max(draw.interpolation_steps, 1u));
  Canvas canvas = scene_canvas();
  if (max(side0, side1) > SMALL_SIDE) {
    if (reduced_triangle(head, e0, e1)) {
      // Small in the reduced target's pixels, it is drawn here into them.
      const vec2 scale = vec2(reduced_pixels()) / draw.target_size;
      if (max(side0, side1) * max(scale.x, scale.y) <= SMALL_SIDE) {
        canvas = reduced_canvas();
        for (uint k = 0u; k < 3u; ++k) {
          e0[k] *= scale;
          e1[k] *= scale;
        }
      } else if (list_steps(true, record, steps)) {
        return;
      }
    } else if (list_steps(false, record, steps)) {
      return;
    }
  }
  const vec4 terms0 = page[head + 16u];  // iris edge terms, barrel fade, selected
  const float n = float(steps);
  const float gain = record_gain(floatBitsToUint(terms0.w)) / n;
  const vec4 scalars = page[head + 12u];  // iris crossing count, barrel texture strength
  const uint iris_count = floatBitsToUint(scalars.x);
  vec3 c0[3], c1[3];
  CornerData corners[3];
  for (uint k = 0u; k < 3u; ++k) {
    const vec4 colour0 = page[head + 3u + k];
    const vec4 colour1 = page[head + 6u + k];
    const vec4 terms = page[head + 16u + k];
    c0[k] = colour0.xyz;
    c1[k] = colour1.xyz;
    corners[k].xyz = vec3(0.0);
    corners[k].iris_edge = terms.xy;
    corners[k].barrel_edge = barrel_fade_units(colour1.w, terms.z);
    corners[k].iris = (TEXTURE_FLAGS & 2u) != 0u ? page[head + 9u + k] : vec4(0.0);
    corners[k].surface_uv = (TEXTURE_FLAGS & 5u) != 0u ? page[head + 13u + k] : vec4(0.0);
  }
  for (uint step = 0u; step < steps; ++step) {
    const float t = (float(step) + 0.5) / n;
    for (uint k = 0u; k < 3u; ++k) corners[k].xyz = mix(c0[k], c1[k], t) * gain;
    draw_triangle(canvas, mix(e0[0], e1[0], t), mix(e0[1], e1[1], t), mix(e0[2], e1[2], t), corners[0], corners[1],
                  corners[2], iris_count, scalars.y);
  }
}

// A splat: per step a 2 x 2 pixel square of the splat draw's light.
void splat_record(uint record) {
  const uint base = record * SPLAT_VECTORS;
  const vec4 c0 = splats[base + 1u];  // with the record's steps
  const vec4 c1 = splats[base + 2u];  // with the barrel edge distance
  const vec4 pos = splats[base];
  const vec4 terms = splats[base + 3u];  // iris edge terms, barrel fade, selected
  const vec4 side = splats[base + 4u];  // half side, iris crossing count, barrel texture strength
  const vec2 e0 = sensor_to_pixels(pos.xy), e1 = sensor_to_pixels(pos.zw);
  if (!finite2(e0) || !finite2(e1)) return;
  const vec2 half_side = side.xy * 0.5 * draw.target_size;
  if (any(greaterThan(min(e0, e1) - half_side, draw.target_size)) || any(lessThan(max(e0, e1) + half_side, vec2(0.0)))) {
    return;
  }
  const uint steps = min(max(floatBitsToUint(c0.w), 1u), max(draw.interpolation_steps, 1u));
  const float n = float(steps);
  vec4 crossings = vec4(0.0), surface_uv = vec4(0.0);
  if ((TEXTURE_FLAGS & 2u) != 0u) crossings = splats[base + 5u];
  if ((TEXTURE_FLAGS & 5u) != 0u) surface_uv = splats[base + 6u];
  const float gain = record_gain(floatBitsToUint(terms.w)) *
                     iris_gain(terms.xy, crossings, floatBitsToUint(side.z)) *
                     surface_gain(surface_uv.xy, surface_uv.zw, barrel_fade_units(c1.w, terms.z), side.w);
  const vec4 area = splats[base + 7u];
  const float a0 = abs(area.x), a1 = abs(area.z);
  const ivec2 size = ivec2(target_pixels());
  for (uint step = 0u; step < steps; ++step) {
    const float t = (float(step) + 0.5) / n;
    // As the splat draw's vertices work it out (see there).
    vec3 value = mix(c0.xyz, c1.xyz, t);
    if (a0 > 0.0 && a1 > 0.0) {
      const float between = abs((1.0 - t) * (1.0 - t) * area.x + t * (1.0 - t) * area.y + t * t * area.z);
      value = min(mix(c0.xyz / a0, c1.xyz / a1, t) * between, MAX_SPLAT_GAIN * value);
    }
    value *= gain / n;
    // The pixels whose centres lie in [centre - half side, centre + half side).
    const vec2 centre = mix(e0, e1, t);
    const ivec2 first = max(ivec2(ceil(centre - half_side - 0.5)), ivec2(0));
    const ivec2 end = min(ivec2(ceil(centre + half_side - 0.5)), size);
    for (int y = first.y; y < end.y; ++y) {
      for (int x = first.x; x < end.x; ++x) add_pixel(scene_canvas(), uint(x), uint(y), value);
    }
  }
}

void main() {
  const uint index = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 64u + gl_LocalInvocationIndex;
  const uint triangles = work[3], splat_count = work[4];
  if (index < triangles) {
    triangle_record(index);
  } else if (index - triangles < splat_count) {
    splat_record(index - triangles);
  }
}
