/*
 * Fills a StageInfo from an open stage, leaving the struct's initial value in place where a
 * metadata lookup or its conversion yields nothing; no path here returns an error.
 */
#include "usd/stage_info.hpp"

#include "usd/field_value.hpp"

namespace zelvik::usd::scene {

std::expected<StageInfo, SceneError> read_stage_metadata(const Stage& stage, std::string_view) {
  StageInfo info;
  if (auto mpu = stage.layer_metadata("metersPerUnit")) {
    if (auto v = value_as_f64(*mpu)) info.meters_per_unit = *v;
  }
  if (auto axis = stage.layer_metadata("upAxis")) {
    if (auto text = axis->as_text()) info.up_axis = *text;
  }
  // The time values come from the stage's own accessors and overwrite the initial ones
  // unconditionally.
  info.time_codes_per_second = stage.time_codes_per_second();
  info.frames_per_second = stage.frames_per_second();
  info.start_time_code = stage.start_time_code();
  info.end_time_code = stage.end_time_code();
  return info;
}

}  // namespace zelvik::usd::scene
