/*
 * Turns a list of optical elements into the shapes the lens view draws, in millimetres, and
 * measures their bounding box in scene units. The builders take axial positions from one running
 * sum of separations, shifted by half the total so that the system is centred on zero; shapes line
 * up only when built from the same elements. Neighbouring lens faces are paired into glass bodies,
 * while barrels, iris and sensor come from single elements. The bounds are taken from the finished
 * shapes, so they come after the builders.
 */
#include "gui/widgets/lens/shapes.hpp"

#include <cmath>
#include <numbers>
#include <optional>

namespace zelvik::gui::lens {
namespace {

// Axial starts and lateral offsets in single precision, as the tracer sees them.
struct Positions {
  std::vector<float> z_start;
  std::vector<std::array<float, 2>> offset;
  float total = 0;
  // Moves an axial position into the centred frame: with a total of 100, 0 becomes -50 and 100
  // becomes 50.
  float centre(float z) const { return z + total * -0.5f; }
};

// An element's separation is the distance to the next one, so it is added after the element's own
// start is stored. The last separation counts towards the total too, and so shifts the centre.
Positions positions(Elements elements) {
  Positions p;
  p.z_start.resize(elements.size());
  p.offset.resize(elements.size());
  float z = 0;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    p.z_start[i] = z;
    p.offset[i] = {static_cast<float>(elements[i].offset_x_mm),
                   static_cast<float>(elements[i].offset_y_mm)};
    z += static_cast<float>(elements[i].default_separation_mm);
  }
  p.total = z;
  return p;
}

const core::LensSurface* lens_face(const core::Element& e) {
  return std::get_if<core::LensSurface>(&e.kind);
}

float aperture_of(const core::LensSurface& s) {
  return std::visit([](const auto& v) { return static_cast<float>(v.aperture_radius_mm); }, s);
}

// The curvature radius in single precision; none for a flat face.
std::optional<float> curvature_of(const core::LensSurface& s) {
  if (const auto* sp = std::get_if<core::SphericalLens>(&s))
    return static_cast<float>(sp->curvature_radius_mm);
  if (const auto* cy = std::get_if<core::CylindricalLens>(&s))
    return static_cast<float>(cy->curvature_radius_mm);
  return std::nullopt;
}

// Depth of the curved face between its vertex and its rim, always positive. A radius of 50 with an
// aperture of 30 gives 50 - sqrt(2500 - 900) = 10. An aperture wider than the radius would put a
// negative number under the root; the clamp makes the sag the full radius instead. A missing or
// zero radius counts as flat.
float sag_of(std::optional<float> r, float ap) {
  if (!r || *r == 0.0f) return 0.0f;
  return std::fabs(*r) - std::sqrt(std::fmax(*r * *r - ap * ap, 0.0f));
}

// Describes one face for the tracer. `kind` is even for a front face and odd for a back face: 0
// and 1 are flat, 2 to 5 spherical, 6 to 9 cylindrical. Whichever of `plane_z` and `center_z` the
// kind does not use stays at the centred position of z = 0.
SurfaceShape surface_shape(const core::LensSurface& s, const Positions& p, std::size_t i,
                           bool front) {
  SurfaceShape out;
  const float base = 0.0f + p.total * -0.5f;
  out.plane_z = base;
  out.center_z = base;
  out.offset_x = p.offset[i][0];
  out.offset_y = p.offset[i][1];
  if (std::holds_alternative<core::FlatLens>(s)) {
    out.plane_z = p.centre(p.z_start[i]);
    out.kind = front ? 0u : 1u;
    return out;
  }
  // Dereferencing is valid because flat faces have returned above; another surface type without a
  // radius would have to return before this line too.
  const float r = *curvature_of(s);
  // The signed radius puts the centre of curvature behind the vertex when positive and before it
  // when negative; the sign then survives only in `kind`.
  out.center_z = p.centre(p.z_start[i] + r);
  out.radius = std::fabs(r);
  if (const auto* cy = std::get_if<core::CylindricalLens>(&s)) {
    const float angle = static_cast<float>(cy->axis_deg * std::numbers::pi / 180.0);
    out.axis_sin = std::sin(angle);
    out.axis_cos = std::cos(angle);
    out.kind = front ? (r > 0 ? 6u : 8u) : (r < 0 ? 7u : 9u);
  } else {
    // A front face with a positive radius and a back face with a negative one bulge out of the
    // glass, giving 2 and 3; the hollow ones give 4 and 5.
    out.kind = front ? (r > 0 ? 2u : 4u) : (r < 0 ? 3u : 5u);
  }
  return out;
}

float index_of(const core::Material& m) {
  if (const auto* s = std::get_if<core::SimpleGlass>(&m)) return static_cast<float>(s->ior);
  if (const auto* r = std::get_if<core::RefractiveIndex>(&m)) return static_cast<float>(r->value);
  // Only the first coefficient enters the index, with no wavelength: a B1 of 1.25 gives sqrt(2.25)
  // = 1.5.
  if (const auto* s = std::get_if<core::SellmeierCoefficients>(&m))
    return static_cast<float>(std::sqrt(std::fmax(s->B1 + 1.0, 0.0)));
  return 1.0f;
}

// The aperture of the nearest lens face before `from`, else after it.
std::optional<float> neighbour_aperture(Elements elements, std::size_t from) {
  for (std::size_t i = from; i-- > 0;)
    if (const auto* f = lens_face(elements[i])) return aperture_of(*f);
  for (std::size_t i = from + 1; i < elements.size(); ++i)
    if (const auto* f = lens_face(elements[i])) return aperture_of(*f);
  return std::nullopt;
}

// fmin and fmax ignore a NaN operand, so a NaN edge leaves the box as it was.
void widen(SceneBounds& b, int axis, float lo, float hi) {
  b.min[axis] = std::fmin(b.min[axis], lo);
  b.max[axis] = std::fmax(b.max[axis], hi);
}

}  // namespace

// Adds the separations in the same order and precision as `positions`, so the result matches the
// half total used for centring.
float lens_half_length(Elements elements) {
  float total = 0;
  for (const auto& e : elements) total += static_cast<float>(e.default_separation_mm);
  return 0.5f * total;
}

std::vector<LensBodyShape> lens_view_glass_instances(Elements elements) {
  const Positions p = positions(elements);
  // Barrels are left out so that one listed between two faces does not split their glass body. An
  // iris or sensor stays in, and a pair containing one yields no body.
  std::vector<std::size_t> faces;  // everything but body barrels, in order
  faces.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i)
    if (!std::holds_alternative<core::BodyBarrel>(elements[i].kind)) faces.push_back(i);
  std::vector<LensBodyShape> bodies;
  for (std::size_t k = 0; k + 1 < faces.size(); ++k) {
    const std::size_t a = faces[k], b = faces[k + 1];
    const auto* fa = lens_face(elements[a]);
    const auto* fb = lens_face(elements[b]);
    if (std::holds_alternative<core::Air>(elements[a].material_after) || !fa || !fb) continue;
    LensBodyShape body;
    body.front = surface_shape(*fa, p, a, true);
    body.back = surface_shape(*fb, p, b, false);
    const std::optional<float> ra = curvature_of(*fa), rb = curvature_of(*fb);
    const float apA = aperture_of(*fa), apB = aperture_of(*fb);
    const float sagA = sag_of(ra, apA), sagB = sag_of(rb, apB);

    const float A[3] = {p.offset[a][0], p.offset[a][1], p.z_start[a]};
    const float B[3] = {p.offset[b][0], p.offset[b][1], p.z_start[b]};
    const float d[3] = {B[0] - A[0], B[1] - A[1], B[2] - A[2]};
    // The floor avoids a division by zero when both faces sit at the same point.
    const float len = std::fmax(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), 1e-6f);
    float u[3] = {d[0] / len, d[1] / len, d[2] / len};
    float origin[3] = {A[0], A[1], A[2]};
    // Equal apertures make the rim a cylinder starting at face A; they must not reach the cone
    // branch, which divides by the slope.
    if (std::fabs(apA - apB) < 1e-6f) {
      body.rim_radius = std::fmax(apA, 0.0f);
    } else {
      const float k_slope = (apB - apA) / len;
      body.rim_half_angle = std::atan(std::fabs(k_slope));
      // Distance from A along the axis to the cone's apex, where the radius reaches zero.
      // Apertures 10 and 20 at a distance of 50 give a slope of 0.2 and t0 = -50, an apex 50
      // before A.
      const float t0 = -apA / k_slope;
      for (int c = 0; c < 3; ++c) origin[c] = A[c] + t0 * u[c];
      // Keeps the direction pointing from the apex towards the wider end. With apertures 20 and 10
      // the apex lies 100 beyond A, so the axis is turned back towards the lens.
      if (!(k_slope > 0))
        for (float& c : u) c = -c;
      body.rim_is_cone = 1;
    }
    body.rim_origin_x = origin[0];
    body.rim_origin_y = origin[1];
    body.rim_origin_z = p.centre(origin[2]);
    body.rim_dir_x = u[0];
    body.rim_dir_y = u[1];
    body.rim_dir_z = u[2];
    const float r_front = ra.value_or(0.0f), r_back = rb.value_or(0.0f);
    // A face that is hollow towards the glass has its rim outside its vertex, so the body's extent
    // grows by the sag there. A front vertex at 10 with radius -50 and aperture 30 starts at 0.
    body.z_front = p.centre(r_front < 0 ? p.z_start[a] - sagA : p.z_start[a]);
    body.z_back = p.centre(r_back > 0 ? p.z_start[b] + sagB : p.z_start[b]);
    body.max_aperture = std::fmax(apA, apB);
    body.refractive_index = index_of(elements[a].material_after);
    body.front_element = static_cast<std::uint32_t>(a);
    body.back_element = static_cast<std::uint32_t>(b);
    bodies.push_back(body);
  }
  return bodies;
}

std::vector<BarrelShape> lens_view_body_barrel_instances(Elements elements) {
  const Positions p = positions(elements);
  std::vector<BarrelShape> out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto* barrel = std::get_if<core::BodyBarrel>(&elements[i].kind);
    if (!barrel) continue;
    BarrelShape s;
    s.offset_x = p.offset[i][0];
    s.offset_y = p.offset[i][1];
    s.center_z = (static_cast<float>(barrel->offset_z_mm) + p.z_start[i]) + p.total * -0.5f;
    // fmax turns a NaN into the 0.
    s.radius = static_cast<float>(std::fmax(barrel->radius_mm, 0.0));
    s.forward_extent = static_cast<float>(std::fmax(barrel->forward_ext_mm, 0.0));
    s.backward_extent = static_cast<float>(std::fmax(barrel->backward_ext_mm, 0.0));
    s.element_index = static_cast<std::uint32_t>(i);
    out.push_back(s);
  }
  return out;
}

// Only the first iris in the list is drawn.
IrisShape lens_view_iris_instance(Elements elements) {
  const Positions p = positions(elements);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto* iris = std::get_if<core::Iris>(&elements[i].kind);
    if (!iris) continue;
    const float opening = static_cast<float>(iris->default_opening_radius_mm);
    // An opening that is tiny, negative or NaN falls back to the nearest face's aperture, then to
    // 5 when there are no faces.
    const float e = opening > 0.001f ? opening : neighbour_aperture(elements, i).value_or(5.0f);
    std::optional<float> largest;
    bool any_face = false;
    for (const auto& el : elements) {
      const auto* f = lens_face(el);
      if (!f) continue;
      any_face = true;
      const float ap = aperture_of(*f);
      if (std::isfinite(ap) && ap > 0.001f) largest = largest ? std::fmax(*largest, ap) : ap;
    }
    float R = 5.0f;
    if (largest)
      R = *largest;
    else if (any_face)
      R = std::fmax(*neighbour_aperture(elements, i), 0.001f);
    IrisShape s;
    s.x = p.offset[i][0];
    s.y = p.offset[i][1];
    s.z = p.centre(p.z_start[i]);
    // The hole is kept between 0.001 and the outer radius: an opening of 12 in a system whose
    // largest aperture is 10 becomes 10. NaN is passed on explicitly because fmax would turn it
    // into 0.001.
    s.inner_radius = std::isnan(e) ? e : std::fmin(std::fmax(e, 0.001f), R);
    s.outer_radius = R;
    s.half_thickness = 0.6f;
    s.present = 1;
    s.element_index = static_cast<std::uint32_t>(i);
    return s;
  }
  return {};
}

SensorShape lens_view_sensor_instances(Elements elements) {
  // Searched from the end, so the last sensor wins when there are several.
  for (std::size_t i = elements.size(); i-- > 0;) {
    const auto* sensor = std::get_if<core::SensorElement>(&elements[i].kind);
    if (!sensor) continue;
    const Positions p = positions(elements);
    SensorShape s;
    s.x = p.offset[i][0];
    s.y = p.offset[i][1];
    s.z = p.centre(p.z_start[i]);
    s.half_width = static_cast<float>(sensor->effective_width_mm) * 0.5f;
    s.half_height = static_cast<float>(sensor->effective_height_mm) * 0.5f;
    s.half_thickness = 0.1f;
    s.present = 1;
    s.visible = 1;
    s.element_index = static_cast<std::uint32_t>(i);
    return s;
  }
  return {};
}

// The box's axes are not the shapes' own: axis 0 is the optical axis z, axis 1 is y and axis 2 is
// x.
SceneBounds lens_view_scene_bounds(std::span<const LensBodyShape> bodies,
                                   std::span<const BarrelShape> barrels, const SensorShape& sensor,
                                   const IrisShape& iris) {
  constexpr float s = scene_units_per_mm;
  SceneBounds b;
  for (const auto& body : bodies) {
    const float m = body.max_aperture * s;
    // The tenth of the aperture added at both ends leaves room beyond the rims; `z_front` and
    // `z_back` do not include a vertex that bulges past them.
    widen(b, 0, std::fmin(body.z_front, body.z_back) * s - m * 0.1f,
          std::fmax(body.z_front, body.z_back) * s + m * 0.1f);
    widen(b, 1, std::fmin(body.front.offset_y, body.back.offset_y) * s - m,
          std::fmax(body.front.offset_y, body.back.offset_y) * s + m);
    widen(b, 2, std::fmin(body.front.offset_x, body.back.offset_x) * s - m,
          std::fmax(body.front.offset_x, body.back.offset_x) * s + m);
  }
  for (const auto& barrel : barrels) {
    // Half a millimetre is added around the barrel's radius, but not to its ends.
    const float r = barrel.radius + 0.5f;
    widen(b, 0, (barrel.center_z - barrel.backward_extent) * s,
          (barrel.center_z + barrel.forward_extent) * s);
    widen(b, 1, barrel.offset_y * s - r * s, barrel.offset_y * s + r * s);
    widen(b, 2, barrel.offset_x * s - r * s, barrel.offset_x * s + r * s);
  }
  if (sensor.present != 0) {
    widen(b, 0, (sensor.z - sensor.half_thickness) * s, (sensor.z + sensor.half_thickness) * s);
    widen(b, 1, sensor.y * s - sensor.half_width * s, sensor.y * s + sensor.half_width * s);
    widen(b, 2, sensor.x * s - sensor.half_height * s, sensor.x * s + sensor.half_height * s);
  }
  if (iris.present != 0) {
    widen(b, 0, (iris.z - iris.half_thickness) * s, (iris.z + iris.half_thickness) * s);
    widen(b, 1, iris.y * s - iris.outer_radius * s, iris.y * s + iris.outer_radius * s);
    widen(b, 2, iris.x * s - iris.outer_radius * s, iris.x * s + iris.outer_radius * s);
  }
  return b;
}

LensScene build_lens_scene(Elements elements) {
  return {lens_view_glass_instances(elements), lens_view_body_barrel_instances(elements),
          lens_view_sensor_instances(elements), lens_view_iris_instance(elements)};
}

}  // namespace zelvik::gui::lens
