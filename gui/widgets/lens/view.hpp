#pragma once
// The lens cross-section view inside the editor's panel: fits and drives the orbit camera,
// builds the frame's scene shapes and pick request into a LensViewCallback for the GPU side,
// and draws the camera, barrel-opacity and ray-display overlays.

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <imgui.h>

#include "gui/widgets/lens/pipeline.hpp"

namespace zelvik::gui::lens {

struct LensViewInputs {
  std::span<const core::Element> elements;
  std::optional<std::uint32_t> selected_element;
  // The active ghost list has a selected ghost that the visibility filter lets through.
  bool has_visible_selected_ghost = false;
  const std::vector<RayPath>* selected_ghost_rays = nullptr;
  PickChannel::Sender pick_sender;
  bool dark_mode = true;
  // The colour weights of a wavelength (tints the wavelength slider); untinted when empty.
  std::function<std::array<float, 3>(float)> wavelength_color_weights;
  // The toolkit image that shows the view's composite at a pixel size; nothing drawn when empty.
  std::function<ImTextureID(std::uint32_t, std::uint32_t)> image_for_size;
};

// Draws the view into the remaining area of the current window and updates the state. The
// frame's callback for the GPU side is returned.
LensViewCallback draw_lens_view(LensViewState& state, RayVizSettings& rays,
                                const LensViewInputs& inputs);

// The "RGB" / "Laser" chooser of the ray overlay.
void ray_spectrum_combo(RayVizSpectrum& spectrum);

// The notice shown while the view's GPU resources are being built (or their failure).
void draw_gpu_preparation_notice(bool failed);

}  // namespace zelvik::gui::lens
