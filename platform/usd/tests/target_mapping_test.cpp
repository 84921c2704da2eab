// Relationship targets and attribute connections authored below references, payloads, inherits
// and variants come back in the stage's namespace; those that leave what an arc brings in are
// dropped with a composition error.

#include "platform/usd/tests/test_support.hpp"

namespace zelvik::usd {
namespace {

using testing::TempDir;

struct File {
  const char* name;
  const char* text;
};

// One row of the table: the layers to write, the property to query and the exact targets expected
// from it. The errors belong to the whole stage, so a row also lists those raised by properties it
// does not query.
struct MappingCase {
  const char* name;
  std::vector<File> files;  // written next to root.usda
  const char* root;
  const char* prim;
  const char* property;
  std::vector<std::string> targets;
  std::vector<std::string> errors;  // "{dir}/" stands for the scene folder
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name on failure;
// otherwise it would dump the raw bytes of the struct.
void PrintTo(const MappingCase& c, std::ostream* os) {
  *os << c.name;
}

// Holds no state of its own; the scene folder is created inside each test run, so cases cannot see
// each other's files.
class TargetMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(TargetMapping, MapsThroughEveryArc) {
  const auto& c = GetParam();
  TempDir dir;
  // The supporting layers must be on disk before the root is opened, since composing the root
  // follows its references to them.
  for (const auto& f : c.files) dir.write(f.name, f.text);
  auto stage = testing::open_ok(dir.write("root.usda", c.root));
  ASSERT_TRUE(stage);
  std::vector<std::string> errors;
  for (const auto& e : stage->composition_errors()) {
    std::string t = format_composition_error(e);
    // The folder differs from run to run, so each occurrence is replaced by the fixed placeholder
    // before comparison. The search restarts after each replacement and ends because the
    // placeholder does not contain the folder's path.
    for (auto pos = t.find(dir.path("")); pos != std::string::npos; pos = t.find(dir.path("")))
      t.replace(pos, dir.path("").size(), "{dir}/");
    errors.push_back(t);
  }
  // Compares number, order and full text, so an error that is reported twice or in a different
  // order fails as well.
  EXPECT_EQ(errors, c.errors);
  const Prim* prim = stage->prim(c.prim);
  ASSERT_TRUE(prim) << c.prim;
  auto info = stage->property_info(*prim, c.property);
  // The property must still be reported when all its targets were dropped; the "inputs:far" row
  // expects a property with an empty list, not a missing one.
  ASSERT_TRUE(info) << c.property;
  EXPECT_EQ(info->targets, c.targets);
  // Relationships can also be read through a second call, which must agree with the first.
  // Connections are checked through property_info alone.
  if (info->is_relationship) {
    EXPECT_EQ(stage->relationship_targets(*prim, c.property), c.targets);
  }
}

// The default prim B is what a reference without a prim path brings in. Elsewhere exists in this
// layer but lies outside B, so targets to it are valid here and must be dropped once B is
// referenced. The relative property covers a sibling prim, a property on the same prim and a
// child; mixed puts one bad target between two good ones.
constexpr const char* kAsset = R"(#usda 1.0
(
    defaultPrim = "B"
)
def Xform "B"
{
    def Scope "Looks" { def Material "M" {} def Shader "S" { color3f outputs:rgb } }
    def Mesh "Mesh"
    {
        rel material:binding = </B/Looks/M>
        rel relative = [<../Looks/M>, <.material:binding>, <Child>]
        rel mixed = [</B/Looks/M>, </Elsewhere/M>, </B>]
        color3f inputs:c.connect = </B/Looks/S.outputs:rgb>
        color3f inputs:far.connect = </Elsewhere/S.outputs:rgb>
        def "Child" {}
    }
    def "Sub"
    {
        def Mesh "Inner" { rel r = [</B/Sub/Looks/M>, </B/Looks/M>] }
        def Scope "Looks" { def Material "M" {} }
    }
}
def "Elsewhere" { def Material "M" {} }
)";

// Three layers: root references mid's /B, which references leaf's /C for /B/Part.
constexpr const char* kMid = R"(#usda 1.0
def "B" ( prepend references = @./leaf.usda@</C> )
{
    rel own = </B/Geom>
    def "Part" ( prepend payload = @./leaf.usda@</C> ) {}
}
)";
// Composed twice in a chain through kMid: by reference onto B and by payload onto B/Part. Its Geom
// therefore appears at two places in the stage, and the target /Outside is reported once for each.
constexpr const char* kLeaf = R"(#usda 1.0
def "C"
{
    def Mesh "Geom" { rel material:binding = [</C/Looks/M>, </Outside>] }
    def Scope "Looks" { def Material "M" {} }
}
def "Outside" {}
)";

// An internal reference, an inherit and a variant inside the referenced layer.
constexpr const char* kInner = R"(#usda 1.0
class "_Look"
{
    rel look = [</_Look/Here>, </B/Looks/M>, </Nowhere>]
}
def "B" (
    inherits = </_Look>
    variants = { string lod = "high" }
    prepend variantSets = "lod"
)
{
    def "Proto" { def Mesh "Mesh" { rel own = </B/Proto/Looks/M> rel shared = </B/Looks/M> } }
    def "Inst" ( prepend references = </B/Proto> ) {}
    def Scope "Looks" { def Material "M" {} }
    variantSet "lod" = {
        "high" { def Mesh "Hi" { rel r = [<../Looks/M>, </B/Hi.x>] } }
    }
}
def "Nowhere" {}
)";

// The target and property are given in the namespace of the layer that authored them, while
// arc_root and composing are stage paths. That is why /B/Mesh and /A/Mesh appear in the same
// message.
const std::string kOutsideMesh =
    "InvalidExternalTargetPath { is_connection: false, target: Path { path: \"/Elsewhere/M\" }, "
    "property: Path { path: \"/B/Mesh.mixed\" }, layer: \"{dir}/asset.usda\", arc: Reference, "
    "arc_root: Path { path: \"/A\" }, composing: Path { path: \"/A/Mesh\" } }";
// Same arc and prim as the relationship error above, but flagged as a connection, and the target
// keeps its property part.
const std::string kOutsideConnection =
    "InvalidExternalTargetPath { is_connection: true, target: Path { path: "
    "\"/Elsewhere/S.outputs:rgb\" }, "
    "property: Path { path: \"/B/Mesh.inputs:far\" }, layer: \"{dir}/asset.usda\", arc: Reference, "
    "arc_root: Path { path: \"/A\" }, composing: Path { path: \"/A/Mesh\" } }";
// Two references in a row lead here, root to /B and /B to /C, and both land on /A, so arc_root is
// /A although the property was authored under /C.
const std::string kOutsideLeaf =
    "InvalidExternalTargetPath { is_connection: false, target: Path { path: \"/Outside\" }, "
    "property: Path { path: \"/C/Geom.material:binding\" }, layer: \"{dir}/leaf.usda\", arc: "
    "Reference, "
    "arc_root: Path { path: \"/A\" }, composing: Path { path: \"/A/Geom\" } }";
// The second copy of the same bad target, this time entering through the payload on Part, so both
// the arc kind and arc_root differ.
const std::string kOutsideLeafPart =
    "InvalidExternalTargetPath { is_connection: false, target: Path { path: \"/Outside\" }, "
    "property: Path { path: \"/C/Geom.material:binding\" }, layer: \"{dir}/leaf.usda\", arc: "
    "Payload, "
    "arc_root: Path { path: \"/A/Part\" }, composing: Path { path: \"/A/Part/Geom\" } }";
// Only /B/Sub is referenced, so /B/Looks/M counts as outside even though it lies under the layer's
// default prim. The Mesh prim is not brought in at all, so its errors do not occur.
const std::string kOutsideSub =
    "InvalidExternalTargetPath { is_connection: false, target: Path { path: \"/B/Looks/M\" }, "
    "property: Path { path: \"/B/Sub/Inner.r\" }, layer: \"{dir}/asset.usda\", arc: Reference, "
    "arc_root: Path { path: \"/A\" }, composing: Path { path: \"/A/Inner\" } }";
// The class is inherited by B, which the root references as /A. /_Look/Here and /B/Looks/M both
// find a place under /A; /Nowhere has none and is dropped at the reference.
const std::string kOutsideClass =
    "InvalidExternalTargetPath { is_connection: false, target: Path { path: \"/Nowhere\" }, "
    "property: Path { path: \"/_Look.look\" }, layer: \"{dir}/inner.usda\", arc: Reference, "
    "arc_root: Path { path: \"/A\" }, composing: Path { path: \"/A\" } }";

// Cases that share a layer repeat its errors whichever property they query. An arc to another
// layer drops targets outside the prim it brings in, while an internal reference in the root layer
// keeps them: /P/L becomes /I/L, but /Shared stays as it is. In a stronger layer, a prepended
// target is written in stage paths and comes ahead of the mapped one, giving /A/Extra and then
// /A/Looks/M.
INSTANTIATE_TEST_SUITE_P(
    Table, TargetMapping,
    ::testing::Values(
        MappingCase{"reference",
                    {{"asset.usda", kAsset}},
                    "#usda 1.0\ndef \"A\" ( references = @./asset.usda@ ) {}\n",
                    "/A/Mesh",
                    "material:binding",
                    {"/A/Looks/M"},
                    {kOutsideMesh, kOutsideConnection}},
        MappingCase{
            "payload",
            {{"asset.usda", kAsset}},
            "#usda 1.0\ndef \"A\" ( payload = @./asset.usda@</B> ) {}\n",
            "/A/Mesh",
            "material:binding",
            {"/A/Looks/M"},
            {"InvalidExternalTargetPath { is_connection: false, target: Path { path: "
             "\"/Elsewhere/M\" }, "
             "property: Path { path: \"/B/Mesh.mixed\" }, layer: \"{dir}/asset.usda\", arc: "
             "Payload, "
             "arc_root: Path { path: \"/A\" }, composing: Path { path: \"/A/Mesh\" } }",
             "InvalidExternalTargetPath { is_connection: true, target: Path { path: "
             "\"/Elsewhere/S.outputs:rgb\" }, property: Path { path: \"/B/Mesh.inputs:far\" }, "
             "layer: \"{dir}/asset.usda\", arc: Payload, arc_root: Path { path: \"/A\" }, "
             "composing: Path { path: \"/A/Mesh\" } }"}},
        MappingCase{"relative paths",
                    {{"asset.usda", kAsset}},
                    "#usda 1.0\ndef \"A\" ( references = @./asset.usda@ ) {}\n",
                    "/A/Mesh",
                    "relative",
                    {"/A/Looks/M", "/A/Mesh.material:binding", "/A/Mesh/Child"},
                    {kOutsideMesh, kOutsideConnection}},
        MappingCase{"target outside the referenced prim",
                    {{"asset.usda", kAsset}},
                    "#usda 1.0\ndef \"A\" ( references = @./asset.usda@ ) {}\n",
                    "/A/Mesh",
                    "mixed",
                    {"/A/Looks/M", "/A"},
                    {kOutsideMesh, kOutsideConnection}},
        MappingCase{"connection",
                    {{"asset.usda", kAsset}},
                    "#usda 1.0\ndef \"A\" ( references = @./asset.usda@ ) {}\n",
                    "/A/Mesh",
                    "inputs:c",
                    {"/A/Looks/S.outputs:rgb"},
                    {kOutsideMesh, kOutsideConnection}},
        MappingCase{"connection outside the referenced prim",
                    {{"asset.usda", kAsset}},
                    "#usda 1.0\ndef \"A\" ( references = @./asset.usda@ ) {}\n",
                    "/A/Mesh",
                    "inputs:far",
                    {},
                    {kOutsideMesh, kOutsideConnection}},
        MappingCase{"sub-root reference",
                    {{"asset.usda", kAsset}},
                    "#usda 1.0\ndef \"A\" ( references = @./asset.usda@</B/Sub> ) {}\n",
                    "/A/Inner",
                    "r",
                    {"/A/Looks/M"},
                    {kOutsideSub}},
        MappingCase{"stronger layer adds in stage namespace",
                    {{"asset.usda", kAsset}},
                    "#usda 1.0\ndef \"A\" ( references = @./asset.usda@ )\n"
                    "{ over \"Mesh\" { prepend rel material:binding = </A/Extra> } }\n",
                    "/A/Mesh",
                    "material:binding",
                    {"/A/Extra", "/A/Looks/M"},
                    {kOutsideMesh, kOutsideConnection}},
        MappingCase{"nested reference chain",
                    {{"mid.usda", kMid}, {"leaf.usda", kLeaf}},
                    "#usda 1.0\ndef \"A\" ( references = @./mid.usda@</B> ) {}\n",
                    "/A/Geom",
                    "material:binding",
                    {"/A/Looks/M"},
                    {kOutsideLeaf, kOutsideLeafPart}},
        MappingCase{"intermediate layer of a chain",
                    {{"mid.usda", kMid}, {"leaf.usda", kLeaf}},
                    "#usda 1.0\ndef \"A\" ( references = @./mid.usda@</B> ) {}\n",
                    "/A",
                    "own",
                    {"/A/Geom"},
                    {kOutsideLeaf, kOutsideLeafPart}},
        MappingCase{"payload below a referenced prim",
                    {{"mid.usda", kMid}, {"leaf.usda", kLeaf}},
                    "#usda 1.0\ndef \"A\" ( references = @./mid.usda@</B> ) {}\n",
                    "/A/Part/Geom",
                    "material:binding",
                    {"/A/Part/Looks/M"},
                    {kOutsideLeaf, kOutsideLeafPart}},
        MappingCase{"internal reference in a referenced layer",
                    {{"inner.usda", kInner}},
                    "#usda 1.0\ndef \"A\" ( references = @./inner.usda@</B> ) {}\n",
                    "/A/Inst/Mesh",
                    "own",
                    {"/A/Inst/Looks/M"},
                    {kOutsideClass}},
        MappingCase{"internal reference keeps the namespace around it",
                    {{"inner.usda", kInner}},
                    "#usda 1.0\ndef \"A\" ( references = @./inner.usda@</B> ) {}\n",
                    "/A/Inst/Mesh",
                    "shared",
                    {"/A/Looks/M"},
                    {kOutsideClass}},
        MappingCase{"inherit in a referenced layer",
                    {{"inner.usda", kInner}},
                    "#usda 1.0\ndef \"A\" ( references = @./inner.usda@</B> ) {}\n",
                    "/A",
                    "look",
                    {"/A/Here", "/A/Looks/M"},
                    {kOutsideClass}},
        MappingCase{"variant in a referenced layer",
                    {{"inner.usda", kInner}},
                    "#usda 1.0\ndef \"A\" ( references = @./inner.usda@</B> ) {}\n",
                    "/A/Hi",
                    "r",
                    {"/A/Looks/M", "/A/Hi.x"},
                    {kOutsideClass}},
        MappingCase{
            "internal reference in the root layer",
            {},
            "#usda 1.0\ndef \"P\" { def \"M\" { rel r = [</P/L>, </Shared>] } def \"L\" {} }\n"
            "def \"Shared\" {}\ndef \"I\" ( references = </P> ) {}\n",
            "/I/M",
            "r",
            {"/I/L", "/Shared"},
            {}},
        MappingCase{"root layer targets stay",
                    {},
                    "#usda 1.0\ndef \"A\" { rel r = [</Anywhere>, <../Up>] }\n",
                    "/A",
                    "r",
                    {"/Anywhere", "/Up"},
                    {}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so "sub-root
      // reference" becomes "sub_root_reference". Names must also stay unique after the
      // replacement.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (ch == ' ' || ch == '-') ch = '_';
      return n;
    });

// Tests the mapping on its own, without a stage. The shorter source /C is listed before /C/Sub on
// purpose of order: taking the first match would give wrong results.
TEST(TargetMapping, PathMapsTakeTheLongestSource) {
  const PathMap map{{"/C", "/A"}, {"/C/Sub", "/X"}, {"/B", "/A"}};
  // Only the matched prefix is replaced; the rest, including the property part, is carried over
  // unchanged.
  EXPECT_EQ(map_path(map, "/C/y.attr"), "/A/y.attr");
  // Both /C and /C/Sub match here. The shorter one would have given /A/Sub/q.
  EXPECT_EQ(map_path(map, "/C/Sub/q"), "/X/q");
  // Variant selections are ignored when matching, so this path is treated as /C/Sub.
  EXPECT_EQ(map_path(map, "/C{v=a}/Sub"), "/X");
  EXPECT_EQ(map_path(map, "/B"), "/A");
  // A source matches whole path elements only: /Cx begins with the characters of /C but is a
  // different prim.
  EXPECT_EQ(map_path(map, "/Cx"), std::nullopt);
  // A path that no source covers gives nullopt and is not passed through unchanged; that is how a
  // caller can tell that a target lies outside.
  EXPECT_EQ(map_path(map, "relative"), std::nullopt);
  EXPECT_EQ(map_path({{"/", "/"}}, "/Z.r"), "/Z.r");
  // The root as source covers every absolute path, and the join must not lose or double the slash:
  // /Z under /W is /W/Z.
  EXPECT_EQ(map_path({{"/", "/W"}}, "/Z"), "/W/Z");
}

}  // namespace
}  // namespace zelvik::usd
