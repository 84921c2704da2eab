// The render road's pieces on their own: preset parameter, output write, per-light presets,
// reply checks, manual lights and the worker environment.

#include "core/model/container.hpp"
#include "ofx-plugin/plugins/zelvik/actions/baked_preset.hpp"
#include "ofx-plugin/plugins/zelvik/actions/manual_lights.hpp"
#include "ofx-plugin/plugins/zelvik/actions/output.hpp"
#include "ofx-plugin/plugins/zelvik/actions/overrides.hpp"
#include "ofx-plugin/plugins/zelvik/actions/render_manager.hpp"
#include "ofx-plugin/plugins/zelvik/actions/textures.hpp"
#include "ofx-plugin/plugins/zelvik/actions/worker_launch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace zelvik::ofx_plugin {
namespace {

// Reads the message out of an error so that tests can compare it as text. Only the Failed
// alternative carries one. The other kinds give a fixed placeholder, so a comparison with an
// unexpected kind of error fails with a readable value instead of throwing as std::get would.
std::string message_of(const ofx::PluginError& error) {
  if (const auto* failed = std::get_if<ofx::Failed>(&error.kind)) return failed->message;
  return "<not a plug-in message>";
}

// ---- Preset parameter ----------------------------------------------------------------------

TEST(BakedPreset, BlankTextGivesTheBuiltInPreset) {
  auto fallback = load_fallback_preset();
  ASSERT_TRUE(fallback) << message_of(fallback.error());
  // Blank covers more than ASCII: the last text holds a no-break space and an ideographic space,
  // each several bytes long in UTF-8, so a check that tests single bytes for ASCII spaces would
  // treat it as a damaged preset.
  for (std::string text : {"", "  \t\n ", "\u00a0\u3000"}) {
    auto preset = render_preset_from_parameter_text(text);
    ASSERT_TRUE(preset) << message_of(preset.error());
    EXPECT_EQ(*preset, *fallback);
  }
}

TEST(BakedPreset, EncodeThenDecodeRoundTrips) {
  auto preset = load_fallback_preset();
  ASSERT_TRUE(preset);
  // The strength is set before encoding so that the comparison at the end is made against an
  // edited preset and not against the built-in one as loaded.
  preset->render_settings.light.strength = 3.5f;
  auto text = encode_parameter_preset(*preset);
  ASSERT_TRUE(text);
  // A length that divides by four and the absence of whitespace mean padded base64 on one line.
  // The encoder must not wrap or end its text with a newline, because the decoder refuses a
  // trailing newline, as the next test shows.
  EXPECT_EQ(text->size() % 4, 0u);
  EXPECT_EQ(text->find_first_of(" \t\r\n"), std::string::npos);
  auto decoded = render_preset_from_parameter_text(*text);
  ASSERT_TRUE(decoded) << message_of(decoded.error());
  EXPECT_EQ(*decoded, *preset);
}

TEST(BakedPreset, DamagedTextFailsAndNeverFallsBack) {
  auto preset = load_fallback_preset();
  ASSERT_TRUE(preset);
  auto text = encode_parameter_preset(*preset);
  ASSERT_TRUE(text);
  std::string tampered = *text;
  // The last base64 character before the padding can hold unused bits, so changing it might leave
  // the decoded bytes as they were. The character before it is used in full, and changing that one
  // surely alters the data.
  const auto last = tampered.find_last_not_of('=');
  // The replacement is itself a base64 letter, so the text stays well formed and the failure has
  // to come from looking at the decoded bytes, not from the alphabet or the padding.
  tampered[last - 1] = tampered[last - 1] == 'A' ? 'B' : 'A';
  // A valid preset followed by a newline is refused as well: whitespace is accepted only when
  // there is nothing else in the text. Falling back here would silently replace a user's look with
  // the built-in one.
  for (const std::string& bad : {*text + "\n", tampered, std::string("not base64!")}) {
    auto decoded = render_preset_from_parameter_text(bad);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(message_of(decoded.error()).starts_with("failed to decode baked render preset: "))
        << message_of(decoded.error());
  }
}

// ---- Preset overrides ----------------------------------------------------------------------

TEST(PresetOverrides, ApertureGhostsQualityAndSensor) {
  auto preset = load_fallback_preset();
  ASSERT_TRUE(preset);
  // The overrides edit the preset in place, so this copy supplies the starting values for the
  // ratios checked below and a clean preset for the last part of the test.
  const auto before = *preset;
  PresetOverrides v;
  // These values go past the permitted limits on purpose. The iris must come out with three
  // blades, a roundness of 1 and an opening that is tiny but still above zero, so no later
  // calculation meets a radius of zero.
  v.aperture = ApertureOverride{0.0, 2.0, 15.0, 2};
  // A negative ghost count ends as 0. The field it is written to is unsigned, so a plain
  // conversion of -5 would wrap round to a huge count.
  v.ghost_count = -5;
  // One quality value feeds both renderers: 0 becomes a quality of 20 for the standard one and a
  // sampling density of 8 for the legacy one. The ghost batch size is not tied to it and must keep
  // its value.
  v.render_quality = 0;
  v.sensor_scale_x = 2;
  v.exposure_multiplier = 3;
  ASSERT_TRUE(apply_preset_overrides(*preset, v));
  const core::Iris* iris = nullptr;
  for (const auto& element : preset->lens_system.elements) {
    // The assignment inside the condition leaves iris null when no element matches, which the
    // assertion after the loop catches. The search stops at the first iris.
    if ((iris = std::get_if<core::Iris>(&element.kind)) != nullptr) break;
  }
  ASSERT_NE(iris, nullptr);
  EXPECT_EQ(iris->blade_count, 3u);
  EXPECT_EQ(iris->default_opening_radius_mm, 2.220446049250313e-16);
  EXPECT_EQ(iris->roundness, 1.0);
  EXPECT_EQ(preset->ghost_setups.lens_ghost_render_count, 0u);
  const auto& rendering = preset->render_settings.rendering;
  EXPECT_EQ(rendering.standard.quality, 20u);
  EXPECT_EQ(rendering.standard.ghost_batch_size,
            before.render_settings.rendering.standard.ghost_batch_size);
  EXPECT_EQ(rendering.legacy.quality.sampling_density, 8u);
  const auto& window = preset->render_settings.sensor_window;
  // Doubling the horizontal scale doubles the width and halves the height scale, so the product of
  // the two stays the same. Changing one without the other would also alter the vertical extent
  // wherever that product is used.
  EXPECT_FLOAT_EQ(window.width_mm, 2 * before.render_settings.sensor_window.width_mm);
  EXPECT_FLOAT_EQ(window.height_scale, before.render_settings.sensor_window.height_scale / 2);
  EXPECT_FLOAT_EQ(preset->render_settings.image.exposure,
                  3 * before.render_settings.image.exposure);

  // A default preset has no iris, so an enabled aperture override has nothing to act on and is
  // reported as an error instead of being skipped.
  core::RenderPreset no_iris;
  EXPECT_EQ(message_of(apply_preset_overrides(no_iris, v).error()),
            "aperture override is enabled, but the baked render preset has no iris element");
  // Default overrides must succeed and leave the starburst and ghost setups as they were, which
  // shows that an unset override is not read as a zero.
  PresetOverrides plain;
  core::RenderPreset untouched = before;
  ASSERT_TRUE(apply_preset_overrides(untouched, plain));
  EXPECT_EQ(untouched.render_settings.starburst, before.render_settings.starburst);
  EXPECT_EQ(untouched.ghost_setups, before.ghost_setups);
}

TEST(PresetOverrides, LensAnimationChangesOneElement) {
  // The three elements are chosen so that targets meet both an element that has the property and
  // one that lacks it: simple glass without a coating, a fixed index with a coating, and an iris
  // in air.
  core::LensSystem lens;
  core::Element flat;
  flat.default_separation_mm = 5;
  flat.kind = core::LensSurface{core::FlatLens{10}};
  flat.material_after = core::SimpleGlass{1.5, 0.02};
  core::Element sphere;
  sphere.default_separation_mm = 2;
  sphere.kind = core::LensSurface{core::SphericalLens{50, 12}};
  sphere.material_after = core::RefractiveIndex{1.6};
  sphere.coating = core::Coating{120, 1.45};
  core::Element iris;
  iris.kind = core::Iris{6, 4, 0, 0.5, 1};
  iris.material_after = core::Air{};
  lens.elements = {flat, sphere, iris};

  struct Case {
    const char* name;
    // The target picks the property: 0 separation, 1 curvature, 2 semi aperture, 3 index, 4
    // dispersion, 5 film thickness. The value is an offset added to what the lens holds, not a
    // replacement, so a separation of 5 with 1.5 gives 6.5.
    int surface, target;
    double value;
    std::function<void(core::LensSystem&)> expect;  // edits the untouched lens into the result
  };
  // The cases with an empty expectation state a rule: a surface or target out of range, or a
  // property the element does not have, leaves the lens unchanged and raises no error.
  const std::vector<Case> cases{
      {"separation", 0, 0, 1.5, [](auto& l) { l.elements[0].default_separation_mm = 6.5; }},
      {"separation floors at 0", 1, 0, -9,
       [](auto& l) { l.elements[1].default_separation_mm = 0; }},
      {"separation of an iris", 2, 0, 3, [](auto& l) { l.elements[2].default_separation_mm = 3; }},
      {"curvature", 1, 1, 25,
       [](auto& l) {
         // The offset is added to the radius: 50 + 25 = 75. The surface shape is a variant inside
         // the element's own variant, hence the two nested lookups.
         std::get<core::SphericalLens>(std::get<core::LensSurface>(l.elements[1].kind))
             .curvature_radius_mm = 75;
       }},
      {"curvature clamps", 1, 1, 1e9,
       [](auto& l) {
         // 50 plus a billion is cut to the upper limit of 10000.
         std::get<core::SphericalLens>(std::get<core::LensSurface>(l.elements[1].kind))
             .curvature_radius_mm = 10000;
       }},
      {"curvature of a flat face", 0, 1, 25, [](auto&) {}},
      {"semi aperture", 0, 2, -4,
       [](auto& l) {
         // For a flat lens the single number is the aperture radius: 10 - 4 = 6.
         std::get<core::FlatLens>(std::get<core::LensSurface>(l.elements[0].kind))
             .aperture_radius_mm = 6;
       }},
      {"semi aperture of an iris", 2, 2, 1, [](auto&) {}},
      {"index of simple glass", 0, 3, 0.2,
       [](auto& l) { std::get<core::SimpleGlass>(l.elements[0].material_after).ior = 1.7; }},
      {"index clamps to 2", 1, 3, 5,
       [](auto& l) { std::get<core::RefractiveIndex>(l.elements[1].material_after).value = 2; }},
      {"index of air", 2, 3, 0.2, [](auto&) {}},
      {"dispersion clamps to 0", 0, 4, -1,
       [](auto& l) { std::get<core::SimpleGlass>(l.elements[0].material_after).dispersion = 0; }},
      {"dispersion of a fixed index", 1, 4, 0.1, [](auto&) {}},
      {"film thickness", 1, 5, -20, [](auto& l) { l.elements[1].coating->thickness_nm = 100; }},
      {"new coating", 0, 5, 30,
       [](auto& l) {
         // A lens surface without a coating gets one instead of being skipped. The value 30 gives
         // a thickness of 280, which is 250 plus the offset.
         l.elements[0].coating = core::Coating{280, 1.38};
       }},
      {"no coating on an iris", 2, 5, 30, [](auto&) {}},
      {"negative element", -1, 0, 1, [](auto&) {}},
      {"element past the end", 3, 0, 1, [](auto&) {}},
      {"target past the end", 0, 6, 1, [](auto&) {}},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so no edit carries over to the next. The whole lens is
    // compared afterwards, so a change to a neighbouring element or another property fails the
    // case too.
    core::LensSystem changed = lens;
    apply_lens_animation(changed, {c.surface, c.target, c.value});
    core::LensSystem expected = lens;
    c.expect(expected);
    EXPECT_EQ(changed, expected) << c.name;
  }

  // Applied with the other overrides only when switched on.
  auto preset = load_fallback_preset();
  ASSERT_TRUE(preset);
  PresetOverrides v;
  v.animation = LensAnimation{0, 0, 2.0};
  const double before = preset->lens_system.elements[0].default_separation_mm;
  ASSERT_TRUE(apply_preset_overrides(*preset, v));
  // The expected value repeats the floor at zero because the built-in preset's first separation is
  // read at run time, not fixed in the test. The same arithmetic on doubles allows an exact
  // comparison.
  EXPECT_EQ(preset->lens_system.elements[0].default_separation_mm, std::fmax(before + 2.0, 0.0));
}

TEST(OutputColour, ChoiceNamesTheTargetSpace) {
  using core::WorkingColorSpace;
  // Choices 1 to 4 name AcesCg, linear Rec.709, linear Rec.2020 and linear P3 D65. A matrix is
  // returned only when the target differs from the working space; choice 0 with AcesCg also gives
  // none.
  struct Case {
    int choice;
    WorkingColorSpace working;
    bool transform;
  };
  const Case cases[] = {
      {0, WorkingColorSpace::AcesCg, false},      {1, WorkingColorSpace::AcesCg, false},
      {1, WorkingColorSpace::LinearRec709, true}, {2, WorkingColorSpace::LinearRec709, false},
      {2, WorkingColorSpace::AcesCg, true},       {3, WorkingColorSpace::LinearRec2020, false},
      {3, WorkingColorSpace::LinearP3D65, true},  {4, WorkingColorSpace::LinearP3D65, false},
      {4, WorkingColorSpace::LinearRec709, true},
  };
  for (const Case& c : cases) {
    auto transform = output_color_transform(c.choice, c.working);
    ASSERT_TRUE(transform) << c.choice;
    // The result has two layers: the outer one tells whether the choice was valid, the inner one
    // whether a conversion is needed. Testing only the outer one would confuse "no conversion"
    // with "matrix present".
    EXPECT_EQ(transform->has_value(), c.transform) << c.choice;
  }
  auto aces_to_709 = output_color_transform(2, WorkingColorSpace::AcesCg);
  ASSERT_TRUE(aces_to_709 && *aces_to_709);
  // The first entry of the AcesCg to linear Rec.709 matrix. Its size also shows the direction,
  // since the tolerance leaves room only for rounding.
  EXPECT_NEAR((**aces_to_709)[0], 1.70505f, 2e-4f);
  for (int bad : {-1, 5, 99}) {
    auto transform = output_color_transform(bad, WorkingColorSpace::AcesCg);
    ASSERT_FALSE(transform);
    EXPECT_EQ(message_of(transform.error()),
              fmt::format("invalid output color space choice {}", bad));
  }
}

// ---- Output write --------------------------------------------------------------------------

struct Canvas {
  std::vector<float> pixels;
  // The image points into the vector above. Moving a Canvas keeps that buffer and the pointer
  // valid, while a copied Canvas would have an image that still writes to the original's pixels.
  OutputImage image;
};

// A host image of w x h pixels at (x1, y1), filled with -1.
Canvas canvas(int x1, int y1, int w, int h) {
  Canvas c{std::vector<float>(std::size_t(w) * h * 4, -1.0f), {}};
  // A row is w * 16 bytes: four channels of four bytes each. The far bounds are exclusive, so a
  // width of 4 at x 10 ends at 14.
  c.image = {c.pixels.data(), w * 16, x1, y1, x1 + w, y1 + h};
  return c;
}

TEST(OutputWrite, PlacesRowsBottomUpAtTheWindowOffset) {
  Canvas c = canvas(10, 20, 4, 3);
  // A 2 x 2 tile at (11, 21): values name the tile pixel.
  std::vector<float> tile;
  for (int row = 0; row < 2; ++row) {
    // Red holds the tile column and green the tile row, so the checks below can tell a shifted
    // tile from a flipped one.
    for (int x = 0; x < 2; ++x) tile.insert(tile.end(), {float(x), float(row), 0.5f, 1.0f});
  }
  ASSERT_TRUE(write_output_image(c.image, {tile, 2, 2, 11, 21}, std::nullopt));
  // Coordinates count from the canvas corner, not from the host origin, so at(1, 1) is host pixel
  // (11, 21), the tile's first pixel. The 4 is the canvas width.
  auto at = [&](int x, int y) { return &c.pixels[(std::size_t(y) * 4 + x) * 4]; };
  EXPECT_EQ(at(1, 1)[0], 0.0f);
  EXPECT_EQ(at(2, 1)[0], 1.0f);
  // Tile row 1 lands one row above tile row 0, so the rows are written without a flip.
  EXPECT_EQ(at(1, 2)[1], 1.0f);
  // This pixel and the two after it lie outside the tile and must keep the fill value.
  EXPECT_EQ(at(0, 0)[0], -1.0f);
  EXPECT_EQ(at(3, 2)[0], -1.0f);
  EXPECT_EQ(at(1, 0)[0], -1.0f);
}

TEST(OutputWrite, MatrixTransformsColourAndKeepsAlpha) {
  Canvas c = canvas(0, 0, 1, 1);
  const std::vector<float> tile{1.0f, 2.0f, 3.0f, 0.25f};
  // This matrix swaps red and blue, so 1, 2, 3 becomes 3, 2, 1. Alpha takes no part in the product
  // and stays 0.25.
  const ColorMatrix m{0, 0, 1, 0, 1, 0, 1, 0, 0};
  ASSERT_TRUE(write_output_image(c.image, {tile, 1, 1, 0, 0}, m));
  EXPECT_EQ(c.pixels, (std::vector<float>{3.0f, 2.0f, 1.0f, 0.25f}));
}

TEST(OutputWrite, RefusesBadGeometryBeforeWriting) {
  struct Case {
    const char* name;
    // The size is checked without regard to its sign, as negative row bytes describe rows stored
    // top-down. The least allowed is the tile's row, 2 pixels x 16 bytes = 32, and not the canvas
    // row of 64.
    std::int32_t row_bytes;
    std::int32_t tx, ty;
    std::uint32_t w, h;
    bool null_data;
    std::string message;
  };
  const std::vector<Case> cases{
      {"short top-down row bytes", -31, 0, 0, 2, 2, false,
       "host row bytes -31 smaller than expected 32"},
      {"short row bytes", 31, 0, 0, 2, 2, false, "host row bytes 31 smaller than expected 32"},
      {"below", 64, 0, -1, 2, 2, false, "render window y1 is below bounds y1"},
      {"left", 64, -1, 0, 2, 2, false, "render window x1 is left of bounds x1"},
      {"beyond right", 64, 3, 0, 2, 2, false, "render window x2 is right of bounds x2"},
      {"beyond top", 64, 0, 3, 2, 2, false, "render window y2 is above bounds y2"},
      {"null data", 64, 0, 0, 2, 2, true, "output image has no pixel data"},
  };
  for (const Case& test : cases) {
    // The canvas covers 0 to 4 on both axes. A tile 2 wide at x 3 would end at 5, past the right
    // bound.
    Canvas c = canvas(0, 0, 4, 4);
    c.image.row_bytes = test.row_bytes;
    if (test.null_data) c.image.data = nullptr;
    const std::vector<float> tile(std::size_t(test.w) * test.h * 4, 7.0f);
    auto written =
        write_output_image(c.image, {tile, test.w, test.h, test.tx, test.ty}, std::nullopt);
    ASSERT_FALSE(written) << test.name;
    EXPECT_EQ(message_of(written.error()), test.message) << test.name;
    // All 64 floats, 4 x 4 pixels x 4 channels, must still hold -1. Geometry is checked in full
    // before the first row is copied, so a refused tile never leaves a half-written image.
    EXPECT_EQ(c.pixels, std::vector<float>(64, -1.0f)) << test.name;
  }
}

TEST(OutputWrite, ExactRowBytesAndEmptyTilesAreAccepted) {
  Canvas c = canvas(0, 0, 2, 1);
  const std::vector<float> tile(8, 1.0f);
  EXPECT_TRUE(write_output_image(c.image, {tile, 2, 1, 0, 0}, std::nullopt));
  // An empty tile has nothing to write, so it succeeds even with null data and zero row bytes,
  // although null data is refused for a tile that has pixels.
  EXPECT_TRUE(write_output_image({nullptr, 0, 0, 0, 0, 0}, {{}, 0, 0, 0, 0}, std::nullopt));
}

TEST(OutputWrite, ShortTileFailsWithoutWriting) {
  Canvas c = canvas(0, 0, 2, 2);
  // Twelve floats are three pixels, one fewer than a 2 x 2 tile needs. The shortage has to be
  // found before copying, or the first row would already be in the host image.
  const std::vector<float> tile(12, 1.0f);
  EXPECT_FALSE(write_output_image(c.image, {tile, 2, 2, 0, 0}, std::nullopt));
  EXPECT_EQ(c.pixels, std::vector<float>(16, -1.0f));
}

// ---- Per-light presets ---------------------------------------------------------------------

core::HostTexture flat_clip(float value, std::uint32_t w = 4, std::uint32_t h = 4) {
  core::HostTexture t;
  t.width = w;
  t.height = h;
  t.pixels.assign(std::size_t(w) * h * 4, value);
  return t;
}

// One pair of coordinates serves as both the light's position and its occlusion lookup point. The
// clamp has three states: absent asks for no lookup, true caps the factor at 1, and false lets
// bright pixels raise it.
FrameLight screen_light(float x, float y, std::optional<bool> clamp) {
  FrameLight light;
  light.position = ScreenPosition{x, y, 100.0f};
  light.color = {0.5f, 0.25f, 1.0f};
  light.occlusion_clamp = clamp;
  light.occlusion_point = {x, y};
  return light;
}

TEST(RenderManager, OcclusionScalesOrDropsLights) {
  struct Case {
    const char* name;
    float clip_value;
    std::optional<bool> clamp;
    float x, y;
    std::optional<float> factor;  // absent: the light is dropped
  };
  // The black clip in the last two cases proves that the lookup was not applied: a point outside
  // the image, or a light that asks for none, keeps its full colour.
  const std::vector<Case> cases{
      {"white", 1.0f, true, 0.5f, 0.5f, 1.0f},
      {"black", 0.0f, true, 0.5f, 0.5f, std::nullopt},
      {"bright clamped", 3.0f, true, 0.5f, 0.5f, 1.0f},
      {"bright unclamped", 3.0f, false, 0.5f, 0.5f, 3.0f},
      {"outside the image", 0.0f, true, 0.5f, 1.2f, 1.0f},
      {"no lookup asked", 0.0f, std::nullopt, 0.5f, 0.5f, 1.0f},
  };
  const core::RenderPreset base;
  for (const Case& test : cases) {
    auto presets = presets_for_lights(base, {screen_light(test.x, test.y, test.clamp)},
                                      flat_clip(test.clip_value));
    // A light with zero visibility is removed from the list, not kept with a black colour. An
    // empty list is what later lets the render return a black tile without asking the worker.
    if (!test.factor) {
      EXPECT_TRUE(presets.empty()) << test.name;
      continue;
    }
    ASSERT_EQ(presets.size(), 1u) << test.name;
    const auto& color = presets[0].render_settings.light.color;
    // The factor multiplies the light's own colour: with the unclamped clip value 3, red becomes
    // 1.5 and blue 3.
    EXPECT_FLOAT_EQ(color[0], 0.5f * *test.factor) << test.name;
    EXPECT_FLOAT_EQ(color[2], 1.0f * *test.factor) << test.name;
  }
}

TEST(RenderManager, LookupRowCountsFromTheBottom) {
  // Top row white, bottom row black: a point near the top sees white.
  core::HostTexture clip = flat_clip(0.0f, 1, 2);
  // The first four floats are the top row, since clip textures start at the top, while the light's
  // y counts upwards from the bottom. Without the flip the two results below would change places.
  for (int i = 0; i < 4; ++i) clip.pixels[i] = 1.0f;
  EXPECT_EQ(occlusion_visibility(screen_light(0.5f, 0.9f, false), clip), 1.0f);
  EXPECT_EQ(occlusion_visibility(screen_light(0.5f, 0.1f, false), clip), 0.0f);
}

TEST(RenderManager, OcclusionLookupEdgeCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two pixels in one row: black on the left, white on the right.
  const core::HostTexture split = [] {
    core::HostTexture t = flat_clip(0.0f, 2, 1);
    for (int i = 4; i < 8; ++i) t.pixels[i] = 1.0f;
    return t;
  }();
  // The opposite clip is needed for the right and top edges. Its right pixel is black, so a result
  // of 0 proves that pixel was read, whereas a point treated as outside would give 1.
  const core::HostTexture inverted = [] {
    core::HostTexture t = flat_clip(0.0f, 2, 1);
    for (int i = 0; i < 4; ++i) t.pixels[i] = 1.0f;
    return t;
  }();
  auto mapped = [&](float scale_x, float offset_x) {
    core::HostTexture t = split;
    // The lookup position is scaled and then shifted. From 0.25, an offset of 0.5 gives 0.75 and a
    // scale of 2 gives 0.5, the first position in the right pixel; an offset of 0.9 gives 1.15,
    // outside the clip.
    t.mapping = core::HostTextureMapping{scale_x, 1.0f, offset_x, 0.0f};
    return t;
  };
  auto with_pixel = [](float r, float g, float b) {
    core::HostTexture t = flat_clip(0.0f, 1, 1);
    t.pixels = {r, g, b, 1.0f};
    return t;
  };
  core::HostTexture short_buffer = flat_clip(0.0f, 2, 2);
  // A 2 x 2 clip needs 16 floats and this one has 12. The point used with it falls on the first
  // pixel, which is present and black, so the expected 1 shows that the clip is rejected as a
  // whole.
  short_buffer.pixels.resize(12);
  struct Case {
    const char* name;
    core::HostTexture clip;
    float x, y;
    // When no usable value can be read, the light counts as fully visible: an outside or
    // non-finite point, an empty or short clip, or a non-finite pixel must not switch it off.
    float visibility;
  };
  const std::vector<Case> cases{
      {"left pixel", split, 0.25f, 0.5f, 0.0f},
      {"right pixel", split, 0.75f, 0.5f, 1.0f},
      {"mapping offset moves the lookup right", mapped(1.0f, 0.5f), 0.25f, 0.5f, 1.0f},
      {"mapping scale moves the lookup right", mapped(2.0f, 0.0f), 0.25f, 0.5f, 1.0f},
      {"mapping moves the lookup outside", mapped(1.0f, 0.9f), 0.25f, 0.5f, 1.0f},
      {"right and top edges stay inside", inverted, 1.0f, 1.0f, 0.0f},
      {"left and bottom edges", split, 0.0f, 0.0f, 0.0f},
      {"point below the image", split, 0.25f, -0.01f, 1.0f},
      {"point not finite", split, nan, 0.5f, 1.0f},
      {"empty clip", flat_clip(0.0f, 0, 0), 0.5f, 0.5f, 1.0f},
      {"fewer values than the size", short_buffer, 0.25f, 0.75f, 1.0f},
      {"pixel not finite", with_pixel(0.0f, nan, 0.0f), 0.5f, 0.5f, 1.0f},
      {"mean of the colour channels", with_pixel(0.3f, 0.6f, 0.9f), 0.5f, 0.5f, 0.6f},
      {"negative pixel counts as black", with_pixel(-1.0f, -1.0f, -1.0f), 0.5f, 0.5f, 0.0f},
  };
  for (const Case& test : cases) {
    // The clamp is off, so the floor at 0 for negative pixels does not depend on it. The mean
    // takes colour only: (0.3 + 0.6 + 0.9) / 3 = 0.6, with the alpha of 1 left out.
    EXPECT_FLOAT_EQ(occlusion_visibility(screen_light(test.x, test.y, false), test.clip),
                    test.visibility)
        << test.name;
  }
}

TEST(RenderManager, ScreenLightsAreFlippedForTheRenderer) {
  const core::RenderPreset base;
  auto presets = presets_for_lights(base, {screen_light(0.3f, 0.25f, std::nullopt)}, std::nullopt);
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].render_settings.light_type, core::LightType::ScreenSpaceLight);
  // Vertical position is turned over, 1 - 0.25 = 0.75, and horizontal position is kept. Flipping
  // twice, or in only one of the two places that build presets, would mirror the light in the
  // picture.
  EXPECT_FLOAT_EQ(presets[0].render_settings.screen_light.y, 0.75f);
  EXPECT_FLOAT_EQ(presets[0].render_settings.screen_light.x, 0.3f);

  // A world position selects the 3D light type and its depth keeps its sign; the flip belongs to
  // screen positions alone.
  FrameLight world;
  world.position = WorldPosition{1, 2, -3};
  presets = presets_for_lights(base, {world}, std::nullopt);
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].render_settings.light_type, core::LightType::Light3D);
  EXPECT_EQ(presets[0].render_settings.light_3d.z, -3.0f);
}

TEST(RenderManager, NoVisibleLightGivesABlackTileWithoutARequest) {
  InstanceData data;  // no channels: a request would fail
  data.worker_generation = 4;
  auto tile = request_worker_render(data, {}, {}, {}, {}, 0, 0, 3, 2, {0, 0, 3, 2});
  ASSERT_TRUE(tile);
  // 3 x 2 pixels x 4 channels = 24 floats, alpha included, are zero.
  EXPECT_EQ(tile->pixels, std::vector<float>(24, 0.0f));
  // The counter advances only when a request is about to be made, so the shortcut leaves it alone.
  EXPECT_EQ(data.worker_generation, 4u);
}

TEST(RenderManager, FullyOccludedLightsGiveABlackTileWithoutARequest) {
  InstanceData data;
  data.worker_generation = 2;
  core::HostTextureSet textures;
  textures.occlusion_texture = flat_clip(0.0f);
  // One light clamps and the other does not, because a black clip gives a factor of 0 either way.
  // Both are dropped, and the missing channels are never reached.
  auto tile = request_worker_render(
      data, {}, {}, {screen_light(0.2f, 0.2f, true), screen_light(0.7f, 0.4f, false)}, textures, 0,
      0, 2, 1, {0, 0, 2, 1});
  ASSERT_TRUE(tile) << message_of(tile.error());
  EXPECT_EQ(tile->pixels, std::vector<float>(8, 0.0f));
  EXPECT_EQ(data.worker_generation, 2u);
}

// The instance talks to this test over an in-process channel pair in place of a worker.
class ChannelWorker {
 public:
  // Splits two channels so that the instance can send requests and receive responses while this
  // object holds the opposite ends. In each pair the first part is the sender and the second the
  // receiver.
  explicit ChannelWorker(InstanceData& data) {
    auto requests = ipc::channel<worker::protocol::WorkerRequest>();
    auto responses = ipc::channel<worker::protocol::WorkerResponse>();
    EXPECT_TRUE(requests && responses);
    data.worker_requests.emplace(std::move(requests->first));
    data.worker_responses.emplace(std::move(responses->second));
    requests_ = std::move(requests->second);
    responses_ = std::move(responses->first);
  }
  // Queued ahead of the request, so that the call finds it waiting.
  void answer(std::uint64_t generation, std::uint32_t width, std::uint32_t height) {
    worker::protocol::RenderedImage image{
        width, height, core::PixelFormat::RgbaF32,
        std::vector<float>(std::size_t{width} * height * 4, 0.5f)};
    ASSERT_TRUE(responses_.send(worker::protocol::RenderResult{generation, image, std::nullopt}));
  }
  worker::protocol::RenderRequest request() {
    // A receive that does not wait turns a request that was never sent into a failed check instead
    // of a hung test. The function returns a value, so it cannot use the fatal assertions and
    // hands back a default request.
    auto received = requests_.try_recv();
    EXPECT_TRUE(received && *received);
    if (!received || !*received) return {};
    return std::get<worker::protocol::RenderRequest>(**received);
  }

 private:
  ipc::Receiver<worker::protocol::WorkerRequest> requests_;
  ipc::Sender<worker::protocol::WorkerResponse> responses_;
};

TEST(RenderManager, TheRequestCarriesTheHostsCallAndTheFlippedBasePreset) {
  using worker::protocol::RenderField;
  struct Case {
    const char* field;
    RenderField expected;
    bool draft;
  };
  const std::vector<Case> cases{{"OfxFieldBoth", RenderField::Both, false},
                                {"OfxFieldLower", RenderField::Lower, true},
                                {"OfxFieldUpper", RenderField::Upper, false},
                                {"OfxFieldNone", RenderField::None, false},
                                {"", RenderField::None, false}};
  InstanceData data;
  data.worker_generation = 6;
  ChannelWorker worker(data);
  core::RenderPreset base;
  // The base preset needs the screen-space type for its own light to be flipped. The request
  // carries both this preset and the list of lights, and each must reach the worker in the
  // renderer's orientation.
  base.render_settings.light_type = core::LightType::ScreenSpaceLight;
  base.render_settings.screen_light = {0.4f, 0.2f, 50.0f};
  for (const Case& test : cases) {
    // The reply is queued before the call, so the test has to work out the number the call will
    // take. A reply with another number would be refused.
    const std::uint64_t expected_generation = data.worker_generation + 1;
    worker.answer(expected_generation, 3, 2);
    HostRenderArguments args;
    args.time = 12.5;
    args.field = test.field;
    // The window agrees with the tile passed below: it starts at (1, 2), and a size of 3 x 2 ends
    // at (4, 4).
    args.render_window = {1, 2, 4, 4};
    args.render_scale_x = 0.5;
    args.render_scale_y = 0.25;
    args.draft = test.draft;
    auto tile = request_worker_render(data, args, base, {screen_light(0.3f, 0.25f, std::nullopt)},
                                      {}, 1, 2, 3, 2, {0, 0, 8, 6});
    ASSERT_TRUE(tile) << message_of(tile.error());
    EXPECT_EQ(tile->pixels, std::vector<float>(24, 0.5f));
    const auto request = worker.request();
    EXPECT_EQ(request.generation, expected_generation) << test.field;
    EXPECT_EQ(request.field, test.expected) << test.field;
    EXPECT_EQ(request.full_quality, !test.draft) << test.field;
    EXPECT_EQ(request.time, 12.5);
    EXPECT_EQ(request.render_scale_y, 0.25);
    EXPECT_EQ(request.reserved_kind, 0u);
    EXPECT_EQ(request.tile_x, 1);
    EXPECT_EQ(request.tile_height, 2u);
    EXPECT_EQ(request.region_of_definition, (core::IntRect{0, 0, 8, 6}));
    // The base light moves from 0.2 to 0.8 and the frame light below from 0.25 to 0.75.
    EXPECT_FLOAT_EQ(request.preset.render_settings.screen_light.y, 0.8f);
    ASSERT_TRUE(request.lights);
    ASSERT_EQ(request.lights->size(), 1u);
    EXPECT_FLOAT_EQ((*request.lights)[0].render_settings.screen_light.y, 0.75f);
  }
  // Five calls, each taking one number, bring the counter from 6 to 11.
  EXPECT_EQ(data.worker_generation, 11u);
}

TEST(RenderManager, AReplyOfAnotherGenerationFailsTheCall) {
  InstanceData data;
  data.worker_generation = 6;
  ChannelWorker worker(data);
  // The call will take number 7, so a reply numbered 6 looks like one left over from an earlier
  // request. Accepting it would show the picture of a previous frame.
  worker.answer(6, 1, 1);
  auto tile = request_worker_render(data, {}, {}, {screen_light(0.5f, 0.5f, std::nullopt)}, {}, 0,
                                    0, 1, 1, {0, 0, 1, 1});
  ASSERT_FALSE(tile);
  EXPECT_EQ(message_of(tile.error()), "worker returned stale generation 6, expected 7");
  // The request did go out with the new number; only the reply was refused.
  EXPECT_EQ(worker.request().generation, 7u);
}

TEST(RenderManager, MissingChannelsFailAfterTheGenerationAdvances) {
  InstanceData data;
  // The light must be visible here, since with none the call would return a black tile before it
  // looked for a channel.
  auto tile = request_worker_render(data, {}, {}, {screen_light(0.5f, 0.5f, std::nullopt)}, {}, 0,
                                    0, 1, 1, {0, 0, 1, 1});
  ASSERT_FALSE(tile);
  EXPECT_EQ(message_of(tile.error()), "worker request channel missing");
  // The number is taken before the channel is looked up, so a failed call uses it up and a retry
  // gets a fresh one.
  EXPECT_EQ(data.worker_generation, 1u);
}

TEST(RenderManager, RepliesAreCheckedInOrder) {
  using worker::protocol::RenderedImage;
  using worker::protocol::RenderResult;
  // This image fits the expected 2 x 1 tile: 2 x 1 x 4 = 8 floats. The cases vary one thing at a
  // time around it.
  const RenderedImage good{2, 1, core::PixelFormat::RgbaF32, std::vector<float>(8, 1.0f)};
  struct Case {
    worker::protocol::WorkerResponse response;
    std::string message;  // empty: accepted
  };
  // An error text wins even when a good image comes with it. The wrong-sized images hold no pixels
  // either, yet the message names the width or height, so the dimensions are checked before the
  // number of values.
  const std::vector<Case> cases{
      {worker::protocol::WorkerVersionInfo{}, "worker sent unexpected Ready response during trace"},
      {RenderResult{6, good, std::nullopt}, "worker returned stale generation 6, expected 7"},
      {RenderResult{7, good, "no device"}, "worker render failed: no device"},
      {RenderResult{7, std::nullopt, std::nullopt},
       "worker trace response did not include image data"},
      {RenderResult{7, RenderedImage{3, 1, {}, {}}, std::nullopt},
       "worker returned width 3, expected 2"},
      {RenderResult{7, RenderedImage{2, 2, {}, {}}, std::nullopt},
       "worker returned height 2, expected 1"},
      {RenderResult{7, RenderedImage{2, 1, {}, std::vector<float>(7)}, std::nullopt},
       "worker returned 7 pixels, expected 8"},
      {RenderResult{7, good, std::nullopt}, ""},
  };
  for (const Case& test : cases) {
    auto tile = check_worker_reply(test.response, 7, 2, 1);
    if (test.message.empty()) {
      ASSERT_TRUE(tile);
      EXPECT_EQ(tile->pixels, good.pixels);
    } else {
      ASSERT_FALSE(tile) << test.message;
      EXPECT_EQ(message_of(tile.error()), test.message);
    }
  }
}

// ---- Manual lights -------------------------------------------------------------------------

TEST(ManualLights, PixelUnitsAreNormalisedToTheRegionOfDefinition) {
  ManualLightValues v;
  v.units = 1;
  // Pixel positions are divided by the region's size: 960 / 1920 and 540 / 1080 both give 0.5.
  v.x = 960;
  v.y = 540;
  v.z = 42;
  v.use_occlusion = true;
  const FrameLight light = manual_frame_light(v, {1920, 1080});
  const auto& p = std::get<ScreenPosition>(light.position);
  EXPECT_EQ(p.x, 0.5f);
  EXPECT_EQ(p.y, 0.5f);
  EXPECT_FLOAT_EQ(p.d, 42.0f);
  // Asking for occlusion sets the clamp to false, which is different from absent: the lookup is
  // made, and values above 1 may brighten the light.
  EXPECT_EQ(light.occlusion_clamp, std::optional<bool>(false));
  EXPECT_EQ(light.occlusion_point[0], 0.5f);
  EXPECT_EQ(light.occlusion_point[1], 0.5f);

  v.units = 0;
  v.x = 0.25;
  v.use_occlusion = false;
  // In normalised units the position is used as given, so a region of zero size is harmless;
  // dividing by it would give an infinite coordinate.
  const FrameLight normalised = manual_frame_light(v, {0, 0});
  EXPECT_FLOAT_EQ(std::get<ScreenPosition>(normalised.position).x, 0.25f);
  EXPECT_FALSE(normalised.occlusion_clamp);
}

TEST(ManualLights, PixelUnitsKeepTheirImagePointAtEveryScaleAndPixelAspect) {
  // One project of 1920 x 1080 canonical units; the light sits at canonical (480, 270), a
  // quarter of the way across and up. The render's region of definition is in its own pixels:
  // canonical width x scale / pixel aspect.
  struct Case {
    const char* name;
    std::int64_t rod_width, rod_height;
    double scale_x, scale_y, aspect;
  };
  const Case cases[] = {
      {"full scale, square pixels", 1920, 1080, 1.0, 1.0, 1.0},
      {"half scale", 960, 540, 0.5, 0.5, 1.0},
      {"quarter scale in x only", 480, 1080, 0.25, 1.0, 1.0},
      {"anamorphic 2:1", 960, 1080, 1.0, 1.0, 2.0},
      {"anamorphic 2:1 at half scale", 480, 540, 0.5, 0.5, 2.0},
      {"pixel aspect 0.9 at scale 0.5", 1067, 540, 0.5, 0.5, 0.9},
  };
  for (const Case& c : cases) {
    ManualLightValues v;
    v.units = 1;
    v.x = 480;
    v.y = 270;
    v.use_occlusion = true;
    const FrameLight light =
        manual_frame_light(v, {c.rod_width, c.rod_height, c.scale_x, c.scale_y, c.aspect});
    const auto& p = std::get<ScreenPosition>(light.position);
    // The region is a whole number of pixels, so allow for its rounding.
    const double expected_x = 480.0 * c.scale_x / (double(c.rod_width) * c.aspect);
    EXPECT_NEAR(p.x, 0.25, 1e-3) << c.name;
    EXPECT_FLOAT_EQ(p.x, static_cast<float>(expected_x)) << c.name;
    EXPECT_FLOAT_EQ(p.y, 0.25f) << c.name;
    // The occlusion lookup has to use the same converted point as the light, or at reduced scale
    // it would read the clip at another place than the light is drawn.
    EXPECT_EQ(light.occlusion_point[0], p.x) << c.name;
    EXPECT_EQ(light.occlusion_point[1], p.y) << c.name;
  }
}

// ---- Clip textures -------------------------------------------------------------------------

TEST(ClipTextures, RowsStartAtTheTopAndAlphaIsSpread) {
  // Two rows of one RGBA pixel, bottom row first in memory.
  const std::vector<float> rgba{1, 1, 1, 1, 2, 2, 2, 2};
  ClipImageView view{rgba.data(), "OfxBitDepthFloat", "OfxImageComponentRGBA", {0, 0, 1, 2}, 16};
  auto texture = image_to_texture(TextureKind::Drive, view, {});
  ASSERT_TRUE(texture);
  // The texture starts with the top row, the second one in memory, so the twos come first.
  EXPECT_EQ(texture->pixels, (std::vector<float>{2, 2, 2, 2, 1, 1, 1, 1}));

  const std::vector<float> alpha{0.5f, 0.25f};
  // Alpha clips have one float per pixel, so a row of two pixels takes 8 bytes. The value is
  // copied to all four channels, which lets later code read each clip as RGBA.
  ClipImageView a{alpha.data(), "OfxBitDepthFloat", "OfxImageComponentAlpha", {0, 0, 2, 1}, 8};
  texture = image_to_texture(TextureKind::Iris, a, {});
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->pixels,
            (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.25f, 0.25f, 0.25f, 0.25f}));

  // Negative row bytes: rows stored top-down, the top row at the end.
  ClipImageView down{
      rgba.data() + 4, "OfxBitDepthFloat", "OfxImageComponentRGBA", {0, 0, 1, 2}, -16};
  // The pointer addresses the bottom row, here the second pixel of the vector, and each step up
  // goes 16 bytes back. The top row is therefore the first pixel, and the texture begins with the
  // ones.
  texture = image_to_texture(TextureKind::Drive, down, {});
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->pixels, (std::vector<float>{1, 1, 1, 1, 2, 2, 2, 2}));

  // Equal left and right bounds mean no pixels. Such a clip is accepted with zero row bytes and
  // gives an empty texture that still carries its mapping.
  ClipImageView empty{rgba.data(), "OfxBitDepthFloat", "OfxImageComponentRGBA", {3, 0, 3, 2}, 0};
  texture = image_to_texture(TextureKind::Barrel, empty, texture_mapping(2, 1, 0, 0));
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->width, 0u);
  EXPECT_TRUE(texture->pixels.empty());
  ASSERT_TRUE(texture->mapping);
  // A scale of 2 enlarges the texture about its centre, so lookups shrink to half: position 0.5
  // gives 0.5 x 0.5 + 0.25 = 0.5 and stays in place.
  EXPECT_FLOAT_EQ(texture->mapping->scale_x, 0.5f);
  EXPECT_FLOAT_EQ(texture->mapping->offset_x, 0.25f);
}

TEST(ClipTextures, ALargeClipIsReadAtTheRendersSize) {
  // A 7 x 5 RGBA image, bottom row first in memory; pixel (x, y from the top) = (x, y, 1, 1).
  const int w = 7, h = 5;
  std::vector<float> rgba;
  for (int row = 0; row < h; ++row) {
    for (int x = 0; x < w; ++x) rgba.insert(rgba.end(), {float(x), float(h - 1 - row), 1, 1});
  }
  // Only red is made NaN, but the whole pixel is dropped from the average. Its green value is 0,
  // so keeping it would give 0.5 where 2/3 is expected below.
  rgba[(std::size_t(h - 1) * w + 1) * 4] = std::numeric_limits<float>::quiet_NaN();  // (1, 0)
  const ClipImageView view{
      rgba.data(), "OfxBitDepthFloat", "OfxImageComponentRGBA", {0, 0, w, h}, w * 16};
  // Limit 3 x 2: factors 2 across and 2 down give 4 x 3 pixels, partial blocks at the edges.
  auto texture = image_to_texture(TextureKind::Drive, view, {}, {3, 2});
  ASSERT_TRUE(texture);
  ASSERT_EQ(texture->width, 4u);
  ASSERT_EQ(texture->height, 3u);
  auto at = [&](int x, int y) { return &texture->pixels[(std::size_t(y) * 4 + x) * 4]; };
  EXPECT_FLOAT_EQ(at(0, 0)[0], 1.0f / 3);  // (0,0), (0,1), (1,1): the NaN pixel is left out
  EXPECT_FLOAT_EQ(at(0, 0)[1], 2.0f / 3);
  // The block covers columns 2 and 3 and rows 2 and 3, and both means are 2.5.
  EXPECT_FLOAT_EQ(at(1, 1)[0], 2.5f);
  EXPECT_FLOAT_EQ(at(1, 1)[1], 2.5f);
  EXPECT_FLOAT_EQ(at(3, 2)[0], 6.0f);  // the last column and row alone
  EXPECT_FLOAT_EQ(at(3, 2)[1], 4.0f);
  EXPECT_FLOAT_EQ(at(2, 1)[3], 1.0f);
  // A clip within twice the limit is copied as it is.
  texture = image_to_texture(TextureKind::Drive, view, {}, {4, 3});
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->width, 7u);
  EXPECT_EQ(texture->height, 5u);
  // Frame-sized clips follow the frame; sampled textures keep their detail.
  EXPECT_EQ(texture_limit(TextureKind::Drive, 640, 360).width, 640u);
  EXPECT_EQ(texture_limit(TextureKind::Occlusion, 640, 360).height, 360u);
  // A small frame does not shrink these textures below 2048, while a frame wider than that raises
  // the limit with it.
  EXPECT_EQ(texture_limit(TextureKind::Iris, 640, 360).width, 2048u);
  EXPECT_EQ(texture_limit(TextureKind::Dirtmap, 4096, 360).width, 4096u);
}

TEST(ClipTextures, BadImagesAreRefused) {
  const std::vector<float> pixels(16, 0.0f);
  struct Case {
    ClipImageView view;
    TextureKind kind;
    std::string message;
  };
  // The texture kind gives each message its first word, so a user can tell which input is at
  // fault. Bounds whose end lies before their start are an error, unlike equal bounds, which are
  // just empty.
  const std::vector<Case> cases{
      {{nullptr, "OfxBitDepthFloat", "OfxImageComponentRGBA", {0, 0, 1, 1}, 16},
       TextureKind::Format,
       "Format input texture has no pixel data"},
      {{pixels.data(), "OfxBitDepthByte", "OfxImageComponentRGBA", {0, 0, 1, 1}, 16},
       TextureKind::Dirtmap,
       "Dirtmap input texture uses unsupported pixel depth OfxBitDepthByte"},
      {{pixels.data(), "OfxBitDepthFloat", "OfxImageComponentRGB", {0, 0, 1, 1}, 16},
       TextureKind::Iris,
       "Iris input texture uses unsupported components OfxImageComponentRGB"},
      {{pixels.data(), "OfxBitDepthFloat", "OfxImageComponentRGBA", {2, 0, 1, 1}, 16},
       TextureKind::Barrel,
       "Barrel input texture has negative width"},
      {{pixels.data(), "OfxBitDepthFloat", "OfxImageComponentRGBA", {0, 2, 1, 1}, 16},
       TextureKind::Occlusion,
       "Occlusion input texture has negative height"},
      {{pixels.data(), "OfxBitDepthFloat", "OfxImageComponentRGBA", {0, 0, 2, 1}, -31},
       TextureKind::Drive,
       "Drive input texture row bytes -31 smaller than expected 32"},
  };
  for (const Case& test : cases) {
    auto texture = image_to_texture(test.kind, test.view, {});
    ASSERT_FALSE(texture) << test.message;
    EXPECT_EQ(message_of(texture.error()), test.message);
  }
}

// ---- Worker environment --------------------------------------------------------------------

TEST(WorkerLaunch, ThreadCountParsesUnsignedIntegersOnly) {
  EXPECT_EQ(parse_thread_count("4"), std::optional<std::string>("4"));
  // The text is parsed to a number and written out again, so the plus sign and the leading zero
  // disappear.
  EXPECT_EQ(parse_thread_count("+08"), std::optional<std::string>("8"));
  EXPECT_EQ(parse_thread_count("0"), std::optional<std::string>("0"));
  // The whole text must be a number: trailing letters, a sign without digits and a value too large
  // for the integer type are refused, not cut short or wrapped round.
  for (const char* bad : {"-4", "4x", "", "+", "99999999999999999999999"}) {
    EXPECT_EQ(parse_thread_count(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace zelvik::ofx_plugin
