#pragma once
// Small lens systems and settings shared by the tests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/lens_system.hpp"
#include "core/model/render_settings.hpp"
#include "core/sim/fatal.hpp"
#include "core/sim/lens/tracer_surface.hpp"

namespace zelvik::core::test {

inline Element sphere(double radius, double aperture, double separation,
                      Material after = RefractiveIndex{1.5}) {
  Element e;
  e.default_separation_mm = separation;
  e.kind = LensSurface{SphericalLens{radius, aperture}};
  e.material_after = after;
  return e;
}

inline Element flat(double aperture, double separation, Material after = Air{}) {
  Element e;
  e.default_separation_mm = separation;
  e.kind = LensSurface{FlatLens{aperture}};
  e.material_after = after;
  return e;
}

inline Element iris(double separation, std::uint32_t blades = 6) {
  Element e;
  e.default_separation_mm = separation;
  e.kind = Iris{blades, 5.0, 0.0, 0.5, 1.0};
  e.material_after = Air{};
  return e;
}

inline Element sensor(double width = 36.0, double height = 24.0) {
  Element e;
  e.kind = SensorElement{width, height};
  e.material_after = Air{};
  return e;
}

inline Element barrel(double radius, double separation) {
  Element e;
  e.default_separation_mm = separation;
  BodyBarrel b;
  b.radius_mm = radius;
  b.forward_ext_mm = 2.0;
  b.backward_ext_mm = 2.0;
  e.kind = b;
  e.material_after = Air{};
  return e;
}

// L0, L1, iris, L3, sensor: a meniscus-ish front pair, the stop, and one face behind it.
inline std::vector<Element> five_element_lens() {
  return {sphere(50.0, 10.0, 3.0, RefractiveIndex{1.5}), sphere(-80.0, 10.0, 2.0, Air{}), iris(2.0),
          sphere(40.0, 10.0, 40.0, Air{}), sensor()};
}

// A biconvex singlet (f about 50 mm) with the stop behind it and the sensor near focus.
inline std::vector<Element> singlet() {
  return {sphere(50.0, 10.0, 4.0, RefractiveIndex{1.5}), sphere(-50.0, 10.0, 2.0, Air{}),
          iris(46.0), sensor()};
}

// A barrel 12 mm in radius spanning z = 8 to 13, reflecting 4 % head-on and absorbing half.
inline BarrelSurface barrel_surface() {
  BarrelSurface b;
  b.z_mm = 10.0f;
  b.radius_mm = 12.0f;
  b.forward_ext_mm = 3.0f;
  b.backward_ext_mm = 2.0f;
  b.base_reflectance = 0.04f;
  b.fresnel_strength = 1.0f;
  b.absorbance = 0.5f;
  return b;
}

inline RenderSettings settings_with_manual_pinhole(PinHoleModel model) {
  RenderSettings s;
  s.projection.auto_find_pinhole_parameters = false;
  s.projection.pinhole_model = model;
  return s;
}

// Runs `f` and checks that it stops with the given broken-invariant text.
template <class F>
void expect_fatal(F&& f, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "expected the fatal error: " << text;
  } catch (const FatalError& e) {
    EXPECT_EQ(e.what(), text);
  }
}

}  // namespace zelvik::core::test
