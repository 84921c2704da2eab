#pragma once
// The lens view's ray overlay settings: what it asks the engine to trace for the selected ghost
// and how it draws the answer. Kept by the session; the editor compares them with its last
// request.

#include <cstdint>

namespace zelvik::gui {

enum class RayVizSpectrum : std::uint8_t { Rgb = 0, Laser = 1 };

struct RayVizSettings {
  RayVizSpectrum spectrum = RayVizSpectrum::Laser;
  std::uint16_t wavelength_nm = 650;
  bool draw_dead_rays = false;
  bool show_single_alive_ray = false;
  bool operator==(const RayVizSettings&) const = default;
};

}  // namespace zelvik::gui
