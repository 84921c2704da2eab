/*
 * Converts lens elements into the flat single-precision list that the tracer walks. One running
 * axial position is carried along the elements, and each element's kind picks the conversion that
 * fills in its surface. Surface i comes from element i, so an index into one list is valid in the
 * other, and path events and medium ids depend on that.
 */
#include "core/sim/lens/tracer_surface.hpp"

#include "core/sim/overload.hpp"

namespace zelvik::core {

namespace {

LensFaceSurface lens_face(const Element& e, const LensSurface& surface, float z) {
  LensFaceSurface face;
  // An uncoated face keeps `coating` empty, so absence stays distinct from a coating of zero
  // thickness.
  if (e.coating) {
    face.coating = SurfaceCoating{static_cast<float>(e.coating->thickness_nm),
                                  static_cast<float>(e.coating->refractive_index)};
  }
  face.medium = medium_from_material(e.material_after);
  face.offset_x_mm = static_cast<float>(e.offset_x_mm);
  face.offset_y_mm = static_cast<float>(e.offset_y_mm);
  face.z_mm = z;
  std::visit(Overload{
                 [&](const FlatLens& f) {
                   face.shape = SurfaceShape::Flat;
                   // A flat face has no curvature, so radius_mm carries its aperture and
                   // aperture_radius_mm stays 0. Read the bound through `face_aperture`, which
                   // knows about this.
                   face.radius_mm = static_cast<float>(f.aperture_radius_mm);
                 },
                 [&](const SphericalLens& s) {
                   face.shape = SurfaceShape::Spherical;
                   face.radius_mm = static_cast<float>(s.curvature_radius_mm);
                   face.aperture_radius_mm = static_cast<float>(s.aperture_radius_mm);
                 },
                 [&](const CylindricalLens& c) {
                   face.shape = SurfaceShape::Cylindrical;
                   face.radius_mm = static_cast<float>(c.curvature_radius_mm);
                   face.aperture_radius_mm = static_cast<float>(c.aperture_radius_mm);
                   face.axis_deg = static_cast<float>(c.axis_deg);
                 },
             },
             surface);
  return face;
}

BarrelSurface barrel(const Element& e, const BodyBarrel& b, float z) {
  BarrelSurface s;
  if (b.bump) {
    s.bump = SurfaceBump{static_cast<float>(b.bump->scale_x), static_cast<float>(b.bump->scale_y),
                         b.bump->octaves, static_cast<float>(b.bump->strength)};
  }
  if (b.texture_mapping) {
    s.texture_mapping = SurfaceTextureMapping{static_cast<float>(b.texture_mapping->scale_x),
                                              static_cast<float>(b.texture_mapping->scale_y)};
  }
  s.offset_x_mm = static_cast<float>(e.offset_x_mm);
  s.offset_y_mm = static_cast<float>(e.offset_y_mm);
  // The barrel's own offset is added only to this surface. The running position in
  // `build_tracer_surfaces` is untouched, so shifting a barrel does not move the elements behind
  // it.
  s.z_mm = z + static_cast<float>(b.offset_z_mm);
  s.radius_mm = static_cast<float>(b.radius_mm);
  s.forward_ext_mm = static_cast<float>(b.forward_ext_mm);
  s.backward_ext_mm = static_cast<float>(b.backward_ext_mm);
  s.base_reflectance = static_cast<float>(b.base_reflectance);
  s.fresnel_strength = static_cast<float>(b.fresnel_strength);
  s.absorbance = static_cast<float>(b.absorbance);
  s.texture_strength = static_cast<float>(b.texture_strength);
  s.edge_fade = static_cast<float>(b.edge_fade);
  return s;
}

}  // namespace

std::vector<TracerSurface> build_tracer_surfaces(std::span<const Element> elements) {
  std::vector<TracerSurface> surfaces;
  surfaces.reserve(elements.size());
  float z = 0.0f;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const Element& e = elements[i];
    // The gap belongs to the element in front of it: separations 3 and 2 put three elements at 0,
    // 3 and 5, and the last element's separation is not used. Each gap is narrowed before it is
    // added, so summing in double instead could change the low bits of the positions.
    if (i > 0) z = z + static_cast<float>(elements[i - 1].default_separation_mm);
    surfaces.push_back(
        std::visit(Overload{
                       [&](const LensSurface& s) -> TracerSurface { return lens_face(e, s, z); },
                       [&](const BodyBarrel& b) -> TracerSurface { return barrel(e, b, z); },
                       [&](const Iris&) -> TracerSurface {
                         // The same two slots mean offsets for an iris and width and height for
                         // the sensor, so check is_sensor before reading them.
                         return StopSurface{false, z, static_cast<float>(e.offset_x_mm),
                                            static_cast<float>(e.offset_y_mm), false};
                       },
                       [&](const SensorElement& s) -> TracerSurface {
                         return StopSurface{true, z, static_cast<float>(s.effective_width_mm),
                                            static_cast<float>(s.effective_height_mm), false};
                       },
                   },
                   e.kind));
  }
  // front() on an empty vector is undefined, hence the guard. Only a lens face in first place gets
  // the mark.
  if (!surfaces.empty()) {
    if (auto* first = std::get_if<LensFaceSurface>(&surfaces.front())) first->is_first = true;
  }
  return surfaces;
}

}  // namespace zelvik::core
