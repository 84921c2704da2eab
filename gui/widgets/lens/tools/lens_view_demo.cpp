// A window with the render settings panel and the lens view of the built-in preset showing the
// rays of one ghost: for looking at both on a real window (ZELVIK_GUI_SCREENSHOT=<png>:<frame>
// writes one frame out). Clicks in the view select elements; the title shows the selection.

#include <imgui.h>

#include <cstdio>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "core/sim/lens/path_finder.hpp"
#include "core/sim/lens/tracer_surface.hpp"
#include "core/sim/optics/color.hpp"
#include "gui/ui/shell.hpp"
#include "gui/widgets/lens/preparation.hpp"
#include "gui/widgets/lens/tools/ray_paths.hpp"
#include "gui/widgets/lens/view.hpp"
#include "gui/widgets/render_settings/post_process_windows.hpp"
#include "gui/widgets/render_settings/render_settings_panel.hpp"

using namespace zelvik;
using namespace zelvik::gui;

// Draws the settings panel, the lens view and the glow window in one callback per frame. The lens,
// the rays and the widget states live here in main and are captured by reference, so they must
// outlive window.run. Failing to read the preset, open the window or run it prints a message and
// returns 1.
int main() {
  auto bytes = assets::builtin_preset_container();
  auto preset = core::read_preset_container(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (!preset) {
    std::fprintf(stderr, "the built-in preset does not read\n");
    return 1;
  }
  ui::WindowOptions options;
  options.title = "Lens view";
  auto shell = ui::Shell::create(options);
  if (!shell) {
    std::fprintf(stderr, "no window: %s\n", shell.error().c_str());
    return 1;
  }
  ui::Shell& window = **shell;
  window.theme().install_loaders_and_fonts(true);
  const ui::RenderState& render = window.render_state();
  lens::LensViewPreparation preparation(render.device, render.surface_format);

  auto& elements = preset->lens_system.elements;
  const auto surfaces = core::build_tracer_surfaces(elements);
  const auto paths = core::find_lens_paths(surfaces);
  // The rays are traced once, before the loop, so they keep the shape of the lens as it was
  // loaded. With fewer than three paths there is no paths[2]; the list then stays empty and the
  // view hides its ray controls.
  std::vector<lens::RayPath> rays;
  if (paths.size() > 2)
    rays = lens::testing::trace_ghost_rays(elements, paths[2], {30.0f, 0.0f, -1500.0f}, 650.0f, 11,
                                           {1.0f, 0.16f, 0.05f});
  // Drops the leading light point, which lies far in front of the lens at z = -1500. A ray with
  // just the light and the entrance keeps both, so it still has the two ends of a line.
  for (auto& r : rays)
    if (r.points.size() > 2) r.points.erase(r.points.begin());

  lens::LensViewState view_state;
  RayVizSettings ray_settings;
  auto [sender, receiver] = lens::PickChannel::create();
  std::optional<std::uint32_t> selected;
  core::PresetCursorSettings cursor = preset->gui_state.cursor;
  render_settings::PostProcessWindow<core::GlowSettings> glow;
  glow.open(preset->render_settings.glow);

  auto ran = window.run([&](ui::Toolkit& toolkit) {
    const ImGuiViewport* screen = ImGui::GetMainViewport();
    const float side = 340.0f;
    ImGui::SetNextWindowPos(screen->Pos);
    ImGui::SetNextWindowSize(ImVec2(side, screen->Size.y));
    ImGui::Begin("Render Settings##side", nullptr, ImGuiWindowFlags_NoDecoration);
    render_settings::render_settings_panel(preset->render_settings, elements, cursor);
    ImGui::End();

    // The view takes the lower 38% to the right of the panel. On a 1280 x 800 viewport it starts
    // at (340, 496) and measures 940 x 304.
    ImGui::SetNextWindowPos(ImVec2(screen->Pos.x + side, screen->Pos.y + screen->Size.y * 0.62f));
    ImGui::SetNextWindowSize(ImVec2(screen->Size.x - side, screen->Size.y * 0.38f));
    // Begin reads the window padding, so the zero must be pushed before it; popping it right after
    // leaves the contents with the normal style.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("Lens View##bottom", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PopStyleVar();
    const lens::GpuViewPhase phase = preparation.poll();
    if (phase != lens::GpuViewPhase::Ready) {
      lens::draw_gpu_preparation_notice(phase == lens::GpuViewPhase::Failed);
      // Nothing else wakes the window while the resources are being built, so a repaint is asked
      // for to poll again.
      toolkit.request_repaint_after(std::chrono::milliseconds(50));
    } else {
      auto resources = preparation.resources();
      lens::LensViewInputs in;
      in.elements = elements;
      in.selected_element = selected;
      in.has_visible_selected_ghost = !rays.empty();
      in.selected_ghost_rays = &rays;
      in.pick_sender = sender;
      in.dark_mode = toolkit.theme().dark();
      in.wavelength_color_weights = core::wavelength_color_weights;
      // Called from inside draw_lens_view. It captures this frame's resources by reference, so it
      // must not be kept beyond the frame.
      in.image_for_size = [&](std::uint32_t w, std::uint32_t h) -> ImTextureID {
        auto image = resources->composite_to_image(w, h);
        return image ? render.renderer->texture_id(*image) : nullptr;
      };
      const lens::LensViewCallback cb = lens::draw_lens_view(view_state, ray_settings, in);
      gpu::Queue queue = render.queue;
      // The view's callback is ready only now, after the picture was placed in the draw list,
      // which is why the second composite's return value is not needed.
      queue.submit(resources->prepare(cb));
      (void)resources->composite_to_image(cb.target_width, cb.target_height);
      // A pick is stored after the view was drawn, so the new selection is passed in from the next
      // frame on.
      if (auto picked = receiver.try_receive()) selected = *picked;
    }
    ImGui::End();

    ImGui::SetNextWindowPos(ImVec2(screen->Pos.x + screen->Size.x - 320, screen->Pos.y + 20),
                            ImGuiCond_Always);
    render_settings::glow_window(glow, preset->render_settings);
  });
  if (!ran) {
    std::fprintf(stderr, "%s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}
