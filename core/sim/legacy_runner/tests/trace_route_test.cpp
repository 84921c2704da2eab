// The ghost meshes come out byte for byte the same whether the mesh stages trace ray by ray or in
// batches on any tracer kernel.

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/sim/legacy_runner/runner.hpp"
#include "core/sim/mesh/band_split.hpp"
#include "core/sim/mesh/vertex_tracing.hpp"
#include "core/sim/tests/fixtures.hpp"
#include "core/sim/tracer/pinhole.hpp"
#include "core/util/thread_pool.hpp"

namespace zelvik::core {
namespace {

// Puts the process's route back however the test ends.
struct RouteGuard {
  ~RouteGuard() { set_mesh_trace_route(std::nullopt); }
};

struct Traced {
  std::vector<std::uint8_t> vertex_bytes;
  std::vector<std::uint32_t> indices;
  std::vector<GhostDrawRange> draw_ranges;
  std::optional<std::uint64_t> barrel_surface;
  std::uint64_t traced_rays = 0;
};

Traced trace_on(GhostTracer& tracer, const GhostSetups& setups, MeshTraceRoute route) {
  set_mesh_trace_route(route);
  ThreadPool pool(2);
  GhostMeshBatch batch;
  GhostTraceStats stats;
  const auto ok = run_ghost_traces(tracer, setups, batch, pool, &stats);
  EXPECT_TRUE(ok.has_value());
  Traced t;
  t.vertex_bytes.resize(batch.vertices.size() * sizeof(GhostVertex));
  if (!batch.vertices.empty()) {
    std::memcpy(t.vertex_bytes.data(), batch.vertices.data(), t.vertex_bytes.size());
  }
  t.indices = batch.indices;
  t.draw_ranges = batch.draw_ranges;
  t.barrel_surface = batch.barrel_surface;
  t.traced_rays = stats.traced_rays;
  return t;
}

// Every batch kernel this processor runs against the ray-by-ray route.
void expect_routes_agree(GhostTracer& tracer, const GhostSetups& setups) {
  RouteGuard guard;
  const Traced want = trace_on(tracer, setups, MeshTraceRoute{true, TracerKernel::Scalar});
  ASSERT_FALSE(want.indices.empty());
  ASSERT_FALSE(want.draw_ranges.empty());
  for (TracerKernel kernel : {TracerKernel::Scalar, TracerKernel::Sse2, TracerKernel::Avx2}) {
    if (!tracer_kernel_supported(kernel)) continue;
    SCOPED_TRACE(std::string(tracer_kernel_name(kernel)));
    const Traced got = trace_on(tracer, setups, MeshTraceRoute{false, kernel});
    EXPECT_TRUE(got.vertex_bytes == want.vertex_bytes);
    EXPECT_TRUE(got.indices == want.indices);
    EXPECT_EQ(got.draw_ranges, want.draw_ranges);
    EXPECT_EQ(got.barrel_surface, want.barrel_surface);
    EXPECT_EQ(got.traced_rays, want.traced_rays);
  }
}

TEST(MeshTraceRoutes, BuiltInPresetMeshesMatchRayByRay) {
  const auto container = assets::builtin_preset_container();
  auto preset =
      read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  ASSERT_TRUE(preset.has_value());
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, preset->lens_system.elements, preset->render_settings));
  GhostSetups stored = preset->ghost_setups;
  if (auto resolved = resolve_ghost_setups(tracer, stored)) stored = *resolved;
  const GhostSetups all = expand_ghost_setups(stored, std::nullopt, GhostVisibilityFilter::None);
  // Every third ghost of the frame, at the preset's own quality, keeps the test quick while
  // covering ghosts from the whole path list.
  GhostSetups setups = all;
  setups.lens_ghosts.clear();
  for (std::uint64_t i = 0; i < all.lens_ghost_render_count; i += 3) {
    setups.lens_ghosts.push_back(all.lens_ghosts[i]);
  }
  setups.lens_ghost_render_count = setups.lens_ghosts.size();
  ASSERT_GT(setups.lens_ghost_render_count, 20u);
  expect_routes_agree(tracer, setups);
}

// The band splits judged on a start grid (which traces its rays straight into a table of where
// they meet the sensor) match those judged on a mesh of the grid traced ray by ray, for every ghost
// of the built-in preset; some of them are split, so the comparison covers the strays as well as
// the bands left whole.
TEST(MeshTraceRoutes, BuiltInPresetGridBandSplitsMatchRayByRay) {
  RouteGuard guard;
  const auto container = assets::builtin_preset_container();
  auto preset =
      read_preset_container(std::vector<std::uint8_t>(container.begin(), container.end()));
  ASSERT_TRUE(preset.has_value());
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, preset->lens_system.elements, preset->render_settings));
  const auto light = light_position(tracer);
  ASSERT_TRUE(light.has_value());
  const SpectralSamples spectral =
      spectral_color_weights(tracer_settings(tracer).simulation.wavelength_count);
  ASSERT_GE(spectral.wavelengths_nm.size(), 3u);
  // The sensor of a 1280-pixel frame, with room to spare.
  const std::array<float, 4> view = {-24.0f, -14.0f, 24.0f, 14.0f};
  const float pixel_mm = 36.0f / 1280.0f;
  const auto all_splits = [&](MeshTraceRoute route) {
    set_mesh_trace_route(route);
    std::vector<std::vector<std::uint32_t>> out;
    for (const GhostPath& path : *tracer.lens_paths) {
      out.push_back(
          grid_band_splits(tracer_surfaces(tracer), path.events, *light, spectral, view, pixel_mm));
    }
    return out;
  };
  const auto want = all_splits(MeshTraceRoute{true, TracerKernel::Scalar});
  ASSERT_GT(want.size(), 50u);
  const auto split = [](const std::vector<std::uint32_t>& s) {
    return std::any_of(s.begin(), s.end(), [](std::uint32_t p) { return p > 1; });
  };
  EXPECT_TRUE(std::any_of(want.begin(), want.end(), split));
  for (TracerKernel kernel : {TracerKernel::Scalar, TracerKernel::Sse2, TracerKernel::Avx2}) {
    if (!tracer_kernel_supported(kernel)) continue;
    SCOPED_TRACE(std::string(tracer_kernel_name(kernel)));
    EXPECT_EQ(all_splits(MeshTraceRoute{false, kernel}), want);
  }
}

// A small lens with a barrel, all its lens and body ghosts, an off-axis light and per-wavelength
// refinement: boundary bisection, wavelength bisection and barrel events all take part.
TEST(MeshTraceRoutes, SmallLensMeshesMatchRayByRay) {
  std::vector<Element> elements = test::five_element_lens();
  elements.insert(elements.begin() + 2, test::barrel(9.0, 0.0));
  RenderSettings settings;
  settings.simulation.wavelength_count = 5;
  settings.rendering.legacy.quality.sampling_density = 6;
  settings.rendering.legacy.quality.refinement_steps = 3;
  settings.light_type = LightType::Light3D;
  settings.light_3d = Light3D{60.0f, -35.0f, -800.0f};
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, elements, settings));
  GhostSetups setups;
  setups.lens_ghosts.clear();
  setups.lens_body_ghosts.clear();
  for (std::uint64_t id = 0; id < tracer.lens_paths->size(); ++id) {
    setups.lens_ghosts.push_back({id, GhostKind::Lens, std::nullopt});
  }
  for (std::uint64_t id = 0; id < tracer.lens_body_paths->size(); ++id) {
    setups.lens_body_ghosts.push_back({id, GhostKind::LensBody, std::nullopt});
  }
  setups.lens_ghost_render_count = setups.lens_ghosts.size();
  setups.body_ghost_render_count = setups.lens_body_ghosts.size();
  ASSERT_GT(setups.body_ghost_render_count, 0u);
  expect_routes_agree(tracer, setups);
}

}  // namespace
}  // namespace zelvik::core
