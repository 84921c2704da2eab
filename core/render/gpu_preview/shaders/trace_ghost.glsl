#version 460
// Traces ghost paths on the GPU with the same optics as the CPU tracer: rays from the light
// through sample points of the first surface, across the path's reflections and refractions, to
// the sensor. The scout marks which cells of a coarse sample grid reach the sensor; the trace
// turns every fine-grid triangle whose neighbourhood the scout found lit into a triangle record
// (or a splat when it covers less than a pixel) for the two wavelengths of its interval.
// zelvik-entry: scout_main compute
// zelvik-entry: main compute
// zelvik-entry: rays_main compute

layout(local_size_x = 64) in;

layout(set = 0, binding = 0, std140) uniform TraceParams {
  layout(offset = 0) vec3 light_position;
  layout(offset = 16) float param_a;
  layout(offset = 20) float threshold;
  layout(offset = 24) float intensity_scale;
  layout(offset = 32) vec2 half_extent_mm;
  layout(offset = 40) vec2 target_size;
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
  layout(offset = 120) uint additional_refinement;
  layout(offset = 124) uint subdivision_limit;
} params;

struct Surface {
  uvec4 head;  // kind, octaves
  vec4 p0;
  vec4 p1;
  vec4 p2;
  vec4 p3;
};
struct Medium {
  uvec4 kind;
  vec4 b;
  vec4 c;
};
struct PathEvent {
  uvec4 head;  // surface index, kind
  Medium medium_in;
  Medium medium_out;
  vec4 coating;  // thickness nm, index
};
struct GhostParams {
  uvec4 head;  // first event, event count, path id, selected
  vec4 intensity;
  vec4 barrel;
  vec4 color_matrix[3];
};

layout(set = 0, binding = 1, std430) readonly buffer Surfaces { Surface surfaces[]; };
layout(set = 0, binding = 2, std430) readonly buffer Paths { PathEvent events[]; };
layout(set = 0, binding = 3, std430) readonly buffer Wavelengths { vec4 wavelengths[]; };
layout(set = 0, binding = 4, std430) buffer TrianglePage { float triangles[]; };
layout(set = 0, binding = 5, std430) buffer AdaptiveTiles { uint tiles[]; };
layout(set = 0, binding = 6, std430) buffer SplatPage { float splats[]; };
layout(set = 0, binding = 7, std430) readonly buffer Ghosts { GhostParams ghosts[]; };
layout(set = 0, binding = 8, std430) buffer Counters { uint counters[4]; };

const uint KIND_SPHERICAL = 0u;
const uint KIND_CYLINDRICAL = 1u;
const uint KIND_FLAT = 2u;
const uint KIND_IRIS = 3u;
const uint KIND_SENSOR = 4u;
const uint KIND_BARREL = 5u;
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
};

float refractive_index(Medium m, float wavelength_nm) {
  if (m.kind.x == 0u) return m.b.x;
  const float um = wavelength_nm * 0.001;
  const float l = um * um;
  const float sum = 1.0 + m.b.x * l / (l - m.c.x) + m.b.y * l / (l - m.c.y) + m.b.z * l / (l - m.c.z);
  return sqrt(sum);
}

vec3 facing(vec3 n, vec3 d) { return dot(n, d) > 0.0 ? -n : n; }

bool within_aperture(vec3 p, float ox, float oy, float a) {
  const float dx = p.x - ox;
  const float dy = p.y - oy;
  return dx * dx + dy * dy <= a * a;
}

vec2 aperture_coords(vec3 p, float ox, float oy, float a) {
  const float scale = 2.0 * (a > EPS ? a : EPS);
  return vec2((p.x - ox) / scale + 0.5, (p.y - oy) / scale + 0.5);
}

bool passes_cap(float oz, float dz, float t, float zs, float radius, float sag) {
  const float depth = oz + t * dz - zs;
  return radius > 0.0 ? depth <= sag : depth >= -sag;
}

// The smaller acceptable root, or -1e30 when neither is.
float pick_root(float t0, float t1, float oz, float dz, float zs, float radius, float sag) {
  const bool ok0 = t0 >= -0.01 && passes_cap(oz, dz, t0, zs, radius, sag);
  const bool ok1 = t1 >= -0.01 && passes_cap(oz, dz, t1, zs, radius, sag);
  if (ok0 && ok1) return min(t0, t1);
  if (ok0) return t0;
  if (ok1) return t1;
  return -1e30;
}

// Roots of qa t² + qb t + qc without cancellation between -qb and the discriminant's root.
bool solve_quadratic(float qa, float qb, float qc, out float t0, out float t1) {
  t0 = 0.0;
  t1 = 0.0;
  const float disc = qb * qb - 4.0 * qa * qc;
  if (!(disc >= 0.0)) return false;
  const float root = sqrt(disc);
  const float q = -0.5 * (qb + (qb >= 0.0 ? root : -root));
  if (q == 0.0) return true;
  t0 = q / qa;
  t1 = qc / q;
  if (t1 < t0) {
    const float t = t0;
    t0 = t1;
    t1 = t;
  }
  return true;
}

Hit miss() { return Hit(false, vec2(0.0), vec3(0.0), vec3(0.0)); }

Hit intersect_curved(Surface s, vec3 o, vec3 d, bool cylinder) {
  const float r = s.p0.w;
  const float a = s.p1.x;
  const vec3 vertex = vec3(s.p0.x, s.p0.y, s.p0.z);
  const vec3 centre = vec3(s.p0.x, s.p0.y, s.p0.z + r);
  // Measured from the vertex, which keeps the digits near the surface.
  vec3 v = o - vertex;
  vec3 dd = d;
  vec3 axis = vec3(0.0);
  if (cylinder) {
    const float theta = s.p1.y * DEG;
    axis = vec3(sin(theta), cos(theta), 0.0);
    dd = d - dot(d, axis) * axis;
    v = v - dot(v, axis) * axis;
  }
  const float qa = dot(dd, dd);
  if (cylinder && abs(qa) < 1e-6) return miss();
  const float qb = 2.0 * (dot(v, dd) - r * dd.z);
  const float qc = dot(v, v) - 2.0 * r * v.z;
  float t0, t1;
  if (!solve_quadratic(qa, qb, qc, t0, t1)) return miss();
  const float sag = abs(r) - sqrt(cylinder ? max(r * r - a * a, 0.0) : r * r - a * a);
  const float t = pick_root(t0, t1, o.z, d.z, s.p0.z, r, sag);
  if (t == -1e30) return miss();
  const vec3 p = o + t * d;
  if (!within_aperture(p, s.p0.x, s.p0.y, a)) return miss();
  vec3 n;
  if (cylinder) {
    const vec3 radial = (p - centre) - dot(p - centre, axis) * axis;
    const float radial_sq = dot(radial, radial);
    if (radial_sq <= 1e-12) return miss();
    n = radial / sqrt(radial_sq);
  } else {
    n = (p - centre) / length(p - centre);
  }
  return Hit(true, aperture_coords(p, s.p0.x, s.p0.y, a), p, facing(n, d));
}

Hit intersect_flat(Surface s, vec3 o, vec3 d) {
  const vec3 n = vec3(0.0, 0.0, d.z > 0.0 ? -1.0 : 1.0);
  if (abs(dot(d, n)) < 1e-6) return miss();
  const float t = (s.p0.z - o.z) / d.z;
  if (t < 0.0) return miss();
  const vec3 p = o + t * d;
  if (!within_aperture(p, s.p0.x, s.p0.y, s.p0.w)) return miss();
  return Hit(true, aperture_coords(p, s.p0.x, s.p0.y, s.p0.w), p, n);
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
  const vec2 gradients[8] = vec2[8](vec2(1, 0), vec2(-1, 0), vec2(0, 1), vec2(0, -1), vec2(c, c),
                                    vec2(-c, c), vec2(c, -c), vec2(-c, -c));
  const uint h = hash_mix(seed ^ (uint(cx) * 0x27D4EB2Du) ^ (uint(cy) * 0x165667B1u));
  const vec2 g = gradients[h & 7u];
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

vec2 fresnel_uncoated(float cos_i, float n1, float n2) {
  const float ratio = n1 / n2;
  const float sin2_t = (1.0 - cos_i * cos_i) * (ratio * ratio);
  if (sin2_t >= 1.0) return vec2(1.0, 0.0);
  const float cos_t = sqrt(1.0 - sin2_t);
  const float den_s = n1 * cos_i + n2 * cos_t;
  const float den_p = n2 * cos_i + n1 * cos_t;
  if (abs(den_s) < 1e-6 || abs(den_p) < 1e-6) return vec2(1.0, 0.0);
  const float rs = (n1 * cos_i - n2 * cos_t) / den_s;
  const float rp = (n2 * cos_i - n1 * cos_t) / den_p;
  const float r = (rs * rs + rp * rp) / 2.0;
  return vec2(r, 1.0 - r);
}

vec2 fresnel_coated(float cos_i, float n1, float n2, float nc, float thickness_nm, float wavelength_nm) {
  const float r1c = n1 / nc;
  const float sin2_c = (1.0 - cos_i * cos_i) * (r1c * r1c);
  if (sin2_c >= 1.0) return vec2(1.0, 0.0);
  const float cos_c = sqrt(1.0 - sin2_c);
  const float rc2 = nc / n2;
  const float sin2_2 = (1.0 - cos_c * cos_c) * (rc2 * rc2);
  if (sin2_2 >= 1.0) return vec2(1.0, 0.0);
  if (abs(cos_i) < 1e-6 || abs(cos_c) < 1e-6) return vec2(1.0, 0.0);
  const float cos_2 = sqrt(1.0 - sin2_2);
  if (abs(cos_2) < 1e-6) return vec2(1.0, 0.0);
  const float r01 = (n1 * cos_i - nc * cos_c) / (n1 * cos_i + nc * cos_c);
  const float r12 = (nc * cos_c - n2 * cos_2) / (nc * cos_c + n2 * cos_2);
  const float phi = 2.0 * (6.2831855 * nc * (thickness_nm * 1e-9) * cos_c / (wavelength_nm * 1e-9));
  const float cos_phi = cos(phi);
  const float den = 1.0 + r01 * r01 * r12 * r12 + 2.0 * r01 * r12 * cos_phi;
  if (abs(den) < 1e-6) return vec2(0.0, 1.0);
  const float r = clamp((r01 * r01 + r12 * r12 + 2.0 * r01 * r12 * cos_phi) / den, 0.0, 1.0);
  const float t01 = 2.0 * n1 * cos_i / (n1 * cos_i + nc * cos_c);
  const float t12 = 2.0 * nc * cos_c / (nc * cos_c + n2 * cos_2);
  const float t = clamp(t01 * t01 * t12 * t12 / den * (n2 * cos_2) / (n1 * cos_i), 0.0, 1.0 - r);
  return vec2(r, t);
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
  const float disc_u = sqrt(max(1.0 - v * v / 2.0, 0.0));
  const float disc_v = sqrt(max(1.0 - u * u / 2.0, 0.0));
  if (s.head.x == KIND_CYLINDRICAL) {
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
  if (s.head.x == KIND_FLAT) {
    point = vec3(s.p0.x + r * u * disc_u, s.p0.y + r * v * disc_v, s.p0.z);
    return true;
  }
  return false;
}

RayResult trace_ray(vec2 uv, float wavelength_nm, uint first_event, uint event_count) {
  RayResult result = RayResult(false, vec2(0.0), 0.0, 0u, vec4(0.0));
  vec3 origin;
  if (params.surface_count == 0u || !first_surface_point(uv.x, uv.y, origin)) return result;
  vec3 direction = normalize(origin - params.light_position);
  float intensity = 1.0;
  float medium_index = AIR_INDEX;
  for (uint k = 0u; k < event_count; ++k) {
    if (intensity == 0.0) {
      result.intensity = 0.0;
      return result;
    }
    const PathEvent event = events[first_event + k];
    const uint index = event.head.x;
    result.intensity = intensity;
    if (index >= params.surface_count) return result;
    const Surface s = surfaces[index];
    const uint kind = s.head.x;
    if (kind <= KIND_FLAT) {
      const Hit hit = kind == KIND_FLAT ? intersect_flat(s, origin, direction)
                                        : intersect_curved(s, origin, direction, kind == KIND_CYLINDRICAL);
      if (!hit.hit) return result;
      const float n1 = medium_index;
      const float n2 = refractive_index(event.medium_out, wavelength_nm);
      if (event.head.y == EVENT_REFRACT) medium_index = n2;
      const float cos_i = clamp(-dot(direction, hit.normal), -1.0, 1.0);
      const vec2 terms = event.coating.x < 1.0
                             ? fresnel_uncoated(cos_i, n1, n2)
                             : fresnel_coated(cos_i, n1, n2, event.coating.y, event.coating.x, wavelength_nm);
      origin = hit.position;
      if (event.head.y == EVENT_REFRACT) {
        const float eta = n1 / n2;
        const float dn = dot(direction, hit.normal);
        const float kk = (1.0 - dn * dn) * (eta * eta);
        if (kk > 1.0) {
          result.intensity = 0.0;
          return result;
        }
        direction = normalize(eta * direction + (eta * -dn - sqrt(1.0 - kk)) * hit.normal);
        intensity = intensity * terms.y;
      } else {
        direction = normalize(direction - (2.0 * dot(direction, hit.normal)) * hit.normal);
        intensity = intensity * terms.x;
      }
      continue;
    }
    if (kind == KIND_BARREL) {
      const Hit hit = intersect_barrel(s, origin, direction);
      if (!hit.hit) return result;
      vec3 normal = hit.normal;
      if (s.p2.w != 0.0 && s.head.y != 0u) {
        const float first = fractal_noise(hit.coords.x, hit.coords.y, s.p1.z, s.p1.w, s.head.y, 0x5EEDBA11u);
        const float second = fractal_noise(hit.coords.x, hit.coords.y, s.p1.w, s.p1.z, s.head.y, 0xA11E5EEDu);
        normal.z = normal.z + s.p2.w * (first + second);
        normal = normalize(normal);
      }
      origin = hit.position;
      const float c = min(1.0, abs(max(-1.0, -dot(direction, normal))));
      const float r0 = clamp(s.p2.x, 0.0, 1.0);
      const float f = clamp(s.p2.y, 0.0, 1.0);
      const float grazing = 1.0 - c;
      const float g2 = grazing * grazing;
      const float reflectance = clamp(r0 + f * (1.0 - r0) * (g2 * g2 * grazing), 0.0, 1.0);
      const float kept = clamp(1.0 - s.p2.z, 0.0, 1.0);
      direction = normalize(direction - (2.0 * dot(direction, normal)) * normal);
      intensity = intensity * reflectance * kept;
      continue;
    }
    // Iris (z first in p0) or sensor.
    const float dz = direction.z;
    const float t = (s.p0.x - origin.z) / dz;
    if (kind == KIND_IRIS) {
      if (abs(dz) < 1e-6 || t < 0.0) return result;
      const vec3 p = origin + t * direction;
      const vec2 rel = vec2(p.x - s.p0.y, p.y - s.p0.z);
      if (result.iris_count == 0u) result.iris.xy = rel;
      if (result.iris_count == 1u) result.iris.zw = rel;
      result.iris_count += 1u;
      continue;
    }
    if (kind != KIND_SENSOR) return result;
    if (abs(dz) < 1e-6 || t < 0.0) continue;
    const vec3 p = origin + t * direction;
    result.reached = true;
    result.sensor = p.xy;
    result.intensity = intensity;
    return result;
  }
  result.intensity = intensity;
  return result;
}

uint invocation_index() {
  return gl_GlobalInvocationID.y * gl_NumWorkGroups.x * gl_WorkGroupSize.x + gl_GlobalInvocationID.x;
}

bool lit(RayResult r) { return r.reached && r.intensity > params.threshold; }

#ifdef ZELVIK_ENTRY_scout_main
void main() {
  const uint id = invocation_index();
  if (id >= params.sample_count) return;
  const uint per_sample = max(params.sub_grid, 1u);
  const uint w = id % params.wavelength_count;
  const uint rest = id / params.wavelength_count;
  const uint k = rest % per_sample;
  const uint cell_of_batch = rest / per_sample;
  const uint g = max(params.grid, 1u);
  const uint ghost = cell_of_batch / (g * g);
  const uint cell = cell_of_batch % (g * g);
  // Samples of a cell spread along its diagonal.
  const float f = (float(k) + 0.5) / float(per_sample);
  const vec2 uv = (vec2(cell % g, cell / g) + vec2(f)) / float(g) * 2.0 - 1.0;
  const GhostParams gp = ghosts[ghost];
  if (lit(trace_ray(uv, wavelengths[w].x, gp.head.x, gp.head.y))) atomicOr(tiles[cell_of_batch], 1u);
}
#endif

#ifdef ZELVIK_ENTRY_rays_main
// Test entry: ray i reads (u, v, wavelength index) from the splat page and writes (sensor x,
// sensor y, intensity, reached) to the triangle page, along the first ghost's path.
void main() {
  const uint id = invocation_index();
  if (id >= params.sample_count) return;
  const vec2 uv = vec2(splats[4u * id], splats[4u * id + 1u]);
  const uint w = uint(splats[4u * id + 2u]);
  const GhostParams gp = ghosts[0];
  const RayResult r = trace_ray(uv, wavelengths[w].x, gp.head.x, gp.head.y);
  triangles[4u * id] = r.sensor.x;
  triangles[4u * id + 1u] = r.sensor.y;
  triangles[4u * id + 2u] = r.intensity;
  triangles[4u * id + 3u] = r.reached ? 1.0 : 0.0;
}
#endif

#ifdef ZELVIK_ENTRY_main
vec3 tinted(GhostParams gp, vec3 xyz) {
  return vec3(dot(gp.color_matrix[0].xyz, xyz), dot(gp.color_matrix[1].xyz, xyz),
              dot(gp.color_matrix[2].xyz, xyz));
}

vec2 to_pixels(vec2 mm) { return mm / (2.0 * params.half_extent_mm) * params.target_size; }

float pixel_area(vec2 a, vec2 b, vec2 c) {
  const vec2 pa = to_pixels(a), pb = to_pixels(b), pc = to_pixels(c);
  return 0.5 * abs((pb.x - pa.x) * (pc.y - pa.y) - (pc.x - pa.x) * (pb.y - pa.y));
}

bool tile_lit(uint ghost, int tx, int ty) {
  const int g = int(params.grid);
  if (tx < 0 || ty < 0 || tx >= g || ty >= g) return false;
  return tiles[ghost * uint(g * g) + uint(ty * g + tx)] != 0u;
}

void main() {
  const uint id = invocation_index();
  const uint per_ghost = params.sample_count * params.interval_count;
  if (id >= per_ghost * params.batch_ghosts) return;
  const uint ghost = id / per_ghost;
  const uint interval = params.first_interval + (id % per_ghost) / params.sample_count;
  const uint sample_index = params.first_sample + id % params.sample_count;
  const uint side = max(params.grid * params.sub_grid, 1u);
  const uint cell = sample_index / 2u;
  const uint cx = cell % side;
  const uint cy = cell / side;
  if (cy >= side) return;
  if (params.adaptive != 0xFFFFFFFFu && params.adaptive != 0u) {
    // Only cells next to a coarse cell the scout found lit.
    const int tx = int(cx / params.sub_grid);
    const int ty = int(cy / params.sub_grid);
    bool any = false;
    for (int dy = -1; dy <= 1 && !any; ++dy) {
      for (int dx = -1; dx <= 1 && !any; ++dx) any = tile_lit(ghost, tx + dx, ty + dy);
    }
    if (!any) return;
  }
  uvec2 corners[3];
  corners[0] = uvec2(cx, cy);
  corners[1] = (sample_index & 1u) == 0u ? uvec2(cx + 1u, cy) : uvec2(cx + 1u, cy + 1u);
  corners[2] = (sample_index & 1u) == 0u ? uvec2(cx + 1u, cy + 1u) : uvec2(cx, cy + 1u);
  const uint w0 = min(interval, params.wavelength_count - 1u);
  const uint w1 = min(interval + 1u, params.wavelength_count - 1u);
  const GhostParams gp = ghosts[ghost];
  RayResult r0[3];
  RayResult r1[3];
  uint valid = 0u;
  for (uint k = 0u; k < 3u; ++k) {
    const vec2 uv = vec2(corners[k]) / float(side) * 2.0 - 1.0;
    r0[k] = trace_ray(uv, wavelengths[w0].x, gp.head.x, gp.head.y);
    r1[k] = w1 == w0 ? r0[k] : trace_ray(uv, wavelengths[w1].x, gp.head.x, gp.head.y);
    if (lit(r0[k]) && lit(r1[k])) valid += 1u;
  }
  if (valid == 0u) return;
  // Light of the triangle's share of the sample square, per unit of sample area.
  const float cell_area = 2.0 / (float(side) * float(side));
  const float gain = gp.intensity.x * cell_area;
  const vec3 xyz0 = wavelengths[w0].yzw * gain;
  const vec3 xyz1 = wavelengths[w1].yzw * gain;
  const float area0 = pixel_area(r0[0].sensor, r0[1].sensor, r0[2].sensor);
  const float area1 = pixel_area(r1[0].sensor, r1[1].sensor, r1[2].sensor);
  if (valid == 3u && min(area0, area1) >= 1.0) {
    const uint slot = atomicAdd(counters[0], 1u);
    if (slot >= params.capacity.x) return;
    const uint base = slot * TRIANGLE_FLOATS;
    for (uint k = 0u; k < 3u; ++k) {
      const vec3 c0 = tinted(gp, xyz0 * r0[k].intensity / area0);
      const vec3 c1 = tinted(gp, xyz1 * r1[k].intensity / area1);
      const uint p = base + 4u * k;
      triangles[p] = r0[k].sensor.x;
      triangles[p + 1u] = r0[k].sensor.y;
      triangles[p + 2u] = r1[k].sensor.x;
      triangles[p + 3u] = r1[k].sensor.y;
      triangles[p + 12u] = c0.x;
      triangles[p + 13u] = c0.y;
      triangles[p + 14u] = c0.z;
      triangles[p + 15u] = 0.0;
      triangles[p + 24u] = c1.x;
      triangles[p + 25u] = c1.y;
      triangles[p + 26u] = c1.z;
      triangles[p + 27u] = 0.0;
      triangles[p + 36u] = r0[k].iris.x;
      triangles[p + 37u] = r0[k].iris.y;
      triangles[p + 38u] = r0[k].iris.z;
      triangles[p + 39u] = r0[k].iris.w;
    }
    triangles[base + 48u] = uintBitsToFloat(r0[0].iris_count);
    return;
  }
  // Too small to cover a pixel centre reliably, or partly lost: the lit corners' light as one
  // splat at their centre.
  vec2 p0 = vec2(0.0), p1 = vec2(0.0);
  float i0 = 0.0, i1 = 0.0;
  vec4 iris = vec4(0.0);
  uint iris_count = 0u;
  for (uint k = 0u; k < 3u; ++k) {
    if (!(lit(r0[k]) && lit(r1[k]))) continue;
    p0 += r0[k].sensor;
    p1 += r1[k].sensor;
    i0 += r0[k].intensity;
    i1 += r1[k].intensity;
    iris = r0[k].iris;
    iris_count = r0[k].iris_count;
  }
  const uint slot = atomicAdd(counters[1], 1u);
  if (slot >= params.capacity.y) return;
  const uint base = slot * SPLAT_FLOATS;
  const float n = float(valid);
  // A splat covers 2 x 2 pixels.
  const vec3 c0 = tinted(gp, xyz0 * (i0 / 3.0) / 4.0);
  const vec3 c1 = tinted(gp, xyz1 * (i1 / 3.0) / 4.0);
  splats[base] = p0.x / n;
  splats[base + 1u] = p0.y / n;
  splats[base + 2u] = p1.x / n;
  splats[base + 3u] = p1.y / n;
  splats[base + 4u] = c0.x;
  splats[base + 5u] = c0.y;
  splats[base + 6u] = c0.z;
  splats[base + 7u] = 0.0;
  splats[base + 8u] = c1.x;
  splats[base + 9u] = c1.y;
  splats[base + 10u] = c1.z;
  splats[base + 11u] = 0.0;
  splats[base + 12u] = iris.x;
  splats[base + 13u] = iris.y;
  splats[base + 14u] = iris.z;
  splats[base + 15u] = iris.w;
  splats[base + 16u] = uintBitsToFloat(iris_count);
  splats[base + 17u] = 2.0 / params.target_size.x;  // half the splat's side in clip units
  splats[base + 18u] = 2.0 / params.target_size.y;
}
#endif
