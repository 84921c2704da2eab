// Light records: essential fields, skipped lights and their issues.

#include <cmath>

#include "usd/lights.hpp"
#include "usd/tests/scene_test_support.hpp"

namespace zelvik::usd::scene {
namespace {

// Each prim sets up one case. Plain authors nothing, so its values must come from fallbacks.
// Color4 authors its color as color4f where Warm uses color3f, and NoIntensity blocks its value
// with None; these two are the lights expected to be skipped.
constexpr const char* kLights = R"(
def Xform "World" {
    def SphereLight "Plain" {}
    def RectLight "Warm" {
        color3f inputs:color = (1, 0.5, 0.25)
        bool inputs:enableColorTemperature = true
        float inputs:colorTemperature = 3000
        float inputs:intensity = 4
        float inputs:exposure = 1
        bool inputs:normalize = true
        double zelvik:light_radius = 0.25
        rel light:filters = [</World/Filter>]
    }
    def DiskLight "Driven" {
        float inputs:intensity = 2
        float inputs:intensity.connect = </World/Shader.outputs:out>
    }
    def SphereLight "Color4" {
        color4f inputs:color = (1, 1, 1, 1)
    }
    def SphereLight "NoIntensity" {
        float inputs:intensity = None
    }
    def Xform "Lamp" (
        prepend apiSchemas = ["LightAPI"]
    ) {
    }
}
)";

class Lights : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests may dereference reader_
  // without checking it again.
  void SetUp() override {
    auto r = spawn_scene_reader(dir_.scene("lights.usda", kLights), {}, make_revision_counter());
    ASSERT_TRUE(r) << r.error().display();
    reader_.emplace(std::move(*r));
  }
  // Members are destroyed in reverse order, so reader_ goes before the directory that holds its
  // scene file. Keep dir_ declared first.
  testing::SceneDir dir_;
  std::optional<SceneReader> reader_;
};

// Field positions are pinned as well as names, so inserting or moving a field in light_query fails
// here even when the set of fields is right. The size is asserted first because the checks below
// index up to 21.
TEST(LightQuery, TwentyThreeFieldsInOrder) {
  auto q = light_query("/World");
  EXPECT_TRUE(validate_scene_query(q));
  EXPECT_EQ(q.root, "/World");
  EXPECT_EQ(q.result_bound, 100000u);
  ASSERT_EQ(q.fields.size(), 23u);
  EXPECT_EQ(q.fields.front(), query_field_from_operation("world", "world_transform", "matrix4"));
  EXPECT_EQ(q.fields[2], query_field_from_operation("tint", "blackbody", "vec3"));
  EXPECT_EQ(q.fields[16],
            query_field_from_attribute("cone_angle", "inputs:shaping:cone:angle", "double"));
  EXPECT_EQ(q.fields[21], (QueryField{"filters", "relationship", "light:filters", "paths"}));
  EXPECT_EQ(q.fields.back(),
            query_field_from_attribute("light_radius", "zelvik:light_radius", "double"));
}

// Six prims in the scene count as lights. Color4 and NoIntensity drop out, which leaves Plain,
// Warm, Driven and Lamp at indices 0 to 3 in scene order.
TEST_F(Lights, FallbacksAreReadAndBrokenLightsSkipped) {
  auto lights = read_scene_lights(*reader_, "/", 1.0);
  ASSERT_TRUE(lights) << lights.error().display();
  ASSERT_EQ(lights->lights.size(), 4u);
  const auto& plain = lights->lights[0];
  EXPECT_EQ(plain.prim.path, "/World/Plain");
  EXPECT_EQ(plain.kind.type, UsdLightType::SphereLight);
  EXPECT_EQ(plain.visibility, "inherited");
  EXPECT_EQ(plain.color, (std::array<double, 3>{1, 1, 1}));
  EXPECT_EQ(plain.intensity, 1.0);
  EXPECT_EQ(plain.exposure, 0.0);
  EXPECT_FALSE(plain.normalize);
  EXPECT_FALSE(plain.temperature_enabled);
  EXPECT_EQ(plain.temperature, 6500.0);
  // The tint is computed even though color temperature is off, here from the fallback of 6500.
  // Whoever applies it has to look at temperature_enabled.
  ASSERT_TRUE(plain.tint);
  EXPECT_EQ(*plain.tint, blackbody_rgb(6500));
  EXPECT_FALSE(plain.emission_connected);
  EXPECT_EQ(plain.world, (std::array<double, 16>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));
  // The key is present although nothing is authored and no fallback exists: at() would throw on a
  // missing key, while an unresolved field is an entry with an empty value.
  EXPECT_FALSE(plain.prim.fields.at("light_radius").value);

  const auto& warm = lights->lights[1];
  EXPECT_EQ(warm.kind.type, UsdLightType::RectLight);
  EXPECT_EQ(warm.color, (std::array<double, 3>{1, 0.5, 0.25}));
  EXPECT_EQ(warm.intensity, 4.0);
  EXPECT_EQ(warm.exposure, 1.0);
  EXPECT_TRUE(warm.normalize);
  EXPECT_TRUE(warm.temperature_enabled);
  EXPECT_EQ(warm.temperature, 3000.0);
  EXPECT_EQ(*warm.tint, blackbody_rgb(3000));
  EXPECT_EQ(warm.prim.fields.at("light_radius").value, FieldValue(field::Double{0.25}));
  EXPECT_EQ(warm.prim.fields.at("filters").value, FieldValue(field::Paths{{"/World/Filter"}}));
  // Warm does not author a width, so 1.0 is a fallback. Fields outside the named members are
  // reached through prim.fields.
  EXPECT_EQ(warm.prim.fields.at("width").value, FieldValue(field::Double{1.0}));

  // A connected input keeps the light, flagged.
  EXPECT_EQ(lights->lights[2].prim.path, "/World/Driven");
  EXPECT_TRUE(lights->lights[2].emission_connected);
  // The attribute has both a value and a connection; the authored 2 is still reported beside the
  // flag.
  EXPECT_EQ(lights->lights[2].intensity, 2.0);

  // An applied LightAPI on a prim of another type carries the light inputs too.
  EXPECT_EQ(lights->lights[3].prim.path, "/World/Lamp");
  // A prim type that is no light type maps to Other and keeps its type name, so the caller can
  // still tell what it was.
  EXPECT_EQ(lights->lights[3].kind, (UsdLightKind{UsdLightType::Other, "Xform"}));

  const std::string skipped = "Required UsdLux field could not be resolved; light skipped";
  // Comparing the whole vector also proves that the four kept lights raised no issue of their own.
  EXPECT_EQ(lights->issues,
            (std::vector<SceneIssue>{{"invalid_required_field", skipped, "/World/Color4"},
                                     {"invalid_required_field", skipped, "/World/NoIntensity"}}));
  EXPECT_EQ(lights->time, 1.0);
  // The scene text authors no metersPerUnit; 0.01 is the UsdGeom fallback, centimetres.
  EXPECT_EQ(lights->stage.meters_per_unit, 0.01);
}

TEST(LightRecords, EssentialKeysDecideAndIssuesAppend) {
  // Builds a record with a value for each of the seven essential keys. The temperature entry
  // exists but stays empty, which must not cost the light its place.
  auto record = [](const std::string& path) {
    PrimRecord r;
    r.path = path;
    r.type_name = "SphereLight";
    r.fields["world"].value = field::Matrix4{};
    r.fields["visibility"].value = field::Token{"inherited"};
    r.fields["color"].value = field::Vec3{{1, 1, 1}};
    r.fields["color"].color_space = "lin_rec709";
    r.fields["intensity"].value = field::Double{1};
    r.fields["exposure"].value = field::Double{0};
    r.fields["normalize"].value = field::Bool{false};
    r.fields["temperature_enabled"].value = field::Bool{true};
    r.fields["temperature"] = {};
    return r;
  };
  // Each pass removes one key from /A and leaves /B whole, so a pass proves both that the key is
  // essential and that a bad light does not take its neighbour with it.
  for (const char* key : {"world", "visibility", "color", "intensity", "exposure", "normalize",
                          "temperature_enabled"}) {
    QueryResult result;
    // An issue already in the query result must survive and stay ahead of the ones the extraction
    // adds, hence index 0 for this one and index 1 for the skipped light.
    result.issues = {{"point_instancer", "Point-instanced lights are not expanded", "/P"}};
    result.records = {record("/A"), record("/B")};
    result.records[0].fields.erase(key);
    result.reader_id = 4;
    result.revision = 9;
    auto lights = extract_scene_lights(std::move(result));
    ASSERT_EQ(lights.lights.size(), 1u) << key;
    EXPECT_EQ(lights.lights[0].prim.path, "/B");
    EXPECT_EQ(lights.lights[0].color_space, "lin_rec709");
    // Enabled without a temperature value: kept, without a temperature.
    EXPECT_FALSE(lights.lights[0].temperature);
    EXPECT_FALSE(lights.lights[0].tint);
    ASSERT_EQ(lights.issues.size(), 2u);
    EXPECT_EQ(lights.issues[0].code, "point_instancer");
    EXPECT_EQ(lights.issues[1],
              (SceneIssue{"invalid_required_field",
                          "Required UsdLux field could not be resolved; light skipped", "/A"}));
    EXPECT_EQ(lights.reader_id, 4u);
    EXPECT_EQ(lights.revision, 9u);
  }
  // Only the kind counts: a non-finite intensity stays for the import to judge.
  QueryResult result;
  result.records = {record("/A")};
  result.records[0].fields["intensity"].value = field::Double{HUGE_VAL};
  // A connection on exposure is enough to set the flag; the scene test above covers the one on
  // intensity.
  result.records[0].fields["exposure"].connections = {"/S.outputs:e"};
  auto lights = extract_scene_lights(std::move(result));
  ASSERT_EQ(lights.lights.size(), 1u);
  EXPECT_TRUE(lights.lights[0].emission_connected);
}

}  // namespace
}  // namespace zelvik::usd::scene
