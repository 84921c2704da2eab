// Cameras read through the reader, with the listing of cameras in the error.

#include <stdexcept>

#include "usd/camera.hpp"
#include "usd/tests/scene_test_support.hpp"

namespace zelvik::usd::scene {
namespace {

// Both the top-level prims and the cameras under /a are written out of alphabetical order, so the
// sorted listing expected below cannot come from plain authoring order.
constexpr const char* kCameras = R"(
def Xform "b" {
    def Camera "Cam" {
        float focalLength = 35
        float2 clippingRange = (0.5, 200)
        double3 xformOp:translate = (1, 2, 3)
        uniform token[] xformOpOrder = ["xformOp:translate"]
    }
}
def Xform "a" {
    def Camera "Cam" {
        float focalLength = nan
    }
    def Camera "Wide" {
        double3 clippingRange = (1, 2, 3)
    }
    def Camera "Driven" {
        float focalLength.connect = </a/Shader.outputs:focal>
    }
    def Camera "Ortho" {
        token projection = "orthographic"
        float horizontalApertureOffset = 1.5
    }
}
)";

class Cameras : public ::testing::Test {
 protected:
  SceneReader open(const std::string& body) {
    auto r = spawn_scene_reader(dir_.scene("cams.usda", body), {}, make_revision_counter());
    // ASSERT macros need a function returning void, so a failed open is thrown instead and ends
    // the test with the reader's message.
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*r);
  }
  std::string error_of(SceneReader& reader, const std::string& path) {
    auto r = read_camera(reader, path, 1.0);
    // Success becomes the text "ok", so a camera that unexpectedly reads well shows up as an
    // ordinary message mismatch.
    return r ? std::string("ok") : r.error().display();
  }
  // As a fixture member it outlives the readers held in the test bodies, which may still need the
  // scene file.
  testing::SceneDir dir_;
};

TEST_F(Cameras, ReadsAuthoredAndFallbackValues) {
  auto reader = open(kCameras);
  auto cam = read_camera(reader, "/b/Cam", 2.0);
  ASSERT_TRUE(cam) << cam.error().display();
  EXPECT_EQ(cam->path, "/b/Cam");
  EXPECT_EQ(cam->time, 2.0);
  EXPECT_EQ(cam->projection, "perspective");
  EXPECT_EQ(cam->focal_length, 35.0);
  // The apertures are not authored on this camera, so schema fallbacks appear. They have float
  // precision: 20.955 has no exact binary form, and comparing with the double literal would fail.
  EXPECT_EQ(cam->horizontal_aperture, static_cast<float>(20.955));
  EXPECT_EQ(cam->vertical_aperture, static_cast<float>(15.2908));
  EXPECT_EQ(cam->horizontal_aperture_offset, 0.0);
  EXPECT_EQ(cam->vertical_aperture_offset, 0.0);
  EXPECT_EQ(cam->clipping_range, (std::array<double, 2>{0.5, 200}));
  // Row-major, so the translation (1, 2, 3) sits at indices 3, 7 and 11.
  EXPECT_EQ(cam->transform,
            (std::array<double, 16>{1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1}));
  EXPECT_EQ(cam->stage.meters_per_unit, 0.01);

  auto ortho = read_camera(reader, "/a/Ortho", std::nullopt);
  ASSERT_TRUE(ortho);
  EXPECT_EQ(ortho->projection, "orthographic");
  EXPECT_EQ(ortho->horizontal_aperture_offset, 1.5);
}

TEST_F(Cameras, MessagesInTheirOrder) {
  auto reader = open(kCameras);
  // The path checks come before any prim lookup, with the request to select a camera ahead of the
  // path syntax check. /b exists but is an Xform, and it gets the same answer as /nowhere, which
  // does not exist.
  const std::pair<const char*, std::string> rows[] = {
      {"", "invalid USD request: select a USD Camera prim"},
      {"/", "invalid USD request: select a USD Camera prim"},
      {"/b/Cam/", "invalid USD request: root must be an absolute prim path"},
      {"/b.Cam", "invalid USD request: root must be an absolute prim path"},
      {"/a/Cam", "invalid USD data: Camera /a/Cam: focal must be a finite number"},
      // A value of another kind is a field error, not a missing value.
      {"/a/Wide", "invalid USD data: Camera /a/Wide: unavailable or connected clip"},
      {"/a/Driven", "invalid USD data: Camera /a/Driven: unavailable or connected focal"},
      {"/b",
       "invalid USD data: /b is missing or is not a USD Camera\n"
       "Available USD Camera prims (copy a path into Camera Prim):\n"
       "  /a/Cam\n  /a/Driven\n  /a/Ortho\n  /a/Wide\n  /b/Cam"},
      {"/nowhere",
       "invalid USD data: /nowhere is missing or is not a USD Camera\n"
       "Available USD Camera prims (copy a path into Camera Prim):\n"
       "  /a/Cam\n  /a/Driven\n  /a/Ortho\n  /a/Wide\n  /b/Cam"},
  };
  for (const auto& [path, message] : rows) EXPECT_EQ(error_of(reader, path), message) << path;
}

// Selecting a parent does not descend to its only camera; the path is refused and the camera is
// merely offered in the listing.
TEST_F(Cameras, NestedCameraIsListedNotTaken) {
  auto reader = open("def Xform \"Rig\" {\n  def Camera \"Cam\" {}\n}\n");
  EXPECT_EQ(error_of(reader, "/Rig"),
            "invalid USD data: /Rig is missing or is not a USD Camera\n"
            "Available USD Camera prims (copy a path into Camera Prim):\n  /Rig/Cam");
}

TEST_F(Cameras, ListingWithoutCameras) {
  auto reader = open("def Xform \"World\" {}\n");
  EXPECT_EQ(error_of(reader, "/World"),
            "invalid USD data: /World is missing or is not a USD Camera\nNo USD Camera prims found "
            "in this scene.");
  // An empty scene is a successful listing with no entries, not an error; only reading a camera
  // fails.
  auto listing = list_camera_prims(reader);
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->empty());
}

TEST(CameraRecords, WrongKindsGiveTheInvalidTexts) {
  // Builds a record that passes every check, so each case below can spoil one field and attribute
  // the error to it.
  auto good = [] {
    PrimRecord r;
    r.path = "/C";
    auto set = [&](const char* key, FieldValue v) { r.fields[key].value = std::move(v); };
    set("transform", field::Matrix4{});
    set("projection", field::Token{"perspective"});
    set("clip", field::Vec2{{1, 2}});
    for (const char* k : {"focal", "width", "height", "offset_x", "offset_y"})
      set(k, field::Double{1});
    return r;
  };
  EXPECT_TRUE(camera_sample_from_record(good()));
  const std::pair<const char*, const char*> rows[] = {
      {"transform", "invalid USD data: Camera /C: invalid world transform"},
      {"projection", "invalid USD data: Camera /C: invalid projection"},
      {"clip", "invalid USD data: Camera /C: invalid clipping range"},
      {"offset_y", "invalid USD data: Camera /C: offset_y must be a finite number"},
  };
  for (const auto& [key, message] : rows) {
    auto r = good();
    // A String is the wrong kind for each of these keys, projection included, because Token and
    // String are distinct field types even when both hold text.
    r.fields[key].value = field::String{"x"};
    auto s = camera_sample_from_record(r);
    // Must stop the test here, since calling error() on a result that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(s) << key;
    EXPECT_EQ(s.error().display(), message);
  }
  // Checks run in order: transform first, then projection, clip and the numbers.
  auto r = good();
  // Two faults at once: focal is absent and projection has the wrong kind. The projection error
  // comes out first, and once that is repaired the missing focal surfaces.
  r.fields.erase("focal");
  r.fields["projection"].value = field::String{"x"};
  EXPECT_EQ(camera_sample_from_record(r).error().display(),
            "invalid USD data: Camera /C: invalid projection");
  r.fields["projection"].value = field::Token{"perspective"};
  EXPECT_EQ(camera_sample_from_record(r).error().display(),
            "invalid USD data: Camera /C: missing focal");
}

}  // namespace
}  // namespace zelvik::usd::scene
