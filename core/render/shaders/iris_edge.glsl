// The iris' edge terms, shared by the Standard trace and the Legacy draw; needs the iris record
// (iris_settings.glsl).

// The iris' pass-through at p before it is clamped to [0, 1]: a blade polygon blended towards a
// circle by the roundness, with an edge whose width shrinks as the sharpness grows. It is a
// scaled distance to the edge, smooth across a few pixels, so the Standard trace evaluates it once
// per traced ray and the Legacy draw at each vertex, and the rasteriser interpolates it:
// the edge stays as sharp as a per-fragment evaluation, at the cost of a clamp per fragment
// instead of an arctangent and two cosines.
float iris_edge_term(vec2 p) {
  const float r = iris.opening_radius_mm;
  const float sector = 2.0 * 3.14159265 / iris.blade_count;
  const float angle = mod(atan(p.y, p.x) - iris.rotation_rad, sector) - 0.5 * sector;
  const float polygon = r * cos(0.5 * sector) / cos(angle);
  const float edge = mix(polygon, r, iris.roundness);
  return 0.5 + (edge - length(p)) / r * iris.edge_sharpness;
}

// A term that clamps to full transmission: for crossings the ray does not make.
const float IRIS_OPEN = 1e4;
