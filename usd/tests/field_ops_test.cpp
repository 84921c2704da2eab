// Field operations on small scenes, the blackbody colour and the light kinds.

#include <cmath>

#include "platform/usd/stage.hpp"
#include "usd/field_ops.hpp"
#include "usd/tests/scene_test_support.hpp"

namespace zelvik::usd::scene {
namespace {

// The connection and filter targets name prims that this scene does not define, so the tests below
// see authored paths, not resolved prims. Shown differs from Hidden only in declaring visibility
// as a string instead of a token.
constexpr const char* kScene = R"(
def Xform "World" (
    prepend apiSchemas = ["ColorSpaceAPI"]
) {
    uniform token colorSpace:name = "acescg"
    def Xform "Hidden" {
        token visibility = "invisible"
        def Sphere "Child" {}
    }
    def Xform "Shown" {
        string visibility = "invisible"
        def Sphere "Child" {}
    }
    def Xform "Empty" (
        prepend apiSchemas = ["ColorSpaceAPI"]
    ) {
        uniform token colorSpace:name = ""
        def SphereLight "Key" {
            color3f inputs:color = (1, 0.5, 0.25)
            color3f inputs:tint = (1, 1, 1) (
                colorSpace = "srgb_texture"
            )
            float inputs:intensity = None
            float inputs:exposure = 0.1
            float inputs:diffuse.connect = </World/Shader.outputs:out>
            float inputs:colorTemperature = 3000
            double inputs:specular.timeSamples = {
                0: 1,
                10: 2,
            }
            rel light:filters = [</World/FilterB>, </World/FilterA>]
        }
    }
    def Xform "Moved" {
        double3 xformOp:translate = (1, 2, 3)
        uniform token[] xformOpOrder = ["xformOp:translate"]
        def SphereLight "Lamp" {
            float inputs:colorTemperature = nan
            double3 xformOp:translate = (10, 0, 0)
            uniform token[] xformOpOrder = ["xformOp:translate"]
        }
    }
}
)";

class FieldOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Stage::open(dir_.scene("scene.usda", kScene), {});
    // A fatal failure in SetUp skips the test body, so no test dereferences an empty stage_.
    ASSERT_TRUE(opened) << opened.error();
    stage_ = std::move(*opened);
  }
  FieldResult eval(const std::string& prim, const QueryField& f, std::optional<double> time = {}) {
    const Prim* p = stage_->prim(prim);
    EXPECT_TRUE(p) << prim;
    // The failed expectation above does not stop the test, so an empty result is returned instead
    // of dereferencing null.
    if (!p) return {};
    // The cache is built fresh for the same time as the context; sharing one between calls would
    // mix transforms of different times.
    XformCache cache(*stage_, time);
    // This fixed path is only a label for messages, not the file that was opened; the bad-name
    // case below expects it as the error prefix.
    FieldContext context{*stage_, "/scene.usda", time, cache};
    return evaluate_field(context, *p, f);
  }
  FieldResult attr(const std::string& prim, const std::string& name, const std::string& kind,
                   std::optional<double> time = {}) {
    return eval(prim, query_field_from_attribute("k", name, kind), time);
  }
  FieldResult op(const std::string& prim, const std::string& operation, const std::string& kind) {
    return eval(prim, query_field_from_operation("k", operation, kind));
  }

  testing::SceneDir dir_;
  // Members are destroyed in reverse order, so the stage goes before the directory its file was
  // written to.
  std::unique_ptr<Stage> stage_;
};

const char* kKey = "/World/Empty/Key";

TEST_F(FieldOps, AttributeReadsValueSourceTypeAndRole) {
  auto r = attr(kKey, "inputs:color", "vec3");
  EXPECT_EQ(r.source, "default");
  EXPECT_EQ(r.type_name, "color3f");
  EXPECT_EQ(r.role, "Color");
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(r.value);
  EXPECT_EQ(std::get<field::Vec3>(*r.value).value, (std::array<double, 3>{1, 0.5, 0.25}));

  // Key does not author a radius, so the value is the SphereLight schema's fallback.
  auto fallback = attr(kKey, "inputs:radius", "double");
  EXPECT_EQ(fallback.source, "fallback");
  EXPECT_EQ(fallback.value, FieldValue(field::Double{0.5}));

  // Time 5 lies halfway between the samples 0: 1 and 10: 2, and linear interpolation gives 1 + (2
  // - 1) * 5 / 10 = 1.5.
  auto sampled = attr(kKey, "inputs:specular", "double", 5.0);
  EXPECT_EQ(sampled.source, "time_samples");
  EXPECT_EQ(sampled.value, FieldValue(field::Double{1.5}));
}

TEST_F(FieldOps, FloatAsDoubleWidensAsBoolDoesNotMatch) {
  auto d = attr(kKey, "inputs:exposure", "double");
  // The attribute is a float, so the widened result carries float rounding and differs from the
  // double 0.1.
  EXPECT_EQ(d.value, FieldValue(field::Double{static_cast<float>(0.1)}));
  auto b = attr(kKey, "inputs:exposure", "bool");
  EXPECT_FALSE(b.value);
  EXPECT_EQ(b.error, "value does not match bool");
  // A kind mismatch drops only the value; source and type name still describe what was found.
  EXPECT_EQ(b.source, "default");
  EXPECT_EQ(b.type_name, "float");
}

TEST_F(FieldOps, BlockMissingAndConnectedAttributes) {
  // An authored None hides the schema fallback too: there is no value, the source is "none", and
  // only the blocked flag tells it apart from a missing attribute.
  auto blocked = attr(kKey, "inputs:intensity", "double");
  EXPECT_TRUE(blocked.blocked);
  EXPECT_FALSE(blocked.value);
  EXPECT_FALSE(blocked.error);
  EXPECT_EQ(blocked.source, "none");

  auto missing = attr(kKey, "inputs:nothing", "double");
  EXPECT_EQ(missing.source, "none");
  EXPECT_FALSE(missing.value);
  EXPECT_FALSE(missing.error);

  auto connected = attr(kKey, "inputs:diffuse", "double");
  EXPECT_EQ(connected.connections, (std::vector<std::string>{"/World/Shader.outputs:out"}));

  // A name with a space is malformed, which is an error, whereas a well-formed name that does not
  // exist is simply absent.
  auto bad_name = attr(kKey, "bad name", "double");
  EXPECT_EQ(bad_name.source, "none");
  ASSERT_TRUE(bad_name.error);
  EXPECT_TRUE(bad_name.error->starts_with("USD scene /scene.usda: ")) << *bad_name.error;
}

TEST_F(FieldOps, ColorSpaceFromMetadataThenNearestNamedAncestor) {
  // Own metadata beats the prims' ColorSpaceAPI; the empty name on Empty is passed over.
  EXPECT_EQ(attr(kKey, "inputs:tint", "vec3").color_space, "srgb_texture");
  EXPECT_EQ(attr(kKey, "inputs:color", "vec3").color_space, "acescg");
  // Lamp does not author this colour and Moved names no colour space, so the search climbs to
  // World.
  EXPECT_EQ(attr("/World/Moved/Lamp", "inputs:color", "vec3").color_space, "acescg");
}

TEST_F(FieldOps, VisibilityIsInheritedFromTokenOpinionsOnly) {
  // Child has no opinion of its own; the token on its parent Hidden decides.
  EXPECT_EQ(op("/World/Hidden/Child", "visibility", "token").value,
            FieldValue(field::Token{"invisible"}));
  // The same word authored as a string does not count, so the result stays "inherited".
  EXPECT_EQ(op("/World/Shown/Child", "visibility", "token").value,
            FieldValue(field::Token{"inherited"}));
  EXPECT_EQ(op(kKey, "visibility", "token").value, FieldValue(field::Token{"inherited"}));
  EXPECT_EQ(op(kKey, "visibility", "token").source, "computed");
}

TEST_F(FieldOps, WorldTransformIsRowMajorWithTranslationInTheLastColumn) {
  auto r = op("/World/Moved/Lamp", "world_transform", "matrix4");
  ASSERT_TRUE(r.value);
  const auto& m = std::get<field::Matrix4>(*r.value).value;
  // Parent and child translations add up: 1 + 10 = 11 in x, while y and z come from Moved alone.
  EXPECT_EQ(m, (std::array<double, 16>{1, 0, 0, 11, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1}));
}

TEST_F(FieldOps, DerivedKindMustMatchExactly) {
  // Unlike attribute reads, where a float may widen to double, a computed value is not converted:
  // the matrix is refused as bool, and the three-channel blackbody colour as vec4.
  auto wt = op("/World/Moved/Lamp", "world_transform", "bool");
  EXPECT_FALSE(wt.value);
  EXPECT_EQ(wt.error, "computed value does not match bool");
  auto bb = op(kKey, "blackbody", "vec4");
  EXPECT_FALSE(bb.value);
  EXPECT_EQ(bb.error, "computed value does not match vec4");
  auto unknown = op(kKey, "colorSpace", "token");
  EXPECT_EQ(unknown.error, "invalid USD request: unsupported field operation");
  EXPECT_EQ(unknown.source, "none");
}

TEST_F(FieldOps, BlackbodyReadsTheTemperatureOrNothing) {
  auto r = op(kKey, "blackbody", "vec3");
  ASSERT_TRUE(r.value);
  EXPECT_EQ(std::get<field::Vec3>(*r.value).value, blackbody_rgb(3000.0));
  // An authored nan and a prim without any temperature end alike, with neither value nor error.
  auto nan = op("/World/Moved/Lamp", "blackbody", "vec3");
  EXPECT_FALSE(nan.value);
  EXPECT_FALSE(nan.error);
  auto none = op("/World/Hidden", "blackbody", "vec3");
  EXPECT_FALSE(none.value);
  EXPECT_FALSE(none.error);
}

TEST_F(FieldOps, RelationshipTargetsInAuthoredOrder) {
  // B is authored before A, so a sorted result would fail here.
  auto r = eval(kKey, {"k", "relationship", "light:filters", "paths"});
  EXPECT_EQ(r.value, FieldValue(field::Paths{{"/World/FilterB", "/World/FilterA"}}));
  // A missing relationship still yields a value, the empty list, while a missing attribute yields
  // none.
  auto none = eval(kKey, {"k", "relationship", "light:missing", "paths"});
  EXPECT_EQ(none.value, FieldValue(field::Paths{}));
}

// Scales a colour to luminance 1 using the Rec. 709 weights. For the 1000 K row the luminance is
// 0.2126 + 0.7152 * 0.02749, about 0.23226, so red becomes about 4.3055.
std::array<double, 3> row_over_luminance(std::array<double, 3> row) {
  const double l = 0.2126 * row[0] + 0.7152 * row[1] + 0.0722 * row[2];
  return {row[0] / l, row[1] / l, row[2] / l};
}

TEST(Blackbody, TableRowsComeBackDividedByTheirLuminance) {
  const std::pair<double, std::array<double, 3>> rows[] = {
      {1000, {1.000000, 0.027490, 0.000000}},  {1500, {1.000000, 0.149664, 0.000000}},
      {2000, {1.000000, 0.256644, 0.008095}},  {2500, {1.000000, 0.372033, 0.067450}},
      {3000, {1.000000, 0.476725, 0.153601}},  {3500, {1.000000, 0.570376, 0.259196}},
      {4000, {1.000000, 0.653480, 0.377155}},  {4500, {1.000000, 0.726878, 0.501606}},
      {5000, {1.000000, 0.791543, 0.628050}},  {5500, {1.000000, 0.848462, 0.753228}},
      {6000, {1.000000, 0.898581, 0.874905}},  {6500, {1.000000, 0.942771, 0.991642}},
      {7000, {0.906947, 0.890456, 1.000000}},  {7500, {0.828247, 0.841838, 1.000000}},
      {8000, {0.765791, 0.801896, 1.000000}},  {8500, {0.715255, 0.768579, 1.000000}},
      {9000, {0.673683, 0.740423, 1.000000}},  {9500, {0.638992, 0.716359, 1.000000}},
      {10000, {0.609681, 0.695588, 1.000000}},
  };
  // At an exact table temperature the spline passes through the row itself, so only the luminance
  // division remains to be checked.
  for (const auto& [kelvin, row] : rows) {
    const auto got = blackbody_rgb(kelvin);
    const auto want = row_over_luminance(row);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1e-12) << kelvin << " channel " << c;
  }
  const auto white = blackbody_rgb(6500);
  EXPECT_NEAR(0.2126 * white[0] + 0.7152 * white[1] + 0.0722 * white[2], 1.0, 1e-12);
  EXPECT_EQ(blackbody_rgb(1000)[2], 0.0);
}

TEST(Blackbody, ClampsOutsideTheTable) {
  // Exact equality holds because an outside temperature is moved to the nearest end before the
  // same computation runs.
  EXPECT_EQ(blackbody_rgb(500), blackbody_rgb(1000));
  EXPECT_EQ(blackbody_rgb(0), blackbody_rgb(1000));
  EXPECT_EQ(blackbody_rgb(-1e300), blackbody_rgb(1000));
  EXPECT_EQ(blackbody_rgb(20000), blackbody_rgb(10000));
}

TEST(Blackbody, BetweenRowsFollowsTheSplineThroughFourRows) {
  // Halfway the Catmull-Rom spline is (-p0 + 9 p1 + 9 p2 - p3) / 16.
  auto halfway = [](std::array<double, 3> p0, std::array<double, 3> p1, std::array<double, 3> p2,
                    std::array<double, 3> p3) {
    // For red at 6750 K this gives (-1 + 9 + 9 * 0.906947 - 0.828247) / 16, about 0.95839, before
    // the luminance division.
    std::array<double, 3> v{};
    for (int c = 0; c < 3; ++c) v[c] = (-p0[c] + 9 * p1[c] + 9 * p2[c] - p3[c]) / 16;
    auto out = row_over_luminance(v);
    // Clamping comes after the division, so the luminance still includes the negative channel;
    // clamping first would shift the other channels. Blue at 1250 K is such a case: -0.008095 / 16
    // is below zero and ends as 0.
    for (auto& c : out) c = std::fmax(c, 0.0);
    return out;
  };
  const std::array<double, 3> k1000{1.0, 0.027490, 0.0}, k1500{1.0, 0.149664, 0.0},
      k2000{1.0, 0.256644, 0.008095}, k6500{1.0, 0.942771, 0.991642},
      k7000{0.906947, 0.890456, 1.0}, k7500{0.828247, 0.841838, 1.0},
      k6000{1.0, 0.898581, 0.874905};
  // No row precedes 1000 K, so the first row is repeated as the outer point of the spline.
  const auto at1250 = blackbody_rgb(1250), want1250 = halfway(k1000, k1000, k1500, k2000);
  const auto at6750 = blackbody_rgb(6750), want6750 = halfway(k6000, k6500, k7000, k7500);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(at1250[c], want1250[c], 1e-12) << c;
    EXPECT_NEAR(at6750[c], want6750[c], 1e-12) << c;
  }
  // Negative spline overshoot is raised to zero.
  for (double k = 1000; k <= 10000; k += 37) {
    // Steps of 37 land on a table row only at 1000 K, so the other probes fall between rows, where
    // overshoot can occur.
    for (double v : blackbody_rgb(k)) EXPECT_GE(v, 0.0) << k;
  }
}

TEST(LightKinds, ExactTypeNamesOnly) {
  EXPECT_EQ(usdlux_kind_from_type_name("SphereLight").type, UsdLightType::SphereLight);
  EXPECT_EQ(usdlux_kind_from_type_name("GeometryLight").type, UsdLightType::GeometryLight);
  EXPECT_EQ(usdlux_kind_from_type_name("PluginLight").type, UsdLightType::PluginLight);
  // Matching is case-sensitive, and an unrecognised name is kept as written beside Other.
  EXPECT_EQ(usdlux_kind_from_type_name("spherelight"),
            (UsdLightKind{UsdLightType::Other, "spherelight"}));
  EXPECT_EQ(usdlux_kind_from_type_name(""), (UsdLightKind{UsdLightType::Other, ""}));
}

}  // namespace
}  // namespace zelvik::usd::scene
