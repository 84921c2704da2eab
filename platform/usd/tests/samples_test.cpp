// Scenes written by other USD tools.

#include <cmath>
#include <filesystem>
#include <numbers>

#include "platform/usd/assets.hpp"
#include "platform/usd/tests/test_support.hpp"

namespace zelvik::usd {
namespace {

using testing::open_ok;
using testing::samples_dir;

std::string shader_ball() {
  return samples_dir() + "/full_assets/StandardShaderBall/standard_shader_ball_scene.usda";
}
std::string chess_set() {
  return samples_dir() + "/full_assets/OpenChessSet/chess_set.usda";
}

// Checks the whole op stack of the camera against a matrix worked out independently of the
// library.
TEST(SampleScenes, ShaderBallCameraWorldTransformMatchesHandComputation) {
  auto stage = open_ok(shader_ball());
  ASSERT_TRUE(stage);
  const Prim* cam = stage->prim("/standard_shader_ball_scene/camera");
  ASSERT_TRUE(cam);
  EXPECT_EQ(cam->type_name, "Camera");
  // With no time given, attributes resolve to their default values instead of time samples.
  XformCache cache(*stage, std::nullopt);
  auto world = cache.local_to_world(*cam);
  ASSERT_TRUE(world) << world.error();
  // translate * translate:pivot(0) * rotateXYZ(-40.1, 20, 0) * inverse(pivot): with the
  // z angle 0 the rotation is Ry(20) Rx(-40.1), angles as stored in single precision.
  const double a = static_cast<float>(-40.1) * std::numbers::pi / 180.0;
  const double b = 20.0 * std::numbers::pi / 180.0;
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
  // Row-major with column vectors: the translation sits in elements 3, 7 and 11. As the pivot is
  // zero, it adds nothing to the authored translation.
  const Matrix4 expected = {cb,  sb * sa, sb * ca, 6.53154,  //
                            0,   ca,      -sa,     19.5,     //
                            -sb, cb * sa, cb * ca, 17.9485,  //
                            0,   0,       0,       1};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR((*world)[i], expected[i], 1e-6) << i;
  EXPECT_EQ(*testing::scalar(*stage, cam->path, "focalLength"), 50.0);
  // The comparison is exact, and 20.955 has no exact binary form, so the expected value has to be
  // rounded to single precision like the stored one.
  EXPECT_EQ(*testing::scalar(*stage, cam->path, "verticalAperture"), static_cast<float>(20.955));
  // Not authored: the schema fallback.
  auto offset = stage->resolve_attribute(*cam, "horizontalApertureOffset", std::nullopt);
  // The source is checked as well as the value, since an authored 0.0 would otherwise look the
  // same as the fallback.
  EXPECT_EQ(offset.source, ValueSource::Fallback);
  EXPECT_EQ(offset.value->as_double(), 0.0);
}

// Covers a light placed by its parent's ops as well as its own, read at time 3, the scene's start
// time code.
TEST(SampleScenes, ShaderBallRectLightsSitUnderTheirEmitters) {
  auto stage = open_ok(shader_ball());
  ASSERT_TRUE(stage);
  const Prim* light = stage->prim("/standard_shader_ball_scene/lights/emitterLeft/light");
  ASSERT_TRUE(light);
  EXPECT_EQ(light->type_name, "RectLight");
  EXPECT_TRUE(light->has_api_schema("LightAPI"));
  EXPECT_EQ(*testing::scalar(*stage, light->path, "inputs:intensity"), 9.0);
  EXPECT_EQ(*testing::scalar(*stage, light->path, "inputs:width"), static_cast<float>(14.960001));
  auto color = stage->resolve_attribute(*light, "inputs:color", std::nullopt);
  // Nothing authors a colour on this light, so the white comes from the schema.
  EXPECT_EQ(color.source, ValueSource::Fallback);
  EXPECT_EQ(color.value->reals, (std::vector<double>{1, 1, 1}));
  XformCache cache(*stage, 3.0);
  auto world = cache.local_to_world(*light);
  ASSERT_TRUE(world) << world.error();
  // Emitter: transform then tweak (0, 2, 3); light: rotation plus 0.001 along x.
  EXPECT_NEAR((*world)[3], -41.367698669433594 + 0.0010000000474974513, 1e-9);
  // Only x carries the light's own 0.001 offset. Here the emitter's 17.882 plus the tweak's 2
  // gives about 19.882.
  EXPECT_NEAR((*world)[7], 17.881999969482422 + 2.0, 1e-9);
  EXPECT_NEAR((*world)[11], 17.304800033569336 + 3.0, 1e-9);
  // The light's z axis is the third row of its stored matrix: (-1, 0, 0).
  EXPECT_NEAR((*world)[2], -1.0, 1e-12);
  // Elements 2, 6 and 10 form the third column of the world matrix. The stored matrix keeps its
  // axes in rows, so its third row must come out transposed here.
  EXPECT_NEAR((*world)[6], 0.0, 1e-12);
  EXPECT_NEAR((*world)[10], 0.0, 1e-12);
  const Prim* top = stage->prim("/standard_shader_ball_scene/lights/emitterTop");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->children.size(), 5u);
}

// Tolerates the known gaps in the sample set without hiding other composition faults.
TEST(SampleScenes, ShaderBallComposesWithOnlyTheMissingMaterialXFiles) {
  auto stage = open_ok(shader_ball());
  ASSERT_TRUE(stage);
  // The sample set leaves out the .mtlx documents that the selected material variant references.
  ASSERT_FALSE(stage->composition_errors().empty());
  // The assertion above keeps this loop from passing on an empty list. An error of another kind,
  // or for a file other than .mtlx, fails the test.
  for (const auto& e : stage->composition_errors()) {
    EXPECT_EQ(e.kind, CompositionErrorKind::UnresolvedLayer) << format_composition_error(e);
    EXPECT_TRUE(e.asset_path.ends_with(".mtlx")) << e.asset_path;
  }
  EXPECT_EQ(stage->time_codes_per_second(), 24.0);
  EXPECT_EQ(stage->start_time_code(), 3.0);
  EXPECT_EQ(stage->layer_metadata("upAxis")->as_text(), "Y");
  // The variant selection pulls the subdivided ball in by reference.
  const Prim* surface = stage->prim("/standard_shader_ball_scene/shader_ball/material_surface");
  ASSERT_TRUE(surface);
  EXPECT_EQ(surface->type_name, "Mesh");
}

// Checks that the three topology arrays agree with each other. Face counts {3, 4} need exactly
// seven indices, each naming an existing point. A failed ASSERT returns from this helper only, so
// the calling test carries on with its next mesh.
void expect_consistent_mesh(const Stage& stage, const Prim& mesh) {
  auto points = stage.resolve_attribute(mesh, "points", std::nullopt);
  auto counts = stage.resolve_attribute(mesh, "faceVertexCounts", std::nullopt);
  auto indices = stage.resolve_attribute(mesh, "faceVertexIndices", std::nullopt);
  // All three values must exist before they are dereferenced below; the path in the message tells
  // which mesh of a large scene is at fault.
  ASSERT_TRUE(points.value && counts.value && indices.value) << mesh.path;
  EXPECT_EQ(points.value->type, ValueType::Float3);
  EXPECT_TRUE(points.value->array);
  // Counts points, not numbers: the components lie flat in reals, three for each point.
  const std::size_t n_points = points.value->size();
  ASSERT_GT(n_points, 0u) << mesh.path;
  std::int64_t sum = 0;
  for (auto c : counts.value->ints) {
    // A polygon needs at least three corners. EXPECT lets the sum finish, so the total is still
    // compared afterwards.
    EXPECT_GE(c, 3);
    sum += c;
  }
  EXPECT_EQ(static_cast<std::size_t>(sum), indices.value->ints.size()) << mesh.path;
  for (auto i : indices.value->ints) {
    // The sign is tested first, because a negative index cast to size_t would turn into a huge
    // number and be reported as merely too large.
    ASSERT_GE(i, 0);
    ASSERT_LT(static_cast<std::size_t>(i), n_points) << mesh.path;
  }
  for (double d : points.value->reals) ASSERT_TRUE(std::isfinite(d));
}

// Parses each layer on its own, without composing, so a parse failure is reported against the file
// that caused it.
TEST(SampleScenes, EveryChessSetLayerOpens) {
  int crate = 0, total = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(samples_dir() + "/full_assets/OpenChessSet")) {
    const auto ext = entry.path().extension();
    // A .usd file may hold either text or crate data, so the extension cannot tell the two apart;
    // the leading bytes are examined below.
    if (ext != ".usd" && ext != ".usda") continue;
    auto bytes = read_file(entry.path().string());
    ASSERT_TRUE(bytes);
    auto layer = parse_layer(*bytes, entry.path().string());
    ASSERT_TRUE(layer) << entry.path() << ": " << layer.error();
    ++total;
    // The size test has to come first: building the string from a shorter buffer would read past
    // its end.
    if (bytes->size() > 8 && std::string(bytes->begin(), bytes->begin() + 8) == "PXR-USDC") ++crate;
  }
  // Exact totals also catch an incomplete sample folder, where the loop would otherwise pass over
  // fewer files unnoticed.
  EXPECT_EQ(total, 29);
  EXPECT_EQ(crate, 6);  // the knight's geometry is a text layer
}

// Walks the composed scene from the root with an explicit stack, so arcs, variants and payloads
// have all been applied before the meshes are checked.
TEST(SampleScenes, ChessSetMeshesHaveConsistentTopology) {
  auto stage = open_ok(chess_set());
  ASSERT_TRUE(stage);
  // Missing .mtlx files are the one accepted gap. An empty error list would pass too, unlike in
  // the shader ball test.
  for (const auto& e : stage->composition_errors()) {
    EXPECT_EQ(e.kind, CompositionErrorKind::UnresolvedLayer) << format_composition_error(e);
    EXPECT_TRUE(e.asset_path.ends_with(".mtlx")) << e.asset_path;
  }
  int meshes = 0;
  std::vector<std::string> todo{"/"};
  while (!todo.empty()) {
    const Prim* p = stage->prim(todo.back());
    todo.pop_back();
    // Each path pushed below comes from a parent's child list, so a null prim here means that list
    // and the stage's lookup disagree.
    ASSERT_TRUE(p);
    if (p->type_name == "Mesh") {
      ++meshes;
      expect_consistent_mesh(*stage, *p);
    }
    for (const auto& c : p->children) todo.push_back(child_spec_path(p->path, c));
  }
  // Each side's pawns are point instances of one prototype prim, so 21 mesh prims in all.
  EXPECT_EQ(meshes, 21);
  const Prim* king = stage->prim("/ChessSet/White/King/Geom/Render");
  ASSERT_TRUE(king);
  // The shading variant selected in the set reaches the crate geometry's binding, whose
  // target is mapped from the asset's namespace into the set's.
  EXPECT_EQ(stage->relationship_targets(*king, "material:binding"),
            (std::vector<std::string>{"/ChessSet/White/King/Materials/M_King_W"}));
  const Prim* black_king = stage->prim("/ChessSet/Black/King/Geom/Render");
  ASSERT_TRUE(black_king);
  // The black king repeats the check with the other side's path and material, so a mapping that
  // always led to White would fail.
  EXPECT_EQ(stage->relationship_targets(*black_king, "material:binding"),
            (std::vector<std::string>{"/ChessSet/Black/King/Materials/M_King_B"}));
  XformCache cache(*stage, std::nullopt);
  auto world = cache.local_to_world(*king);
  ASSERT_TRUE(world);
  EXPECT_TRUE(std::isfinite((*world)[3]));
}

// The king prim itself remains while its Geom child disappears, which shows that the geometry
// arrives through a payload and not through a plain reference.
TEST(SampleScenes, ChessSetWithoutPayloadsHasNoGeometry) {
  StageOptions options;
  options.load_payloads = false;
  auto stage = open_ok(chess_set(), options);
  ASSERT_TRUE(stage);
  EXPECT_TRUE(stage->prim("/ChessSet/White/King"));
  EXPECT_FALSE(stage->prim("/ChessSet/White/King/Geom"));
}

TEST(SampleScenes, AnimatedTrianglePackageGivesInterpolatedOrientation) {
  auto stage = open_ok(samples_dir() + "/test_assets/USDZ/AnimatedTriangle/AnimatedTriangle.usdz");
  ASSERT_TRUE(stage);
  EXPECT_TRUE(stage->composition_errors().empty());
  // Layer metadata and connections read from the crate inside the package.
  EXPECT_EQ(stage->end_time_code(), 24.0);
  EXPECT_EQ(stage->time_codes_per_second(), 24.0);
  EXPECT_EQ(stage->layer_metadata("metersPerUnit")->as_double(), 1.0);
  EXPECT_EQ(stage->layer_metadata("upAxis")->as_text(), "Y");
  EXPECT_EQ(stage->layer_metadata("customLayerData")->type, ValueType::Dictionary);
  const Prim* material = stage->prim("/AnimatedTriangle/Materials/defaultMaterial");
  ASSERT_TRUE(material);
  auto surface = stage->property_info(*material, "outputs:surface");
  ASSERT_TRUE(surface);
  EXPECT_EQ(surface->type_name, "token");
  // A connection target keeps the property part of its path, here the shader's output, and does
  // not stop at the prim.
  EXPECT_EQ(surface->targets,
            (std::vector<std::string>{
                "/AnimatedTriangle/Materials/defaultMaterial/Shader.outputs:surface"}));
  const Prim* node = stage->prim("/AnimatedTriangle/Geom/node_0");
  ASSERT_TRUE(node);
  // Reads the samples as authored from the first opinion's spec, giving raw values to hold the
  // resolved ones against.
  const PropertySpec* spec = node->opinions.front().spec->property("xformOp:orient");
  ASSERT_TRUE(spec);
  const auto& samples = spec->time_samples;
  // Three samples give at least two intervals for the loop below.
  ASSERT_GE(samples.size(), 3u);
  // At a sample time the sample itself; between two samples a unit quaternion on the arc.
  for (std::size_t i = 0; i + 1 < samples.size(); ++i) {
    auto at = stage->resolve_attribute(*node, "xformOp:orient", samples[i].time);
    EXPECT_EQ(at.source, ValueSource::TimeSamples);
    EXPECT_EQ(at.value->reals, samples[i].value.reals);
    const double mid = 0.5 * (samples[i].time + samples[i + 1].time);
    // Halfway along the arc the result is equally far from both ends. If the end quaternions are
    // 45 degrees apart, both dot products are cos(22.5°), about 0.924.
    auto between = stage->resolve_attribute(*node, "xformOp:orient", mid);
    double len = 0, dot_a = 0, dot_b = 0;
    for (int k = 0; k < 4; ++k) {
      len += between.value->reals[k] * between.value->reals[k];
      dot_a += between.value->reals[k] * samples[i].value.reals[k];
      dot_b += between.value->reals[k] * samples[i + 1].value.reals[k];
    }
    // This is the squared length. A plain average of quaternions 45 degrees apart would give about
    // 0.854, so missing normalisation shows up.
    EXPECT_NEAR(len, 1.0, 1e-6);
    // Absolute values are compared because q and -q stand for the same rotation, so either end may
    // appear with its sign flipped.
    EXPECT_NEAR(std::fabs(dot_a), std::fabs(dot_b),
                1e-3);  // halfway (samples are near-unit floats)
  }
  // Clamped outside the samples.
  auto before = stage->resolve_attribute(*node, "xformOp:orient", samples.front().time - 10);
  // Ten units before the first sample must return that sample unchanged, with no extrapolation.
  EXPECT_EQ(before.value->reals, samples.front().value.reals);
  auto after = stage->resolve_attribute(*node, "xformOp:orient", samples.back().time + 10);
  EXPECT_EQ(after.value->reals, samples.back().value.reals);
}

TEST(SampleScenes, BoxAnimatedPackageTranslatesLinearly) {
  auto stage = open_ok(samples_dir() + "/test_assets/USDZ/BoxAnimated/BoxAnimated.usdz");
  ASSERT_TRUE(stage);
  const Prim* node = stage->prim("/BoxAnimated/Geom/node_0");
  ASSERT_TRUE(node);
  const auto& samples = node->opinions.front().spec->property("xformOp:translate")->time_samples;
  ASSERT_GE(samples.size(), 2u);
  const auto& a = samples[0];
  const auto& b = samples[1];
  // Both ends and two inner points. Between samples 2 and 6, u = 0.25 must give 3.
  for (double u : {0.0, 0.25, 0.5, 1.0}) {
    const double t = a.time + u * (b.time - a.time);
    auto v = stage->resolve_attribute(*node, "xformOp:translate", t);
    ASSERT_TRUE(v.value);
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(v.value->reals[k], a.value.reals[k] + u * (b.value.reals[k] - a.value.reals[k]),
                  1e-12);
    // A cache is bound to the time given at construction, so each time needs a new one.
    XformCache cache(*stage, t);
    auto world = cache.local_to_world(*node);
    ASSERT_TRUE(world);
    EXPECT_NEAR((*world)[7], v.value->reals[1], 1e-6);  // orient is a half turn about nothing
  }
  // No default value: at the default time nothing is authored.
  auto d = stage->resolve_attribute(*node, "xformOp:translate", std::nullopt);
  // Time samples do not stand in for a default, and no schema fallback steps in either, so the
  // source is None and the value is empty.
  EXPECT_EQ(d.source, ValueSource::None);
  EXPECT_FALSE(d.value);
}

TEST(SampleScenes, InterpolationTestPackageOpens) {
  auto stage =
      open_ok(samples_dir() + "/test_assets/USDZ/InterpolationTest/InterpolationTest.usdz");
  ASSERT_TRUE(stage);
  const Prim* cube = stage->prim("/InterpolationTest/Geom/Cube");
  ASSERT_TRUE(cube);
  expect_consistent_mesh(*stage, *cube);
  // Only finiteness is checked at these times; the interpolated values themselves are not compared
  // with expected ones.
  for (double t : {0.0, 5.0, 10.0, 20.0}) {
    XformCache cache(*stage, t);
    auto world = cache.local_to_world(*cube);
    ASSERT_TRUE(world) << world.error();
    for (double d : *world) EXPECT_TRUE(std::isfinite(d));
  }
}

// One row of the table below: a scene file relative to the puzzles folder, the prim to query and
// the radius that composition must yield there.
struct Puzzle {
  const char* file;
  const char* prim;
  double radius;
};

// Adds no state; it exists to bind the Puzzle rows to the parameterised test.
class CompositionPuzzle : public ::testing::TestWithParam<Puzzle> {};

TEST_P(CompositionPuzzle, GivesTheSolutionsValue) {
  const auto& p = GetParam();
  auto stage = open_ok(samples_dir() + "/docs/CompositionPuzzles/" + p.file);
  ASSERT_TRUE(stage);
  EXPECT_TRUE(stage->composition_errors().empty());
  // The result is compared without being dereferenced, so an absent radius fails as a mismatch.
  EXPECT_EQ(testing::scalar(*stage, p.prim, "radius"), p.radius);
}

// The last two rows query the same prim path in two versions of one scene. The problem version is
// expected to give 11 and the solution 14, so both results are pinned, not just the solved one.
INSTANTIATE_TEST_SUITE_P(
    Samples, CompositionPuzzle,
    ::testing::Values(Puzzle{"VariantSetAndLocal1/puzzle_1.usda", "/World/Sphere", 1.0},
                      Puzzle{"VariantSetAndLocal2/puzzle_2.usda", "/World/Sphere", 1.0},
                      Puzzle{"VariantSetAndLocal3/puzzle_3.usda", "/World/Sphere", 2.0},
                      Puzzle{"PayloadAndReference/problem/shot.usda", "/World/Character", 11.0},
                      Puzzle{"PayloadAndReference/solution/shot.usda", "/World/Character", 14.0}));

}  // namespace
}  // namespace zelvik::usd
