// Query validation, the prim walk, selectors, bounds and stage information.

#include <cmath>

#include "platform/usd/stage.hpp"
#include "usd/scene_query.hpp"
#include "usd/tests/scene_test_support.hpp"

namespace zelvik::usd::scene {
namespace {

using selector::AnyOf;
using selector::AttributeEquals;
using selector::HasLightApi;
using selector::InheritedFlag;
using selector::TypeName;

// Checks query validation, evaluation of queries on an opened stage, the reading of stage metadata
// and the camera field accessors. The validation cases start from a small valid query, change it
// and compare the resulting text. The fixture writes a text layer into a folder, opens it as a
// Stage and keeps it in scene_, which its helpers then query, so a successful open has to come
// before any query. A test that needs another layer calls open again and replaces scene_. The
// accessor test needs no stage and fills its record by hand.
SceneQuery base_query() {
  SceneQuery q;
  q.root = "/";
  q.selector = {HasLightApi{}};
  q.result_bound = 10;
  return q;
}

// Folds both outcomes into one string so that accepted and refused rows share a single comparison.
// The kind check is an EXPECT, so a refusal of the wrong kind is recorded as a failure and its
// message is still returned.
std::string validation_error(const SceneQuery& q) {
  auto r = validate_scene_query(q);
  if (r) return "ok";
  EXPECT_EQ(r.error().kind, SceneError::Kind::InvalidRequest);
  return r.error().message;
}

// Each pass wraps the selector built so far in a union with one member, so depth 8 gives eight
// unions around one leaf, or nine nodes. The node count and the member count stay small, which
// leaves nesting as the only limit such a selector can reach.
PrimSelector nested_unions(int depth) {
  PrimSelector s{HasLightApi{}};
  for (int i = 0; i < depth; ++i) s = PrimSelector{AnyOf{{s}}};
  return s;
}

TEST(QueryValidation, RulesAndTheirTexts) {
  struct Row {
    const char* name;
    SceneQuery query;
    const char* expected;
  };
  std::vector<Row> rows;
  // Each row begins from a new base_query, so a change made for one row cannot leak into the next.
  // The name and the expected text are stored as plain pointers and must outlive the rows, which
  // string literals do.
  auto with = [&](const char* name, auto change, const char* expected) {
    SceneQuery q = base_query();
    change(q);
    rows.push_back({name, q, expected});
  };
  const char* kRoot = "root must be an absolute prim path";
  for (const char* root : {"/", "/World", "/World/Lights"})
    with(
        root, [&](SceneQuery& q) { q.root = root; }, "ok");
  // One root for each way to be refused: empty, relative, a trailing slash, an empty path element,
  // and a property path instead of a prim path.
  for (const char* root : {"", "World", "/World/", "/World//Lights", "/World.light"})
    with(
        root, [&](SceneQuery& q) { q.root = root; }, kRoot);
  // The result bound and the number of fields share this text. The rows below put the last
  // accepted values at 100000 results and 64 fields, and show that a bound of 0 is refused rather
  // than read as unlimited.
  const char* kBounds = "query safety bounds exceeded";
  with(
      "bound 0", [](SceneQuery& q) { q.result_bound = 0; }, kBounds);
  with(
      "bound 100001", [](SceneQuery& q) { q.result_bound = 100001; }, kBounds);
  with(
      "bound 100000", [](SceneQuery& q) { q.result_bound = 100000; }, "ok");
  // Keys run k0, k1 and so on, so a long list never trips the duplicate key rule and the 65 field
  // row can fail only on its count.
  auto fields = [](int n) {
    std::vector<QueryField> f;
    for (int i = 0; i < n; ++i)
      f.push_back(query_field_from_attribute("k" + std::to_string(i), "a", "double"));
    return f;
  };
  with(
      "64 fields", [&](SceneQuery& q) { q.fields = fields(64); }, "ok");
  with(
      "65 fields", [&](SceneQuery& q) { q.fields = fields(65); }, kBounds);
  // Both the root and the bound are wrong here. The root text is expected, which fixes the order
  // of the two checks.
  with(
      "root before bounds",
      [](SceneQuery& q) {
        q.root = "";
        q.result_bound = 0;
      },
      kRoot);
  const char* kKey = "invalid or duplicate field key";
  with(
      "duplicate key",
      [&](SceneQuery& q) {
        // Each call to fields(1) numbers from zero again, so both entries carry the key k0.
        q.fields = {fields(1)[0], fields(1)[0]};
      },
      kKey);
  with(
      "empty key",
      [](SceneQuery& q) { q.fields = {query_field_from_attribute("", "a", "double")}; }, kKey);
  // Key length is limited in bytes: 1024 is the longest accepted key, and one more byte gives the
  // same text as an empty or repeated key.
  with(
      "key of 1025 bytes",
      [](SceneQuery& q) {
        q.fields = {query_field_from_attribute(std::string(1025, 'k'), "a", "double")};
      },
      kKey);
  with(
      "key of 1024 bytes",
      [](SceneQuery& q) {
        q.fields = {query_field_from_attribute(std::string(1024, 'k'), "a", "double")};
      },
      "ok");
  const char* kKind = "unsupported operation/value kind";
  with(
      "operation colorSpace",
      [](SceneQuery& q) {
        q.fields = {{"k", "colorSpace", "", "token"}};
      },
      kKind);
  // Kinds are the names of field values, not of USD types. An attribute of type float is asked for
  // as "double".
  with(
      "kind float",
      [](SceneQuery& q) { q.fields = {query_field_from_attribute("k", "a", "float")}; }, kKind);
  // Validation accepts a known operation with a known kind even if the two cannot match. The
  // mismatch shows up only at evaluation, as an error on that one field.
  with(
      "world_transform as bool",
      [](SceneQuery& q) {
        q.fields = {query_field_from_operation("k", "world_transform", "bool")};
      },
      "ok");
  // The duplicate key appears only at the second field, while the first field already has an
  // unsupported operation and kind. The expected text shows that the first field's fault is
  // reported before the second field's key.
  with(
      "key checked before kind",
      [](SceneQuery& q) {
        q.fields = {{"k", "nope", "", "float"}, {"k", "nope", "", "float"}};
      },
      kKind);
  with(
      "eight nested unions", [](SceneQuery& q) { q.selector = nested_unions(8); }, "ok");
  with(
      "nine nested unions", [](SceneQuery& q) { q.selector = nested_unions(9); },
      "selector bounds exceeded");
  with(
      "empty union", [](SceneQuery& q) { q.selector = {AnyOf{}}; }, "invalid selector union");
  // A union takes 1 to 16 direct members; 0 and 17 give the same text.
  with(
      "17 members",
      [](SceneQuery& q) {
        q.selector = {AnyOf{std::vector<PrimSelector>(17, PrimSelector{HasLightApi{}})}};
      },
      "invalid selector union");
  with(
      "16 members",
      [](SceneQuery& q) {
        q.selector = {AnyOf{std::vector<PrimSelector>(16, PrimSelector{HasLightApi{}})}};
      },
      "ok");
  with(
      "129 nodes",
      [](SceneQuery& q) {
        // 1 + 8 * (1 + 15) = 129 nodes in two levels.
        PrimSelector inner{AnyOf{std::vector<PrimSelector>(15, PrimSelector{HasLightApi{}})}};
        // Two levels of unions with at most 15 members each stay within the nesting and member
        // limits, so only the total node count can refuse this selector.
        q.selector = {AnyOf{std::vector<PrimSelector>(8, inner)}};
      },
      "selector bounds exceeded");
  with(
      "128 nodes",
      [](SceneQuery& q) {
        // Seven inner unions of 16 nodes make 112, the last one with 14 leaves adds 15, and the
        // outer union adds 1, which gives exactly 128.
        PrimSelector inner{AnyOf{std::vector<PrimSelector>(15, PrimSelector{HasLightApi{}})}};
        std::vector<PrimSelector> members(7, inner);
        members.push_back(
            PrimSelector{AnyOf{std::vector<PrimSelector>(14, PrimSelector{HasLightApi{}})}});
        q.selector = {AnyOf{members}};
      },
      "ok");
  for (const auto& row : rows) EXPECT_EQ(validation_error(row.query), row.expected) << row.name;
}

// Below "A" the occluder flag appears in each state the inherited lookup has to tell apart: true,
// false, blocked with None, of a wrong type, and not authored on "D". "Props" holds the same text
// once as token and once as string. "Bulb" is a light that exists only as an instancer prototype.
// "WorldLight" shares its first letters with "/World" but lies outside it, so a root filter that
// compared bare string prefixes would be caught.
constexpr const char* kScene = R"(
def Xform "World" {
    def SphereLight "Key" (
        displayName = "Key light"
    ) {
    }
    def Xform "A" {
        bool zelvik:occluder = true
        def Xform "B" {
            bool zelvik:occluder = false
            def Mesh "C" {}
        }
        def Xform "Blocked" {
            bool zelvik:occluder = None
            def Mesh "C" {}
        }
        def Mesh "D" {}
        def Xform "Odd" {
            int zelvik:occluder = 1
            def Mesh "E" {}
        }
    }
    def Xform "Props" {
        token tag = "hero"
        string label = "hero"
        bool flag = true
    }
    def PointInstancer "Inst" {
        rel prototypes = [</World/Inst/Protos/Bulb>]
        def Xform "Protos" {
            def SphereLight "Bulb" {}
        }
    }
    def DiskLight "Fill" {}
}
def SphereLight "WorldLight" {}
)";

class SceneQueries : public ::testing::Test {
 protected:
  void SetUp() override { open(kScene); }
  // Strictness is only stored in scene_ here; a layer with composition issues still opens, and the
  // flag takes effect when a query is evaluated. A failed ASSERT returns from this helper alone,
  // so the calling test continues with the scene_ it had before.
  void open(const std::string& body, bool strict = false, const std::string& metadata = "") {
    auto path = dir_.scene("scene.usda", body, metadata);
    auto opened = Stage::open(path, {});
    ASSERT_TRUE(opened) << opened.error();
    scene_ = SceneStage{std::move(*opened), path, strict};
  }
  // The constants 7 and 3 are the reader id and the revision, in that order. They have no meaning
  // beyond being recognisable when they come back in the result.
  std::expected<QueryResult, SceneError> run(SceneQuery q, std::optional<double> time = {}) {
    return evaluate_scene_query(scene_, time, q, 7, 3);
  }
  // The bound of 1000 is far above the number of prims in kScene, so the bound cannot interfere. A
  // failed query is recorded as a test failure before the empty list is returned, so a caller that
  // expects no paths cannot pass by accident.
  std::vector<std::string> selected(PrimSelector s, std::string root = "/") {
    SceneQuery q = base_query();
    q.root = root;
    q.selector = std::move(s);
    q.result_bound = 1000;
    auto r = run(q);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::string> paths;
    if (r)
      for (const auto& rec : r->records) paths.push_back(rec.path);
    return paths;
  }

  // Declared before scene_ and therefore destroyed after it: the stage is released before its
  // folder is deleted.
  testing::SceneDir dir_;
  SceneStage scene_;
};

// A parent comes before its children and siblings keep their authored order. "/World/Inst/Protos"
// is listed but its "Bulb" is not, because the instancer names that prim as a prototype. The
// pseudo-root "/" is not listed either.
TEST_F(SceneQueries, WalkIsDepthFirstInStageOrderWithoutPrototypes) {
  auto paths = collect_prim_paths(*scene_.stage, scene_.scene_path);
  ASSERT_TRUE(paths);
  const std::vector<std::string> expected = {"/World",
                                             "/World/Key",
                                             "/World/A",
                                             "/World/A/B",
                                             "/World/A/B/C",
                                             "/World/A/Blocked",
                                             "/World/A/Blocked/C",
                                             "/World/A/D",
                                             "/World/A/Odd",
                                             "/World/A/Odd/E",
                                             "/World/Props",
                                             "/World/Inst",
                                             "/World/Inst/Protos",
                                             "/World/Fill",
                                             "/WorldLight"};
  EXPECT_EQ(*paths, expected);
}

TEST_F(SceneQueries, RootFilterAndLightSelection) {
  EXPECT_EQ(selected({HasLightApi{}}),
            (std::vector<std::string>{"/World/Key", "/World/Fill", "/WorldLight"}));
  EXPECT_EQ(selected({HasLightApi{}}, "/World"),
            (std::vector<std::string>{"/World/Key", "/World/Fill"}));
  // The root itself is a candidate, not only its descendants.
  EXPECT_EQ(selected({TypeName{"Xform"}}, "/World/A/B"), (std::vector<std::string>{"/World/A/B"}));
  // A root that matches no prim gives an empty result rather than an error.
  EXPECT_TRUE(selected({HasLightApi{}}, "/Nowhere").empty());
}

TEST_F(SceneQueries, InheritedFlagTakesTheNearestResolvedOpinion) {
  EXPECT_EQ(selected({TypeName{"Mesh"}}).size(), 4u);
  // "D" has no opinion and takes true from "A". The lookup stops at "B", "Blocked" and "Odd", so
  // the meshes below them never reach the true on "A".
  EXPECT_EQ(selected({InheritedFlag{"zelvik:occluder", false}}, "/World/A"),
            (std::vector<std::string>{"/World/A", "/World/A/D"}));
  // Untagged prims follow the default; non-bool and blocked opinions give false.
  auto all = selected({InheritedFlag{"zelvik:occluder", true}});
  // The default applies only where no prim up the chain has an opinion. "Blocked" and "Odd" stay
  // out although the default is true, and so do the meshes beneath them.
  EXPECT_EQ(all, (std::vector<std::string>{"/World", "/World/Key", "/World/A", "/World/A/D",
                                           "/World/Props", "/World/Inst", "/World/Inst/Protos",
                                           "/World/Fill", "/WorldLight"}));
}

TEST_F(SceneQueries, AttributeEqualsAndUnions) {
  using E = AttributeEquals::Expect;
  EXPECT_EQ(selected({AttributeEquals{"tag", E::Token, false, "hero"}}),
            (std::vector<std::string>{"/World/Props"}));
  // The match is one-sided: a Token expectation also accepts a string attribute, while a String
  // expectation refuses a token, as the next check shows.
  EXPECT_EQ(selected({AttributeEquals{"label", E::Token, false, "hero"}}),
            (std::vector<std::string>{"/World/Props"}));
  EXPECT_TRUE(selected({AttributeEquals{"tag", E::String, false, "hero"}}).empty());
  EXPECT_EQ(selected({AttributeEquals{"label", E::String, false, "hero"}}),
            (std::vector<std::string>{"/World/Props"}));
  EXPECT_EQ(selected({AttributeEquals{"flag", E::Bool, true, ""}}),
            (std::vector<std::string>{"/World/Props"}));
  EXPECT_TRUE(selected({AttributeEquals{"flag", E::Bool, false, ""}}).empty());
  EXPECT_TRUE(selected({AttributeEquals{"label", E::Bool, true, ""}}).empty());
  // Results follow stage order, not the order of the union members: "Inst" comes first although
  // DiskLight is named first.
  EXPECT_EQ(selected({AnyOf{
                {PrimSelector{TypeName{"DiskLight"}}, PrimSelector{TypeName{"PointInstancer"}}}}}),
            (std::vector<std::string>{"/World/Inst", "/World/Fill"}));
}

TEST_F(SceneQueries, RecordsCarryFieldsNamesAndIssues) {
  SceneQuery q = base_query();
  // The three fields cover the three outcomes: a value, an attribute that does not exist, and a
  // computed value of the wrong kind.
  q.fields = {query_field_from_attribute("radius", "inputs:radius", "double"),
              query_field_from_attribute("missing", "inputs:nothing", "double"),
              query_field_from_operation("world", "world_transform", "bool")};
  auto r = run(q, 4.0);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->time, 4.0);
  EXPECT_EQ(r->reader_id, 7u);
  EXPECT_EQ(r->revision, 3u);
  ASSERT_EQ(r->records.size(), 3u);
  const auto& key = r->records[0];
  EXPECT_EQ(key.path, "/World/Key");
  EXPECT_EQ(key.display_name, "Key light");
  EXPECT_EQ(key.type_name, "SphereLight");
  EXPECT_TRUE(key.has_light_api);
  ASSERT_EQ(key.fields.size(), 3u);
  // kScene authors no radius on "Key", so 0.5 is the fallback of the SphereLight schema.
  EXPECT_EQ(key.fields.at("radius").value, FieldValue(field::Double{0.5}));
  // Absence is not a failure: the field stays in the record with source "none" and with neither
  // value nor error.
  EXPECT_EQ(key.fields.at("missing").source, "none");
  EXPECT_FALSE(key.fields.at("missing").value);
  EXPECT_FALSE(key.fields.at("missing").error);
  EXPECT_EQ(key.fields.at("world").error, "computed value does not match bool");
  // The instancer is reported although the selector does not pick it.
  EXPECT_EQ(r->issues,
            (std::vector<SceneIssue>{
                {"point_instancer", "Point-instanced lights are not expanded", "/World/Inst"}}));
}

TEST_F(SceneQueries, BoundFailsRatherThanTruncates) {
  SceneQuery q = base_query();
  q.result_bound = 2;
  auto r = run(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SceneError::scene(scene_.scene_path, "query result bound exceeded"));
  // Three lights match, so a bound of 3 is just enough and the limit is inclusive.
  q.result_bound = 3;
  EXPECT_TRUE(run(q));
}

TEST_F(SceneQueries, TimeMustBeFinite) {
  auto r = run(base_query(), std::nan(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SceneError::invalid_request("time must be finite"));
}

TEST_F(SceneQueries, CompositionIssuesFollowOrFail) {
  open("def SphereLight \"L\" {}\n", false, "subLayers = [@gone.usda@]");
  auto r = run(base_query());
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->issues.size(), 1u);
  EXPECT_EQ(r->issues[0].code, "composition");
  EXPECT_TRUE(r->issues[0].message.starts_with("UnresolvedSublayer { asset_path: "))
      << r->issues[0].message;
  EXPECT_EQ(r->issues[0].path, scene_.scene_path);
  // The flag is read at each evaluation, so the stage that has just answered with an issue now
  // fails without being opened again.
  scene_.strict_composition = true;
  auto strict = run(base_query());
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind, SceneError::Kind::Scene);
  EXPECT_TRUE(strict.error().message.starts_with("composition: [UnresolvedSublayer {"))
      << strict.error().message;
}

TEST_F(SceneQueries, StageInfoDefaultsAndAuthoredValues) {
  struct Row {
    const char* metadata;
    StageInfo expected;
  };
  // The expected values are up axis, metres per unit, time codes per second, frames per second,
  // start and end. With only framesPerSecond = 30 authored, both rates become 30. Values of the
  // wrong type fall back to the defaults, while -2 is passed on as authored.
  const Row rows[] = {
      {"", {"Y", 0.01, 24, 24, 0, 0}},
      {"framesPerSecond = 30", {"Y", 0.01, 30, 30, 0, 0}},
      {"metersPerUnit = \"1\"\nupAxis = 5", {"Y", 0.01, 24, 24, 0, 0}},
      {"metersPerUnit = 0.5\nupAxis = \"Z\"\ntimeCodesPerSecond = 48\nframesPerSecond = 25\n"
       "startTimeCode = 1001\nendTimeCode = 1100",
       {"Z", 0.5, 48, 25, 1001, 1100}},
      {"metersPerUnit = -2", {"Y", -2, 24, 24, 0, 0}},
  };
  for (const auto& row : rows) {
    open("def Xform \"X\" {}\n", false, row.metadata);
    auto info = read_stage_metadata(*scene_.stage, scene_.scene_path);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, row.expected) << row.metadata;
  }
}

TEST(CameraAccessors, MessagesForUnusableFields) {
  PrimRecord rec;
  rec.path = "/Cam";
  FieldResult ok;
  ok.value = field::Double{35.0};
  FieldResult blocked;
  blocked.blocked = true;
  FieldResult error;
  error.error = "x";
  // Keeps the usable value 35 and adds a connection, which shows that a connection alone makes the
  // field unusable.
  FieldResult connected = ok;
  connected.connections = {"/S.outputs:f"};
  // Present in the record but without value, block or error, which gets another message than a key
  // that is not there at all.
  FieldResult empty;
  FieldResult nan;
  nan.value = field::Double{std::nan("")};
  FieldResult token;
  token.value = field::Token{"perspective"};
  rec.fields = {{"ok", ok},       {"blocked", blocked}, {"error", error}, {"connected", connected},
                {"empty", empty}, {"nan", nan},         {"token", token}};
  auto msg = [&](std::string_view key) {
    auto r = camera_field_f64(rec, key);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(msg("ok"), "ok");
  EXPECT_EQ(msg("absent"), "invalid USD data: Camera /Cam: missing absent");
  EXPECT_EQ(msg("blocked"), "invalid USD data: Camera /Cam: unavailable or connected blocked");
  EXPECT_EQ(msg("error"), "invalid USD data: Camera /Cam: unavailable or connected error");
  EXPECT_EQ(msg("connected"), "invalid USD data: Camera /Cam: unavailable or connected connected");
  EXPECT_EQ(msg("empty"), "invalid USD data: Camera /Cam: no value for empty");
  EXPECT_EQ(msg("nan"), "invalid USD data: Camera /Cam: nan must be a finite number");
  EXPECT_EQ(msg("token"), "invalid USD data: Camera /Cam: token must be a finite number");
  // A key that the record does not hold counts as not connected instead of raising an error.
  const std::string_view keys[] = {"absent", "ok"};
  EXPECT_FALSE(any_field_connected(rec, keys));
  const std::string_view keys2[] = {"ok", "connected"};
  EXPECT_TRUE(any_field_connected(rec, keys2));
}

}  // namespace
}  // namespace zelvik::usd::scene
