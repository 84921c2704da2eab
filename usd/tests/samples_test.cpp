// The queries on scenes written by other USD tools.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include "usd/camera.hpp"
#include "usd/lights.hpp"
#include "usd/occluder.hpp"
#include "usd/tests/scene_test_support.hpp"

namespace zelvik::usd::scene {
namespace {

using testing::samples_dir;

// Throws on failure because the ASSERT macros cannot be used in a function that returns a value;
// GoogleTest reports the exception as a failure of the calling test. With strict off, composition
// problems are listed as issues instead of refusing the scene.
SceneReader open_sample(const std::string& relative, bool strict = true) {
  SceneReaderOptions options;
  options.strict_composition = strict;
  auto r = spawn_scene_reader(samples_dir() + "/" + relative, options, make_revision_counter());
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

const char* kShaderBall = "full_assets/StandardShaderBall/standard_shader_ball_scene.usda";

// The scene references MaterialX documents that are not shipped with it.
TEST(SampleQueries, ShaderBallIsRefusedWhenStrict) {
  // Default options are strict, so nothing has to be set to get the refusal.
  auto r = spawn_scene_reader(samples_dir() + "/" + kShaderBall, {}, make_revision_counter());
  ASSERT_FALSE(r);
  // Just the start of the message is compared, up to the folder of the first unresolved asset.
  EXPECT_TRUE(r.error().message.starts_with(
      "composition: [UnresolvedLayer { asset_path: \"../example_materials/"))
      << r.error().message;
}

TEST(SampleQueries, ShaderBallCamera) {
  auto reader = open_sample(kShaderBall, false);
  auto cam = read_camera(reader, "/standard_shader_ball_scene/camera", 3.0);
  ASSERT_TRUE(cam) << cam.error().display();
  EXPECT_EQ(cam->projection, "perspective");
  EXPECT_EQ(cam->focal_length, 50.0);
  // The attribute is a float, so the expected value is the float nearest 20.955 widened to double.
  // A plain 20.955 would not compare equal.
  EXPECT_EQ(cam->horizontal_aperture, static_cast<double>(20.955f));
  EXPECT_EQ(cam->vertical_aperture, static_cast<double>(20.955f));
  EXPECT_EQ(cam->horizontal_aperture_offset, 0.0);
  EXPECT_EQ(cam->vertical_aperture_offset, 0.0);
  EXPECT_EQ(cam->clipping_range, (std::array<double, 2>{static_cast<double>(0.1f), 1000.0}));
  EXPECT_EQ(cam->stage.meters_per_unit, 0.01);
  EXPECT_EQ(cam->stage.up_axis, "Y");
  EXPECT_EQ(cam->stage.start_time_code, 3.0);
  // translate (6.53154, 19.5, 17.9485) then rotateXYZ (-40.1, 20, 0): Ry(20) Rx(-40.1).
  const double a = static_cast<double>(-40.1f) * std::numbers::pi / 180,
               b = 20 * std::numbers::pi / 180;
  // Row-major for column vectors: the product of the two turns fills the 3x3 part, and the
  // translation stands in the last column at indices 3, 7 and 11.
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
  const std::array<double, 16> expected = {cb,  sb * sa, sb * ca, 6.53154, 0, ca, -sa, 19.5,
                                           -sb, cb * sa, cb * ca, 17.9485, 0, 0,  0,   1};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(cam->transform[i], expected[i], 1e-6) << i;
}

TEST(SampleQueries, ShaderBallRectLights) {
  auto reader = open_sample(kShaderBall, false);
  auto lights = read_scene_lights(reader, "/", 3.0);
  ASSERT_TRUE(lights) << lights.error().display();
  // Reading goes on past the unresolved references and reports them here. As every issue has the
  // code composition, no light was skipped for a missing field.
  ASSERT_EQ(lights->issues.size(), 4u);
  for (const auto& issue : lights->issues) EXPECT_EQ(issue.code, "composition");
  std::vector<std::string> paths;
  for (const auto& l : lights->lights) paths.push_back(l.prim.path);
  const std::string top = "/standard_shader_ball_scene/lights/emitterTop/";
  // The order is that of the scene walk, light3 down to light0, and not alphabetical. It is
  // asserted because the checks below pick lights by index.
  ASSERT_EQ(paths, (std::vector<std::string>{"/standard_shader_ball_scene/lights/emitterLeft/light",
                                             top + "light3", top + "light2", top + "light1",
                                             top + "light0"}));
  for (const auto& l : lights->lights) {
    EXPECT_EQ(l.kind.type, UsdLightType::RectLight);
    EXPECT_EQ(l.visibility, "inherited");
    EXPECT_EQ(l.color, (std::array<double, 3>{1, 1, 1}));
    // The source tells a white that nobody authored from an authored white of the same value.
    EXPECT_EQ(l.prim.fields.at("color").source, "fallback");
    EXPECT_EQ(l.exposure, 0.0);
    EXPECT_FALSE(l.normalize);
    EXPECT_FALSE(l.temperature_enabled);
    EXPECT_FALSE(l.emission_connected);
    // A relationship without targets resolves to an empty path list, not to a missing value.
    EXPECT_EQ(l.prim.fields.at("filters").value, FieldValue(field::Paths{}));
  }
  const auto& left = lights->lights[0];
  EXPECT_EQ(left.intensity, 9.0);
  EXPECT_EQ(left.prim.fields.at("width").value,
            FieldValue(field::Double{static_cast<double>(14.960001f)}));
  EXPECT_EQ(left.prim.fields.at("height").value,
            FieldValue(field::Double{static_cast<double>(14.960001f)}));
  // emitterLeft's two translations, then the light's own turn about y and its small offset,
  // all authored for row vectors and read here for column vectors.
  const std::array<double, 16> left_world = {0, 0, -1, -41.367698669433594 + 0.0010000000474974513,
                                             0, 1, 0,  17.881999969482422 + 2,
                                             1, 0, 0,  17.304800033569336 + 3,
                                             0, 0, 0,  1};
  // A rect light shines along its local -z. The third column is (-1, 0, 0), so this light at
  // negative x shines towards +x, into the scene.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(left.world[i], left_world[i], 1e-12) << i;
  const auto& light0 = lights->lights[4];
  EXPECT_EQ(light0.intensity, 6.0);
  EXPECT_EQ(light0.prim.fields.at("width").value,
            FieldValue(field::Double{static_cast<double>(24.36f)}));
  // Here the third column is (0, 1, 0), so the light shines straight down. Each translation entry
  // sums the parents' offsets and the light's own, in y about 60.946 + 2 - 0.0001 = 62.946.
  const std::array<double, 16> light0_world = {
      1, 0,  0, 16.426599502563477 + 0 - 14.300070762634277,
      0, 0,  1, 60.9463996887207 + 2 - 0.00009999999747378752,
      0, -1, 0, 3.2356600761413574 + 3 + 15.162029266357422,
      0, 0,  0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(light0.world[i], light0_world[i], 1e-12) << i;
}

TEST(SampleQueries, ChessSetTrianglesMatchTheFaceCounts) {
  // The MaterialX documents the scene references are not shipped with it.
  auto reader = open_sample("full_assets/OpenChessSet/chess_set.usda", false);
  auto occluders = read_occluder_mesh(reader, true, std::nullopt);
  ASSERT_TRUE(occluders) << occluders.error().display();

  // Reads the raw topology separately, so the expected count does not depend on the triangulation
  // it checks.
  SceneQuery faces;
  faces.root = "/";
  faces.selector = {selector::TypeName{"Mesh"}};
  faces.result_bound = 100000;
  faces.fields = {query_field_from_attribute("counts", "faceVertexCounts", "integers"),
                  query_field_from_attribute("indices", "faceVertexIndices", "integers"),
                  query_field_from_attribute("points", "points", "points"),
                  query_field_from_attribute("holes", "holeIndices", "integers"),
                  query_field_from_operation("visibility", "visibility", "token")};
  auto meshes = query_scene_at_time(reader, faces, std::nullopt);
  ASSERT_TRUE(meshes) << meshes.error().display();
  ASSERT_GE(meshes->records.size(), 10u);
  // n - 2 triangles a face; a polygon whose neighbouring corners share a position counts
  // with those corners merged, one without area (all corners on a line) not at all.
  std::size_t expected = 0, polygons = 0, merged = 0, flat = 0;
  for (const auto& r : meshes->records) {
    // The occluder build leaves out invisible meshes and hole faces, while the count below ignores
    // both. These assertions make sure the scene has neither.
    ASSERT_EQ(r.fields.at("visibility").value, FieldValue(field::Token{"inherited"})) << r.path;
    const auto& counts = std::get<field::Integers>(*r.fields.at("counts").value).values;
    const auto& indices = std::get<field::Integers>(*r.fields.at("indices").value).values;
    const auto& points = std::get<field::Points>(*r.fields.at("points").value).values;
    ASSERT_TRUE(r.fields.at("holes").value);
    ASSERT_TRUE(std::get<field::Integers>(*r.fields.at("holes").value).values.empty());
    std::size_t offset = 0;
    for (std::int64_t n : counts) {
      // A three-corner face keeps its count of 3 and adds one triangle; its positions are not
      // looked at.
      std::size_t distinct = static_cast<std::size_t>(n);
      if (n > 3) {
        ++polygons;
        distinct = 0;
        double normal[3] = {0, 0, 0};
        for (std::int64_t k = 0; k < n; ++k) {
          const auto& here = points[static_cast<std::size_t>(indices[offset + k])];
          // The previous corner, wrapping at the start: for n = 4 and k = 0 the index is (0 + 4 -
          // 1) % 4 = 3. Adding n first keeps the remainder from going negative.
          const auto& before = points[static_cast<std::size_t>(indices[offset + (k + n - 1) % n])];
          // Adds one for each corner that differs from the one before it, so a run of equal
          // neighbours counts once.
          distinct += here != before;
          for (int c = 0; c < 3; ++c) {
            const int a = (c + 1) % 3, b = (c + 2) % 3;
            // Newell's method: the sum is a normal whose length is twice the face's area. For a
            // unit square in the xy plane the z component comes to 2, the others to 0.
            normal[c] += (before[a] - here[a]) * (before[b] + here[b]);
          }
        }
        merged += distinct != static_cast<std::size_t>(n);
        // Compared with exact zero, no tolerance, so a very thin face still counts as having area.
        if (normal[0] == 0 && normal[1] == 0 && normal[2] == 0) {
          ++flat;
          distinct = 0;
        }
      }
      // The test for three comes before the subtraction because the type is unsigned: 1 - 2 would
      // wrap to a huge number.
      expected += distinct >= 3 ? distinct - 2 : 0;
      // Flat and merged faces still own their n indices, so the offset moves by the authored count
      // and not by distinct.
      offset += static_cast<std::size_t>(n);
    }
  }
  // The sample must really contain merged and flat polygons, or the comparison below would pass
  // without testing those cases.
  EXPECT_GT(merged, 0u);
  EXPECT_GT(flat, 0u);
  EXPECT_GT(polygons, 0u);
  EXPECT_EQ(occluders->triangles.size(), expected);
  // Metres: the board is well under a metre wide.
  for (const auto& t : occluders->triangles)
    for (const auto& p : t.points)
      for (double c : p) ASSERT_LT(std::fabs(c), 2.0);
}

TEST(SampleQueries, PackageValuesChangeOverTime) {
  auto reader = open_sample("test_assets/USDZ/BoxAnimated/BoxAnimated.usdz");
  SceneQuery q;
  q.root = "/BoxAnimated/Geom/node_0";
  q.selector = {selector::TypeName{"Xform"}};
  q.result_bound = 10;
  q.fields = {query_field_from_operation("world", "world_transform", "matrix4"),
              query_field_from_attribute("translate", "xformOp:translate", "vec3")};
  auto info = request_scene_info(reader);
  ASSERT_TRUE(info);
  auto early = query_scene_at_time(reader, q, info->start_time_code);
  // Half a second after the start, turned into time codes: at 24 codes per second this adds 12.
  auto late =
      query_scene_at_time(reader, q, info->start_time_code + 0.5 * info->time_codes_per_second);
  ASSERT_TRUE(early && late);
  // The root's record comes first in the walk.
  ASSERT_GE(early->records.size(), 1u);
  ASSERT_GE(late->records.size(), 1u);
  ASSERT_EQ(early->records[0].path, q.root);
  const auto& t0 = early->records[0].fields.at("translate");
  const auto& t1 = late->records[0].fields.at("translate");
  // The value has to come from the animation. A default value would be the same at both times.
  EXPECT_EQ(t0.source, "time_samples");
  ASSERT_TRUE(t0.value && t1.value);
  EXPECT_NE(*t0.value, *t1.value);
  // The world matrix is computed from the same translation, so it has to move along with it.
  EXPECT_NE(early->records[0].fields.at("world").value, late->records[0].fields.at("world").value);
  // Nothing authored for the default time.
  auto unset = query_scene_at_time(reader, q, std::nullopt);
  ASSERT_TRUE(unset);
  // The prim still has a record and the field still has an entry; only the value is empty when no
  // time is given.
  EXPECT_FALSE(unset->records[0].fields.at("translate").value);
}

}  // namespace
}  // namespace zelvik::usd::scene
