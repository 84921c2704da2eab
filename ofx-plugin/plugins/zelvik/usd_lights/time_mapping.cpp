/*
 * Converts a host frame to a USD time code; unusable rates and overflow come back as error text
 * when rates are in use.
 */
#include "ofx-plugin/plugins/zelvik/usd_lights/time_mapping.hpp"

#include <cmath>

namespace zelvik::ofx_plugin {

std::expected<double, std::string> map_usd_time_code(UsdTimeMode mode, double time,
                                                     double ofx_origin, double time_code_origin,
                                                     double fps, double time_codes_per_second) {
  // Leaves before the rate check, so a zero or unknown fps does no harm in this mode.
  if (mode == UsdTimeMode::DirectTimeCode) return time;
  const auto positive = [](double v) { return std::isfinite(v) && v > 0.0; };
  if (!positive(fps) || !positive(time_codes_per_second)) {
    return std::unexpected(
        "Rate mapping requires positive host FPS and USD timeCodesPerSecond; supply an FPS "
        "override");
  }
  // Frame 1049 with origins 1001 and 10, at 24 fps and 48 time codes per second, gives 48 * 48 /
  // 24 + 10 = 106.
  const double code = ((time - ofx_origin) * time_codes_per_second) / fps + time_code_origin;
  if (!std::isfinite(code)) return std::unexpected("USD mapped time overflow");
  return code;
}

}  // namespace zelvik::ofx_plugin
