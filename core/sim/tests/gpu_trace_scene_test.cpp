/*
 * Checks, byte by byte, the records that tracer surfaces and path events become for the GPU, and
 * then the whole scene built from them. The first tests convert one filled struct and read the
 * result back at fixed byte offsets, so a moved or reordered field shows up as a wrong word. The
 * later tests fill a GhostTracer and check how prepare_gpu_trace_scene flattens its paths into one
 * event list with a range per path. They also separate missing inputs that return an error from
 * those that are fatal.
 */
#include "core/sim/tracer/gpu_trace_scene.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "core/sim/lens/path_finder.hpp"
#include "fixtures.hpp"

namespace zelvik::core {
namespace {

// Goes through memcpy because reading the record through a cast integer pointer would break the
// aliasing rules. The offset is in bytes and unchecked, so offset + 4 must stay within the record.
template <class T>
std::uint32_t word(const T& record, std::size_t offset) {
  std::uint32_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&record) + offset, 4);
  return w;
}
template <class T>
float real(const T& record, std::size_t offset) {
  float f;
  std::memcpy(&f, reinterpret_cast<const unsigned char*>(&record) + offset, 4);
  return f;
}

TEST(GpuSurfaceRecord, LensFacesAndStops) {
  LensFaceSurface sphere;
  sphere.shape = SurfaceShape::Spherical;
  sphere.offset_x_mm = 1.0f;
  sphere.offset_y_mm = 2.0f;
  sphere.z_mm = 3.0f;
  sphere.radius_mm = -40.0f;
  sphere.aperture_radius_mm = 9.0f;
  const GpuSurface s = gpu_surface(sphere);
  EXPECT_EQ(word(s, 0), 0u);
  const float sphere_words[] = {1, 2, 3, -40, 9, 0, 0, 0};
  // Float parameters start at byte 16, so i = 3 reads byte 28, the radius. The cylinder axis at
  // byte 36 (i = 5) stays 0 for a sphere.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(real(s, 16 + 4 * i), sphere_words[i]) << i;
  // Compared as raw words, since a float comparison with 0 would also accept -0.0.
  for (std::size_t off = 48; off < 80; off += 4) EXPECT_EQ(word(s, off), 0u);

  LensFaceSurface cylinder = sphere;
  cylinder.shape = SurfaceShape::Cylindrical;
  cylinder.axis_deg = 30.0f;
  const GpuSurface c = gpu_surface(cylinder);
  EXPECT_EQ(word(c, 0), 1u);
  EXPECT_EQ(real(c, 36), 30.0f);  // degrees, unconverted

  LensFaceSurface flat;
  flat.shape = SurfaceShape::Flat;
  flat.z_mm = 7.0f;
  flat.radius_mm = 12.0f;  // the flat face's aperture
  const GpuSurface f = gpu_surface(flat);
  EXPECT_EQ(word(f, 0), 2u);
  EXPECT_EQ(real(f, 24), 7.0f);
  // A flat face's aperture travels in the radius slot at byte 28, which leaves the usual aperture
  // slot at byte 32 at 0.
  EXPECT_EQ(real(f, 28), 12.0f);
  EXPECT_EQ(real(f, 32), 0.0f);

  // The leading flag alone picks the kind: false packs as 3, true as 4.
  const GpuSurface iris = gpu_surface(StopSurface{false, 5.0f, 0.5f, -0.5f});
  EXPECT_EQ(word(iris, 0), 3u);
  EXPECT_EQ(real(iris, 16), 5.0f);  // z first for stops
  EXPECT_EQ(real(iris, 20), 0.5f);
  EXPECT_EQ(real(iris, 24), -0.5f);
  EXPECT_EQ(word(iris, 28), 0u);
  const GpuSurface sensor = gpu_surface(StopSurface{true, 50.0f, 36.0f, 24.0f});
  EXPECT_EQ(word(sensor, 0), 4u);
  EXPECT_EQ(real(sensor, 20), 36.0f);
  // Byte 4 carries the octave count of a barrel's bump, so it has to be 0 for the other kinds, as
  // do the two words after it.
  for (const GpuSurface* g : {&s, &c, &f, &iris, &sensor}) {
    EXPECT_EQ(word(*g, 4), 0u);
    EXPECT_EQ(word(*g, 8), 0u);
    EXPECT_EQ(word(*g, 12), 0u);
  }
}

TEST(GpuSurfaceRecord, Barrels) {
  BarrelSurface b;
  b.offset_x_mm = 0.5f;
  b.z_mm = 2.5f;
  b.radius_mm = 12.0f;
  b.forward_ext_mm = 3.0f;
  b.backward_ext_mm = 4.0f;
  b.base_reflectance = 0.05f;
  b.fresnel_strength = 1.0f;
  b.absorbance = 0.1f;
  b.texture_strength = 0.7f;
  b.edge_fade = 0.2f;
  const GpuSurface plain = gpu_surface(b);
  EXPECT_EQ(word(plain, 0), 5u);
  EXPECT_EQ(word(plain, 4), 0u);
  // With no bump, bytes 40, 44 and 60 are 0. With no texture mapping, bytes 64 and 68 hold 1
  // instead, the neutral value for a scale.
  const float plain_words[] = {0.5f, 0, 2.5f, 12, 3, 4, 0, 0, 0.05f, 1, 0.1f, 0, 1, 1, 0.7f, 0.2f};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(real(plain, 16 + 4 * i), plain_words[i]) << i;

  // The bump does not stay together in the record: its octave count becomes the integer at byte 4
  // and its three floats go to bytes 40, 44 and 60.
  b.bump = SurfaceBump{5.0f, 10.0f, 5, 0.01f};
  b.texture_mapping = SurfaceTextureMapping{2.0f, 3.0f};
  const GpuSurface bumped = gpu_surface(b);
  EXPECT_EQ(word(bumped, 4), 2u);  // octaves clamped to 2
  EXPECT_EQ(real(bumped, 40), 5.0f);
  EXPECT_EQ(real(bumped, 44), 10.0f);
  EXPECT_EQ(real(bumped, 60), 0.01f);
  EXPECT_EQ(real(bumped, 64), 2.0f);
  EXPECT_EQ(real(bumped, 68), 3.0f);
  b.bump->octaves = 1;
  EXPECT_EQ(word(gpu_surface(b), 4), 1u);
}

TEST(GpuPathEventRecord, MediaAndCoating) {
  std::vector<TracerSurface> surfaces(2);
  LensFaceSurface coated;
  coated.coating = SurfaceCoating{120.0f, 1.38f};
  coated.medium = SellmeierMedium{1.1f, 1.2f, 1.3f, 0.01f, 0.02f, 103.0f};
  surfaces[0] = coated;
  surfaces[1] = BarrelSurface{};
  const PathEvent into_glass{air_medium(), coated.medium, 0, PathEventKind::Refract};
  // The surface list is needed because an event only stores an index, while the coating is looked
  // up on the surface itself. Each medium takes 48 bytes: kind at +0, coefficients or the constant
  // index at +16, resonances at +32. With medium_out at 64, its resonances start at 64 + 32 = 96.
  const GpuPathEvent e = gpu_path_event(into_glass, surfaces);
  EXPECT_EQ(word(e, 0), 0u);
  EXPECT_EQ(word(e, 4), 1u);
  EXPECT_EQ(word(e, 16), 0u);  // medium_in: constant air
  EXPECT_EQ(real(e, 32), 1.000277f);
  EXPECT_EQ(real(e, 36), 0.0f);
  EXPECT_EQ(real(e, 48), 0.0f);
  EXPECT_EQ(word(e, 64), 1u);  // medium_out: Sellmeier
  const float coefficients[] = {1.1f, 1.2f, 1.3f};
  const float resonances[] = {0.01f, 0.02f, 103.0f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(real(e, 80 + 4 * i), coefficients[i]);
    EXPECT_EQ(real(e, 96 + 4 * i), resonances[i]);
  }
  // Each group of three floats fills a four-word slot, and the fourth word must be zero.
  EXPECT_EQ(word(e, 92), 0u);
  EXPECT_EQ(word(e, 108), 0u);
  EXPECT_EQ(real(e, 112), 120.0f);
  EXPECT_EQ(real(e, 116), 1.38f);
  EXPECT_EQ(word(e, 120), 0u);
  // Coatings only come from coated lens faces within the list.
  const GpuPathEvent barrel =
      gpu_path_event({air_medium(), air_medium(), 1, PathEventKind::Reflect}, surfaces);
  EXPECT_EQ(word(barrel, 4), 0u);
  EXPECT_EQ(real(barrel, 112), 0.0f);
  // Index 9 is past the two surfaces. It is still written unchanged, and the coating falls back to
  // zero instead of being read out of range.
  const GpuPathEvent outside =
      gpu_path_event({air_medium(), air_medium(), 9, PathEventKind::Observe}, surfaces);
  EXPECT_EQ(word(outside, 0), 9u);
  EXPECT_EQ(word(outside, 4), 2u);
  EXPECT_EQ(real(outside, 116), 0.0f);
}

TEST(GpuTraceScene, PacksTheTracerState) {
  auto elements = test::five_element_lens();
  // Position 4 puts the barrel between the last face and the sensor, so the sensor moves to index
  // 5 and there is exactly one body path.
  elements.insert(elements.begin() + 4, test::barrel(12.0, 0.0));
  RenderSettings settings = test::settings_with_manual_pinhole({-2.0f, 2.0f, 0.5f, 0.5f});
  settings.light_type = LightType::ScreenSpaceLight;
  settings.screen_light = ScreenSpaceLight{0.5f, 0.5f, 1.0f};
  settings.simulation.wavelength_count = 5;
  GhostTracer tracer;
  ASSERT_TRUE(set_trace_inputs(tracer, elements, settings));
  const auto scene = prepare_gpu_trace_scene(tracer);
  ASSERT_TRUE(scene) << scene.error();
  EXPECT_EQ(scene->light_position[0], 0.0f);  // at the principal point
  EXPECT_EQ(scene->light_position[1], 0.0f);
  EXPECT_EQ(scene->light_position[2], -1.0f);
  ASSERT_EQ(scene->surfaces.size(), 6u);
  EXPECT_EQ(scene->surfaces[4].kind, 5u);
  ASSERT_EQ(scene->lens_path_ranges.size(), tracer.lens_paths->size());
  ASSERT_EQ(scene->body_path_ranges.size(), 1u);
  // Ranges must be contiguous and in path order: each starts where the previous one ended, so a
  // first path of 5 events makes the second start at 5. Body paths follow all lens paths in the
  // same event list.
  std::uint32_t next = 0;
  for (std::size_t i = 0; i < tracer.lens_paths->size(); ++i) {
    EXPECT_EQ(scene->lens_path_ranges[i].first_event, next);
    EXPECT_EQ(scene->lens_path_ranges[i].event_count, (*tracer.lens_paths)[i].events.size());
    next += scene->lens_path_ranges[i].event_count;
  }
  EXPECT_EQ(scene->body_path_ranges[0].first_event, next);
  EXPECT_EQ(next + scene->body_path_ranges[0].event_count, scene->path_events.size());
  // The body path crosses surfaces 0 to 3 first, so its event 4 is the reflection off the barrel
  // at surface 4.
  const PathEvent& body_reflection = (*tracer.lens_body_paths)[0].events[4];
  EXPECT_EQ(body_reflection.kind, PathEventKind::Reflect);
  EXPECT_EQ(scene->path_events[next + 4].surface_index, 4u);
  EXPECT_EQ(scene->path_events[next + 4].kind, 0u);
  ASSERT_EQ(scene->wavelengths.size(), 5u);
  EXPECT_EQ(scene->wavelengths[2].wavelength_nm, 550.0f);
  // Each sample is scaled by 1 / wavelength_count, here a fifth, so the summed brightness does not
  // grow with the number of samples.
  EXPECT_FLOAT_EQ(scene->wavelengths[2].y, 0.99495f / 5.0f);
}

TEST(GpuTraceScene, EmptyPathsAndMissingState) {
  GhostTracer tracer;
  tracer.render_settings = RenderSettings{};
  tracer.render_settings->light_type = LightType::Light3D;
  tracer.surfaces = build_tracer_surfaces(test::five_element_lens());
  // The paths are still unset at this point. That is an ordinary error the caller can handle,
  // unlike the missing settings at the end of this test.
  const auto missing = prepare_gpu_trace_scene(tracer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Standard renderer could not prepare the current lens trace scene");
  const GhostPath straight = find_lens_paths(*tracer.surfaces).at(0);
  // Empty paths keep their own range so that range i still belongs to path i. The starts are 0, 0
  // and 5, because only the middle path adds events.
  tracer.lens_paths = std::vector<GhostPath>{GhostPath{}, straight, GhostPath{}};
  // Set but empty is valid and gives no body ranges, whereas an unset list fails as above.
  tracer.lens_body_paths = std::vector<GhostPath>{};
  const auto scene = prepare_gpu_trace_scene(tracer);
  ASSERT_TRUE(scene);
  EXPECT_EQ(scene->lens_path_ranges[0].event_count, 0u);
  EXPECT_EQ(scene->lens_path_ranges[0].first_event, 0u);
  EXPECT_EQ(scene->lens_path_ranges[2].first_event, 5u);
  EXPECT_EQ(scene->lens_path_ranges[2].event_count, 0u);
  EXPECT_TRUE(scene->body_path_ranges.empty());
  EXPECT_EQ(scene->path_events.size(), 5u);
  tracer.render_settings.reset();
  test::expect_fatal([&] { (void)prepare_gpu_trace_scene(tracer); }, "No render settings!");
}

TEST(GpuTraceScene, LightThatCannotBePlacedFailsTheScene) {
  RenderSettings settings;
  settings.projection.pinhole_model = PinHoleModel{0.0f, 0.0f, 0.0f, 0.0f};
  settings.screen_light.d = -10.0f;  // behind the lens: the fit keeps the configured model
  GhostTracer tracer;
  // Setting the inputs succeeds even with an all-zero pinhole model. The failure appears only when
  // the scene is prepared and the light has to be projected back through that model.
  ASSERT_TRUE(set_trace_inputs(tracer, test::singlet(), settings));
  const auto scene = prepare_gpu_trace_scene(tracer);
  ASSERT_FALSE(scene);
  EXPECT_EQ(scene.error(), "light cannot be placed: pinhole model is not invertible");
}

}  // namespace
}  // namespace zelvik::core
