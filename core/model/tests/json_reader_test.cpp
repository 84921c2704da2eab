// Reading rules shared by every model record: both record forms, defaults, aliases, repeated
// keys, enum tagging, number types, whole-document rules and error positions.

#include <gtest/gtest.h>

#include "core/model/json.hpp"
#include "core/model/preset.hpp"
#include "core/model/tests/json_test_util.hpp"

namespace zelvik::core {
namespace {

// Keeps the position in the text, so the cases below fix line and column as well as the wording.
template <class T>
std::string error_of(std::string_view text) {
  return testing::json_error_of<T>(text);
}

// Enums that carry data are objects with one key naming the variant. They nest here: LensFace
// selects the element kind, Spherical the surface inside it.
constexpr const char* kSphere =
    R"({"LensFace":{"Spherical":{"curvature_radius_mm":50.0,"aperture_radius_mm":10.0}}})";

// The extra text goes in just before the closing brace, so it must be empty or begin with a comma.
std::string element_json(std::string extra) {
  return std::string(R"({"default_separation_mm":5.0,"kind":)") + kSphere +
         R"(,"material_after":"Air")" + extra + "}";
}

TEST(JsonReader, ElementDefaultsWhenOptionalFieldsAbsent) {
  auto e = read_json<Element>(element_json(""));
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->default_separation_mm, 5.0);
  EXPECT_EQ(e->offset_x_mm, 0.0);
  EXPECT_EQ(e->offset_y_mm, 0.0);
  EXPECT_FALSE(e->coating);
  EXPECT_FALSE(e->label);
  EXPECT_EQ(std::get<SphericalLens>(std::get<LensSurface>(e->kind)), (SphericalLens{50.0, 10.0}));
  EXPECT_TRUE(std::holds_alternative<Air>(e->material_after));
}

// The name becomes part of the generated test name, so it must be unique and hold only letters,
// digits and underscores.
struct ErrorCase {
  const char* name;
  std::string text;
  std::string error;
};

class ElementErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ElementErrors, FailsWithMessageAndPosition) {
  EXPECT_EQ(error_of<Element>(GetParam().text), GetParam().error);
}

// Columns count from 1 and point at the byte where reading stopped. A wrong string is reported at
// its closing quote, a missing field at the closing bracket or brace, and a duplicate at the colon
// after the second key: in the offset_x_mm case that key fills columns 18 to 30, so the error sits
// at 31. The short array reports the 3 elements it found against all 7 fields, although fewer than
// 7 can be enough. In the long array the comma after the seventh element, column 40, is already
// the error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElementErrors,
    ::testing::Values(
        ErrorCase{"short_array", "[1.0,0.0,0.0]",
                  "invalid length 3, expected struct Element with 7 elements at line 1 column 13"},
        ErrorCase{"missing_kind", R"({"default_separation_mm":1.0,"material_after":"Air"})",
                  "missing field `kind` at line 1 column 52"},
        ErrorCase{"first_missing_named", R"({})",
                  "missing field `default_separation_mm` at line 1 column 2"},
        ErrorCase{"duplicate", R"({"offset_x_mm":1,"offset_x_mm":2})",
                  "duplicate field `offset_x_mm` at line 1 column 31"},
        ErrorCase{"not_a_record", R"("x")",
                  "invalid type: string \"x\", expected struct Element at line 1 column 3"},
        ErrorCase{"string_not_number", R"({"default_separation_mm":"5"})",
                  "invalid type: string \"5\", expected f64 at line 1 column 28"},
        ErrorCase{"unit_for_newtype", R"({"default_separation_mm":1,"kind":"Iris"})",
                  "invalid type: unit variant, expected newtype variant at line 1 column 40"},
        ErrorCase{"unknown_variant", R"({"default_separation_mm":1,"material_after":"Glass"})",
                  "unknown variant `Glass`, expected one of `Air`, `Simple`, `RefractiveIndex`, "
                  "`Sellmeier` at line 1 column 51"},
        ErrorCase{"second_key_in_kind",
                  std::string(R"({"default_separation_mm":1,"kind":{"Iris":)") +
                      R"({"blade_count":5,"default_opening_radius_mm":2,"rotation":0},"x":1}})",
                  "expected `}` at line 1 column 103"},
        ErrorCase{"long_array", "[1,0,0,{\"Sensor\":[1,1]},\"Air\",null,null,7]",
                  "trailing characters at line 1 column 40"},
        ErrorCase{"multi_line_position", "{\n  \"default_separation_mm\": 1,\n  \"kind\": 3\n}",
                  "expected value at line 3 column 11"}),
    [](const auto& info) { return std::string(info.param.name); });

// Position alone names a field in the array form, so both offsets must be written out to reach the
// kind. Only the last two fields, coating and label, can be left off here, and they become absent.
TEST(JsonReader, ElementArrayFormTakesTrailingDefaults) {
  auto e = read_json<Element>(R"([2.5,0.5,-0.5,{"Sensor":[36,24]},"Air"])");
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->offset_x_mm, 0.5);
  EXPECT_EQ(e->offset_y_mm, -0.5);
  EXPECT_EQ(std::get<SensorElement>(e->kind), (SensorElement{36.0, 24.0}));
  EXPECT_FALSE(e->coating);
  EXPECT_FALSE(e->label);
}

TEST(JsonReader, AirAsBareStringOrNullObject) {
  for (const char* text : {R"("Air")", R"({"Air":null})"}) {
    auto m = read_json<Material>(text);
    ASSERT_TRUE(m) << text;
    EXPECT_TRUE(std::holds_alternative<Air>(*m));
  }
  // The name is known, but this variant needs a payload. The error is therefore about the bare
  // form and not about an unknown variant.
  EXPECT_EQ(error_of<Material>(R"("Simple")"),
            "invalid type: unit variant, expected newtype variant at line 1 column 8");
  // A variant without data takes null as its payload in the object form; the number 1 is refused
  // at its own column, 8.
  EXPECT_EQ(error_of<Material>(R"({"Air":1})"),
            "invalid type: integer `1`, expected unit variant at line 1 column 8");
  auto ri = read_json<Material>(R"({"RefractiveIndex":1.5})");
  ASSERT_TRUE(ri);
  EXPECT_EQ(std::get<RefractiveIndex>(*ri).value, 1.5);
}

TEST(JsonReader, BarrelAliasesAndDefaults) {
  // The three keys given are the ones without defaults in this record; the comparison below fixes
  // the value of every other field.
  auto b = read_json<BodyBarrel>(R"({"radius_mm":20,"forward_ext_mm":1,"backward_ext_mm":2})");
  ASSERT_TRUE(b);
  EXPECT_EQ(
      *b, (BodyBarrel{20.0, 0.0, 1.0, 2.0, std::nullopt, std::nullopt, 1.0, 0.1, 0.05, 1.0, 0.1}));

  // The key eta fills base_reflectance and k fills fresnel_strength.
  auto aliased = read_json<BodyBarrel>(
      R"({"radius_mm":20,"forward_ext_mm":1,"backward_ext_mm":2,"eta":0.3,"k":2.5})");
  ASSERT_TRUE(aliased);
  EXPECT_EQ(aliased->base_reflectance, 0.3);
  EXPECT_EQ(aliased->fresnel_strength, 2.5);

  // An alias and the full name address the same field, so using both is a duplicate. The message
  // gives the full name whichever spelling came second, as the two cases show with the alias first
  // and then last.
  EXPECT_EQ(error_of<BodyBarrel>(R"({"eta":0.3,"base_reflectance":0.2})"),
            "duplicate field `base_reflectance` at line 1 column 30");
  EXPECT_EQ(error_of<BodyBarrel>(R"({"fresnel_strength":0.3,"k":0.2})"),
            "duplicate field `fresnel_strength` at line 1 column 28");
}

TEST(JsonReader, BumpEmptyObjectAndNull) {
  // An empty object means the bump is present with its default values, while null below means
  // there is no bump. The two must not be merged into one case.
  auto b =
      read_json<BodyBarrel>(R"({"radius_mm":1,"forward_ext_mm":1,"backward_ext_mm":1,"bump":{}})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bump, (Bump{5.0, 10.0, 2, 0.001}));
  auto n = read_json<BodyBarrel>(
      R"({"radius_mm":1,"forward_ext_mm":1,"backward_ext_mm":1,"bump":null})");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->bump);
}

TEST(JsonReader, IrisDefaultsAndRequiredRotation) {
  auto i = read_json<Iris>(R"({"blade_count":6,"default_opening_radius_mm":4,"rotation":0})");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->roundness, 0.5);
  EXPECT_EQ(i->sharpness, 1.0);
  // Rotation has no default, unlike roundness and sharpness, so leaving it out is an error even
  // though it may well be 0.
  EXPECT_EQ(error_of<Iris>(R"({"blade_count":6,"default_opening_radius_mm":4})"),
            "missing field `rotation` at line 1 column 47");
}

TEST(JsonReader, UnsignedIntegerRules) {
  // Out-of-range integers are value errors, while other kinds of token are type errors. Notation
  // decides: 1e2 is a whole number but counts as floating point and is refused.
  const struct {
    const char* count;
    const char* error;
  } cases[] = {
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
      {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 18"},
      {"1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 18"},
      {"\"6\"", "invalid type: string \"6\", expected u32 at line 1 column 18"},
      {"null", "invalid type: null, expected u32 at line 1 column 19"},
  };
  for (const auto& c : cases) {
    // The count comes first in the text, so its value starts at column 16 in each case and the
    // error column is the value's last character: -1 ends at 17, 4294967296 at 25.
    const std::string text = std::string(R"({"blade_count":)") + c.count +
                             R"(,"default_opening_radius_mm":1,"rotation":0})";
    EXPECT_EQ(error_of<Iris>(text), c.error) << c.count;
  }
  // 4294967295 is the largest u32; the case one above it is refused in the table.
  auto max =
      read_json<Iris>(R"({"blade_count":4294967295,"default_opening_radius_mm":1,"rotation":0})");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->blade_count, 4294967295u);
}

TEST(JsonReader, UnknownKeysAreSkippedButMustBeWellFormed) {
  auto ok = read_json<LensSystem>(
      R"({"x":{"deep":[1,{"a":null},"s",true]},"elements":[],"label":"L","y":-0.5e3})");
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(ok->elements.empty());
  EXPECT_EQ(ok->label, "L");
  // Skipping a value still parses it. A doubled comma or a cut-off literal under an unknown key
  // fails the whole read, so skipping must not just search for the next key.
  EXPECT_FALSE(read_json<LensSystem>(R"({"x":[1,,2],"elements":[]})"));
  EXPECT_FALSE(read_json<LensSystem>(R"({"x":tru,"elements":[]})"));
}

TEST(JsonReader, WholeDocumentRules) {
  // Whitespace may surround the document, but any other text after it is an error at its first
  // character. The x after the 15-character object and one space is at column 17. An empty input
  // has no character to point at, hence column 0.
  EXPECT_TRUE(read_json<LensSystem>(" {\"elements\":[]} \n\t"));
  EXPECT_EQ(error_of<LensSystem>(R"({"elements":[]} x)"),
            "trailing characters at line 1 column 17");
  EXPECT_EQ(error_of<LensSystem>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(error_of<LensSystem>(R"({"elements":[)"),
            "EOF while parsing a list at line 1 column 13");
  // The error points at the brace in column 16 that follows the comma, since only then is it known
  // that no key comes next.
  EXPECT_EQ(error_of<LensSystem>(R"({"elements":[],})"), "trailing comma at line 1 column 16");
}

TEST(JsonReader, DeepNestingIsRefusedNotOverflowed) {
  // The brackets sit under an unknown key, so the depth limit has to hold while skipping too;
  // unlimited recursion could exhaust the stack here. They are also never closed, which is why the
  // message is checked: an ordinary end-of-input or syntax error would not prove the limit.
  std::string deep = R"({"x":)" + std::string(100000, '[') + "}";
  auto r = read_json<LensSystem>(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonReader, StringEscapesAndUtf8) {
  auto ls = read_json<LensSystem>(R"({"elements":[],"label":"a\n\t\"\\\/\u00e9\ud83d\ude00 Ω"})");
  ASSERT_TRUE(ls) << ls.error().to_string();
  // The escaped surrogate pair must join into one code point: 0xD83D and 0xDE00 give U+1F600,
  // written as the four bytes F0 9F 98 80. The Ω stands unescaped in the input and passes through
  // as CE A9.
  EXPECT_EQ(*ls->label, "a\n\t\"\\/\xc3\xa9\xf0\x9f\x98\x80 \xce\xa9");
  // C0 AF would decode to 0x2F, a slash, which has a one-byte form, so UTF-8 forbids the two-byte
  // one.
  EXPECT_FALSE(read_json<LensSystem>("{\"elements\":[],\"label\":\"\xc0\xaf\"}"));      // overlong
  // ED A0 80 would decode to U+D800, half of a surrogate pair, which is not a character on its
  // own.
  EXPECT_FALSE(read_json<LensSystem>("{\"elements\":[],\"label\":\"\xed\xa0\x80\"}"));  // surrogate
  EXPECT_FALSE(read_json<LensSystem>("{\"elements\":[],\"label\":\"a\nb\"}"));  // raw control
  EXPECT_FALSE(read_json<LensSystem>(R"({"elements":[],"label":"\ud83d"})"));   // lone surrogate
}

TEST(JsonReader, EnumNamesAreCaseSensitive) {
  EXPECT_EQ(error_of<GhostKind>(R"("lens")"),
            "unknown variant `lens`, expected one of `Lens`, `LensBody` at line 1 column 6");
  EXPECT_EQ(error_of<GhostVisibilityFilter>(R"("none")"),
            "unknown variant `none`, expected one of `None`, `DirectLightOnly`, "
            "`IsolateSelected` at line 1 column 6");
  // An enum without data also accepts the object form with a null payload, just as Air does.
  auto f = read_json<GhostVisibilityFilter>(R"({"IsolateSelected":null})");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, GhostVisibilityFilter::IsolateSelected);
}

}  // namespace
}  // namespace zelvik::core
