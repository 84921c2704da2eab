#pragma once
// Host frame to USD time code.

#include <expected>
#include <string>

namespace zelvik::ofx_plugin {

enum class UsdTimeMode { DirectTimeCode, RateAndOrigins };

// Direct: the frame is the time code. Rate and origins: the two origins line up and the
// difference is converted from `fps` host frames to `time_codes_per_second`.
std::expected<double, std::string> map_usd_time_code(UsdTimeMode mode, double time,
                                                     double ofx_origin, double time_code_origin,
                                                     double fps, double time_codes_per_second);

}  // namespace zelvik::ofx_plugin
