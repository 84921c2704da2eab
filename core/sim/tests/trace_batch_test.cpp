#include "core/sim/tracer/trace_batch.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/sim/lens/lens_table.hpp"
#include "core/sim/lens/path_finder.hpp"
#include "core/sim/optics/film_cosine.hpp"
#include "core/sim/tests/fixtures.hpp"
#include "core/sim/tracer/evaluation.hpp"

namespace zelvik::core {
namespace {

std::vector<std::array<float, 2>> sample_grid(int n) {
  std::vector<std::array<float, 2>> out;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      out.push_back({-1.05f + 2.1f * i / (n - 1), -1.05f + 2.1f * j / (n - 1)});
    }
  }
  return out;
}

std::vector<TracerSurface> double_gauss() {
  const auto table = read_lens_table(std::string(ZELVIK_LENS_DIR) + "/double-gauss-100mm-f1.1.tsv");
  EXPECT_TRUE(table);
  const auto system = lens_system_from_table(*table);
  EXPECT_TRUE(system);
  return build_tracer_surfaces(system->elements);
}

struct Scene {
  std::string name;
  std::vector<TracerSurface> surfaces;
  std::vector<GhostPath> paths;
  Vec3 light;
};

// What the scalar reference did with the rays of a scene, to show that the table covers them.
struct Outcomes {
  int reached = 0;
  int no_start = 0;
  int missed = 0;      // left the path with light (a face missed, or blocked at a stop)
  int lost_light = 0;  // left with intensity 0 (total internal reflection)
  int iris_events = 0;
};

bool same(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Every ray of the batch against `trace_ray_through_path` for the same sample (`want`): the
// kernels do the scalar arithmetic in the same order, so the results must agree bit for bit.
void expect_matches_single_rays(const Scene& scene, const GhostPath& path, float wavelength,
                                std::span<const std::array<float, 2>> samples,
                                const std::vector<TraceResultRay>& want, TracerKernel kernel,
                                RayBatch& batch) {
  trace_rays_through_path(samples, scene.surfaces, path.events, wavelength, scene.light, batch,
                          kernel);
  ASSERT_EQ(batch.size, samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const TraceResultRay got = batch.result(i);
    // Built only when an assertion fails.
    const auto where = [&] {
      return testing::Message() << scene.name << ", kernel " << tracer_kernel_name(kernel)
                                << ", wavelength " << wavelength << ", sample " << samples[i][0]
                                << ", " << samples[i][1];
    };
    ASSERT_EQ(got.terminated, want[i].terminated) << where();
    ASSERT_TRUE(same(got.intensity, want[i].intensity))
        << got.intensity << " vs " << want[i].intensity << ": " << where();
    ASSERT_EQ(got.events.size(), want[i].events.size()) << where();
    for (std::size_t k = 0; k < got.events.size(); ++k) {
      ASSERT_EQ(got.events[k].index(), want[i].events[k].index()) << where();
      std::visit(
          [&](const auto& w) {
            using E = std::decay_t<decltype(w)>;
            const E& e = std::get<E>(got.events[k]);
            if constexpr (std::is_same_v<E, EntranceEvent>) {
              EXPECT_EQ(e.surface_index, w.surface_index) << where();
              EXPECT_TRUE(same(e.aperture_uv[0], w.aperture_uv[0]) &&
                          same(e.aperture_uv[1], w.aperture_uv[1]))
                  << where();
            } else if constexpr (std::is_same_v<E, BarrelEvent>) {
              EXPECT_EQ(e.surface_index, w.surface_index) << where();
              EXPECT_TRUE(same(e.texture_uv[0], w.texture_uv[0]) &&
                          same(e.texture_uv[1], w.texture_uv[1]) &&
                          same(e.edge_distance_mm, w.edge_distance_mm))
                  << where();
            } else if constexpr (std::is_same_v<E, IrisEvent>) {
              EXPECT_TRUE(same(e.position[0], w.position[0]) && same(e.position[1], w.position[1]))
                  << where();
            } else {
              EXPECT_TRUE(same(e.position[0], w.position[0]) &&
                          same(e.position[1], w.position[1]) && same(e.z, w.z))
                  << where();
            }
          },
          want[i].events[k]);
    }
  }
}

void count(const Scene& scene, float wavelength, std::span<const std::array<float, 2>> samples,
           const std::vector<TraceResultRay>& results, Outcomes& outcomes) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const TraceResultRay& r = results[i];
    for (const TraceEvent& e : r.events)
      outcomes.iris_events += std::holds_alternative<IrisEvent>(e);
    if (!r.terminated) {
      ++outcomes.reached;
    } else if (!first_ray(samples[i], scene.surfaces, wavelength, scene.light)) {
      ++outcomes.no_start;
    } else if (r.intensity == 0.0f) {
      ++outcomes.lost_light;
    } else {
      ++outcomes.missed;
    }
  }
}

std::vector<TracerKernel> kernels_here() {
  std::vector<TracerKernel> out;
  for (TracerKernel k : {TracerKernel::Scalar, TracerKernel::Sse2, TracerKernel::Avx2}) {
    if (tracer_kernel_supported(k)) out.push_back(k);
  }
  return out;
}

std::vector<Scene> scenes() {
  std::vector<Scene> out;
  {
    Scene s{"double Gauss, light off axis", double_gauss(), {}, {120.0f, 60.0f, -1000.0f}};
    s.paths = find_lens_paths(s.surfaces);
    out.push_back(std::move(s));
  }
  {
    // Far off axis: rays cross the lens steeply and some are totally internally reflected.
    Scene s{"double Gauss, steep light", double_gauss(), {}, {-900.0f, 300.0f, -400.0f}};
    s.paths = find_lens_paths(s.surfaces);
    out.push_back(std::move(s));
  }
  {
    // A flat front face, so that the kernels' flat sampling and intersection run.
    Scene s{"flat front",
            build_tracer_surfaces(std::vector<Element>{test::flat(10.0, 3.0, RefractiveIndex{1.6}),
                                                       test::sphere(-30.0, 10.0, 2.0, Air{}),
                                                       test::iris(30.0), test::sensor()}),
            {},
            {5.0f, -3.0f, -200.0f}};
    s.paths = find_lens_paths(s.surfaces);
    out.push_back(std::move(s));
  }
  {
    // A front sphere smaller than the sampled square: the corner samples have no start point.
    Scene s{"small front sphere",
            build_tracer_surfaces(std::vector<Element>{
                test::sphere(10.0, 9.0, 3.0, RefractiveIndex{1.5}),
                test::sphere(-40.0, 9.0, 2.0, Air{}), test::iris(20.0), test::sensor()}),
            {},
            {0.0f, 0.0f, -500.0f}};
    s.paths = find_lens_paths(s.surfaces);
    out.push_back(std::move(s));
  }
  {
    // The iris moved in front of the lens: every ray that crosses the faces meets its plane
    // behind it and stops there.
    Scene s{
        "iris behind the rays", build_tracer_surfaces(test::singlet()), {}, {3.0f, 2.0f, -300.0f}};
    std::get<StopSurface>(s.surfaces[2]).z_mm = -20.0f;
    s.paths = {find_lens_paths(s.surfaces).front()};
    out.push_back(std::move(s));
  }
  {
    // Barrel paths go through the scalar evaluation whatever the kernel.
    std::vector<Element> lens = test::five_element_lens();
    lens.insert(lens.begin() + 2, test::barrel(10.5, 0.0));
    Scene s{"barrel paths", build_tracer_surfaces(lens), {}, {40.0f, 0.0f, -100.0f}};
    s.paths = find_lens_body_paths(s.surfaces);
    out.push_back(std::move(s));
  }
  return out;
}

TEST(TraceBatch, EveryKernelGivesTheSingleRayResults) {
  // 19 x 19 samples: more than one block of rays, and not a whole number of lane sets.
  const auto samples = sample_grid(19);
  const auto kernels = kernels_here();
  Outcomes outcomes;
  int iris_stops = 0;
  for (const Scene& scene : scenes()) {
    ASSERT_FALSE(scene.paths.empty()) << scene.name;
    std::vector<RayBatch> batches(kernels.size());
    // Every seventh path of the long lists: the straight path and ghosts reflecting all over.
    for (std::size_t p = 0; p<scene.paths.size(); p += scene.paths.size()> 20 ? 7 : 1) {
      for (float wavelength : {420.0f, 555.0f, 680.0f}) {
        std::vector<TraceResultRay> want;
        for (const auto& uv : samples) {
          want.push_back(trace_ray_through_path(uv, scene.surfaces, scene.paths[p].events,
                                                wavelength, scene.light));
        }
        count(scene, wavelength, samples, want, outcomes);
        if (scene.name == "iris behind the rays") {
          // Through both faces (one entrance record), then stopped at the iris with light.
          for (const TraceResultRay& r : want) {
            iris_stops += r.terminated && r.intensity > 0.0f && r.events.size() == 1;
          }
        }
        for (std::size_t k = 0; k < kernels.size(); ++k) {
          expect_matches_single_rays(scene, scene.paths[p], wavelength, samples, want, kernels[k],
                                     batches[k]);
          if (testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
  // The table covers every way a ray ends.
  EXPECT_GT(outcomes.reached, 0);
  EXPECT_GT(outcomes.no_start, 0);
  EXPECT_GT(outcomes.missed, 0);
  EXPECT_GT(outcomes.lost_light, 0);
  EXPECT_GT(outcomes.iris_events, 0);
  EXPECT_GT(iris_stops, 0);
}

// With margins asked for, the vector kernels also say how near each ray passed a face's rim: on
// a singlet lit along its axis the front face takes a sample (u, v) at (a u, a v), so a ray
// sampled outside the unit disc stops there with the ratio u² + v² (where the sphere reaches so
// far), and one that reaches the
// sensor has a ratio of at least that and at most 1. The rays' results stay the single rays';
// the scalar evaluation knows no margins.
TEST(TraceBatch, MarginsSayHowNearAFaceRimARayPassed) {
  Scene scene{"singlet on axis", build_tracer_surfaces(test::singlet()), {}, {0.0f, 0.0f, -1e5f}};
  scene.paths = {find_lens_paths(scene.surfaces).front()};
  const auto samples = sample_grid(23);
  std::vector<TraceResultRay> want;
  for (const auto& uv : samples) {
    want.push_back(
        trace_ray_through_path(uv, scene.surfaces, scene.paths[0].events, 550.0f, scene.light));
  }
  for (TracerKernel kernel : kernels_here()) {
    SCOPED_TRACE(std::string(tracer_kernel_name(kernel)));
    RayBatch batch;
    batch.margins = true;
    expect_matches_single_rays(scene, scene.paths[0], 550.0f, samples, want, kernel, batch);
    ASSERT_GE(batch.margin.size(), samples.size());
    int stopped = 0, reached = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const float r2 = samples[i][0] * samples[i][0] + samples[i][1] * samples[i][1];
      const float m = batch.margin[i];
      if (kernel == TracerKernel::Scalar) {
        EXPECT_TRUE(std::isnan(m));
        continue;
      }
      if (!first_ray(samples[i], scene.surfaces, 550.0f, scene.light)) {
        EXPECT_TRUE(std::isnan(m)) << i;  // no point on the front face
      } else if (r2 > 1.0001f) {
        EXPECT_TRUE(batch.terminated[i] != 0) << i;
        EXPECT_NEAR(m, r2, 1e-4f * r2) << i;
        ++stopped;
      } else if (batch.terminated[i] == 0) {
        EXPECT_GE(m, r2 - 1e-4f) << i;
        EXPECT_LE(m, 1.0f) << i;
        ++reached;
      }
    }
    if (kernel != TracerKernel::Scalar) {
      EXPECT_GT(stopped, 0);
      EXPECT_GT(reached, 0);
    }
  }
}

TEST(TraceBatch, EmptyBatchesAndBufferReuse) {
  const auto surfaces = build_tracer_surfaces(test::singlet());
  const auto paths = find_lens_paths(surfaces);
  const auto samples = sample_grid(12);
  for (TracerKernel kernel : kernels_here()) {
    RayBatch batch;
    trace_rays_through_path({}, surfaces, paths[0].events, 550.0f, {0, 0, -100}, batch, kernel);
    EXPECT_EQ(batch.size, 0u);
    trace_rays_through_path(samples, surfaces, paths[0].events, 550.0f, {0, 0, -100}, batch,
                            kernel);
    const float* intensity = batch.intensity.data();
    const BatchEventRecord* events = batch.events.data();
    const std::vector<float> first(batch.intensity.begin(), batch.intensity.begin() + 144);
    // A smaller batch, then the same one again: nothing is reallocated, and the same input gives
    // the same output.
    trace_rays_through_path(std::span(samples).first(7), surfaces, paths[0].events, 550.0f,
                            {0, 0, -100}, batch, kernel);
    EXPECT_EQ(batch.size, 7u);
    trace_rays_through_path(samples, surfaces, paths[0].events, 550.0f, {0, 0, -100}, batch,
                            kernel);
    EXPECT_EQ(batch.intensity.data(), intensity);
    EXPECT_EQ(batch.events.data(), events);
    EXPECT_EQ(std::vector<float>(batch.intensity.begin(), batch.intensity.begin() + 144), first);
  }
}

TEST(TraceBatch, KernelNames) {
  for (TracerKernel k : {TracerKernel::Scalar, TracerKernel::Sse2, TracerKernel::Avx2}) {
    EXPECT_EQ(parse_tracer_kernel(tracer_kernel_name(k)), k);
  }
  EXPECT_FALSE(parse_tracer_kernel("avx512"));
  EXPECT_TRUE(tracer_kernel_supported(TracerKernel::Scalar));
  EXPECT_TRUE(tracer_kernel_supported(default_tracer_kernel()));
}

TEST(FilmPhaseCosine, CloseToTheTrueCosine) {
  double worst = 0.0;
  for (float x = -60.0f; x <= 60.0f; x += 0.00137f) {
    worst = std::fmax(worst, std::fabs(film_phase_cosine(x) - std::cos(static_cast<double>(x))));
  }
  for (float x :
       {0.0f, -0.0f, 1e-30f, 0.7853982f, 1.5707964f, 3.1415927f, 1000.3f, -4321.0f, 8191.9f}) {
    worst = std::fmax(worst, std::fabs(film_phase_cosine(x) - std::cos(static_cast<double>(x))));
  }
  EXPECT_LT(worst, 2e-7);
  EXPECT_EQ(film_phase_cosine(0.0f), 1.0f);
  // Beyond the polynomial's range, the library's cosine.
  EXPECT_EQ(film_phase_cosine(10000.5f), std::cos(10000.5f));
  EXPECT_TRUE(std::isnan(film_phase_cosine(NAN)));
  EXPECT_TRUE(std::isnan(film_phase_cosine(INFINITY)));
}

}  // namespace
}  // namespace zelvik::core
