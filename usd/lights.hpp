#pragma once
// The UsdLux lights of a stage at one time code, as records the light import computes with.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "usd/field_ops.hpp"
#include "usd/scene_error.hpp"
#include "usd/scene_query.hpp"
#include "usd/scene_reader.hpp"
#include "usd/stage_info.hpp"

namespace zelvik::usd::scene {

struct SceneLight {
  // The whole record, with the results of all light-query fields, for the optional inputs
  // ("diffuse", "specular", "radius", "width", "height", "length", "angle", "cone_angle",
  // "cone_softness", "focus", "ies", "texture", "filters", "light_radius").
  PrimRecord prim;
  UsdLightKind kind;
  std::string visibility;
  // Row-major, points as column vectors, translation in elements 3, 7, 11.
  std::array<double, 16> world{};
  std::array<double, 3> color{};
  std::optional<std::string> color_space;  // of the "color" input
  double intensity = 0.0;
  double exposure = 0.0;
  bool normalize = false;
  bool temperature_enabled = false;
  std::optional<double> temperature;
  std::optional<std::array<double, 3>> tint;  // blackbody colour of the temperature
  bool emission_connected =
      false;  // colour, intensity, exposure or temperature driven by a connection
};

struct SceneLights {
  std::optional<double> time;
  std::vector<SceneLight> lights;  // in prim-record order
  StageInfo stage;
  std::vector<SceneIssue> issues;  // the query's, then one per skipped light
  std::uint64_t reader_id = 0;
  std::uint64_t revision = 0;
};

// Every prim with LightAPI at or below `root_prim`, with the 23 light fields.
SceneQuery light_query(const std::string& root_prim);

// Lights whose essential inputs resolved to values of the right kind; the others become
// "invalid_required_field" issues. Never fails.
SceneLights extract_scene_lights(QueryResult result);

// light_query sent at `time` and extracted.
std::expected<SceneLights, SceneError> read_scene_lights(SceneReader& reader,
                                                         const std::string& root_prim,
                                                         std::optional<double> time);

}  // namespace zelvik::usd::scene
