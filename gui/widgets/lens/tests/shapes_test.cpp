// The lens view's shape records, byte for byte as the GPU reads them, and the scene bounds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "gui/widgets/lens/shapes.hpp"

namespace zelvik::gui::lens {
namespace {

using core::Element;

// Builds small lenses by hand, turns them into draw records and scene bounds, and compares the
// results with values derived from the geometry. The builders fill one Element each. Its
// separation is the gap to the next element, and the records place everything along z after
// subtracting half the sum of the gaps, so gaps of 5 and 10 start the lens at -7.5. The byte tests
// read records by offset, so a field that moves fails even while its name still compiles. Later
// tests read named fields for the pairing, fallback and limit rules. The bounds tests come last
// because they take finished records as input.
Element face(core::LensSurface s, double sep, core::Material after = core::Air{}) {
  Element e;
  e.default_separation_mm = sep;
  e.kind = s;
  e.material_after = after;
  return e;
}
// Without the last argument there is air behind the face, so it can close a glass body but not
// open one.
Element sphere(double r, double ap, double sep, core::Material after = core::Air{}) {
  return face(core::SphericalLens{r, ap}, sep, after);
}
Element iris(double opening, double sep) {
  Element e;
  e.default_separation_mm = sep;
  core::Iris i;
  i.default_opening_radius_mm = opening;
  e.kind = i;
  return e;
}
// Takes the full width and height; the records hold halves, so 36 by 24 is read back as 18 and 12.
Element sensor(double w, double h, double sep = 0) {
  Element e;
  e.default_separation_mm = sep;
  e.kind = core::SensorElement{w, h};
  return e;
}
Element barrel(double radius, double offset_z, double fwd, double back, double sep) {
  Element e;
  e.default_separation_mm = sep;
  core::BodyBarrel b;
  b.radius_mm = radius;
  b.offset_z_mm = offset_z;
  b.forward_ext_mm = fwd;
  b.backward_ext_mm = back;
  e.kind = b;
  return e;
}

// Copies the four bytes out, because reading a float through a cast pointer would break the
// aliasing rules. The offset is not checked: offset + 4 must stay within sizeof(T).
template <class T>
float f32_at(const T& record, std::size_t offset) {
  float v;
  std::memcpy(&v, reinterpret_cast<const std::byte*>(&record) + offset, 4);
  return v;
}
template <class T>
std::uint32_t u32_at(const T& record, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const std::byte*>(&record) + offset, 4);
  return v;
}

struct FloatWord {
  std::size_t offset;
  float value;
};
// One lens with the bytes expected of its record. Offsets that are not listed are not checked. The
// elements stay empty where the caller has already built the record.
struct WordCase {
  const char* name;
  std::vector<Element> elements;
  std::vector<FloatWord> floats;
  std::vector<std::pair<std::size_t, std::uint32_t>> words;
};

void check_words(const auto& record, const WordCase& c) {
  for (const auto& [offset, value] : c.floats)
    EXPECT_FLOAT_EQ(f32_at(record, offset), value) << c.name << " at byte " << offset;
  // Codes, flags and indices need an exact integer comparison. Read as floats, 0 and 1 are
  // neighbouring tiny values, which EXPECT_FLOAT_EQ would accept as equal.
  for (const auto& [offset, value] : c.words)
    EXPECT_EQ(u32_at(record, offset), value) << c.name << " at byte " << offset;
}

TEST(LensViewShapes, BodyRecordBytes) {
  // Depth of the cylindrical back at its rim: radius 30 and aperture 10 give 30 - sqrt(800), about
  // 1.716. The radius is positive, so the rim lies further along z than the vertex and the body's
  // far bound at byte 116 grows by this much.
  const float sag_back = 30.0f - std::sqrt(900.0f - 100.0f);
  // In the first case the vertices lie at -7.5 and -2.5 and the apertures are 20 and 18. The rim
  // narrows by 2 over 5 mm, a slope of 0.4, so its cone closes 20 / 0.4 = 50 mm behind the front
  // vertex, at 42.5 (byte 72), and its half angle is atan(0.4). Equal apertures give a cylinder
  // instead: flag 0 at byte 96, the radius at byte 88 and angle 0.
  const std::vector<WordCase> cases = {
      {"convex front, convex back (cone rim)",
       {sphere(50, 20, 5, core::SimpleGlass{1.5, 60}), sphere(-40, 18, 10), sensor(36, 24)},
       {{0, -7.5f},
        {4, 42.5f},
        {8, 50.0f},
        {32, -7.5f},
        {36, -42.5f},
        {40, 40.0f},
        {64, 0.0f},
        {72, 42.5f},
        {84, -1.0f},
        {88, 0.0f},
        {92, std::atan(0.4f)},
        {112, -7.5f},
        {116, -2.5f},
        {120, 20.0f},
        {124, 1.5f}},
       {{20, 2},
        {52, 3},
        {96, 1},
        {100, 0},
        {104, 0},
        {108, 0},
        {128, 0},
        {132, 1},
        {136, 0},
        {140, 0}}},
      {"flat front, cylindrical back (cylinder rim, offsets, Sellmeier)",
       {[] {
          // With the last five coefficients 0, the squared index is 1 + 1.25 = 2.25 at any
          // wavelength, hence 1.5 at byte 124.
          Element e = face(core::FlatLens{10}, 4, core::SellmeierCoefficients{1.25, 0, 0, 0, 0, 0});
          // Only the front face is shifted, so the rim runs from (1, 2, -2) to (0, 0, 2). That is
          // (-1, -2, 4) with length sqrt(21), which gives the -1 / sqrt(21) at byte 76.
          e.offset_x_mm = 1;
          e.offset_y_mm = 2;
          return e;
        }(),
        face(core::CylindricalLens{30, 10, 90}, 0)},
       {{0, -2.0f},
        {4, -2.0f},
        {8, 0.0f},
        {12, 0.0f},
        {16, 0.0f},
        {24, 1.0f},
        {28, 2.0f},
        {36, 32.0f},
        {40, 30.0f},
        {44, 1.0f},
        {48, std::cos(static_cast<float>(M_PI / 2))},
        {64, 1.0f},
        {68, 2.0f},
        {72, -2.0f},
        {76, -1.0f / std::sqrt(21.0f)},
        {88, 10.0f},
        {92, 0.0f},
        {112, -2.0f},
        {116, 2.0f + sag_back},
        {124, 1.5f}},
       {{20, 0}, {52, 9}, {96, 0}}},
      {"concave front, concave back",
       {sphere(-25, 8, 3, core::RefractiveIndex{1.7}), sphere(25, 8, 0)},
       {{4, -26.5f},
        {8, 25.0f},
        {36, 26.5f},
        {112, -1.5f - (25.0f - std::sqrt(625.0f - 64.0f))},
        {116, 1.5f + (25.0f - std::sqrt(625.0f - 64.0f))},
        {124, 1.7f}},
       {{20, 4}, {52, 5}, {96, 0}}},
      {"spherical faces of curvature 0 and cylindrical concave front",
       {face(core::CylindricalLens{-20, 6, 0}, 2, core::SimpleGlass{1.6, 40}), sphere(0, 6, 0)},
       {{4, -21.0f}, {12, 0.0f}, {16, 1.0f}, {36, 1.0f}, {40, 0.0f}, {116, 1.0f}},
       {{20, 8}, {52, 5}}},
  };
  for (const auto& c : cases) {
    const auto bodies = lens_view_glass_instances(c.elements);
    // Must stop the test on failure, since bodies[0] is read next.
    ASSERT_EQ(bodies.size(), 1u) << c.name;
    check_words(bodies[0], c);
  }
}

TEST(LensViewShapes, BarrelIrisAndSensorRecordBytes) {
  // The barrel has an invalid radius and forward extent on purpose: -1 and NaN both have to arrive
  // as 0, while the valid backward extent of 5 is kept. Its z is 10 + 2 = 12 before centring, as
  // its own offset adds to the gap before it.
  const std::vector<Element> lens = {sphere(50, 20, 10, core::SimpleGlass{1.5, 60}),
                                     barrel(-1, 2, std::numeric_limits<double>::quiet_NaN(), 5, 3),
                                     sphere(-50, 15, 4), iris(0, 6), sensor(36, 24)};
  // T = 23: centring subtracts 11.5.
  const auto barrels = lens_view_body_barrel_instances(lens);
  ASSERT_EQ(barrels.size(), 1u);
  check_words(barrels[0], {"barrel",
                           {},
                           {{0, 0}, {4, 0}, {8, 12.0f - 11.5f}, {12, 0}, {16, 0}, {20, 5}},
                           {{24, 1}, {28, 0}}});

  // An opening of 0 takes the aperture of the face before; the outer radius is the largest face.
  const IrisShape i = lens_view_iris_instance(lens);
  check_words(i, {"iris",
                  {},
                  {{8, 17.0f - 11.5f}, {12, 15.0f}, {16, 20.0f}, {20, 0.6f}},
                  {{24, 1}, {28, 3}, {32, 0}, {36, 0}}});

  const SensorShape s = lens_view_sensor_instances(lens);
  check_words(s, {"sensor",
                  {},
                  {{8, 23.0f - 11.5f}, {12, 18.0f}, {16, 12.0f}, {20, 0.1f}},
                  {{24, 1}, {28, 1}, {32, 4}, {36, 0}}});
}

TEST(LensViewShapes, BodyPairing) {
  const core::SimpleGlass glass{1.5, 60};
  struct Case {
    const char* name;
    std::vector<Element> elements;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bodies;
  };
  // A body needs glass behind one face and another face after it. An iris or the sensor in between
  // ends the search, while a barrel is passed over. In the doublet the middle face is the back of
  // one body and the front of the next.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"air after a face", {sphere(50, 10, 5), sphere(-50, 10, 5)}, {}},
      {"glass into an iris", {sphere(50, 10, 5, glass), iris(4, 5), sphere(-50, 10, 5)}, {}},
      {"glass into the sensor", {sphere(50, 10, 5, glass), sensor(36, 24)}, {}},
      {"a barrel between the faces",
       {sphere(50, 10, 5, glass), barrel(12, 0, 2, 2, 1), sphere(-50, 10, 5)},
       {{0, 2}}},
      {"a cemented doublet",
       {sphere(50, 10, 5, glass), sphere(-30, 10, 2, glass), sphere(-80, 10, 5)},
       {{0, 1}, {1, 2}}},
  };
  for (const auto& c : cases) {
    const auto bodies = lens_view_glass_instances(c.elements);
    ASSERT_EQ(bodies.size(), c.bodies.size()) << c.name;
    for (std::size_t k = 0; k < bodies.size(); ++k) {
      EXPECT_EQ(bodies[k].front_element, c.bodies[k].first) << c.name;
      EXPECT_EQ(bodies[k].back_element, c.bodies[k].second) << c.name;
    }
  }
  // The barrel's separation still moves the back face along the axis: 5 + 1, centred by -5.5.
  const auto moved = lens_view_glass_instances(cases[4].elements);
  EXPECT_FLOAT_EQ(moved[0].back.center_z, 6.0f - 50.0f - 5.5f);
}

TEST(LensViewShapes, CoincidentFacesGiveAZeroRimDirection) {
  const auto bodies = lens_view_glass_instances(
      std::vector<Element>{sphere(50, 10, 0, core::SimpleGlass{1.5, 60}), sphere(-50, 10, 0)});
  ASSERT_EQ(bodies.size(), 1u);
  // Both vertices share one point, so the line between them has length 0 and normalising it would
  // give NaN. Zero components are expected, with the rim still a cylinder of the common aperture.
  EXPECT_EQ(bodies[0].rim_dir_x, 0.0f);
  EXPECT_EQ(bodies[0].rim_dir_z, 0.0f);
  EXPECT_EQ(bodies[0].rim_radius, 10.0f);
  EXPECT_EQ(bodies[0].rim_is_cone, 0u);
}

TEST(LensViewShapes, IrisAndSensorChoices) {
  // No lens face at all: both radii 5.
  IrisShape lone = lens_view_iris_instance(std::vector<Element>{iris(0, 2), sensor(10, 10)});
  EXPECT_EQ(lone.inner_radius, 5.0f);
  EXPECT_EQ(lone.outer_radius, 5.0f);
  // Only the first iris and the last sensor are drawn; an opening beyond the largest face is
  // limited to it.
  const std::vector<Element> lens = {sphere(50, 8, 2), iris(30, 2), iris(1, 2), sensor(10, 10, 1),
                                     sensor(20, 10)};
  const IrisShape first = lens_view_iris_instance(lens);
  EXPECT_EQ(first.element_index, 1u);
  EXPECT_EQ(first.inner_radius, 8.0f);
  EXPECT_EQ(lens_view_sensor_instances(lens).element_index, 4u);
  // Nothing of either kind: all-zero records.
  const std::vector<Element> bare = {sphere(50, 8, 2)};
  const IrisShape none = lens_view_iris_instance(bare);
  const SensorShape no_sensor = lens_view_sensor_instances(bare);
  // Comparing all 40 bytes also covers fields that the byte tests do not list.
  const std::array<std::byte, 40> zero{};
  EXPECT_EQ(std::memcmp(&none, zero.data(), 40), 0);
  EXPECT_EQ(std::memcmp(&no_sensor, zero.data(), 40), 0);
}

TEST(LensViewShapes, SceneBounds) {
  // With nothing to enclose, the box stays inverted, min above max, so a caller can tell it from a
  // real one.
  const SceneBounds empty = lens_view_scene_bounds({}, {}, {}, {});
  EXPECT_EQ(empty.min[0], 1e9f);
  EXPECT_EQ(empty.max[2], -1e9f);

  // The sensor's width widens scene axis 1 (y), its height axis 2 (x).
  const SensorShape s = lens_view_sensor_instances(std::vector<Element>{sensor(36, 24)});
  const SceneBounds sb = lens_view_scene_bounds({}, {}, s, {});
  // A lone sensor sits at z = 0, so only its 0.1 mm margin gives the box depth. Scene units are
  // millimetres times 0.002.
  EXPECT_FLOAT_EQ(sb.min[0], -0.1f * 0.002f);
  EXPECT_FLOAT_EQ(sb.max[1], 18.0f * 0.002f);
  EXPECT_FLOAT_EQ(sb.max[2], 12.0f * 0.002f);

  // The gaps sum to 15, so the barrel and the iris both sit at 7.5 after centring. The barrel
  // reaches 4 mm forward, to 11.5, past everything else.
  const std::vector<Element> lens = {sphere(50, 20, 5, core::SimpleGlass{1.5, 60}),
                                     sphere(-40, 18, 10), barrel(25, 0, 4, 1, 0), iris(5, 0)};
  const LensScene scene = build_lens_scene(lens);
  const SceneBounds b =
      lens_view_scene_bounds(scene.bodies, scene.barrels, scene.sensor, scene.iris);
  const float s2 = 0.002f;
  // Body: axis -7.5 .. -2.5 mm widened by a tenth of the aperture; the barrel (radius 25.5 with
  // its margin) sets the lateral extent and the far end of the axis.
  EXPECT_FLOAT_EQ(b.min[0], -7.5f * s2 - 20.0f * s2 * 0.1f);
  EXPECT_FLOAT_EQ(b.max[0], (7.5f + 4.0f) * s2);
  EXPECT_FLOAT_EQ(b.max[1], 25.5f * s2);
  EXPECT_FLOAT_EQ(b.min[2], -25.5f * s2);
}

}  // namespace
}  // namespace zelvik::gui::lens
