// The exact text of the writers: compact, every key in declaration order, shortest floats of
// their own width, and no text the reader would refuse.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/model/json.hpp"
#include "core/model/json_writer.hpp"
#include "core/model/preset.hpp"

namespace zelvik::core {
namespace {

// A failed write is recorded as a test failure without ending the test. The empty string returned
// then also fails the caller's comparison, and the error is read only in that failing case.
template <class T>
std::string written(const T& v) {
  auto r = write_json(v);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::string();
}

TEST(JsonWriter, ExactRecordTexts) {
  // Absent tweaks are written as null rather than left out, so the key is present in either case.
  EXPECT_EQ(written(GhostSetup{7, GhostKind::Lens, std::nullopt}),
            R"({"path_id":7,"kind":"Lens","tweaks":null})");
  GhostTweaks t;
  t.render = false;
  t.brightness = 0.1f;
  EXPECT_EQ(written(GhostSetup{1, GhostKind::LensBody, t}),
            R"({"path_id":1,"kind":"LensBody","tweaks":{"render":false,"brightness":0.1,"red":1.0,)"
            R"("green":1.0,"blue":1.0,"add_refinement_steps":0,"additional_sampling_density":0}})");

  // The y offset is negative zero, and its sign must survive in the text. Air is written as a bare
  // string, not as an object with null.
  Element sphere{
      2.0,          0.0,         -0.0, LensSurface{SphericalLens{50.5, 12.0}}, Material{Air{}},
      std::nullopt, std::nullopt};
  EXPECT_EQ(
      written(sphere),
      R"({"default_separation_mm":2.0,"offset_x_mm":0.0,"offset_y_mm":-0.0,)"
      R"("kind":{"LensFace":{"Spherical":{"curvature_radius_mm":50.5,"aperture_radius_mm":12.0}}},)"
      R"("material_after":"Air","coating":null,"label":null})");

  // The offsets are given as integer zeros but stored as floating point, so they come out as 0.0,
  // while blade_count is an integer and stays 6.
  Element iris{1.0,
               0,
               0,
               Iris{6, 4.0, 0.3, 0.5, 1.0},
               Material{RefractiveIndex{1.5}},
               Coating{120.0, 1.38},
               "stop"};
  EXPECT_EQ(written(iris),
            R"({"default_separation_mm":1.0,"offset_x_mm":0.0,"offset_y_mm":0.0,)"
            R"("kind":{"Iris":{"blade_count":6,"default_opening_radius_mm":4.0,"rotation":0.3,)"
            R"("roundness":0.5,"sharpness":1.0}},"material_after":{"RefractiveIndex":1.5},)"
            R"("coating":{"thickness_nm":120.0,"refractive_index":1.38},"label":"stop"})");
}

TEST(JsonWriter, FloatNotation) {
  // Plain notation always carries a decimal point, so 200 becomes 200.0. The exponent form has a
  // plus sign for large values and no zero padding for small ones: e-9, not e-09.
  const struct {
    double v;
    const char* text;
  } f64s[] = {{1.0, "1.0"},    {200.0, "200.0"},   {0.0, "0.0"}, {-0.0, "-0.0"},
              {1e30, "1e+30"}, {1.5e-9, "1.5e-9"}, {0.1, "0.1"}, {123456.789, "123456.789"}};
  for (const auto& c : f64s) EXPECT_EQ(json::format_f64(c.v), c.text);
  // Widened to double first, 0.1f would print as 0.10000000149011612, so this needs a formatter of
  // its own width.
  EXPECT_EQ(json::format_f32(0.1f), "0.1");
  EXPECT_EQ(json::format_f32(0.12f), "0.12");
  EXPECT_EQ(json::format_f32(16777216.0f), "16777216.0");
}

TEST(JsonWriter, StringEscapes) {
  LensSystem ls;
  ls.label = std::string("a\"b\\c/\n\t\b\f\r\x01\x1f \xce\xb1\xce\xb2");
  EXPECT_EQ(written(ls), R"({"elements":[],"label":"a\"b\\c/\n\t\b\f\r\u0001\u001f αβ"})");
  auto back = read_json<LensSystem>(written(ls));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ls);
}

TEST(JsonWriter, NonFiniteFloatsFailInsteadOfWritingNull) {
  GhostSetups s;
  s.lens_ghosts = {GhostSetup{1, GhostKind::Lens, GhostTweaks{}}};
  s.lens_ghosts[0].tweaks->brightness = std::nanf("");
  auto r = write_json(s);
  ASSERT_FALSE(r);
  // The message must name the field, since the record holds many numbers that could be at fault.
  EXPECT_NE(r.error().message.find("`brightness`"), std::string::npos) << r.error().message;

  RenderSettings rs;
  rs.image.clamping = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(write_json(rs));

  // The check also reaches doubles inside a variant's payload, not just the single-precision
  // settings above.
  Element e;
  e.material_after = RefractiveIndex{std::numeric_limits<double>::quiet_NaN()};
  EXPECT_FALSE(write_json(e));
}

TEST(JsonWriter, HeaderDateTimeIsAnArray) {
  PresetContainerHeader h;
  h.preview.last_edited_utc = OffsetDateTime{-44, 59, 12, 30, 1, 500, 0, 0, 0};
  const std::string text = written(h);
  EXPECT_NE(text.find(R"("last_edited_utc":[-44,59,12,30,1,500,0,0,0])"), std::string::npos)
      << text;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix:
  // version and metadata come first.
  EXPECT_EQ(text.rfind(R"({"version":3,"metadata":{"author_name":null,"description":null},)", 0),
            0u);
}

// The reader refuses null for this field, so an absent date must drop its key. Writing null, as is
// done for absent tweaks, would give a header that cannot be read back.
TEST(JsonWriter, AbsentDateTimeIsLeftOutSoTheHeaderReadsBack) {
  PresetContainerHeader h;
  const std::string text = written(h);
  EXPECT_EQ(text.find("last_edited_utc"), std::string::npos) << text;
  auto back = read_json<PresetContainerHeader>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, h);
}

}  // namespace
}  // namespace zelvik::core
