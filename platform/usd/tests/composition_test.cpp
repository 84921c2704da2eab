// Strength order of composition arcs, and the composition errors with their texts.

#include "platform/usd/tests/test_support.hpp"

namespace zelvik::usd {
namespace {

using testing::TempDir;

// Which arcs author "x" on /P: local 1, inherit 2, variant 3, reference 4, payload 5,
// specialize 6; a weaker sublayer's local opinion 7.
struct StrengthCase {
  bool local, inherit, variant, reference, payload, specialize, sublayer;
  double winner;
};

class StrengthOrder : public ::testing::TestWithParam<StrengthCase> {};

TEST_P(StrengthOrder, StrongestArcWins) {
  const auto& c = GetParam();
  TempDir dir;
  auto x = [](bool on, int v) { return on ? "double x = " + std::to_string(v) + "\n" : std::string(); };
  dir.write("ref.usda", "#usda 1.0\ndef \"R\" {\n" + x(c.reference, 4) + "}\n");
  dir.write("pay.usda", "#usda 1.0\ndef \"Q\" {\n" + x(c.payload, 5) + "}\n");
  dir.write("sub.usda", "#usda 1.0\nover \"P\" {\n" + x(c.sublayer, 7) + "}\n");
  const std::string root = "#usda 1.0\n(\n subLayers = [@./sub.usda@]\n)\n"
                           "class \"Base\" {\n" + x(c.inherit, 2) + "}\n"
                           "class \"Spec\" {\n" + x(c.specialize, 6) + "}\n"
                           "def \"P\" (\n inherits = </Base>\n specializes = </Spec>\n"
                           " variants = { string v = \"on\" }\n prepend variantSets = \"v\"\n"
                           " references = @./ref.usda@</R>\n payload = @./pay.usda@</Q>\n)\n{\n" +
                           x(c.local, 1) + " variantSet \"v\" = {\n \"on\" {\n" + x(c.variant, 3) +
                           " }\n }\n}\n";
  auto stage = testing::open_ok(dir.write("root.usda", root));
  ASSERT_TRUE(stage);
  EXPECT_TRUE(stage->composition_errors().empty());
  EXPECT_EQ(testing::scalar(*stage, "/P", "x"), c.winner);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrengthOrder,
    ::testing::Values(StrengthCase{true, true, true, true, true, true, true, 1},
                      StrengthCase{false, true, true, true, true, true, false, 2},
                      StrengthCase{false, false, true, true, true, true, false, 3},
                      StrengthCase{false, false, false, true, true, true, false, 4},
                      StrengthCase{false, false, false, false, true, true, false, 5},
                      StrengthCase{false, false, false, false, false, true, false, 6},
                      StrengthCase{false, true, true, true, true, true, true, 7},   // sublayer is local
                      StrengthCase{false, false, true, false, false, false, true, 7}));

TEST(Composition, ChildrenComeThroughArcsWithTranslatedTargets) {
  TempDir dir;
  dir.write("asset.usda", R"(#usda 1.0
(
    defaultPrim = "Asset"
)
def Xform "Asset"
{
    def Mesh "Geo" { rel material:binding = </Asset/Looks/M> }
    def Scope "Looks" { def Material "M" {} }
}
)");
  auto stage = testing::open_ok(dir.write("root.usda", R"(#usda 1.0
def Xform "World"
{
    def "A" ( prepend references = @./asset.usda@ ) {}
    def "B" ( prepend references = </World/A> ) {}
    def "Hidden" ( active = false ) { def "Inner" {} }
    over "OverOnly" {}
}
)"));
  ASSERT_TRUE(stage);
  EXPECT_TRUE(stage->composition_errors().empty());
  const Prim* world = stage->prim("/World");
  ASSERT_TRUE(world);
  EXPECT_EQ(world->children, (std::vector<std::string>{"A", "B"}));
  const Prim* geo = stage->prim("/World/A/Geo");
  ASSERT_TRUE(geo);
  EXPECT_EQ(geo->type_name, "Mesh");
  EXPECT_EQ(stage->relationship_targets(*geo, "material:binding"),
            (std::vector<std::string>{"/World/A/Looks/M"}));
  const Prim* geo_b = stage->prim("/World/B/Geo");
  ASSERT_TRUE(geo_b);
  EXPECT_EQ(stage->relationship_targets(*geo_b, "material:binding"),
            (std::vector<std::string>{"/World/B/Looks/M"}));
  ASSERT_TRUE(stage->prim("/World/Hidden"));
  EXPECT_FALSE(stage->prim("/World/Hidden")->active);
  EXPECT_FALSE(stage->prim("/World/Hidden/Inner"));
}

TEST(Composition, PopulationMaskLimitsThePrims) {
  TempDir dir;
  const auto path = dir.write("root.usda", "#usda 1.0\ndef \"A\" { def \"B\" {} }\ndef \"C\" {}\n");
  StageOptions options;
  options.population_mask = {"/A/B"};
  auto stage = testing::open_ok(path, options);
  ASSERT_TRUE(stage);
  EXPECT_TRUE(stage->prim("/A/B"));
  EXPECT_FALSE(stage->prim("/C"));
}

TEST(Composition, SearchDirectoriesResolveBareAssetPaths) {
  TempDir dir;
  dir.write("lib/asset.usda", "#usda 1.0\n(\n defaultPrim = \"X\"\n)\ndef \"X\" { double v = 3 }\n");
  const auto root = dir.write("scene/root.usda", "#usda 1.0\ndef \"A\" ( references = @asset.usda@ ) {}\n");
  StageOptions options;
  options.search_paths = {dir.path("nowhere"), dir.path("lib")};
  auto stage = testing::open_ok(root, options);
  ASSERT_TRUE(stage);
  EXPECT_TRUE(stage->composition_errors().empty());
  EXPECT_EQ(testing::scalar(*stage, "/A", "v"), 3.0);
  auto without = testing::open_ok(root);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->composition_errors().size(), 1u);
}

struct ErrorCase {
  const char* name;
  const char* root;  // "{dir}" stands for the scene folder
  std::vector<std::string> texts;
};

class CompositionErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CompositionErrors, AreReportedWithTheirFields) {
  const auto& c = GetParam();
  TempDir dir;
  dir.write("nodefault.usda", "#usda 1.0\ndef \"N\" {}\n");
  dir.write("broken.usda", "#usda 1.0\ndef \"N\" {\n");
  dir.write("cycle_a.usda", "#usda 1.0\n(\n subLayers = [@./cycle_b.usda@]\n)\n");
  dir.write("cycle_b.usda", "#usda 1.0\n(\n subLayers = [@./cycle_a.usda@]\n)\n");
  std::string root = c.root;
  auto stage = testing::open_ok(dir.write("root.usda", root));
  ASSERT_TRUE(stage);
  std::vector<std::string> texts;
  for (const auto& e : stage->composition_errors()) {
    std::string t = format_composition_error(e);
    // Layer identities are absolute; show them relative to the scene folder.
    for (auto pos = t.find(dir.path("")); pos != std::string::npos; pos = t.find(dir.path("")))
      t.replace(pos, dir.path("").size(), "{dir}/");
    texts.push_back(t);
  }
  EXPECT_EQ(texts, c.texts);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CompositionErrors,
    ::testing::Values(
        ErrorCase{"missing sublayer", "#usda 1.0\n(\n subLayers = [@./missing.usda@]\n)\n",
                  {"UnresolvedSublayer { asset_path: \"./missing.usda\", introduced_by: Sublayer }"}},
        ErrorCase{"malformed sublayer", "#usda 1.0\n(\n subLayers = [@./broken.usda@]\n)\n",
                  {"MalformedSublayer { asset_path: \"./broken.usda\", introduced_by: Sublayer, "
                   "reason: \"line 3: unexpected end of file\" }"}},
        ErrorCase{"sublayer cycle", "#usda 1.0\n(\n subLayers = [@./cycle_a.usda@]\n)\n",
                  {"SublayerCycle { root_layer: \"{dir}/root.usda\", seen_layer: \"{dir}/cycle_a.usda\" }"}},
        ErrorCase{"missing reference", "#usda 1.0\ndef \"A\" ( references = @./gone.usda@ ) {}\n",
                  {"UnresolvedLayer { asset_path: \"./gone.usda\", arc: Reference, introduced_by: Reference, "
                   "site_path: Path { path: \"/A\" } }"}},
        ErrorCase{"missing payload", "#usda 1.0\ndef \"A\" ( payload = @./gone.usda@ ) {}\n",
                  {"UnresolvedLayer { asset_path: \"./gone.usda\", arc: Payload, introduced_by: Payload, "
                   "site_path: Path { path: \"/A\" } }"}},
        ErrorCase{"malformed reference", "#usda 1.0\ndef \"A\" ( references = @./broken.usda@ ) {}\n",
                  {"MalformedLayer { asset_path: \"./broken.usda\", arc: Reference, introduced_by: Reference, "
                   "site_path: Path { path: \"/A\" }, reason: \"line 3: unexpected end of file\" }"}},
        ErrorCase{"no default prim", "#usda 1.0\ndef \"A\" ( references = @./nodefault.usda@ ) {}\n",
                  {"UnresolvedDefaultPrim { layer_id: \"{dir}/nodefault.usda\", arc: Reference, "
                   "site_path: Path { path: \"/A\" } }"}},
        ErrorCase{"missing target prim", "#usda 1.0\ndef \"A\" ( references = @./nodefault.usda@</Z> ) {}\n",
                  {"UnresolvedPrimPath { arc: Reference, target_layer: \"{dir}/nodefault.usda\", "
                   "prim_path: Path { path: \"/Z\" }, introduced_by: Reference, site_path: Path { path: \"/A\" } }"}},
        ErrorCase{"two issues in order",
                  "#usda 1.0\n(\n subLayers = [@./missing.usda@]\n)\ndef \"A\" ( references = @./gone.usda@ ) {}\n",
                  {"UnresolvedSublayer { asset_path: \"./missing.usda\", introduced_by: Sublayer }",
                   "UnresolvedLayer { asset_path: \"./gone.usda\", arc: Reference, introduced_by: Reference, "
                   "site_path: Path { path: \"/A\" } }"}},
        ErrorCase{"reference cycle", "#usda 1.0\ndef \"A\" { def \"B\" ( references = </A> ) {} }\n",
                  {"ArcCycle([Hop { layer: \"{dir}/root.usda\", path: Path { path: \"/A/B\" }, arc: Root }, "
                   "Hop { layer: \"{dir}/root.usda\", path: Path { path: \"/A\" }, arc: Reference }])"}},
        ErrorCase{"invalid variant selection",
                  "#usda 1.0\ndef \"A\" ( variants = { string v = \"a b\" } prepend variantSets = \"v\" ) {}\n",
                  {"InvalidVariantSelection { set: \"v\", selection: \"a b\", site_path: Path { path: \"/A\" } }"}},
        ErrorCase{"clean", "#usda 1.0\ndef \"A\" {}\n", {}}),
    [](const auto& info) {
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

TEST(CompositionErrors, QuotesAndEscapesTexts) {
  CompositionError e;
  e.kind = CompositionErrorKind::MalformedSublayer;
  e.asset_path = "a\"b\\c";
  e.introduced_by = IntroducedBy::Sublayer;
  e.reason = "line\nbreak";
  EXPECT_EQ(format_composition_error(e),
            "MalformedSublayer { asset_path: \"a\\\"b\\\\c\", introduced_by: Sublayer, reason: \"line\\nbreak\" }");
}

TEST(Composition, OpenFailsOnlyWhenTheRootLayerFails) {
  TempDir dir;
  EXPECT_FALSE(Stage::open(dir.path("absent.usda"), {}));
  auto bad = Stage::open(dir.write("bad.usda", "#usda 1.0\ndef \"A\" {\n"), {});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("unexpected end of file"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace zelvik::usd
