#pragma once
// Stage-level values that every query result carries.

#include <expected>
#include <string>
#include <string_view>

#include "platform/usd/stage.hpp"
#include "usd/scene_error.hpp"

namespace zelvik::usd::scene {

struct StageInfo {
  std::string up_axis = "Y";
  double meters_per_unit = 0.01;  // reported unchanged, even when not positive
  double time_codes_per_second = 24.0;
  double frames_per_second = 24.0;
  double start_time_code = 0.0;
  double end_time_code = 0.0;
  bool operator==(const StageInfo&) const = default;
};

// The root layer's metadata with the defaults of unauthored or unusable values.
std::expected<StageInfo, SceneError> read_stage_metadata(const Stage& stage,
                                                         std::string_view scene_path);

}  // namespace zelvik::usd::scene
