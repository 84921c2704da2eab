#version 460
// The lens cross-section as a signed-distance scene, seen through the orbit camera with an
// orthographic projection: the shaded scene, the grid behind it and the element id per pixel.
// zelvik-entry: vs_main vertex
// zelvik-entry: fs_main fragment
// zelvik-entry: fs_grid_main fragment
// zelvik-entry: fs_pick_main fragment

struct Surface {
  float plane_z, center_z, radius, axis_sin, axis_cos;
  uint kind;
  float offset_x, offset_y;
};
struct Body {
  Surface front;
  Surface back;
  float rim_ox, rim_oy, rim_oz, rim_dx, rim_dy, rim_dz, rim_radius, rim_half_angle;
  uint rim_is_cone, r0, r1, r2;
  float z_front, z_back, max_aperture, refractive_index;
  uint front_element, back_element, r3, r4;
};
struct Barrel {
  float offset_x, offset_y, center_z, radius, forward_extent, backward_extent;
  uint element_index, reserved;
};

layout(set = 0, binding = 0) uniform Uniforms {
  uint body_count;
  uint barrel_count;
  float zoom;
  float aspect;
  vec4 forward;
  vec4 right;
  vec4 up;
  vec3 pan;
  uint selected_element;
  uint cross_section;
  uint u_r0, u_r1, u_r2;
  float barrel_opacity;
  float light_theme;
  uint u_r3, u_r4;
} u;
layout(std430, set = 0, binding = 1) readonly buffer Bodies { Body bodies[]; };
layout(std430, set = 0, binding = 2) readonly buffer SensorBuf {
  float x, y, z, half_width, half_height, half_thickness;
  uint present, visible, element_index, reserved;
} sensor;
layout(std430, set = 0, binding = 3) readonly buffer IrisBuf {
  float x, y, z, inner_radius, outer_radius, half_thickness;
  uint present, element_index, r0, r1;
} iris;
layout(std430, set = 0, binding = 4) readonly buffer Barrels { Barrel barrels[]; };

const float S = 0.002;  // scene units per millimetre
const uint BODY_BIT = 0x80000000u;

#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) out vec2 v_ndc;
void main() {
  const vec2 corners[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(-1, 1), vec2(1, -1), vec2(1, 1));
  v_ndc = corners[gl_VertexIndex];
  gl_Position = vec4(v_ndc, 0.0, 1.0);
}
#else

layout(location = 0) in vec2 v_ndc;

// Scene box centre and radius, the same as the host computes for the ray overlay.
void scene_frame(out vec3 c, out float rho) {
  vec3 lo = vec3(1e9), hi = vec3(-1e9);
  bool any_shape = false;
  for (uint i = 0u; i < u.body_count; ++i) {
    Body b = bodies[i];
    float m = b.max_aperture * S;
    lo = min(lo, vec3(min(b.z_front, b.z_back) * S - m * 0.1, min(b.front.offset_y, b.back.offset_y) * S - m,
                      min(b.front.offset_x, b.back.offset_x) * S - m));
    hi = max(hi, vec3(max(b.z_front, b.z_back) * S + m * 0.1, max(b.front.offset_y, b.back.offset_y) * S + m,
                      max(b.front.offset_x, b.back.offset_x) * S + m));
    any_shape = true;
  }
  for (uint i = 0u; i < u.barrel_count; ++i) {
    Barrel b = barrels[i];
    float r = (b.radius + 0.5) * S;
    lo = min(lo, vec3((b.center_z - b.backward_extent) * S, b.offset_y * S - r, b.offset_x * S - r));
    hi = max(hi, vec3((b.center_z + b.forward_extent) * S, b.offset_y * S + r, b.offset_x * S + r));
    any_shape = true;
  }
  if (sensor.present != 0u) {
    lo = min(lo, vec3((sensor.z - sensor.half_thickness) * S, (sensor.y - sensor.half_width) * S, (sensor.x - sensor.half_height) * S));
    hi = max(hi, vec3((sensor.z + sensor.half_thickness) * S, (sensor.y + sensor.half_width) * S, (sensor.x + sensor.half_height) * S));
    any_shape = true;
  }
  if (iris.present != 0u) {
    lo = min(lo, vec3((iris.z - iris.half_thickness) * S, (iris.y - iris.outer_radius) * S, (iris.x - iris.outer_radius) * S));
    hi = max(hi, vec3((iris.z + iris.half_thickness) * S, (iris.y + iris.outer_radius) * S, (iris.x + iris.outer_radius) * S));
    any_shape = true;
  }
  if (!any_shape) { c = vec3(0); rho = 1.0; return; }
  c = (lo + hi) * 0.5;
  rho = max(max(length(c - lo), length(c - hi)), 0.25);
}

// Scene axes (axis, y, x) to millimetres (x, y, z).
vec3 to_mm(vec3 s) { return vec3(s.z, s.y, s.x) / S; }

// The shapes whose boxes this pixel's ray crosses; the distance maps look at no others.
uvec2 g_bodies = uvec2(0);
uvec2 g_barrels = uvec2(0);
bool g_iris = false;
bool g_sensor = false;
float g_eps = 0.02;  // half a target pixel, millimetres

bool has_bit(uvec2 mask, uint i) { return ((i < 32u ? mask.x >> i : mask.y >> (i - 32u)) & 1u) != 0u; }
uvec2 with_bit(uvec2 mask, uint i) { return i < 32u ? uvec2(mask.x | (1u << i), mask.y) : uvec2(mask.x, mask.y | (1u << (i - 32u))); }

// The ray's interval through a box given in millimetres (x, y, z); empty when t1 < t0.
vec2 box_interval(vec3 origin, vec3 dir, vec3 lo_mm, vec3 hi_mm, float pad) {
  vec3 lo = vec3(lo_mm.z - pad, lo_mm.y - pad, lo_mm.x - pad) * S;
  vec3 hi = vec3(hi_mm.z + pad, hi_mm.y + pad, hi_mm.x + pad) * S;
  vec3 inv = 1.0 / mix(dir, vec3(1e-20), equal(dir, vec3(0.0)));
  vec3 a = (lo - origin) * inv, b = (hi - origin) * inv;
  vec3 near = min(a, b), far = max(a, b);
  return vec2(max(max(near.x, near.y), max(near.z, 0.0)), min(min(far.x, far.y), far.z));
}

// Fills the masks; returns the ray's interval over all solids (x > y when it meets none).
vec2 cull_solids(vec3 origin, vec3 dir, float pad) {
  vec2 span = vec2(1e30, -1e30);
  for (uint i = 0u; i < u.body_count; ++i) {
    Body b = bodies[i];
    float ap = b.max_aperture;
    vec3 lo = vec3(min(b.front.offset_x, b.back.offset_x) - ap, min(b.front.offset_y, b.back.offset_y) - ap, min(b.z_front, b.z_back));
    vec3 hi = vec3(max(b.front.offset_x, b.back.offset_x) + ap, max(b.front.offset_y, b.back.offset_y) + ap, max(b.z_front, b.z_back));
    vec2 t = box_interval(origin, dir, lo, hi, pad);
    if (t.y >= t.x) { g_bodies = with_bit(g_bodies, i); span = vec2(min(span.x, t.x), max(span.y, t.y)); }
  }
  if (iris.present != 0u) {
    vec3 e = vec3(iris.outer_radius, iris.outer_radius, iris.half_thickness);
    vec2 t = box_interval(origin, dir, vec3(iris.x, iris.y, iris.z) - e, vec3(iris.x, iris.y, iris.z) + e, pad);
    if (t.y >= t.x) { g_iris = true; span = vec2(min(span.x, t.x), max(span.y, t.y)); }
  }
  if (sensor.present != 0u) {
    vec3 e = vec3(sensor.half_height, sensor.half_width, max(sensor.half_thickness, 2.0 * g_eps));
    vec2 t = box_interval(origin, dir, vec3(sensor.x, sensor.y, sensor.z) - e, vec3(sensor.x, sensor.y, sensor.z) + e, pad);
    if (t.y >= t.x) { g_sensor = true; span = vec2(min(span.x, t.x), max(span.y, t.y)); }
  }
  return span;
}

vec2 cull_barrels(vec3 origin, vec3 dir, float pad) {
  vec2 span = vec2(1e30, -1e30);
  for (uint i = 0u; i < u.barrel_count; ++i) {
    Barrel b = barrels[i];
    float r = b.radius + 0.4;
    vec3 lo = vec3(b.offset_x - r, b.offset_y - r, b.center_z - b.backward_extent);
    vec3 hi = vec3(b.offset_x + r, b.offset_y + r, b.center_z + b.forward_extent);
    vec2 t = box_interval(origin, dir, lo, hi, pad);
    if (t.y >= t.x) { g_barrels = with_bit(g_barrels, i); span = vec2(min(span.x, t.x), max(span.y, t.y)); }
  }
  return span;
}

float face_distance(Surface f, vec3 q) {
  if (f.kind == 0u) return f.plane_z - q.z;
  if (f.kind == 1u) return q.z - f.plane_z;
  vec3 c = vec3(f.offset_x, f.offset_y, f.center_z);
  vec3 w = q - c;
  if (f.kind >= 6u) {
    vec3 axis = vec3(f.axis_cos, f.axis_sin, 0.0);
    w -= dot(w, axis) * axis;
  }
  float l = length(w);
  // Glass inside the curvature sphere (or cylinder) for 2, 3, 6, 7; outside it otherwise.
  bool inside = f.kind == 2u || f.kind == 3u || f.kind == 6u || f.kind == 7u;
  return inside ? l - f.radius : f.radius - l;
}

float body_distance(Body b, vec3 q) {
  float d = max(face_distance(b.front, q), face_distance(b.back, q));
  vec3 o = vec3(b.rim_ox, b.rim_oy, b.rim_oz);
  vec3 dir = vec3(b.rim_dx, b.rim_dy, b.rim_dz);
  vec3 w = q - o;
  float h = dot(w, dir);
  float radial = length(w - h * dir);
  float rim = b.rim_is_cone != 0u ? radial * cos(b.rim_half_angle) - h * sin(b.rim_half_angle) : radial - b.rim_radius;
  d = max(d, rim);
  return max(d, max(b.z_front - q.z, q.z - b.z_back));
}

float iris_distance(vec3 q) {
  float r = length(q.xy - vec2(iris.x, iris.y));
  float ring = max(iris.inner_radius - r, r - iris.outer_radius);
  return max(abs(q.z - iris.z) - iris.half_thickness, ring);
}

float sensor_distance(vec3 q) {
  // The sensor is far thinner than a pixel at most zooms: drawn at least two pixels thick.
  vec3 e = vec3(sensor.half_height, sensor.half_width, max(sensor.half_thickness, 2.0 * g_eps));
  vec3 d = abs(q - vec3(sensor.x, sensor.y, sensor.z)) - e;
  return length(max(d, 0.0)) + min(max(d.x, max(d.y, d.z)), 0.0);
}

float barrel_distance(Barrel b, vec3 q) {
  float r = length(q.xy - vec2(b.offset_x, b.offset_y));
  float wall = abs(r - b.radius) - 0.4;
  return max(wall, max(b.center_z - b.backward_extent - q.z, q.z - b.center_z - b.forward_extent));
}

// Cuts away the half of the scene between the camera and the plane through the centre.
float cut(float d, vec3 s, vec3 centre) {
  if (u.cross_section == 0u) return d;
  return max(d, -dot(s - centre, u.forward.xyz) / S);
}

// The nearest solid (glass, iris, sensor) at scene point s: distance in mm and pick value.
float solid_map(vec3 s, vec3 centre, out uint id) {
  vec3 q = to_mm(s);
  float best = 1e9;
  id = 0u;
  for (uint i = 0u; i < u.body_count; ++i) {
    if (!has_bit(g_bodies, i)) continue;
    float d = body_distance(bodies[i], q);
    if (d < best) { best = d; id = BODY_BIT | (i + 1u); }
  }
  if (g_iris) {
    float d = iris_distance(q);
    if (d < best) { best = d; id = iris.element_index + 1u; }
  }
  if (g_sensor) {
    float d = sensor_distance(q);
    if (d < best) { best = d; id = sensor.element_index + 1u; }
  }
  return cut(best, s, centre);
}

float barrel_map(vec3 s, vec3 centre, out uint id) {
  vec3 q = to_mm(s);
  float best = 1e9;
  id = 0u;
  for (uint i = 0u; i < u.barrel_count; ++i) {
    if (!has_bit(g_barrels, i)) continue;
    float d = barrel_distance(barrels[i], q);
    if (d < best) { best = d; id = barrels[i].element_index + 1u; }
  }
  return cut(best, s, centre);
}

struct Hit {
  bool hit;
  float t;  // scene units along the ray
  uint id;
};

// Sphere tracing in millimetres along the orthographic ray; `eps` (mm) is half a pixel, so thin
// parts (the sensor, the iris) still show at any zoom.
Hit march(vec3 origin, vec3 dir, float far, vec3 centre, bool solids, float eps) {
  vec2 span = solids ? cull_solids(origin, dir, eps) : cull_barrels(origin, dir, eps);
  if (span.x > span.y) return Hit(false, far, 0u);
  float t = span.x;
  float end = min(span.y, far);
  uint id = 0u;
  for (int step = 0; step < 96; ++step) {
    vec3 s = origin + dir * t;
    float d = solids ? solid_map(s, centre, id) : barrel_map(s, centre, id);
    if (d < eps) return Hit(true, t, id);
    t += max(d, eps * 0.5) * S;
    if (t > end) break;
  }
  return Hit(false, far, 0u);
}

void camera_ray(out vec3 origin, out vec3 dir, out float far, out vec3 centre, out float eps) {
  eps = max(0.02, 0.5 * abs(dFdy(v_ndc.y)) * u.zoom / S);
  g_eps = eps;
  float rho;
  scene_frame(centre, rho);
  vec3 target = centre + u.pan;
  origin = target + v_ndc.x * u.aspect * u.zoom * u.right.xyz + v_ndc.y * u.zoom * u.up.xyz -
           u.forward.xyz * (rho + 1.5);
  dir = u.forward.xyz;
  far = 2.0 * rho + 3.0;
}

vec3 solid_normal(vec3 s, vec3 centre) {
  const vec2 k = vec2(1.0, -1.0);
  const float h = 0.02 * S;
  uint id;
  vec3 n = k.xyy * solid_map(s + k.xyy * h, centre, id) + k.yyx * solid_map(s + k.yyx * h, centre, id) +
           k.yxy * solid_map(s + k.yxy * h, centre, id) + k.xxx * solid_map(s + k.xxx * h, centre, id);
  return normalize(n);
}

bool selected_id(uint id) {
  if (u.selected_element == 0xFFFFFFFFu || id == 0u) return false;
  if ((id & BODY_BIT) != 0u) {
    Body b = bodies[(id & ~BODY_BIT) - 1u];
    return b.front_element == u.selected_element || b.back_element == u.selected_element;
  }
  return id - 1u == u.selected_element;
}

vec3 base_colour(uint id) {
  vec3 c;
  if ((id & BODY_BIT) != 0u) {
    Body b = bodies[(id & ~BODY_BIT) - 1u];
    float dense = clamp((b.refractive_index - 1.45) / 0.45, 0.0, 1.0);
    c = mix(vec3(0.45, 0.70, 0.95), vec3(0.30, 0.45, 0.95), dense);
  } else if (iris.present != 0u && id == iris.element_index + 1u) {
    c = vec3(0.55, 0.55, 0.58);
  } else {
    c = vec3(0.35, 0.80, 0.45);
  }
  return selected_id(id) ? mix(c, vec3(1.0, 0.62, 0.15), 0.75) : c;
}

#ifdef ZELVIK_ENTRY_fs_main
layout(location = 0) out vec4 out_colour;
void main() {
  vec3 origin, dir, centre;
  float far, eps;
  camera_ray(origin, dir, far, centre, eps);
  Hit solid = march(origin, dir, far, centre, true, eps);
  vec4 colour = vec4(0.0);
  if (solid.hit) {
    vec3 s = origin + dir * solid.t;
    vec3 n = solid_normal(s, centre);
    float lambert = 0.35 + 0.65 * abs(dot(n, -dir));
    float edge = pow(1.0 - abs(dot(n, -dir)), 3.0);
    colour = vec4(base_colour(solid.id) * lambert + edge * 0.25, 1.0);
  }
  float opacity = clamp(u.barrel_opacity, 0.0, 1.0);
  if (u.barrel_count > 0u && opacity > 0.0) {
    Hit barrel = march(origin, dir, solid.t, centre, false, eps);
    if (barrel.hit) {
      vec3 tint = mix(vec3(0.62, 0.60, 0.56), vec3(0.40, 0.38, 0.35), u.light_theme);
      if (selected_id(barrel.id)) tint = vec3(1.0, 0.62, 0.15);
      colour.rgb = mix(colour.rgb, tint, opacity);
      colour.a = max(colour.a, opacity);
    }
  }
  out_colour = colour;
}
#endif

#ifdef ZELVIK_ENTRY_fs_grid_main
layout(location = 0) out vec4 out_colour;
void main() {
  vec3 background = mix(vec3(0.075, 0.078, 0.085), vec3(0.93, 0.93, 0.94), u.light_theme);
  vec3 line = mix(vec3(0.20, 0.21, 0.23), vec3(0.78, 0.78, 0.80), u.light_theme);
  vec3 axis_line = mix(vec3(0.42, 0.30, 0.22), vec3(0.80, 0.55, 0.40), u.light_theme);
  // The view plane in millimetres around the orbit target; a line every 10 mm.
  vec2 plane = vec2(v_ndc.x * u.aspect * u.zoom + dot(u.pan, u.right.xyz), v_ndc.y * u.zoom + dot(u.pan, u.up.xyz)) / S;
  vec2 cell = plane / 10.0;
  vec2 width = fwidth(cell);
  vec2 g = abs(fract(cell - 0.5) - 0.5) / max(width, vec2(1e-6));
  float on_grid = 1.0 - clamp(min(g.x, g.y), 0.0, 1.0);
  vec3 colour = mix(background, line, on_grid);
  // The optical axis: the line (t, 0, 0) of the scene, projected into the view.
  vec3 centre;
  float rho;
  scene_frame(centre, rho);
  vec3 p0 = -centre - u.pan;
  vec2 a0 = vec2(dot(p0, u.right.xyz) / (u.aspect * u.zoom), dot(p0, u.up.xyz) / u.zoom);
  vec2 adir = vec2(u.right.x / (u.aspect * u.zoom), u.up.x / u.zoom);
  if (dot(adir, adir) > 1e-8) {
    vec2 n = normalize(vec2(-adir.y, adir.x));
    float dist = abs(dot(v_ndc - a0, n)) / max(length(fwidth(v_ndc)), 1e-6);
    colour = mix(colour, axis_line, 1.0 - clamp(dist - 0.5, 0.0, 1.0));
  }
  out_colour = vec4(colour, 1.0);
}
#endif

#ifdef ZELVIK_ENTRY_fs_pick_main
layout(location = 0) out uint out_id;
void main() {
  vec3 origin, dir, centre;
  float far, eps;
  camera_ray(origin, dir, far, centre, eps);
  Hit solid = march(origin, dir, far, centre, true, eps);
  uint id = solid.hit ? solid.id : 0u;
  if (!solid.hit && u.barrel_count > 0u && clamp(u.barrel_opacity, 0.0, 1.0) > 0.0) {
    Hit barrel = march(origin, dir, far, centre, false, eps);
    if (barrel.hit) id = barrel.id;
  }
  out_id = id;
}
#endif

#endif
