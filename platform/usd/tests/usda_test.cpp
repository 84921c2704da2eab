// The text layer reader, and prim and property path rules.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/usd/layer.hpp"
#include "platform/usd/stage.hpp"

namespace zelvik::usd {
namespace {

// One layer that packs in as many syntax forms as possible; the tests below each check a part of
// it. Some entries are deliberately awkward: the intensity samples are written out of time order,
// one relationship target is relative, and an asset path contains the delimiter character. The raw
// string keeps backslashes, so the escape in the single-quoted string reaches the parser.
constexpr const char* kLayer = R"(#usda 1.0
(
    "Layer documentation"
    defaultPrim = "World"
    metersPerUnit = 0.01
    upAxis = "Z"
    timeCodesPerSecond = 30
    customLayerData = {
        string creator = "test"
        dictionary nested = { int n = 2 }
    }
    subLayers = [
        @./a.usda@ (offset = 5; scale = 2),
        @b.usda@
    ]
)

/* block comment */
def Xform "World" (
    doc = """long
documentation"""
    kind = "assembly"
    prepend apiSchemas = ["ColorSpaceAPI"]
    add variantSets = ["look", "lod"]
    variants = {
        string look = "red"
    }
    delete inherits = </Old>
    prepend references = [@./asset.usda@</Asset> (offset = 3), </Local>]
    payload = None
    instanceable = true
    displayName = "The world"
)
{
    custom uniform double zelvik:light_radius = 2.5 (
        colorSpace = "lin_rec709"
    )
    color3f inputs:color = (1, 0.5, 0.25)
    color3f inputs:color.connect = </World/Shader.outputs:rgb>
    float inputs:intensity.timeSamples = {
        1: 2,
        0: 1,
    }
    point3f[] points = [(0, 0, 0), (1, 0, 0)]
    int[] faceVertexIndices = [0, 1, 2]
    string s = 'single\'quoted'
    asset tex = @@@odd@path@@@
    rel light:filters = [</World/F1>, </World/F2>]
    prepend rel proxy = <../Other>
    matrix4d m = ((1,0,0,0),(0,1,0,0),(0,0,1,0),(1,2,3,1))
    double blocked = None
    token[] names = ["a", "b"]
    bool flag = true
    uint64 big = 18446744073709551615
    half h = 0.5
    float inf_value = -inf

    variantSet "look" = {
        "red" (
            prepend references = @./red.usda@
        ) {
            float inputs:intensity = 3
            def "Extra" {}
        }
        "blue" {
        }
    }

    def Mesh "Child" {}
    over "Second" {}
    class "Third" {}
    reorder nameChildren = ["Third", "Child"]
}
)";

class UsdaLayer : public ::testing::Test {
 protected:
  // Parses afresh for each test. The assertion is fatal, so a test body does not run on a layer
  // that failed to parse.
  void SetUp() override {
    auto l = parse_usda(kLayer, "/scene/root.usda");
    ASSERT_TRUE(l) << l.error();
    layer = std::move(*l);
  }
  // Looks up a property of /World. A missing one is recorded as a failure, and an empty spec is
  // returned so that the reference stays valid.
  const PropertySpec& prop(const char* name) {
    const PropertySpec* p = layer.prim("/World")->property(name);
    EXPECT_TRUE(p) << name;
    // Static because a reference to it is returned and must outlive the call.
    static PropertySpec empty;
    return p ? *p : empty;
  }
  Layer layer;
};

TEST_F(UsdaLayer, ReadsLayerMetadataAndSublayers) {
  EXPECT_EQ(layer.default_prim(), "World");
  EXPECT_EQ(layer.metadata.at("metersPerUnit").as_double(), 0.01);
  EXPECT_EQ(layer.metadata.at("upAxis").as_text(), "Z");
  // The text is quoted like a string, but the type follows the metadata field, which holds a
  // token.
  EXPECT_EQ(layer.metadata.at("upAxis").type, ValueType::Token);
  // A bare string in the metadata block is stored under the doc key.
  EXPECT_EQ(layer.metadata.at("doc").as_text(), "Layer documentation");
  const auto& custom = *layer.metadata.at("customLayerData").dict;
  EXPECT_EQ(custom.at("creator").as_text(), "test");
  EXPECT_EQ(custom.at("nested").dict->at("n").ints, (std::vector<std::int64_t>{2}));
  ASSERT_EQ(layer.sublayers.size(), 2u);
  EXPECT_EQ(layer.sublayers[0].asset_path, "./a.usda");
  // The pair is offset, then scale. The second sublayer has no parentheses and gets the default
  // offset.
  EXPECT_EQ(layer.sublayers[0].offset, (LayerOffset{5, 2}));
  EXPECT_EQ(layer.sublayers[1].offset, LayerOffset{});
}

TEST_F(UsdaLayer, ReadsPrimMetadataAndArcs) {
  const PrimSpec* w = layer.prim("/World");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->specifier, Specifier::Def);
  EXPECT_EQ(w->type_name, "Xform");
  // Triple quotes keep the line break as part of the text.
  EXPECT_EQ(w->metadata.at("doc").as_text(), "long\ndocumentation");
  EXPECT_EQ(w->metadata.at("kind").as_text(), "assembly");
  EXPECT_EQ(w->metadata.at("displayName").as_text(), "The world");
  // Booleans are stored in the integer list, so true reads back as 1.
  EXPECT_EQ(w->metadata.at("instanceable").ints, (std::vector<std::int64_t>{1}));
  // Each list edit keyword fills its own list: prepend goes here, add to the added list and delete
  // to the deleted list, without being merged at this stage.
  EXPECT_EQ(w->api_schemas.prepended, (std::vector<std::string>{"ColorSpaceAPI"}));
  EXPECT_EQ(w->variant_set_names.added, (std::vector<std::string>{"look", "lod"}));
  EXPECT_EQ(w->variant_selections,
            (std::vector<std::pair<std::string, std::string>>{{"look", "red"}}));
  EXPECT_EQ(w->inherits.deleted, (std::vector<std::string>{"/Old"}));
  ASSERT_EQ(w->references.prepended.size(), 2u);
  // An offset given without a scale gets scale 1, not 0.
  EXPECT_EQ(w->references.prepended[0], (Reference{"./asset.usda", "/Asset", {3, 1}}));
  // A reference with just a prim path points into the same layer stack, so it has no asset path.
  EXPECT_EQ(w->references.prepended[1], (Reference{"", "/Local", {}}));
  // None is an explicit empty list, which differs from saying nothing about payloads: it can clear
  // weaker opinions.
  EXPECT_TRUE(w->payloads.is_explicit);
  EXPECT_TRUE(w->payloads.explicit_items.empty());
  // Children keep the order they were written in. The reorder statement is stored beside them and
  // not applied here.
  EXPECT_EQ(w->children, (std::vector<std::string>{"Child", "Second", "Third"}));
  EXPECT_EQ(w->name_order, (std::vector<std::string>{"Third", "Child"}));
  EXPECT_EQ(layer.prim("/World/Second")->specifier, Specifier::Over);
  EXPECT_EQ(layer.prim("/World/Third")->specifier, Specifier::Class);
  // The root path has a spec of its own, whose children are the top-level prims.
  EXPECT_EQ(layer.prim("/")->children, (std::vector<std::string>{"World"}));
}

TEST_F(UsdaLayer, ReadsVariantContents) {
  const PrimSpec* w = layer.prim("/World");
  // Counts the sets that have a body. The metadata also names "lod", but that name appears just in
  // variant_set_names.
  ASSERT_EQ(w->variant_sets.size(), 1u);
  EXPECT_EQ(w->variant_sets[0].first, "look");
  EXPECT_EQ(w->variant_sets[0].second, (std::vector<std::string>{"red", "blue"}));
  // Variant contents live in separate prim specs, with the selection in braces as part of the
  // path. Prims defined inside a variant hang below that path.
  const PrimSpec* red = layer.prim("/World{look=red}");
  ASSERT_TRUE(red);
  EXPECT_EQ(red->references.prepended.size(), 1u);
  // The value 3 belongs to the variant alone; the samples written on /World itself stay in their
  // own spec.
  EXPECT_EQ(red->property("inputs:intensity")->default_value->as_double(), 3.0);
  EXPECT_TRUE(layer.prim("/World{look=red}/Extra"));
  // A variant with an empty body still gets a spec.
  EXPECT_TRUE(layer.prim("/World{look=blue}"));
}

TEST_F(UsdaLayer, ReadsAttributesWithTheirTypes) {
  const auto& radius = prop("zelvik:light_radius");
  EXPECT_TRUE(radius.custom);
  EXPECT_TRUE(radius.uniform);
  EXPECT_EQ(radius.type_name, "double");
  EXPECT_EQ(radius.metadata.at("colorSpace").as_text(), "lin_rec709");
  const auto& color = prop("inputs:color");
  EXPECT_EQ(color.default_value->reals, (std::vector<double>{1, 0.5, 0.25}));
  // The value and the .connect line are separate statements but end in one property spec, with the
  // connection kept as a target.
  EXPECT_EQ(color.targets.explicit_items, (std::vector<std::string>{"/World/Shader.outputs:rgb"}));
  const auto& intensity = prop("inputs:intensity");
  // Written as 1: 2 and then 0: 1, so after sorting the second entry is time 1 with value 2.
  ASSERT_EQ(intensity.time_samples.size(), 2u);
  EXPECT_EQ(intensity.time_samples[0].time, 0.0);  // sorted
  EXPECT_EQ(intensity.time_samples[1].value.as_double(), 2.0);
  // The size counts elements, not numbers: two points, although six reals were written.
  EXPECT_EQ(prop("points").default_value->size(), 2u);
  EXPECT_EQ(prop("points").default_value->type, ValueType::Float3);
  EXPECT_EQ(prop("faceVertexIndices").default_value->ints, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(prop("s").default_value->as_text(), "single'quoted");
  EXPECT_EQ(prop("tex").default_value->as_text(), "odd@path");
  // A block is a value that is present and marked, so it can be told apart from an attribute
  // without a default.
  EXPECT_TRUE(prop("blocked").default_value->blocked);
  // Matrices keep the written row order. Index 12 is row 3, column 0, the 1 that starts the last
  // row (1, 2, 3, 1).
  EXPECT_EQ(prop("m").default_value->reals[12], 1.0);
  EXPECT_EQ(prop("names").default_value->texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(prop("flag").default_value->ints, (std::vector<std::int64_t>{1}));
  // The largest unsigned value does not fit a signed 64-bit integer. Its bits are kept, so the
  // list holds -1 and the cast brings the value back.
  EXPECT_EQ(static_cast<std::uint64_t>(prop("big").default_value->ints[0]),
            18446744073709551615ull);
  EXPECT_EQ(prop("h").default_value->as_double(), 0.5);
  EXPECT_EQ(prop("inf_value").default_value->as_double(), -INFINITY);
}

TEST_F(UsdaLayer, ReadsRelationships) {
  const auto& filters = prop("light:filters");
  EXPECT_TRUE(filters.is_relationship);
  EXPECT_EQ(filters.targets.explicit_items, (std::vector<std::string>{"/World/F1", "/World/F2"}));
  // The relative target is resolved against the owning prim while parsing: ../Other seen from
  // /World is /Other.
  EXPECT_EQ(prop("proxy").targets.prepended, (std::vector<std::string>{"/Other"}));
}

// A broken layer and the exact message it must give.
struct BadText {
  const char* text;
  const char* error;
};

class UsdaErrors : public ::testing::TestWithParam<BadText> {};

TEST_P(UsdaErrors, GiveALineAndReason) {
  auto l = parse_usda(GetParam().text, "bad.usda");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UsdaErrors,
    ::testing::Values(
        BadText{"", "not a usda layer (missing #usda header)"},
        BadText{"#usda 1.0\ndef \"A\" {", "line 2: unexpected end of file"},
        BadText{"#usda 1.0\ndef \"A\" { double x = \"s\" }", "line 2: bad value for double"},
        BadText{"#usda 1.0\ndef \"A\" { float3 x = (1, 2) }", "line 2: bad value for float3"},
        BadText{"#usda 1.0\ndef \"A\" { int[] x = 3 }", "line 2: expected a list for int[]"},
        BadText{"#usda 1.0\ndef \"A\" { wibble x = 3 }", "line 2: unknown value type 'wibble'"},
        BadText{"#usda 1.0\ndef \"1A\" {}", "line 2: invalid prim name \"1A\""},
        BadText{"#usda 1.0\ndef \"A\" { string s = \"open }", "line 2: unterminated string"},
        BadText{"#usda 1.0\nfoo", "line 2: unexpected 'foo' at layer level"},
        BadText{"#usda 1.0\ndef \"A\" { double x.timeSamples = { a: 1 } }",
                "line 2: bad time sample time"},
        BadText{"#usda 1.0\ndef \"A\" { double x = 1 } $", "line 2: unexpected character '$'"}));

// A plain test may share this name, because the parameterized suite is registered with its Table
// prefix.
TEST(UsdaErrors, DeepNestingIsRefused) {
  std::string text = "#usda 1.0\ndef \"A\" { double[] x = ";
  // The brackets are left unclosed, so the depth limit has to trip before the text ends; otherwise
  // the message would be about the end of the file.
  for (int i = 0; i < 500; ++i) text += "[";
  auto l = parse_usda(text, "deep.usda");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "line 2: nesting too deep");
}

struct AppendCase {
  const char* parent;
  const char* child;
  const char* result;  // nullptr: refused
};

class PathAppend : public ::testing::TestWithParam<AppendCase> {};

TEST_P(PathAppend, FollowsThePathRules) {
  const auto& c = GetParam();
  // The parent is a whole path and the child a single name; the result is either the joined path
  // or an error.
  auto r = append_child(c.parent, c.child);
  if (c.result) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.result);
  } else {
    EXPECT_FALSE(r);
  }
}

// Under the root no second slash is added. Refused are a child that is absolute, empty, starts
// with a dot or contains a space, and a parent that is a property path or is relative.
INSTANTIATE_TEST_SUITE_P(
    Table, PathAppend,
    ::testing::Values(AppendCase{"/", "World", "/World"}, AppendCase{"/World", "Key", "/World/Key"},
                      AppendCase{"/World", "/Abs", nullptr},
                      AppendCase{"/World.attr", "Key", nullptr},
                      AppendCase{"/World", ".attr", nullptr}, AppendCase{"/World", "a b", nullptr},
                      AppendCase{"/World", "", nullptr}, AppendCase{"relative", "Key", nullptr}));

TEST(PropertyPath, RefusesInvalidNames) {
  // Colons separate namespaces inside a name and are allowed between parts, but not at the start.
  EXPECT_EQ(*property_path("/World/L", "inputs:intensity"), "/World/L.inputs:intensity");
  EXPECT_FALSE(property_path("/World/L", ""));
  EXPECT_FALSE(property_path("/World/L", "a.b"));
  EXPECT_FALSE(property_path("/World/L", ":a"));
  EXPECT_FALSE(property_path("/World/L", "1a"));
  // The root cannot own properties, even when the name is valid.
  EXPECT_FALSE(property_path("/", "a"));
  EXPECT_EQ(parent_path("/World/L"), "/World");
  // The parent of a top-level prim is the root itself, not an empty path.
  EXPECT_EQ(parent_path("/World"), "/");
}

TEST(TypeNames, GiveTypesAndRoles) {
  EXPECT_EQ(parse_type_name("color3f")->role, Role::Color);
  EXPECT_EQ(parse_type_name("point3f[]")->array, true);
  // The brackets set the array flag and leave the element type alone.
  EXPECT_EQ(parse_type_name("point3f[]")->type, ValueType::Float3);
  EXPECT_EQ(role_name(parse_type_name("normal3f")->role), "Normal");
  EXPECT_EQ(role_name(parse_type_name("texCoord2f")->role), "TextureCoordinate");
  EXPECT_EQ(role_name(parse_type_name("frame4d")->role), "Frame");
  // Plain types have no role, which is an empty name and not an error.
  EXPECT_EQ(role_name(parse_type_name("double")->role), "");
  EXPECT_FALSE(parse_type_name("colour3f"));
}

TEST(Halves, ConvertExactly) {
  // A half has 1 sign bit, 5 exponent bits with bias 15 and 10 fraction bits. 0x3800 has exponent
  // 14 and no fraction, so it is 2^(14-15) = 0.5.
  EXPECT_EQ(half_to_double(0x3800), 0.5);
  EXPECT_EQ(half_to_double(0xc000), -2.0);
  // The smallest subnormal: 1/1024 times 2^-14, which is 2^-24. It has no implicit leading one.
  EXPECT_EQ(half_to_double(0x0001), std::ldexp(1.0, -24));
  // An exponent of all ones with no fraction is infinity.
  EXPECT_EQ(half_to_double(0x7c00), INFINITY);
}

}  // namespace
}  // namespace zelvik::usd
