#version 460
// The lens cross-section seen through the orbit camera with an orthographic projection: the
// shaded scene, the grid behind it and the element id per pixel.
//
// Every solid is an intersection of a few simple parts: slabs and half-spaces, the insides of
// spheres and cylinders, the inside of a cone, and the outsides of spheres and cylinders. Along
// a pixel's ray each convex part holds one interval, found in closed form; the outsides cut at
// most one gap each out of their intersection. The first point left is where the ray enters the
// solid, and the part that bounds it there gives the shading normal. The software driver runs
// every branch of a shader for a block of pixels, so only loops skip work: the shapes a ray's
// box test finds go into a bit mask, and a loop over its set bits solves only those.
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
  float centre_x, centre_y, centre_z;  // the scene box's centre and radius (scene units)
  float barrel_opacity;
  float light_theme;
  float radius;
  uint u_r0;
} u;
// Uniform blocks rather than storage: the driver reads them for a block of pixels at once.
layout(std140, set = 0, binding = 1) uniform Bodies { Body bodies[64]; };
layout(std140, set = 0, binding = 2) uniform SensorBuf {
  float x, y, z, half_width, half_height, half_thickness;
  uint present, visible, element_index, reserved;
} sensor;
layout(std140, set = 0, binding = 3) uniform IrisBuf {
  float x, y, z, inner_radius, outer_radius, half_thickness;
  uint present, element_index, r0, r1;
} iris;
layout(std140, set = 0, binding = 4) uniform Barrels { Barrel barrels[64]; };

const float S = 0.002;  // scene units per millimetre
const uint BODY_BIT = 0x80000000u;
const float FAR = 1e30;

// The software driver compiles the program again, on every draw, when a loop or branch depends
// on uniform values alone (to fold them in). The shape counts and the switches go through this
// zero, which it cannot see through (set from the pixel's position), so the program it compiled
// once is the one that runs. Only the iris's and sensor's presence stay foldable: without them
// the driver crashes compiling the program.
uint g_zero = 0u;
uint n_bodies() { return u.body_count + g_zero; }
uint n_barrels() { return u.barrel_count + g_zero; }

#ifdef ZELVIK_ENTRY_vs_main
layout(location = 0) out vec2 v_ndc;
void main() {
  const vec2 corners[6] = vec2[](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(-1, 1), vec2(1, -1), vec2(1, 1));
  v_ndc = corners[gl_VertexIndex];
  gl_Position = vec4(v_ndc, 0.0, 1.0);
}
#else

layout(location = 0) in vec2 v_ndc;


// Scene axes (axis, y, x) to millimetres (x, y, z).
vec3 to_mm(vec3 s) { return vec3(s.z, s.y, s.x) / S; }

uvec2 with_bit(uvec2 mask, uint i) { return i < 32u ? uvec2(mask.x | (1u << i), mask.y) : uvec2(mask.x, mask.y | (1u << (i - 32u))); }
// Takes the lowest set bit out of the mask and returns its index.
uint pop_bit(inout uvec2 mask) {
  if (mask.x != 0u) {
    uint i = uint(findLSB(mask.x));
    mask.x &= mask.x - 1u;
    return i;
  }
  uint i = uint(findLSB(mask.y));
  mask.y &= mask.y - 1u;
  return i + 32u;
}

// One pixel's ray in millimetres: q(t) = o + t d with d of unit length, from t_lo (the start,
// or the cut plane of the cross-section) to t_hi; eps is half a target pixel.
struct Ray {
  vec3 o, d, inv_d;
  float t_lo, t_hi, eps;
};

// The ray's interval through a box (millimetres, grown by pad); empty when y < x.
vec2 box_span(Ray r, vec3 lo, vec3 hi, float pad) {
  vec3 a = (lo - pad - r.o) * r.inv_d, b = (hi + pad - r.o) * r.inv_d;
  vec3 n = min(a, b), f = max(a, b);
  return vec2(max(max(n.x, n.y), max(n.z, r.t_lo)), min(min(f.x, f.y), min(f.z, r.t_hi)));
}

// The parts of a shape whose boundary a ray enters through (the cut plane, or none).
const uint PART_CUT = 0u, PART_FRONT = 1u, PART_BACK = 2u, PART_RIM = 3u, PART_SLAB = 4u,
           PART_INNER = 5u, PART_OUTER = 6u;

// The interval of the ray inside the solid being built, and the part that bounds its start.
struct Span {
  float lo, hi;
  uint part;
};

// Keeps t where g0 + t g1 <= 0.
void clip_linear(inout Span s, float g0, float g1, uint part) {
  if (abs(g1) < 1e-12) {
    if (g0 > 0.0) s.hi = -FAR;
    return;
  }
  float t = -g0 / g1;
  if (g1 > 0.0) {
    s.hi = min(s.hi, t);
  } else if (t > s.lo) {
    s.lo = t;
    s.part = part;
  }
}

// Roots of a t^2 + 2 b t + c = 0 (a > 0), ascending; x > y when there are none.
vec2 roots(float a, float b, float c) {
  float disc = b * b - a * c;
  if (disc < 0.0) return vec2(FAR, -FAR);
  float q = -(b + (b < 0.0 ? -sqrt(disc) : sqrt(disc)));
  float t0 = q / a, t1 = c / q;
  return vec2(min(t0, t1), max(t0, t1));
}

// Keeps t where a t^2 + 2 b t + c <= 0 for a >= 0 (inside a sphere or cylinder).
void clip_inside(inout Span s, float a, float b, float c, uint part) {
  if (a < 1e-12) {
    clip_linear(s, c, 2.0 * b, part);
    return;
  }
  vec2 t = roots(a, b, c);
  s.hi = min(s.hi, t.y);
  if (t.x > s.lo) {
    s.lo = t.x;
    s.part = part;
  }
}

// The gap an outside part takes out of the ray (a sphere's or cylinder's inside); empty x > y.
// A ray along a cylinder's axis is inside it everywhere or nowhere.
vec2 gap(float a, float b, float c) {
  if (a < 1e-12) return c < 0.0 ? vec2(-FAR, FAR) : vec2(FAR, -FAR);
  return roots(a, b, c);
}

// The start of the ray's piece of the solid is at least 0 (the box's entry or the cut plane,
// where o sits); there it is the cut's face when no part bounds it later.
void clamp_start(inout Span s) {
  if (s.lo < 0.0) {
    s.lo = 0.0;
    s.part = PART_CUT;
  }
}

// Moves the start past a gap it falls into.
void skip_gap(inout Span s, vec2 g, uint part) {
  if (g.x < s.lo && s.lo < g.y) {
    s.lo = g.y;
    s.part = part;
  }
}

// A face's quadratic along the ray from o: a, b, c of |w + t e|^2 - R^2 (plane faces unused).
vec3 face_quadratic(Surface f, vec3 o, vec3 d) {
  vec3 w = o - vec3(f.offset_x, f.offset_y, f.center_z);
  vec3 e = d;
  if (f.kind >= 6u) {
    vec3 axis = vec3(f.axis_cos, f.axis_sin, 0.0);
    w -= dot(w, axis) * axis;
    e -= dot(e, axis) * axis;
  }
  return vec3(dot(e, e), dot(w, e), dot(w, w) - f.radius * f.radius);
}

bool outside_kind(uint kind) { return kind == 4u || kind == 5u || kind == 8u || kind == 9u; }

// Intersects the span with a face's inside (planes and spheres or cylinders holding the glass);
// returns the gap of a face whose glass lies outside its sphere or cylinder.
vec2 clip_face(inout Span s, Surface f, vec3 o, vec3 d, uint part) {
  if (f.kind == 0u) {
    clip_linear(s, f.plane_z - o.z, -d.z, part);
    return vec2(FAR, -FAR);
  }
  if (f.kind == 1u) {
    clip_linear(s, o.z - f.plane_z, d.z, part);
    return vec2(FAR, -FAR);
  }
  vec3 q = face_quadratic(f, o, d);
  if (outside_kind(f.kind)) return gap(q.x, q.y, q.z);
  clip_inside(s, q.x, q.y, q.z, part);
  return vec2(FAR, -FAR);
}


// Where the ray from o (t = 0 at o) enters a body before hi; lo > hi when it does not.
Span body_span(Body b, vec3 o, vec3 d, float hi) {
  Span s = Span(-FAR, hi, PART_CUT);
  clip_linear(s, b.z_front - o.z, -d.z, PART_SLAB);
  clip_linear(s, o.z - b.z_back, d.z, PART_SLAB);
  vec2 front_gap = clip_face(s, b.front, o, d, PART_FRONT);
  vec2 back_gap = clip_face(s, b.back, o, d, PART_BACK);
  vec3 axis = vec3(b.rim_dx, b.rim_dy, b.rim_dz);
  vec3 w = o - vec3(b.rim_ox, b.rim_oy, b.rim_oz);
  float h0 = dot(w, axis), hd = dot(d, axis);
  if (b.rim_is_cone != 0u) {
    // The solid cone radial cos(a) <= h sin(a): one nappe of the double cone
    // cos^2(a) |w|^2 <= h^2, on the side where h >= 0.
    float c2 = cos(b.rim_half_angle);
    c2 *= c2;
    float qa = c2 - hd * hd, qb = c2 * dot(w, d) - h0 * hd, qc = c2 * dot(w, w) - h0 * h0;
    clip_linear(s, -h0, -hd, PART_RIM);
    if (qa > 1e-9) {
      vec2 t = roots(qa, qb, qc);
      s.hi = min(s.hi, t.y);
      if (t.x > s.lo) {
        s.lo = t.x;
        s.part = PART_RIM;
      }
    } else if (qa < -1e-9) {
      // The line meets both nappes; the h >= 0 clip above already chose the side, and the
      // other root bounds it.
      vec2 t = roots(-qa, -qb, -qc);
      if (t.x <= t.y) {
        if (hd > 0.0) {
          if (t.y > s.lo) {
            s.lo = t.y;
            s.part = PART_RIM;
          }
        } else {
          s.hi = min(s.hi, t.x);
        }
      }
    } else {
      clip_linear(s, qc, 2.0 * qb, PART_RIM);
    }
  } else {
    clip_inside(s, 1.0 - hd * hd, dot(w, d) - h0 * hd, dot(w, w) - h0 * h0 - b.rim_radius * b.rim_radius,
                PART_RIM);
  }
  clamp_start(s);
  // The start moves past the gaps; past the second it may land in the first again, not later.
  skip_gap(s, front_gap, PART_FRONT);
  skip_gap(s, back_gap, PART_BACK);
  skip_gap(s, front_gap, PART_FRONT);
  return s;
}

// The same for a ring (the iris, a barrel wall) around c between radii rin and rout.
Span ring_span(vec2 c, float rin, float rout, vec2 rz, vec3 o, vec3 d, float hi) {
  Span s = Span(-FAR, hi, PART_CUT);
  clip_linear(s, rz.x - o.z, -d.z, PART_SLAB);
  clip_linear(s, o.z - rz.y, d.z, PART_SLAB);
  vec2 w = o.xy - c;
  float a = dot(d.xy, d.xy), b = dot(w, d.xy), ww = dot(w, w);
  clip_inside(s, a, b, ww - rout * rout, PART_OUTER);
  clamp_start(s);
  skip_gap(s, gap(a, b, ww - rin * rin), PART_INNER);
  return s;
}

// The sensor is far thinner than a pixel at most zooms: drawn at least two pixels thick, and
// half a pixel wider all round so that its edge-on line keeps its weight.
vec3 sensor_extent(float eps) {
  return vec3(sensor.half_height, sensor.half_width, max(sensor.half_thickness, 2.0 * eps)) + eps;
}

vec2 barrel_z(Barrel b) { return vec2(b.center_z - b.backward_extent, b.center_z + b.forward_extent); }

struct Hit {
  bool hit;
  float t;  // millimetres along the ray
  uint id;
  vec3 normal;  // unnormalised, either sign
};

// The normal of a body's part at q.
vec3 body_normal(Body b, uint part, vec3 q, vec3 d) {
  if (part == PART_SLAB) return vec3(0, 0, 1);
  if (part == PART_FRONT || part == PART_BACK) {
    Surface f = part == PART_FRONT ? b.front : b.back;
    if (f.kind <= 1u) return vec3(0, 0, 1);
    vec3 w = q - vec3(f.offset_x, f.offset_y, f.center_z);
    if (f.kind >= 6u) {
      vec3 axis = vec3(f.axis_cos, f.axis_sin, 0.0);
      w -= dot(w, axis) * axis;
    }
    return w;
  }
  if (part == PART_RIM) {
    vec3 axis = vec3(b.rim_dx, b.rim_dy, b.rim_dz);
    vec3 w = q - vec3(b.rim_ox, b.rim_oy, b.rim_oz);
    vec3 radial = w - dot(w, axis) * axis;
    if (b.rim_is_cone == 0u) return radial;
    return normalize(radial) * cos(b.rim_half_angle) - axis * sin(b.rim_half_angle);
  }
  return d;  // the cut plane faces the camera
}

vec3 ring_normal(vec2 c, uint part, vec3 q, vec3 d) {
  if (part == PART_SLAB) return vec3(0, 0, 1);
  if (part == PART_INNER || part == PART_OUTER) return vec3(q.xy - c, 0.0);
  return d;
}

// The nearest solid (glass, iris, sensor) along the ray.
Hit solid_hit(Ray r) {
  Hit h = Hit(false, r.t_hi, 0u, r.d);
  uvec2 mask = uvec2(0u);
  for (uint i = 0u; i < n_bodies(); ++i) {
    float ap = bodies[i].max_aperture;
    vec2 fo = vec2(bodies[i].front.offset_x, bodies[i].front.offset_y);
    vec2 bo = vec2(bodies[i].back.offset_x, bodies[i].back.offset_y);
    float zf = bodies[i].z_front, zb = bodies[i].z_back;
    vec2 span = box_span(r, vec3(min(fo, bo) - ap, min(zf, zb)), vec3(max(fo, bo) + ap, max(zf, zb)), r.eps);
    if (span.x <= span.y) mask = with_bit(mask, i);
  }
  while ((mask.x | mask.y) != 0u) {
    uint i = pop_bit(mask);
    Body b = bodies[i];
    float ap = b.max_aperture;
    vec2 lat_lo = min(vec2(b.front.offset_x, b.front.offset_y), vec2(b.back.offset_x, b.back.offset_y)) - ap;
    vec2 lat_hi = max(vec2(b.front.offset_x, b.front.offset_y), vec2(b.back.offset_x, b.back.offset_y)) + ap;
    vec2 span = box_span(r, vec3(lat_lo, min(b.z_front, b.z_back)), vec3(lat_hi, max(b.z_front, b.z_back)), r.eps);
    if (span.x >= h.t) continue;
    // Solved from the box's entry, where the numbers are small.
    vec3 o = r.o + span.x * r.d;
    Span s = body_span(b, o, r.d, min(span.y, h.t) - span.x);
    if (s.lo <= s.hi && span.x + s.lo < h.t)
      h = Hit(true, span.x + s.lo, BODY_BIT | (i + 1u), body_normal(b, s.part, o + s.lo * r.d, r.d));
  }
  if (iris.present != 0u) {
    vec2 c = vec2(iris.x, iris.y);
    vec2 rz = vec2(iris.z - iris.half_thickness, iris.z + iris.half_thickness);
    vec2 span = box_span(r, vec3(c - iris.outer_radius, rz.x), vec3(c + iris.outer_radius, rz.y), r.eps);
    if (span.x <= span.y && span.x < h.t) {
      vec3 o = r.o + span.x * r.d;
      Span s = ring_span(c, iris.inner_radius, iris.outer_radius, rz, o, r.d, min(span.y, h.t) - span.x);
      if (s.lo <= s.hi && span.x + s.lo < h.t)
        h = Hit(true, span.x + s.lo, iris.element_index + 1u, ring_normal(c, s.part, o + s.lo * r.d, r.d));
    }
  }
  if (sensor.present != 0u) {
    vec3 c = vec3(sensor.x, sensor.y, sensor.z), e = sensor_extent(r.eps);
    vec3 a = (c - e - r.o) * r.inv_d, b = (c + e - r.o) * r.inv_d;
    vec3 n = min(a, b), f = max(a, b);
    float t0 = max(max(n.x, n.y), n.z), t1 = min(min(f.x, f.y), f.z);
    float start = max(t0, r.t_lo);
    if (start <= t1 && start < h.t) {
      vec3 normal = start > t0 ? r.d : (t0 == n.x ? vec3(1, 0, 0) : (t0 == n.y ? vec3(0, 1, 0) : vec3(0, 0, 1)));
      h = Hit(true, start, sensor.element_index + 1u, normal);
    }
  }
  return h;
}

// The nearest barrel wall before `far` along the ray.
Hit barrel_hit(Ray r, float far) {
  Hit h = Hit(false, far, 0u, r.d);
  uvec2 mask = uvec2(0u);
  for (uint i = 0u; i < n_barrels(); ++i) {
    vec2 c = vec2(barrels[i].offset_x, barrels[i].offset_y);
    float rout = barrels[i].radius + 0.4;
    vec2 span = box_span(r, vec3(c - rout, barrels[i].center_z - barrels[i].backward_extent),
                         vec3(c + rout, barrels[i].center_z + barrels[i].forward_extent), r.eps);
    if (span.x <= span.y) mask = with_bit(mask, i);
  }
  while ((mask.x | mask.y) != 0u) {
    uint i = pop_bit(mask);
    Barrel b = barrels[i];
    vec2 c = vec2(b.offset_x, b.offset_y);
    vec2 rz = barrel_z(b);
    vec2 span = box_span(r, vec3(c - b.radius - 0.4, rz.x), vec3(c + b.radius + 0.4, rz.y), r.eps);
    if (span.x >= h.t) continue;
    vec3 o = r.o + span.x * r.d;
    Span s = ring_span(c, b.radius - 0.4, b.radius + 0.4, rz, o, r.d, min(span.y, h.t) - span.x);
    if (s.lo <= s.hi && span.x + s.lo < h.t) h = Hit(true, span.x + s.lo, b.element_index + 1u, r.d);
  }
  return h;
}

vec3 scene_centre() { return vec3(u.centre_x, u.centre_y, u.centre_z); }

Ray camera_ray() {
  Ray r;
  r.eps = max(0.02, 0.5 * abs(dFdy(v_ndc.y)) * u.zoom / S);
  vec3 centre = scene_centre();
  float rho = u.radius;
  vec3 target = centre + u.pan;
  vec3 origin = target + v_ndc.x * u.aspect * u.zoom * u.right.xyz + v_ndc.y * u.zoom * u.up.xyz -
                u.forward.xyz * (rho + 1.5);
  r.o = to_mm(origin);
  r.d = normalize(vec3(u.forward.z, u.forward.y, u.forward.x));
  r.inv_d = 1.0 / mix(r.d, vec3(1e-20), equal(r.d, vec3(0.0)));
  // The cross-section cuts away the half of the scene between the camera and the plane through
  // the centre: along the ray that is everything before the plane.
  r.t_lo = u.cross_section + g_zero != 0u ? max(dot(centre - origin, u.forward.xyz) / S, 0.0) : 0.0;
  r.t_hi = (2.0 * rho + 3.0) / S;
  return r;
}

bool selected_id(uint id) {
  if (u.selected_element + g_zero == 0xFFFFFFFFu || id == 0u) return false;
  if ((id & BODY_BIT) != 0u) {
    uint i = (id & ~BODY_BIT) - 1u;
    return bodies[i].front_element == u.selected_element || bodies[i].back_element == u.selected_element;
  }
  return id - 1u == u.selected_element;
}

vec3 base_colour(uint id) {
  vec3 c;
  if ((id & BODY_BIT) != 0u) {
    float dense = clamp((bodies[(id & ~BODY_BIT) - 1u].refractive_index - 1.45) / 0.45, 0.0, 1.0);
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
  g_zero = uint(max(v_ndc.x, 2.0) - 2.0);  // v_ndc.x is at most 1
  Ray r = camera_ray();
  Hit solid = solid_hit(r);
  vec4 colour = vec4(0.0);
  if (solid.hit) {
    float facing = abs(dot(normalize(solid.normal), r.d));
    float lambert = 0.35 + 0.65 * facing;
    float edge = pow(1.0 - facing, 3.0);
    colour = vec4(base_colour(solid.id) * lambert + edge * 0.25, 1.0);
  }
  float opacity = clamp(u.barrel_opacity + float(g_zero), 0.0, 1.0);
  if (n_barrels() > 0u && opacity > 0.0) {
    Hit barrel = barrel_hit(r, solid.t);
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
  g_zero = uint(max(v_ndc.x, 2.0) - 2.0);  // v_ndc.x is at most 1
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
  vec3 p0 = -scene_centre() - u.pan;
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
  g_zero = uint(max(v_ndc.x, 2.0) - 2.0);  // v_ndc.x is at most 1
  Ray r = camera_ray();
  Hit solid = solid_hit(r);
  uint id = solid.hit ? solid.id : 0u;
  if (!solid.hit && n_barrels() > 0u && clamp(u.barrel_opacity + float(g_zero), 0.0, 1.0) > 0.0) {
    Hit barrel = barrel_hit(r, r.t_hi);
    if (barrel.hit) id = barrel.id;
  }
  out_id = id;
}
#endif

#endif
