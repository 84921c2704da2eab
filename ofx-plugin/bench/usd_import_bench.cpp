// Cost of the USD light import per frame on the largest sample scene (the chess set) with the
// scene already open: the camera and 24 lights read, projected and tested against every mesh
// of the scene as an occluder. Prints the figures; the target is at most 50 ms a frame. A second
// scene adds one animated occluder, which makes every new time code rebuild the hierarchy.

#include "ofx-plugin/plugins/zelvik/usd_lights/import.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace zelvik::ofx_plugin;
using Clock = std::chrono::steady_clock;

const fs::path kChessSet =
    fs::path(ZELVIK_USD_SAMPLES) / "full_assets" / "OpenChessSet" / "chess_set.usda";

// The chess set with a camera over the board and a row of lights beyond it, some seen through
// the pieces.
std::string write_scene(const fs::path& dir, bool animated) {
  std::string text = "#usda 1.0\n(\n    metersPerUnit = 1\n    upAxis = \"Y\"\n    subLayers = [@" +
                     kChessSet.string() + "@]\n)\n";
  text +=
      "def Camera \"BenchCamera\" {\n    double3 xformOp:translate = (0, 0.12, 0.9)\n"
      "    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n}\n";
  text += "def Xform \"BenchLights\" {\n";
  for (int i = 0; i < 24; ++i) {
    const double x = -0.3 + 0.6 * i / 23.0;
    const double y = 0.02 + 0.01 * (i % 4);
    text += "    def SphereLight \"L" + std::to_string(i) +
            "\" {\n        double zelvik:light_radius = 0.01\n" +
            "        double3 xformOp:translate.timeSamples = { 1: (" + std::to_string(x) + ", " +
            std::to_string(y) + ", -0.4), 100: (" + std::to_string(-x) + ", " + std::to_string(y) +
            ", -0.4) }\n        uniform token[] xformOpOrder = [\"xformOp:translate\"]\n    }\n";
  }
  text += "}\n";
  if (animated) {
    text +=
        "def Mesh \"BenchMover\" {\n    point3f[] points.timeSamples = {\n"
        "        1: [(-0.3, 0, -0.2), (-0.2, 0, -0.2), (-0.2, 0.05, -0.2)],\n"
        "        100: [(0.2, 0, -0.2), (0.3, 0, -0.2), (0.3, 0.05, -0.2)] }\n"
        "    int[] faceVertexCounts = [3]\n    int[] faceVertexIndices = [0, 1, 2]\n}\n";
  }
  const fs::path path = dir / (animated ? "bench_animated.usda" : "bench_scene.usda");
  std::ofstream(path) << text;
  return path.string();
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void report(const char* what, std::vector<double> times, std::size_t lights) {
  std::sort(times.begin(), times.end());
  std::printf("%-46s median %8.2f ms  min %8.2f ms  max %8.2f ms  (%zu lights)\n", what,
              times[times.size() / 2], times.front(), times.back(), lights);
}

// The import of one scene: the first frame, the same frame again, then a new time code each frame.
bool run_scene(const std::string& scene, const char* title) {
  UsdLightSettings s;
  s.scene_path = scene;
  s.camera_path = "/BenchCamera";
  s.source_color_space = zelvik::core::WorkingColorSpace::LinearRec709;
  s.max_lights = 200;
  s.geometric_occlusion = GeometricOcclusionMode::Smooth;
  s.occlusion_samples = 128;
  s.untagged_occluders = true;
  const ProjectionFrame frame{1920, 1080, 1};
  ProjectionSetup setup;
  setup.frame = frame;
  setup.place_on_plate = true;
  setup.distortion.model = DistortionModel::NukeXClassicSpherical;
  setup.distortion.k1 = 0.02;
  s.projection = setup;

  UsdImportState state;
  // The sample references MaterialX documents it does not ship, so this reader is opened
  // without strict composition; the import reuses it as it reuses any open reader.
  {
    zelvik::usd::scene::SceneReaderOptions options;
    options.strict_composition = false;
    char* resolved = ::realpath(scene.c_str(), nullptr);
    auto reader = zelvik::usd::scene::spawn_scene_reader(resolved, options, state.revision);
    std::free(resolved);
    if (!reader) {
      std::fprintf(stderr, "%s\n", reader.error().display().c_str());
      return false;
    }
    state.reader.emplace(std::move(*reader));
  }

  std::printf("%s\n", title);
  const auto t_first = Clock::now();
  auto first =
      import_usd_lights_with(s, state, zelvik::core::WorkingColorSpace::LinearRec709, frame, 1);
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().c_str());
    return false;
  }
  std::printf("  first frame %.2f ms; occluder triangles: %zu\n", ms(Clock::now() - t_first),
              state.occluders ? state.occluders->scene->triangles.size() : 0);

  constexpr int kFrames = 20;
  std::vector<double> same, moving;
  std::size_t lights = 0;
  for (int i = 0; i < kFrames; ++i) {
    const auto t0 = Clock::now();
    auto out =
        import_usd_lights_with(s, state, zelvik::core::WorkingColorSpace::LinearRec709, frame, 1);
    same.push_back(ms(Clock::now() - t0));
    if (!out) return false;
    lights = out->size();
  }
  report("  same time code again", same, lights);
  const auto builds = state.occluder_builds;
  for (int i = 0; i < kFrames; ++i) {
    const auto t0 = Clock::now();
    auto out = import_usd_lights_with(s, state, zelvik::core::WorkingColorSpace::LinearRec709,
                                      frame, 2 + i);
    moving.push_back(ms(Clock::now() - t0));
    if (!out) return false;
    lights = out->size();
  }
  report("  new time code each frame", moving, lights);
  std::printf("  occluder hierarchies built for %d new time codes: %llu\n", kFrames,
              static_cast<unsigned long long>(state.occluder_builds - builds));
  if (state.occluders) {
    auto triangles = state.occluders->scene->triangles;
    const auto t0 = Clock::now();
    const auto rebuilt = build_occluder_scene(std::move(triangles));
    const double fast = ms(Clock::now() - t0);
    auto again = rebuilt.triangles;
    const auto t1 = Clock::now();
    const auto reference = build_occluder_bvh(again, 0);
    std::printf(
        "  occluder hierarchy build alone: %.2f ms (recursive reference on the triangles: %.2f "
        "ms)\n",
        fast, ms(Clock::now() - t1));
  }
  return true;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "zelvik-usd-import-bench";
  fs::create_directories(dir);
  const bool ok = run_scene(write_scene(dir, false), "chess set, static occluders:") &&
                  run_scene(write_scene(dir, true), "chess set and one animated occluder:");
  std::printf("target: at most 50 ms a frame\n");
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
