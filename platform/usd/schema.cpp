// Fallback values of the schema attributes that scenes commonly leave unauthored.

#include <algorithm>

#include "platform/usd/stage.hpp"

namespace zelvik::usd {
namespace {

// One schema attribute and its fallback. `make` is a plain function pointer, to which a lambda
// without captures converts, so the tables can be `constexpr` and a `Value` is built only for the
// attribute asked for.
struct Row {
  std::string_view attribute;
  std::string_view type_name;
  Value (*make)();
};

// Float attributes hold single-precision values.
Value f(double d) {
  return Value::of_real(ValueType::Float, static_cast<float>(d));
}
Value color_white() {
  return Value::of_reals(ValueType::Float3, {1.0, 1.0, 1.0}, false);
}
Value tok(std::string_view s) {
  return Value::of_text(ValueType::Token, std::string(s));
}
Value no_asset() {
  return Value::of_text(ValueType::Asset, "");
}
Value bool_false() {
  return Value::of_bool(false);
}

constexpr Row kImageable[] = {
    {"visibility", "token", [] { return tok("inherited"); }},
    {"purpose", "token", [] { return tok("default"); }},
};

constexpr Row kCamera[] = {
    {"projection", "token", [] { return tok("perspective"); }},
    {"focalLength", "float", [] { return f(50.0); }},
    {"horizontalAperture", "float", [] { return f(20.955); }},
    {"verticalAperture", "float", [] { return f(15.2908); }},
    {"horizontalApertureOffset", "float", [] { return f(0.0); }},
    {"verticalApertureOffset", "float", [] { return f(0.0); }},
    {"clippingRange", "float2",
     [] {
       return Value::of_reals(ValueType::Float2, {1.0, 1000000.0}, false);
     }},
    {"fStop", "float", [] { return f(0.0); }},
    {"focusDistance", "float", [] { return f(0.0); }},
    {"stereoRole", "token", [] { return tok("mono"); }},
};

// Shared by all light types. `schema_fallback` looks here only when the type's own table has no
// row, so a row in one of those tables replaces the row of the same name here.
constexpr Row kLight[] = {
    {"inputs:color", "color3f", color_white},
    {"inputs:intensity", "float", [] { return f(1.0); }},
    {"inputs:exposure", "float", [] { return f(0.0); }},
    {"inputs:normalize", "bool", bool_false},
    {"inputs:enableColorTemperature", "bool", bool_false},
    {"inputs:colorTemperature", "float", [] { return f(6500.0); }},
    {"inputs:diffuse", "float", [] { return f(1.0); }},
    {"inputs:specular", "float", [] { return f(1.0); }},
};

constexpr Row kSphere[] = {
    {"inputs:radius", "float", [] { return f(0.5); }},
    {"treatAsPoint", "bool", bool_false},
};
constexpr Row kDisk[] = {{"inputs:radius", "float", [] { return f(0.5); }}};
constexpr Row kCylinder[] = {
    {"inputs:radius", "float", [] { return f(0.5); }},
    {"inputs:length", "float", [] { return f(1.0); }},
    {"treatAsLine", "bool", bool_false},
};
constexpr Row kRect[] = {
    {"inputs:width", "float", [] { return f(1.0); }},
    {"inputs:height", "float", [] { return f(1.0); }},
    {"inputs:texture:file", "asset", no_asset},
};
// The intensity row wins over the one in `kLight`: a "DistantLight" falls back to 50000, a
// "SphereLight" to 1.
constexpr Row kDistant[] = {
    {"inputs:angle", "float", [] { return f(0.53); }},
    {"inputs:intensity", "float", [] { return f(50000.0); }},
};
constexpr Row kDome[] = {
    {"inputs:texture:file", "asset", no_asset},
    {"inputs:texture:format", "token", [] { return tok("automatic"); }},
    {"guideRadius", "float", [] { return f(100000.0); }},
};
// Looked up only for prims whose schema list holds "ShapingAPI"; no type brings it along by
// itself.
constexpr Row kShaping[] = {
    {"inputs:shaping:cone:angle", "float", [] { return f(90.0); }},
    {"inputs:shaping:cone:softness", "float", [] { return f(0.0); }},
    {"inputs:shaping:focus", "float", [] { return f(0.0); }},
    {"inputs:shaping:focusTint", "color3f",
     [] {
       return Value::of_reals(ValueType::Float3, {0, 0, 0}, false);
     }},
    {"inputs:shaping:ies:file", "asset", no_asset},
    {"inputs:shaping:ies:angleScale", "float", [] { return f(0.0); }},
    {"inputs:shaping:ies:normalize", "bool", bool_false},
};
constexpr Row kMesh[] = {
    {"holeIndices", "int[]",
     [] {
       // An empty array has no elements to take a type from, so the type and the array flag are
       // set by hand.
       Value v;
       v.type = ValueType::Int;
       v.array = true;
       return v;
     }},
    {"subdivisionScheme", "token", [] { return tok("catmullClark"); }},
    {"orientation", "token", [] { return tok("rightHanded"); }},
    {"doubleSided", "bool", bool_false},
};

// The table size is deduced from the argument, so one function serves all tables. Names are
// matched in full, and null sends the caller on to its next table.
template <std::size_t N>
const Row* find(const Row (&rows)[N], std::string_view attribute) {
  for (const auto& r : rows)
    if (r.attribute == attribute) return &r;
  return nullptr;
}

// Decides three things at once: the light fallbacks, the built-in "LightAPI" and, through
// `is_imageable`, visibility and purpose. A new light type has to be added here to get them.
bool is_light_type(std::string_view t) {
  static constexpr std::string_view kLights[] = {
      "SphereLight",  "RectLight",   "DiskLight",     "CylinderLight", "DomeLight",  "DomeLight_1",
      "DistantLight", "PortalLight", "GeometryLight", "VolumeLight",   "PluginLight"};
  return std::find(std::begin(kLights), std::end(kLights), t) != std::end(kLights);
}

bool is_imageable(std::string_view t) {
  return t == "Scope" || t == "Xform" || t == "Mesh" || t == "Camera" || t == "Points" ||
         t == "BasisCurves" || t == "Cube" || t == "Sphere" || t == "Cylinder" || t == "Cone" ||
         t == "Capsule" || t == "Plane" || t == "PointInstancer" || t == "NurbsCurves" ||
         t == "NurbsPatch" || t == "Volume" || t == "SkelRoot" || is_light_type(t);
}

}  // namespace

// Searches from the special to the general: the table of the type, then the light, shaping and
// imageable rows, and the first hit ends it. For a "Mesh", "doubleSided" comes from `kMesh` and
// "visibility" from `kImageable`. An unknown type without schemas gives nothing.
std::optional<Fallback> schema_fallback(std::string_view type,
                                        const std::vector<std::string>& api_schemas,
                                        std::string_view attribute) {
  const Row* row = nullptr;
  if (type == "SphereLight")
    row = find(kSphere, attribute);
  else if (type == "DiskLight")
    row = find(kDisk, attribute);
  else if (type == "CylinderLight")
    row = find(kCylinder, attribute);
  else if (type == "RectLight")
    row = find(kRect, attribute);
  else if (type == "DistantLight")
    row = find(kDistant, attribute);
  else if (type == "DomeLight" || type == "DomeLight_1")
    row = find(kDome, attribute);
  else if (type == "Camera")
    row = find(kCamera, attribute);
  else if (type == "Mesh")
    row = find(kMesh, attribute);
  // A prim of another type counts as a light once "LightAPI" is applied to it, as with a glowing
  // mesh.
  const bool light = is_light_type(type) || std::find(api_schemas.begin(), api_schemas.end(),
                                                      "LightAPI") != api_schemas.end();
  if (!row && light) row = find(kLight, attribute);
  if (!row && std::find(api_schemas.begin(), api_schemas.end(), "ShapingAPI") != api_schemas.end())
    row = find(kShaping, attribute);
  if (!row && is_imageable(type)) row = find(kImageable, attribute);
  if (!row) return std::nullopt;
  // The type name is a view of a string literal in the table, so it stays valid; the value is made
  // afresh for each call.
  return Fallback{row->type_name, row->make()};
}

}  // namespace zelvik::usd

namespace zelvik::usd {
// These are the weakest entries of a prim's schema list, before authored list ops change it. Even
// if an authored list replaces them, a light type keeps its light fallbacks, because
// `schema_fallback` tests the type as well.
std::vector<std::string> builtin_api_schemas(std::string_view type) {
  if (is_light_type(type)) return {"LightAPI"};
  return {};
}
}  // namespace zelvik::usd
