// The element editor: kind changes with remembered payloads, the surface and medium conversions,
// and its sections clicked by label.
#include <gtest/gtest.h>

#include "gui/widgets/element_editor_panel.hpp"
#include "gui/widgets/element_list.hpp"
#include "gui/widgets/tests/panel_harness.hpp"

namespace zelvik::gui::widgets {
namespace {

using testing::PanelHarness;

// Tests the element editor and the element list both through direct calls and through clicks in a
// panel harness. Kind changes edit an element in place and keep the payload it leaves behind, so a
// return finds the old values, while surface and medium conversions return a new value. Panel
// tests pick an element by zero-based index, draw a frame, act by label and then read the elements
// and the report. The list tests check row texts and the colours of the drawn vertices. The helper
// here throws if the medium is not Sellmeier.
const core::SellmeierCoefficients& sellmeier(const core::Element& e) {
  return std::get<core::SellmeierCoefficients>(e.material_after);
}

TEST(ElementEditor, KindChangesRememberWhatEachKindHad) {
  core::Element e = testing::face(40.0, 12.0, core::SimpleGlass{1.7, 0.3});
  e.coating = core::Coating{120.0, 1.45};
  e.label = "front";
  const core::Element original = e;
  // Nothing is remembered for this kind yet, so the iris gets starting values. The medium becomes
  // air and the coating goes, which is why both must be kept aside for the way back.
  change_element_kind(e, ElementKindChoice::Iris);
  EXPECT_EQ(std::get<core::Iris>(e.kind), (core::Iris{6, 5.0, 0.0, 0.2, 1.0}));
  EXPECT_TRUE(std::holds_alternative<core::Air>(e.material_after));
  EXPECT_FALSE(e.coating);
  // Moves the blade count off its starting 6, so a remembered iris can be told from a newly made
  // one.
  std::get<core::Iris>(e.kind).blade_count = 9;
  // Going back must restore the surface, the glass and the coating together, and leave the label
  // and separation as they were.
  change_element_kind(e, ElementKindChoice::LensFace);
  EXPECT_EQ(e.kind, original.kind);
  EXPECT_EQ(e.material_after, original.material_after);
  EXPECT_EQ(e.coating, original.coating);
  EXPECT_EQ(e.label, "front");
  EXPECT_EQ(e.default_separation_mm, original.default_separation_mm);
  ASSERT_TRUE(e.remembered_iris);
  EXPECT_EQ(e.remembered_iris->blade_count, 9u);
  // Second visit to the iris: the 9 blades return, not the starting 6.
  change_element_kind(e, ElementKindChoice::Iris);
  EXPECT_EQ(std::get<core::Iris>(e.kind).blade_count, 9u);

  // A separate element, so nothing remembered above can affect the starting values checked here.
  core::Element s = testing::face(40.0, 12.0, core::SimpleGlass{1.7, 0.3});
  change_element_kind(s, ElementKindChoice::BodyBarrel);
  const auto& barrel = std::get<core::BodyBarrel>(s.kind);
  EXPECT_EQ(barrel.radius_mm, 14.0);
  EXPECT_EQ(barrel.forward_ext_mm, 5.0);
  EXPECT_EQ(barrel.texture_strength, 0.0);
  EXPECT_EQ(barrel.absorbance, 0.95);
  change_element_kind(s, ElementKindChoice::Sensor);
  EXPECT_EQ(std::get<core::SensorElement>(s.kind), (core::SensorElement{36.0, 24.0}));
  // Begins as an iris and so has no lens face to go back to: it gets radius 50, aperture 10 and
  // glass of index 1.65.
  core::Element fresh = testing::iris(3.0);
  change_element_kind(fresh, ElementKindChoice::LensFace);
  EXPECT_EQ(fresh.kind, (core::ElementKind{core::LensSurface{core::SphericalLens{50.0, 10.0}}}));
  EXPECT_EQ(fresh.material_after, (core::Material{core::SimpleGlass{1.65, 0.0}}));
}

TEST(ElementEditor, SurfaceConversionsKeepTheAperture) {
  using C = LensFaceChoice;
  const core::LensSurface flat = core::FlatLens{7.0};
  // A flat face has no curvature to pass on, so the radius starts at 50 while the aperture of 7
  // carries over.
  EXPECT_EQ(convert_lens_face(flat, C::Spherical),
            (core::LensSurface{core::SphericalLens{50.0, 7.0}}));
  EXPECT_EQ(convert_lens_face(flat, C::Cylindrical),
            (core::LensSurface{core::CylindricalLens{50.0, 7.0, 0.0}}));
  // The negative radius must keep its sign as a sphere. The 45 degree axis has no place there and
  // is dropped, and a flat face keeps the aperture of 9 alone.
  const core::LensSurface cyl = core::CylindricalLens{-30.0, 9.0, 45.0};
  EXPECT_EQ(convert_lens_face(cyl, C::Spherical),
            (core::LensSurface{core::SphericalLens{-30.0, 9.0}}));
  EXPECT_EQ(convert_lens_face(cyl, C::Flat), (core::LensSurface{core::FlatLens{9.0}}));
  // The reverse direction has no axis to take over, so it starts at 0.
  EXPECT_EQ(convert_lens_face(core::SphericalLens{20.0, 4.0}, C::Cylindrical),
            (core::LensSurface{core::CylindricalLens{20.0, 4.0, 0.0}}));
}

TEST(ElementEditor, MediumConversions) {
  using G = GlassTypeChoice;
  struct Case {
    core::Material from;
    G to;
    core::Material expected;
  };
  // Towards Sellmeier, B1 is the index squared minus 1, so 2.0 gives 3.0. Towards simple glass
  // only B1 and C1 count: the index is the root of 1 + 1.25, which is 1.5 despite the non-zero B2
  // and B3, and a C1 of 0.002 gives a dispersion of 0.2. A B1 of -3 would put -2 under the root,
  // so the index is 0, and the dispersion from a C1 of 0.5 stops at 1.
  const Case cases[] = {
      {core::Air{}, G::Simple, core::SimpleGlass{1.0, 0.0}},
      {core::RefractiveIndex{1.6}, G::Simple, core::SimpleGlass{1.6, 0.0}},
      {core::SellmeierCoefficients{1.25, 0.1, 0.2, 0.002, 0.3, 0.4}, G::Simple,
       core::SimpleGlass{1.5, 0.2}},
      {core::SellmeierCoefficients{-3.0, 0, 0, 0.5, 0, 0}, G::Simple, core::SimpleGlass{0.0, 1.0}},
      {core::Air{}, G::Sellmeier, core::SellmeierCoefficients{}},
      // Dispersion above 1 is clamped before the division by 10.
      {core::SimpleGlass{2.0, 3.0}, G::Sellmeier,
       core::SellmeierCoefficients{3.0, 0, 0, 0.1, 0, 0}},
      {core::RefractiveIndex{2.0}, G::Sellmeier, core::SellmeierCoefficients{3.0, 0, 0, 0, 0, 0}},
      {core::SimpleGlass{1.5, 0.02}, G::Air, core::Air{}},
  };
  for (const Case& c : cases) EXPECT_EQ(convert_medium(c.from, c.to), c.expected) << int(c.to);
  const core::Material to = convert_medium(core::SimpleGlass{1.5, 0.02}, G::Sellmeier);
  // Compared with a small tolerance, since 0.02 / 10 in binary floating point need not equal the
  // literal 0.002.
  EXPECT_DOUBLE_EQ(std::get<core::SellmeierCoefficients>(to).B1, 1.25);
  EXPECT_DOUBLE_EQ(std::get<core::SellmeierCoefficients>(to).C1, 0.002);
}

TEST(ElementEditor, SimpleToSellmeierByClickingGivesTheCoefficients) {
  PanelHarness p(testing::small_lens());
  p.selected_element = 0;
  p.step();
  // The section is opened first so that its rows are there to click; the glass type list and its
  // entry follow.
  ASSERT_TRUE(p.click("Medium"));
  ASSERT_TRUE(p.click("Glass Type"));
  ASSERT_TRUE(p.click("Sellmeier"));
  // A reference into the element's medium. It dangles once the medium changes type, so it must not
  // be used after the switch back to simple glass.
  const core::SellmeierCoefficients& c = sellmeier(p.elements[0]);
  EXPECT_DOUBLE_EQ(c.B1, 1.25);
  EXPECT_DOUBLE_EQ(c.C1, 0.002);
  EXPECT_EQ(c.B2, 0.0);
  EXPECT_EQ(c.B3, 0.0);
  EXPECT_EQ(c.C2, 0.0);
  EXPECT_EQ(c.C3, 0.0);
  EXPECT_TRUE(p.report.mark_changed);
  EXPECT_EQ(p.report.update, PreviewUpdate::Retrace);
  // Its index and dispersion rows are shown read-only; the coefficients are editable.
  EXPECT_FALSE(p.enabled("Refractive Index"));
  EXPECT_TRUE(p.enabled("B1"));
  ASSERT_TRUE(p.click("Glass Type"));
  ASSERT_TRUE(p.click("Simple"));
  const auto& back = std::get<core::SimpleGlass>(p.elements[0].material_after);
  EXPECT_DOUBLE_EQ(back.ior, 1.5);
  // Derived from the stored C1 of 0.002, not recalled from the glass before the first conversion,
  // just as the index of 1.5 comes from B1.
  EXPECT_DOUBLE_EQ(back.dispersion, 0.2);
  EXPECT_FALSE(p.enabled("B1"));  // derived, not stored
}

TEST(ElementEditor, AFixedIndexIsShownAsSimpleGlassUntilARowIsEdited) {
  PanelHarness p(testing::small_lens());
  // Replaced before the first frame, so the editor meets the fixed index as it would in a loaded
  // lens.
  p.elements[0].material_after = core::RefractiveIndex{1.6};
  p.selected_element = 0;
  p.step();
  ASSERT_TRUE(p.click("Medium"));
  // Drops what opening the section reported; the frames that follow must add no edit of their own.
  p.report = {};
  p.frame.settle(p.draw);
  // Looking at the face edits nothing.
  EXPECT_EQ(p.elements[0].material_after, (core::Material{core::RefractiveIndex{1.6}}));
  EXPECT_FALSE(p.report.mark_changed);
  EXPECT_TRUE(p.enabled("Dispersion"));
  ASSERT_TRUE(p.type_into("Dispersion", "0.05"));
  // The first edit of a row turns the medium into simple glass and carries the shown index of 1.6
  // along with the typed dispersion.
  EXPECT_EQ(p.elements[0].material_after, (core::Material{core::SimpleGlass{1.6, 0.05}}));
  EXPECT_TRUE(p.report.mark_changed);
}

TEST(ElementEditor, KindChoiceShowsTheNewSectionsInTheSameFrame) {
  PanelHarness p(testing::small_lens());
  // Indices start at 0 and the heading at 1, so this is "Element 3".
  p.selected_element = 2;
  p.step();
  EXPECT_TRUE(p.shows("Element 3"));
  EXPECT_TRUE(p.shows("Separation"));
  ASSERT_TRUE(p.click("Element Kind"));
  ASSERT_TRUE(p.click("BodyBarrel (Advanced)"));
  EXPECT_TRUE(std::holds_alternative<core::BodyBarrel>(p.elements[2].kind));
  // Read without another step: the click's own frames must already show the barrel's rows.
  EXPECT_TRUE(p.shows("Advanced body barrel element."));
  EXPECT_TRUE(p.shows("Barrel Radius"));
  // A new kind changes the make-up of the lens, which is reported separately from an edit of a
  // value.
  EXPECT_TRUE(p.report.structure_changed);
  // Picking the current kind changes nothing.
  p.report = {};
  // A copy of the whole element, so the comparison also covers what it remembers and not just the
  // kind.
  const core::Element now = p.elements[2];
  ASSERT_TRUE(p.click("Element Kind"));
  ASSERT_TRUE(p.click("BodyBarrel (Advanced)"));
  EXPECT_EQ(p.elements[2], now);
  EXPECT_FALSE(p.report.any());
  // The sensor has no offset rows; the last element has its separation like every other.
  p.selected_element = 3;
  // The selection was changed from outside the panel, so a frame is drawn before its rows are
  // looked up.
  p.step();
  EXPECT_TRUE(p.shows("Sensor settings are defined in the render settings."));
  EXPECT_FALSE(p.shows("Offset X"));
  EXPECT_TRUE(p.shows("Separation"));
  // Only a lens of one element has none.
  PanelHarness one(std::vector<core::Element>{testing::sensor()});
  one.selected_element = 0;
  one.step();
  EXPECT_TRUE(one.shows("Element 1"));
  EXPECT_FALSE(one.shows("Separation"));
}

TEST(ElementEditor, CoatingAndBumpSwitches) {
  PanelHarness p(testing::small_lens());
  p.selected_element = 1;
  p.step();
  ASSERT_TRUE(p.click("Coating"));
  ASSERT_TRUE(p.click("Enable Coating"));
  EXPECT_EQ(p.elements[1].coating, (core::Coating{250.0, 1.38}));
  // Moves the thickness off its starting 250, so the next enabling shows whether the value was
  // kept.
  ASSERT_TRUE(p.type_into("Thickness (nm)", "400"));
  EXPECT_EQ(p.elements[1].coating->thickness_nm, 400.0);
  ASSERT_TRUE(p.click("Enable Coating"));
  EXPECT_FALSE(p.elements[1].coating);
  ASSERT_TRUE(p.click("Enable Coating"));
  EXPECT_EQ(p.elements[1].coating, (core::Coating{250.0, 1.38}));  // nothing remembered

  // Puts a barrel in the same slot, as the bump switch belongs to a barrel's surface.
  core::Element barrel;
  barrel.kind = core::BodyBarrel{};
  barrel.material_after = core::Air{};
  p.elements[1] = barrel;
  p.step();
  ASSERT_TRUE(p.click("Surface"));
  ASSERT_TRUE(p.click("Enable Bump"));
  EXPECT_EQ(std::get<core::BodyBarrel>(p.elements[1].kind).bump, (core::Bump{5.0, 10.0, 2, 0.001}));
  // Typed above the limit: 20 octaves are stored as 16.
  ASSERT_TRUE(p.type_into("Octaves", "20"));
  EXPECT_EQ(std::get<core::BodyBarrel>(p.elements[1].kind).bump->octaves, 16u);
  ASSERT_TRUE(p.click("Enable Bump"));
  EXPECT_FALSE(std::get<core::BodyBarrel>(p.elements[1].kind).bump);
  ASSERT_TRUE(p.click("Enable Bump"));
  // Unlike the coating, a bump is remembered: 16 comes back, not the starting 2.
  EXPECT_EQ(std::get<core::BodyBarrel>(p.elements[1].kind).bump->octaves, 16u);  // restored
}

TEST(ElementList, RowsNameTheKindAndTheMedium) {
  core::Element e = testing::face(10, 5, core::RefractiveIndex{1.6});
  // The row number is the index plus 1, here 0 to "1 |" and further down 4 to "5 |".
  EXPECT_EQ(element_row_text(0, e), "1 | LensFace (Spherical)");
  EXPECT_EQ(medium_class(e), "GLASS");
  // A fixed index and simple glass share one class, so the tooltip calls this medium simple glass
  // too.
  EXPECT_EQ(medium_tooltip(*medium_class(e)), "Medium after this surface is simple glass.");
  e.kind = core::LensSurface{core::FlatLens{3}};
  e.material_after = core::SellmeierCoefficients{};
  EXPECT_EQ(element_row_text(4, e), "5 | LensFace (Flat)");
  EXPECT_EQ(medium_tooltip(*medium_class(e)),
            "Medium after this surface uses Sellmeier coefficients.");
  core::Element b;
  b.kind = core::BodyBarrel{};
  EXPECT_EQ(element_kind_label(b), "BodyBarrel (Advanced)");
  // A barrel has no medium class, so callers must check the optional before reading it for a
  // tooltip.
  EXPECT_FALSE(medium_class(b));
  EXPECT_EQ(medium_swatch_color("AIR", true), (ui::Rgb{132, 215, 243}));
  EXPECT_EQ(medium_swatch_color("SELL", false), (ui::Rgb{48, 111, 182}));
}

// The colours of the glyph vertices drawn between x0 and x1 inside the probed item's rows.
std::vector<ImU32> text_colours(const ui::ProbedItem& row, float x0, float x1) {
  std::vector<ImU32> out;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      if (v.pos.x < row.min.x + x0 || v.pos.x > row.min.x + x1 || v.pos.y < row.min.y ||
          v.pos.y > row.max.y)
        continue;
      // ImGui fades anti-aliased edges out to fully transparent vertices, which show no ink and
      // would not equal the expected opaque colours.
      if ((v.col >> IM_COL32_A_SHIFT) == 0) continue;
      out.push_back(v.col);
    }
  }
  return out;
}

TEST(ElementList, TheSelectedRowIsDrawnInTheSelectionStroke) {
  struct Case {
    bool dark;
    ImU32 selected;  // the ink of the selected row
  };
  // Full alpha, because the packed colours are compared as whole integers, alpha included.
  const auto rgb = [](ui::Rgb c) { return IM_COL32(c.r, c.g, c.b, 255); };
  // The light theme's stroke is its selection fill: the row keeps its text colour to stay legible.
  for (const Case& c : {Case{true, rgb(ui::dark_palette().selection_stroke)},
                        Case{false, rgb(ui::light_palette().text)}}) {
    SCOPED_TRACE(c.dark ? "dark" : "light");
    ui::HeadlessFrame frame(ImVec2(600, 300), c.dark);
    const std::vector<core::Element> elements = testing::small_lens();
    // The second row is selected; the others serve as the control and must keep the plain text
    // colour.
    std::optional<std::size_t> selected = 1;
    bool picked = false, ghost_focus = false;
    frame.step([&](ui::Toolkit&) {
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(600, 300));
      ImGui::Begin("rows", nullptr, ImGuiWindowFlags_NoDecoration);
      draw_element_list_rows(elements, picked, selected, ghost_focus);
      ImGui::End();
    });
    const ImU32 text = rgb(c.dark ? ui::dark_palette().text : ui::light_palette().text);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      // Finds the row by the same text function that the list tests check above, so the label need
      // not be spelled out here.
      const ui::ProbedItem* row = frame.probe().find(element_row_text(i, elements[i]));
      ASSERT_NE(row, nullptr);
      // The icon and the start of the text, clear of the swatch at the right end.
      const ui::Palette& p = c.dark ? ui::dark_palette() : ui::light_palette();
      std::vector<ImU32> colours = text_colours(*row, 7.0f, 120.0f);
      // The iris icon's hole is painted in the row's background.
      std::erase_if(colours, [&](ImU32 col) {
        return col == rgb(p.surface) || col == rgb(p.selection_fill);
      });
      // With no vertices left, the loop below would check nothing and pass.
      ASSERT_FALSE(colours.empty()) << i;
      // Each remaining vertex must match, so a row with a recoloured text but an unchanged icon
      // fails.
      for (ImU32 colour : colours) EXPECT_EQ(colour, i == 1 ? c.selected : text) << i;
    }
  }
}

}  // namespace
}  // namespace zelvik::gui::widgets
