// Occluder meshes: the checks in their order, world-space points in metres, ear clipping.

#include <cmath>
#include <limits>

#include "usd/occluder.hpp"
#include "usd/tests/scene_test_support.hpp"

namespace zelvik::usd::scene {
namespace {

using Tri = std::array<std::size_t, 3>;

// Signed area from x and y alone, positive for counter-clockwise corners. For (0,0), (2,0), (2,1)
// it is 0.5 * (2 * 1 - 2 * 0) = 1. Since z is ignored, it suits only faces lying in the xy plane.
double area2d(const std::vector<Point3>& p, const Tri& t) {
  const auto& a = p[t[0]];
  const auto& b = p[t[1]];
  const auto& c = p[t[2]];
  return 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
}

TEST(EarClipping, ConvexQuadStartsAtTheFirstCorner) {
  const std::vector<Point3> quad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  auto tris = triangulate_polygon(quad);
  ASSERT_TRUE(tris);
  // Triangles read as previous, corner, next. Corner 0 is the first ear and gives {3, 0, 1};
  // corners 1, 2 and 3 remain and form the last triangle. The exact order is part of what is
  // tested.
  EXPECT_EQ(*tris, (std::vector<Tri>{{3, 0, 1}, {1, 2, 3}}));
  // Clockwise seen from +z: the same ears, the normal points down.
  const std::vector<Point3> cw = {{0, 1, 0}, {1, 1, 0}, {1, 0, 0}, {0, 0, 0}};
  // Convexity has to be judged against the face's own normal. Measured against a fixed +z, every
  // corner of this quad would look reflex and no ear would be found.
  EXPECT_EQ(triangulate_polygon(cw), (std::vector<Tri>{{3, 0, 1}, {1, 2, 3}}));
}

TEST(EarClipping, ConvexPentagonInAnXDominantPlane) {
  // The pentagon lies in the plane x = 5, so dropping z would flatten it to a line. The clipping
  // has to work in y and z, where the corners run counter-clockwise.
  const std::vector<Point3> pent = {{5, 0, 0}, {5, 2, 0}, {5, 3, 1}, {5, 2, 2}, {5, 0, 2}};
  auto tris = triangulate_polygon(pent);
  ASSERT_TRUE(tris);
  // Corner 0 goes first, then corner 1 between its new neighbours 4 and 2, and the remaining 2, 3,
  // 4 close the face.
  EXPECT_EQ(*tris, (std::vector<Tri>{{4, 0, 1}, {4, 1, 2}, {2, 3, 4}}));
}

TEST(EarClipping, ConcaveLCoversExactlyTheL) {
  // L of area 3: the unit squares (0..2, 0..1) and (0..1, 1..2).
  const std::vector<Point3> l = {{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 2, 0}, {0, 2, 0}};
  auto tris = triangulate_polygon(l);
  ASSERT_TRUE(tris);
  // Clipping n corners without collinear leftovers gives n - 2 triangles, here 6 - 2 = 4.
  ASSERT_EQ(tris->size(), 4u);
  double total = 0;
  for (const auto& t : *tris) {
    // The L runs counter-clockwise, so a triangle with flipped winding would show up as a negative
    // area.
    const double a = area2d(l, t);
    EXPECT_GT(a, 0) << "every triangle keeps the face's orientation";
    total += a;
    // No triangle covers the notch (1..2, 1..2).
    const double cx = (l[t[0]][0] + l[t[1]][0] + l[t[2]][0]) / 3,
                 cy = (l[t[0]][1] + l[t[1]][1] + l[t[2]][1]) / 3;
    EXPECT_FALSE(cx > 1 && cy > 1) << t[0] << t[1] << t[2];
  }
  // The two squares' regions add up to 2 * 1 + 1 * 1 = 3. With the sign and centroid checks above,
  // a missing or doubled piece would change this sum.
  EXPECT_DOUBLE_EQ(total, 3.0);
}

TEST(EarClipping, DegenerateFaces) {
  // A face without area is a success with no triangles, which callers must keep apart from the
  // empty result that means clipping failed.
  const std::vector<Point3> line = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  auto none = triangulate_polygon(line);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Collinear corners are never ears, but the others are.
  const std::vector<Point3> with_collinear = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {1, 1, 0}};
  auto tris = triangulate_polygon(with_collinear);
  ASSERT_TRUE(tris);
  // Corner 1 lies on the line from 0 to 2 and is never clipped itself, yet it serves as a
  // neighbour in both triangles. Each has area 0.5, together the full triangle's 1.
  EXPECT_EQ(*tris, (std::vector<Tri>{{3, 0, 1}, {1, 2, 3}}));
  // A bow tie's lobes have opposite orientation and its net area is zero: no triangles.
  const std::vector<Point3> bowtie = {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}};
  // The shoelace terms are 0, -1, 1 and 0, which sum to zero, so the outcome is the same as for
  // the straight line above.
  auto bt = triangulate_polygon(bowtie);
  ASSERT_TRUE(bt);
  EXPECT_TRUE(bt->empty());
  // A vertex repeated at another index blocks every corner it sits on: no ear is left.
  const std::vector<Point3> pinched = {{0, 0, 0}, {2, 0, 0}, {1, 1, 0},
                                       {2, 2, 0}, {0, 2, 0}, {1, 1, 0}};
  // Corners 2 and 5 share the position (1, 1, 0). The face does have area, so the answer is a
  // failure and not an empty list.
  EXPECT_FALSE(triangulate_polygon(pinched));
}

TEST(EarClipping, RepeatedPositionsCollapseOnlyWhenClippingFails) {
  // Quads of an exported mesh whose last corner repeats the first, or two neighbours coincide.
  const std::vector<Point3> closed = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 0, 0}};
  EXPECT_FALSE(triangulate_polygon(closed));
  // The last corner equals the first, and the two are neighbours across the wrap. Corner 3 is
  // dropped and the three left form one triangle.
  EXPECT_EQ(triangulate_face(closed), (std::vector<Tri>{{0, 1, 2}}));
  const std::vector<Point3> doubled = {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  EXPECT_FALSE(triangulate_polygon(doubled));
  // Corners 0 and 1 coincide and 0 is kept, so clipping runs on 0, 2, 3, 4. The result still uses
  // the original numbering, which the caller needs to look up the points.
  EXPECT_EQ(triangulate_face(doubled), (std::vector<Tri>{{4, 0, 2}, {2, 3, 4}}));
  // After merging, fewer than three corners are left. That counts as a face without area, not as a
  // failure.
  const std::vector<Point3> point = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
  auto none = triangulate_face(point);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Faces the exact clipping handles come out unchanged; a pinch that is not between
  // neighbours still fails.
  const std::vector<Point3> quad = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  EXPECT_EQ(triangulate_face(quad), triangulate_polygon(quad));
  const std::vector<Point3> pinched = {{0, 0, 0}, {2, 0, 0}, {1, 1, 0},
                                       {2, 2, 0}, {0, 2, 0}, {1, 1, 0}};
  // The equal corners 2 and 5 have other corners between them on both sides, so merging neighbours
  // removes nothing and the failure stands.
  EXPECT_FALSE(triangulate_face(pinched));
}

// A record as the occluder query gives it, for a unit square at z = 0.
PrimRecord square_mesh(const std::string& path) {
  PrimRecord r;
  r.path = path;
  r.type_name = "Mesh";
  r.fields["points"].value = field::Points{{{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}};
  r.fields["counts"].value = field::Integers{{4}};
  r.fields["indices"].value = field::Integers{{0, 1, 2, 3}};
  // An empty list is a resolved value that says no holes. It differs from an entry without a value
  // and from a missing key, both of which are tested further down.
  r.fields["holes"].value = field::Integers{};
  // Row-major for column vectors: the translation sits at indices 3, 7 and 11, and the bottom row
  // 12 to 15 must be 0, 0, 0, 1.
  r.fields["transform"].value = field::Matrix4{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
  r.fields["visibility"].value = field::Token{"inherited"};
  return r;
}

// The default of one metre per unit keeps the expected points equal to the authored ones.
QueryResult result_of(std::vector<PrimRecord> records, double mpu = 1.0) {
  QueryResult r;
  r.stage.meters_per_unit = mpu;
  r.records = std::move(records);
  return r;
}

// Reduces the outcome to one string, so a test can compare success and the exact message of the
// first failed check in the same way.
std::string error_of(const QueryResult& r) {
  auto m = build_occluder_mesh(r);
  return m ? std::string("ok") : m.error().display();
}

TEST(OccluderMesh, MetersPerUnitIsCheckedFirst) {
  // Zero, negative, infinite and NaN scales are refused, even with no mesh to scale.
  for (double mpu : {0.0, -1.0, HUGE_VAL, std::nan("")}) {
    EXPECT_EQ(error_of(result_of({}, mpu)), "invalid USD data: invalid geometry metersPerUnit")
        << mpu;
    // This mesh has a fault of its own. Getting the stage's message, without the path /M, shows
    // that the scale is judged before any record.
    auto broken = square_mesh("/M");
    broken.fields.erase("points");
    EXPECT_EQ(error_of(result_of({broken}, mpu)),
              "invalid USD data: invalid geometry metersPerUnit");
  }
  // The smallest positive double passes: the rule is finite and above zero, with no lower
  // threshold.
  EXPECT_EQ(error_of(result_of({}, std::numeric_limits<double>::denorm_min())), "ok");
}

TEST(OccluderMesh, ChecksInTheirOrder) {
  // Each row damages a valid mesh in one way and names the message that must come out. The lambdas
  // capture nothing, which lets them convert to the plain function pointer.
  struct Row {
    const char* name;
    void (*change)(PrimRecord&);
    const char* message;
  };
  const Row rows[] = {
      {"no visibility", [](PrimRecord& r) { r.fields.erase("visibility"); },
       "cannot compute occluder visibility"},
      {"odd visibility",
       [](PrimRecord& r) { r.fields["visibility"].value = field::Token{"shown"}; },
       "cannot compute occluder visibility"},
      {"no points", [](PrimRecord& r) { r.fields["points"].value.reset(); }, "missing mesh points"},
      {"no counts", [](PrimRecord& r) { r.fields.erase("counts"); }, "missing face counts"},
      {"no indices", [](PrimRecord& r) { r.fields["indices"].value = field::Points{}; },
       "missing face indices"},
      {"no transform", [](PrimRecord& r) { r.fields["transform"].value.reset(); },
       "missing mesh transform"},
      {"perspective row",
       [](PrimRecord& r) {
         // Index 14 is row 3, column 2, part of the bottom row that an affine matrix needs to be
         // zero.
         std::get<field::Matrix4>(*r.fields["transform"].value).value[14] = 0.5;
       },
       "invalid affine mesh transform"},
      {"nan transform",
       [](PrimRecord& r) {
         // Index 3 is the x translation, so the bottom row is still right here and the finiteness
         // of the other entries is what gets tested.
         std::get<field::Matrix4>(*r.fields["transform"].value).value[3] = std::nan("");
       },
       "invalid affine mesh transform"},
      {"holes failed",
       [](PrimRecord& r) {
         // The entry is emptied and then given an error. The error is what makes it fail: an empty
         // entry without one means no holes.
         r.fields["holes"] = {};
         r.fields["holes"].error = "x";
       },
       "invalid hole indices"},
      {"holes missing", [](PrimRecord& r) { r.fields.erase("holes"); }, "invalid hole indices"},
      {"hole = face count", [](PrimRecord& r) { r.fields["holes"].value = field::Integers{{1}}; },
       "hole index out of range"},
      {"negative hole", [](PrimRecord& r) { r.fields["holes"].value = field::Integers{{-1}}; },
       "hole index out of range"},
      {"huge points",
       [](PrimRecord& r) {
         // The product overflows double to infinity, giving a single bad coordinate in an
         // otherwise good list.
         std::get<field::Points>(*r.fields["points"].value).values[2][0] = 1e308 * 10;
       },
       "nonfinite mesh points"},
      {"negative count", [](PrimRecord& r) { r.fields["counts"].value = field::Integers{{-4}}; },
       "negative face count"},
      {"counts beyond indices",
       [](PrimRecord& r) {
         // The faces ask for 4 + 1 = 5 indices and the mesh has 4.
         r.fields["counts"].value = field::Integers{{4, 1}};
       },
       "invalid face counts"},
      {"huge count", [](PrimRecord& r) { r.fields["counts"].value = field::Integers{{INT64_MAX}}; },
       "invalid face counts"},
      {"vertex out of range",
       [](PrimRecord& r) {
         // With four points the valid indices are 0 to 3, so 4 is the first one out of range.
         r.fields["indices"].value = field::Integers{{0, 1, 2, 4}};
       },
       "vertex index out of range"},
      {"two-vertex face",
       [](PrimRecord& r) {
         // The counts use up exactly the four indices, so the sum is right and the face size is
         // the reason for the refusal.
         r.fields["counts"].value = field::Integers{{2, 2}};
       },
       "face has fewer than three vertices"},
      {"unused indices", [](PrimRecord& r) { r.fields["counts"].value = field::Integers{{3}}; },
       "unused face indices"},
      {"pinched polygon",
       [](PrimRecord& r) {
         // Five points, with index 2 used twice, give the pinched outline of the clipping tests.
         // The repeated corners are not neighbours, so the fallback that merges positions cannot
         // rescue it.
         r.fields["points"].value =
             field::Points{{{0, 0, 0}, {2, 0, 0}, {1, 1, 0}, {2, 2, 0}, {0, 2, 0}}};
         r.fields["counts"].value = field::Integers{{6}};
         r.fields["indices"].value = field::Integers{{0, 1, 2, 3, 4, 2}};
       },
       "cannot triangulate polygon"},
  };
  for (const auto& row : rows) {
    // A fresh mesh for every row keeps one row's damage from reaching the next.
    auto mesh = square_mesh("/W/M");
    row.change(mesh);
    EXPECT_EQ(error_of(result_of({mesh})), std::string("invalid USD data: /W/M: ") + row.message)
        << row.name;
  }
}

TEST(OccluderMesh, HolesInvisibleMeshesAndOtherPrims) {
  // A two-vertex hole face passes; its indices are still checked.
  auto holed = square_mesh("/M");
  // Two faces of two corners, both listed as holes. Without the hole entries this is the
  // two-vertex error from the table above.
  holed.fields["counts"].value = field::Integers{{2, 2}};
  holed.fields["holes"].value = field::Integers{{0, 1}};
  EXPECT_EQ(error_of(result_of({holed})), "ok");
  // Index 9 is beyond the four points and is caught although it belongs to a hole face.
  holed.fields["indices"].value = field::Integers{{0, 1, 2, 9}};
  EXPECT_EQ(error_of(result_of({holed})), "invalid USD data: /M: vertex index out of range");
  // No hole value without an error: no holes.
  auto plain = square_mesh("/M");
  plain.fields["holes"] = {};
  EXPECT_EQ(error_of(result_of({plain})), "ok");

  auto hidden = square_mesh("/Hidden");
  hidden.fields["visibility"].value = field::Token{"invisible"};
  // An invisible mesh without points must be passed over, so visibility has to be settled before
  // the geometry is looked at. The Xform carries no fields at all and must be dropped by its type.
  hidden.fields.erase("points");
  PrimRecord xform;
  xform.path = "/X";
  xform.type_name = "Xform";
  auto tris = build_occluder_mesh(result_of({xform, hidden, square_mesh("/M")}));
  ASSERT_TRUE(tris);
  // The square alone contributes, with its two triangles.
  EXPECT_EQ(tris->size(), 2u);
}

TEST(OccluderMesh, PointsInWorldSpaceAndMetres) {
  auto mesh = square_mesh("/M");
  // Scales x by 2 and then moves by (10, 20, 30).
  mesh.fields["transform"].value =
      field::Matrix4{{2, 0, 0, 10, 0, 1, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1}};
  auto tris = build_occluder_mesh(result_of({mesh}, 0.01));
  ASSERT_TRUE(tris);
  ASSERT_EQ(tris->size(), 2u);
  // The first triangle is {3, 0, 1}. Corner 3 at (0, 1, 0) goes to (10, 21, 30) in world units,
  // and times 0.01 to (0.1, 0.21, 0.3) metres; corner 1 goes to (12, 20, 30) and then (0.12, 0.2,
  // 0.3).
  const OccluderTriangle first{
      {Point3{0.1, 0.21, 0.3}, Point3{0.1, 0.2, 0.3}, Point3{0.12, 0.2, 0.3}}};
  for (int v = 0; v < 3; ++v)
    for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ((*tris)[0].points[v][c], first.points[v][c]);
}

TEST(OccluderMesh, TaggedMeshesOfATextScene) {
  testing::SceneDir dir;
  const auto path = dir.scene("occ.usda", R"(
def Xform "Set" {
    bool zelvik:occluder = true
    def Mesh "Cube" {
        point3f[] points = [(0,0,0), (1,0,0), (1,1,0), (0,1,0), (0,0,1), (1,0,1), (1,1,1), (0,1,1)]
        int[] faceVertexCounts = [4, 4, 4, 4, 4, 4]
        int[] faceVertexIndices = [0,3,2,1, 4,5,6,7, 0,1,5,4, 1,2,6,5, 2,3,7,6, 3,0,4,7]
    }
    def Mesh "Hidden" {
        token visibility = "invisible"
    }
}
def Mesh "Untagged" {
    point3f[] points = [(0,0,0), (1,0,0), (0,1,0)]
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
}
)",
                              "metersPerUnit = 0.01");
  auto reader = spawn_scene_reader(path, {}, make_revision_counter());
  ASSERT_TRUE(reader) << reader.error().display();
  // With false, meshes count when tagged; the tag on Set reaches the Cube below it. Hidden has no
  // points and would be an error if it were not invisible.
  auto tagged = read_occluder_mesh(*reader, false, 0.0);
  ASSERT_TRUE(tagged) << tagged.error().display();
  // Six quads with two triangles each.
  ASSERT_EQ(tagged->triangles.size(), 12u);
  // The cube's corners are at 0 or 1 unit, so at 0.01 metres per unit every coordinate is exactly
  // one of two values.
  for (const auto& t : tagged->triangles)
    for (const auto& p : t.points)
      for (double c : p) EXPECT_TRUE(c == 0.0 || c == 0.01) << c;
  auto all = read_occluder_mesh(*reader, true, 0.0);
  ASSERT_TRUE(all);
  // Passing true adds the single triangle of Untagged.
  EXPECT_EQ(all->triangles.size(), 13u);
  EXPECT_EQ(all->reader_id, tagged->reader_id);
  EXPECT_EQ(all->time, 0.0);
}

TEST(OccluderMesh, TimeVaryingOnlyWhenTheSelectedGeometryCanChange) {
  // An untagged mesh animates: it matters only when untagged meshes are occluders.
  constexpr const char* kScene = R"(
def Xform "Set" {
    bool zelvik:occluder = true
    double3 xformOp:translate.timeSamples = { 1: (0, 0, 0), 10: (0, 0, 0) }
    uniform token[] xformOpOrder = ["xformOp:translate"]
    def Mesh "Tri" {
        point3f[] points.timeSamples = { 1: [(0,0,0), (1,0,0), (0,1,0)] }
        int[] faceVertexCounts = [3]
        int[] faceVertexIndices = [0, 1, 2]
    }
}
def Mesh "Untagged" {
    point3f[] points = [(0,0,0), (1,0,0), (0,1,0)]
    point3f[] points.timeSamples = { 1: [(0,0,0), (1,0,0), (0,1,0)], 10: [(0,0,0), (2,0,0), (0,1,0)] }
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
}
)";
  testing::SceneDir dir;
  const auto path = dir.scene("vary.usda", kScene, "metersPerUnit = 1");
  auto reader = spawn_scene_reader(path, {}, make_revision_counter());
  ASSERT_TRUE(reader) << reader.error().display();
  auto tagged = read_occluder_mesh(*reader, false, 1.0);
  ASSERT_TRUE(tagged) << tagged.error().display();
  // Time samples alone do not count as change: the translation has two equal samples and the
  // points have a single one, so the geometry is the same at every time.
  EXPECT_FALSE(tagged->time_varying);
  auto all = read_occluder_mesh(*reader, true, 1.0);
  ASSERT_TRUE(all) << all.error().display();
  // Untagged moves a point from x = 1 to x = 2 between its two samples, and it is now selected.
  EXPECT_TRUE(all->time_varying);

  // The answer of another stage state, or one without the fields, proves nothing.
  auto occluders = query_scene_at_time(*reader, occluder_query(false), 1.0);
  auto variance = query_scene_at_time(*reader, occluder_variance_query(), 1.0);
  ASSERT_TRUE(occluders && variance);
  // The control case: both answers come from the same reader and revision, and each field is
  // there. The variants below spoil one thing at a time.
  EXPECT_FALSE(occluder_geometry_varies(*occluders, *variance));
  auto other = *variance;
  // A different revision means the variance answer may describe other geometry. When in doubt the
  // result is true, which costs a repeated read instead of stale occluders.
  ++other.revision;
  EXPECT_TRUE(occluder_geometry_varies(*occluders, other));
  other = *variance;
  for (auto& record : other.records) record.fields.erase("points_vary");
  EXPECT_TRUE(occluder_geometry_varies(*occluders, other));
  other = *variance;
  // A selected mesh with no variance record counts as varying, not as constant.
  other.records.clear();
  EXPECT_TRUE(occluder_geometry_varies(*occluders, other));
}

}  // namespace
}  // namespace zelvik::usd::scene
