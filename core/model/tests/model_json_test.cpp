// Defaults and record-specific reading rules of the render settings, presets, container header
// and editor state.

#include <gtest/gtest.h>

#include <cmath>

#include "core/model/json.hpp"
#include "core/model/preset.hpp"
#include "core/model/tests/json_test_util.hpp"

namespace zelvik::core {
namespace {

// Drops the position, so the cases below compare only the wording and do not depend on where in a
// long text the error falls.
template <class T>
std::string error_of(std::string_view text) {
  return testing::json_message_of<T>(text);
}

// Each field of the settings has a default, so both record forms may be empty. The array form
// simply runs out before its first element.
TEST(RenderSettingsJson, EmptyObjectAndEmptyArrayGiveTheDefault) {
  for (const char* text : {"{}", "[]"}) {
    auto s = read_json<RenderSettings>(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(*s, RenderSettings{});
  }
  // Spot-check the table values the defaults must carry.
  const RenderSettings d;
  EXPECT_EQ(d.working_color_space, WorkingColorSpace::AcesCg);
  EXPECT_EQ(d.sensor_window, (SensorWindow{36.0f, 1.0f, 1280, 720, 0, 0, 0, 0}));
  EXPECT_EQ(d.projection.pinhole_model, (PinHoleModel{1, 1, 0, 0}));
  EXPECT_EQ(d.rendering.standard, (StandardRenderSettings{7, 30, 64, false}));
  EXPECT_EQ(d.rendering.legacy.quality, (QualitySettings{10.0f, 2, 10}));
  EXPECT_EQ(d.starburst.aperture, (StarburstApertureSettings{true, 0.8f, 6, 0.0f, 0.0f}));
  EXPECT_EQ(d.starburst.imperfections,
            (StarburstImperfectionSettings{0.55f, 0.5f, 1.27f, 0, 24.0f}));
  EXPECT_EQ(d.screen_light, (ScreenSpaceLight{0.4f, 0.4f, 100.0f}));
  EXPECT_EQ(d.light_3d, (Light3D{0.3f, 0.3f, -100.0f}));
  EXPECT_EQ(d.light_type, LightType::ScreenSpaceLight);
  EXPECT_FALSE(d.light.blur);
}

TEST(RenderSettingsJson, StrictSubRecords) {
  // These nested records have fields without defaults, even though the records themselves may be
  // left out. In the array form the reported length is the index of the first required field that
  // is missing. An empty aperture array says 1 and not 0, because its first field has a default
  // and is passed over; an empty light_3d array says 0, because its first field is required. Too
  // many elements are reported as trailing characters instead of a length, both for records and
  // for fixed-size arrays such as the colour.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"starburst":{"aperture":{}}})", "missing field `radius`"},
      {R"({"starburst":{"aperture":{"radius":1}}})", "missing field `blade_count`"},
      {R"({"starburst":{"aperture":[]}})",
       "invalid length 1, expected struct StarburstApertureSettings with 5 elements"},
      {R"({"starburst":{"imperfections":[1,2]}})",
       "invalid length 2, expected struct StarburstImperfectionSettings with 5 elements"},
      {R"({"screen_light":{"x":0.1,"y":0.2}})", "missing field `d`"},
      {R"({"screen_light":[0.1]})",
       "invalid length 1, expected struct ScreenSpaceLight with 3 elements"},
      {R"({"light_3d":[]})", "invalid length 0, expected struct Light3D with 3 elements"},
      {R"({"projection":{"pinhole_model":{"fx":2}}})", "missing field `fy`"},
      {R"({"sensor_window":{"format_width_px":1920.0}})",
       "invalid type: floating point `1920.0`, expected u32"},
      {R"({"sensor_window":{"format_width_px":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"sensor_window":[1,2,3,4,5,6,7,8,9]})", "trailing characters"},
      {R"({"working_color_space":"Rec709"})",
       "unknown variant `Rec709`, expected one of `LinearRec709`, `LinearRec2020`, "
       "`LinearP3D65`, `AcesCg`"},
      {R"({"light":{"color":[1,1]}})", "invalid length 2, expected an array of length 3"},
      {R"({"light":{"color":[1,1,1,1]}})", "trailing characters"},
      {R"({"light":{"blur":{"direction":5}}})",
       "invalid type: integer `5`, expected an array of length 2"},
      {R"({"image":null})", "invalid type: null, expected struct ImageSettings"},
      {R"({"glow":{"enabled":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"x":1,"x":{}})", "<no error>"},  // unknown keys are never duplicates of a field
      {R"({"glow":{},"glow":{}})", "duplicate field `glow`"},
  };
  // The text is streamed into the failure message because the table rows have no names.
  for (const auto& c : cases) EXPECT_EQ(error_of<RenderSettings>(c.text), c.error) << c.text;
}

TEST(RenderSettingsJson, PartialRecordsKeepOtherDefaults) {
  // The aperture gives its four required fields and leaves out use_lens_system_aperture, which
  // must stay true. The other records are cut down to one key or none to show that defaults apply
  // field by field and not to the record as a whole.
  auto s = read_json<RenderSettings>(
      R"({"starburst":{"aperture":{"radius":0.5,"blade_count":7,"rotation_deg":3,"roundness":0.2}},)"
      R"("rendering":{"engine":"Legacy"},"sensor_window":{"width_mm":24},)"
      R"("working_color_space":{"LinearP3D65":null},"light":{"blur":{}}})");
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->starburst.aperture.use_lens_system_aperture);
  EXPECT_EQ(s->starburst.aperture.blade_count, 7u);
  EXPECT_EQ(s->starburst.imperfections, StarburstImperfectionSettings{});
  EXPECT_EQ(s->rendering.engine, RenderEngine::Legacy);
  EXPECT_EQ(s->rendering.standard, StandardRenderSettings{});
  EXPECT_EQ(s->sensor_window.width_mm, 24.0f);
  EXPECT_EQ(s->sensor_window.format_height_px, 720u);
  EXPECT_EQ(s->working_color_space, WorkingColorSpace::LinearP3D65);
  // Blur is absent by default, so an empty object is not the same as no key: it makes the blur
  // present, with default values.
  ASSERT_TRUE(s->light.blur);
  EXPECT_EQ(*s->light.blur, LightBlur{});

  // Both the outer and the inner array stop early. The 24.0 fills only the first field of the
  // sensor window, and everything after it, in both records, keeps its default.
  auto arr = read_json<RenderSettings>(R"(["LinearRec709",[24.0]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->working_color_space, WorkingColorSpace::LinearRec709);
  EXPECT_EQ(arr->sensor_window.width_mm, 24.0f);
  EXPECT_EQ(arr->sensor_window.format_width_px, 1280u);
  EXPECT_EQ(arr->light, LightSettings{});
}

TEST(RenderSettingsJson, FloatsNarrowToSinglePrecision) {
  // Numbers are converted to the nearest float. 1e300 is far above the largest finite float, about
  // 3.4e38, and becomes infinity instead of failing the read.
  auto s = read_json<RenderSettings>(R"({"image":{"exposure":0.1,"clamping":1e300}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->image.exposure, 0.1f);
  EXPECT_TRUE(std::isinf(s->image.clamping));
}

TEST(GhostSetupsJson, DefaultsFieldByField) {
  auto empty = read_json<GhostSetups>("{}");
  ASSERT_TRUE(empty);
  // The default is not an empty record: leaving out the lists gives the full 200 lens and 16 body
  // entries.
  EXPECT_EQ(*empty, ghost_setups_default());

  // An explicit empty list replaces the default one, but the render count is its own field and
  // stays at 200. Reading does not fit the count to the list, so code that uses the two together
  // must allow for a count beyond the end.
  auto list_only = read_json<GhostSetups>(R"({"lens_ghosts":[]})");
  ASSERT_TRUE(list_only);
  EXPECT_TRUE(list_only->lens_ghosts.empty());
  EXPECT_EQ(list_only->lens_ghost_render_count, 200u);
  EXPECT_EQ(list_only->lens_body_ghosts.size(), 16u);

  // An empty object gives tweaks that are present with default values, which is a different value
  // from absent tweaks.
  auto tweaks = read_json<GhostSetup>(R"({"path_id":3,"kind":"LensBody","tweaks":{}})");
  ASSERT_TRUE(tweaks);
  EXPECT_EQ(tweaks->tweaks, GhostTweaks{});

  // Path ids are unsigned 64-bit integers. A negative integer has the right type but a bad value,
  // whereas a fraction already has the wrong type.
  EXPECT_EQ(error_of<GhostSetup>(R"({"path_id":-1,"kind":"Lens"})"),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of<GhostSetup>(R"({"path_id":1.5,"kind":"Lens"})"),
            "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(error_of<GhostSetup>(R"({"kind":"Lens"})"), "missing field `path_id`");
  // Both fields of an identity are required, so an array holding just the id is too short.
  EXPECT_EQ(error_of<GhostIdentity>(R"([4])"),
            "invalid length 1, expected struct GhostIdentity with 2 elements");
}

// The three required keys of a preset without the outer braces, so that a test can append more
// keys. Whatever follows must begin with a comma. The lens ghost list is empty here, which keeps
// it apart from the default lists.
constexpr const char* kRenderPresetBody =
    R"("lens_system":{"elements":[]},"render_settings":{},"ghost_setups":{"lens_ghosts":[]})";

TEST(PresetJson, ThreeKeysGiveEditorDefaults) {
  auto p = read_json<Preset>(std::string("{") + kRenderPresetBody + "}");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->metadata, PresetMetadata{});
  EXPECT_FALSE(p->thumbnail);
  EXPECT_EQ(p->gui_state, PresetGuiState{});
  EXPECT_EQ(p->gui_state.cursor.color, (std::array<float, 3>{0.0f, 0.12f, 0.15f}));

  // The three required fields come first in the array form, so three elements are enough. The
  // empty object in third place gives the default ghost lists, and with only two elements that
  // record is missing.
  auto arr = read_json<Preset>(R"([{"elements":[]},{},{}])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->ghost_setups, ghost_setups_default());
  EXPECT_EQ(error_of<Preset>(R"([{"elements":[]},{}])"),
            "invalid length 2, expected struct Preset with 6 elements");
}

TEST(PresetJson, FieldRules) {
  const std::string body = kRenderPresetBody;
  // Null is accepted only where a field is optional. Metadata, gui_state and cursor have defaults
  // when their key is missing, but an explicit null is still a type error. The thumbnail may be
  // null, yet giving it twice is a duplicate, so repeated keys must be tracked by presence and not
  // by whether a value was stored. An empty image array is a valid list of bytes and fails only
  // later, as a JPEG.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {R"({"lens_system":{"elements":[]},"ghost_setups":{}})", "missing field `render_settings`"},
      {"{" + body + R"(,"thumbnail":null,"thumbnail":null})", "duplicate field `thumbnail`"},
      {"{" + body + R"(,"thumbnail":{"image":[]}})", "empty JPEG stream"},
      {"{" + body + R"(,"metadata":null})", "invalid type: null, expected struct PresetMetadata"},
      {"{" + body + R"(,"gui_state":null})", "invalid type: null, expected struct PresetGuiState"},
      {"{" + body + R"(,"gui_state":{"cursor":null}})",
       "invalid type: null, expected struct PresetCursorSettings"},
      {"{" + body + R"(,"gui_state":{"cursor":{"color":[1,2]}}})",
       "invalid length 2, expected an array of length 3"},
      {"{" + body + R"(,"gui_state":{"ghost_visibility_filter":"directLightOnly"}})",
       "unknown variant `directLightOnly`, expected one of `None`, `DirectLightOnly`, "
       "`IsolateSelected`"},
      {"{" + body + R"(,"thumbnail":{"image":[256]}})",
       "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Preset>(c.text), c.error) << c.text;

  // The cursor sets only its scale, so its render flag and colour must keep their defaults, and
  // the selected ghost is read as an identity with both fields given.
  auto p = read_json<Preset>(
      "{" + body +
      R"(,"thumbnail":null,"metadata":{"author_name":"A","description":null},)"
      R"("gui_state":{"cursor":{"scale":2.0},"selected_lens_ghost":{"path_id":4,"kind":"Lens"}}})");
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->metadata.author_name, "A");
  EXPECT_EQ(p->gui_state.cursor.scale, 2.0f);
  EXPECT_TRUE(p->gui_state.cursor.render);
  EXPECT_EQ(p->gui_state.cursor.color, PresetCursorSettings{}.color);
  EXPECT_EQ(p->gui_state.selected_lens_ghost, (GhostIdentity{4, GhostKind::Lens}));
}

TEST(PresetJson, ThumbnailMustBeJpeg) {
  // A 2 by 2 image with four bytes per pixel needs exactly 16 bytes.
  const Thumbnail image{2, 2, std::vector<std::uint8_t>(16, 200)};
  auto jpeg = encode_thumbnail_jpeg(image);
  ASSERT_TRUE(jpeg);
  std::string bytes;
  // Writes the JPEG as a JSON array of decimal numbers, with a comma before every byte but the
  // first.
  for (std::uint8_t b : *jpeg) bytes += (bytes.empty() ? "" : ",") + std::to_string(b);
  const std::string body = kRenderPresetBody;
  auto p = read_json<Preset>("{" + body + R"(,"thumbnail":{"image":[)" + bytes + "]}}");
  ASSERT_TRUE(p) << p.error().to_string();
  ASSERT_TRUE(p->thumbnail);
  // Only the width and the buffer size are checked, 2 * 2 * 4 = 16 bytes, because JPEG is lossy
  // and the decoded pixels need not equal the input.
  EXPECT_EQ(p->thumbnail->width, 2u);
  EXPECT_EQ(p->thumbnail->rgba.size(), 16u);

  // A PNG signature is not guessed as an image.
  auto png =
      read_json<Preset>("{" + body + R"(,"thumbnail":[[137,80,78,71,13,10,26,10,0,0,0,13]]})");
  // This thumbnail uses the array form, so the outer brackets are the record and the inner ones
  // its image bytes. The bytes parse as numbers, so the read fails at decoding.
  EXPECT_FALSE(png);
}

TEST(HeaderJson, RequiredFieldsAndDateTime) {
  // Holds the leading keys without the outer braces, like the preset body above; the cases add the
  // required preview after a comma.
  const std::string meta = R"("version":3,"metadata":{})";
  // The date is an array of nine numbers: year, day of the year, hour, minute, second, nanosecond
  // and three offset parts. With eight, the error names the missing offset seconds; with ten, the
  // extra one is trailing text. The day limit depends on the year: 2025 has 365 days, so day 366
  // is refused. The hour 24 fits in a byte and fails the range check, while 256 fails earlier
  // because it does not fit in a u8.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"{" + meta + "}", "missing field `preview`"},
      {"{" + meta + R"(,"preview":{"last_edited_utc":null}})",
       "invalid type: null, expected an `OffsetDateTime`"},
      {"{" + meta + R"(,"preview":{"last_edited_utc":[2026,100,1,2,3,4,0,0]}})",
       "expected offset seconds"},
      {"{" + meta + R"(,"preview":{"last_edited_utc":[]}})", "expected year"},
      {"{" + meta + R"(,"preview":{"last_edited_utc":[2025,366,0,0,0,0,0,0,0]}})",
       "ordinal must be in the range 1..=365 given values of other parameters"},
      {"{" + meta + R"(,"preview":{"last_edited_utc":[2025,1,24,0,0,0,0,0,0]}})",
       "hour must be in the range 0..=23"},
      {"{" + meta + R"(,"preview":{"last_edited_utc":[2025,1,0,0,0,0,0,0,0,0]}})",
       "trailing characters"},
      {"{" + meta + R"(,"preview":{"last_edited_utc":[2025,1,256,0,0,0,0,0,0]}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"metadata":{},"preview":{}})", "missing field `version`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<PresetContainerHeader>(c.text), c.error) << c.text;

  // The same day 366 is valid in the leap year 2024. Hour, minute, second and nanosecond are each
  // at the top of their usual range, so an off-by-one in a limit would show here.
  auto h = read_json<PresetContainerHeader>(
      "{" + meta +
      R"(,"preview":{"label":"L","last_edited_utc":[2024,366,23,59,59,999999999,0,0,0]}})");
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(h->gui_state, PresetGuiState{});
  ASSERT_TRUE(h->preview.last_edited_utc);
  EXPECT_EQ(h->preview.last_edited_utc->day_of_year, 366);
  // A missing date is accepted and stays absent, whereas the null in the table above is refused. A
  // writer must therefore leave the key out.
  auto absent = read_json<PresetContainerHeader>("{" + meta + R"(,"preview":{}})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->preview.last_edited_utc);
}

// The version is a required number that is passed on as read: 7 causes no error and does not
// change how the preset is parsed. Any decision based on it is up to the caller.
TEST(LegacyFileJson, VersionIsReadNotInterpreted) {
  const std::string preset = std::string("{") + kRenderPresetBody + "}";
  auto f = read_json<PresetFileLegacy>(R"({"version":7,"preset":)" + preset + "}");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->version, 7u);
  EXPECT_EQ(error_of<PresetFileLegacy>(R"({"preset":)" + preset + "}"), "missing field `version`");
}

}  // namespace
}  // namespace zelvik::core
