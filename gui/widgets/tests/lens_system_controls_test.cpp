// The Automatic Controls: the jitter, the previews from their backups, the barrel generator, and
// the dialogs opened from the menu and closed by label.
#include <gtest/gtest.h>

#include "gui/widgets/lens_system_controls.hpp"
#include "gui/widgets/tests/panel_harness.hpp"

namespace zelvik::gui::widgets {
namespace {

using testing::face;
using testing::PanelHarness;

// Four outputs are pinned as literals because the preview tests below compute their expected
// values through automatic_control_jitter itself. A changed mix would pass there and fail only
// here.
TEST(AutomaticControls, JitterIsTheSeededMixOfTheDrawNumber) {
  struct Case {
    std::uint32_t seed;
    std::uint64_t n;
    double j;
  };
  const Case cases[] = {{0, 0, 0.9242077897219134},
                        {0, 1, 0.016513305439463943},
                        {7, 3, 0.7081899649869354},
                        {4294967295u, 12345, -0.35296574439046313}};
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(automatic_control_jitter(c.seed, c.n), c.j) << c.seed << " " << c.n;
}

// Each face gets its own radius (30, 31, 33 and 34 around the iris at index 2), so comparing whole
// elements also catches values restored into the wrong slot.
std::vector<core::Element> five_faces() {
  std::vector<core::Element> lens;
  for (int i = 0; i < 5; ++i) lens.push_back(face(30.0 + i, 8.0, core::SimpleGlass{1.5, 0.01}));
  lens[2] = testing::iris(4.0);
  return lens;
}

// One lens goes through three tools in turn. The coatings are cancelled before the offsets start,
// but the offsets stay in place for the dispersions, so the later checks look at single fields
// instead of whole elements.
TEST(AutomaticControls, PreviewsStartFromTheBackupAndAreDeterministic) {
  std::vector<core::Element> lens = five_faces();
  const std::vector<core::Element> original = lens;
  SetCoatingsState s;
  s.first = 1;
  s.last = 5;
  s.thickness_nm = 100.0;
  s.randomness_nm = 10.0;
  s.seed = 3;
  preview_automatic_control(s, lens);
  // The range counts elements from 1, so 1 to 5 covers indices 0 to 4. The draw number is the
  // element's index: the face after the iris takes draw 3, not draw 2.
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    ASSERT_TRUE(lens[i].coating) << i;
    EXPECT_DOUBLE_EQ(lens[i].coating->thickness_nm, 100.0 + 10.0 * automatic_control_jitter(3, i));
    // No index was set above, so 1.38 is what an untouched state gives.
    EXPECT_EQ(lens[i].coating->refractive_index, 1.38);
  }
  EXPECT_FALSE(lens[2].coating);  // the iris is skipped but keeps its number
  const std::vector<core::Element> first = lens;
  preview_automatic_control(s, lens);
  EXPECT_EQ(lens, first);
  // A narrower range moves fewer faces; a face leaving the range gets its old values back, and
  // the jitter of a face that stays is unchanged.
  s.first = 4;
  // The range 4 to 5 is indices 3 and 4. If draws were counted from the start of the range, index
  // 3 would now take draw 0 and no longer equal first[3].
  preview_automatic_control(s, lens);
  EXPECT_EQ(lens[0], original[0]);
  EXPECT_EQ(lens[3], first[3]);
  // The backup must still hold the values from before the first preview, although two more
  // previews have run on the same state since.
  cancel_automatic_control(s.backup, lens);
  EXPECT_EQ(lens, original);

  SetOffsetsState o;
  o.first = 1;
  o.last = 5;
  o.x_multiplier_mm = 0.5;
  o.y_multiplier_mm = 0.0;
  preview_automatic_control_alt(o, lens);
  // Offsets use a different draw from coatings: index 4 takes draw 8 for x, twice its index. The
  // seed was left alone and is expected to be 0.
  EXPECT_DOUBLE_EQ(lens[4].offset_x_mm, 0.5 * automatic_control_jitter(0, 8));
  EXPECT_EQ(lens[4].offset_y_mm, 0.0);

  SetDispersionsState d;
  d.first = 1;
  d.last = 5;
  d.dispersion = 1.5;
  lens[1].material_after = core::RefractiveIndex{1.7};
  lens[3].material_after = core::SellmeierCoefficients{1, 0, 0, 0, 0, 0};
  // The requested 1.5 is limited to 1.0. A plain refractive index of 1.7 turns into simple glass
  // to carry the dispersion, while Sellmeier coefficients keep their own form.
  preview_lens_dispersions(d, lens);
  EXPECT_EQ(lens[0].material_after, (core::Material{core::SimpleGlass{1.5, 1.0}}));
  EXPECT_EQ(lens[1].material_after, (core::Material{core::SimpleGlass{1.7, 1.0}}));
  EXPECT_TRUE(std::holds_alternative<core::SellmeierCoefficients>(lens[3].material_after));
}

TEST(AutomaticControls, RestoresWriteOnlyIntoLensFaces) {
  std::vector<core::Element> lens = five_faces();
  std::optional<FaceBackupSet> backup = collect_lens_faces(lens, lens.size(), 1, 5);
  // Something moved an iris to where a face was backed up.
  std::swap(lens[1], lens[2]);
  lens[2].offset_x_mm = 3.0;
  const core::Element iris = lens[1];
  // Index 1 was backed up as a face and now holds the iris, so writing the backup there would turn
  // the iris into glass. Cancelling also empties the optional, even when a slot could not be
  // restored.
  cancel_automatic_control(backup, lens);
  EXPECT_EQ(lens[1], iris);
  EXPECT_FALSE(backup);
}

TEST(AutomaticControls, MenuRangesAreNormalised) {
  struct Case {
    std::uint64_t first, last;
    std::size_t n;
    std::uint64_t want_first, want_last;
  };
  // First is brought into 1 to n, then last into first to n. With 7, 3 and n = 5, first drops to 5
  // and last rises to meet it. An empty list still gives 1 and 1.
  const Case cases[] = {{7, 3, 5, 5, 5},
                        {0, range_end_unset, 0, 1, 1},
                        {2, range_end_unset, 4, 2, 4},
                        {3, 1, 9, 3, 3}};
  for (const Case& c : cases) {
    std::uint64_t first = c.first, last = c.last;
    normalise_face_range(first, last, c.n);
    EXPECT_EQ(first, c.want_first);
    EXPECT_EQ(last, c.want_last);
  }
}

// Only the first gap varies. Its faces have apertures 8 and 12, so the mean is 10 and the next
// face alone gives 12, which lets the radius checks tell the sources apart.
std::vector<core::Element> gap_lens(double gap) {
  return {face(30, 8, core::Air{}, gap), face(-30, 12, core::SimpleGlass{1.5, 0}, 2.0),
          face(40, 10, core::Air{}, 6), testing::sensor()};
}

TEST(AutomaticControls, BarrelsGoIntoAirGapsWithinTheLengths) {
  struct Case {
    double gap;
    bool barrel;
  };
  for (const Case c :
       {Case{2, false}, Case{4, true}, Case{10, true}, Case{16, true}, Case{20, false}}) {
    std::vector<core::Element> lens = gap_lens(c.gap);
    GenerateBarrelsState s;
    preview_generated_body_barrels(s, lens);
    // Five elements means exactly one barrel was added to the four. The last gap is 6 mm of air, a
    // length that would qualify, so the count also shows that the sensor's gap is left out.
    const bool inserted =
        lens.size() == 5 && std::holds_alternative<core::BodyBarrel>(lens[1].kind);
    EXPECT_EQ(inserted, c.barrel) << c.gap;
    if (inserted) {
      const auto& b = std::get<core::BodyBarrel>(lens[1].kind);
      // The barrel stands directly at the next face and reaches back over the whole gap. Its own
      // separation of 0 keeps the lens at its old length.
      EXPECT_EQ(b.backward_ext_mm, c.gap);
      EXPECT_EQ(b.forward_ext_mm, 0.0);
      EXPECT_EQ(lens[1].default_separation_mm, 0.0);
      EXPECT_EQ(b.radius_mm, 10.0);  // max(mean aperture 10, 10)
    }
  }
  // The glass gap and the gap before the sensor get none; the generator never builds on its own
  // earlier preview.
  std::vector<core::Element> lens = gap_lens(10);
  const std::vector<core::Element> original = lens;
  GenerateBarrelsState s;
  s.min_barrel_radius = 0.0;
  s.radius_source = RadiusSource::Next;
  preview_generated_body_barrels(s, lens);
  // The second call has to start from the backup of the whole list. Building on the first result
  // could add another barrel or lose the original list that Cancel needs.
  preview_generated_body_barrels(s, lens);
  ASSERT_EQ(lens.size(), 5u);
  EXPECT_EQ(std::get<core::BodyBarrel>(lens[1].kind).radius_mm, 12.0);
  EXPECT_EQ(*s.backup, original);

  ModifyBarrelsState m;
  std::vector<core::Element> barrels = lens;
  std::get<core::BodyBarrel>(barrels[1].kind).base_reflectance = 0.7;
  m.base_reflectance_multiplier = 2.0;
  m.absorbance_multiplier = 0.0;
  preview_modified_barrel_materials(m, barrels);
  // 0.7 times 2.0 is 1.4, which is limited to 1.0.
  EXPECT_EQ(std::get<core::BodyBarrel>(barrels[1].kind).base_reflectance, 1.0);
  EXPECT_EQ(std::get<core::BodyBarrel>(barrels[1].kind).absorbance, 0.0);
  EXPECT_EQ(barrels[0], lens[0]);
}

TEST(AutomaticControlsDialogs, CancelRestoresTheLensBitForBit) {
  PanelHarness p(five_faces());
  // The uneven thickness would expose a restore that rounds or recalculates the coating.
  p.elements[0].coating = core::Coating{123.456789, 1.51};
  const std::vector<core::Element> original = p.elements;
  p.step();
  ASSERT_TRUE(p.click("Automatic Controls"));
  ASSERT_TRUE(p.click("Set Coatings"));
  ASSERT_TRUE(p.dialogs.coatings.open);
  EXPECT_NE(p.elements, original);  // previewed at once
  EXPECT_EQ(p.dialogs.coatings.first, 1u);
  EXPECT_EQ(p.dialogs.coatings.last, 5u);
  ASSERT_TRUE(p.type_into("Randomness (nm)", "33.3"));
  EXPECT_NE(p.elements, original);
  // While the window holds its backup the list cannot change shape or kinds.
  EXPECT_FALSE(p.enabled("Add element after selected element"));
  // The kind control belongs to the selected element's editor, so an element is selected before
  // checking that it is locked.
  p.selected_element = 0;
  p.step();
  EXPECT_FALSE(p.enabled("Element Kind"));
  ASSERT_TRUE(p.click("Cancel"));
  EXPECT_FALSE(p.dialogs.coatings.open);
  EXPECT_EQ(p.elements, original);
  EXPECT_TRUE(p.enabled("Add element after selected element"));

  // The barrel tools keep the whole list.
  p.elements = gap_lens(10);
  const std::vector<core::Element> barrels_before = p.elements;
  p.step();
  ASSERT_TRUE(p.click("Automatic Controls"));
  ASSERT_TRUE(p.click("Generate Body Barrels (Advanced)"));
  EXPECT_EQ(p.elements.size(), 5u);
  // Reports add up over frames. Clearing here keeps the flags raised by opening the generator from
  // satisfying the checks after Cancel.
  p.report = {};
  p.step();
  ASSERT_TRUE(p.click("Cancel"));
  EXPECT_EQ(p.elements, barrels_before);
  EXPECT_TRUE(p.report.show_all_body_ghosts);
  EXPECT_TRUE(p.report.structure_changed);
}

TEST(AutomaticControlsDialogs, RemoveButtonsRestoreThenRemove) {
  PanelHarness p(five_faces());
  // The iris gets a coating too, so the test can show that removal passes it by.
  for (auto& e : p.elements) e.coating = core::Coating{100, 1.4};
  p.step();
  ASSERT_TRUE(p.click("Automatic Controls"));
  ASSERT_TRUE(p.click("Set Coatings"));
  ASSERT_TRUE(p.click("Remove Coatings"));
  for (std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_FALSE(p.elements[i].coating) << i;
  EXPECT_TRUE(p.elements[2].coating);  // the iris is not a lens face
  EXPECT_FALSE(p.dialogs.coatings.open);

  ASSERT_TRUE(p.click("Automatic Controls"));
  ASSERT_TRUE(p.click("Set Lens Dispersions"));
  ASSERT_TRUE(p.type_into("Dispersion", "0.4"));
  EXPECT_EQ(p.elements[0].material_after, (core::Material{core::SimpleGlass{1.5, 0.4}}));
  ASSERT_TRUE(p.click("Remove Dispersion"));
  // Removing keeps the index of 1.5 and drops the dispersion, including the 0.01 that the lens
  // started with.
  EXPECT_EQ(p.elements[0].material_after, (core::Material{core::RefractiveIndex{1.5}}));
  EXPECT_TRUE(std::holds_alternative<core::Air>(p.elements[2].material_after));

  // Remove Body Barrels acts at once; Apply keeps the result.
  p.elements = gap_lens(10);
  core::Element barrel;
  barrel.kind = core::BodyBarrel{};
  barrel.material_after = core::Air{};
  p.elements.insert(p.elements.begin() + 1, barrel);
  p.step();
  ASSERT_TRUE(p.click("Automatic Controls"));
  ASSERT_TRUE(p.click("Remove Body Barrels"));
  EXPECT_EQ(p.elements.size(), 4u);
  p.step();
  // Apply drops the backup and leaves the current list, so the barrel cannot be brought back by a
  // later Cancel.
  ASSERT_TRUE(p.click("Apply"));
  EXPECT_FALSE(p.dialogs.remove_barrels.open);
  EXPECT_FALSE(p.dialogs.remove_barrels.backup);
  EXPECT_EQ(p.elements.size(), 4u);
}

}  // namespace
}  // namespace zelvik::gui::widgets
