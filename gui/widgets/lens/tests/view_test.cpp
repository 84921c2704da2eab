// The lens view widget in headless frames: fit on the first frame, overlays, camera buttons,
// the ray-display switches and the pick request of a click.

#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>

#include "gui/ui/headless_frame.hpp"
#include "gui/widgets/lens/view.hpp"

namespace zelvik::gui::lens {
namespace {

// Drives the lens view through headless frames and checks the state, the returned callback and the
// items recorded by the frame's probe. Each test fills a harness, then steps frames or sends input
// with the harness's draw function, which hands the current fields to the widget. Settings changed
// directly therefore show only after another step. Clicks and drags change the view and ray
// settings in place, while a pick travels back in the callback and is collected across frames.
std::vector<core::Element> small_lens(bool with_barrel) {
  std::vector<core::Element> lens(2);
  lens[0].default_separation_mm = 5;
  lens[0].kind = core::LensSurface{core::SphericalLens{40, 10}};
  lens[0].material_after = core::SimpleGlass{1.5, 60};
  lens[1].default_separation_mm = 20;
  lens[1].kind = core::LensSurface{core::SphericalLens{-40, 10}};
  if (with_barrel) {
    core::Element b;
    core::BodyBarrel barrel;
    barrel.radius_mm = 12;
    barrel.forward_ext_mm = 3;
    barrel.backward_ext_mm = 3;
    b.kind = barrel;
    lens.push_back(b);
  }
  return lens;
}

// One view with its inputs and results. The draw function captures this, so a copied or moved
// harness would still draw into the old object; keep it as a local and pass it by reference.
struct ViewHarness {
  ui::HeadlessFrame frame{ImVec2(640, 400)};
  LensViewState state;
  RayVizSettings rays;
  std::vector<core::Element> elements;
  bool ghost = false;
  // Empty unless a test sets it, so the other ghost tests draw the wavelength slider without a
  // colour function.
  std::function<std::array<float, 3>(float)> weights;
  std::optional<LensViewCallback> last;
  // last is overwritten by every frame, so a pick could be lost when an input helper runs several.
  // This list keeps each callback that carried one.
  std::vector<LensViewCallback> with_pick;
  std::function<void(ui::Toolkit&)> draw = [this](ui::Toolkit&) {
    // The window starts at the origin and fills the 640 by 400 display, so screen positions in the
    // tests are also window positions.
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(640, 400));
    ImGui::Begin("Lens View", nullptr, ImGuiWindowFlags_NoDecoration);
    LensViewInputs in;
    in.elements = elements;
    in.has_visible_selected_ghost = ghost;
    in.wavelength_color_weights = weights;
    last = draw_lens_view(state, rays, in);
    if (last->pick) with_pick.push_back(*last);
    ImGui::End();
  };
};

TEST(LensViewWidget, FirstFrameFitsAndEmptyLensHasNoBarrelOverlay) {
  ViewHarness h;
  h.frame.step(h.draw);
  // The pending flag is cleared even without elements, and the zoom stays at 1 because there is
  // nothing to fit.
  EXPECT_FALSE(h.state.fit_pending);
  EXPECT_EQ(h.state.zoom, 1.0f);
  EXPECT_NE(h.frame.probe().find("Reset"), nullptr);
  EXPECT_EQ(h.frame.probe().find("Barrel Opacity"), nullptr);
  EXPECT_EQ(h.frame.probe().find("One alive ray"), nullptr);
  ASSERT_TRUE(h.last);
  EXPECT_FALSE(h.last->pick);
}

TEST(LensViewWidget, CameraButtonsAndBarrelOverlay) {
  ViewHarness h;
  h.elements = small_lens(true);
  h.frame.step(h.draw);
  EXPECT_NE(h.frame.probe().find("Barrel Opacity"), nullptr);
  const float fitted = h.state.zoom;
  // An empty lens leaves the zoom at 1, so a smaller value shows that the fit really ran on this
  // lens.
  EXPECT_LT(fitted, 1.0f);
  ASSERT_NE(h.frame.probe().find("Side"), nullptr);
  ASSERT_TRUE(h.frame.click("Side", h.draw));
  EXPECT_EQ(h.state.pitch, 0.0f);
  // Button labels follow the state, and the probe knows only what was drawn. The extra frame lets
  // the button appear under its new name, Top, before it is looked up.
  h.frame.step(h.draw);
  EXPECT_NE(h.frame.probe().find("Top"), nullptr);
  // The view opens on the cross section; the button switches to the full view and back.
  EXPECT_TRUE(h.last->cross_section);
  ASSERT_TRUE(h.frame.click("Full View", h.draw));
  EXPECT_FALSE(h.state.cross_section);
  h.frame.step(h.draw);
  ASSERT_TRUE(h.frame.click("Cross Section", h.draw));
  EXPECT_TRUE(h.state.cross_section);
  h.frame.step(h.draw);
  EXPECT_NE(h.frame.probe().find("Full View"), nullptr);
  ASSERT_TRUE(h.frame.click("Reset", h.draw));
  EXPECT_EQ(h.state.pitch, half_pi);
  // Reset asks for a fit, which the next frame does.
  EXPECT_TRUE(h.state.fit_pending);
  h.frame.step(h.draw);
  EXPECT_FALSE(h.state.fit_pending);
  EXPECT_FLOAT_EQ(h.state.zoom, fitted);
  // No click on the camera buttons reached the view.
  EXPECT_TRUE(h.with_pick.empty());
}

TEST(LensViewWidget, RayDisplaySwitches) {
  ViewHarness h;
  h.elements = small_lens(false);
  h.ghost = true;
  // Starts on so that the click below has something to clear: showing a single alive ray switches
  // dead rays off.
  h.rays.draw_dead_rays = true;
  h.frame.step(h.draw);
  ASSERT_NE(h.frame.probe().find("Ray Wavelength"), nullptr);
  ASSERT_TRUE(h.frame.click("One alive ray", h.draw));
  EXPECT_TRUE(h.rays.show_single_alive_ray);
  EXPECT_FALSE(h.rays.draw_dead_rays);
  h.frame.step(h.draw);
  const ui::ProbedItem* dead = h.frame.probe().find("Draw dead rays");
  ASSERT_NE(dead, nullptr);
  EXPECT_FALSE(dead->enabled);
  // The result of the click is ignored because the item is disabled; what counts is that the
  // setting stays off.
  h.frame.click("Draw dead rays", h.draw);
  EXPECT_FALSE(h.rays.draw_dead_rays);
  h.rays.spectrum = RayVizSpectrum::Rgb;
  h.frame.step(h.draw);
  EXPECT_EQ(h.frame.probe().find("Ray Wavelength"), nullptr);
}

// The ray controls of a selected ghost sit beside the picture, not over the lens.
TEST(LensViewWidget, RayControlsSitBesideThePicture) {
  for (const bool ghost : {false, true}) {
    SCOPED_TRACE(ghost ? "a ghost selected" : "no ghost");
    ViewHarness h;
    h.elements = small_lens(false);
    h.ghost = ghost;
    h.rays.spectrum = RayVizSpectrum::Laser;
    h.frame.step(h.draw);
    h.frame.step(h.draw);
    const ui::ProbedItem* picture = h.frame.probe().find("##lens_view");
    ASSERT_NE(picture, nullptr);
    // The right edge is the same with and without a ghost. The ray column takes its room from the
    // left side only.
    EXPECT_EQ(picture->max.x, 640.0f - ImGui::GetStyle().WindowPadding.x);
    if (!ghost) {
      EXPECT_EQ(picture->min.x, ImGui::GetStyle().WindowPadding.x);
      continue;
    }
    for (const char* control :
         {"RGB", "Laser", "Ray Wavelength", "One alive ray", "Draw dead rays"}) {
      const ui::ProbedItem* item = h.frame.probe().find(control);
      ASSERT_NE(item, nullptr) << control;
      EXPECT_LE(item->max.x, picture->min.x) << control;
    }
    // The render target has to match the narrowed picture, not the whole window, or the image
    // would be stretched.
    EXPECT_EQ(h.last->target_width, std::uint32_t(picture->max.x - picture->min.x));
  }
}

// The colours of the vertices inside an item's rectangle.
std::vector<ImU32> colours_in(const ui::ProbedItem& item) {
  std::vector<ImU32> out;
  // ImGui's draw data holds the last rendered frame, so a step must come before this call and the
  // result describes that frame alone.
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l) {
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
      // Edges count as inside. Text and neighbouring shapes that touch the rectangle are collected
      // too, so callers look for one colour among many rather than compare the whole list.
      if (v.pos.x >= item.min.x && v.pos.x <= item.max.x && v.pos.y >= item.min.y &&
          v.pos.y <= item.max.y)
        out.push_back(v.col);
    }
  }
  return out;
}

TEST(LensViewWidget, TheRayDisplayPicksItsSpectrumFromTwoLabelsAndTintsTheWavelength) {
  ViewHarness h;
  h.elements = small_lens(false);
  h.ghost = true;
  // Splits the spectrum at 550 nm into pure blue and pure red, so a tint can be matched to an
  // exact colour. The default wavelength falls on the red side.
  h.weights = [](float nm) {
    return nm < 550 ? std::array<float, 3>{0, 0, 1} : std::array<float, 3>{1, 0, 0};
  };
  h.frame.step(h.draw);
  const ui::ProbedItem* rgb = h.frame.probe().find("RGB");
  const ui::ProbedItem* laser = h.frame.probe().find("Laser");
  ASSERT_NE(rgb, nullptr);
  ASSERT_NE(laser, nullptr);
  // Side by side in the top-left corner of the ray column.
  EXPECT_FLOAT_EQ(rgb->min.y, laser->min.y);
  EXPECT_LE(rgb->max.x, laser->min.x);
  EXPECT_NEAR(rgb->min.x, 5.0f + ImGui::GetStyle().WindowPadding.x, 2.0f);
  EXPECT_NEAR(rgb->min.y, 5.0f + ImGui::GetStyle().WindowPadding.y, 2.0f);
  // The slider's resting fill is the wavelength's colour at 0.55, alpha included.
  const ui::ProbedItem* slider = h.frame.probe().find("Ray Wavelength");
  ASSERT_NE(slider, nullptr);
  const std::vector<ImU32> red = colours_in(*slider);
  // 255 * 0.55 is 140.25, stored as 140, in both the red and the alpha channel.
  EXPECT_NE(std::find(red.begin(), red.end(), IM_COL32(140, 0, 0, 140)), red.end());
  h.rays.wavelength_nm = 450;
  h.frame.step(h.draw);
  const std::vector<ImU32> blue = colours_in(*h.frame.probe().find("Ray Wavelength"));
  EXPECT_NE(std::find(blue.begin(), blue.end(), IM_COL32(0, 0, 140, 140)), blue.end());
  ASSERT_TRUE(h.frame.click("RGB", h.draw));
  EXPECT_EQ(h.rays.spectrum, RayVizSpectrum::Rgb);
  h.frame.step(h.draw);
  EXPECT_EQ(h.frame.probe().find("Ray Wavelength"), nullptr);
  // Laser must still be there to click in RGB mode; only the slider goes away.
  ASSERT_TRUE(h.frame.click("Laser", h.draw));
  EXPECT_EQ(h.rays.spectrum, RayVizSpectrum::Laser);
  // Clicks on the overlay never reach the view below it.
  EXPECT_TRUE(h.with_pick.empty());
}

TEST(LensViewWidget, ClickMakesAPickRequestAndDragOrbits) {
  ViewHarness h;
  h.elements = small_lens(false);
  h.frame.step(h.draw);
  // These three calls are not given the draw function, so the view meets the input only in the
  // frames that settle runs.
  h.frame.move_to(ImVec2(320, 200));
  h.frame.press();
  h.frame.release();
  h.frame.settle(h.draw);
  // Exactly one request per click; a pick repeated in a later frame would make the list longer.
  ASSERT_EQ(h.with_pick.size(), 1u);
  const PickRequest pick = *h.with_pick[0].pick;
  EXPECT_EQ(pick.width, h.with_pick[0].target_width);
  // Pick coordinates start at the picture's left edge, not the window's. With no ghost the picture
  // is centred, so a width of 624 would leave 8 on each side and put x near 312.
  EXPECT_NEAR(pick.x, 320.0 - (640.0 - pick.width) / 2.0, 10.0);
  EXPECT_EQ(h.with_pick[0].element_count, 2u);

  const float yaw = h.state.yaw;
  // A sideways drag has to change the yaw; its sign and amount are left open.
  ASSERT_TRUE(h.frame.drag("##lens_view", ImVec2(40, 0), h.draw));
  EXPECT_NE(h.state.yaw, yaw);
  // A drag is no click.
  EXPECT_EQ(h.with_pick.size(), 1u);
}

}  // namespace
}  // namespace zelvik::gui::lens
