// The part of a triangle inside a pixel's square, for the draws that give each pixel its share of
// a thin or small triangle by area (the Standard renderer's compute draw, the Legacy draw of its
// small triangles). The part's boundary is the triangle's edges inside the square and the
// square's edges inside the triangle, and its area and centroid are sums over those segments
// (Green's theorem), with no polygon to clip.

// Adds segment a + t d over `span` to the boundary sums: twice the area, and three times twice
// the area times the centroid.
void add_segment(vec2 a, vec2 d, vec2 span, inout vec3 sums) {
  if (!(span.x < span.y)) return;
  const vec2 from = a + span.x * d, to = a + span.y * d;
  const float c = from.x * to.y - from.y * to.x;
  sums += vec3(c, (from + to) * c);
}

const float UNBOUNDED = 3.0e38;

vec2 reciprocal(vec2 v) { return 1.0 / mix(v, vec2(1e-30), equal(v, vec2(0.0))); }
vec3 reciprocal(vec3 v) { return 1.0 / mix(v, vec3(1e-30), equal(v, vec3(0.0))); }

// A thin triangle as square_part reads it: its corners (relative to its box's first pixel) in
// the positive traversal, its edges and their reciprocals, and per edge (the components of the
// three-vectors) its inward normal and offset (n . p + k > 0 inside) with the normal's reciprocals.
struct Sliver {
  vec2 q[3];
  vec2 d[3];
  vec2 r[3];
  vec3 nx, ny, k;
  vec3 rx, ry;
};

Sliver sliver(vec2 q0, vec2 q1, vec2 q2) {
  Sliver s;
  s.q = vec2[3](q0, q1, q2);
  s.d = vec2[3](q1 - q0, q2 - q1, q0 - q2);
  for (uint e = 0u; e < 3u; ++e) s.r[e] = reciprocal(s.d[e]);
  s.nx = -vec3(s.d[0].y, s.d[1].y, s.d[2].y);
  s.ny = vec3(s.d[0].x, s.d[1].x, s.d[2].x);
  s.k = -(s.nx * vec3(q0.x, q1.x, q2.x) + s.ny * vec3(q0.y, q1.y, q2.y));
  s.rx = reciprocal(s.nx);
  s.ry = reciprocal(s.ny);
  return s;
}

// The part of the triangle's edge a + t d, t in [0, 1], inside the closed unit square.
vec2 edge_in_square(vec2 a, vec2 d, vec2 r) {
  const vec2 t0 = -a * r, t1 = (vec2(1.0) - a) * r;
  // An edge along an axis lies wholly inside the square's band across that axis or wholly out.
  const bvec2 along = equal(d, vec2(0.0));
  const bvec2 within = equal(greaterThanEqual(a, vec2(0.0)), lessThanEqual(a, vec2(1.0)));
  const vec2 fixed_lo = mix(vec2(UNBOUNDED), vec2(-UNBOUNDED), within);
  const vec2 lo = mix(min(t0, t1), fixed_lo, along), hi = mix(max(t0, t1), -fixed_lo, along);
  return vec2(max(max(lo.x, lo.y), 0.0), min(min(hi.x, hi.y), 1.0));
}

// The part of a square's edge, along which the triangle's edge functions start at f and change by
// `rate` (their reciprocals `inverse`), inside the open triangle (an edge on both is counted once).
vec2 square_edge_inside(vec3 f, vec3 rate, vec3 inverse) {
  const vec3 t = -f * inverse;
  const vec3 lo = mix(vec3(-UNBOUNDED), t, greaterThan(rate, vec3(0.0)));
  const vec3 hi = mix(vec3(UNBOUNDED), t, lessThan(rate, vec3(0.0)));
  const bool out_of_it = any(lessThanEqual(mix(vec3(1.0), f, equal(rate, vec3(0.0))), vec3(0.0)));
  return vec2(max(max(max(lo.x, lo.y), lo.z), 0.0), out_of_it ? -1.0 : min(min(min(hi.x, hi.y), hi.z), 1.0));
}

// The part of the triangle inside the unit square of the pixel whose corner lies at c (relative to
// the triangle's box): its area and centroid, relative to c (area 0: none).
vec3 square_part(Sliver s, vec2 c) {
  vec3 sums = vec3(0.0);
  for (uint e = 0u; e < 3u; ++e) {
    const vec2 a = s.q[e] - c;
    add_segment(a, s.d[e], edge_in_square(a, s.d[e], s.r[e]), sums);
  }
  // The square's edges in turn, from its corners (0, 0), (1, 0), (1, 1), (0, 1).
  const vec3 f = s.nx * c.x + s.ny * c.y + s.k;
  add_segment(vec2(0.0), vec2(1.0, 0.0), square_edge_inside(f, s.nx, s.rx), sums);
  add_segment(vec2(1.0, 0.0), vec2(0.0, 1.0), square_edge_inside(f + s.nx, s.ny, s.ry), sums);
  add_segment(vec2(1.0), vec2(-1.0, 0.0), square_edge_inside(f + s.nx + s.ny, -s.nx, -s.rx), sums);
  add_segment(vec2(0.0, 1.0), vec2(0.0, -1.0), square_edge_inside(f + s.ny, -s.ny, -s.ry), sums);
  return sums.x > 0.0 ? vec3(0.5 * sums.x, sums.yz / (3.0 * sums.x)) : vec3(0.0);
}

