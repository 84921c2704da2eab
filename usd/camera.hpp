#pragma once
// The USD camera that lights are projected through, read at one time code.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "usd/scene_error.hpp"
#include "usd/scene_query.hpp"
#include "usd/scene_reader.hpp"
#include "usd/stage_info.hpp"

namespace zelvik::usd::scene {

struct CameraSample {
  std::optional<double> time;  // as the query result reports it
  std::string path;
  std::string projection;  // the token as authored
  // World transform: row-major, points as column vectors, translation in elements 3, 7, 11.
  std::array<double, 16> transform{};
  // Finite, in the units the stage authors them.
  double focal_length = 0.0;
  double horizontal_aperture = 0.0;
  double vertical_aperture = 0.0;
  double horizontal_aperture_offset = 0.0;
  double vertical_aperture_offset = 0.0;
  std::array<double, 2> clipping_range{};  // near, far; not range-checked
  StageInfo stage;
  std::uint64_t reader_id = 0;
  std::uint64_t revision = 0;
};

SceneQuery camera_query(const std::string& camera_path);

// The camera at `camera_path`. When that prim is not a camera, the error lists the cameras the
// stage has, for the user to copy one.
std::expected<CameraSample, SceneError> read_camera(SceneReader& reader,
                                                    const std::string& camera_path,
                                                    std::optional<double> time);
// Paths of all Camera prims, in ascending byte order.
std::expected<std::vector<std::string>, SceneError> list_camera_prims(SceneReader& reader);
// The camera result's record as a sample; for tests and callers holding a result already.
std::expected<CameraSample, SceneError> camera_sample_from_record(const PrimRecord& record);

}  // namespace zelvik::usd::scene
