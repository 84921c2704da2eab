#version 460
// Draws the page's small triangles and all its splats without the raster pipeline: a software
// driver sets up and bins every triangle on one thread, while compute workgroups run on all of
// them. A software driver also runs a workgroup as vectors of invocations in lock-step: every
// branch that any invocation of a vector takes is run for all of them, and each loop until the
// vector's slowest invocation is done. So the work is sorted first, and each kind drawn by an
// entry of its own:
//
// sort_main, an invocation per triangle record, culls the records wholly off the scene and decides
// where each is drawn. The triangles whose walk is longer than COMPUTE_SIDE's (walked_here) are
// listed for the mesh draw, which fills their many fragments on all threads: at the scene's
// resolution, or, with a reduced target, those that cover at least REDUCED_PIXELS of the scene's
// pixels and of its own at both ends of their interval and sample no image are drawn there (by
// main, into a reduced part of the accumulation, when they are small in its pixels). Their light is linear across them, so only their outlines lose detail,
// which on triangles that large are a small share of their light. The other triangles go to
// compact lists of work for main, one per class of the pixels they walk, so that the invocations
// of a vector walk about as many each and none idles beside a record that is drawn elsewhere.
//
// Triangles narrower than THIN_PIXELS (a ghost's rim squeezes its cells into such slivers) are
// drawn here too, up to THIN_REACH, by the part of them each pixel's square holds; they have the
// heaviest class of work to themselves.
//
// main, an invocation per entry of those lists, draws each of the record's interpolation steps
// over the pixels whose centres it covers, row by row over the span that the triangle's edges
// leave in the row, with the mesh draw's light per fragment, and adds that light into an
// accumulation buffer of 32.32 fixed-point words that a resolve adds to the scene once the
// frame's rounds are drawn. splat_main does the same for the splats, an invocation per splat.
// zelvik-entry: sort_main compute
// zelvik-entry: main compute
// zelvik-entry: splat_main compute

#define ZELVIK_NO_DERIVATIVES
#define ZELVIK_ACCUMULATION 1
#include "draw_common.glsl"
#include "spread_workgroups.glsl"

layout(local_size_x = 64) in;

// The large triangles' steps, for the mesh draw: its vertex count grows by a record's steps per
// entry. After the mesh draw's listed_capacity entries, the triangle_capacity entries of the
// compact list of the records drawn here, triangle_capacity entries per class of work, those of
// group 0 from its front, of group 1 from its back: the record in the low 24 bits, REDUCED_CANVAS
// for those drawn into the reduced part of the accumulation. With the draws split by the images
// they sample, group 1 holds the records that sample the iris image or the barrel texture, drawn
// by the build that has them (the others by a build without); else group 0 holds all.
layout(set = 0, binding = 9, std430) buffer Listed { uint listed[]; };
layout(set = 0, binding = 10, std430) readonly buffer SplatPage { vec4 splats[]; };
// The sort's workgroups (x, y, z) and the triangle and splat records, then (at the offsets below)
// the compact list's entries per group and class of work and per group, the drawing passes'
// workgroups (x, y, z) for each group, for both and for the splats, and the entries of both groups.
// Then, for profiles, the fragments the sort sent each way over the frame (the host clears them):
// to the mesh draw at the scene's resolution, to the reduced one (in its pixels) and to the
// accumulation (in its canvas's), two words each, low first.
layout(set = 0, binding = 12, std430) buffer Work { uint work[34]; };
const uint WORK_COUNTS = 5u;
const uint GROUP_TOTALS = 13u;
const uint GROUP_DISPATCH = 15u;
const uint BOTH_DISPATCH = 21u;
const uint BOTH_TOTAL = 27u;
const uint FRAGMENT_WORDS = 28u;
// The mesh draws of the large triangles at the scene's resolution: of those that sample no image
// beyond the dirt map (their steps listed from the list's front), then of the others (from its
// back), each with its vertex count; then the entries both lists took.
layout(set = 0, binding = 13, std430) buffer TriangleArgs { uint triangle_args[9]; };
layout(set = 0, binding = 14, std430) writeonly buffer ReducedListed { uint reduced_listed[]; };
// The reduced draw's indirect arguments, then the entries its list took.
layout(set = 0, binding = 15, std430) buffer ReducedArgs { uint reduced_args[5]; };

const uint TRIANGLE_VECTORS = 26u;
const uint SPLAT_VECTORS = 14u;
// The triangles drawn here walk at most the rows and pixels of half a square this many pixels
// across (walked_here). Beyond it the raster path's fixed cost per triangle (on one thread) is
// smaller than the pixels that one invocation would walk alone.
#define COMPUTE_SIDE draw.compute_side
// The classes of work of the records drawn here, by the iterations they take (their steps' rows and
// pixels, as the record's box estimates them): each class at most WORK_RATIO times the one before.
const uint WORK_CLASSES = 4u;
const uint THIN_CLASS = WORK_CLASSES - 1u;
const float LIGHTEST_WORK = 48.0;
const float WORK_RATIO = 2.5;
// The least area of a triangle drawn at the reduced resolution, in the scene's pixels and in the
// reduced target's. Smaller ones keep their light less well there: at 64 and 4, the 1920x1080 frame
// of the built-in preset (at a quarter of the resolution) keeps its light to 0.01 % and stays within
// 63 dB of 256 and 16, with a fourth of the fragments at the scene's resolution.
const vec2 REDUCED_PIXELS = vec2(64.0, 4.0);
const uint REDUCED_CANVAS = 0x80000000u;
// What a pixel of a thin triangle costs next to one of a triangle walked by pixel centres.
const float THIN_PIXEL_WORK = 4.0;
// In draw.accumulate_small: the mesh draw is built per set of images, so that the triangles that
// sample no image beyond the dirt map can be drawn apart.
const uint SPLIT_DRAWS = 2u;
// In draw.accumulate_small: the accumulation holds the reduced target's pixels (else the reduced
// draw takes every triangle drawn at the reduced resolution).
const uint REDUCED_IN_ACCUMULATION = 4u;
const uint RECORD_BITS = 0xFFFFFFu;
// Corners are snapped to 1/256 pixel, as rasterisers do, so that coverage is decided exactly in
// integers and two triangles that share an edge never both (or neither) take a pixel on it. The
// edge functions stay within 32 bits for triangles up to EXACT_SIDE pixels across; a larger one
// (drawn here only because the lists were full) is snapped to half pixels, and its corners are
// kept within HALF_PIXEL_REACH pixels of its box on the canvas.
const int SUBPIXELS = 256;
const float EXACT_SIDE = 96.0;
const float HALF_PIXEL_REACH = 6000.0;

// Where a sensor point lands in the scene's pixels, x to the right and y down, as the flipped
// viewport puts the draws' clip positions.
vec2 sensor_to_pixels(vec2 sensor_mm) {
  const vec2 clip = sensor_to_clip(sensor_mm, draw.offset_mm, draw.half_extent_mm);
  return vec2(clip.x + 1.0, 1.0 - clip.y) * 0.5 * draw.target_size;
}

int cross2(ivec2 a, ivec2 b) { return a.x * b.y - a.y * b.x; }

// Whether a pixel centre exactly on edge (from, to) of a triangle traversed with positive area
// belongs to it: the two triangles on an edge traverse it in opposite directions, so exactly one
// of them takes it.
bool owns_edge(ivec2 from, ivec2 to) {
  const ivec2 d = to - from;
  return d.y > 0 || (d.y == 0 && d.x < 0);
}

// The corner data of a triangle record that the fragments interpolate.
struct CornerData {
  vec3 xyz;
  vec2 iris_edge;
  float barrel_edge;
  vec4 iris;
  vec4 surface_uv;
};

// One edge of a triangle step, traversed with positive area: a centre c (in subpixels) is inside
// it where cross(d, c - from) >= least (0 on an edge the triangle owns, else 1). `across` is the
// reciprocal of its function's step per pixel to the right.
struct Edge {
  ivec2 from;
  ivec2 d;
  int least;
  float across;
};

Edge edge(ivec2 from, ivec2 to, bool positive, int sub) {
  const bool own = positive ? owns_edge(from, to) : owns_edge(to, from);
  const ivec2 d = positive ? to - from : from - to;
  return Edge(from, d, own ? 0 : 1, d.y == 0 ? 0.0 : 1.0 / float(-d.y * sub));
}

// The edge function at the first pixel of the row whose centre is at `centre_y` (subpixels from
// the first pixel's corner), and its step per pixel to the right.
ivec2 edge_row(Edge e, int centre_y, int half_sub, int sub) {
  return ivec2(e.d.x * (centre_y - e.from.y) - e.d.y * (half_sub - e.from.x), -e.d.y * sub);
}

// The pixels [lo, hi] (from the box's first) of a row that an edge may leave inside: a little
// wider than the float estimate, as far as its rounding could reach; the exact test decides.
vec2 edge_span(Edge e, ivec2 row, float last) {
  if (row.y == 0) return row.x >= e.least ? vec2(0.0, last) : vec2(1.0, 0.0);
  const float at = float(e.least - row.x) * e.across;
  const float slack = (abs(float(row.x)) + 2.0) * 1.2e-7 * abs(e.across) + abs(at) * 2.4e-7 + 1e-3;
  return row.y > 0 ? vec2(ceil(at - slack), last) : vec2(0.0, floor(at + slack));
}

// A row's span of a triangle step: its first and last pixels (from the box's first), and the
// edge functions at its first pixel with their steps per pixel to the right.
struct Span {
  int x;
  int to;
  ivec3 f;
  ivec3 step;
};

// The span of row `row` (from the box's first) that the edges leave.
Span triangle_span(Edge e0, Edge e1, Edge e2, int row, int sub, float last_x) {
  const int half_sub = sub / 2;
  const int centre_y = row * sub + half_sub;
  const ivec2 r0 = edge_row(e0, centre_y, half_sub, sub);
  const ivec2 r1 = edge_row(e1, centre_y, half_sub, sub);
  const ivec2 r2 = edge_row(e2, centre_y, half_sub, sub);
  const vec2 s0 = edge_span(e0, r0, last_x), s1 = edge_span(e1, r1, last_x), s2 = edge_span(e2, r2, last_x);
  const int from_x = int(clamp(max(max(s0.x, s1.x), s2.x), 0.0, last_x + 1.0));
  const int to_x = int(clamp(min(min(s0.y, s1.y), s2.y), -1.0, last_x));
  const ivec3 step = ivec3(r0.y, r1.y, r2.y);
  return Span(from_x, to_x, ivec3(r0.x, r1.x, r2.x) + from_x * step, step);
}

// One interpolation step of a triangle: every pixel whose centre it covers gets the light the
// mesh draw's fragment shader gives it there. The rows and their spans are walked as one loop, a
// row's span taken where the one before ends, so that an invocation's iterations are its pixels
// rather than its box, and the invocations of a vector, each on a triangle of its own shape, step
// through their pixels together instead of each row waiting for the vector's longest span.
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
  // Corners in subpixels from the first pixel's corner.
  const bool exact = max(hi.x - lo.x, hi.y - lo.y) <= EXACT_SIDE;
  const int sub = exact ? SUBPIXELS : 2;
  const float reach = exact ? EXACT_SIDE + 2.0 : HALF_PIXEL_REACH;
  const vec2 origin = first_centre;
  const ivec2 q0 = ivec2(round(clamp(p0 - origin, -reach, reach) * float(sub)));
  const ivec2 q1 = ivec2(round(clamp(p1 - origin, -reach, reach) * float(sub)));
  const ivec2 q2 = ivec2(round(clamp(p2 - origin, -reach, reach) * float(sub)));
  const int area = cross2(q1 - q0, q2 - q0);
  if (area == 0) return;
  const bool positive = area > 0;
  // The edges in the triangle's positive traversal: edge k faces corner k.
  const Edge e0 = edge(q1, q2, positive, sub), e1 = edge(q2, q0, positive, sub), e2 = edge(q0, q1, positive, sub);
  const float inverse_area = 1.0 / abs(float(area));
  const float last_x = float(last.x - first.x);
  int y = first.y;
  Span span = triangle_span(e0, e1, e2, y - first.y, sub, last_x);
  while (span.x > span.to && y < last.y) {
    ++y;
    span = triangle_span(e0, e1, e2, y - first.y, sub, last_x);
  }
  for (; y <= last.y && span.x <= span.to;) {
    const int x = span.x, row = y;
    const ivec3 f = span.f;
    span.x += 1;
    span.f += span.step;
    while (span.x > span.to && y < last.y) {
      ++y;
      span = triangle_span(e0, e1, e2, y - first.y, sub, last_x);
    }
    if (f.x >= e0.least && f.y >= e1.least && f.z >= e2.least) {
      const float w0 = float(f.x) * inverse_area, w1 = float(f.y) * inverse_area, w2 = float(f.z) * inverse_area;
      const vec3 xyz = w0 * a.xyz + w1 * b.xyz + w2 * c.xyz;
      const vec2 iris_edge = w0 * a.iris_edge + w1 * b.iris_edge + w2 * c.iris_edge;
      const float barrel_edge = w0 * a.barrel_edge + w1 * b.barrel_edge + w2 * c.barrel_edge;
      vec4 crossings = vec4(0.0), surface_uv = vec4(0.0);
      if ((TEXTURE_FLAGS & 2u) != 0u) crossings = w0 * a.iris + w1 * b.iris + w2 * c.iris;
      if ((TEXTURE_FLAGS & 5u) != 0u) surface_uv = w0 * a.surface_uv + w1 * b.surface_uv + w2 * c.surface_uv;
      const float gain = surface_gain(surface_uv.xy, surface_uv.zw, barrel_edge, strength);
      add_pixel(canvas, uint(first.x + x), uint(row), xyz * (iris_gain(iris_edge, crossings, iris_count) * gain));
    }
  }
}

// Whether a triangle record samples the iris image or the barrel texture: the iris image where its
// rays cross the iris, the barrel texture where one of its corners met a barrel (its edge distance
// is negative at a corner that did not). The others draw alike with a build that leaves both out
// (the software driver runs an image's sampling for every fragment of a build that has it).
bool reads_iris_or_barrel(uint head) {
  if ((TEXTURE_FLAGS & 2u) != 0u && iris.present == 1u && floatBitsToUint(page[head + 12u].x) > 0u) return true;
  if ((TEXTURE_FLAGS & 4u) != 0u) {
    return max(max(page[head + 6u].w, page[head + 7u].w), page[head + 8u].w) >= 0.0;
  }
  return false;
}

// Whether a triangle record samples a bound image, whose detail a reduced pixel would lose: the
// dirt map always, and the iris image and the barrel texture where it meets them.
bool reads_images(uint head) { return (TEXTURE_FLAGS & 1u) != 0u || reads_iris_or_barrel(head); }

bool finite2(vec2 v) { return all(lessThanEqual(abs(v), vec2(3.0e38))); }

float pixel_area(vec2 p[3]) { return 0.5 * abs((p[1].x - p[0].x) * (p[2].y - p[0].y) - (p[2].x - p[0].x) * (p[1].y - p[0].y)); }

vec2 box_size(vec2 p[3]) { return max(max(p[0], p[1]), p[2]) - min(min(p[0], p[1]), p[2]); }

// The light a pixel takes of a triangle narrower than THIN_PIXELS (twice its area over its longest
// side): such slivers, which a ghost's rim squeezes its cells into, hold far more light per area
// than their neighbours, and a walk by pixel centres gives each pixel all or none of it, a dotted
// line along the rim. So each pixel takes the light of the part of the triangle inside its
// square: that part's area times the light per area at its centroid (square_part.glsl).
const float THIN_PIXELS = 2.0;
// A thin triangle is drawn here whatever its area, up to this many pixels across (its walk is its
// rows and the few pixels each one crosses); a longer one goes to the mesh draw.
const float THIN_REACH = 40.0;
// The most rows of pixels whose squares a step of such a triangle crosses: every step lies within
// the box of its interval's two ends.
const int THIN_ROWS = int(THIN_REACH) + 2;

float pixel_width(vec2 p[3]) {
  const float longest = max(max(length(p[1] - p[0]), length(p[2] - p[1])), length(p[0] - p[2]));
  return longest > 0.0 ? 2.0 * pixel_area(p) / longest : 0.0;
}

// The part of the segment a + t d, t in [lo, hi], where dot(n, p) + k >= 0 (> 0 with `open`).
void clip_segment(vec2 a, vec2 d, vec2 n, float k, bool open, inout vec2 span) {
  const float at = dot(n, a) + k, rate = dot(n, d);
  if (rate > 0.0) {
    span.x = max(span.x, -at / rate);
  } else if (rate < 0.0) {
    span.y = min(span.y, -at / rate);
  } else if (open ? at <= 0.0 : at < 0.0) {
    span.y = -1.0;
  }
}

#include "../../shaders/square_part.glsl"

// The columns [x, y] of the pixels whose squares row `y` of the triangle's strip may cross: the
// reach of its edges within the strip.
ivec2 strip_columns(vec2 p0, vec2 p1, vec2 p2, float y, int width) {
  const vec2 p[3] = vec2[3](p0, p1, p2);
  float lo = 3.0e38, hi = -3.0e38;
  for (uint k = 0u; k < 3u; ++k) {
    const vec2 a = p[k], d = p[(k + 1u) % 3u] - p[k];
    vec2 span = vec2(0.0, 1.0);
    clip_segment(a, d, vec2(0.0, 1.0), -y, false, span);
    clip_segment(a, d, vec2(0.0, -1.0), y + 1.0, false, span);
    if (span.x <= span.y) {
      const float x0 = a.x + span.x * d.x, x1 = a.x + span.y * d.x;
      lo = min(lo, min(x0, x1));
      hi = max(hi, max(x0, x1));
    }
  }
  if (lo > hi) return ivec2(1, 0);
  return ivec2(max(int(floor(lo)), 0), min(int(floor(hi)), width - 1));
}

// The rows [x, y] of the pixels whose squares a triangle within box [lo, hi] may cross.
ivec2 covered_rows(vec2 lo, vec2 hi, int height) { return ivec2(max(int(floor(lo.y)), 0), min(int(floor(hi.y)), height - 1)); }

// A walk over the pixels whose squares a triangle may cross (corners q relative to `origin`, its
// box's first pixel), row by row over each row's columns, as one loop: a row's columns are taken
// where the one before ends, so that the invocations of a vector, each on a triangle of its own
// shape, step through their pixels together instead of each row waiting for the vector's widest.
// The pixel at (x, y), on the canvas in y and from `origin` in x, until y passes the last row
// or x the last column.
struct SquareWalk {
  ivec2 rows;
  int y;
  ivec2 columns;
  int x;
};

// Moves to the first column of the next row that has any, or past the last row's columns.
void next_square_row(inout SquareWalk walk, vec2 q0, vec2 q1, vec2 q2, vec2 origin, int width) {
  while (walk.x > walk.columns.y && walk.y < walk.rows.y) {
    ++walk.y;
    walk.columns = strip_columns(q0, q1, q2, float(walk.y) - origin.y, width - int(origin.x));
    walk.x = max(walk.columns.x, -int(origin.x));
  }
}

SquareWalk square_walk(vec2 q0, vec2 q1, vec2 q2, vec2 origin, ivec2 rows, int width) {
  SquareWalk walk;
  walk.rows = rows;
  walk.y = rows.x;
  walk.columns = strip_columns(q0, q1, q2, float(rows.x) - origin.y, width - int(origin.x));
  walk.x = max(walk.columns.x, -int(origin.x));
  next_square_row(walk, q0, q1, q2, origin, width);
  return walk;
}

void next_square(inout SquareWalk walk, vec2 q0, vec2 q1, vec2 q2, vec2 origin, int width) {
  ++walk.x;
  next_square_row(walk, q0, q1, q2, origin, width);
}

// One interpolation step of a thin triangle: each pixel gets the light of the part inside its
// square, at the fragment shader's light per area at that part's centroid.
void draw_thin_triangle(Canvas canvas, vec2 p0, vec2 p1, vec2 p2, CornerData a, CornerData b, CornerData c,
                        uint iris_count, float strength) {
  const vec2 lo = min(min(p0, p1), p2), hi = max(max(p0, p1), p2);
  if (any(greaterThan(lo, vec2(canvas.size))) || any(lessThan(hi, vec2(0.0)))) return;
  // Corners relative to the box's first pixel, in the positive traversal.
  const vec2 origin = floor(lo);
  vec2 q0 = p0 - origin, q1 = p1 - origin, q2 = p2 - origin;
  const float twice_area = (q1.x - q0.x) * (q2.y - q0.y) - (q2.x - q0.x) * (q1.y - q0.y);
  if (twice_area == 0.0) return;
  if (twice_area < 0.0) {
    const vec2 swap = q1;
    q1 = q2;
    q2 = swap;
    const CornerData other = b;
    b = c;
    c = other;
  }
  const float inverse_area = 1.0 / abs(twice_area);
  const Sliver sl = sliver(q0, q1, q2);
  // Each row's columns, worked out once: in the walk below some invocation of the vector moves to
  // its next row at nearly every pixel.
  const ivec2 rows = covered_rows(lo, hi, canvas.size.y);
  ivec2 spans[THIN_ROWS];
  const int count = clamp(rows.y - rows.x + 1, 0, THIN_ROWS);
  for (int k = 0; k < count; ++k) {
    const ivec2 columns = strip_columns(q0, q1, q2, float(rows.x + k) - origin.y, canvas.size.x - int(origin.x));
    spans[k] = ivec2(max(columns.x, -int(origin.x)), columns.y);
  }
  int k = 0;
  ivec2 span = count > 0 ? spans[0] : ivec2(1, 0);
  int x = span.x;
  while (x > span.y && k + 1 < count) {
    span = spans[++k];
    x = span.x;
  }
  while (x <= span.y) {
    const int px = x, py = rows.x + k;
    ++x;
    while (x > span.y && k + 1 < count) {
      span = spans[++k];
      x = span.x;
    }
    const vec2 corner = vec2(float(px), float(py) - origin.y);
    const vec3 part = square_part(sl, corner);
    if (part.x <= 0.0) continue;
    // The centroid's barycentric weights, kept inside the triangle.
    const vec2 m = part.yz + corner;
    vec3 w = vec3((q2.x - q1.x) * (m.y - q1.y) - (m.x - q1.x) * (q2.y - q1.y),
                  (q0.x - q2.x) * (m.y - q2.y) - (m.x - q2.x) * (q0.y - q2.y), 0.0) * inverse_area;
    w.xy = clamp(w.xy, 0.0, 1.0);
    w.z = max(1.0 - w.x - w.y, 0.0);
    w /= w.x + w.y + w.z;
    const vec3 xyz = w.x * a.xyz + w.y * b.xyz + w.z * c.xyz;
    const vec2 iris_edge = w.x * a.iris_edge + w.y * b.iris_edge + w.z * c.iris_edge;
    const float barrel_edge = w.x * a.barrel_edge + w.y * b.barrel_edge + w.z * c.barrel_edge;
    vec4 crossings = vec4(0.0), surface_uv = vec4(0.0);
    if ((TEXTURE_FLAGS & 2u) != 0u) crossings = w.x * a.iris + w.y * b.iris + w.z * c.iris;
    if ((TEXTURE_FLAGS & 5u) != 0u) surface_uv = w.x * a.surface_uv + w.y * b.surface_uv + w.z * c.surface_uv;
    const float gain = surface_gain(surface_uv.xy, surface_uv.zw, barrel_edge, strength);
    add_pixel(canvas, uint(int(origin.x) + px), uint(py),
              xyz * (part.x * iris_gain(iris_edge, crossings, iris_count) * gain));
  }
}


// A splat's light at one step: spread by the part of its triangle (corners p) inside each pixel's
// square where the triangle is longer than a pixel, else over the four pixels nearest its centre,
// each by how much a pixel's square there overlaps the pixel's (as a texture's linear filter
// reads them): neither leaves a regular pattern where splats line a rim.
void draw_splat_step(vec2 p[3], vec2 centre, vec3 value) {
  const Canvas canvas = scene_canvas();
  const vec2 lo = min(min(p[0], p[1]), p[2]), hi = max(max(p[0], p[1]), p[2]);
  const float longest = max(max(length(p[1] - p[0]), length(p[2] - p[1])), length(p[0] - p[2]));
  const float area = pixel_area(p);
  if (longest > 1.0 && area > 1e-4 && finite2(lo) && finite2(hi)) {
    if (any(greaterThan(lo, vec2(canvas.size))) || any(lessThan(hi, vec2(0.0)))) return;
    const vec2 origin = floor(lo);
    vec2 q0 = p[0] - origin, q1 = p[1] - origin, q2 = p[2] - origin;
    if ((q1.x - q0.x) * (q2.y - q0.y) - (q2.x - q0.x) * (q1.y - q0.y) < 0.0) {
      const vec2 swap = q1;
      q1 = q2;
      q2 = swap;
    }
    const vec3 per_area = value / area;
    const Sliver sl = sliver(q0, q1, q2);
    SquareWalk walk = square_walk(q0, q1, q2, origin, covered_rows(lo, hi, canvas.size.y), canvas.size.x);
    while (walk.y <= walk.rows.y && walk.x <= walk.columns.y) {
      const ivec2 at = ivec2(walk.x, walk.y);
      next_square(walk, q0, q1, q2, origin, canvas.size.x);
      const float part = square_part(sl, vec2(float(at.x), float(at.y) - origin.y)).x;
      if (part > 0.0) add_pixel(canvas, uint(int(origin.x) + at.x), uint(at.y), per_area * part);
    }
    return;
  }
  const vec2 q = centre - 0.5;
  const ivec2 first = ivec2(floor(q));
  const vec2 f = q - floor(q);
  for (int k = 0; k < 4; ++k) {
    const ivec2 at = first + ivec2(k & 1, k >> 1);
    const float w = ((k & 1) != 0 ? f.x : 1.0 - f.x) * ((k & 2) != 0 ? f.y : 1.0 - f.y);
    if (all(greaterThanEqual(at, ivec2(0))) && all(lessThan(at, canvas.size)) && w > 0.0) {
      add_pixel(canvas, uint(at.x), uint(at.y), value * w);
    }
  }
}

uint record_steps(uint head) {
  return min(max(floatBitsToUint(page[head + 3u].w), 1u), max(draw.interpolation_steps, 1u));
}

// The record's corners at the two ends of its interval, in the scene's pixels; false for a record
// that is not finite or lies wholly off the scene (every step lies within the box of both ends).
bool record_corners(uint head, out vec2 e0[3], out vec2 e1[3]) {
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
  return finite && !any(greaterThan(lo, draw.target_size)) && !any(lessThan(hi, vec2(0.0)));
}

// Whether a large triangle goes to the reduced target: there is one, the triangle covers enough
// of its pixels at both ends and it samples no image.
bool reduced_triangle(uint head, vec2 e0[3], vec2 e1[3]) {
  const float f = draw.reduced_scale;
  const float least = max(REDUCED_PIXELS.x, REDUCED_PIXELS.y * f * f);
  return draw.reduced_factor > 1u && min(pixel_area(e0), pixel_area(e1)) >= least &&
         !reads_images(head);
}

// Lists each step of a large triangle for the mesh draw at the scene's or at the reduced
// resolution; an entry holds the record (below 2^24, as the pages are) and the step (below 256)
// in its top byte. At the scene's resolution, with the draws split by the images they sample
// (SPLIT_DRAWS), a triangle that samples the iris image or the barrel texture is listed from the
// back. When a list is full the triangle is drawn here after all.
// Each list's entries are taken apart from its draws' vertex counts, which grow only by the
// ranges written whole: a triangle that does not fit leaves its range's entries below the
// capacity unwritten, and a count that took them would draw what they held before. Once one
// range does not fit, none taken after it does, so the written ranges are the list's first
// entries.
bool list_steps(bool reduced, uint record, uint head, uint steps) {
  if (reduced) {
    const uint first = atomicAdd(reduced_args[4], steps);
    if (first + steps > draw.listed_capacity) return false;
    for (uint step = 0u; step < steps; ++step) reduced_listed[first + step] = record | (step << 24u);
    atomicAdd(reduced_args[0], 3u * steps);
    return true;
  }
  if (atomicAdd(triangle_args[8], steps) + steps > draw.listed_capacity) return false;
  const bool back = (draw.accumulate_small & SPLIT_DRAWS) != 0u && reads_iris_or_barrel(head);
  const uint first = atomicAdd(triangle_args[back ? 4u : 0u], 3u * steps) / 3u;
  for (uint step = 0u; step < steps; ++step) {
    listed[back ? draw.listed_capacity - 1u - (first + step) : first + step] = record | (step << 24u);
  }
  return true;
}

// Where the compact list of a class of work begins.
uint class_list(uint work_class) { return draw.listed_capacity + work_class * draw.triangle_capacity; }

#ifdef ZELVIK_ENTRY_sort_main
// The list a record of this much work goes to: its group's class of work, as an index among the
// WORK_CLASSES of each group.
// The thin triangles drawn by area have the heaviest class to themselves, so that the invocations
// of a vector all walk the same kind of triangle.
uint work_key(uint group, float iterations, bool thin) {
  uint work_class = 0u;
  float most = LIGHTEST_WORK;
  for (uint k = 1u; k < THIN_CLASS; ++k) {
    if (iterations > most) work_class = k;
    most *= WORK_RATIO;
  }
  return group * WORK_CLASSES + (thin ? THIN_CLASS : work_class);
}

// Whether a triangle record with this box and area (in the pixels of its canvas, the larger of
// its interval's two ends; every step's box is at most as large) is drawn here: an invocation
// walks each row of a step and the pixels it covers, so a thin triangle with a large box is drawn
// here too, as long as its corners snap exactly. The raster path fills such triangles slowly.
bool walked_here(vec2 box, float area) {
  return max(box.x, box.y) <= EXACT_SIDE && box.y + 1.0 + area <= COMPUTE_SIDE + 1.0 + 0.5 * COMPUTE_SIDE * COMPUTE_SIDE;
}

// Sorts a record; returns the fragments it sent each way (mesh draw, reduced mesh draw,
// accumulation): its steps times the mean of its two ends' areas, in the pixels it is drawn in.
// A record drawn here gets its list (`key`, NO_WORK for none) and the entry to put there.
const uint NO_WORK = 0xFFFFFFFFu;
vec3 sort_record(uint record, out uint key, out uint entry) {
  key = NO_WORK;
  entry = record;
  const uint head = record * TRIANGLE_VECTORS;
  vec2 e0[3], e1[3];
  if (!record_corners(head, e0, e1)) return vec3(0.0);
  const uint steps = record_steps(head);
  vec2 box = max(box_size(e0), box_size(e1));
  const float area = max(pixel_area(e0), pixel_area(e1));
  const float fragments = float(steps) * 0.5 * (pixel_area(e0) + pixel_area(e1));
  float walked = fragments;
  // A triangle thin at either end is drawn here by the part of it each pixel's square holds.
  const bool thin = min(pixel_width(e0), pixel_width(e1)) < THIN_PIXELS && max(box.x, box.y) <= THIN_REACH;
  if (thin) {
    // Its walk: each row, and about two pixels more than its rows cross of it, each a few times
    // a pixel centre's work.
    const uint group = (draw.accumulate_small & SPLIT_DRAWS) != 0u && reads_iris_or_barrel(head) ? 1u : 0u;
    key = work_key(group, float(steps) * (box.y + 1.0 + THIN_PIXEL_WORK * (box.x + box.y + 2.0)), true);
    return vec3(0.0, 0.0, walked);
  }
  if (!walked_here(box, area) && reduced_triangle(head, e0, e1)) {
    const vec2 scale = vec2(reduced_pixels()) / draw.target_size;
    const vec2 reduced_box = box * scale;
    walked = fragments * scale.x * scale.y;
    if (walked_here(reduced_box, area * scale.x * scale.y) && (draw.accumulate_small & REDUCED_IN_ACCUMULATION) != 0u) {
      // Small in the reduced target's pixels, it is drawn here into them.
      entry |= REDUCED_CANVAS;
      box = reduced_box;
    } else if (list_steps(true, record, head, steps)) {
      return vec3(0.0, walked, 0.0);
    }
  } else if (!walked_here(box, area) && list_steps(false, record, head, steps)) {
    return vec3(fragments, 0.0, 0.0);
  }
  // A step walks about half its box's pixels and each of its rows once.
  const uint group = (draw.accumulate_small & SPLIT_DRAWS) != 0u && reads_iris_or_barrel(head) ? 1u : 0u;
  key = work_key(group, float(steps) * (box.y + 1.0) * (0.5 * box.x + 2.0), false);
  return vec3(0.0, 0.0, walked);
}

// The workgroup's entries per list and its fragments, gathered in shared memory first, so that
// each of the counters that all workgroups share takes one atomic per workgroup (the threads of
// the software driver would otherwise pass their cache line to each other at every record).
shared uint group_entries[2u * WORK_CLASSES];
shared uint group_first[2u * WORK_CLASSES];
shared uint group_fragments[3];

void main() {
  const uint index = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * 64u + gl_LocalInvocationIndex;
  const uint lane = gl_LocalInvocationIndex;
  if (lane < 2u * WORK_CLASSES) group_entries[lane] = 0u;
  if (lane < 3u) group_fragments[lane] = 0u;
  barrier();
  uint key = NO_WORK, entry = 0u;
  const vec3 fragments = index < work[3] ? sort_record(index, key, entry) : vec3(0.0);
  const uint place = key != NO_WORK ? atomicAdd(group_entries[key], 1u) : 0u;
  // A record counts at most 2^25 fragments (a 4K frame's whole scene four times over), so that
  // the workgroup's sums stay below 2^31.
  for (uint k = 0u; k < 3u; ++k) {
    const uint n = uint(min(fragments[k], 33554432.0));
    if (n != 0u) atomicAdd(group_fragments[k], n);
  }
  barrier();
  // Each list's room, then each group's and both groups' totals, which size the drawing passes.
  if (lane < 2u * WORK_CLASSES && group_entries[lane] != 0u) {
    group_first[lane] = atomicAdd(work[WORK_COUNTS + lane], group_entries[lane]);
  }
  if (lane < 3u) {
    uint n = 0u;
    for (uint k = 0u; k < 2u * WORK_CLASSES; ++k) n += lane == 2u || k / WORK_CLASSES == lane ? group_entries[k] : 0u;
    if (n != 0u) {
      const uint total = lane < 2u ? GROUP_TOTALS + lane : BOTH_TOTAL;
      const uint dispatch = lane < 2u ? GROUP_DISPATCH + 3u * lane : BOTH_DISPATCH;
      atomicMax(work[dispatch], (atomicAdd(work[total], n) + n + 63u) / 64u);
    }
    const uint f = group_fragments[lane];
    const uint word = FRAGMENT_WORDS + 2u * lane;
    if (f != 0u) {
      const uint before = atomicAdd(work[word], f);
      if (before + f < before) atomicAdd(work[word + 1u], 1u);
    }
  }
  barrier();
  if (key != NO_WORK) {
    const uint at = group_first[key] + place;
    const uint work_class = key % WORK_CLASSES;
    listed[class_list(work_class) + (key < WORK_CLASSES ? at : draw.triangle_capacity - 1u - at)] = entry;
  }
}
#endif

#ifdef ZELVIK_ENTRY_main
void triangle_record(uint entry, bool thin) {
  const uint record = entry & RECORD_BITS;
  const uint head = record * TRIANGLE_VECTORS;
  vec2 e0[3], e1[3];
  record_corners(head, e0, e1);
  const uint steps = record_steps(head);
  Canvas canvas = scene_canvas();
  if ((entry & REDUCED_CANVAS) != 0u) {
    canvas = reduced_canvas();
    const vec2 scale = vec2(reduced_pixels()) / draw.target_size;
    for (uint k = 0u; k < 3u; ++k) {
      e0[k] *= scale;
      e1[k] *= scale;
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
    vec2 p[3] = vec2[3](mix(e0[0], e1[0], t), mix(e0[1], e1[1], t), mix(e0[2], e1[2], t));
    if (thin) {
      draw_thin_triangle(canvas, p[0], p[1], p[2], corners[0], corners[1], corners[2], iris_count, scalars.y);
    } else {
      draw_triangle(canvas, p[0], p[1], p[2], corners[0], corners[1], corners[2], iris_count, scalars.y);
    }
  }
}

// The group a build draws: a build for a set of images with the iris image or the barrel texture
// draws group 1, one without them group 0, the general build both.
#ifdef ZELVIK_TEXTURE_FLAGS
const uint FIRST_GROUP = (TEXTURE_FLAGS & 6u) != 0u ? 1u : 0u;
const uint LAST_GROUP = FIRST_GROUP;
#else
const uint FIRST_GROUP = 0u;
const uint LAST_GROUP = 1u;
#endif

// The entries of each group, and within it of each class of work after those of the heavier ones,
// taken by the workgroups in the spread order (spread_workgroup), so that each of the driver's
// threads gets about as much of every class.
void main() {
  uint index = spread_workgroup() * 64u + gl_LocalInvocationIndex;
  uint group = FIRST_GROUP;
  if (LAST_GROUP != FIRST_GROUP && index >= work[GROUP_TOTALS + group]) {
    index -= work[GROUP_TOTALS + group];
    group = LAST_GROUP;
  }
  if (index >= work[GROUP_TOTALS + group]) return;
  uint work_class = WORK_CLASSES - 1u;
  for (uint k = WORK_CLASSES - 1u; k > 0u; --k) {
    const uint count = work[WORK_COUNTS + group * WORK_CLASSES + k];
    if (work_class == k && index >= count) {
      index -= count;
      work_class = k - 1u;
    }
  }
  triangle_record(listed[class_list(work_class) + (group == 0u ? index : draw.triangle_capacity - 1u - index)],
                  work_class == THIN_CLASS);
}
#endif

#ifdef ZELVIK_ENTRY_splat_main
// A splat: per step its light, spread as draw_splat_step does. The splats have an entry of
// their own: code that the software driver runs for every vector, whichever of its branches the
// vector's invocations take, and that spills more registers the larger it is.
void splat_record(uint record) {
  const uint base = record * SPLAT_VECTORS;
  const vec4 c0 = splats[base + 1u];  // with the record's steps
  const vec4 c1 = splats[base + 2u];  // with the barrel edge distance
  const vec4 pos = splats[base];
  const vec4 terms = splats[base + 3u];  // iris edge terms, barrel fade, selected
  const vec4 side = splats[base + 4u];  // reach, iris crossing count, barrel texture strength
  const vec2 e0 = sensor_to_pixels(pos.xy), e1 = sensor_to_pixels(pos.zw);
  if (!finite2(e0) || !finite2(e1)) return;
  const uint steps = min(max(floatBitsToUint(c0.w), 1u), max(draw.interpolation_steps, 1u));
  const float n = float(steps);
  vec4 crossings = vec4(0.0), surface_uv = vec4(0.0);
  if ((TEXTURE_FLAGS & 2u) != 0u) crossings = splats[base + 5u];
  if ((TEXTURE_FLAGS & 5u) != 0u) surface_uv = splats[base + 6u];
  const float gain = record_gain(floatBitsToUint(terms.w)) *
                     iris_gain(terms.xy, crossings, floatBitsToUint(side.z)) *
                     surface_gain(surface_uv.xy, surface_uv.zw, barrel_fade_units(c1.w, terms.z), side.w);
  const vec4 area = splats[base + 7u];
  // Its triangle's corners at both ends of the interval.
  const vec4 corners0 = splats[base + 8u], corners1 = splats[base + 9u], corners2 = splats[base + 10u];
  const vec2 t0[3] = vec2[3](sensor_to_pixels(corners0.xy), sensor_to_pixels(corners0.zw), sensor_to_pixels(corners1.xy));
  const vec2 t1[3] = vec2[3](sensor_to_pixels(corners1.zw), sensor_to_pixels(corners2.xy), sensor_to_pixels(corners2.zw));
  for (uint step = 0u; step < steps; ++step) {
    const float t = (float(step) + 0.5) / n;
    vec3 value = splat_light(c0.xyz, c1.xyz, area, t);
    value *= gain / n;
    const vec2 p[3] = vec2[3](mix(t0[0], t1[0], t), mix(t0[1], t1[1], t), mix(t0[2], t1[2], t));
    draw_splat_step(p, mix(e0, e1, t), value);
  }
}

void main() {
  const uint index = spread_workgroup() * 64u + gl_LocalInvocationIndex;
  if (index < work[4]) splat_record(index);
}
#endif
