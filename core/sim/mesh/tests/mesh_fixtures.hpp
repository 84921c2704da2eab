#pragma once
// Hand-made traced results and small meshes for the mesh tests.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/sim/mesh/ghost_mesh.hpp"
#include "core/sim/tests/fixtures.hpp"  // expect_fatal

namespace zelvik::core::test {

inline TraceResultRay reached(float x, float y, float intensity = 1.0f,
                              std::vector<TraceEvent> before = {}) {
  before.push_back(SensorEvent{{x, y}, 50.0f});
  return TraceResultRay{std::move(before), intensity, false};
}

inline TraceResultRay blocked() {
  return TraceResultRay{{}, 0.0f, true};
}

// A mesh of the given vertex samples and triangles, with no results.
inline GhostMesh mesh_of(const std::vector<std::array<float, 2>>& samples,
                         const std::vector<MeshTriangle>& triangles) {
  GhostMesh mesh;
  for (const auto& s : samples) append_mesh_vertex(mesh, s);
  for (const auto& t : triangles) add_mesh_triangle(mesh, t[0], t[1], t[2]);
  return mesh;
}

}  // namespace zelvik::core::test

#include "core/sim/mesh/ghost_trace_context.hpp"

namespace zelvik::core::test {

// A spherical front face of aperture radius 10 in air and a sensor 50 mm behind it: rays from
// samples inside the unit circle reach the sensor, the others miss the face's aperture.
struct OpenLens {
  std::vector<TracerSurface> surfaces;
  std::vector<PathEvent> path;
  SpectralSamples spectral;

  explicit OpenLens(std::vector<float> wavelengths = {500.0f}) {
    LensFaceSurface face;
    face.medium = air_medium();
    face.shape = SurfaceShape::Spherical;
    face.radius_mm = 100.0f;
    face.aperture_radius_mm = 10.0f;
    face.is_first = true;
    surfaces.push_back(face);
    surfaces.push_back(StopSurface{true, 50.0f, 36.0f, 24.0f, false});
    path.push_back(PathEvent{air_medium(), air_medium(), 0, PathEventKind::Refract});
    path.push_back(PathEvent{air_medium(), air_medium(), 1, PathEventKind::Observe});
    spectral.wavelengths_nm = wavelengths;
    spectral.xyz_weights.assign(wavelengths.size(), {0.1f, 0.2f, 0.05f});
  }

  GhostTraceContext context() const {
    GhostTraceContext c;
    c.spectral = &spectral;
    c.path = path;
    c.surfaces = surfaces;
    c.light_position = Vec3{0.0f, 0.0f, -1000.0f};
    return c;
  }
};

}  // namespace zelvik::core::test
