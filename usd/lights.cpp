/*
 * Asks a scene reader for the lights below a prim and turns the answer into SceneLight records.
 * light_query names the fields, query_scene_at_time runs them, and extract_scene_lights looks the
 * results up by the same keys. A light that lacks an essential input becomes an issue and not an
 * error, so read_scene_lights fails only when the query itself fails.
 */
#include "usd/lights.hpp"

namespace zelvik::usd::scene {
namespace {

// Gives null when the key is absent, when the field has no value, or when the value is of another
// kind. The pointer refers into the record and must not be used once the record is moved from.
template <class T>
const T* value_of(const PrimRecord& record, const char* key) {
  auto it = record.fields.find(key);
  if (it == record.fields.end() || !it->second.value) return nullptr;
  return std::get_if<T>(&*it->second.value);
}

}  // namespace

SceneQuery light_query(const std::string& root_prim) {
  SceneQuery q;
  q.root = root_prim;
  q.selector = {selector::HasLightApi{}};
  q.result_bound = 100000;
  auto attr = query_field_from_attribute;
  // The first string of each entry is the key extract_scene_lights and users of SceneLight::prim
  // look up. Renaming one of the seven required keys here alone would make every light be skipped.
  q.fields = {
      query_field_from_operation("world", "world_transform", "matrix4"),
      query_field_from_operation("visibility", "visibility", "token"),
      query_field_from_operation("tint", "blackbody", "vec3"),
      attr("color", "inputs:color", "vec3"),
      attr("intensity", "inputs:intensity", "double"),
      attr("exposure", "inputs:exposure", "double"),
      attr("normalize", "inputs:normalize", "bool"),
      attr("temperature_enabled", "inputs:enableColorTemperature", "bool"),
      attr("temperature", "inputs:colorTemperature", "double"),
      attr("diffuse", "inputs:diffuse", "double"),
      attr("specular", "inputs:specular", "double"),
      attr("radius", "inputs:radius", "double"),
      attr("width", "inputs:width", "double"),
      attr("height", "inputs:height", "double"),
      attr("length", "inputs:length", "double"),
      attr("angle", "inputs:angle", "double"),
      attr("cone_angle", "inputs:shaping:cone:angle", "double"),
      attr("cone_softness", "inputs:shaping:cone:softness", "double"),
      attr("focus", "inputs:shaping:focus", "double"),
      attr("ies", "inputs:shaping:ies:file", "asset"),
      attr("texture", "inputs:texture:file", "asset"),
      {"filters", "relationship", "light:filters", "paths"},
      attr("light_radius", "zelvik:light_radius", "double"),
  };
  return q;
}

SceneLights extract_scene_lights(QueryResult result) {
  SceneLights out;
  out.time = result.time;
  out.stage = std::move(result.stage);
  // The query's issues are taken over before the loop, so those of skipped lights follow them.
  out.issues = std::move(result.issues);
  out.reader_id = result.reader_id;
  out.revision = result.revision;
  // Keys whose connections set emission_connected. The temperature switch counts as well;
  // "normalize" does not.
  static constexpr std::string_view kEmission[] = {"color", "intensity", "exposure",
                                                   "temperature_enabled", "temperature"};
  for (auto& record : result.records) {
    const auto* world = value_of<field::Matrix4>(record, "world");
    const auto* visibility = value_of<field::Token>(record, "visibility");
    const auto* color = value_of<field::Vec3>(record, "color");
    const auto* intensity = value_of<field::Double>(record, "intensity");
    const auto* exposure = value_of<field::Double>(record, "exposure");
    const auto* normalize = value_of<field::Bool>(record, "normalize");
    const auto* temperature_enabled = value_of<field::Bool>(record, "temperature_enabled");
    // These seven have no fallback here: a light with a resolved colour but no usable exposure is
    // dropped whole, and the loop goes on with the next record.
    if (!world || !visibility || !color || !intensity || !exposure || !normalize ||
        !temperature_enabled) {
      out.issues.push_back({"invalid_required_field",
                            "Required UsdLux field could not be resolved; light skipped",
                            record.path});
      continue;
    }
    SceneLight light;
    light.world = world->value;
    // The text is passed on unchecked, so an invisible light stays in the list and the user of the
    // record must test it.
    light.visibility = visibility->text;
    light.color = color->value;
    // at() cannot throw here, since a non-null color proves that the entry exists.
    light.color_space = record.fields.at("color").color_space;
    light.intensity = intensity->value;
    light.exposure = exposure->value;
    light.normalize = normalize->value;
    light.temperature_enabled = temperature_enabled->value;
    // Temperature and tint may be absent without losing the light. Both are kept even when
    // temperature_enabled is false.
    if (const auto* t = value_of<field::Double>(record, "temperature"))
      light.temperature = t->value;
    if (const auto* t = value_of<field::Vec3>(record, "tint")) light.tint = t->value;
    light.emission_connected = any_field_connected(record, kEmission);
    light.kind = usdlux_kind_from_type_name(record.type_name);
    // Moved last: the pointers above, the connection test and the type name all read from the
    // record.
    light.prim = std::move(record);
    out.lights.push_back(std::move(light));
  }
  return out;
}

std::expected<SceneLights, SceneError> read_scene_lights(SceneReader& reader,
                                                         const std::string& root_prim,
                                                         std::optional<double> time) {
  auto result = query_scene_at_time(reader, light_query(root_prim), time);
  if (!result) return std::unexpected(result.error());
  return extract_scene_lights(std::move(*result));
}

}  // namespace zelvik::usd::scene
