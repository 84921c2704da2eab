#pragma once
// The five field operations a query runs on each selected prim, the blackbody colour and the
// light kind of a prim type.

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/usd/stage.hpp"
#include "usd/field_value.hpp"
#include "usd/scene_error.hpp"

namespace zelvik::usd::scene {

// What to read from each selected prim, and as which value kind.
struct QueryField {
  std::string key;        // the name of the result in each record
  std::string operation;  // "attribute", "blackbody", "visibility", "relationship",
                          // "world_transform", "time_varying"
  std::string attribute;  // attribute or relationship name, the watched attribute of "time_varying"
                          // (empty: world transform and visibility); empty for the others
  std::string kind;       // a value kind name ("double", "vec3", ...)
  bool operator==(const QueryField&) const = default;
};

QueryField query_field_from_attribute(std::string key, std::string attribute, std::string kind);
QueryField query_field_from_operation(std::string key, std::string operation, std::string kind);

struct FieldResult {
  std::string type_name;  // "attribute": declared value type name
  std::string role;       // "attribute": role of that type, or empty
  std::string source =
      "computed";  // "none", "fallback", "default", "time_samples", "value_clips", "computed"
  std::vector<std::string> connections;    // "attribute": connection source paths
  std::optional<std::string> color_space;  // "attribute": the colour space that applies
  std::optional<std::string> error;        // why there is no usable value
  std::optional<FieldValue> value;         // always of the requested kind when present
  bool blocked = false;                    // "attribute": the strongest opinion is a block
  bool operator==(const FieldResult&) const = default;
};

// What every operation of one query evaluation shares.
struct FieldContext {
  const Stage& stage;
  std::string_view scene_path;  // names read failures
  std::optional<double> time;   // absent: the default time
  XformCache& transforms;       // made for `time`, shared by all prims of the query
};

// Runs the field's operation on the prim. Never fails: failures are in `error`.
FieldResult evaluate_field(const FieldContext& context, const Prim& prim, const QueryField& field);

// The colour space that applies to an attribute: its own metadata, else the nearest prim,
// itself or an ancestor, with ColorSpaceAPI and a non-empty colorSpace:name.
std::expected<std::optional<std::string>, SceneError> read_color_space(const Stage& stage,
                                                                       std::string_view scene_path,
                                                                       const Prim& prim,
                                                                       std::string_view attribute);

// Normalised linear Rec.709 colour (luminance 1) of a blackbody at `kelvin`, interpolated
// through the published UsdLux table; clamped to 1000 K - 10000 K. Defined for finite input.
std::array<double, 3> blackbody_rgb(double kelvin);

enum class UsdLightType {
  SphereLight,
  RectLight,
  DiskLight,
  CylinderLight,
  DomeLight,
  DistantLight,
  PortalLight,
  GeometryLight,
  VolumeLight,
  PluginLight,
  Other,
};
struct UsdLightKind {
  UsdLightType type = UsdLightType::Other;
  std::string other_name;  // the type name, for Other
  bool operator==(const UsdLightKind&) const = default;
};
UsdLightKind usdlux_kind_from_type_name(std::string_view type_name);

}  // namespace zelvik::usd::scene
