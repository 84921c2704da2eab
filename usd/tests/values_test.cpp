// Decoding of stage values into field values, and the texts of composition issues.

#include <bit>
#include <cmath>
#include <limits>

#include "platform/usd/stage.hpp"
#include "usd/composition_text.hpp"
#include "usd/field_value.hpp"
#include "usd/scene_error.hpp"
#include "usd/tests/scene_test_support.hpp"

namespace zelvik::usd::scene {
namespace {

// Pins how stage values decode into field values and how errors and composition issues are put
// into text. The decode table pairs a Value and a requested kind with the wanted field value, or
// with nothing where decoding must refuse; each parameterised test picks one row by its index.
// Values without a ready-made factory call, such as integer vectors and path lists, are filled in
// by hand. The composition tests format one fully filled error under each kind in the table, then
// check the text of issues from a stage that was really opened.
Value ints(ValueType t, std::vector<std::int64_t> v, bool array = false) {
  Value out;
  out.type = t;
  out.array = array;
  out.ints = std::move(v);
  return out;
}

// The kind is the name the caller asks for, which may differ on purpose from the type of the
// value. An empty expected value means that decoding has to give nothing rather than a converted
// result.
struct DecodeRow {
  const char* name;
  Value value;
  const char* kind;
  std::optional<FieldValue> expected;
};

// The parameter is an index into decode_rows and not a row, so the rows can hold values that gtest
// need not print.
class DecodeTable : public ::testing::TestWithParam<int> {};

// Called once to size the test range and again in each test, so it has to return the same rows in
// the same order every time.
std::vector<DecodeRow> decode_rows() {
  using T = ValueType;
  // 0.1 rounded to float and widened again is about 0.100000001490116, not the double 0.1. The
  // float rows expect this exact value, so decoding may neither round it nor restore the shorter
  // decimal.
  const double f = static_cast<float>(0.1);
  // Integers travel in a signed 64-bit slot, so an unsigned 2^63 arrives with the bits of the
  // int64 minimum. Under Int64 those bits are a valid number, under UInt64 they are out of range
  // and must be refused, so the type decides. Scalars are not converted between bool, integer,
  // real, string and token, yet int2 and int4 do become vectors of doubles. Arrays are stored
  // flat: six reals of type Float3 give two points. A Double3 array is "points" and not "vec3",
  // because the array flag counts as well as the type.
  return {
      {"bool", Value::of_bool(true), "bool", field::Bool{true}},
      {"uchar 255", Value::of_int(T::UChar, 255), "integer", field::Integer{255}},
      {"int -7", Value::of_int(T::Int, -7), "integer", field::Integer{-7}},
      {"uint max", Value::of_int(T::UInt, 4294967295), "integer", field::Integer{4294967295}},
      {"int64 min", Value::of_int(T::Int64, std::numeric_limits<std::int64_t>::min()), "integer",
       field::Integer{std::numeric_limits<std::int64_t>::min()}},
      {"uint64 2^63-1", Value::of_int(T::UInt64, 9223372036854775807), "integer",
       field::Integer{9223372036854775807}},
      {"uint64 2^63", Value::of_int(T::UInt64, std::numeric_limits<std::int64_t>::min()), "integer",
       std::nullopt},
      {"half one", Value::of_real(T::Half, half_to_double(0x3C00)), "double", field::Double{1.0}},
      {"half smallest subnormal", Value::of_real(T::Half, half_to_double(0x0001)), "double",
       field::Double{std::ldexp(1.0, -24)}},
      {"float widens exactly", Value::of_real(T::Float, f), "double", field::Double{f}},
      {"double", Value::of_real(T::Double, 0.1), "double", field::Double{0.1}},
      {"int is not a double", Value::of_int(T::Int, 3), "double", std::nullopt},
      {"float is not a bool", Value::of_real(T::Float, 1.0), "bool", std::nullopt},
      {"string", Value::of_text(T::String, "abc"), "string", field::String{"abc"}},
      {"token", Value::of_text(T::Token, "abc"), "token", field::Token{"abc"}},
      {"token is not a string", Value::of_text(T::Token, "abc"), "string", std::nullopt},
      {"string is not a token", Value::of_text(T::String, "abc"), "token", std::nullopt},
      {"asset without resolved path", Value::of_text(T::Asset, "./tex.png"), "asset",
       field::Asset{"./tex.png", ""}},
      {"int2", ints(T::Int2, {3, -4}), "vec2", field::Vec2{{3.0, -4.0}}},
      {"float2", Value::of_reals(T::Float2, {1, 1e6}, false), "vec2", field::Vec2{{1, 1e6}}},
      {"half3", Value::of_reals(T::Half3, {0.5, 1, 2}, false), "vec3", field::Vec3{{0.5, 1, 2}}},
      {"float3 is not a vec2", Value::of_reals(T::Float3, {1, 2, 3}, false), "vec2", std::nullopt},
      {"double4", Value::of_reals(T::Double4, {1, 2, 3, 4}, false), "vec4",
       field::Vec4{{1, 2, 3, 4}}},
      {"int4", ints(T::Int4, {1, 2, 3, 4}), "vec4", field::Vec4{{1, 2, 3, 4}}},
      {"float4 is not a vec3", Value::of_reals(T::Float4, {1, 2, 3, 4}, false), "vec3",
       std::nullopt},
      {"matrix4d keeps element order",
       Value::of_reals(T::Matrix4d, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1}, false),
       "matrix4", field::Matrix4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1}}},
      {"matrix3d", Value::of_reals(T::Matrix3d, {1, 0, 0, 0, 1, 0, 0, 0, 1}, false), "matrix4",
       std::nullopt},
      {"int array", ints(T::Int, {4, -1, 3}, true), "integers", field::Integers{{4, -1, 3}}},
      {"int64 array", ints(T::Int64, {4}, true), "integers", std::nullopt},
      {"float3 array", Value::of_reals(T::Float3, {f, 2, 3, 4, 5, 6}, true), "points",
       field::Points{{{f, 2, 3}, {4, 5, 6}}}},
      {"double3 array", Value::of_reals(T::Double3, {0.1, 0.2, 0.3}, true), "points",
       field::Points{{{0.1, 0.2, 0.3}}}},
      {"double3 array is not a vec3", Value::of_reals(T::Double3, {0.1, 0.2, 0.3}, true), "vec3",
       std::nullopt},
      {"half3 array", Value::of_reals(T::Half3, {1, 2, 3}, true), "points", std::nullopt},
      {"float array", Value::of_reals(T::Float, {1, 2}, true), "double", std::nullopt},
      {"timecode", Value::of_real(T::TimeCode, 3.0), "double", std::nullopt},
      {"quatf", Value::of_reals(T::Quatf, {1, 0, 0, 0}, false), "vec4", std::nullopt},
      {"block", Value::block(), "double", std::nullopt},
      {"unknown kind name", Value::of_real(T::Double, 1.0), "float", std::nullopt},
  };
}

TEST_P(DecodeTable, GivesExactlyTheWantedKind) {
  const auto rows = decode_rows();
  const auto& row = rows[static_cast<std::size_t>(GetParam())];
  // The generated test names contain only an index, so this puts the row's name into a failure
  // message.
  SCOPED_TRACE(row.name);
  auto got = decode_usd_value(row.value, row.kind);
  // Fatal on purpose: once both sides agree on having a value, the dereference of the expected one
  // below is valid.
  ASSERT_EQ(got.has_value(), row.expected.has_value());
  if (got) {
    // Field values are variants, so equality covers the alternative as well as its content: a
    // String "abc" does not equal a Token "abc".
    EXPECT_EQ(*got, *row.expected);
  }
}
// The range excludes its upper end, so the indices run from 0 to the last row. Because the size is
// taken from decode_rows, a new row gets its test without a count to update.
INSTANTIATE_TEST_SUITE_P(Values, DecodeTable,
                         ::testing::Range(0, static_cast<int>(decode_rows().size())));

TEST(Decode, PathListsAndHalfSpecials) {
  // A path list is marked by the Path type together with the array flag, and its entries lie in
  // texts. Prim paths and property paths are both kept as written.
  Value paths;
  paths.type = ValueType::Path;
  paths.array = true;
  paths.texts = {"/A", "/B.c"};
  EXPECT_EQ(decode_usd_value(paths, "paths"), FieldValue(field::Paths{{"/A", "/B.c"}}));

  // A half with all exponent bits set and a nonzero fraction is NaN. Decoding passes it on instead
  // of refusing it, so a caller that needs finite numbers has to test for that itself.
  auto nan = decode_usd_value(Value::of_real(ValueType::Half, half_to_double(0x7E00)), "double");
  ASSERT_TRUE(nan);
  // NaN compares unequal to itself, so an equality check against an expected NaN would fail even
  // on a correct result.
  EXPECT_TRUE(std::isnan(std::get<field::Double>(*nan).value));
  // 0xFC00 has the sign bit and all exponent bits set with a zero fraction, which is negative
  // infinity.
  auto inf = decode_usd_value(Value::of_real(ValueType::Half, half_to_double(0xFC00)), "double");
  ASSERT_TRUE(inf);
  EXPECT_EQ(std::get<field::Double>(*inf).value, -std::numeric_limits<double>::infinity());
  auto neg_zero =
      decode_usd_value(Value::of_real(ValueType::Half, half_to_double(0x8000)), "double");
  ASSERT_TRUE(neg_zero);
  // Negative zero equals positive zero in a comparison, so only the sign bit shows that the sign
  // survived the widening.
  EXPECT_TRUE(std::signbit(std::get<field::Double>(*neg_zero).value));
}

TEST(Decode, ScalarReadingOfMetadata) {
  EXPECT_EQ(value_as_f64(Value::of_real(ValueType::Half, 0.5)), 0.5);
  // Reads back the widened float, about 0.00999999978, so metadata authored as float does not
  // compare equal to the double 0.01.
  EXPECT_EQ(value_as_f64(Value::of_real(ValueType::Float, static_cast<float>(0.01))),
            static_cast<double>(static_cast<float>(0.01)));
  EXPECT_EQ(value_as_f64(Value::of_real(ValueType::Double, 0.01)), 0.01);
  // An int is not promoted here, and text that looks like a number is not parsed. A caller with a
  // default for unreadable metadata therefore uses that default in both cases.
  EXPECT_EQ(value_as_f64(Value::of_int(ValueType::Int, 1)), std::nullopt);
  EXPECT_EQ(value_as_f64(Value::of_text(ValueType::String, "0.01")), std::nullopt);
  EXPECT_TRUE(value_is_token(Value::of_text(ValueType::Token, "invisible")));
  // The type decides, not the text: the same word authored as a string is no token.
  EXPECT_FALSE(value_is_token(Value::of_text(ValueType::String, "invisible")));
  EXPECT_TRUE(accept_any_value(Value::of_int(ValueType::Int, 1)));
}

TEST(SceneErrorText, EachVariantHasItsPrefix) {
  EXPECT_EQ(SceneError::reader("x").display(), "USD reader: x");
  EXPECT_EQ(SceneError::invalid_request("x").display(), "invalid USD request: x");
  // The scene variant is the one that also puts its path into the prefix.
  EXPECT_EQ(SceneError::scene("/s.usda", "x").display(), "USD scene /s.usda: x");
  EXPECT_EQ(SceneError::invalid_data("x").display(), "invalid USD data: x");
}

// Every kind the stage reader reports, with its field names in their order.
TEST(CompositionText, EveryKindWithItsFields) {
  using K = CompositionErrorKind;
  // Fills the fields for all kinds at once and changes only the kind, so each expected text shows
  // which fields that kind prints and which it leaves out. Most texts differ from one another, so
  // a formatter that mixed up two fields would usually be caught.
  auto make = [](K kind) {
    CompositionError e;
    e.kind = kind;
    e.asset_path = "a.usda";
    e.arc = ArcKind::Reference;
    e.introduced_by = IntroducedBy::Reference;
    e.site_path = "/S";
    // The quotes inside the text have to come out escaped with a backslash, as the rows that print
    // a reason expect.
    e.reason = "bad \"x\"";
    e.target_layer = "t.usda";
    e.prim_path = "/P";
    e.layer_id = "l.usda";
    e.set = "shade";
    e.selection = "red";
    e.root_layer = "r.usda";
    e.seen_layer = "s.usda";
    // Two hops with different arcs show the separator between list entries and that each hop
    // prints its own arc.
    e.cycle = {{"r.usda", "/A", ArcKind::Reference}, {"r.usda", "/B", ArcKind::Inherit}};
    e.clip_set = "anim";
    e.expression = "`${X}`";
    e.context = "reference";
    e.source_layer = "src.usda";
    e.message = "m";
    e.site = "/Site";
    e.site_layer = "site.usda";
    e.target = "/T";
    e.reloc_source = "/R";
    e.reloc_layer = "rl.usda";
    e.composing = "/C";
    e.is_connection = true;
    e.property = "/C.p";
    e.layer = "layer.usda";
    e.defining_layer = "d.usda";
    e.defining_path = "/D.p";
    e.conflicting_layer = "c.usda";
    e.conflicting_path = "/C.p";
    // Set to the opposite of defining_is_attribute, which is left at its default and expected as
    // true, so swapping the two flags would change the text.
    e.conflicting_is_attribute = false;
    e.source_path = "/S1";
    e.target_path = "/T1";
    e.other_source_path = "/S2";
    e.other_target_path = "/T2";
    e.other_layer = "o.usda";
    e.sources = {"/S1", "/S2"};
    return e;
  };
  // Scene paths are printed inside a Path wrapper, while layers and asset paths are plain quoted
  // strings. Adjacent raw strings are joined by the compiler, so the space that ends one piece
  // belongs to the expected text and must stay when a row is wrapped differently.
  const std::pair<K, const char*> rows[] = {
      {K::ArcCycle,
       R"(ArcCycle([Hop { layer: "r.usda", path: Path { path: "/A" }, arc: Reference }, )"
       R"(Hop { layer: "r.usda", path: Path { path: "/B" }, arc: Inherit }]))"},
      {K::UnresolvedLayer,
       R"(UnresolvedLayer { asset_path: "a.usda", arc: Reference, introduced_by: Reference, )"
       R"(site_path: Path { path: "/S" } })"},
      {K::MalformedLayer,
       R"(MalformedLayer { asset_path: "a.usda", arc: Reference, introduced_by: Reference, )"
       R"(site_path: Path { path: "/S" }, reason: "bad \"x\"" })"},
      {K::InvalidPrimPath,
       R"(InvalidPrimPath { arc: Reference, prim_path: Path { path: "/P" }, site_path: Path { path: "/S" } })"},
      {K::InvalidVariantSelection,
       R"(InvalidVariantSelection { set: "shade", selection: "red", site_path: Path { path: "/S" } })"},
      {K::UnresolvedPrimPath,
       R"(UnresolvedPrimPath { arc: Reference, target_layer: "t.usda", prim_path: Path { path: "/P" }, )"
       R"(introduced_by: Reference, site_path: Path { path: "/S" } })"},
      {K::UnresolvedDefaultPrim,
       R"(UnresolvedDefaultPrim { layer_id: "l.usda", arc: Reference, site_path: Path { path: "/S" } })"},
      {K::UnresolvedSublayer,
       R"(UnresolvedSublayer { asset_path: "a.usda", introduced_by: Reference })"},
      {K::MalformedSublayer,
       R"(MalformedSublayer { asset_path: "a.usda", introduced_by: Reference, reason: "bad \"x\"" })"},
      {K::SublayerCycle, R"(SublayerCycle { root_layer: "r.usda", seen_layer: "s.usda" })"},
      {K::UnreadableClip,
       R"(UnreadableClip { asset_path: "a.usda", clip_set: "anim", prim_path: Path { path: "/P" }, )"
       R"(reason: "bad \"x\"" })"},
      {K::MutedAssetPath,
       R"(MutedAssetPath { asset_path: "a.usda", arc: Reference, introduced_by: Reference, )"
       R"(site_path: Path { path: "/S" } })"},
      {K::InvalidExpression,
       R"(InvalidExpression { expression: "`${X}`", context: "reference", source_layer: "src.usda", )"
       R"(site_path: Path { path: "/S" }, message: "m" })"},
      {K::ProhibitedRelocationSource,
       R"(ProhibitedRelocationSource { arc: Reference, site: Path { path: "/Site" }, site_layer: "site.usda", )"
       R"(target: Path { path: "/T" }, target_layer: "t.usda", reloc_source: Path { path: "/R" }, )"
       R"(reloc_layer: "rl.usda", composing: Path { path: "/C" } })"},
      {K::InvalidInstanceTargetPath,
       R"(InvalidInstanceTargetPath { is_connection: true, target: Path { path: "/T" }, )"
       R"(property: Path { path: "/C.p" }, layer: "layer.usda", composing: Path { path: "/C" } })"},
      {K::InconsistentPropertyType,
       R"(InconsistentPropertyType { property: Path { path: "/C.p" }, defining_layer: "d.usda", )"
       R"(defining_path: Path { path: "/D.p" }, defining_is_attribute: true, conflicting_layer: "c.usda", )"
       R"(conflicting_path: Path { path: "/C.p" }, conflicting_is_attribute: false, composing: Path { path: "/C" } })"},
      {K::OpinionAtRelocationSource,
       R"(OpinionAtRelocationSource { source_path: Path { path: "/S1" }, layer: "layer.usda", )"
       R"(composing: Path { path: "/C" } })"},
      {K::SameTargetRelocations,
       R"(SameTargetRelocations { target: Path { path: "/T" }, sources: [Path { path: "/S1" }, )"
       R"(Path { path: "/S2" }] })"},
      {K::ConflictingRelocation,
       R"(ConflictingRelocation { source_path: Path { path: "/S1" }, target_path: Path { path: "/T1" }, )"
       R"(layer: "layer.usda", other_source_path: Path { path: "/S2" }, other_target_path: Path { path: "/T2" }, )"
       R"(other_layer: "o.usda", reason: "bad \"x\"" })"},
      {K::InvalidRelocate,
       R"(InvalidRelocate { source_path: Path { path: "/S1" }, target_path: Path { path: "/T1" }, )"
       R"(layer: "layer.usda", reason: "bad \"x\"" })"},
  };
  // Each error is formatted as a list of one, so the brackets are added here and not repeated in
  // the rows.
  for (const auto& [kind, text] : rows) {
    EXPECT_EQ(format_composition_issues({make(kind)}), std::string("[") + text + "]");
  }
  // An empty list still gives its brackets and not an empty string.
  EXPECT_EQ(format_composition_issues({}), "[]");
}

TEST(CompositionText, IssuesOfARealStageInTheReadersOrder) {
  // Declared before the stage and so destroyed after it, which keeps the folder in place while the
  // stage is open.
  testing::SceneDir dir;
  const auto path = dir.scene("root.usda", R"(
def "A" (references = @missing_ref.usda@</X>) {}
)",
                              "subLayers = [@missing_sub.usda@]");
  // Neither the sublayer nor the referenced layer exists, yet the open succeeds: both problems are
  // collected as composition errors and do not stop the stage from loading.
  auto stage = Stage::open(path, {});
  ASSERT_TRUE(stage) << stage.error();
  // A reference obtained through the opened stage, which stays alive to the end of the test, so
  // the list remains usable below.
  const auto& errors = (*stage)->composition_errors();
  ASSERT_EQ(errors.size(), 2u);
  const auto text = composition_failure_message(errors);
  EXPECT_TRUE(text.starts_with("composition: [UnresolvedSublayer { asset_path: ")) << text;
  // The searched text spans the end of the first issue and the start of the second, so it pins
  // their order and the separator between them. It starts at the file name, which leaves open how
  // the path before it is written.
  EXPECT_NE(text.find("missing_sub.usda\", introduced_by: Sublayer }, UnresolvedLayer { "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("missing_ref.usda"), std::string::npos) << text;
  // The site is "/A", the prim that holds the reference, and not "/X", the prim it points to.
  EXPECT_TRUE(text.ends_with("site_path: Path { path: \"/A\" } }]")) << text;
}

}  // namespace
}  // namespace zelvik::usd::scene
