// Byte layouts of the uniform records and the colour matrices of the working spaces.
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/render/color_space.hpp"
#include "core/render/ghost_draw.hpp"
#include "core/render/post_process.hpp"
#include "core/render/uniforms.hpp"

namespace zelvik::core {
namespace {

// Checks the byte layout and values of the records handed to the shaders, and the colour matrices
// that some of them carry. Each test fills plain settings structs, calls the builder under test
// and compares the result by field, by raw bytes or by both, so no GPU device is needed. The two
// templates here read four bytes at a byte offset, which pins the position of a value as well as
// its amount; the offset plus four must stay within the record. Small factories build the lens
// elements and draw records, and no state is shared between tests.
template <typename T>
float f32_at(const T& record, std::size_t offset) {
  float v;
  std::memcpy(&v, reinterpret_cast<const std::byte*>(&record) + offset, 4);
  return v;
}

// Reads through memcpy because casting the record's address to an integer pointer would break the
// aliasing rules. Also used on padding, where exact zero bits are expected.
template <typename T>
std::uint32_t u32_at(const T& record, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const std::byte*>(&record) + offset, 4);
  return v;
}

TEST(DrawSettingsRecord, SensorExtentsWithScenePadding) {
  RenderSettings s;
  s.sensor_window.width_mm = 36.0f;
  s.sensor_window.format_width_px = 1920;
  s.sensor_window.format_height_px = 1080;
  s.sensor_window.crop_x = 0.5f;
  s.sensor_window.offset_x_mm = 1.5f;
  s.sensor_window.offset_y_mm = -2.0f;
  // One bit above the 32-bit range, so that the record's 32-bit count must drop the high word and
  // keep 7.
  s.simulation.instance_count = (1ull << 32) + 7;
  const DrawSettings d = draw_settings_record(s, 1.08f);
  EXPECT_EQ(f32_at(d, 0), 1.5f);
  EXPECT_EQ(f32_at(d, 4), -2.0f);
  // The crop narrows the width only: 36 mm * 0.5 * 1.08, halved, is 9.72. The height below comes
  // from the uncropped width through the format's aspect: 1080 / 1920 * 36 = 20.25 mm, and 20.25 *
  // 1.08 / 2 = 10.935.
  EXPECT_EQ(f32_at(d, 8), 0.5f * ((0.5f * 36.0f) * 1.08f));
  EXPECT_EQ(f32_at(d, 12), 0.5f * ((1.0f * ((1080.0f / 1920.0f * 36.0f) * 1.0f)) * 1.08f));
  EXPECT_EQ(u32_at(d, 16), 7u);  // low 32 bits
  for (std::size_t o = 20; o < 32; o += 4) EXPECT_EQ(u32_at(d, o), 0u);
}

// A full crop makes the width zero and a NaN scale makes the height NaN; both must come out as the
// float epsilon, so the half extents stay above zero.
TEST(DrawSettingsRecord, DegenerateExtentsStayPositive) {
  RenderSettings s;
  s.sensor_window.crop_x = 1.0f;
  s.sensor_window.format_width_px = 0;  // divides by 0.01 instead
  s.sensor_window.height_scale = NAN;
  const DrawSettings d = draw_settings_record(s, 1.08f);
  EXPECT_EQ(d.half_width_mm, 1.1920929e-7f);
  EXPECT_EQ(d.half_height_mm, 1.1920929e-7f);
  s.sensor_window.height_scale = 1.0f;
  s.sensor_window.format_height_px = 1;
  // The zero format width is still set, so the aspect is 1 / 0.01 = 100 and the half height 0.5 *
  // 100 * 36 = 1800. The full crop in x does not touch it.
  EXPECT_FLOAT_EQ(draw_settings_record(s, 1.0f).half_height_mm, 0.5f * (1.0f / 0.01f) * 36.0f);
}

// The arguments go to Iris by position, so their order must follow its fields. The rotation is in
// degrees; the record holds radians.
Element iris_element(std::uint32_t blades, double radius, double rotation, double roundness,
                     double sharpness) {
  Element e;
  e.kind = Iris{blades, radius, rotation, roundness, sharpness};
  e.material_after = Air{};
  return e;
}

TEST(IrisSettingsRecord, FieldsFromTheFirstIris) {
  struct Case {
    std::uint32_t blades;
    double sharpness;
    float blade_count;
    float edge_sharpness;
  };
  // Fewer than three blades become three. The expected sharpness fits (sharpness + 0.1) clamped to
  // 0..1, cubed and multiplied by 1000: 0.4 gives 0.125 * 1000 = 125, 0 gives 1, and -0.1 or less
  // gives 0.
  const Case cases[] = {{0, 1.0, 3.0f, 1000.0f}, {1, 0.9, 3.0f, 1000.0f},
                        {2, 0.0, 3.0f, 1.0f},    {3, -0.1, 3.0f, 0.0f},
                        {4, -5.0, 4.0f, 0.0f},   {9, 0.4, 9.0f, 0.5f * 0.5f * 0.5f * 1000.0f}};
  for (const Case& c : cases) {
    // The element before the iris must be skipped and the second iris ignored: its 12 blades and
    // radius of 9 would show up in the checks below. The roundness of 1.5 tests the upper clamp to
    // 1.
    const std::vector<Element> lens = {Element{},
                                       iris_element(c.blades, 4.0, 90.0, 1.5, c.sharpness),
                                       iris_element(12, 9.0, 0.0, 0.0, 1.0)};
    const IrisSettings s = iris_settings_record(lens);
    EXPECT_EQ(s.present, 1u);
    EXPECT_EQ(s.blade_count, c.blade_count) << c.blades;
    EXPECT_EQ(s.opening_radius_mm, 4.0f);
    EXPECT_EQ(s.roundness, 1.0f);
    EXPECT_EQ(s.rotation_rad, 90.0f * 0.017453292f);
    EXPECT_FLOAT_EQ(s.edge_sharpness, c.edge_sharpness) << c.sharpness;
  }
  const IrisSettings none = iris_settings_record(std::vector<Element>{Element{}});
  const IrisSettings zero{};
  // Compares every byte, so a lens without an iris must give a wholly zero record, not just a
  // cleared present flag.
  EXPECT_EQ(std::memcmp(&none, &zero, sizeof none), 0);
  EXPECT_EQ(none.present, 0u);
  // A closed iris keeps a radius of float epsilon instead of zero, and the negative roundness
  // tests the lower clamp to 0.
  const std::vector<Element> closed = {iris_element(6, 0.0, 0.0, -1.0, 1.0)};
  EXPECT_EQ(iris_settings_record(closed).opening_radius_mm, 1.1920929e-7f);
  EXPECT_EQ(iris_settings_record(closed).roundness, 0.0f);
}

// The barrel values depend on the kind, so a kind 1 record can be told apart from the others once
// its values are copied into a tweak record.
GhostDrawRecord draw_record(std::uint64_t path_id, std::uint8_t kind, std::uint32_t crossings = 0) {
  GhostDrawRecord r;
  r.ranges = {{0, 0, 3}};
  r.path_id = path_id;
  r.kind = kind;
  r.iris_crossings = crossings;
  r.barrel_texture_strength = kind == 1 ? 0.7f : 0.0f;
  r.barrel_edge_fade = kind == 1 ? 0.3f : 0.1f;
  return r;
}

// Record k starts at k * stride, not k * sizeof, as the stride may exceed the record's size. The
// copy avoids relying on the alignment of the byte vector.
GhostTweakRecord tweak_at(const std::vector<std::byte>& bytes, std::size_t k, std::size_t stride) {
  GhostTweakRecord t;
  std::memcpy(&t, bytes.data() + k * stride, sizeof t);
  return t;
}

// Setups are matched to draw records by path id, not by position: the lists are deliberately in
// different orders, and the output follows the draw records.
TEST(GhostTweakRecords, OnePerDrawRecordAtTheStride) {
  const std::vector<GhostDrawRecord> records = {draw_record(3, 0, 2), draw_record(5, 0),
                                                draw_record(7, 1), draw_record(9, 0)};
  GhostSetups setups;
  setups.lens_ghosts = {{5, GhostKind::Lens, GhostTweaks{false, 2.0f, 0.5f, 1.0f, 1.0f, 0, 0}},
                        {3, GhostKind::Lens, std::nullopt},
                        {42, GhostKind::Lens, std::nullopt},  // no geometry
                        {9, GhostKind::Lens, std::nullopt}};  // beyond the render count
  // The count covers list entries, drawn or not: ids 5, 3 and 42 use it up although 42 has no draw
  // record, which leaves 9 outside.
  setups.lens_ghost_render_count = 3;
  setups.lens_body_ghosts = {{7, GhostKind::LensBody, std::nullopt}};
  setups.body_ghost_render_count = 1;
  const std::array<float, 3> light = {2.0f, 1.0f, 1.0f};
  for (std::size_t stride : {128u, 256u}) {
    const auto bytes =
        ghost_tweak_records(records, stride, setups, 7, 1, light, WorkingColorSpace::LinearRec709);
    ASSERT_EQ(bytes.size(), 4 * stride);
    const GhostTweakRecord a = tweak_at(bytes, 0, stride);
    EXPECT_EQ(a.brightness, 1.0f);
    EXPECT_EQ(a.iris_crossings, 2u);
    EXPECT_EQ(a.selected, 0u);
    EXPECT_EQ(a.kind, 0u);
    // Render off still writes the tweak; the colour carries the gains.
    const GhostTweakRecord b = tweak_at(bytes, 1, stride);
    EXPECT_EQ(b.brightness, 2.0f);
    // The light (2, 1, 1) times the tweak's gains (0.5, 1, 1) is (1, 1, 1), so the matrix must
    // equal the one for white. The brightness of 2 stays in its own field. The 48 bytes are three
    // rows of four floats.
    EXPECT_EQ(std::memcmp(&b.color_matrix,
                          &working_space_color_transform({1.0f, 1.0f, 1.0f},
                                                         WorkingColorSpace::LinearRec709)[0],
                          48),
              0);
    const GhostTweakRecord c = tweak_at(bytes, 2, stride);
    // Selected because both the id 7 and the kind 1 passed to the builder match this record.
    EXPECT_EQ(c.selected, 1u);
    EXPECT_EQ(c.kind, 1u);
    EXPECT_EQ(c.barrel_texture_strength, 0.7f);
    EXPECT_EQ(c.barrel_edge_fade, 0.3f);
    // Beyond the render count: the default of the plain light colour.
    const GhostTweakRecord d = tweak_at(bytes, 3, stride);
    GhostTweakRecord expected;
    expected.color_matrix = working_space_color_transform(light, WorkingColorSpace::LinearRec709);
    EXPECT_EQ(std::memcmp(&d, &expected, sizeof d), 0);
    // The gap between the 128-byte record and the next stride must be zero; at a stride of 128 the
    // loop has nothing to check.
    for (std::size_t i = 128; i < stride; ++i) EXPECT_EQ(bytes[i], std::byte{0});
  }
  // Selection kind 2 selects nothing even when the id matches.
  const auto none =
      ghost_tweak_records(records, 128, setups, 7, kNoSelection, light, WorkingColorSpace::AcesCg);
  EXPECT_EQ(tweak_at(none, 2, 128).selected, 0u);
}

// With two draw records of the same path id, the setup's tweak goes to the first, and the second
// keeps the default brightness of 1.
TEST(GhostTweakRecords, FirstMatchingRecordOnly) {
  const std::vector<GhostDrawRecord> records = {draw_record(4, 0), draw_record(4, 0)};
  GhostSetups setups;
  setups.lens_ghosts = {{4, GhostKind::Lens, GhostTweaks{true, 3.0f, 1, 1, 1, 0, 0}}};
  setups.lens_ghost_render_count = 1;
  setups.lens_body_ghosts.clear();
  const auto bytes = ghost_tweak_records(records, 128, setups, 0, kNoSelection, {1, 1, 1},
                                         WorkingColorSpace::AcesCg);
  EXPECT_EQ(tweak_at(bytes, 0, 128).brightness, 3.0f);
  EXPECT_EQ(tweak_at(bytes, 1, 128).brightness, 1.0f);
}

TEST(PostProcessRecord, DefaultImageSettings) {
  // The render size exceeds the output by a margin, and the last two values are its offset per
  // side: (2074 - 1920) / 2 = 77 and (1167 - 1080) / 2 = 43, rounded down. They must arrive at
  // bytes 16 and 20.
  const FrameGeometry frame{1920, 1080, 2074, 1167, 77, 43};
  const PostProcessImageSettings s =
      post_process_image_settings(ImageSettings{}, WorkingColorSpace::AcesCg, frame);
  EXPECT_EQ(f32_at(s, 0), 100.0f);
  EXPECT_EQ(f32_at(s, 4), 20.0f);
  EXPECT_EQ(u32_at(s, 8), 0u);
  EXPECT_EQ(u32_at(s, 12), 0u);
  EXPECT_EQ(u32_at(s, 16), 77u);
  EXPECT_EQ(u32_at(s, 20), 43u);
  EXPECT_EQ(u32_at(s, 24), 0u);
  EXPECT_EQ(u32_at(s, 28), 0u);
  const float rows[3][3] = {{1.6410234f, -0.3248033f, -0.2364247f},
                            {-0.6636629f, 1.6153316f, 0.0167563f},
                            {0.0117219f, -0.0082844f, 0.9883949f}};
  for (int i = 0; i < 3; ++i) {
    // Matrix rows start at byte 32 and are 16 bytes apart, so row 1, column 2 is at 32 + 16 + 8 =
    // 56. The fourth float of each row is padding and must be zero.
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(f32_at(s, 32 + 16 * i + 4 * j), rows[i][j], 1e-6f);
    EXPECT_EQ(u32_at(s, 32 + 16 * i + 12), 0u);
  }
  ImageSettings bright;
  bright.exposure = 2.0f;
  bright.highlight_limit_enabled = true;
  const PostProcessImageSettings b =
      post_process_image_settings(bright, WorkingColorSpace::AcesCg, frame);
  // Four times the default's 100, as two photographic stops would give: 100 * 2^2.
  EXPECT_EQ(b.exposure, 400.0f);
  EXPECT_EQ(b.highlight_limit_enabled, 1u);
}

// Row 1 of the RGB to XYZ matrix holds the luminance weights, which sum to 1 in each case. One row
// of each matrix is checked directly; the white transform below ties the two matrices together.
TEST(WorkingColorSpaces, CheckValuesOfEachSpace) {
  struct Case {
    WorkingColorSpace space;
    std::array<float, 3> m_row0;
    std::array<float, 3> q_row1;
  };
  const Case cases[] = {
      {WorkingColorSpace::LinearRec709,
       {3.2409699f, -1.5373832f, -0.4986108f},
       {0.2126390f, 0.7151687f, 0.0721923f}},
      {WorkingColorSpace::LinearRec2020,
       {1.7166512f, -0.3556708f, -0.2533663f},
       {0.2627002f, 0.6779981f, 0.0593017f}},
      {WorkingColorSpace::LinearP3D65,
       {2.4934969f, -0.9313836f, -0.4027108f},
       {0.2289746f, 0.6917385f, 0.0792869f}},
      {WorkingColorSpace::AcesCg,
       {1.6410234f, -0.3248033f, -0.2364247f},
       {0.2722287f, 0.6740817f, 0.0536895f}},
  };
  for (const Case& c : cases) {
    const Matrix3& m = xyz_to_rgb_matrix(c.space);
    const Matrix3& q = rgb_to_xyz_matrix(c.space);
    for (int j = 0; j < 3; ++j) {
      EXPECT_NEAR(m[0][j], c.m_row0[j], 2e-7f) << int(c.space);
      EXPECT_NEAR(q[1][j], c.q_row1[j], 2e-7f) << int(c.space);
    }
    // With no tint the transform goes from XYZ to the working space and back, so it must be the
    // identity, with a zero fourth column.
    const ColorRows white = working_space_color_transform({1, 1, 1}, c.space);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(white[i][j], i == j ? 1.0f : 0.0f, 1e-6f);
    }
  }
}

TEST(WorkingColorSpaces, TintScalesOneWorkingChannel) {
  const WorkingColorSpace space = WorkingColorSpace::LinearRec709;
  const ColorRows w = working_space_color_transform({2, 1, 1}, space);
  const Matrix3& q = rgb_to_xyz_matrix(space);
  for (int primary = 0; primary < 3; ++primary) {
    // A column of the RGB to XYZ matrix is the XYZ colour of one working primary. Sent through the
    // tinted transform, red must come back doubled and green and blue unchanged, which shows that
    // the tint acts on working channels and not on X, Y and Z.
    const std::array<float, 3> xyz = {q[0][primary], q[1][primary], q[2][primary]};
    const float scale = primary == 0 ? 2.0f : 1.0f;
    for (int i = 0; i < 3; ++i) {
      const float out = w[i][0] * xyz[0] + w[i][1] * xyz[1] + w[i][2] * xyz[2];
      EXPECT_NEAR(out, scale * xyz[i], 1e-5f) << primary << i;
    }
  }
}

}  // namespace
}  // namespace zelvik::core
