// Strength order of composition arcs, and the composition errors with their texts.

#include "platform/usd/tests/test_support.hpp"

namespace zelvik::usd {
namespace {

using testing::TempDir;

// Which arcs author "x" on /P: local 1, inherit 2, variant 3, reference 4, payload 5,
// specialize 6; a weaker sublayer's local opinion 7.
struct StrengthCase {
  // Each flag decides only whether that site writes a value for "x". The arcs themselves are
  // authored on /P in each row, so a false flag means an arc that resolves but has no opinion.
  bool local, inherit, variant, reference, payload, specialize, sublayer;
  // The number written by the site expected to win, for example 4 when the reference is the
  // strongest site that still has an opinion. It is a double because the attribute is declared as
  // one.
  double winner;
};

// The fixture holds no state. It exists so that the test body below can run once for each row of
// the table.
class StrengthOrder : public ::testing::TestWithParam<StrengthCase> {};

// One /P carries all the arcs at once, and a row only switches opinions on or off. The resolved
// number therefore names the site that won, which is why the seven numbers must stay distinct.
// Adding an arc kind means a new flag, a new number, a new site in the root text and a row in
// which it wins.
TEST_P(StrengthOrder, StrongestArcWins) {
  const auto& c = GetParam();
  TempDir dir;
  // Gives one attribute line, such as "double x = 4" for (true, 4), or an empty string. The empty
  // string leaves the prim in place with no opinion, so the arc that targets it still finds its
  // prim.
  auto x = [](bool on, int v) {
    return on ? "double x = " + std::to_string(v) + "\n" : std::string();
  };
  // Neither this layer nor pay.usda names a default prim, so the root has to spell out the target
  // prims </R> and </Q>. Dropping either path there would turn the row into an unresolved default
  // prim error.
  dir.write("ref.usda", "#usda 1.0\ndef \"R\" {\n" + x(c.reference, 4) + "}\n");
  dir.write("pay.usda", "#usda 1.0\ndef \"Q\" {\n" + x(c.payload, 5) + "}\n");
  // The sublayer authors the same path, /P, as the root layer does. Its opinion reaches the prim
  // through the layer stack and not through an arc, so it counts as local although it is weaker
  // than the root layer's own.
  dir.write("sub.usda", "#usda 1.0\nover \"P\" {\n" + x(c.sublayer, 7) + "}\n");
  // The root layer defines both class prims, hangs each arc on /P and selects variant "on" of set
  // "v". The selection matters: without it the opinion 3 inside the variant would take no part.
  // The string is assembled from adjacent literals joined by calls to x, so each call must land
  // between the braces of the prim it belongs to.
  const std::string root =
      "#usda 1.0\n(\n subLayers = [@./sub.usda@]\n)\n"
      "class \"Base\" {\n" +
      x(c.inherit, 2) +
      "}\n"
      "class \"Spec\" {\n" +
      x(c.specialize, 6) +
      "}\n"
      "def \"P\" (\n inherits = </Base>\n specializes = </Spec>\n"
      " variants = { string v = \"on\" }\n prepend variantSets = \"v\"\n"
      " references = @./ref.usda@</R>\n payload = @./pay.usda@</Q>\n)\n{\n" +
      x(c.local, 1) + " variantSet \"v\" = {\n \"on\" {\n" + x(c.variant, 3) + " }\n }\n}\n";
  auto stage = testing::open_ok(dir.write("root.usda", root));
  // The stage is dereferenced right after this, so a failed open has to end the test here.
  ASSERT_TRUE(stage);
  // A broken arc would only drop its opinion and could let a weaker number win for the wrong
  // reason. Requiring an empty error list shows that all targets were found before the value is
  // judged.
  EXPECT_TRUE(stage->composition_errors().empty());
  // Reads the attribute through full value resolution on the stage, so the check covers the order
  // of opinions as a reader of the stage sees it.
  EXPECT_EQ(testing::scalar(*stage, "/P", "x"), c.winner);
}

// The first six rows peel off the strongest remaining opinion one at a time: with local off the
// inherit gives 2, with that off too the variant gives 3, down to the specialize alone giving 6.
// The sublayer is off in rows two to six, since it would win each of them. The last two rows turn
// it on without the root's local opinion: 7 beats the inherit's 2, and in the last row the
// variant's 3, because the whole layer stack is stronger than either arc.
INSTANTIATE_TEST_SUITE_P(
    Table, StrengthOrder,
    ::testing::Values(StrengthCase{true, true, true, true, true, true, true, 1},
                      StrengthCase{false, true, true, true, true, true, false, 2},
                      StrengthCase{false, false, true, true, true, true, false, 3},
                      StrengthCase{false, false, false, true, true, true, false, 4},
                      StrengthCase{false, false, false, false, true, true, false, 5},
                      StrengthCase{false, false, false, false, false, true, false, 6},
                      StrengthCase{false, true, true, true, true, true, true,
                                   7},  // sublayer is local
                      StrengthCase{false, false, true, false, false, false, true, 7}));

// Follows a prim hierarchy through one reference and then through a second one stacked on it. The
// same target path authored in the asset has to come out differently under each prim that brings
// the asset in.
TEST(Composition, ChildrenComeThroughArcsWithTranslatedTargets) {
  TempDir dir;
  // The binding is authored in the asset's own namespace, as </Asset/Looks/M>. No prim of that
  // path exists on the final stage, so returning the authored text untranslated would give a
  // dangling target.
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
  // /World/B references /World/A, which is itself filled by a reference, so its content arrives
  // over two arcs. "Hidden" is inactive and "OverOnly" has no defining specifier; they are there
  // to be filtered out of the child list.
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
  // The comparison is on the whole vector, so it fixes the order of the children as well as the
  // absence of the inactive prim and the one that is only an over.
  EXPECT_EQ(world->children, (std::vector<std::string>{"A", "B"}));
  const Prim* geo = stage->prim("/World/A/Geo");
  ASSERT_TRUE(geo);
  // The type is authored only in the asset, so finding "Mesh" here shows that prim metadata
  // crosses the reference together with the hierarchy.
  EXPECT_EQ(geo->type_name, "Mesh");
  // One mapping applies: /Asset moves to /World/A, so /Asset/Looks/M becomes /World/A/Looks/M.
  EXPECT_EQ(stage->relationship_targets(*geo, "material:binding"),
            (std::vector<std::string>{"/World/A/Looks/M"}));
  const Prim* geo_b = stage->prim("/World/B/Geo");
  ASSERT_TRUE(geo_b);
  // Two mappings apply in turn: /Asset/Looks/M becomes /World/A/Looks/M, and that becomes
  // /World/B/Looks/M. Stopping after the first would leave B's geometry bound to A's material.
  EXPECT_EQ(stage->relationship_targets(*geo_b, "material:binding"),
            (std::vector<std::string>{"/World/B/Looks/M"}));
  // An inactive prim is still composed and can be looked up, so that its active flag can be read.
  // Composition does not go below it, which is why "Inner" has no entry and the lookup gives a
  // null pointer.
  ASSERT_TRUE(stage->prim("/World/Hidden"));
  EXPECT_FALSE(stage->prim("/World/Hidden")->active);
  EXPECT_FALSE(stage->prim("/World/Hidden/Inner"));
}

// The mask names a nested prim, so composition has to reach /A/B through its parent while leaving
// the sibling root prim /C out, although the layer defines it.
TEST(Composition, PopulationMaskLimitsThePrims) {
  TempDir dir;
  const auto path = dir.write("root.usda", "#usda 1.0\ndef \"A\" { def \"B\" {} }\ndef \"C\" {}\n");
  StageOptions options;
  // Assigning replaces the default mask of "/", which covers the whole stage. Appending to the
  // default would keep /C in and defeat the test.
  options.population_mask = {"/A/B"};
  auto stage = testing::open_ok(path, options);
  ASSERT_TRUE(stage);
  EXPECT_TRUE(stage->prim("/A/B"));
  EXPECT_FALSE(stage->prim("/C"));
}

// Opens the same root layer twice, with and without search directories, so that the only
// difference between success and failure is the resolver's search list.
TEST(Composition, SearchDirectoriesResolveBareAssetPaths) {
  TempDir dir;
  // The asset sits in a folder beside the scene folder and not in it, so looking next to the
  // referencing layer cannot find it.
  dir.write("lib/asset.usda",
            "#usda 1.0\n(\n defaultPrim = \"X\"\n)\ndef \"X\" { double v = 3 }\n");
  // The path has no leading "./". That bare form is what sends the resolver to the search
  // directories; a path starting with "./" is anchored to the layer that authors it.
  const auto root =
      dir.write("scene/root.usda", "#usda 1.0\ndef \"A\" ( references = @asset.usda@ ) {}\n");
  StageOptions options;
  // The first directory is never created. The search has to pass over it and go on to the second,
  // so a missing entry in the list must not end the lookup.
  options.search_paths = {dir.path("nowhere"), dir.path("lib")};
  auto stage = testing::open_ok(root, options);
  ASSERT_TRUE(stage);
  EXPECT_TRUE(stage->composition_errors().empty());
  EXPECT_EQ(testing::scalar(*stage, "/A", "v"), 3.0);
  auto without = testing::open_ok(root);
  ASSERT_TRUE(without);
  // An unresolved reference is recorded as one composition error, and the stage still opens. That
  // is why this second open can use the same helper as the first.
  EXPECT_EQ(without->composition_errors().size(), 1u);
}

struct ErrorCase {
  // Also becomes the test's name once spaces are turned into underscores, so it must hold only
  // letters, digits and spaces and be unique within its table.
  const char* name;
  const char* root;  // "{dir}" stands for the scene folder
  // Expected error texts in the order in which composition reports them. An empty list means that
  // the scene must compose without any error.
  std::vector<std::string> texts;
};

// Shared by two tables, one for ordinary faults and one for constructs that the reader reports but
// does not compose. Both run the same test body.
class CompositionErrors : public ::testing::TestWithParam<ErrorCase> {};

// Writes one fixed set of helper layers for each row, and the row's root layer picks those it
// needs by name. Changing a helper therefore affects all the rows that mention it, including the
// line numbers and paths in their expected texts.
TEST_P(CompositionErrors, AreReportedWithTheirFields) {
  const auto& c = GetParam();
  TempDir dir;
  // Valid, but with no default prim. A reference without a target path fails on it, and a
  // reference to </Z> opens the layer and then finds no such prim.
  dir.write("nodefault.usda", "#usda 1.0\ndef \"N\" {}\n");
  dir.write("broken.usda", "#usda 1.0\ndef \"N\" {\n");
  dir.write("asset.usda",
            "#usda 1.0\n(\n defaultPrim = \"Asset\"\n)\n"
            "def \"Asset\" {\n def \"Geo\" {}\n def \"Other\" {}\n}\n");
  // A well-formed layer, so that rows naming it as a clip get past resolving and parsing and reach
  // the message that clips are not composed.
  dir.write("clip.usda", "#usda 1.0\ndef \"C\" {\n double x.timeSamples = { 0: 1 }\n}\n");
  // This layer and the next two are meant as sublayers below a root that authors the same property
  // of /P. They disagree with it in kind (relationship), in value type (float against double), and
  // in role only (float3 against color3f); the last is not an error.
  dir.write("weak_rel.usda", "#usda 1.0\ndef \"P\" {\n rel x\n}\n");
  dir.write("weak_float.usda", "#usda 1.0\ndef \"P\" {\n float x = 2\n}\n");
  dir.write("weak_float3.usda", "#usda 1.0\ndef \"P\" {\n float3 c = (0, 0, 0)\n}\n");
  // The two layers include each other. From the root the walk goes to cycle_a, then cycle_b, then
  // cycle_a again, so cycle_a is the layer reported as already seen.
  dir.write("cycle_a.usda", "#usda 1.0\n(\n subLayers = [@./cycle_b.usda@]\n)\n");
  dir.write("cycle_b.usda", "#usda 1.0\n(\n subLayers = [@./cycle_a.usda@]\n)\n");
  std::string root = c.root;
  auto stage = testing::open_ok(dir.write("root.usda", root));
  // Faults below the root layer are collected on the stage and do not make the open fail, so each
  // row must yield a stage even when its sublayer or reference is broken.
  ASSERT_TRUE(stage);
  std::vector<std::string> texts;
  for (const auto& e : stage->composition_errors()) {
    // One text can hold several layer identities, as a reference cycle does with one per hop, so
    // the replacement below repeats until none is left. It comes to an end because the text put in
    // does not contain the folder's path.
    std::string t = format_composition_error(e);
    // Layer identities are absolute; show them relative to the scene folder.
    for (auto pos = t.find(dir.path("")); pos != std::string::npos; pos = t.find(dir.path("")))
      t.replace(pos, dir.path("").size(), "{dir}/");
    texts.push_back(t);
  }
  // Compares the whole list at once, so an extra error, a missing one or a changed order fails the
  // row just as a wrong text does.
  EXPECT_EQ(texts, c.texts);
}

// Rows differ in where loading stops: the file is missing, it does not parse, or it opens but
// lacks the target prim. The "two issues" row fixes that sublayer faults come before those of prim
// arcs. In the cycle row /A/B references its own ancestor /A, which holds B again and would nest
// without end; the hops run from the prim being composed to the site that closes the loop. The
// final row guards against errors reported for a plain scene.
INSTANTIATE_TEST_SUITE_P(
    Table, CompositionErrors,
    ::testing::Values(
        ErrorCase{
            "missing sublayer",
            "#usda 1.0\n(\n subLayers = [@./missing.usda@]\n)\n",
            {"UnresolvedSublayer { asset_path: \"./missing.usda\", introduced_by: Sublayer }"}},
        ErrorCase{"malformed sublayer",
                  "#usda 1.0\n(\n subLayers = [@./broken.usda@]\n)\n",
                  {"MalformedSublayer { asset_path: \"./broken.usda\", introduced_by: Sublayer, "
                   "reason: \"line 3: unexpected end of file\" }"}},
        ErrorCase{"sublayer cycle",
                  "#usda 1.0\n(\n subLayers = [@./cycle_a.usda@]\n)\n",
                  {"SublayerCycle { root_layer: \"{dir}/root.usda\", seen_layer: "
                   "\"{dir}/cycle_a.usda\" }"}},
        ErrorCase{"missing reference",
                  "#usda 1.0\ndef \"A\" ( references = @./gone.usda@ ) {}\n",
                  {"UnresolvedLayer { asset_path: \"./gone.usda\", arc: Reference, introduced_by: "
                   "Reference, "
                   "site_path: Path { path: \"/A\" } }"}},
        ErrorCase{
            "missing payload",
            "#usda 1.0\ndef \"A\" ( payload = @./gone.usda@ ) {}\n",
            {"UnresolvedLayer { asset_path: \"./gone.usda\", arc: Payload, introduced_by: Payload, "
             "site_path: Path { path: \"/A\" } }"}},
        ErrorCase{
            "malformed reference",
            "#usda 1.0\ndef \"A\" ( references = @./broken.usda@ ) {}\n",
            {"MalformedLayer { asset_path: \"./broken.usda\", arc: Reference, introduced_by: "
             "Reference, "
             "site_path: Path { path: \"/A\" }, reason: \"line 3: unexpected end of file\" }"}},
        ErrorCase{"no default prim",
                  "#usda 1.0\ndef \"A\" ( references = @./nodefault.usda@ ) {}\n",
                  {"UnresolvedDefaultPrim { layer_id: \"{dir}/nodefault.usda\", arc: Reference, "
                   "site_path: Path { path: \"/A\" } }"}},
        ErrorCase{"missing target prim",
                  "#usda 1.0\ndef \"A\" ( references = @./nodefault.usda@</Z> ) {}\n",
                  {"UnresolvedPrimPath { arc: Reference, target_layer: \"{dir}/nodefault.usda\", "
                   "prim_path: Path { path: \"/Z\" }, introduced_by: Reference, site_path: Path { "
                   "path: \"/A\" } }"}},
        ErrorCase{"two issues in order",
                  "#usda 1.0\n(\n subLayers = [@./missing.usda@]\n)\ndef \"A\" ( references = "
                  "@./gone.usda@ ) {}\n",
                  {"UnresolvedSublayer { asset_path: \"./missing.usda\", introduced_by: Sublayer }",
                   "UnresolvedLayer { asset_path: \"./gone.usda\", arc: Reference, introduced_by: "
                   "Reference, "
                   "site_path: Path { path: \"/A\" } }"}},
        ErrorCase{
            "reference cycle",
            "#usda 1.0\ndef \"A\" { def \"B\" ( references = </A> ) {} }\n",
            {"ArcCycle([Hop { layer: \"{dir}/root.usda\", path: Path { path: \"/A/B\" }, arc: Root "
             "}, "
             "Hop { layer: \"{dir}/root.usda\", path: Path { path: \"/A\" }, arc: Reference }])"}},
        ErrorCase{"invalid variant selection",
                  "#usda 1.0\ndef \"A\" ( variants = { string v = \"a b\" } prepend variantSets = "
                  "\"v\" ) {}\n",
                  {"InvalidVariantSelection { set: \"v\", selection: \"a b\", site_path: Path { "
                   "path: \"/A\" } }"}},
        ErrorCase{"clean", "#usda 1.0\ndef \"A\" {}\n", {}}),
    [](const auto& info) {
      // GoogleTest accepts only ASCII letters, digits and underscores in a parameter's name, so
      // the readable row name is copied and its spaces replaced. "no default prim" becomes
      // "no_default_prim".
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// Constructs the reader does not compose (relocates, value clips, expressions) are reported,
// never dropped in silence, and so are the faults they can carry.
INSTANTIATE_TEST_SUITE_P(
    Unsupported, CompositionErrors,
    ::testing::Values(
        ErrorCase{
            "relocate is not composed",
            "#usda 1.0\n(\n relocates = { </A/Geo>: </A/Moved> }\n)\n"
            "def \"A\" ( references = @./asset.usda@ ) {}\n",
            {"InvalidRelocate { source_path: Path { path: \"/A/Geo\" }, target_path: Path { path: "
             "\"/A/Moved\" }, layer: \"{dir}/root.usda\", reason: \"relocates are not composed by "
             "this reader\" }"}},
        ErrorCase{
            "prim relocate is anchored at its prim",
            "#usda 1.0\ndef \"A\" ( references = @./asset.usda@\n relocates = { <Geo>: "
            "<../A/Moved> } ) {}\n",
            {"InvalidRelocate { source_path: Path { path: \"/A/Geo\" }, target_path: Path { path: "
             "\"/A/Moved\" }, layer: \"{dir}/root.usda\", reason: \"relocates are not composed by "
             "this reader\" }"}},
        ErrorCase{"relocate of a root prim",
                  "#usda 1.0\n(\n relocates = { </A>: </B/A> }\n)\ndef \"A\" {}\n",
                  {"InvalidRelocate { source_path: Path { path: \"/A\" }, target_path: Path { "
                   "path: \"/B/A\" }, "
                   "layer: \"{dir}/root.usda\", reason: \"a root prim cannot be relocated\" }"}},
        ErrorCase{
            "relocate under itself",
            "#usda 1.0\n(\n relocates = { </A/Geo>: </A/Geo/Deeper> }\n)\n",
            {"InvalidRelocate { source_path: Path { path: \"/A/Geo\" }, target_path: Path { path: "
             "\"/A/Geo/Deeper\" }, layer: \"{dir}/root.usda\", reason: \"a prim cannot be "
             "relocated under itself\" }"}},
        ErrorCase{"relocate of a property",
                  "#usda 1.0\n(\n relocates = { </A/Geo.x>: </A/y> }\n)\n",
                  {"InvalidRelocate { source_path: Path { path: \"/A/Geo.x\" }, target_path: Path "
                   "{ path: "
                   "\"/A/y\" }, layer: \"{dir}/root.usda\", reason: \"the source is not a prim "
                   "path\" }"}},
        ErrorCase{"two relocates to one target",
                  "#usda 1.0\n(\n relocates = { </A/Geo>: </A/M>, </A/Other>: </A/M> }\n)\n",
                  {"SameTargetRelocations { target: Path { path: \"/A/M\" }, sources: [Path { "
                   "path: \"/A/Geo\" }, "
                   "Path { path: \"/A/Other\" }] }"}},
        ErrorCase{
            "relocate into a relocated prim",
            "#usda 1.0\n(\n relocates = { </A/Geo>: </A/Other/Geo>, </A/Other>: </A/Moved> }\n)\n",
            {"ConflictingRelocation { source_path: Path { path: \"/A/Geo\" }, target_path: Path { "
             "path: "
             "\"/A/Other/Geo\" }, layer: \"{dir}/root.usda\", other_source_path: Path { path: "
             "\"/A/Other\" }, "
             "other_target_path: Path { path: \"/A/Moved\" }, other_layer: \"{dir}/root.usda\", "
             "reason: \"the target lies at or under the source of another relocate\" }",
             "InvalidRelocate { source_path: Path { path: \"/A/Other\" }, target_path: Path { "
             "path: "
             "\"/A/Moved\" }, layer: \"{dir}/root.usda\", reason: \"relocates are not composed by "
             "this reader\" }"}},
        ErrorCase{
            "opinion at a relocate source",
            "#usda 1.0\n(\n relocates = { </A/Geo>: </A/Moved> }\n)\n"
            "def \"A\" ( references = @./asset.usda@ ) {\n over \"Geo\" { double x = 1 }\n}\n",
            {"InvalidRelocate { source_path: Path { path: \"/A/Geo\" }, target_path: Path { path: "
             "\"/A/Moved\" }, layer: \"{dir}/root.usda\", reason: \"relocates are not composed by "
             "this reader\" }",
             "OpinionAtRelocationSource { source_path: Path { path: \"/A/Geo\" }, layer: "
             "\"{dir}/root.usda\", "
             "composing: Path { path: \"/A/Geo\" } }"}},
        ErrorCase{
            "arc to a relocate source",
            "#usda 1.0\n(\n relocates = { </A/Geo>: </A/Moved> }\n)\n"
            "def \"A\" ( references = @./asset.usda@ ) {}\ndef \"B\" ( inherits = </A/Geo> ) {}\n",
            {"InvalidRelocate { source_path: Path { path: \"/A/Geo\" }, target_path: Path { path: "
             "\"/A/Moved\" }, layer: \"{dir}/root.usda\", reason: \"relocates are not composed by "
             "this reader\" }",
             "ProhibitedRelocationSource { arc: Inherit, site: Path { path: \"/B\" }, site_layer: "
             "\"{dir}/root.usda\", target: Path { path: \"/A/Geo\" }, target_layer: "
             "\"{dir}/root.usda\", "
             "reloc_source: Path { path: \"/A/Geo\" }, reloc_layer: \"{dir}/root.usda\", "
             "composing: Path { path: \"/B\" } }"}},
        ErrorCase{"value clips are not composed",
                  "#usda 1.0\ndef \"A\" ( clips = { dictionary default = { asset[] assetPaths = "
                  "[@./clip.usda@]\n"
                  " string primPath = \"/C\" } } ) {}\n",
                  {"UnreadableClip { asset_path: \"./clip.usda\", clip_set: \"default\", "
                   "prim_path: Path { path: "
                   "\"/A\" }, reason: \"value clips are not composed by this reader\" }"}},
        ErrorCase{"unreadable clips",
                  "#usda 1.0\ndef \"A\" ( clips = { dictionary anim = { asset[] assetPaths = "
                  "[@./gone_clip.usda@, "
                  "@./broken.usda@, @./clip.usda@] } } ) {}\n",
                  {"UnreadableClip { asset_path: \"./gone_clip.usda\", clip_set: \"anim\", "
                   "prim_path: Path { path: "
                   "\"/A\" }, reason: \"cannot resolve the clip asset\" }",
                   "UnreadableClip { asset_path: \"./broken.usda\", clip_set: \"anim\", prim_path: "
                   "Path { path: "
                   "\"/A\" }, reason: \"line 3: unexpected end of file\" }",
                   "UnreadableClip { asset_path: \"./clip.usda\", clip_set: \"anim\", prim_path: "
                   "Path { path: "
                   "\"/A\" }, reason: \"value clips are not composed by this reader\" }"}},
        ErrorCase{"older clip fields",
                  "#usda 1.0\ndef \"A\" ( clipAssetPaths = [@./gone_clip.usda@]\n clipPrimPath = "
                  "\"/C\" ) {}\n",
                  {"UnreadableClip { asset_path: \"./gone_clip.usda\", clip_set: \"default\", "
                   "prim_path: Path { "
                   "path: \"/A\" }, reason: \"cannot resolve the clip asset\" }"}},
        ErrorCase{
            "template clips",
            "#usda 1.0\ndef \"A\" ( clips = { dictionary default = { string templateAssetPath = "
            "\"./clip.#.usda\" } } ) {}\n",
            {"UnreadableClip { asset_path: \"./clip.#.usda\", clip_set: \"default\", prim_path: "
             "Path { "
             "path: \"/A\" }, reason: \"template clips are not composed by this reader\" }"}},
        ErrorCase{"clip set without clips",
                  "#usda 1.0\ndef \"A\" ( clips = { dictionary default = { string primPath = "
                  "\"/C\" } } ) {}\n",
                  {"UnreadableClip { asset_path: \"\", clip_set: \"default\", prim_path: Path { "
                   "path: \"/A\" }, "
                   "reason: \"the clip set names no clip\" }"}},
        ErrorCase{"expression in a reference",
                  "#usda 1.0\ndef \"A\" ( references = @`\"./${NAME}.usda\"`@ ) {}\n",
                  {"InvalidExpression { expression: \"`\\\"./${NAME}.usda\\\"`\", context: "
                   "\"reference\", "
                   "source_layer: \"{dir}/root.usda\", site_path: Path { path: \"/A\" }, "
                   "message: \"expressions are not evaluated by this reader\" }"}},
        ErrorCase{"expression with functions and lists",
                  "#usda 1.0\ndef \"A\" ( payload = @`if(contains([\"a\", 'b', -2], ${S}), "
                  "\"./x.usda\", None)`@ ) {}\n",
                  {"InvalidExpression { expression: \"`if(contains([\\\"a\\\", 'b', -2], ${S}), "
                   "\\\"./x.usda\\\", None)`\", "
                   "context: \"payload\", source_layer: \"{dir}/root.usda\", site_path: Path { "
                   "path: \"/A\" }, "
                   "message: \"expressions are not evaluated by this reader\" }"}},
        ErrorCase{
            "malformed expression in a sublayer",
            "#usda 1.0\n(\n subLayers = [@`\"./${NAME.usda\"`@]\n)\n",
            {"InvalidExpression { expression: \"`\\\"./${NAME.usda\\\"`\", context: \"sublayer\", "
             "source_layer: \"{dir}/root.usda\", site_path: Path { path: \"/\" }, "
             "message: \"expected '}' to close the variable at offset 9\" }"}},
        ErrorCase{"unknown function in a variant selection",
                  "#usda 1.0\ndef \"A\" ( variants = { string v = \"`frob(1)`\" } prepend "
                  "variantSets = \"v\" ) {}\n",
                  {"InvalidExpression { expression: \"`frob(1)`\", context: \"variant selection\", "
                   "source_layer: \"{dir}/root.usda\", site_path: Path { path: \"/A\" }, "
                   "message: \"unknown function 'frob' at offset 5\" }"}},
        ErrorCase{"malformed expression as an asset value",
                  "#usda 1.0\ndef \"A\" {\n asset tex = @`\"a.png\" \"b\"`@\n}\n",
                  {"InvalidExpression { expression: \"`\\\"a.png\\\" \\\"b\\\"`\", context: "
                   "\"asset value of tex\", "
                   "source_layer: \"{dir}/root.usda\", site_path: Path { path: \"/A\" }, "
                   "message: \"unexpected text after the expression at offset 8\" }"}},
        ErrorCase{
            "attribute over a relationship",
            "#usda 1.0\n(\n subLayers = [@./weak_rel.usda@]\n)\nover \"P\" {\n double x = 1\n}\n",
            {"InconsistentPropertyType { property: Path { path: \"/P.x\" }, defining_layer: "
             "\"{dir}/root.usda\", defining_path: Path { path: \"/P.x\" }, defining_is_attribute: "
             "true, "
             "conflicting_layer: \"{dir}/weak_rel.usda\", conflicting_path: Path { path: \"/P.x\" "
             "}, "
             "conflicting_is_attribute: false, composing: Path { path: \"/P\" } }"}},
        ErrorCase{
            "attribute value types differ",
            "#usda 1.0\n(\n subLayers = [@./weak_float.usda@]\n)\nover \"P\" {\n double x = 1\n}\n",
            {"InconsistentPropertyType { property: Path { path: \"/P.x\" }, defining_layer: "
             "\"{dir}/root.usda\", defining_path: Path { path: \"/P.x\" }, defining_is_attribute: "
             "true, "
             "conflicting_layer: \"{dir}/weak_float.usda\", conflicting_path: Path { path: "
             "\"/P.x\" }, "
             "conflicting_is_attribute: true, composing: Path { path: \"/P\" } }"}},
        ErrorCase{"attribute roles differ only",
                  "#usda 1.0\n(\n subLayers = [@./weak_float3.usda@]\n)\nover \"P\" {\n color3f c "
                  "= (1, 1, 1)\n}\n",
                  {}},
        ErrorCase{
            "instance target leaves the instance",
            "#usda 1.0\nclass \"Proto\" {\n rel out = </World>\n rel in = </Proto/Kid>\n def "
            "\"Kid\" {}\n}\n"
            "def \"World\" {}\ndef \"Inst\" ( instanceable = true\n references = </Proto> ) {}\n",
            {"InvalidInstanceTargetPath { is_connection: false, target: Path { path: \"/World\" }, "
             "property: Path { path: \"/Proto.out\" }, layer: \"{dir}/root.usda\", "
             "composing: Path { path: \"/Inst\" } }"}},
        ErrorCase{"the same target outside an instance",
                  "#usda 1.0\nclass \"Proto\" {\n rel out = </World>\n}\n"
                  "def \"World\" {}\ndef \"Inst\" ( references = </Proto> ) {}\n",
                  {}}),
    [](const auto& info) {
      // Same renaming as for the first table. Each table's tests carry its own prefix, so a row
      // name has to be unique only within its table.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ') ch = '_';
      return n;
    });

// Can share its suite name with the parameterized fixture because those tests are registered under
// the table prefixes, which makes them separate suites to GoogleTest.
TEST(CompositionErrors, MutedLayersAreLeftOut) {
  TempDir dir;
  dir.write("asset.usda",
            "#usda 1.0\n(\n defaultPrim = \"Asset\"\n)\ndef \"Asset\" {\n def \"Geo\" {}\n}\n");
  dir.write("sub.usda", "#usda 1.0\ndef \"FromSub\" {}\n");
  StageOptions options;
  // The muted entries are full paths while the scene writes "./asset.usda" and "./sub.usda".
  // Muting therefore has to match the resolved layer, not the text in the file.
  options.muted_layers = {dir.path("asset.usda"), dir.path("sub.usda")};
  auto stage = testing::open_ok(dir.write("root.usda",
                                          "#usda 1.0\n(\n subLayers = [@./sub.usda@]\n)\n"
                                          "def \"A\" ( references = @./asset.usda@ ) {}\n"),
                                options);
  ASSERT_TRUE(stage);
  std::vector<std::string> texts;
  // No folder replacement is needed here: these errors print the asset path as authored and no
  // layer identity.
  for (const auto& e : stage->composition_errors()) texts.push_back(format_composition_error(e));
  // A muted sublayer belongs to no prim, so it is reported at "/" with the Root arc, while the
  // muted reference names its own arc and the prim that holds it. The sublayer comes first, as in
  // the table above.
  EXPECT_EQ(texts,
            (std::vector<std::string>{
                "MutedAssetPath { asset_path: \"./sub.usda\", arc: Root, introduced_by: Sublayer, "
                "site_path: Path { path: \"/\" } }",
                "MutedAssetPath { asset_path: \"./asset.usda\", arc: Reference, introduced_by: "
                "Reference, "
                "site_path: Path { path: \"/A\" } }"}));
  // Reporting the mute is not enough; the content must be gone too. One check covers the
  // sublayer's root prim and the next a child brought in by the reference.
  EXPECT_EQ(stage->prim("/FromSub"), nullptr);
  EXPECT_EQ(stage->prim("/A/Geo"), nullptr);
  // Unmuted, both come in.
  auto plain = testing::open_ok(dir.path("root.usda"));
  ASSERT_TRUE(plain);
  // The same file opened with default options gives no error, which shows that the errors above
  // came from muting and not from a fault in the scene.
  EXPECT_TRUE(plain->composition_errors().empty());
  EXPECT_NE(plain->prim("/A/Geo"), nullptr);
}

// A weaker opinion that disagrees on the property's type does not lend it a value.
TEST(CompositionErrors, ConflictingOpinionsGiveNoValue) {
  TempDir dir;
  // Both properties clash with the root layer: x is a float there against a double, and r is a
  // relationship against an attribute. Each weaker opinion carries content, the 2 and the target
  // </P>, that could leak through.
  dir.write("weak.usda", "#usda 1.0\ndef \"P\" {\n float x = 2\n rel r = </P>\n}\n");
  auto stage = testing::open_ok(dir.write("root.usda",
                                          "#usda 1.0\n(\n subLayers = [@./weak.usda@]\n)\nover "
                                          "\"P\" {\n double x\n double r = 3\n}\n"));
  ASSERT_TRUE(stage);
  // One error for each property: the value types of x differ, and r differs in kind.
  EXPECT_EQ(stage->composition_errors().size(), 2u);
  const Prim* p = stage->prim("/P");
  ASSERT_NE(p, nullptr);
  // The root declares x without a value, so the only value at hand is the weaker float 2. An empty
  // result shows that this opinion was skipped and not converted to double.
  EXPECT_FALSE(stage->resolve_attribute(*p, "x", std::nullopt).value);
  // The strongest opinion defines the type even though it has no value of its own.
  EXPECT_EQ(stage->property_info(*p, "x")->type_name, "double");
  // Here the defining opinion has a value, so the conflict is reported yet does not block the
  // attribute from resolving.
  EXPECT_EQ(testing::scalar(*stage, "/P", "r"), 3.0);
  EXPECT_FALSE(stage->property_info(*p, "r")->is_relationship);
  // The name is an attribute on the composed prim, so the target authored by the weaker
  // relationship must not surface when r is asked for as a relationship.
  EXPECT_TRUE(stage->relationship_targets(*p, "r").empty());
}

// Fills in an error by hand and formats it without any stage. Only the fields that belong to this
// kind are printed; the many others in the struct keep their defaults and stay out of the text.
TEST(CompositionErrors, QuotesAndEscapesTexts) {
  CompositionError e;
  e.kind = CompositionErrorKind::MalformedSublayer;
  // In memory this is a"b\c, five characters. Both the quote and the backslash must gain a
  // backslash in the output, otherwise the quoted field would end early or read ambiguously.
  e.asset_path = "a\"b\\c";
  e.introduced_by = IntroducedBy::Sublayer;
  // Holds a real newline character. It must be printed as a backslash followed by n, which keeps
  // each error on a single line.
  e.reason = "line\nbreak";
  EXPECT_EQ(format_composition_error(e),
            "MalformedSublayer { asset_path: \"a\\\"b\\\\c\", introduced_by: Sublayer, reason: "
            "\"line\\nbreak\" }");
}

// Draws the line between the two ways of reporting: a fault in the root layer leaves nothing to
// compose and makes open return an error, while faults in layers it pulls in are listed on a stage
// that does open.
TEST(Composition, OpenFailsOnlyWhenTheRootLayerFails) {
  TempDir dir;
  EXPECT_FALSE(Stage::open(dir.path("absent.usda"), {}));
  auto bad = Stage::open(dir.write("bad.usda", "#usda 1.0\ndef \"A\" {\n"), {});
  // Must stop the test on failure, since reading error() from a result that holds a stage is
  // undefined behaviour.
  ASSERT_FALSE(bad);
  // Searches for a part of the message, so the test does not depend on what else the text says
  // around the parser's reason. The full message is printed when the search fails.
  EXPECT_NE(bad.error().find("unexpected end of file"), std::string::npos) << bad.error();
}

}  // namespace
}  // namespace zelvik::usd
