// The USD light import after the parameter snapshot: small scenes written per test, read by a
// real reader thread.

#include "core/util/log.hpp"
#include "ofx-plugin/plugins/zelvik/log.hpp"
#include "ofx-plugin/plugins/zelvik/usd_lights/import.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace zelvik::ofx_plugin {
namespace {

namespace fs = std::filesystem;

// The plug-in's log goes to one folder for the whole test program.
const fs::path& log_dir() {
  // A function-local static, so the block below runs once, on the first call, and every later call
  // returns the same path.
  static const fs::path dir = [] {
    char name[] = "/tmp/zelvik-usd-import-log-XXXXXX";
    // mkdtemp replaces the X's in the array itself, so after it succeeds `name` holds the path of
    // the new directory.
    if (::mkdtemp(name) == nullptr) return fs::path("/tmp");
    ::setenv("ZELVIK_LOG_DIR", name, 1);
    ::unsetenv("ZELVIK_LOG");
    // The two variables are settled before this call, so logging starts with this run's directory
    // and not with values inherited from the shell.
    init_plugin_logging_default();
    return fs::path(name);
  }();
  return dir;
}

// Flushes first, so that lines logged just before the call are already in the file when it is
// read. The text holds what all tests of this process have logged so far; a test must compare with
// an earlier count or look for a text that only it produces. A file that cannot be opened gives an
// empty string, so counts on it are 0.
std::string log_text() {
  core::log_flush();
  std::ifstream in(log_dir() / kHostLogFileName);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa". `what` must not be empty.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// B is written before A, so a result in file order differs from one in path order. Of the five
// lights only A and B can be imported: Dome has no finite centre, Hidden is invisible, and Behind
// sits at z = +5 while a USD camera looks down -z. With one metre per unit, a z of -10 is 10000
// mm.
constexpr const char* kScene = R"(#usda 1.0
(
    metersPerUnit = 1
    timeCodesPerSecond = 24
)
def Xform "World" {
    def Camera "Cam" {
        float focalLength = 50
        float horizontalAperture = 36
        float verticalAperture = 24
    }
    def Camera "Ortho" {
        token projection = "orthographic"
    }
    def Xform "Lights" {
        def SphereLight "B" {
            float inputs:intensity = 2
            double3 xformOp:translate = (1, 0, -10)
            uniform token[] xformOpOrder = ["xformOp:translate"]
        }
        def SphereLight "A" {
            float inputs:intensity = 3
            double3 xformOp:translate = (0, 0, -10)
            uniform token[] xformOpOrder = ["xformOp:translate"]
        }
        def DomeLight "Dome" {}
        def SphereLight "Hidden" {
            token visibility = "invisible"
        }
        def SphereLight "Behind" {
            double3 xformOp:translate = (0, 0, 5)
            uniform token[] xformOpOrder = ["xformOp:translate"]
        }
    }
}
)";

// GoogleTest builds a new fixture object for each test, so `state` starts empty every time. Within
// one test all calls of `run` share it, which is what lets the tests see what is kept from one
// frame to the next. The log file is not reset between tests.
class UsdImport : public ::testing::Test {
 protected:
  // Logging is brought up before the test body runs, since the body may read the log or cause a
  // line in it.
  void SetUp() override {
    (void)log_dir();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The pid keeps concurrent runs of this program (other checkouts, ctest -j) apart.
    dir = fs::temp_directory_path() /
          (std::string("zelvik-usd-import-") + std::to_string(::getpid()) + "-" + info->name());
    // A process id can come round again, so a directory left by an earlier run that ended without
    // TearDown is cleared first.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // The stream is a temporary that closes at the end of its statement, so the file is complete on
  // disk before its path is returned. Writing an existing name replaces the file, which the reload
  // test relies on.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  }

  // Settings that import without error from a sound scene; each test changes only what it is
  // about. The source colour space equals the working space passed by `run`, so colours come
  // through unconverted, and being explicit it spares the scenes a colour-space tag.
  UsdLightSettings settings(const std::string& scene, const std::string& camera = "/World/Cam") {
    UsdLightSettings s;
    s.source_color_space = core::WorkingColorSpace::LinearRec709;
    s.scene_path = scene;
    s.camera_path = camera;
    s.root_prim = "/";
    s.fps = 24;
    ProjectionSetup setup;
    // The same frame that `run` passes to the import, so the projection and the import agree on
    // the picture's shape.
    setup.frame = kFrame;
    setup.fit = FilmbackFit::Horizontal;
    setup.place_on_plate = true;
    s.projection = setup;
    return s;
  }

  // One frame's import against the fixture's `state`. Calling it again with the same settings is
  // the next frame of the same plug-in instance, not a fresh start.
  std::expected<std::vector<FrameLight>, std::string> run(const UsdLightSettings& s,
                                                          double time = 1) {
    return import_usd_lights_with(s, state, core::WorkingColorSpace::LinearRec709, kFrame, time);
  }

  static constexpr ProjectionFrame kFrame{64, 36, 1};
  fs::path dir;
  UsdImportState state;
};

// Follows one scene through several frames: order, strength and position first, then how often its
// diagnostics reach the log. Repeating a frame or respelling the path must add no line, while a
// reload must add exactly one per diagnostic.
TEST_F(UsdImport, LightsComeSortedProjectedAndDiagnosedOnce) {
  const std::string dome =
      "USD unsupported_kind /World/Lights/Dome: Only finite analytical light centers are supported";
  const std::string behind =
      "USD behind_camera /World/Lights/Behind: Light is behind or on the camera near plane";
  // The log is shared by the whole program: count what this test adds.
  const std::size_t domes = count(log_text(), dome), behinds = count(log_text(), behind);
  const auto path = write("scene.usda", kScene);
  auto s = settings(path);
  s.gain = 2;
  auto lights = run(s);
  ASSERT_TRUE(lights) << lights.error();
  ASSERT_EQ(lights->size(), 2u);
  const auto& a = (*lights)[0];
  const auto& b = (*lights)[1];
  // A comes first although the file lists it second. The gain multiplies the intensity: 3 * 2 = 6
  // for A and 2 * 2 = 4 for B.
  EXPECT_EQ(a.strength, 6.0f);
  EXPECT_EQ(b.strength, 4.0f);
  const auto* pa = std::get_if<ScreenPosition>(&a.position);
  const auto* pb = std::get_if<ScreenPosition>(&b.position);
  ASSERT_TRUE(pa && pb);
  EXPECT_FLOAT_EQ(pa->x, 0.5f);
  EXPECT_FLOAT_EQ(pa->y, 0.5f);
  EXPECT_FLOAT_EQ(pa->d, 10000.0f);
  // B is 1 unit to the side at a depth of 10, so the 50 mm lens puts it 1 / 10 * 50 = 5 mm off the
  // centre of the 36 mm aperture.
  EXPECT_FLOAT_EQ(pb->x, 0.5f + 5.0f / 36.0f);
  EXPECT_FALSE(a.occlusion_clamp);
  EXPECT_FALSE(a.blur);
  EXPECT_EQ(a.color, (std::array<float, 3>{1, 1, 1}));

  // 3-D lens projection keeps the lens-space millimetres.
  s.camera_projection = false;
  s.projection.reset();
  lights = run(s);
  ASSERT_TRUE(lights) << lights.error();
  const auto* wb = std::get_if<WorldPosition>(&(*lights)[1].position);
  ASSERT_TRUE(wb);
  // Here the position is not divided by depth: 1 m to the side stays 1000 mm, and z keeps its
  // negative sign in front of the camera.
  EXPECT_FLOAT_EQ(wb->x, 1000.0f);
  EXPECT_FLOAT_EQ(wb->z, -10000.0f);

  const std::string approx = "USD center_approximation /World/Lights/A:";
  // Two frames have been imported by now, one on the plate and one in lens space, and each
  // diagnostic was still written once.
  EXPECT_EQ(count(log_text(), dome), domes + 1);
  EXPECT_EQ(count(log_text(), behind), behinds + 1);
  EXPECT_EQ(count(log_text(), approx), 0u);  // a plain SphereLight is its own centre
  EXPECT_EQ(count(log_text(), "/World/Lights/Hidden"), 0u);

  // Another spelling of the same file keeps the reader and the scene state: nothing new.
  s.scene_path = (dir / "." / "scene.usda").string();
  ASSERT_TRUE(run(s));
  EXPECT_EQ(count(log_text(), dome), domes + 1);
  // The reader is known by its canonical path, which is why the extra "." in the setting did not
  // open a second one.
  EXPECT_EQ(state.reader->scene_path(), fs::canonical(path).string());

  // "Reload USD": the same scene state is new, its diagnostics are written once more.
  state.reload_requested = true;
  // The request is consumed by this call. The run after it is an ordinary frame, so the count
  // rises by one over both runs and not by two.
  ASSERT_TRUE(run(s));
  EXPECT_FALSE(state.reload_requested);
  ASSERT_TRUE(run(s));
  EXPECT_EQ(count(log_text(), dome), domes + 2);
}

// The limit applies to lights that passed the other checks: Dome, Hidden and Behind are not among
// the "2 eligible" ones. Cutting happens after sorting, so A survives and not B, which the file
// lists first.
TEST_F(UsdImport, CapKeepsTheFirstPathsAndSaysSo) {
  const auto path = write("scene.usda", kScene);
  auto s = settings(path);
  s.max_lights = 1;
  auto lights = run(s);
  ASSERT_TRUE(lights) << lights.error();
  ASSERT_EQ(lights->size(), 1u);
  EXPECT_EQ((*lights)[0].strength, 3.0f);  // /World/Lights/A
  const std::string cap = "USD light_cap : 2 eligible lights truncated to 1 in prim-path order";
  EXPECT_EQ(count(log_text(), cap), 1u);
  // A limit of 0 is a valid request for no lights and gives an empty list, not an error.
  s.max_lights = 0;
  lights = run(s);
  ASSERT_TRUE(lights);
  EXPECT_TRUE(lights->empty());
}

// Each case spoils one valid setup and expects the whole call to fail with its own message. All
// cases run against the same `state`, so a failure must not hinder the next case.
TEST_F(UsdImport, FailuresNameTheProblem) {
  const auto path = write("scene.usda", kScene);
  // The braces are never closed, so the parser reaches the end of the file inside a prim.
  const auto damaged =
      write("damaged.usda", "#usda 1.0\ndef Xform \"World\" {\n  def Camera \"Cam\" {\n");
  const auto untagged = write("untagged.usda", R"(#usda 1.0
def Camera "Cam" {}
def SphereLight "L" {
    color3f inputs:color = (1, 1, 1) (
        colorSpace = "weird_space"
    )
    double3 xformOp:translate = (0, 0, -5)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)");
  struct Case {
    std::string name;
    // Applied to a fresh copy of the valid settings, so a change does not carry over into the next
    // case.
    std::function<void(UsdLightSettings&)> change;
    std::string message;  // the whole text, or its start when it ends with "..."
    double time = 1;
  };
  // The first case leaves out both camera and scene and expects the camera message, which fixes
  // the order of those checks. In the case without a colour-space tag the message names light A,
  // the first in path order, although B stands first in the file.
  const Case cases[] = {
      {"no camera and no scene",
       [](UsdLightSettings& s) {
         s.camera_path.clear();
         s.scene_path.clear();
       },
       "Set Camera Prim to an absolute USD Camera path, for example /World/Camera"},
      {"no scene", [](UsdLightSettings& s) { s.scene_path.clear(); }, "Choose a USD scene file"},
      {"missing file", [this](UsdLightSettings& s) { s.scene_path = (dir / "nope.usda").string(); },
       "USD scene " + (dir / "nope.usda").string() + ": No such file or directory"},
      {"missing camera", [](UsdLightSettings& s) { s.camera_path = "/World/NoCam"; }, "..."},
      {"orthographic camera", [](UsdLightSettings& s) { s.camera_path = "/World/Ortho"; },
       "USD Camera /World/Ortho must use perspective projection; got orthographic"},
      {"no colour-space tag", [](UsdLightSettings& s) { s.source_color_space.reset(); },
       "USD light /World/Lights/A has missing or unknown color space None; select an explicit USD "
       "Source Color Space"},
      {"unknown colour-space tag",
       [untagged](UsdLightSettings& s) {
         s.scene_path = untagged;
         s.camera_path = "/Cam";
         s.source_color_space.reset();
       },
       "USD light /L has missing or unknown color space Some(\"weird_space\"); select an explicit "
       "USD "
       "Source Color Space"},
      {"damaged file", [damaged](UsdLightSettings& s) { s.scene_path = damaged; }, "..."},
      {"negative gain", [](UsdLightSettings& s) { s.gain = -1; },
       "USD gain must be finite and nonnegative"},
      {"infinite time", [](UsdLightSettings&) {}, "USD time/origins must be finite",
       std::numeric_limits<double>::infinity()},
      {"infinite origin",
       [](UsdLightSettings& s) { s.ofx_origin = std::numeric_limits<double>::infinity(); },
       "USD time/origins must be finite"},
      {"rate without fps",
       [](UsdLightSettings& s) {
         // The rate mapping divides by the host rate, so an fps of 0 has no meaningful time code
         // and must be refused.
         s.time_mode = UsdTimeMode::RateAndOrigins;
         s.fps = 0;
       },
       "Rate mapping requires positive host FPS and USD timeCodesPerSecond; supply an FPS "
       "override"},
  };
  // Earlier tests may have logged the same kind for their dome lights, so only the change from
  // here on counts. Most cases read the scene that contains Dome and could have reported it.
  const std::size_t logged_before = count(log_text(), "unsupported_kind");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings(path);
    c.change(s);
    auto lights = run(s, c.time);
    ASSERT_FALSE(lights);
    // For these cases the test only asks for some message, since its wording is not fixed here.
    if (c.message == "...") {
      EXPECT_FALSE(lights.error().empty());
    } else {
      EXPECT_EQ(lights.error(), c.message);
    }
  }
  // A failed call reports none of its diagnostics.
  EXPECT_EQ(count(log_text(), "unsupported_kind"), logged_before);
}

// Without an explicit setting the light's own tag decides. That tag names the working space, so
// the colour must come back exactly. With ACEScg forced, the same numbers are read as another
// space, which changes the colour and logs that the tag was overruled.
TEST_F(UsdImport, ColourSpacesConvertAndOverridesAreNoted) {
  const auto path = write("tagged.usda", R"(#usda 1.0
(
    metersPerUnit = 1
)
def Camera "Cam" {}
def SphereLight "L" {
    color3f inputs:color = (0.5, 0.25, 1) (
        colorSpace = "lin_rec709_scene"
    )
    double3 xformOp:translate = (0, 0, -5)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)");
  auto s = settings(path, "/Cam");
  s.source_color_space.reset();
  auto lights = run(s);
  ASSERT_TRUE(lights) << lights.error();
  ASSERT_EQ(lights->size(), 1u);
  EXPECT_EQ((*lights)[0].color, (std::array<float, 3>{0.5f, 0.25f, 1.0f}));
  EXPECT_EQ(count(log_text(), "color_override"), 0u);
  s.source_color_space = core::WorkingColorSpace::AcesCg;
  lights = run(s);
  ASSERT_TRUE(lights) << lights.error();
  EXPECT_NE((*lights)[0].color, (std::array<float, 3>{0.5f, 0.25f, 1.0f}));
  EXPECT_EQ(count(log_text(),
                  "USD color_override /L: Explicit source color space overrides USD metadata"),
            1u);
  // The override is a diagnostic like the others: a second frame with the same settings does not
  // write it again.
  ASSERT_TRUE(run(s));
  EXPECT_EQ(count(log_text(), "color_override"), 1u);
}

// The light moves from x = 0 at time code 1 to x = 2 at 25, so its plate position tells which time
// code was read.
TEST_F(UsdImport, HostTimeMapsToTheTimeCode) {
  const auto path = write("moving.usda", R"(#usda 1.0
(
    metersPerUnit = 1
    timeCodesPerSecond = 24
)
def Camera "Cam" {
    float horizontalAperture = 36
}
def SphereLight "L" {
    double3 xformOp:translate.timeSamples = {
        1: (0, 0, -10),
        25: (2, 0, -10),
    }
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)");
  auto s = settings(path, "/Cam");
  // Returns -1, a position off the plate, when there is no light to read, so the caller's
  // comparison fails instead of the access.
  const auto u_at = [&](double time) {
    auto lights = run(s, time);
    EXPECT_TRUE(lights) << lights.error();
    if (!lights || lights->empty()) return -1.0f;
    return std::get<ScreenPosition>((*lights)[0].position).x;
  };
  EXPECT_FLOAT_EQ(u_at(1), 0.5f);
  // At time code 25 the light is at 2 / 10 * 50 = 10 mm off centre, with USD's default focal
  // length of 50. In the default time mode host time 25 is used as the time code itself.
  EXPECT_FLOAT_EQ(u_at(25), 0.5f + 10.0f / 36.0f);
  s.time_mode = UsdTimeMode::RateAndOrigins;
  s.ofx_origin = 1001;
  s.time_code_origin = 1;
  EXPECT_FLOAT_EQ(u_at(1001), 0.5f);
  // (1025 - 1001) / 24 * 24 + 1 = 25, the end of the move.
  EXPECT_FLOAT_EQ(u_at(1025), 0.5f + 10.0f / 36.0f);
  s.fps = 12;  // half the host rate: 12 host frames cover 24 time codes
  // (1013 - 1001) / 12 * 24 + 1 = 25, so the same position is reached after half as many host
  // frames.
  EXPECT_FLOAT_EQ(u_at(1013), 0.5f + 10.0f / 36.0f);
}

// The visible share scales the strength, so about 4 of the intensity 8 should remain. The share is
// measured with 128 samples and cannot be expected to be exactly one half: the tolerance allows 8
// * (2 / 128 + 0.02), about 0.29.
TEST_F(UsdImport, OccludersDimTheLightByTheHiddenFraction) {
  // A plane at z = -5 whose edge runs through the light's line of sight: half of the light's
  // disc is hidden from the camera.
  const auto path = write("occluded.usda", R"(#usda 1.0
(
    metersPerUnit = 1
)
def Camera "Cam" {}
def SphereLight "L" {
    float inputs:intensity = 8
    double zelvik:light_radius = 1
    double3 xformOp:translate = (0, 0, -10)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
def Mesh "Wall" {
    custom bool zelvik:occluder = true
    point3f[] points = [(-100, -100, -5), (0, -100, -5), (0, 100, -5), (-100, 100, -5)]
    int[] faceVertexCounts = [4]
    int[] faceVertexIndices = [0, 1, 2, 3]
}
)");
  auto s = settings(path, "/Cam");
  s.geometric_occlusion = GeometricOcclusionMode::Smooth;
  s.occlusion_samples = 128;
  auto lights = run(s);
  ASSERT_TRUE(lights) << lights.error();
  ASSERT_EQ(lights->size(), 1u);
  EXPECT_NEAR((*lights)[0].strength, 8.0 * 0.5, 8.0 * (2.0 / 128 + 0.02));
  // The same frame again reuses the hierarchy.
  ASSERT_TRUE(state.occluders);
  // The object's address stands for its identity: the second run must leave the same hierarchy in
  // place.
  const auto* built = state.occluders->scene.get();
  ASSERT_TRUE(run(s));
  EXPECT_EQ(state.occluders->scene.get(), built);
  // Hard mode tests the centre's segment only; a multiplier of 0 makes Smooth do the same.
  s.geometric_occlusion = GeometricOcclusionMode::Hard;
  // The centre's segment runs exactly along the wall's edge, so the test leaves open whether it
  // counts as blocked. It asks that both modes decide alike, and that a light which is kept has
  // its full strength, as a single segment knows no partial shade.
  auto hard = run(s);
  ASSERT_TRUE(hard);
  s.geometric_occlusion = GeometricOcclusionMode::Smooth;
  s.occlusion_radius_multiplier = 0;
  auto zero_radius = run(s);
  ASSERT_TRUE(zero_radius);
  ASSERT_EQ(hard->size(), zero_radius->size());
  if (!hard->empty()) {
    EXPECT_EQ((*hard)[0].strength, 8.0f);
    EXPECT_EQ((*zero_radius)[0].strength, 8.0f);
  }
}

// A light half hidden at time code 1 by a wall whose edge runs through its line of sight; each
// case animates (or only seems to animate) one thing the occluder triangles depend on.
std::string occluder_scene(const std::string& occluders) {
  return R"(#usda 1.0
(
    metersPerUnit = 1
)
def Camera "Cam" {}
def SphereLight "L" {
    float inputs:intensity = 8
    double zelvik:light_radius = 1
    double3 xformOp:translate = (0, 0, -10)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)" + occluders;
}

constexpr const char* kWallTopology = R"(
        int[] faceVertexCounts = [4]
        int[] faceVertexIndices = [0, 1, 2, 3]
)";
// Covers x from -100 to 0 at half the light's distance, so its edge lies on the line from the
// camera to the light.
constexpr const char* kHalfWall =
    "[(-100, -100, -5), (0, -100, -5), (0, 100, -5), (-100, 100, -5)]";
// The same wall pulled back to x = -50, far enough to leave the light of radius 1 entirely in
// view. It keeps four points, so both walls share one topology.
constexpr const char* kAsideWall =
    "[(-100, -100, -5), (-50, -100, -5), (-50, 100, -5), (-100, 100, -5)]";

// `parent_body` lands on the enclosing Xform and `points_line` on the mesh, so a case can animate
// either one without touching the other.
std::string wall(const std::string& parent_body, const std::string& points_line) {
  return "def Xform \"Parent\" {\n" + parent_body +
         "\n    def Mesh \"Wall\" {\n        custom bool zelvik:occluder = true\n" + points_line +
         kWallTopology + "    }\n}\n";
}

// The number of builds shows whether the importer took the geometry for static, and the light's
// strength shows whether the triangles were right for the time code. Both matter: a hierarchy kept
// too long would pass the count of a static wall but give the wrong shade.
TEST_F(UsdImport, OccluderHierarchyIsKeptOnlyWhileTheGeometryIsStatic) {
  const std::string half = std::string("        point3f[] points = ") + kHalfWall + "\n";
  const std::string moving_points = std::string("        point3f[] points.timeSamples = { 1: ") +
                                    kHalfWall + ", 25: " + kAsideWall + " }\n";
  // A single time sample holds its value at every time code, so this attribute looks animated but
  // never changes.
  const std::string held_points =
      std::string("        point3f[] points.timeSamples = { 1: ") + kHalfWall + " }\n";
  const std::string translate_order =
      "    uniform token[] xformOpOrder = [\"xformOp:translate\"]\n";
  struct Case {
    const char* name;
    std::string occluders;
    float dimmed_at_25;  // the light's visible fraction at time code 25 (0.5 at 1 unless noted)
    bool animated;
    float at_1 = 0.5f;
  };
  // Moving the parent by -50 takes the wall's edge from x = 0 to x = -50 and frees the light, as
  // does hiding the parent. The equal transform samples have two keys with one value, so the mere
  // presence of samples must not count as animation.
  const Case cases[] = {
      {"static wall", wall("", half), 0.5f, false},
      {"one held point sample", wall("", held_points), 0.5f, false},
      {"equal transform samples",
       wall("    double3 xformOp:translate.timeSamples = { 1: (0, 0, 0), 25: (0, 0, 0) }\n" +
                translate_order,
            half),
       0.5f, false},
      {"animated points", wall("", moving_points), 1.0f, true},
      {"animated parent transform",
       wall("    double3 xformOp:translate.timeSamples = { 1: (0, 0, 0), 25: (-50, 0, 0) }\n" +
                translate_order,
            half),
       1.0f, true},
      {"animated parent visibility",
       wall("    token visibility.timeSamples = { 1: \"inherited\", 25: \"invisible\" }\n", half),
       1.0f, true},
      // Not an occluder at time code 1 (no triangles at all), one at 25.
      {"animated occluder flag on the parent",
       "def Xform \"Parent\" {\n    custom bool zelvik:occluder.timeSamples = { 1: false, 25: true "
       "}\n"
       "    def Mesh \"Wall\" {\n" +
           half + kWallTopology + "    }\n}\n",
       0.5f, true, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own file name and so its own scene, which keeps a hierarchy from the
    // previous case from being reused.
    const auto path = write(std::string(c.name) + ".usda", occluder_scene(c.occluders));
    auto s = settings(path, "/Cam");
    s.geometric_occlusion = GeometricOcclusionMode::Smooth;
    s.occlusion_samples = 128;
    const auto visible_at = [&](double time) {
      auto lights = run(s, time);
      EXPECT_TRUE(lights) << lights.error();
      if (!lights || lights->size() != 1) return -1.0f;
      return (*lights)[0].strength / 8.0f;
    };
    // `state` lives through all cases, so the builds are counted from here.
    const auto builds = state.occluder_builds;
    EXPECT_NEAR(visible_at(1), c.at_1, 0.03);
    EXPECT_NEAR(visible_at(25), c.dimmed_at_25, 0.03);
    // For animated cases the value halfway is not checked, but the call still counts as a new time
    // code.
    const float between = visible_at(13);
    if (!c.animated) {
      EXPECT_NEAR(between, c.at_1, 0.03);
    }
    // Back to a time code already seen. The animated cases expect a fourth build here, for 1, 25,
    // 13 and 1 again, so only the latest hierarchy is kept. A time code without any occluder
    // triangles counts as a build as well.
    EXPECT_NEAR(visible_at(1), c.at_1, 0.03);
    // Static: one hierarchy for every time code; animated: one per new time code.
    EXPECT_EQ(state.occluder_builds - builds, c.animated ? 4u : 1u);
  }
}

TEST_F(UsdImport, ReloadOrAnotherSceneDropsTheOccluderHierarchy) {
  const std::string half = std::string("        point3f[] points = ") + kHalfWall + "\n";
  const std::string aside = std::string("        point3f[] points = ") + kAsideWall + "\n";
  const auto path = write("wall.usda", occluder_scene(wall("", half)));
  const auto other = write("other.usda", occluder_scene(wall("", aside)));
  auto s = settings(path, "/Cam");
  s.geometric_occlusion = GeometricOcclusionMode::Smooth;
  s.occlusion_samples = 128;
  const auto visible_at = [&](double time) {
    auto lights = run(s, time);
    EXPECT_TRUE(lights) << lights.error();
    if (!lights || lights->size() != 1) return -1.0f;
    return (*lights)[0].strength / 8.0f;
  };
  EXPECT_NEAR(visible_at(1), 0.5f, 0.03);
  EXPECT_NEAR(visible_at(2), 0.5f, 0.03);
  EXPECT_EQ(state.occluder_builds, 1u);
  // The file changes on disk: the reload rereads it and nothing of the old wall is served.
  write("wall.usda", occluder_scene(wall("", aside)));
  // Without this request the reader would have no reason to look at the file again, as the path
  // has not changed.
  state.reload_requested = true;
  EXPECT_NEAR(visible_at(3), 1.0f, 0.03);
  EXPECT_EQ(state.occluder_builds, 2u);
  // Another scene file: another reader, another hierarchy.
  write("wall.usda", occluder_scene(wall("", half)));
  s.scene_path = other;
  EXPECT_NEAR(visible_at(3), 1.0f, 0.03);
  EXPECT_EQ(state.occluder_builds, 3u);
  // The file was rewritten while the other scene was selected. Coming back yields the new wall
  // without a reload request, so nothing of the first reader was held on to.
  s.scene_path = path;
  EXPECT_NEAR(visible_at(3), 0.5f, 0.03);
  EXPECT_EQ(state.occluder_builds, 4u);
  // Changing the untagged policy is another selection.
  s.untagged_occluders = true;
  EXPECT_NEAR(visible_at(3), 0.5f, 0.03);
  EXPECT_EQ(state.occluder_builds, 5u);
}

// The scene has no occluder at all, yet Smooth mode still checks the radius and fails the whole
// frame instead of skipping the light.
TEST_F(UsdImport, BadLightRadiusFailsTheFrame) {
  const auto path = write("radius.usda", R"(#usda 1.0
(
    metersPerUnit = 1
)
def Camera "Cam" {}
def SphereLight "L" {
    double zelvik:light_radius = -1
    double3 xformOp:translate = (0, 0, -10)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)");
  auto s = settings(path, "/Cam");
  s.geometric_occlusion = GeometricOcclusionMode::Smooth;
  auto lights = run(s);
  ASSERT_FALSE(lights);
  EXPECT_EQ(lights.error(), "/L: zelvik:light_radius must be finite and nonnegative");
  s.geometric_occlusion = GeometricOcclusionMode::Hard;  // the radius is not read
  EXPECT_TRUE(run(s));
}

// With the default 50 mm lens, Far falls 3 / 10 * 50 = 15 mm off centre, 0.83 of the 18 mm half
// width, and Near only 2.5 mm. A position the distortion cannot reach concerns one light, so that
// light is dropped with a diagnostic and the frame goes on.
TEST_F(UsdImport, LightOutsideTheDistortionDomainIsSkipped) {
  const auto path = write("distorted.usda", R"(#usda 1.0
(
    metersPerUnit = 1
)
def Camera "Cam" {
    float horizontalAperture = 36
}
def SphereLight "Far" {
    double3 xformOp:translate = (3, 0, -10)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
def SphereLight "Near" {
    double3 xformOp:translate = (0.5, 0, -10)
    uniform token[] xformOpOrder = ["xformOp:translate"]
}
)");
  auto s = settings(path, "/Cam");
  // r / (1 + 0.5 r^2) never exceeds 1 / sqrt(2): the far light's ideal position has no
  // distorted one.
  s.projection->distortion = {DistortionModel::NukeXClassicSpherical, 0.5, 0, 0, 0,
                              DistortionNormalization::Width};
  auto lights = run(s);
  ASSERT_TRUE(lights) << lights.error();
  ASSERT_EQ(lights->size(), 1u);
  const float u = std::get<ScreenPosition>((*lights)[0].position).x;
  // The model shrinks distorted radii, so the plate position lies farther out than the ideal.
  const float ideal = 0.5f + 2.5f / 36.0f;
  EXPECT_GT(u, ideal);
  // The shift is tiny this close to the centre, so the upper limit catches a distortion applied at
  // the wrong scale.
  EXPECT_LT(u, ideal + 0.01f);
  EXPECT_EQ(
      count(log_text(),
            "USD invalid_projection /Far: lensflare-ofx error: Projected light is outside the "
            "invertible NukeX Classic distortion domain\n"),
      1u);
  // Settings that are wrong for every light fail the frame instead.
  s.projection->distortion.k1 = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(run(s).error(), "Distortion coefficients and centre must be finite");
}

// Works on its own set of reported diagnostics and not on the fixture's `state`, so no scene has
// to be read.
TEST_F(UsdImport, ReportedSetRestartsPastItsBound) {
  ReportedDiagnostics reported;
  const auto issue = [](int i) {
    return new_scene_issue("bound_test", "diagnostic " + std::to_string(i), "/P");
  };
  // The same issue twice within one batch is written once, so duplicates are caught inside a call
  // as well as between calls.
  report_usd_diagnostics(reported, {issue(0), issue(0)});
  EXPECT_EQ(count(log_text(), "USD bound_test /P: diagnostic 0\n"), 1u);
  std::vector<SceneIssue> many;
  for (int i = 1; i <= 2048; ++i) many.push_back(issue(i));
  report_usd_diagnostics(reported, many);
  // The batch takes the set from 1 to 2049 entries without a restart in the middle.
  EXPECT_EQ(reported.reported.size(), 2049u);
  // The set is full: it starts afresh, and the first diagnostic is written once more.
  report_usd_diagnostics(reported, {issue(0)});
  // Diagnostic 0 was in the full set and would have stayed silent. A size of 1 shows that the old
  // entries were dropped and only this one was recorded.
  EXPECT_EQ(reported.reported.size(), 1u);
  EXPECT_EQ(count(log_text(), "USD bound_test /P: diagnostic 0\n"), 2u);
}

// Several spellings lead to the same space, but the match is case-sensitive: "ACEScg" is known and
// "acesCG" is not.
TEST(UsdImportNames, ColourSpaceTableAndUtf8) {
  EXPECT_EQ(color_space_from_usd_name("ACEScg"), core::WorkingColorSpace::AcesCg);
  EXPECT_EQ(color_space_from_usd_name("lin_ap1_scene"), core::WorkingColorSpace::AcesCg);
  EXPECT_EQ(color_space_from_usd_name("Linear Rec.709"), core::WorkingColorSpace::LinearRec709);
  EXPECT_EQ(color_space_from_usd_name("lin_displayp3_scene"), core::WorkingColorSpace::LinearP3D65);
  EXPECT_EQ(color_space_from_usd_name("linear_rec2020"), core::WorkingColorSpace::LinearRec2020);
  EXPECT_EQ(color_space_from_usd_name("acesCG"), std::nullopt);
  EXPECT_EQ(usd_source_color_space(5).error(), "invalid USD source color space: 5");
  // Choice 0 is valid and means no explicit space, so the call succeeds with an empty optional; 5
  // above is out of range and is an error.
  EXPECT_EQ(*usd_source_color_space(0), std::nullopt);
  EXPECT_EQ(utf8_error("plain /World/Cam"), std::nullopt);
  EXPECT_EQ(utf8_error("caf\xc3\xa9"), std::nullopt);
  // The byte ff cannot start a UTF-8 sequence, so it is invalid whatever follows. The c3 below
  // does start a two-byte sequence, but the text ends before its second byte, hence "incomplete".
  // The index counts bytes from 0.
  EXPECT_EQ(utf8_error("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(utf8_error("ab\xc3"), "incomplete utf-8 byte sequence from index 2");
}

}  // namespace
}  // namespace zelvik::ofx_plugin
