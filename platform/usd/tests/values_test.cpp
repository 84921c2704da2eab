// Attribute value resolution: defaults, time samples, interpolation, blocks, offsets, fallbacks.

#include <cmath>

#include "platform/usd/tests/test_support.hpp"

namespace zelvik::usd {
namespace {

using testing::TempDir;

// Each attribute isolates one rule. "d" has both a default and samples, "f" has samples alone,
// "arr" changes length between samples while "arr2" does not, and "sblock" has a block between two
// real values.
constexpr const char* kValues = R"(#usda 1.0
def Xform "A"
{
    double d = 1
    double d.timeSamples = {
        0: 10,
        10: 20,
    }
    float f.timeSamples = { 0: 0, 4: 1 }
    int i.timeSamples = { 0: 1, 10: 5 }
    token t.timeSamples = { 0: "a", 10: "b" }
    double blocked = None
    double3 v.timeSamples = { 0: (0, 0, 0), 2: (2, 4, 6) }
    double sblock.timeSamples = { 0: 1, 5: None, 10: 3 }
    float[] arr.timeSamples = { 0: [1, 2], 10: [3] }
    float[] arr2.timeSamples = { 0: [0, 10], 10: [10, 20] }
    quatd q.timeSamples = { 0: (1, 0, 0, 0), 1: (0, 0, 0, 1) }
    matrix4d m.timeSamples = { 0: ((1,0,0,0),(0,1,0,0),(0,0,1,0),(0,0,0,1)), 2: ((1,0,0,0),(0,1,0,0),(0,0,1,0),(4,0,0,1)) }
    bool b.timeSamples = { 0: false, 1: true }
}
)";

// One query and its outcome. An unset time asks at the default time, which is not the same as time
// 0. The value is expected in whichever list is filled; three empty lists mean that no value may
// come back.
struct Case {
  const char* attr;
  std::optional<double> time;
  ValueSource source;
  bool blocked;
  std::vector<double> reals;
  std::vector<std::int64_t> ints;
  std::vector<std::string> texts;
};

class ValueResolution : public ::testing::TestWithParam<Case> {};

TEST_P(ValueResolution, ResolvesAsExpected) {
  const Case& c = GetParam();
  TempDir dir;
  auto stage = testing::open_ok(dir.write("values.usda", kValues));
  ASSERT_TRUE(stage);
  const Prim* a = stage->prim("/A");
  ASSERT_TRUE(a);
  // The source and the blocked flag are checked even when there is no value, since they tell a
  // block from an attribute that was never written.
  const auto r = stage->resolve_attribute(*a, c.attr, c.time);
  EXPECT_EQ(r.source, c.source);
  EXPECT_EQ(r.blocked, c.blocked);
  if (c.reals.empty() && c.ints.empty() && c.texts.empty()) {
    EXPECT_FALSE(r.value);
    return;
  }
  ASSERT_TRUE(r.value);
  // Fatal, because the loop below indexes both lists by the expected length.
  ASSERT_EQ(r.value->reals.size(), c.reals.size());
  for (std::size_t k = 0; k < c.reals.size(); ++k)
    EXPECT_NEAR(r.value->reals[k], c.reals[k], 1e-12) << k;
  // Integers and texts are held, never blended, so they are compared exactly.
  EXPECT_EQ(r.value->ints, c.ints);
  EXPECT_EQ(r.value->texts, c.texts);
}

// Cosine and sine of 45 degrees. Halfway from no rotation to a half turn about z is a quarter
// turn, whose quaternion holds these as its first and last parts.
const double kHalf = std::sqrt(0.5);
using S = ValueSource;

INSTANTIATE_TEST_SUITE_P(
    Table, ValueResolution,
    ::testing::Values(
        Case{"d", std::nullopt, S::Default, false, {1}, {}, {}},  // default time: defaults only
        Case{"d", 5.0, S::TimeSamples, false, {15}, {}, {}},      // samples win at a time
        Case{"d", -1.0, S::TimeSamples, false, {10}, {}, {}},     // clamped before
        Case{"d", 99.0, S::TimeSamples, false, {20}, {}, {}},     // clamped after
        Case{"f", 1.0, S::TimeSamples, false, {0.25}, {}, {}},    // float lerp
        Case{"f", std::nullopt, S::None, false, {}, {}, {}},      // samples only, default time
        Case{
            "f", 0.4, S::TimeSamples, false, {static_cast<float>(0.1)}, {}, {}},  // float precision
        Case{"i", 5.0, S::TimeSamples, false, {}, {1}, {}},    // integers are held
        Case{"t", 9.9, S::TimeSamples, false, {}, {}, {"a"}},  // tokens are held
        Case{"t", 10.0, S::TimeSamples, false, {}, {}, {"b"}},
        Case{"b", 0.5, S::TimeSamples, false, {}, {0}, {}},        // bools are held
        Case{"blocked", std::nullopt, S::None, true, {}, {}, {}},  // value block
        Case{"blocked", 3.0, S::None, true, {}, {}, {}},
        Case{"v", 1.0, S::TimeSamples, false, {1, 2, 3}, {}, {}},   // vector lerp
        Case{"sblock", 5.0, S::TimeSamples, true, {}, {}, {}},      // blocked sample
        Case{"sblock", 7.0, S::TimeSamples, true, {}, {}, {}},      // held block
        Case{"sblock", 2.5, S::TimeSamples, false, {1}, {}, {}},    // no blend into a block
        Case{"arr", 5.0, S::TimeSamples, false, {1, 2}, {}, {}},    // lengths differ: held
        Case{"arr2", 5.0, S::TimeSamples, false, {5, 15}, {}, {}},  // array lerp
        Case{"q", 0.5, S::TimeSamples, false, {kHalf, 0, 0, kHalf}, {}, {}},  // slerp
        Case{"m",
             1.0,
             S::TimeSamples,
             false,
             {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 2, 0, 0, 1},
             {},
             {}},
        Case{"missing", 1.0, S::None, false, {}, {}, {}}));

TEST(ValueResolution, StrongerLayerDefaultBeatsWeakerTimeSamples) {
  TempDir dir;
  dir.write("weak.usda", "#usda 1.0\ndef \"A\" { double x.timeSamples = { 0: 5, 10: 6 } }\n");
  auto stage = testing::open_ok(dir.write("root.usda", R"(#usda 1.0
(
    subLayers = [@./weak.usda@]
)
over "A" { double x = 1 }
)"));
  ASSERT_TRUE(stage);
  EXPECT_EQ(testing::scalar(*stage, "/A", "x", 5.0), 1.0);
  EXPECT_EQ(testing::scalar(*stage, "/A", "x"), 1.0);
}

// Stage times are mapped back into the layer before samples are looked up. For /A, stage time 20
// becomes (20 - 10) / 2 = 5, halfway to 100. For /B, stage time 0 becomes 0 + 5 = 5, which also
// gives 50.
TEST(ValueResolution, LayerOffsetsMapStageTimesIntoLayers) {
  TempDir dir;
  dir.write("anim.usda", "#usda 1.0\ndef \"A\" { double x.timeSamples = { 0: 0, 10: 100 } }\n");
  // The reference below names no prim, so this layer needs a defaultPrim to say what is brought
  // in. A sublayer merges by path and needs none.
  dir.write("ref.usda",
            "#usda 1.0\n(\n defaultPrim = \"R\"\n)\ndef \"R\" { double y.timeSamples = { 0: 0, 10: "
            "100 } }\n");
  auto stage = testing::open_ok(dir.write("root.usda", R"(#usda 1.0
(
    subLayers = [@./anim.usda@ (offset = 10; scale = 2)]
)
def "B" ( references = @./ref.usda@ (offset = -5) ) {}
)"));
  ASSERT_TRUE(stage);
  // Stage time = 2 * layer time + 10.
  EXPECT_EQ(testing::scalar(*stage, "/A", "x", 20.0), 50.0);
  // Stage time 10 lands exactly on layer time 0, the first sample.
  EXPECT_EQ(testing::scalar(*stage, "/A", "x", 10.0), 0.0);
  // Stage time = layer time - 5.
  EXPECT_EQ(testing::scalar(*stage, "/B", "y", 0.0), 50.0);
}

// The rate ratio is applied on top of any written offset. The offset counts in the stage's own
// time codes and is taken off first: (14 - 2) * 48 / 24 = 24. Scaling first would give 14 * 2 - 2
// = 26.
TEST(ValueResolution, LayersAtAnotherTimeCodeRateAreRescaled) {
  TempDir dir;
  dir.write("fast.usda",
            "#usda 1.0\n(\n timeCodesPerSecond = 48\n)\ndef \"A\" { double x.timeSamples = { 0: 0, "
            "48: 48 } }\n");
  // This layer gives just framesPerSecond, which then serves as its time code rate.
  dir.write("ref.usda",
            "#usda 1.0\n(\n framesPerSecond = 12\n defaultPrim = \"R\"\n)\ndef \"R\" { double "
            "y.timeSamples = { 0: 0, 12: 12 } }\n");
  auto stage = testing::open_ok(dir.write("root.usda", R"(#usda 1.0
(
    timeCodesPerSecond = 24
    subLayers = [@./fast.usda@ (offset = 2)]
)
def "B" ( references = @./ref.usda@ ) {}
)"));
  ASSERT_TRUE(stage);
  // Stage time 14 is one half second after the offset: code 24 at 48 per second.
  EXPECT_EQ(testing::scalar(*stage, "/A", "x", 14.0), 24.0);
  // Stage time 12 is half a second: code 6 at 12 per second.
  EXPECT_EQ(testing::scalar(*stage, "/B", "y", 12.0), 6.0);
}

// One schema default. The schemas text is pasted between list brackets, so each row brings its own
// quotes. An empty type_name means that the schema offers no fallback.
struct FallbackCase {
  const char* type;
  const char* schemas;
  const char* attr;
  const char* type_name;
  std::vector<double> reals;
  std::vector<std::int64_t> ints;
  std::vector<std::string> texts;
};

class Fallbacks : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(Fallbacks, UnauthoredAttributesGetTheSchemaValue) {
  const auto& c = GetParam();
  TempDir dir;
  // The prim has no attributes at all, so whatever value is found must come from its type or its
  // applied schemas.
  const std::string text = std::string("#usda 1.0\ndef ") + c.type +
                           " \"P\" (\n prepend apiSchemas = [" + c.schemas + "]\n) {}\n";
  auto stage = testing::open_ok(dir.write("fb.usda", text));
  ASSERT_TRUE(stage);
  const Prim* p = stage->prim("/P");
  ASSERT_TRUE(p);
  const auto r = stage->resolve_attribute(*p, c.attr, std::nullopt);
  // Here the absence is the expected result: neither a value nor a source.
  if (!c.type_name[0]) {
    EXPECT_EQ(r.source, ValueSource::None);
    EXPECT_FALSE(r.value);
    return;
  }
  EXPECT_EQ(r.source, ValueSource::Fallback);
  ASSERT_TRUE(r.value);
  // Compared exactly, so an expected float has to be rounded the same way as the stored one.
  EXPECT_EQ(r.value->reals, c.reals);
  EXPECT_EQ(r.value->ints, c.ints);
  EXPECT_EQ(r.value->texts, c.texts);
  // The type must also be known for an attribute that no layer has written.
  auto info = stage->property_info(*p, c.attr);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type_name, c.type_name);
}

// These decimals have no exact float form. Rounding to float and widening again gives the value a
// float attribute really holds; numbers such as 50 or 0.5 need no such step.
const double f20955 = static_cast<float>(20.955);
const double f152908 = static_cast<float>(15.2908);
const double f053 = static_cast<float>(0.53);

// Some rows work in pairs. The cone angle has a fallback once ShapingAPI is applied and none
// without it. Intensity is 1 for a sphere light but 50000 for a distant light, so a concrete type
// can override the shared default. "holeIndices" has three empty lists but a type name: its
// fallback is an empty array, which is a value, while "points" has none.
INSTANTIATE_TEST_SUITE_P(
    Table, Fallbacks,
    ::testing::Values(
        FallbackCase{"Camera", "", "projection", "token", {}, {}, {"perspective"}},
        FallbackCase{"Camera", "", "focalLength", "float", {50}, {}, {}},
        FallbackCase{"Camera", "", "horizontalAperture", "float", {f20955}, {}, {}},
        FallbackCase{"Camera", "", "verticalAperture", "float", {f152908}, {}, {}},
        FallbackCase{"Camera", "", "horizontalApertureOffset", "float", {0}, {}, {}},
        FallbackCase{"Camera", "", "verticalApertureOffset", "float", {0}, {}, {}},
        FallbackCase{"Camera", "", "clippingRange", "float2", {1, 1000000}, {}, {}},
        FallbackCase{"SphereLight", "", "inputs:color", "color3f", {1, 1, 1}, {}, {}},
        FallbackCase{"SphereLight", "", "inputs:intensity", "float", {1}, {}, {}},
        FallbackCase{"SphereLight", "", "inputs:exposure", "float", {0}, {}, {}},
        FallbackCase{"SphereLight", "", "inputs:normalize", "bool", {}, {0}, {}},
        FallbackCase{"SphereLight", "", "inputs:enableColorTemperature", "bool", {}, {0}, {}},
        FallbackCase{"SphereLight", "", "inputs:colorTemperature", "float", {6500}, {}, {}},
        FallbackCase{"SphereLight", "", "inputs:diffuse", "float", {1}, {}, {}},
        FallbackCase{"SphereLight", "", "inputs:specular", "float", {1}, {}, {}},
        FallbackCase{"SphereLight", "", "inputs:radius", "float", {0.5}, {}, {}},
        FallbackCase{"DiskLight", "", "inputs:radius", "float", {0.5}, {}, {}},
        FallbackCase{"RectLight", "", "inputs:width", "float", {1}, {}, {}},
        FallbackCase{"RectLight", "", "inputs:height", "float", {1}, {}, {}},
        FallbackCase{"CylinderLight", "", "inputs:length", "float", {1}, {}, {}},
        FallbackCase{"DistantLight", "", "inputs:angle", "float", {f053}, {}, {}},
        FallbackCase{"DistantLight", "", "inputs:intensity", "float", {50000}, {}, {}},
        FallbackCase{"RectLight", "", "inputs:shaping:cone:angle", "", {}, {}, {}},
        FallbackCase{
            "RectLight", "\"ShapingAPI\"", "inputs:shaping:cone:angle", "float", {90}, {}, {}},
        FallbackCase{
            "RectLight", "\"ShapingAPI\"", "inputs:shaping:cone:softness", "float", {0}, {}, {}},
        FallbackCase{"RectLight", "\"ShapingAPI\"", "inputs:shaping:focus", "float", {0}, {}, {}},
        FallbackCase{"Xform", "\"LightAPI\"", "inputs:intensity", "float", {1}, {}, {}},
        FallbackCase{"Mesh", "", "visibility", "token", {}, {}, {"inherited"}},
        FallbackCase{"Scope", "", "visibility", "token", {}, {}, {"inherited"}},
        FallbackCase{"Mesh", "", "holeIndices", "int[]", {}, {}, {}},
        FallbackCase{"Mesh", "", "points", "", {}, {}, {}},
        FallbackCase{"Xform", "", "focalLength", "", {}, {}, {}}));

// Light types count as having LightAPI without it being written in the layer, while other prims
// must not gain it.
TEST(Fallbacks, ConcreteLightsCarryLightApi) {
  TempDir dir;
  auto stage = testing::open_ok(dir.write("l.usda", R"(#usda 1.0
def SphereLight "S" {}
def Xform "X" ( prepend apiSchemas = ["ColorSpaceAPI"] ) {}
def Mesh "M" {}
)"));
  ASSERT_TRUE(stage);
  EXPECT_TRUE(stage->prim("/S")->has_api_schema("LightAPI"));
  EXPECT_TRUE(stage->prim("/X")->has_api_schema("ColorSpaceAPI"));
  EXPECT_FALSE(stage->prim("/M")->has_api_schema("LightAPI"));
}

}  // namespace
}  // namespace zelvik::usd
