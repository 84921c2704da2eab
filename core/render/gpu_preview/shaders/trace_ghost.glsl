#version 460
// Traces ghost paths on the GPU with the same optics as the CPU tracer: rays from the light
// through sample points of the first surface, across the path's reflections and refractions, to
// the sensor. The scout marks which cells of a coarse sample grid reach the sensor; the trace
// turns every fine-grid triangle whose neighbourhood the scout found lit into a triangle record
// (or a splat when it covers less than a pixel) for the two wavelengths of its interval.
// zelvik-entry: scout_main compute
// zelvik-entry: tile_list_main compute
// zelvik-entry: trace_args_main compute
// zelvik-entry: fallback_args_main compute
// zelvik-entry: main compute
// zelvik-entry: rays_main compute

layout(local_size_x = 64) in;

layout(set = 0, binding = 0, std140) uniform TraceParams {
  layout(offset = 0) vec3 light_position;
  layout(offset = 12) float offset_x_mm;  // the sensor window's offset, with the next
  layout(offset = 16) float param_a;
  layout(offset = 20) float threshold;
  layout(offset = 24) float intensity_scale;
  layout(offset = 28) float offset_y_mm;
  layout(offset = 32) vec2 half_extent_mm;
  layout(offset = 40) vec2 target_size;
  layout(offset = 56) float merge_pixels;
  layout(offset = 60) float merge_light;
  layout(offset = 64) uint surface_count;
  layout(offset = 68) uint batch_ghosts;
  layout(offset = 72) uvec2 capacity;
  layout(offset = 80) uint wavelength_count;
  layout(offset = 84) uint trace_mode;
  layout(offset = 88) uint adaptive;
  layout(offset = 92) uint sample_count;
  layout(offset = 96) uint samples_per_interval;
  layout(offset = 100) uint first_sample;
  layout(offset = 104) uint grid;
  layout(offset = 108) uint sub_grid;
  layout(offset = 112) uint interval_count;
  layout(offset = 116) uint first_interval;
  layout(offset = 120) uint edge_rays;
  layout(offset = 124) uint subdivision_limit;
} params_block;

struct Params {
  vec3 light_position;
  vec2 offset_mm;
  float param_a;
  float threshold;
  float intensity_scale;
  vec2 half_extent_mm;
  vec2 target_size;
  float merge_pixels;
  float merge_light;
  uint surface_count;
  uint batch_ghosts;
  uvec2 capacity;
  uint wavelength_count;
  uint trace_mode;
  uint adaptive;
  uint sample_count;
  uint samples_per_interval;
  uint first_sample;
  uint grid;
  uint sub_grid;
  uint interval_count;
  uint first_interval;
  uint edge_rays;
  uint subdivision_limit;
};

// The software driver compiles a new variant of a shader for every dispatch whose uniform
// values decide a branch or a loop, which costs far more than the trace of a chunk. Every entry
// point reads the parameters once through a zero the compiler cannot see (the dispatches are one
// workgroup deep), so that no branch depends on uniform values alone.
Params params;

void read_params() {
  const uint z = gl_NumWorkGroups.z - 1u;
  params.light_position = uintBitsToFloat(floatBitsToUint(params_block.light_position) ^ uvec3(z));
  params.offset_mm = uintBitsToFloat(floatBitsToUint(vec2(params_block.offset_x_mm, params_block.offset_y_mm)) ^ uvec2(z));
  params.param_a = uintBitsToFloat(floatBitsToUint(params_block.param_a) ^ z);
  params.threshold = uintBitsToFloat(floatBitsToUint(params_block.threshold) ^ z);
  params.intensity_scale = uintBitsToFloat(floatBitsToUint(params_block.intensity_scale) ^ z);
  params.half_extent_mm = uintBitsToFloat(floatBitsToUint(params_block.half_extent_mm) ^ uvec2(z));
  params.target_size = uintBitsToFloat(floatBitsToUint(params_block.target_size) ^ uvec2(z));
  params.merge_pixels = uintBitsToFloat(floatBitsToUint(params_block.merge_pixels) ^ z);
  params.merge_light = uintBitsToFloat(floatBitsToUint(params_block.merge_light) ^ z);
  params.surface_count = params_block.surface_count ^ z;
  params.batch_ghosts = params_block.batch_ghosts ^ z;
  params.capacity = params_block.capacity ^ uvec2(z);
  params.wavelength_count = params_block.wavelength_count ^ z;
  params.trace_mode = params_block.trace_mode ^ z;
  params.adaptive = params_block.adaptive ^ z;
  params.sample_count = params_block.sample_count ^ z;
  params.samples_per_interval = params_block.samples_per_interval ^ z;
  params.first_sample = params_block.first_sample ^ z;
  params.grid = params_block.grid ^ z;
  params.sub_grid = params_block.sub_grid ^ z;
  params.interval_count = params_block.interval_count ^ z;
  params.first_interval = params_block.first_interval ^ z;
  params.edge_rays = params_block.edge_rays ^ z;
  params.subdivision_limit = params_block.subdivision_limit ^ z;
}


struct Surface {
  uvec4 head;  // kind, octaves
  vec4 p0;
  vec4 p1;
  vec4 p2;
  vec4 p3;
};
struct GhostParams {
  uvec4 head;  // first event, event count, path id, selected
  vec4 intensity;
  vec4 barrel;
  vec4 color_matrix[3];
};

// The per-frame optics are uniform blocks: the software driver reads a storage buffer one
// invocation at a time, a uniform block for all invocations at once.
const uint MAX_SURFACES = 512u;
layout(set = 0, binding = 1, std140) uniform Surfaces { Surface surfaces[MAX_SURFACES]; };
// Per path event of the batch, all that a step of the trace reads of it, in two vectors: an
// index the driver cannot prove the same for all invocations makes it gather each component an
// invocation at a time. First the event's kind (bits 0-3), its surface's kind (4-7, 15 for
// none), the surface's index (8-17) and the medium slot after it (18-31), then as float bits the
// surface's aperture radius squared, the coating thickness (nm) and the coating index.
layout(set = 0, binding = 2, std140) uniform TraceEvents { uvec4 trace_events[4096]; };
// Then the surface's place: vertex and radius of curvature (spheres, cylinders), centre and
// aperture radius (flats), centre and plane z (irises), plane z in z (the sensor).
layout(set = 0, binding = 11, std140) uniform TraceShapes { vec4 trace_shapes[4096]; };
// Per medium slot and wavelength (fastest) the refractive index, four to an entry.
layout(set = 0, binding = 10, std140) uniform RefractiveIndices { vec4 refractive_indices[4096]; };
// Per wavelength: nm, then its CIE XYZ weights.
const uint MAX_WAVELENGTHS = 4096u;
layout(set = 0, binding = 3, std140) uniform Wavelengths { vec4 wavelengths[MAX_WAVELENGTHS]; };
// The pages are written four floats at a time: the software driver stores a vector of an
// invocation in one go, but walks the invocations once per store.
layout(set = 0, binding = 4, std430) buffer TrianglePage { vec4 triangles[]; };
layout(set = 0, binding = 5, std430) buffer AdaptiveTiles { uint tiles[]; };
layout(set = 0, binding = 6, std430) buffer SplatPage { vec4 splats[]; };
layout(set = 0, binding = 7, std430) readonly buffer Ghosts { GhostParams ghosts[]; };
// The same binding read on past the batch's ghosts: per ghost and wavelength interval the
// factors of its two ends' light (the light between two samples is not the mean of theirs when
// the ghost's coatings reflect much more at one of them).
const uint GHOST_PARAMS_VEC2S = 12u;
layout(set = 0, binding = 7, std430) readonly buffer GhostBands { vec2 ghost_band_factors[]; };
// Counters: triangle and splat records of the chunk, the frame's traced rays (for profiles;
// it wraps past 2^32), the batch's longest walk in tiles (from the tile list, for the host), the
// trace's indirect workgroup counts and its worker total, the samples the trace covers and the
// next round's, whether the walk is done, then each ghost's first worker.
layout(set = 0, binding = 8, std430) buffer Counters { uint counters[]; };
// The iris record: each record corner carries its iris edge terms for the draws.
#define IRIS_SETTINGS_BINDING 9
#include "../../shaders/iris_settings.glsl"
#include "../../shaders/iris_edge.glsl"
#include "../../shaders/sensor_to_clip.glsl"
#include "spread_workgroups.glsl"
const uint TRACED_RAYS_WORD = 2u;
const uint WALK_TILES_WORD = 3u;
const uint ARGS_WORD = 4u;
const uint WORKERS_WORD = 7u;
const uint RANGE_FIRST_WORD = 8u;
const uint RANGE_COUNT_WORD = 9u;
const uint NEXT_FIRST_WORD = 10u;
const uint NEXT_COUNT_WORD = 11u;
const uint WALK_DONE_WORD = 12u;
const uint FIRST_WORKER_WORD = 13u;

const uint KIND_SPHERICAL = 0u;
const uint KIND_CYLINDRICAL = 1u;
const uint KIND_FLAT = 2u;
const uint KIND_IRIS = 3u;
const uint KIND_SENSOR = 4u;
const uint KIND_BARREL = 5u;

// The surface kinds this build traces besides spheres, irises and the sensor: a bit each for
// cylinders, flats and barrels (the plain build, all of them). The software driver runs both
// sides of every branch its invocations disagree on, which it cannot know they never do, so a
// frame traces with the build of the kinds its paths hold.
#ifndef ZELVIK_TRACE_KINDS
#define ZELVIK_TRACE_KINDS 7
#endif
const bool TRACE_CYLINDERS = (ZELVIK_TRACE_KINDS & 1) != 0;
const bool TRACE_FLATS = (ZELVIK_TRACE_KINDS & 2) != 0;
const bool TRACE_BARRELS = (ZELVIK_TRACE_KINDS & 4) != 0;
const uint EVENT_REFLECT = 0u;
const uint EVENT_REFRACT = 1u;
const float AIR_INDEX = 1.000277;
const float EPS = 1.1920929e-7;
const float DEG = 0.017453292;
const uint TRIANGLE_FLOATS = 104u;
const uint SPLAT_FLOATS = 56u;

struct Hit {
  bool hit;
  vec2 coords;
  vec3 position;
  vec3 normal;
};

struct RayResult {
  bool reached;
  vec2 sensor;
  float intensity;
  uint iris_count;
  vec4 iris;  // first two iris crossings
  vec3 barrel;  // first barrel hit: texture u, v and distance to the nearer end; z < 0 for none
};

float refractive_index(uint medium, uint wavelength) {
  const uint i = medium * params.wavelength_count + wavelength;
  return refractive_indices[i / 4u][i % 4u];
}

vec3 facing(vec3 n, vec3 d) { return dot(n, d) > 0.0 ? -n : n; }

bool within_aperture(vec3 p, float ox, float oy, float a_sq) {
  const float dx = p.x - ox;
  const float dy = p.y - oy;
  return dx * dx + dy * dy <= a_sq;
}

vec2 aperture_coords(vec3 p, float ox, float oy, float a) {
  const float scale = 2.0 * (a > EPS ? a : EPS);
  return vec2((p.x - ox) / scale + 0.5, (p.y - oy) / scale + 0.5);
}

bool passes_cap(float oz, float dz, float t, float zs, float radius, float sag) {
  const float depth = oz + t * dz - zs;
  return radius > 0.0 ? depth <= sag : depth >= -sag;
}

// The trace's optics are written with as few branches as they allow: the software driver runs
// both sides of every branch anyway, and each one costs it masks and merged values besides. A
// miss is a flag; what a missed test computes is never read.

// The smaller acceptable root, or -1e30 when neither is.
float pick_root(float t0, float t1, float oz, float dz, float zs, float radius, float sag) {
  const bool ok0 = t0 >= -0.01 && passes_cap(oz, dz, t0, zs, radius, sag);
  const bool ok1 = t1 >= -0.01 && passes_cap(oz, dz, t1, zs, radius, sag);
  return ok0 && ok1 ? min(t0, t1) : ok0 ? t0 : ok1 ? t1 : -1e30;
}

// Roots of qa t² + qb t + qc without cancellation between -qb and the discriminant's root, in
// order; false when there are none (both 0 when q is).
bool solve_quadratic(float qa, float qb, float qc, out float t0, out float t1) {
  const float disc = qb * qb - 4.0 * qa * qc;
  const float root = sqrt(disc);
  const float q = -0.5 * (qb + (qb >= 0.0 ? root : -root));
  const float a = q == 0.0 ? 0.0 : q / qa;
  const float b = q == 0.0 ? 0.0 : qc / q;
  const bool swap = b < a;
  t0 = swap ? b : a;
  t1 = swap ? a : b;
  return disc >= 0.0;
}

Hit miss() { return Hit(false, vec2(0.0), vec3(0.0), vec3(0.0)); }

// The hit's aperture coordinates are left out: only barrels use them.
Hit intersect_curved(vec4 shape, float a_sq, float theta_deg, vec3 o, vec3 d, bool cylinder) {
  const float r = shape.w;
  const vec3 vertex = shape.xyz;
  const vec3 centre = vec3(shape.x, shape.y, shape.z + r);
  // Measured from the vertex, which keeps the digits near the surface.
  vec3 v = o - vertex;
  vec3 dd = d;
  vec3 axis = vec3(0.0);
  if (cylinder) {
    const float theta = theta_deg * DEG;
    axis = vec3(sin(theta), cos(theta), 0.0);
    dd = d - dot(d, axis) * axis;
    v = v - dot(v, axis) * axis;
  }
  const float qa = dot(dd, dd);
  const float qb = 2.0 * (dot(v, dd) - r * dd.z);
  const float qc = dot(v, v) - 2.0 * r * v.z;
  float t0, t1;
  const bool roots = solve_quadratic(qa, qb, qc, t0, t1);
  const float sag = abs(r) - sqrt(cylinder ? max(r * r - a_sq, 0.0) : r * r - a_sq);
  const float t = pick_root(t0, t1, o.z, d.z, shape.z, r, sag);
  const vec3 p = o + t * d;
  bool hit = roots && t != -1e30 && within_aperture(p, shape.x, shape.y, a_sq);
  vec3 n;
  if (cylinder) {
    const vec3 radial = (p - centre) - dot(p - centre, axis) * axis;
    const float radial_sq = dot(radial, radial);
    hit = hit && !(abs(qa) < 1e-6) && !(radial_sq <= 1e-12);
    n = radial * (1.0 / sqrt(radial_sq));
  } else {
    n = (p - centre) * (1.0 / length(p - centre));
  }
  return Hit(hit, vec2(0.0), p, facing(n, d));
}

Hit intersect_flat(vec4 shape, float a_sq, vec3 o, vec3 d) {
  const vec3 n = vec3(0.0, 0.0, d.z > 0.0 ? -1.0 : 1.0);
  const float t = (shape.z - o.z) / d.z;
  const vec3 p = o + t * d;
  return Hit(!(abs(dot(d, n)) < 1e-6) && !(t < 0.0) && within_aperture(p, shape.x, shape.y, a_sq), vec2(0.0), p, n);
}

Hit intersect_barrel(Surface s, vec3 o, vec3 d) {
  const float qa = d.x * d.x + d.y * d.y;
  if (qa < 1e-5) return miss();
  const float px = o.x - s.p0.x;
  const float py = o.y - s.p0.y;
  const float r = s.p0.w;
  const float qb = 2.0 * (px * d.x + py * d.y);
  const float qc = px * px + py * py - r * r;
  const float disc = qb * qb - 4.0 * qa * qc;
  if (disc < -1e-5) return miss();
  const float root = sqrt(max(disc, 0.0));
  const float t0 = (-qb - root) / (2.0 * qa);
  const float t1 = (-qb + root) / (2.0 * qa);
  float t;
  if (t0 > 1e-5) {
    t = t0;
  } else if (t1 > 1e-5) {
    t = t1;
  } else {
    return miss();
  }
  const vec3 p = o + t * d;
  const float back = s.p0.z - s.p1.y;
  if (!(p.z >= back - 1e-5 && p.z <= s.p0.z + s.p1.x + 1e-5)) return miss();
  const float rx = p.x - s.p0.x;
  const float ry = p.y - s.p0.y;
  const float r_sq = rx * rx + ry * ry;
  if (r_sq <= 1e-12) return miss();
  const float r_len = sqrt(r_sq);
  const float ux = rx / r_len;
  const float uy = ry / r_len;
  if (!(d.x * ux + d.y * uy > 0.0)) return miss();
  return Hit(true, vec2(0.1 * (r * atan(ry, rx)), 0.1 * (p.z - back)), p, vec3(-ux, -uy, -0.0));
}

uint hash_mix(uint h) {
  h ^= h >> 15;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

float noise_corner(int cx, int cy, uint seed, float dx, float dy) {
  const float c = 0.70710677;
  const uint h = hash_mix(seed ^ (uint(cx) * 0x27D4EB2Du) ^ (uint(cy) * 0x165667B1u));
  // Gradient h & 7 of (1, 0), (-1, 0), (0, 1), (0, -1), (c, c), (-c, c), (c, -c), (-c, -c),
  // chosen without a table (a table indexed at run time lands in slow private memory).
  const uint i = h & 7u;
  vec2 g;
  if (i < 4u) {
    g = i < 2u ? vec2(i == 0u ? 1.0 : -1.0, 0.0) : vec2(0.0, i == 2u ? 1.0 : -1.0);
  } else {
    g = vec2((i & 1u) == 0u ? c : -c, i < 6u ? c : -c);
  }
  return g.x * dx + g.y * dy;
}

float fade(float t) { return t * t * t * (t * (6.0 * t - 15.0) + 10.0); }

int floor_to_int(float v) {
  if (isnan(v)) return 0;
  const float f = floor(v);
  if (f <= -2147483648.0) return -2147483647 - 1;
  if (f >= 2147483648.0) return 2147483647;
  return int(f);
}

float gradient_noise(float x, float y, uint seed) {
  const int i = floor_to_int(x);
  const int j = floor_to_int(y);
  const float f = x - float(i);
  const float g = y - float(j);
  const int i1 = int(uint(i) + 1u);
  const int j1 = int(uint(j) + 1u);
  const float n00 = noise_corner(i, j, seed, f, g);
  const float n10 = noise_corner(i1, j, seed, f - 1.0, g);
  const float n01 = noise_corner(i, j1, seed, f, g - 1.0);
  const float n11 = noise_corner(i1, j1, seed, f - 1.0, g - 1.0);
  const float qf = fade(f);
  const float a = n00 + qf * (n10 - n00);
  const float b = n01 + qf * (n11 - n01);
  return a + fade(g) * (b - a);
}

float fractal_noise(float u, float v, float su, float sv, uint octaves, uint seed) {
  float sum = 0.0;
  float amplitude_sum = 0.0;
  float frequency = 1.0;
  float amplitude = 1.0;
  for (uint k = 0u; k < octaves; ++k) {
    sum += amplitude * gradient_noise(u * su * frequency, v * sv * frequency, seed + k * 0x9E3779B9u);
    amplitude_sum += amplitude;
    frequency *= 2.0;
    amplitude *= 0.5;
  }
  return sum / amplitude_sum;
}

// The reflected and transmitted fractions at a surface, uncoated (thickness below 1 nm) or with
// a single-layer coating of index nc, from cos of the incidence angle, sin² and cos of the
// refracted ray's angle in the second medium (which the step works out once for its refraction
// too; cos_t is only read below total internal reflection) and 1 / the wavelength in nm.
// Both are built from two amplitude ratios (a - b) / (a + b): uncoated, those of the s and p
// polarisations; coated, those of the film's two faces, whose transmission amplitudes are 1 plus
// them. The software driver works out both kinds at every event, so they share the divisions.
vec2 fresnel_terms(float cos_i, float n1, float n2, float nc, float thickness_nm, float inv_wavelength_nm,
                   float sin2_t, float cos_t) {
  const bool coated = thickness_nm >= 1.0;
  const float r1c = n1 / nc;
  const float sin2_c = (1.0 - cos_i * cos_i) * (r1c * r1c);
  const float cos_c = sqrt(1.0 - sin2_c);
  // n1 sin i = nc sin c = n2 sin 2: past the film the angle is the uncoated one.
  const float a = n1 * cos_i;
  const float b = coated ? nc * cos_c : n2 * cos_t;
  const float c = coated ? nc * cos_c : n2 * cos_i;
  const float d = coated ? n2 * cos_t : n1 * cos_t;
  const float u = (a - b) / (a + b);
  const float w = (c - d) / (c + d);
  const float plain = (u * u + w * w) / 2.0;
  const bool plain_total = sin2_t >= 1.0 || abs(a + b) < 1e-6 || abs(c + d) < 1e-6;
  const float phi = 12.566371 * nc * thickness_nm * cos_c * inv_wavelength_nm;
  const float cross = 2.0 * u * w * cos(phi);
  const float den = 1.0 + u * u * w * w + cross;
  const float r = clamp((u * u + w * w + cross) / den, 0.0, 1.0);
  const float t = clamp((1.0 + u) * (1.0 + u) * ((1.0 + w) * (1.0 + w)) * d / (den * a), 0.0, 1.0 - r);
  const bool coated_total =
      sin2_c >= 1.0 || sin2_t >= 1.0 || abs(cos_i) < 1e-6 || abs(cos_c) < 1e-6 || abs(cos_t) < 1e-6;
  return coated ? (coated_total ? vec2(1.0, 0.0) : abs(den) < 1e-6 ? vec2(0.0, 1.0) : vec2(r, t))
                : (plain_total ? vec2(1.0, 0.0) : vec2(plain, 1.0 - plain));
}

// The point of the first surface for a sample (u, v) of the unit square; false beyond a curve.
bool first_surface_point(float u, float v, out vec3 point) {
  point = vec3(0.0);
  const Surface s = surfaces[0];
  const float a = s.p1.x;
  const float r = s.p0.w;
  const float sg = r >= 0.0 ? 1.0 : -1.0;
  if (s.head.x == KIND_SPHERICAL) {
    const float x = a * u;
    const float y = a * v;
    const float rest = r * r - x * x - y * y;
    if (rest < 0.0) return false;
    point = vec3(s.p0.x + x, s.p0.y + y, s.p0.z + r - sg * sqrt(rest));
    return true;
  }
  if (!TRACE_CYLINDERS && !TRACE_FLATS) return false;
  const float disc_u = sqrt(max(1.0 - v * v / 2.0, 0.0));
  const float disc_v = sqrt(max(1.0 - u * u / 2.0, 0.0));
  if (TRACE_CYLINDERS && s.head.x == KIND_CYLINDRICAL) {
    const float x = u * disc_u * a;
    const float y = v * disc_v * a;
    const float rest = r * r - x * x;
    if (rest < 0.0) return false;
    const float sag = r - sg * sqrt(rest);
    const float theta = s.p1.y * DEG;
    const float c = cos(theta);
    const float sn = sin(theta);
    point = vec3(s.p0.x + x * c + y * sn, s.p0.y - x * sn + y * c, s.p0.z + sag);
    return true;
  }
  if (TRACE_FLATS && s.head.x == KIND_FLAT) {
    point = vec3(s.p0.x + r * u * disc_u, s.p0.y + r * v * disc_v, s.p0.z);
    return true;
  }
  return false;
}

// Without `weighed` (the scout's question: does the ray reach the sensor at all?) the Fresnel
// and barrel terms are skipped and only total internal reflection darkens the ray.
RayResult trace_ray(vec2 uv, uint wavelength, uint first_event, uint event_count, bool weighed) {
  const float inv_wavelength_nm = 1.0 / wavelengths[wavelength].x;
  RayResult result = RayResult(false, vec2(0.0), 0.0, 0u, vec4(0.0), vec3(0.0, 0.0, -1.0));
  vec3 origin;
  if (params.surface_count == 0u || !first_surface_point(uv.x, uv.y, origin)) return result;
  vec3 direction = normalize(origin - params.light_position);
  float intensity = 1.0;
  float medium_index = AIR_INDEX;
  // Every event works out the step both at a surface and at a plane, then keeps the one of its
  // kind; a ray that ends keeps the intensity its result reports (none past total internal
  // reflection) and leaves the loop.
  bool live = true;
  for (uint k = 0u; live && k < event_count; ++k) {
    const uvec4 event = trace_events[first_event + k];
    const vec4 shape = trace_shapes[first_event + k];
    const uint index = (event.x >> 8u) & 0x3FFu;
    const bool refract = (event.x & 0xFu) == EVENT_REFRACT;
    const uint kind = (event.x >> 4u) & 0xFu;

    // A lens face.
    const bool face = kind == KIND_SPHERICAL || (TRACE_CYLINDERS && kind == KIND_CYLINDRICAL) ||
                      (TRACE_FLATS && kind == KIND_FLAT);
    const float a_sq = uintBitsToFloat(event.y);
    const Hit hit = TRACE_FLATS && kind == KIND_FLAT
                        ? intersect_flat(shape, a_sq, origin, direction)
                        : intersect_curved(shape, a_sq, TRACE_CYLINDERS ? surfaces[index].p1.y : 0.0, origin,
                                           direction, TRACE_CYLINDERS && kind == KIND_CYLINDRICAL);
    const float n1 = medium_index;
    const float n2 = refractive_index(event.x >> 18u, wavelength);
    const float dn = dot(direction, hit.normal);
    const float cos_i = clamp(-dn, -1.0, 1.0);
    // The refracted ray's angle, for both the refraction and the Fresnel terms.
    const float eta = n1 / n2;
    const float sin2_t = (1.0 - cos_i * cos_i) * (eta * eta);
    const float cos_t = sqrt(1.0 - sin2_t);
    const vec2 terms = weighed ? fresnel_terms(cos_i, n1, n2, uintBitsToFloat(event.w), uintBitsToFloat(event.z),
                                               inv_wavelength_nm, sin2_t, cos_t)
                               : vec2(1.0);
    // The new direction is along × direction + across × normal either way, normalised once.
    const float along = refract ? eta : 1.0;
    const float across = refract ? eta * -dn - cos_t : -(2.0 * dn);
    const bool blocked = refract && sin2_t > 1.0;
    vec3 next_origin = hit.position;
    vec3 next_direction = normalize(along * direction + across * hit.normal);
    float next_intensity = blocked ? 0.0 : intensity * (refract ? terms.y : terms.x);
    bool on = face && hit.hit && !blocked;

    // An iris or the sensor: a plane at z.
    const float dz = direction.z;
    const float t = (shape.z - origin.z) / dz;
    const vec3 p = origin + t * direction;
    const bool across_plane = !(abs(dz) < 1e-6 || t < 0.0);
    const bool iris = kind == KIND_IRIS && across_plane;
    const vec2 rel = vec2(p.x - shape.x, p.y - shape.y);
    result.iris.xy = iris && result.iris_count == 0u ? rel : result.iris.xy;
    result.iris.zw = iris && result.iris_count == 1u ? rel : result.iris.zw;
    result.iris_count += iris ? 1u : 0u;
    const bool sensor = kind == KIND_SENSOR && across_plane;
    result.reached = sensor;
    result.sensor = sensor ? p.xy : result.sensor;
    // A sensor the ray does not cross lets it pass unchanged.
    on = on || iris || (kind == KIND_SENSOR && !across_plane);

    if (TRACE_BARRELS && kind == KIND_BARREL) {
      const Surface s = surfaces[index];
      const Hit hit = intersect_barrel(s, origin, direction);
      vec3 normal = hit.normal;
      if (weighed && s.p2.w != 0.0 && s.head.y != 0u) {
        const float first = fractal_noise(hit.coords.x, hit.coords.y, s.p1.z, s.p1.w, s.head.y, 0x5EEDBA11u);
        const float second = fractal_noise(hit.coords.x, hit.coords.y, s.p1.w, s.p1.z, s.head.y, 0xA11E5EEDu);
        normal.z = normal.z + s.p2.w * (first + second);
        normal = normalize(normal);
      }
      next_origin = hit.position;
      if (hit.hit && result.barrel.z < 0.0) {
        const float front = abs(s.p0.z + s.p1.x - hit.position.z);
        const float back = abs(hit.position.z - (s.p0.z - s.p1.y));
        result.barrel = vec3(hit.coords * s.p3.xy, isnan(back) ? front : min(front, back));
      }
      const float c = min(1.0, abs(max(-1.0, -dot(direction, normal))));
      const float r0 = clamp(s.p2.x, 0.0, 1.0);
      const float f = clamp(s.p2.y, 0.0, 1.0);
      const float grazing = 1.0 - c;
      const float g2 = grazing * grazing;
      const float reflectance = clamp(r0 + f * (1.0 - r0) * (g2 * g2 * grazing), 0.0, 1.0);
      const float kept = clamp(1.0 - s.p2.z, 0.0, 1.0);
      next_direction = normalize(direction - (2.0 * dot(direction, normal)) * normal);
      next_intensity = weighed ? intensity * reflectance * kept : intensity;
      on = hit.hit;
    }

    const bool moved = on && (kind <= KIND_FLAT || (TRACE_BARRELS && kind == KIND_BARREL));
    origin = moved ? next_origin : origin;
    direction = moved ? next_direction : direction;
    medium_index = moved && refract && kind <= KIND_FLAT ? n2 : medium_index;
    intensity = moved || (blocked && face && hit.hit) ? next_intensity : intensity;
    live = on && intensity != 0.0;
  }
  result.intensity = intensity;
  return result;
}

uint invocation_index() {
  return gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
}

bool lit(RayResult r) { return r.reached && r.intensity > params.threshold; }

// The scout's verdict. Each ghost has g² words of adaptive tiles: a bit per tile of the coarse
// grid that is to be traced (each lit cell and its eight neighbours, so that triangles at the
// edge of a lit region are kept), then a count, then the list of the ghost's units that hold
// such tiles. A unit is a square of UNIT x UNIT tiles, the work of one trace workgroup; the list
// gives, in raster order, each unit's index and the number of flagged tiles up to and including
// it, so that the trace's samples walk the flagged tiles only, unit by unit. Without a list
// (no scout, or a grid too small to hold one) every unit is walked whole, in raster order.
const uint UNIT = 8u;

uint flag_words(uint g) { return (g * g + 31u) / 32u; }
uint units_across(uint g) { return (g + UNIT - 1u) / UNIT; }

// Room for list entries (two words each) in a ghost's tile words; 0 when not even the count fits.
uint list_capacity(uint g) {
  const uint used = flag_words(g) + 1u;
  return g * g > used ? (g * g - used) / 2u : 0u;
}

bool tile_flagged(uint ghost, uint g, uint tile) {
  return (tiles[ghost * g * g + tile / 32u] & (1u << (tile % 32u))) != 0u;
}

#ifdef ZELVIK_ENTRY_scout_main
void main() {
  read_params();
  const uint id = invocation_index();
  if (id >= params.sample_count) return;
  const uint per_sample = max(params.sub_grid, 1u);
  const uint g = max(params.grid, 1u);
  // The lit region drifts little and steadily with the wavelength, so the spectrum's two ends,
  // widened by a tile all round, stand for the wavelengths between them. They take the first
  // two runs of invocations; the dispatch launches no more than those.
  const uint run = params.batch_ghosts * g * g * per_sample;
  if (run == 0u) return;
  const uint end = id / run;
  if (end > 1u || (end == 1u && params.wavelength_count < 2u)) return;
  const uint w = end == 0u ? 0u : params.wavelength_count - 1u;
  const uint rest = id % run;
  const uint k = rest % per_sample;
  const uint cell_of_batch = rest / per_sample;
  const uint ghost = cell_of_batch / (g * g);
  const uint cell = cell_of_batch % (g * g);
  // Samples of a cell spread along its diagonal.
  const float f = (float(k) + 0.5) / float(per_sample);
  const vec2 uv = (vec2(cell % g, cell / g) + vec2(f)) / float(g) * 2.0 - 1.0;
  const GhostParams gp = ghosts[ghost];
  if (!lit(trace_ray(uv, w, gp.head.x, gp.head.y, false))) return;
  const uint region = ghost * g * g;
  const int cx = int(cell % g), cy = int(cell / g);
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int tx = cx + dx, ty = cy + dy;
      if (tx < 0 || ty < 0 || tx >= int(g) || ty >= int(g)) continue;
      const uint tile = uint(ty) * g + uint(tx);
      atomicOr(tiles[region + tile / 32u], 1u << (tile % 32u));
    }
  }
}
#endif

#ifdef ZELVIK_ENTRY_tile_list_main
// One workgroup per ghost, after the scout: lists the units with flagged tiles. Each invocation
// counts a run of units, the runs' totals are summed in order, then each writes its entries.
shared uint run_units[64];
shared uint run_tiles[64];
shared bool list_fits;

uint unit_flagged_tiles(uint ghost, uint g, uint unit) {
  const uint across = units_across(g);
  const uint x0 = (unit % across) * UNIT, y0 = (unit / across) * UNIT;
  uint n = 0u;
  for (uint y = y0; y < min(y0 + UNIT, g); ++y) {
    for (uint x = x0; x < min(x0 + UNIT, g); ++x) n += tile_flagged(ghost, g, y * g + x) ? 1u : 0u;
  }
  return n;
}

void main() {
  read_params();
  const uint ghost = gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x;
  const uint g = max(params.grid, 1u);
  const uint capacity = list_capacity(g);
  if (ghost >= params.batch_ghosts) return;
  const uint lane = gl_LocalInvocationIndex;
  // A ghost without a list walks its grid whole.
  if (capacity == 0u) {
    if (lane == 0u) atomicMax(counters[WALK_TILES_WORD], g * g);
    return;
  }
  const uint units = units_across(g) * units_across(g);
  const uint per_lane = (units + 63u) / 64u;
  const uint first = min(lane * per_lane, units), last = min(first + per_lane, units);
  uint listed = 0u, flagged = 0u;
  for (uint u = first; u < last; ++u) {
    const uint n = unit_flagged_tiles(ghost, g, u);
    listed += n != 0u ? 1u : 0u;
    flagged += n;
  }
  run_units[lane] = listed;
  run_tiles[lane] = flagged;
  barrier();
  if (lane == 0u) {
    uint u = 0u, t = 0u;
    for (uint k = 0u; k < 64u; ++k) {
      const uint du = run_units[k], dt = run_tiles[k];
      run_units[k] = u;
      run_tiles[k] = t;
      u += du;
      t += dt;
    }
    list_fits = u <= capacity;
    tiles[ghost * g * g + flag_words(g)] = list_fits ? u : 0xFFFFFFFFu;
    // The host plans the batch's rounds from its longest walk.
    atomicMax(counters[WALK_TILES_WORD], list_fits ? t : g * g);
  }
  barrier();
  if (!list_fits) return;
  const uint base = ghost * g * g + flag_words(g) + 1u;
  uint slot = run_units[lane], tiles_so_far = run_tiles[lane];
  for (uint u = first; u < last; ++u) {
    const uint n = unit_flagged_tiles(ghost, g, u);
    if (n == 0u) continue;
    tiles_so_far += n;
    tiles[base + 2u * slot] = u;
    tiles[base + 2u * slot + 1u] = tiles_so_far;
    ++slot;
  }
}
#endif

#ifdef ZELVIK_ENTRY_rays_main
// Test entry: ray i reads (u, v, wavelength index) from the splat page and writes (sensor x,
// sensor y, intensity, reached) to the triangle page, along the first ghost's path.
void main() {
  read_params();
  const uint id = invocation_index();
  if (id >= params.sample_count) return;
  const vec4 ray = splats[id];
  const vec2 uv = ray.xy;
  const uint w = uint(ray.z);
  const GhostParams gp = ghosts[0];
  const RayResult r = trace_ray(uv, w, gp.head.x, gp.head.y, true);
  triangles[id] = vec4(r.sensor, r.intensity, r.reached ? 1.0 : 0.0);
}
#endif

#ifdef ZELVIK_ENTRY_main
vec3 tinted(GhostParams gp, vec3 xyz) {
  return vec3(dot(gp.color_matrix[0].xyz, xyz), dot(gp.color_matrix[1].xyz, xyz),
              dot(gp.color_matrix[2].xyz, xyz));
}

vec2 to_pixels(vec2 mm) { return mm / (2.0 * params.half_extent_mm) * params.target_size; }

float mm_area(vec2 a, vec2 b, vec2 c) {
  return 0.5 * abs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y));
}

// |n·d| of the light on the first surface at a sample (the incidence term of the sensor
// weight) and the sample's normalised aperture coordinates there.
float first_surface_terms(vec2 uv, out vec2 aperture) {
  aperture = vec2(0.5);
  vec3 p;
  if (!first_surface_point(uv.x, uv.y, p)) return 0.0;
  const Surface s = surfaces[0];
  aperture = aperture_coords(p, s.p0.x, s.p0.y, TRACE_FLATS && s.head.x == KIND_FLAT ? s.p0.w : s.p1.x);
  vec3 n = vec3(0.0, 0.0, 1.0);
  if (s.head.x == KIND_SPHERICAL || (TRACE_CYLINDERS && s.head.x == KIND_CYLINDRICAL)) {
    const vec3 v = p - vec3(s.p0.x, s.p0.y, s.p0.z + s.p0.w);
    vec3 radial = v;
    if (TRACE_CYLINDERS && s.head.x == KIND_CYLINDRICAL) {
      const float theta = s.p1.y * DEG;
      const vec3 axis = vec3(sin(theta), cos(theta), 0.0);
      radial = v - dot(v, axis) * axis;
    }
    const float len_sq = dot(radial, radial);
    if (len_sq <= 1e-12) return 0.0;
    n = radial / sqrt(len_sq);
  }
  const vec3 d = params.light_position - p;
  const float len = length(d);
  return len > 0.0 ? abs(dot(n, d / len)) : 0.0;
}

struct Corner {
  vec2 aperture;
  float incidence;
  RayResult r0;
  RayResult r1;
  vec2 edges;  // the iris edge terms of r0's first two crossings, whether it makes them or not
};

// The edge terms of a ray's first two iris crossings from the terms of both (edges, open
// without an iris): open for the crossings beyond `count`.
vec2 counted_edge_terms(vec2 edges, uint count) {
  return vec2(count > 0u ? edges.x : IRIS_OPEN, count > 1u ? edges.y : IRIS_OPEN);
}

// Interpolation steps a record asks for: one per spacing that its farthest-moving point travels
// between the interval's two wavelengths, at least one. A record that barely moves is drawn
// once at the interval's middle; the draw caps the count at the frame's steps. The spacing is
// STEP_PIXELS, or for larger triangles STEP_SIZE_FRACTION of their size (the square root of
// their area in pixels): copies that far apart still meet, and where neighbouring records tile a
// ghost, each step's copies tile it too, so the spacing shows only in the ghost's coloured
// fringes. Large triangles, which hold most of a frame's fragments, so draw a few copies instead
// of one every two pixels: at their size rather than half of it, the 1920x1080 frame of the
// built-in preset draws a quarter fewer triangles and stays within 57 dB of the closer copies.
// A triangle narrower than STEP_PIXELS (twice its area over its longest side), such as the cells
// that a ghost's rim squeezes into slivers, can hold far more light per area than its neighbours,
// and copies that far apart across it leave gaps the neighbours cannot fill: a rim that the
// dispersion sweeps across a few pixels turned into thin rings two pixels apart. Its copies are at most
// as far apart as it is wide along its motion (its area over its extent across the motion), and
// at least THIN_STEP_PIXELS: the draws spread a thin triangle's light over the pixels by the
// area each one's square takes of it, so copies half a pixel apart blend into an even band. A
// pixel apart, the copies of the slivers along a rim that the dispersion sweeps across a few
// pixels still left a residual along the rim (ghost 82 of the built-in preset at 320x180: 1.4
// times the reference's own noise, 1.06 times at half a pixel). The frame's interpolation steps
// cap the copies, so the wide sweeps of a large frame draw no more of them.
const float STEP_PIXELS = 2.0;
const float THIN_STEP_PIXELS = 0.5;
const float STEP_SIZE_FRACTION = 1.0;
const float MAX_RECORD_STEPS = 65535.0;

uint steps_at_spacing(float moved_px, float spacing_px) {
  const float steps = ceil(moved_px / spacing_px);
  return steps <= MAX_RECORD_STEPS ? uint(max(steps, 1.0)) : uint(MAX_RECORD_STEPS);
}

// A triangle's (corners in pixels) width: twice its area over its longest side.
float pixel_width(vec2 a, vec2 b, vec2 c) {
  const float longest = max(max(length(b - a), length(c - b)), length(a - c));
  const float twice_area = abs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y));
  return longest > 0.0 ? twice_area / longest : 0.0;
}

// Its width along unit direction m: its area over its extent across m.
float width_along(vec2 a, vec2 b, vec2 c, vec2 m) {
  const vec2 across = vec2(-m.y, m.x);
  const vec3 d = vec3(dot(a, across), dot(b, across), dot(c, across));
  const float extent = max(max(d.x, d.y), d.z) - min(min(d.x, d.y), d.z);
  const float area = 0.5 * abs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y));
  return extent > 0.0 ? area / extent : 0.0;
}

// The steps of a triangle whose corners lie at a0, b0, c0 and a1, b1, c1 (pixels) at the ends of
// its interval, whose farthest corner moves `moved` pixels and which is `size_px` across.
uint triangle_steps(vec2 a0, vec2 b0, vec2 c0, vec2 a1, vec2 b1, vec2 c1, float moved, float size_px) {
  float spacing = max(STEP_PIXELS, STEP_SIZE_FRACTION * size_px);
  if (min(pixel_width(a0, b0, c0), pixel_width(a1, b1, c1)) < STEP_PIXELS) {
    // Along its centre's motion, or, where it mostly turns or grows, across its narrowest side.
    const vec2 shift = (a1 + b1 + c1 - a0 - b0 - c0) / 3.0;
    float along;
    if (length(shift) >= 0.25 * moved && length(shift) > 0.0) {
      const vec2 m = normalize(shift);
      along = min(width_along(a0, b0, c0, m), width_along(a1, b1, c1, m));
    } else {
      along = 0.5 * min(pixel_width(a0, b0, c0), pixel_width(a1, b1, c1));
    }
    spacing = min(max(along, THIN_STEP_PIXELS), spacing);
  }
  return steps_at_spacing(moved, spacing);
}

float corner_motion(Corner q, vec2 px) { return length((q.r1.sensor - q.r0.sensor) * px); }

// A cell triangle for one wavelength interval is drawn as a triangle record when it covers a
// pixel at both of the interval's wavelengths, else its light as a splat; a triangle with a
// corner that is lost at either wavelength draws nothing. Each corner carries intensity x
// incidence x scale / (the triangle's sensor area in mm²): the light of its share of the sample
// square spread over the sensor, as the CPU mesh's sensor weights give it; the scale may differ
// between the interval's two wavelengths (a merged group's light, below). Each end takes its
// share of both ends' light with the interval's factors `ends` (band_end_light on the CPU).
// Factors below zero are those of a ghost traced at samples finer than the frame's: each end
// keeps its own light, times the share of the frame's band that the interval stands for.

vec2 band_end_light(float first, float second, vec2 ends) {
  if (ends.x < 0.0) return vec2(first, second) * -ends;
  return vec2(2.0 * first + second, first + 2.0 * second) * (ends / 3.0);
}

// The gains of a triangle's two ends' light per area that keep each end's light over the draw's
// sweep. The draw blends the light per area straight from one end's to the other's while the
// triangle's corners move straight, so that its area at fraction t of the band is the quadratic
// a(t) = (1 - t)² A + 2 t (1 - t) B + t² C, and it draws `steps` copies at t = (i + 0.5) / steps,
// each with a share 1 / steps. The first end's light is then its light per area times the mean
// over the copies of (1 - t) a(t), against the A / 2 it stands for (about A/4 + B/6 + C/12 for
// many copies), the second end's likewise with t a(t): a triangle that grows or shrinks across
// the band (up to a focus) drew more light than its ends hold (27 % more where it doubles), one
// that turns or shears less. A triangle that turns over within the band keeps its light per area
// as it is.
//
// The splat draw sweeps its light so too, but takes at most MAX_SPLAT_GAIN (2) times an end's light
// per area at any step (splat_light, draw_common.glsl): with `splat` a triangle whose area at a
// step can exceed twice that of an end keeps its light as it is.
vec2 sweep_gains(vec2 a0, vec2 b0, vec2 c0, vec2 a1, vec2 b1, vec2 c1, float steps, bool splat) {
  const vec2 e0 = b0 - a0, f0 = c0 - a0, e1 = b1 - a1, f1 = c1 - a1;
  const float A = e0.x * f0.y - e0.y * f0.x;
  const float C = e1.x * f1.y - e1.y * f1.x;
  const float B = 0.5 * (e0.x * f1.y - e0.y * f1.x + e1.x * f0.y - e1.y * f0.x);
  if (!(A * C > 0.0 && A * B > 0.0)) return vec2(1.0);
  // Its area at every step is a weighted mean of A, B and C.
  if (splat && max(max(abs(A), abs(B)), abs(C)) > 2.0 * min(abs(A), abs(C))) return vec2(1.0);
  // The copies' means of t² and t³.
  const float n2 = max(steps, 1.0) * max(steps, 1.0);
  const float m2 = 1.0 / 3.0 - 1.0 / (12.0 * n2), m3 = 0.25 - 1.0 / (8.0 * n2);
  const float first = B - 0.5 * A + (3.0 * A - 4.0 * B + C) * m2 + (2.0 * B - A - C) * m3;
  const float second = 0.5 * A + 2.0 * (B - A) * m2 + (A - 2.0 * B + C) * m3;
  const vec2 g = vec2(0.5 * A / first, 0.5 * C / second);
  return all(greaterThan(g, vec2(0.0))) ? clamp(g, vec2(0.25), vec2(4.0)) : vec2(1.0);
}

// Writes triangle record `slot`.
// With `mean_area` the triangle is the lit part of a cell at the edge of the light, whose edge
// moves with the wavelength, so that it can grow several times across the interval: its light
// per area at each end is worked out from its share at both ends (below), or where that cannot
// be, each end's light is spread over the mean of the two ends' areas (the draw sweeps the light
// per area straight across the interval, which spread over each end's own area would add several
// times its light in the middle).
//
// `motion`, when not negative, stands for its corners' farthest move in pixels across the
// interval when its copies are spaced.
void write_triangle(uint slot, GhostParams gp, Corner a, Corner b, Corner c, vec3 xyz0, vec3 xyz1, vec2 scale,
                    vec2 ends, bool mean_area, float motion) {
  Corner k3[3] = Corner[3](a, b, c);
  const vec2 px = params.target_size / (2.0 * params.half_extent_mm);
  const float area0 = mm_area(a.r0.sensor, b.r0.sensor, c.r0.sensor);
  const float area1 = mm_area(a.r1.sensor, b.r1.sensor, c.r1.sensor);
  const float spread0 = mean_area ? 0.5 * (area0 + area1) : area0;
  const float spread1 = mean_area ? 0.5 * (area0 + area1) : area1;
  const float px_area = px.x * px.y;
  // In vec4s, what the draw reads for every corner k first: its positions at k, colours with
  // the record's steps and its barrel edge distance at 3 + k and 6 + k, its iris edge terms,
  // the ghost's barrel fade and selection at 16 + k; for the textures only: its iris crossings
  // at 9 + k, aperture and barrel texture coordinates at 13 + k, the record's iris crossing
  // count and barrel texture strength at 12.
  const uint base = slot * (TRIANGLE_FLOATS / 4u);
  const float moved =
      motion >= 0.0 ? motion : max(max(corner_motion(a, px), corner_motion(b, px)), corner_motion(c, px));
  const float steps = uintBitsToFloat(triangle_steps(a.r0.sensor * px, b.r0.sensor * px, c.r0.sensor * px,
                                                     a.r1.sensor * px, b.r1.sensor * px, c.r1.sensor * px, moved,
                                                     sqrt(min(area0, area1) * px_area)));
  const vec2 sweep = mean_area ? vec2(1.0)
                              : sweep_gains(a.r0.sensor, b.r0.sensor, c.r0.sensor, a.r1.sensor, b.r1.sensor,
                                            c.r1.sensor, float(floatBitsToUint(steps)), false);
  // A cell's lit part (mean_area, `scale` its light at each end, in proportion to its share of
  // the cell): across the band both its throughput and its share run straight from one end's to
  // the other's, so each end's light is the integral of (1 - s) or s times their product, and
  // each end's light per area is that over the copies' mean of (1 - t) a(t) or t a(t), a(t) its
  // area as the draw sweeps it. Spread over the mean of both ends' areas, a part that grows from
  // nothing drew its first end's colour at two thirds of its light per area and its second end's
  // at four thirds (light of the band's one end moved to its other), a part that shrinks the
  // other way round: the blue of the discs cut by a lens rim, whose cut moves most between the
  // short-wave samples, came out 2-3 % short. Not for a triangle whose sweep turns over or
  // collapses at both ends, nor for a ghost traced at finer samples (each end keeps its light).
  vec2 own_spread = vec2(0.0);
  if (mean_area && ends.x >= 0.0) {
    const vec2 e0 = b.r0.sensor - a.r0.sensor, f0 = c.r0.sensor - a.r0.sensor;
    const vec2 e1 = b.r1.sensor - a.r1.sensor, f1 = c.r1.sensor - a.r1.sensor;
    const float A = e0.x * f0.y - e0.y * f0.x, C = e1.x * f1.y - e1.y * f1.x;
    const float B = 0.5 * (e0.x * f1.y - e0.y * f1.x + e1.x * f0.y - e1.y * f0.x);
    const float n = max(float(floatBitsToUint(steps)), 1.0);
    const float m2 = 1.0 / 3.0 - 1.0 / (12.0 * n * n), m3 = 0.25 - 1.0 / (8.0 * n * n);
    const float first = B - 0.5 * A + (3.0 * A - 4.0 * B + C) * m2 + (2.0 * B - A - C) * m3;
    const float second = 0.5 * A + 2.0 * (B - A) * m2 + (A - 2.0 * B + C) * m3;
    const bool one_sign = (A >= 0.0 && B >= 0.0 && C >= 0.0) || (A <= 0.0 && B <= 0.0 && C <= 0.0);
    const float least = 1e-4 * (area0 + area1);
    if (one_sign && 0.5 * abs(first) > least && 0.5 * abs(second) > least) {
      own_spread = 0.5 * vec2(abs(first), abs(second));
    }
  }
  for (uint k = 0u; k < 3u; ++k) {
    const Corner q = k3[k];
    vec2 light = band_end_light(q.r0.intensity * q.incidence * scale.x, q.r1.intensity * q.incidence * scale.y, ends) * sweep;
    vec2 spread = vec2(spread0, spread1);
    if (own_spread.x > 0.0) {
      // Throughput t and share s at each end: t0 s0, t0 s1, t1 s0, t1 s1 (a drawn end holds half
      // the light band_end_light gives it).
      const float t0 = q.r0.intensity * q.incidence, t1 = q.r1.intensity * q.incidence;
      const float l00 = t0 * scale.x, l01 = t0 * scale.y, l10 = t1 * scale.x, l11 = t1 * scale.y;
      light = ends * vec2(0.25 * l00 + (l01 + l10 + l11) / 12.0, (l00 + l01 + l10) / 12.0 + 0.25 * l11);
      spread = own_spread;
    }
    const vec3 c0 = tinted(gp, xyz0 * (light.x / spread.x));
    const vec3 c1 = tinted(gp, xyz1 * (light.y / spread.y));
    triangles[base + k] = vec4(q.r0.sensor, q.r1.sensor);
    triangles[base + 3u + k] = vec4(c0, steps);
    triangles[base + 6u + k] = vec4(c1, q.r0.barrel.z);
    triangles[base + 9u + k] = q.r0.iris;
    triangles[base + 13u + k] = vec4(q.aperture, q.r0.barrel.xy);
    triangles[base + 16u + k] = vec4(counted_edge_terms(q.edges, a.r0.iris_count), gp.barrel.y, uintBitsToFloat(gp.head.w));
  }
  triangles[base + 12u].xy = vec2(uintBitsToFloat(a.r0.iris_count), gp.barrel.x);
}

// Writes splat record `slot`: the light of a triangle that covers less than a pixel.
void write_splat(uint slot, GhostParams gp, Corner a, Corner b, Corner c, vec3 xyz0, vec3 xyz1, vec2 scale,
                 vec2 ends) {
  const vec2 px = params.target_size / (2.0 * params.half_extent_mm);
  const float px_area = px.x * px.y;
  const vec2 p0 = a.r0.sensor + b.r0.sensor + c.r0.sensor, p1 = a.r1.sensor + b.r1.sensor + c.r1.sensor;
  const vec2 uv = a.aperture + b.aperture + c.aperture;
  const float i0 = a.r0.intensity * a.incidence + b.r0.intensity * b.incidence + c.r0.intensity * c.incidence;
  const float i1 = a.r1.intensity * a.incidence + b.r1.intensity * b.incidence + c.r1.intensity * c.incidence;
  // The iris and barrel data of the last corner, as the draw reads one set per splat.
  const vec4 iris = c.r0.iris;
  const vec2 edges = c.edges;
  const vec3 barrel = c.r0.barrel;
  const uint iris_count = c.r0.iris_count;
  const uint base = slot * (SPLAT_FLOATS / 4u);
  const float n = 3.0;
  // The draws spread the light over the four pixels nearest the splat's centre.
  const vec2 spread = scale * px_area / 3.0;
  // The splat draw spreads its light as a triangle record's sweep would (splat_light): the same
  // gains keep each end's light.
  const uint steps = steps_at_spacing(length((p1 - p0) / n * px), THIN_STEP_PIXELS);
  const vec2 light = band_end_light(i0 * spread.x, i1 * spread.y, ends) *
                     sweep_gains(a.r0.sensor, b.r0.sensor, c.r0.sensor, a.r1.sensor, b.r1.sensor, c.r1.sensor,
                                 float(steps), true);
  const vec3 c0 = tinted(gp, xyz0 * light.x);
  const vec3 c1 = tinted(gp, xyz1 * light.y);
  // In vec4s as the triangles' corners, then the reach of its light from its centre in clip units
  // (a pixel); for the textures only, its iris crossings and surface texture coordinates; then
  // its triangle's area and corners.
  splats[base] = vec4(p0.x / n, p0.y / n, p1.x / n, p1.y / n);
  splats[base + 1u] = vec4(c0, uintBitsToFloat(steps));
  splats[base + 2u] = vec4(c1, barrel.z);
  splats[base + 3u] = vec4(counted_edge_terms(edges, iris_count), gp.barrel.y, uintBitsToFloat(gp.head.w));
  splats[base + 4u] = vec4(2.0 / params.target_size.x, 2.0 / params.target_size.y, uintBitsToFloat(iris_count), gp.barrel.x);
  splats[base + 5u] = iris;
  splats[base + 6u] = vec4(uv.x / n, uv.y / n, barrel.xy);
  // The triangle's signed area in pixels at step t between the interval's ends:
  // (1 - t)² x + t (1 - t) y + t² z, for the draw's light per area.
  const vec2 e0 = (b.r0.sensor - a.r0.sensor) * px, f0 = (c.r0.sensor - a.r0.sensor) * px;
  const vec2 e1 = (b.r1.sensor - a.r1.sensor) * px, f1 = (c.r1.sensor - a.r1.sensor) * px;
  splats[base + 7u] = vec4(0.5 * (e0.x * f0.y - e0.y * f0.x),
                           0.5 * (e0.x * f1.y - e0.y * f1.x + e1.x * f0.y - e1.y * f0.x),
                           0.5 * (e1.x * f1.y - e1.y * f1.x), 0.0);
  // The triangle's corners at both ends, for the draw that spreads a long splat's light along it.
  splats[base + 8u] = vec4(a.r0.sensor, b.r0.sensor);
  splats[base + 9u] = vec4(c.r0.sensor, a.r1.sensor);
  splats[base + 10u] = vec4(b.r1.sensor, c.r1.sensor);
}

#endif

// Samples of a ghost and interval: 2 per cell of the fine grid (s x s cells to a tile), walked
// unit by unit in the order of the scout's list (all units in raster order without one); within
// a unit its walked tiles in raster order, each tile's cells in raster order. A trace workgroup
// takes the cells of one unit that fall in the chunk, BLOCK x BLOCK cells at a time: it traces
// each grid vertex of those cells once per wavelength into shared memory (so that neighbouring
// cells share their corners), tests which groups of cells merge, lists the records of its cells
// and writes them, an invocation a record.

// The samples of the round being traced (trace_args_main); the chunk's range is never empty.
uint chunk_first_sample() { return counters[RANGE_FIRST_WORD]; }
uint chunk_last_sample() { return counters[RANGE_FIRST_WORD] + counters[RANGE_COUNT_WORD] - 1u; }
uint first_chunk_cell() { return chunk_first_sample() / 2u; }
uint last_chunk_cell() { return chunk_last_sample() / 2u; }
bool scouted() { return params.adaptive != 0xFFFFFFFFu && params.adaptive != 0u; }
const uint NO_LIST = 0xFFFFFFFFu;

// The length of a ghost's unit list, or NO_LIST when its units are walked whole.
uint listed_units(uint ghost, uint g) {
  if (!scouted() || list_capacity(g) == 0u) return NO_LIST;
  const uint count = tiles[ghost * g * g + flag_words(g)];
  return count <= list_capacity(g) ? count : NO_LIST;
}

uint unit_count(uint g, uint listed) { return listed != NO_LIST ? listed : units_across(g) * units_across(g); }

// Tiles that unit row or column u spans (the last ones may be cut by the grid's edge).
uint unit_span(uint g, uint u) { return min(UNIT, g - u * UNIT); }

struct Unit {
  uint index;  // raster index among the grid's units
  uint first_tile;  // the walk's tiles before it
  uint tile_count;  // the walk's tiles in it
};

Unit unit_at(uint ghost, uint g, uint listed, uint k) {
  if (listed != NO_LIST) {
    const uint base = ghost * g * g + flag_words(g) + 1u;
    const uint start = k == 0u ? 0u : tiles[base + 2u * k - 1u];
    return Unit(tiles[base + 2u * k], start, tiles[base + 2u * k + 1u] - start);
  }
  const uint across = units_across(g);
  const uint rows = unit_span(g, k / across);
  return Unit(k, (k / across) * UNIT * g + (k % across) * UNIT * rows, unit_span(g, k % across) * rows);
}

// The first unit whose tiles reach beyond the walk's tile t (the unit count when none does).
uint unit_of_tile(uint ghost, uint g, uint listed, uint t) {
  if (listed != NO_LIST) {
    const uint ends = ghost * g * g + flag_words(g) + 2u;
    uint lo = 0u, hi = listed;
    while (lo < hi) {
      const uint mid = (lo + hi) / 2u;
      if (tiles[ends + 2u * mid] > t) {
        hi = mid;
      } else {
        lo = mid + 1u;
      }
    }
    return lo;
  }
  if (t >= g * g) return unit_count(g, listed);
  const uint across = units_across(g);
  const uint uy = min(t / (UNIT * g), across - 1u);
  const uint rest = t - uy * UNIT * g;
  return uy * across + min(rest / (UNIT * unit_span(g, uy)), across - 1u);
}

#if defined(ZELVIK_ENTRY_trace_args_main) || defined(ZELVIK_ENTRY_fallback_args_main)
// A frame's chunks are traced in rounds whose sample ranges the GPU sizes from what the rounds
// before emitted: the host plans chunks for every sample emitting its most records, which
// leaves the pages mostly empty, and each chunk's draw costs a software driver its set-up.
// `sample_count` is the planned chunk, whose records always fit the pages; each round covers at
// least that many samples (or the rest), so the planned count of rounds covers the walk.
// A round first tries its whole range (trace_args_main). When that overflows a page, the round's
// fallback (fallback_args_main) traces the planned chunk from the same first sample instead, over
// the pages; otherwise the fallback traces nothing. The round is drawn after its fallback.

// The trace's workgroups: `total` in rows of at most 65535.
void set_trace_workers(uint total) {
  counters[WORKERS_WORD] = total;
  const uint x = min(total, 65535u);
  counters[ARGS_WORD] = x;
  counters[ARGS_WORD + 1u] = x == 0u ? 0u : min((total + x - 1u) / x, 65535u);
  counters[ARGS_WORD + 2u] = 1u;
}

// Sizes the trace to the units that hold the range's cells, a workgroup each: each ghost's
// workgroups follow the ones of the ghost before, so none is launched for a unit known to be dark.
uint size_trace(uint first_sample, uint sample_count) {
  counters[RANGE_FIRST_WORD] = first_sample;
  counters[RANGE_COUNT_WORD] = sample_count;
  counters[0] = 0u;
  counters[1] = 0u;
  uint total = 0u;
  if (sample_count > 0u) {
    const uint g = max(params.grid, 1u);
    const uint s = max(params.sub_grid, 1u);
    const uint first_tile = first_chunk_cell() / (s * s);
    const uint last_tile = last_chunk_cell() / (s * s);
    for (uint ghost = 0u; ghost < params.batch_ghosts; ++ghost) {
      const uint listed = listed_units(ghost, g);
      const uint count = unit_count(g, listed);
      const uint first = unit_of_tile(ghost, g, listed, first_tile);
      counters[FIRST_WORKER_WORD + 2u * ghost] = total;
      counters[FIRST_WORKER_WORD + 2u * ghost + 1u] = first;
      if (first < count) total += min(unit_of_tile(ghost, g, listed, last_tile), count - 1u) - first + 1u;
    }
  }
  set_trace_workers(total);
  return total;
}

void main() {
  read_params();
  if (gl_GlobalInvocationID.x != 0u) return;
  const uint planned = max(params.sample_count, 1u);
  const uint samples = params.samples_per_interval;
#ifdef ZELVIK_ENTRY_trace_args_main
  // The host zeroes the next-round words when a run of rounds starts.
  const uint first = counters[NEXT_FIRST_WORD];
  const uint wanted = max(counters[NEXT_COUNT_WORD], planned);
  const uint count = first < samples ? min(wanted, samples - first) : 0u;
  // No unit of any ghost at or after the round's first sample: this and every later round of
  // the run trace nothing.
  counters[WALK_DONE_WORD] = size_trace(first, count) == 0u ? 1u : 0u;
#else
  const uint first = counters[RANGE_FIRST_WORD], count = counters[RANGE_COUNT_WORD];
  const bool overflowed = counters[0] > params.capacity.x || counters[1] > params.capacity.y;
  // A round that overflowed a page is traced again from its first sample in a part the pages
  // always hold, over the records it wrote; the next round goes on from there.
  if (overflowed && count > planned) {
    counters[NEXT_FIRST_WORD] = first + planned;
    counters[NEXT_COUNT_WORD] = max(count / 2u, planned);
    size_trace(first, planned);
    return;
  }
  // Next, about three quarters of the fuller page, from this round's share of it, at most twice
  // this round's samples.
  const float fill = max(float(counters[0]) / float(max(params.capacity.x, 1u)),
                         float(counters[1]) / float(max(params.capacity.y, 1u)));
  const float grown = float(max(count, 1u)) * min(2.0, 0.75 / max(fill, 1e-6));
  counters[NEXT_FIRST_WORD] = first + count;
  counters[NEXT_COUNT_WORD] = uint(clamp(grown, float(planned), float(max(samples, planned))));
  // The round's records stay in the pages and the counters for the draw; no workgroup runs.
  set_trace_workers(0u);
#endif
}
#endif

#ifdef ZELVIK_ENTRY_main
#ifdef ZELVIK_CPU_RAYS
// The build that reads the batch's rays, which the CPU traced, instead of tracing them. Per ghost
// a slot for each tile of s x s grid vertices ((g + 1)² of them: the last row and column hold
// the grid's far edge), then per slot its vertices in raster order, each at every wavelength,
// in vectors: sensor x, y, intensity and the iris count (bit 31: reached); the first two iris
// crossings; in builds that trace barrels, the first barrel hit.
const uint RAY_VECTORS = TRACE_BARRELS ? 3u : 2u;
layout(set = 0, binding = 12, std430) readonly buffer CpuRaySlots { uint cpu_ray_slots[]; };
layout(set = 0, binding = 13, std430) readonly buffer CpuRays { vec4 cpu_rays[]; };

const uint NO_RAYS = 0xFFFFFFFFu;

// Where grid vertex `at` of a ghost has its rays (its first wavelength's vector), or NO_RAYS.
uint cpu_ray_base(uint ghost, uvec2 at) {
  const uint g = max(params.grid, 1u), s = max(params.sub_grid, 1u);
  const uint slot = cpu_ray_slots[ghost * (g + 1u) * (g + 1u) + (at.y / s) * (g + 1u) + at.x / s];
  return slot == NO_RAYS ? NO_RAYS : RAY_VECTORS * ((slot * s * s + (at.y % s) * s + at.x % s) * params.wavelength_count);
}

RayResult cpu_ray(uint base, uint wavelength) {
  if (base == NO_RAYS) return RayResult(false, vec2(0.0), 0.0, 0u, vec4(0.0), vec3(0.0, 0.0, -1.0));
  const uint i = base + RAY_VECTORS * wavelength;
  const vec4 head = cpu_rays[i];
  const uint bits = floatBitsToUint(head.w);
  const vec3 barrel = TRACE_BARRELS ? cpu_rays[i + 2u].xyz : vec3(0.0, 0.0, -1.0);
  return RayResult((bits & 0x80000000u) != 0u, head.xy, head.z, bits & 0x7FFFFFFFu, cpu_rays[i + 1u], barrel);
}
#endif

const uint BLOCK = 8u;
const uint BLOCK_VERTICES = (BLOCK + 1u) * (BLOCK + 1u);
// Wavelengths held at once; a chunk with more intervals is traced in rounds of SLOTS - 1.
const uint SLOTS = 6u;
// The iris crossings' count in a ray's iris word, and the mark of a snapped ray above it (below).
const uint IRIS_COUNT_BITS = 0xFFFFu;
const uint SNAPPED_BIT = 0x40000000u;

shared uint walk_tiles[2];  // the unit's tiles in the walk, a bit each (UNIT x UNIT)
shared uint traced_tiles[2];  // those of them that are traced
shared uint tile_box[4];  // min x, min y, max x, max y of the traced tiles with cells in the chunk
shared uint cell_triangles[BLOCK * BLOCK];  // the triangles each cell of the block emits: bits 0, 1
// The block's vertices that are corners of emitted cells, packed: the rays are dealt out over
// them, so that no invocation idles on a vertex nobody needs.
shared uint needed_count;
shared uint needed_vertices[BLOCK_VERTICES];
// The block's vertices: first-surface terms, then the ray of each wavelength slot in three
// vectors (shared memory is read and written an invocation at a time, per vector).
shared vec2 vertex_aperture[BLOCK_VERTICES];
shared float vertex_incidence[BLOCK_VERTICES];
#ifdef ZELVIK_CPU_RAYS
shared uint vertex_rays[BLOCK_VERTICES];  // where each needed vertex has its rays (cpu_ray_base)
#endif
shared vec4 ray_head[SLOTS][BLOCK_VERTICES];  // sensor x, y, intensity, iris count (bit 31: reached)
shared vec4 ray_iris[SLOTS][BLOCK_VERTICES];
// The iris edge terms of each ray's first two crossings, worked out once as it is traced: the
// group tests and the records of up to eight triangles read them.
shared vec2 ray_edges[SLOTS][BLOCK_VERTICES];
// Only builds that trace barrels keep a ray's barrel hit: without them it is always none.
#if (ZELVIK_TRACE_KINDS & 4) != 0
shared vec3 ray_barrel[SLOTS][BLOCK_VERTICES];
#endif

uint tiles_below(uint t) {
  return t < 32u ? bitCount(walk_tiles[0] & ((1u << t) - 1u))
                 : bitCount(walk_tiles[0]) + bitCount(walk_tiles[1] & ((1u << (t - 32u)) - 1u));
}

bool tile_traced(uint t) { return (traced_tiles[t / 32u] & (1u << (t % 32u))) != 0u; }

void store_ray(uint slot, uint v, RayResult r) {
  ray_head[slot][v] = vec4(r.sensor, r.intensity, uintBitsToFloat(r.iris_count | (r.reached ? 0x80000000u : 0u)));
  ray_iris[slot][v] = r.iris;
  ray_edges[slot][v] = iris.present == 1u ? vec2(iris_edge_term(r.iris.xy), iris_edge_term(r.iris.zw)) : vec2(IRIS_OPEN);
#if (ZELVIK_TRACE_KINDS & 4) != 0
  ray_barrel[slot][v] = r.barrel;
#endif
}

RayResult stored_ray(uint slot, uint v) {
  const vec4 head = ray_head[slot][v];
  const uint count = floatBitsToUint(head.w);
#if (ZELVIK_TRACE_KINDS & 4) != 0
  const vec3 barrel = ray_barrel[slot][v];
#else
  const vec3 barrel = vec3(0.0, 0.0, -1.0);
#endif
  return RayResult((count & 0x80000000u) != 0u, head.xy, head.z, count & IRIS_COUNT_BITS, ray_iris[slot][v], barrel);
}

// Whether the stored ray met no barrel.
bool missed_barrels(uint slot, uint v) {
#if (ZELVIK_TRACE_KINDS & 4) != 0
  return ray_barrel[slot][v].z < 0.0;
#else
  return true;
#endif
}

Corner corner_at(uint v, uint slot0, uint slot1) {
  return Corner(vertex_aperture[v], vertex_incidence[v], stored_ray(slot0, v), stored_ray(slot1, v), ray_edges[slot0][v]);
}

// The first-surface sample of vertex v of the block at (bx, by) of a unit.
vec2 block_vertex_uv(uvec2 unit_origin, uint bx, uint by, uint side, uint v) {
  const uvec2 at = unit_origin + uvec2(bx + v % (BLOCK + 1u), by + v / (BLOCK + 1u));
  return vec2(at) / float(side) * 2.0 - 1.0;
}

// Whether a vertex of the block is a corner of one of its emitted cells.
bool vertex_needed(uint v) {
  const uint x = v % (BLOCK + 1u), y = v / (BLOCK + 1u);
  bool needed = false;
  for (uint k = 0u; k < 4u; ++k) {
    const uint cx = x - (k & 1u), cy = y - (k >> 1u);  // wraps past 0 to a large value
    if (cx < BLOCK && cy < BLOCK) needed = needed || cell_triangles[cy * BLOCK + cx] != 0u;
  }
  return needed;
}

// Where the rays' mapping is smooth, a 2 x 2 group of cells draws as one quad, two triangles
// across the group's outer corners split along the same diagonal as its cells, instead of its
// cells' eight: the draws pay per triangle. A group merges at an interval when its four cells
// are all this chunk's and whole (so no other chunk draws any of its light), every vertex is
// lit at both wavelengths without a barrel hit, its iris crossings are as many everywhere, and
// at both wavelengths the quad stands for its cells: its interpolation puts each of the five
// inner vertices within merge_pixels of its sensor position, its light weight (intensity x
// incidence x iris transmission) within merge_light of the outer corners' largest and each
// clamped iris edge term within merge_light, and each cell triangle is drawn as a triangle with
// the merged triangle's light per sensor area within merge_light (which also refuses a fold).
// Each merged triangle's light is then scaled to that of the four cell triangles it stands for,
// so the group keeps its light and only moves it within the group.
// A grid vertex whose ray is lost at a wavelength next to a lit neighbour can carry, from the
// CPU, the last lit ray found on the cell side towards that neighbour (cpu_rays.hpp's
// kSnappedBit): its iris word holds the side's direction and the vertex's move along it, in
// cells, above the iris crossings' count. Cell triangles with such corners draw the lit part of
// the cell with the light of the sample area it covers; a group never merges over them.
// Vertex v's place in the block's cells at a wavelength slot, moved along its side when snapped.
vec2 sample_place(uint slot, uint v) {
  const uint w = floatBitsToUint(ray_head[slot][v].w);
  vec2 at = vec2(float(v % (BLOCK + 1u)), float(v / (BLOCK + 1u)));
  if ((w & (0x80000000u | SNAPPED_BIT)) == (0x80000000u | SNAPPED_BIT)) {
    const uint dir = (w >> 27u) & 7u;
    const vec2 step = dir == 0u ? vec2(1.0, 0.0)
                    : dir == 1u ? vec2(-1.0, 0.0)
                    : dir == 2u ? vec2(0.0, 1.0)
                    : dir == 3u ? vec2(0.0, -1.0)
                    : dir == 4u ? vec2(1.0) : vec2(-1.0);
    at += step * (float((w >> 16u) & 0x7FFu) / 2047.0);
  }
  return at;
}

bool snapped_at(uint slot, uint v) {
  return (floatBitsToUint(ray_head[slot][v].w) & SNAPPED_BIT) != 0u;
}

const uint GROUPS_ACROSS = BLOCK / 2u;
const uint GROUPS = GROUPS_ACROSS * GROUPS_ACROSS;
shared uint group_merged[GROUPS];  // bit i: merged at the round's interval i
shared vec4 group_gains[SLOTS - 1u][GROUPS];  // each merged triangle's light scale at both wavelengths

// A round's records, each its three corners (7 bits each), its interval in the round (3 bits),
// its kind (2 bits: a cell triangle, a merged group's first or second triangle, or a cell
// triangle with snapped corners) and a merged
// one's group (4 bits): the triangle records from the front, the splats from the back. A round
// lists at most two per cell and interval.
const uint LISTED_RECORDS = 2u * BLOCK * BLOCK * (SLOTS - 1u);
shared uint listed_records[LISTED_RECORDS];
shared uint listed_count[3];  // the triangle records, splats and edge triangles listed
// The round's cell triangles at the edge of a ghost's light, which write their own records: their
// cell's first corner, the triangle and its interval in the round, in 16 bits, two to a word. A
// smooth edge crosses about a dozen of a block's cells at each interval; a round with more than
// this many (a ragged edge across the whole block at every interval) writes them this many at a
// time. Each cell numbers its own from a first place it takes for all of them at once, so that
// every one of them falls in exactly one window.
#ifdef ZELVIK_EDGE_RAYS
const uint EDGE_RECORDS = 64u;
shared uint edge_records[EDGE_RECORDS / 2u];
#endif
shared uint listed_base[2];  // their first slots in the pages

// Whether a triangle whose corners lie at a0, b0, c0 and a1, b1, c1 (sensor millimetres) at its
// interval's two wavelengths lies wholly off the scene: every step of it lies within the box of
// both ends, which the draws' sort drops and a splat's 2 x 2 pixels do not reach. Its record is
// left out: half of a frame's records can lie there, filling the pages for nothing.
bool off_scene(vec2 a0, vec2 b0, vec2 c0, vec2 a1, vec2 b1, vec2 c1) {
  const vec2 lo = min(min(min(a0, b0), min(c0, a1)), min(b1, c1));
  const vec2 hi = max(max(max(a0, b0), max(c0, a1)), max(b1, c1));
  // The box's corners in the scene's pixels, as the draws place points; both axes turn there.
  const vec2 clip_lo = sensor_to_clip(lo, params.offset_mm, params.half_extent_mm);
  const vec2 clip_hi = sensor_to_clip(hi, params.offset_mm, params.half_extent_mm);
  const vec2 p = vec2(clip_lo.x + 1.0, 1.0 - clip_lo.y) * 0.5 * params.target_size;
  const vec2 q = vec2(clip_hi.x + 1.0, 1.0 - clip_hi.y) * 0.5 * params.target_size;
  const vec2 px0 = min(p, q), px1 = max(p, q);
  const float margin = 2.0;
  return any(greaterThan(px0, params.target_size + margin)) || any(lessThan(px1, vec2(-margin)));
}

uint listed_record(uint a, uint b, uint c, uint interval, uint kind, uint group) {
  return a | (b << 7u) | (c << 14u) | (interval << 21u) | (kind << 24u) | (group << 26u);
}

struct GroupVertex {
  bool lit;  // at both wavelengths, without a barrel hit
  uint iris_count;
  vec2 p0, p1;  // sensor positions in pixels
  float w0, w1;  // light weights through the iris
  vec2 iris;  // edge terms
};

GroupVertex group_vertex(uint v, uint slot0, uint slot1, vec2 px) {
  const vec4 h0 = ray_head[slot0][v], h1 = ray_head[slot1][v];
  const uint n0 = floatBitsToUint(h0.w), n1 = floatBitsToUint(h1.w);
  const float incidence = vertex_incidence[v];
  const uint count = n0 & IRIS_COUNT_BITS;
  const bool lit = (n0 & n1 & 0x80000000u) != 0u && ((n0 | n1) & SNAPPED_BIT) == 0u && h0.z > params.threshold &&
                   h1.z > params.threshold && missed_barrels(slot0, v);
  const vec2 iris = counted_edge_terms(ray_edges[slot0][v], count);
  // The light that passes the iris, which the draw lets through by the interpolated edge terms.
  const vec2 open = clamp(iris, 0.0, 1.0);
  const float passed = incidence * open.x * open.y;
  return GroupVertex(lit, count, h0.xy * px, h1.xy * px, h0.z * passed, h1.z * passed, iris);
}

// Whether inner vertex m lies where the quad's interpolation between a and b puts it.
bool predicted(GroupVertex m, GroupVertex a, GroupVertex b, vec2 weight_tolerance) {
  const vec2 iris_error = abs(clamp(m.iris, 0.0, 1.0) - clamp(0.5 * (a.iris + b.iris), 0.0, 1.0));
  return m.lit && m.iris_count == a.iris_count && length(m.p0 - 0.5 * (a.p0 + b.p0)) <= params.merge_pixels &&
         length(m.p1 - 0.5 * (a.p1 + b.p1)) <= params.merge_pixels &&
         abs(m.w0 - 0.5 * (a.w0 + b.w0)) <= weight_tolerance.x &&
         abs(m.w1 - 0.5 * (a.w1 + b.w1)) <= weight_tolerance.y && max(iris_error.x, iris_error.y) <= params.merge_light;
}

float signed_area(vec2 a, vec2 b, vec2 c) { return 0.5 * ((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y)); }

// The share of its cell triangle's sample area that a listed triangle with snapped corners covers
// at the slots' two wavelengths.
vec2 snapped_share(uint record, uint s0, uint s1) {
  const uint a = record & 0x7Fu, b = (record >> 7u) & 0x7Fu, c = (record >> 14u) & 0x7Fu;
  return vec2(2.0 * abs(signed_area(sample_place(s0, a), sample_place(s0, b), sample_place(s0, c))),
              2.0 * abs(signed_area(sample_place(s1, a), sample_place(s1, b), sample_place(s1, c))));
}

// Whether cell triangle (a, b, c) with corner weights w is drawn as a triangle (a splat spreads
// its light over 2 x 2 pixels, which a merged triangle would not) and has the light per sensor
// area of the merged triangle it lies in, whose cell triangles' weights sum to `light` over
// signed `area`.
bool even_density(vec2 a, vec2 b, vec2 c, vec3 w, float light, float area) {
  const float own = signed_area(a, b, c) * sign(area);
  return own >= 1.0 && abs((w.x + w.y + w.z) * abs(area) - light * own) <= params.merge_light * light * own;
}

// At one wavelength, the group's vertices (p, w: rows of three from its first vertex): whether
// every cell triangle has its merged triangle's light per area, and the light scale of each
// merged triangle, (v00, v20, v22) and (v00, v22, v02): its cell triangles' light over its own
// (a cell triangle's light is its corners' mean weight times the scale, a merged triangle's is
// four times that).
bool even_group(vec2 p00, vec2 p10, vec2 p20, vec2 p01, vec2 p11, vec2 p21, vec2 p02, vec2 p12, vec2 p22,
                vec3 w0, vec3 w1, vec3 w2, out vec2 gains) {
  const float first = w0.x + w0.z + w2.z + 3.0 * (w0.y + w1.y + w1.z);
  const float second = w0.x + w2.x + w2.z + 3.0 * (w1.x + w1.y + w2.y);
  gains = vec2(first / (4.0 * (w0.x + w0.z + w2.z)), second / (4.0 * (w0.x + w2.x + w2.z)));
  const float a = signed_area(p00, p20, p22), b = signed_area(p00, p22, p02);
  return even_density(p00, p10, p11, vec3(w0.x, w0.y, w1.y), first, a) &&
         even_density(p10, p20, p21, vec3(w0.y, w0.z, w1.z), first, a) &&
         even_density(p10, p21, p11, vec3(w0.y, w1.z, w1.y), first, a) &&
         even_density(p11, p21, p22, vec3(w1.y, w1.z, w2.z), first, a) &&
         even_density(p00, p11, p01, vec3(w0.x, w1.y, w1.x), second, b) &&
         even_density(p01, p11, p12, vec3(w1.x, w1.y, w2.y), second, b) &&
         even_density(p01, p12, p02, vec3(w1.x, w2.y, w2.x), second, b) &&
         even_density(p11, p22, p12, vec3(w1.y, w2.z, w2.y), second, b) && w0.x + w0.z + w2.z > 0.0 &&
         w0.x + w2.x + w2.z > 0.0;
}

// Whether the group whose first vertex is c merges at the wavelength slots' interval, and the
// light scales of its two merged triangles at the interval's two wavelengths.
bool merge_group(uint c, uint slot0, uint slot1, vec2 px, out vec4 gains) {
  gains = vec4(1.0);
  const uint row = BLOCK + 1u;
  const GroupVertex v00 = group_vertex(c, slot0, slot1, px);
  const GroupVertex v20 = group_vertex(c + 2u, slot0, slot1, px);
  const GroupVertex v02 = group_vertex(c + 2u * row, slot0, slot1, px);
  const GroupVertex v22 = group_vertex(c + 2u * row + 2u, slot0, slot1, px);
  if (!(v00.lit && v20.lit && v02.lit && v22.lit)) return false;
  const uint n = v00.iris_count;
  if (v20.iris_count != n || v02.iris_count != n || v22.iris_count != n) return false;
  const vec2 tolerance = params.merge_light * vec2(max(max(v00.w0, v20.w0), max(v02.w0, v22.w0)),
                                                   max(max(v00.w1, v20.w1), max(v02.w1, v22.w1)));
  const GroupVertex v10 = group_vertex(c + 1u, slot0, slot1, px);
  if (!predicted(v10, v00, v20, tolerance)) return false;
  const GroupVertex v01 = group_vertex(c + row, slot0, slot1, px);
  if (!predicted(v01, v00, v02, tolerance)) return false;
  const GroupVertex v21 = group_vertex(c + row + 2u, slot0, slot1, px);
  if (!predicted(v21, v20, v22, tolerance)) return false;
  const GroupVertex v12 = group_vertex(c + 2u * row + 1u, slot0, slot1, px);
  if (!predicted(v12, v02, v22, tolerance)) return false;
  const GroupVertex v11 = group_vertex(c + row + 1u, slot0, slot1, px);
  if (!predicted(v11, v00, v22, tolerance)) return false;
  vec2 gains0, gains1;
  const bool even0 = even_group(v00.p0, v10.p0, v20.p0, v01.p0, v11.p0, v21.p0, v02.p0, v12.p0, v22.p0,
                                vec3(v00.w0, v10.w0, v20.w0), vec3(v01.w0, v11.w0, v21.w0),
                                vec3(v02.w0, v12.w0, v22.w0), gains0);
  const bool even1 = even_group(v00.p1, v10.p1, v20.p1, v01.p1, v11.p1, v21.p1, v02.p1, v12.p1, v22.p1,
                                vec3(v00.w1, v10.w1, v20.w1), vec3(v01.w1, v11.w1, v21.w1),
                                vec3(v02.w1, v12.w1, v22.w1), gains1);
  gains = vec4(gains0.x, gains1.x, gains0.y, gains1.y);
  return even0 && even1;
}

#ifdef ZELVIK_EDGE_RAYS
// With the additional refinement, the edges of a ghost's light within its cells
// (trace_cpu_edge_rays on the CPU): a cell
// triangle with one or two corners lit at both of an interval's wavelengths and the others not
// draws its lit part, the polygon of its lit corners and the edge rays on its sides between a
// lit and an unlit corner, as one or two triangles. At a wavelength where the unlit corner is
// lit after all, the side's whole is lit and the corner's own ray bounds it. Each triangle's
// light is its share of the cell triangle's sample area at each wavelength, so the triangles
// along the edge hold the light of the part of the beam that passes.
const uint EDGE_DATA_BIT = 0x40000000u;

bool lit_at(uint slot, uint v) {
  const vec4 h = ray_head[slot][v];
  return (floatBitsToUint(h.w) & 0x80000000u) != 0u && h.z > params.threshold;
}

// A cell corner's place in its cell: (0, 0), (1, 0), (1, 1), (0, 1).
ivec2 corner_offset(uint q) { return ivec2(q == 1u || q == 2u ? 1 : 0, q >= 2u ? 1 : 0); }

// The direction from one corner to another as trace_cpu_edge_rays numbers them (+x, -x, +y, -y,
// +x+y, -x-y).
uint edge_direction(ivec2 d) {
  return d.y == 0 ? (d.x > 0 ? 0u : 1u) : d.x == 0 ? (d.y > 0 ? 2u : 3u) : (d.x > 0 ? 4u : 5u);
}

// Whether the side from lit corner l to unlit corner u (block vertices, u's direction to l `dir`)
// is bounded at the wavelength slot: u is lit there, or has the side's edge ray.
bool side_bounded(uint u, uint dir, uint slot) {
  if (lit_at(slot, u)) return true;
  const vec4 h = ray_head[slot][u];
  return (floatBitsToUint(h.w) & EDGE_DATA_BIT) != 0u && (floatBitsToUint(h.y) & (1u << dir)) != 0u;
}

// Triangle t of the cell at block vertex c: its corners, as cell corner numbers.
uvec3 cell_triangle_corners(uint t) { return t == 0u ? uvec3(0u, 1u, 2u) : uvec3(0u, 2u, 3u); }
uint cell_corner_vertex(uint c, uint q) {
  const ivec2 o = corner_offset(q);
  return c + uint(o.x) + uint(o.y) * (BLOCK + 1u);
}

// Whether triangle t of the cell at c holds an edge of the light at the slots' interval that
// the edge rays bound.
bool edge_triangle_drawn(uint c, uint t, uint s0, uint s1) {
  const uvec3 q = cell_triangle_corners(t);
  bool both[3];
  uint lit_count = 0u;
  for (uint j = 0u; j < 3u; ++j) {
    const uint v = cell_corner_vertex(c, q[j]);
    both[j] = lit_at(s0, v) && lit_at(s1, v);
    lit_count += both[j] ? 1u : 0u;
  }
  if (lit_count == 0u || lit_count == 3u) return false;
  for (uint j = 0u; j < 3u; ++j) {
    if (!both[j]) continue;
    for (uint m = 0u; m < 3u; ++m) {
      if (both[m]) continue;
      const uint u = cell_corner_vertex(c, q[m]);
      const uint dir = edge_direction(corner_offset(q[j]) - corner_offset(q[m]));
      if (!side_bounded(u, dir, s0) || !side_bounded(u, dir, s1)) return false;
    }
  }
  return true;
}

// The ray bounding the side from lit corner l to unlit corner u at a wavelength slot, and the
// share of the side from l that is lit.
RayResult side_ray(uint u, uint dir, uint slot, out float share) {
  if (lit_at(slot, u)) {
    share = 1.0;
    return stored_ray(slot, u);
  }
  const vec4 h = ray_head[slot][u];
  const uint mask = floatBitsToUint(h.y);
  const uint index = floatBitsToUint(h.x) + bitCount(mask & ((1u << dir) - 1u));
  const uint packed = floatBitsToUint(ray_iris[slot][u][dir / 2u]);
  share = float((packed >> (16u * (dir % 2u))) & 0xFFFFu) / 65535.0;
  return cpu_ray(RAY_VECTORS * index, 0u);
}

vec2 iris_terms(RayResult r) {
  return iris.present == 1u ? vec2(iris_edge_term(r.iris.xy), iris_edge_term(r.iris.zw)) : vec2(IRIS_OPEN);
}

// A point of an edge triangle's polygon: its corner, and its place in the cell at both ends.
struct EdgePoint {
  Corner corner;
  vec2 at0, at1;
  bool grid;  // a lit corner of the cell
};

EdgePoint corner_point(uint c, uint q, uint s0, uint s1) {
  const vec2 o = vec2(corner_offset(q));
  return EdgePoint(corner_at(cell_corner_vertex(c, q), s0, s1), o, o, true);
}

EdgePoint side_point(uint c, uint ql, uint qu, uint s0, uint s1, uvec2 unit_origin, uint bx, uint by, uint side) {
  const uint l = cell_corner_vertex(c, ql), u = cell_corner_vertex(c, qu);
  const vec2 ol = vec2(corner_offset(ql)), ou = vec2(corner_offset(qu));
  const uint dir = edge_direction(corner_offset(ql) - corner_offset(qu));
  float share0, share1;
  RayResult r0 = side_ray(u, dir, s0, share0);
  RayResult r1 = side_ray(u, dir, s1, share1);
  const vec2 uv_l = block_vertex_uv(unit_origin, bx, by, side, l), uv_u = block_vertex_uv(unit_origin, bx, by, side, u);
  vec2 aperture, unused;
  const float incidence0 = first_surface_terms(mix(uv_l, uv_u, share0), aperture);
  const float incidence1 = first_surface_terms(mix(uv_l, uv_u, share1), unused);
  // The corner carries one incidence: the second end's ray takes the ratio of its own.
  r1.intensity *= incidence0 > 0.0 ? incidence1 / incidence0 : 0.0;
  return EdgePoint(Corner(aperture, incidence0, r0, r1, iris_terms(r0)), mix(ol, ou, share0), mix(ol, ou, share1),
                   false);
}

// Writes the records of edge triangle t of the cell at block vertex c for the slots' interval.
void write_edge_triangle(uint c, uint t, uint s0, uint s1, uvec2 unit_origin, uint bx, uint by, uint side,
                         GhostParams gp, vec3 xyz0, vec3 xyz1, float scale, vec2 ends, vec2 px) {
  const uvec3 q = cell_triangle_corners(t);
  bool both[3];
  for (uint j = 0u; j < 3u; ++j) {
    const uint v = cell_corner_vertex(c, q[j]);
    both[j] = lit_at(s0, v) && lit_at(s1, v);
  }
  // The polygon, round the triangle: each lit corner, and each side between a lit and an unlit
  // corner at its edge ray.
  EdgePoint points[4];
  uint n = 0u;
  for (uint j = 0u; j < 3u; ++j) {
    const uint m = (j + 1u) % 3u;
    if (both[j]) points[n++] = corner_point(c, q[j], s0, s1);
    if (both[j] != both[m] && n < 4u) {
      points[n++] = both[j] ? side_point(c, q[j], q[m], s0, s1, unit_origin, bx, by, side)
                            : side_point(c, q[m], q[j], s0, s1, unit_origin, bx, by, side);
    }
  }
  // The copies are spaced by the lit corners' move: the edge's slide along the sides as the
  // wavelength changes would ask for many more copies of small triangles.
  float motion = 0.0;
  for (uint j = 0u; j < n; ++j) {
    if (points[j].grid) motion = max(motion, corner_motion(points[j].corner, px));
  }
  for (uint f = 1u; f + 1u < n; ++f) {
    const EdgePoint a = points[0], b = points[f], d = points[f + 1u];
    // Its share of the cell triangle's sample area (a half cell) at each end.
    const vec2 share = vec2(2.0 * abs(signed_area(a.at0, b.at0, d.at0)), 2.0 * abs(signed_area(a.at1, b.at1, d.at1)));
    const vec2 light = scale * share;
    const float area = min(mm_area(a.corner.r0.sensor, b.corner.r0.sensor, d.corner.r0.sensor),
                           mm_area(a.corner.r1.sensor, b.corner.r1.sensor, d.corner.r1.sensor)) *
                       px.x * px.y;
    if (area >= 1.0) {
      const uint slot = atomicAdd(counters[0], 1u);
      if (slot < params.capacity.x) write_triangle(slot, gp, a.corner, b.corner, d.corner, xyz0, xyz1, light, ends, true, motion);
    } else {
      const uint slot = atomicAdd(counters[1], 1u);
      if (slot < params.capacity.y) write_splat(slot, gp, a.corner, b.corner, d.corner, xyz0, xyz1, light, ends);
    }
  }
}
#endif

void main() {
  read_params();
  // Each ghost's units follow each other, and the ghosts' work differs widely.
  const uint group = spread_workgroup();
  if (group >= counters[WORKERS_WORD]) return;
  const uint lane = gl_LocalInvocationIndex;
  // The ghost whose workgroups hold this one, then its unit.
  uint lo = 0u, hi = params.batch_ghosts;
  while (hi - lo > 1u) {
    const uint mid = (lo + hi) / 2u;
    if (counters[FIRST_WORKER_WORD + 2u * mid] <= group) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const uint ghost = lo;
  const uint g = max(params.grid, 1u);
  const uint s = max(params.sub_grid, 1u);
  const uint listed = listed_units(ghost, g);
  const Unit unit = unit_at(ghost, g, listed, counters[FIRST_WORKER_WORD + 2u * ghost + 1u] + group -
                                                  counters[FIRST_WORKER_WORD + 2u * ghost]);
  // The unit's cells in the chunk, as places [from, to) in the unit's part of the walk.
  const uint unit_cell = unit.first_tile * s * s;
  const uint from = max(first_chunk_cell(), unit_cell) - unit_cell;
  const uint to = min(last_chunk_cell() + 1u, unit_cell + unit.tile_count * s * s) - unit_cell;
  const uint across = units_across(g);
  const uint tile_x0 = (unit.index % across) * UNIT, tile_y0 = (unit.index / across) * UNIT;

  if (lane < 2u) {
    walk_tiles[lane] = 0u;
    traced_tiles[lane] = 0u;
  }
  if (lane < 4u) tile_box[lane] = lane < 2u ? UNIT : 0u;
  barrier();
  {
    const uint tx = tile_x0 + lane % UNIT, ty = tile_y0 + lane / UNIT;
    const bool in_grid = tx < g && ty < g;
    const bool traced = in_grid && (!scouted() || tile_flagged(ghost, g, ty * g + tx));
    const uint bit = 1u << (lane % 32u);
    if (listed != NO_LIST ? traced : in_grid) atomicOr(walk_tiles[lane / 32u], bit);
    if (traced) atomicOr(traced_tiles[lane / 32u], bit);
  }
  barrier();
  if (tile_traced(lane)) {
    const uint place = tiles_below(lane) * s * s;
    if (place < to && place + s * s > from) {
      atomicMin(tile_box[0], lane % UNIT);
      atomicMin(tile_box[1], lane / UNIT);
      atomicMax(tile_box[2], lane % UNIT);
      atomicMax(tile_box[3], lane / UNIT);
    }
  }
  barrier();
  if (tile_box[0] > tile_box[2]) return;
  const uvec2 box_min = uvec2(tile_box[0], tile_box[1]) * s;
  const uvec2 box_end = (uvec2(tile_box[2], tile_box[3]) + 1u) * s;

  const uint side = g * s;
  const uvec2 unit_origin = uvec2(tile_x0, tile_y0) * s;
  const GhostParams gp = ghosts[ghost];
  // The light of one triangle's share of the sample square (uv area 2 / side²).
  const float scale = gp.intensity.x * 2.0 / (float(side) * float(side));
  const vec2 px = params.target_size / (2.0 * params.half_extent_mm);
  const uint first_sample = chunk_first_sample(), last_sample = chunk_last_sample();
  // The wavelengths of the chunk's intervals, in steps from its first one; a single wavelength
  // is both ends of its one interval.
  const uint w_first = min(params.first_interval, params.wavelength_count - 1u);
  const uint last_step = min(w_first + params.interval_count, params.wavelength_count - 1u) - w_first;
  // This ghost's end factors: one pair per interval, at least one.
  const uint band_last = max(params.wavelength_count, 2u) - 2u;
  const uint band_factor_base = params.batch_ghosts * GHOST_PARAMS_VEC2S + ghost * (band_last + 1u);
  uint rays = 0u;
  for (uint by = box_min.y; by < box_end.y; by += BLOCK) {
    for (uint bx = box_min.x; bx < box_end.x; bx += BLOCK) {
      // This invocation's cell of the block, in the unit's cells.
      const uvec2 cell = uvec2(bx + lane % BLOCK, by + lane / BLOCK);
      uint triangles = 0u;
      if (cell.x < box_end.x && cell.y < box_end.y) {
        const uint t = (cell.y / s) * UNIT + cell.x / s;
        const uint place = tiles_below(t) * s * s + (cell.y % s) * s + cell.x % s;
        if (tile_traced(t) && place >= from && place < to) {
          const uint at = 2u * (unit_cell + place);
          triangles = (at >= first_sample ? 1u : 0u) | (at + 1u <= last_sample ? 2u : 0u);
        }
      }
      cell_triangles[lane] = triangles;
      if (lane == 0u) needed_count = 0u;
      barrier();
      for (uint v = lane; v < BLOCK_VERTICES; v += 64u) {
        if (vertex_needed(v)) needed_vertices[atomicAdd(needed_count, 1u)] = v;
      }
      barrier();
      const uint needed = needed_count;
      // A block whose cells all lie outside the round or the traced tiles emits nothing: every
      // invocation has read the count before the next block's clears it.
      if (needed == 0u) {
        barrier();
        continue;
      }
      for (uint first = 0u;; first += SLOTS - 1u) {
        const uint last = min(first + SLOTS - 1u, last_step);
        // This cell's edge triangles of the round, a bit per triangle and interval, and the place
        // of the first of them in the round's list.
        uint edge_mask = 0u, edge_first = 0u;
        const uint step0 = first == 0u ? 0u : first + 1u;
        if (first == 0u) {
          for (uint i = lane; i < needed; i += 64u) {
            const uint v = needed_vertices[i];
            const vec2 uv = block_vertex_uv(unit_origin, bx, by, side, v);
            vec2 aperture;
            vertex_incidence[v] = first_surface_terms(uv, aperture);
            vertex_aperture[v] = aperture;
#ifdef ZELVIK_CPU_RAYS
            vertex_rays[v] = cpu_ray_base(ghost, unit_origin + uvec2(bx + v % (BLOCK + 1u), by + v / (BLOCK + 1u)));
#endif
          }
#ifdef ZELVIK_CPU_RAYS
          barrier();  // the rays below are read where other invocations found them
#endif
        }
        // The round's merged groups and listed records start empty (the round before has read
        // them: a barrier lies between).
        if (lane < GROUPS) group_merged[lane] = 0u;
        if (lane < 3u) listed_count[lane] = 0u;
#ifdef ZELVIK_EDGE_RAYS
        if (params.edge_rays != 0u) {
          for (uint e = lane; e < EDGE_RECORDS / 2u; e += 64u) edge_records[e] = 0u;
        }
#endif
        // Vertex by vertex within each step, so that neighbouring invocations trace neighbours.
        const uint rounds = needed * (last + 1u - step0);
        // r / n in floats, exact for r below 2^22 (it is below SLOTS x BLOCK_VERTICES + 64): the
        // software driver divides integers one invocation at a time.
        const float n = float(max(needed, 1u));
        for (uint r = lane; r < rounds; r += 64u) {
          const uint q = uint((float(r) + 0.5) / n);
          const uint v = needed_vertices[r - q * uint(n)];
          const uint step = step0 + q;
#ifdef ZELVIK_CPU_RAYS
          store_ray(step % SLOTS, v, cpu_ray(vertex_rays[v], w_first + step));
#else
          const vec2 uv = block_vertex_uv(unit_origin, bx, by, side, v);
          store_ray(step % SLOTS, v, trace_ray(uv, w_first + step, gp.head.x, gp.head.y, true));
#endif
          ++rays;
        }
        barrier();
        const uint round_end = last_step == 0u ? params.interval_count : last;
        // Which groups of cells merge at each of the round's intervals, an invocation a group and
        // interval: the software driver runs a test for every invocation of the workgroup that
        // reaches it, busy or not, so the work is dealt out densely.
        const uint merging = min(round_end, first + SLOTS - 1u) - first;
        if (params.merge_pixels >= 0.0) {
          for (uint item = lane; item < GROUPS * merging; item += 64u) {
            const uint group = item % GROUPS, i = first + item / GROUPS;
            const uint gx = 2u * (group % GROUPS_ACROSS), gy = 2u * (group / GROUPS_ACROSS);
            const uint cell0 = gy * BLOCK + gx;
            const uint whole = cell_triangles[cell0] & cell_triangles[cell0 + 1u] & cell_triangles[cell0 + BLOCK] &
                               cell_triangles[cell0 + BLOCK + 1u];
            const uint step0 = min(i, last_step), step1 = min(i + 1u, last_step);
            vec4 gains;
            if (whole == 3u && merge_group(gy * (BLOCK + 1u) + gx, step0 % SLOTS, step1 % SLOTS, px, gains)) {
              atomicOr(group_merged[group], 1u << (i - first));
              group_gains[i - first][group] = gains;
            }
          }
        }
        barrier();
        // The round's records, listed: each cell its triangles that are drawn, as triangle records
        // or splats, and the first cell of a merged group the group's quad.
        if (triangles != 0u) {
          const uint x = lane % BLOCK, y = lane / BLOCK;
          const uint cell_group = (y / 2u) * GROUPS_ACROSS + x / 2u;
          const bool leads = (x & 1u) == 0u && (y & 1u) == 0u;
          const uint row = BLOCK + 1u;
          // The cell's corners in the block's vertices: (x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1).
          const uint c = y * row + x;
          const uvec4 corners = uvec4(c, c + 1u, c + row + 1u, c + row);
          for (uint i = first; i < round_end; ++i) {
            const uint k = i - first;
            if (k < SLOTS - 1u && (group_merged[cell_group] & (1u << k)) != 0u) {
              // The group's first cell lists its quad; the others nothing.
              if (leads) {
                const uint s0 = min(i, last_step) % SLOTS, s1 = min(i + 1u, last_step) % SLOTS;
                const uint q0 = c, q1 = c + 2u, q2 = c + 2u * row + 2u, q3 = c + 2u * row;
                const vec2 a0 = ray_head[s0][q0].xy, b0 = ray_head[s0][q1].xy, c0 = ray_head[s0][q2].xy,
                           d0 = ray_head[s0][q3].xy;
                const vec2 a1 = ray_head[s1][q0].xy, b1 = ray_head[s1][q1].xy, c1 = ray_head[s1][q2].xy,
                           d1 = ray_head[s1][q3].xy;
                const bool first_on = !off_scene(a0, b0, c0, a1, b1, c1);
                const bool second_on = !off_scene(a0, c0, d0, a1, c1, d1);
                const uint at = atomicAdd(listed_count[0], (first_on ? 1u : 0u) + (second_on ? 1u : 0u));
                if (first_on) listed_records[at] = listed_record(q0, q1, q2, k, 1u, cell_group);
                if (second_on) listed_records[at + (first_on ? 1u : 0u)] = listed_record(q0, q2, q3, k, 2u, cell_group);
              }
              continue;
            }
            const uint s0 = min(i, last_step) % SLOTS, s1 = min(i + 1u, last_step) % SLOTS;
            vec2 p0[4], p1[4];
            bool corner_lit[4];
            uvec4 snapped = uvec4(0u);  // bit 0: snapped at the interval's first end, bit 1: at its second
            for (uint q = 0u; q < 4u; ++q) {
              const vec4 h0 = ray_head[s0][corners[q]], h1 = ray_head[s1][corners[q]];
              p0[q] = h0.xy;
              p1[q] = h1.xy;
              corner_lit[q] = (floatBitsToUint(h0.w) & floatBitsToUint(h1.w) & 0x80000000u) != 0u &&
                              h0.z > params.threshold && h1.z > params.threshold;
              snapped[q] = ((floatBitsToUint(h0.w) & SNAPPED_BIT) != 0u ? 1u : 0u) |
                           ((floatBitsToUint(h1.w) & SNAPPED_BIT) != 0u ? 2u : 0u);
            }
            for (uint t = 0u; t < 2u; ++t) {
              // A triangle with a lost corner draws nothing, or with the additional refinement
              // its lit part where the CPU's edge rays bound it (write_edge_triangle): its light
              // as a splat would gather a large cell's share at the ghost's edge into 2 x 2
              // pixels, a speckle on the ghost's smooth light.
              const uint b = t == 0u ? 1u : 2u, d = t == 0u ? 2u : 3u;
              if ((triangles & (1u << t)) == 0u) continue;
              if (!(corner_lit[0] && corner_lit[b] && corner_lit[d])) {
#ifdef ZELVIK_EDGE_RAYS
                if (params.edge_rays != 0u && (corner_lit[0] || corner_lit[b] || corner_lit[d]) &&
                    edge_triangle_drawn(c, t, s0, s1)) {
                  edge_mask |= 1u << (2u * k + t);
                }
#endif
                continue;
              }
              // Snapped corners: at each end one corner at least is lit by its own ray.
              const uint snaps = snapped[0] | snapped[b] | snapped[d];
              if (snaps != 0u && (snapped[0] & snapped[b] & snapped[d]) != 0u) continue;
              if (off_scene(p0[0], p0[b], p0[d], p1[0], p1[b], p1[d])) continue;
              const float area = min(mm_area(p0[0], p0[b], p0[d]), mm_area(p1[0], p1[b], p1[d])) * px.x * px.y;
              const uint record = listed_record(c, corners[b], corners[d], k, snaps != 0u ? 3u : 0u, 0u);
              if (area >= 1.0) {
                listed_records[atomicAdd(listed_count[0], 1u)] = record;
              } else {
                listed_records[LISTED_RECORDS - 1u - atomicAdd(listed_count[1], 1u)] = record;
              }
            }
          }
        }
#ifdef ZELVIK_EDGE_RAYS
        if (edge_mask != 0u) edge_first = atomicAdd(listed_count[2], bitCount(edge_mask));
#endif
        barrier();
        // The round's slots in the pages, taken at once (a page's counter counts every record,
        // kept or not, so that an overflow shows).
        if (lane == 0u) {
          listed_base[0] = atomicAdd(counters[0], listed_count[0]);
          listed_base[1] = atomicAdd(counters[1], listed_count[1]);
        }
        barrier();
        // Then the records, an invocation each.
        const uint triangle_count = listed_count[0], splat_count = listed_count[1];
        const uint triangle_base = listed_base[0], splat_base = listed_base[1];
        for (uint k = lane; k < triangle_count; k += 64u) {
          const uint record = listed_records[k];
          const uint slot = triangle_base + k;
          const uint interval = (record >> 21u) & 7u, kind = (record >> 24u) & 3u;
          const uint i = first + interval;
          const uint step0 = min(i, last_step), step1 = min(i + 1u, last_step);
          const uint s0 = step0 % SLOTS, s1 = step1 % SLOTS;
          // A merged triangle has the light of the four cell triangles it stands for, one with
          // snapped corners that of the sample area it covers.
          const vec4 gains = kind == 1u || kind == 2u ? group_gains[interval][record >> 26u] : vec4(1.0);
          const vec2 light = kind == 0u   ? vec2(scale)
                             : kind == 3u ? scale * snapped_share(record, s0, s1)
                                          : 4.0 * scale * (kind == 1u ? gains.xy : gains.zw);
          const vec2 ends = ghost_band_factors[band_factor_base + min(w_first + step0, band_last)];
          if (slot < params.capacity.x) {
            const Corner a = corner_at(record & 0x7Fu, s0, s1), b = corner_at((record >> 7u) & 0x7Fu, s0, s1),
                         d = corner_at((record >> 14u) & 0x7Fu, s0, s1);
            // One with snapped corners keeps each end's light over the mean of both ends' areas (its
            // lit part can grow several times across the interval), its copies spaced by the move
            // of the corners lit by their own rays.
            float motion = -1.0;
            if (kind == 3u) {
              motion = 0.0;
              for (uint j = 0u; j < 3u; ++j) {
                const uint v = (record >> (7u * j)) & 0x7Fu;
                if (!snapped_at(s0, v) && !snapped_at(s1, v)) {
                  motion = max(motion, corner_motion(j == 0u ? a : j == 1u ? b : d, px));
                }
              }
            }
            write_triangle(slot, gp, a, b, d, wavelengths[w_first + step0].yzw, wavelengths[w_first + step1].yzw,
                           light, ends, kind == 3u, motion);
          }
        }
        for (uint k = lane; k < splat_count; k += 64u) {
          const uint record = listed_records[LISTED_RECORDS - 1u - k];
          const uint slot = splat_base + k;
          const uint i = first + ((record >> 21u) & 7u);
          const uint step0 = min(i, last_step), step1 = min(i + 1u, last_step);
          const uint s0 = step0 % SLOTS, s1 = step1 % SLOTS;
          const vec2 ends = ghost_band_factors[band_factor_base + min(w_first + step0, band_last)];
          const vec2 light = ((record >> 24u) & 3u) == 3u ? scale * snapped_share(record, s0, s1) : vec2(scale);
          if (slot < params.capacity.y) {
            write_splat(slot, gp, corner_at(record & 0x7Fu, s0, s1), corner_at((record >> 7u) & 0x7Fu, s0, s1),
                        corner_at((record >> 14u) & 0x7Fu, s0, s1), wavelengths[w_first + step0].yzw,
                        wavelengths[w_first + step1].yzw, light, ends);
          }
        }
#ifdef ZELVIK_EDGE_RAYS
        // The edge triangles, EDGE_RECORDS at a time: each cell lists those of its own whose
        // places fall in the window, then the window's are written, an invocation each. A round
        // without any (most blocks hold no edge of the light) passes no barrier for them.
        const uint edge_total = listed_count[2];
        for (uint window = 0u; window < edge_total; window += EDGE_RECORDS) {
          if (edge_mask != 0u) {
            const uint c = (lane / BLOCK) * (BLOCK + 1u) + lane % BLOCK;
            uint place = edge_first;
            for (uint bits = edge_mask; bits != 0u; bits &= bits - 1u, ++place) {
              if (place < window || place >= window + EDGE_RECORDS) continue;
              const uint j = uint(findLSB(bits));
              const uint at = place - window;
              atomicOr(edge_records[at / 2u], (c | ((j & 1u) << 7u) | ((j >> 1u) << 8u)) << (16u * (at % 2u)));
            }
          }
          barrier();
          for (uint e = lane; e < min(edge_total - window, EDGE_RECORDS); e += 64u) {
            const uint record = (edge_records[e / 2u] >> (16u * (e % 2u))) & 0xFFFFu;
            const uint i = first + ((record >> 8u) & 7u);
            const uint step0 = min(i, last_step), step1 = min(i + 1u, last_step);
            const vec2 ends = ghost_band_factors[band_factor_base + min(w_first + step0, band_last)];
            write_edge_triangle(record & 0x7Fu, (record >> 7u) & 1u, step0 % SLOTS, step1 % SLOTS, unit_origin, bx,
                                by, side, gp, wavelengths[w_first + step0].yzw, wavelengths[w_first + step1].yzw,
                                scale, ends, px);
          }
          if (window + EDGE_RECORDS >= edge_total) break;
          barrier();
          for (uint e = lane; e < EDGE_RECORDS / 2u; e += 64u) edge_records[e] = 0u;
          barrier();
        }
#endif
        barrier();
        if (last == last_step) break;
      }
    }
  }
  if (rays != 0u) atomicAdd(counters[TRACED_RAYS_WORD], rays);
}
#endif
