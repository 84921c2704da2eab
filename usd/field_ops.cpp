/*
 * Works out one requested field of a prim. evaluate_field() hands plain attributes to attribute(),
 * which reports source, type, connections and colour space beside the value, and hands other
 * operations to helpers that return a value, nothing or an error. Errors end up as text in the
 * FieldResult, so a caller can go on with its other fields. The visibility, time variation and
 * colour space lookups climb from the prim through its parents and stop before the root.
 */
#include "usd/field_ops.hpp"

#include <fmt/format.h>
#include <cmath>

namespace zelvik::usd::scene {
namespace {

std::string_view source_name(ValueSource source) {
  switch (source) {
    case ValueSource::None:
      return "none";
    case ValueSource::Fallback:
      return "fallback";
    case ValueSource::Default:
      return "default";
    case ValueSource::TimeSamples:
      return "time_samples";
    case ValueSource::ValueClips:
      return "value_clips";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when one is added.
  return "none";
}

using Outcome = std::expected<std::optional<FieldValue>, SceneError>;

// Builds the property path just to learn whether the name is valid, and drops the path. Callers
// run it first, so a bad name becomes an error instead of an absent value.
std::expected<void, SceneError> check_property_name(const FieldContext& c, const Prim& prim,
                                                    std::string_view name) {
  auto path = property_path(prim.path, name);
  if (!path) return std::unexpected(SceneError::scene(std::string(c.scene_path), path.error()));
  return {};
}

// A token opinion on this prim alone; an opinion of another type counts as none.
std::optional<std::string> read_token(const Stage& stage, const Prim& prim, std::string_view name,
                                      std::optional<double> time) {
  auto r = stage.resolve_attribute(prim, name, time);
  if (!r.value || !value_is_token(*r.value)) return std::nullopt;
  return r.value->texts.at(0);
}

// A missing, non-numeric or non-finite temperature gives no value and no error; only an invalid
// property path is an error.
Outcome blackbody(const FieldContext& c, const Prim& prim) {
  constexpr std::string_view kAttribute = "inputs:colorTemperature";
  if (auto ok = check_property_name(c, prim, kAttribute); !ok) return std::unexpected(ok.error());
  auto r = c.stage.resolve_attribute(prim, kAttribute, c.time);
  if (!r.value) return std::nullopt;
  auto kelvin = value_as_f64(*r.value);
  if (!kelvin || !std::isfinite(*kelvin)) return std::nullopt;
  return field::Vec3{blackbody_rgb(*kelvin)};
}

// One "invisible" on the prim or on an ancestor decides the result, and an opinion closer to the
// prim cannot undo it. With /A invisible, /A/B is invisible whatever it says itself.
Outcome visibility(const FieldContext& c, const Prim& prim) {
  for (const Prim* p = &prim; p && p->path != "/"; p = c.stage.prim(parent_path(p->path))) {
    if (read_token(c.stage, *p, "visibility", c.time) == "invisible")
      return field::Token{"invisible"};
  }
  return field::Token{"inherited"};
}

Outcome world_transform(const FieldContext& c, const Prim& prim) {
  auto m = c.transforms.local_to_world(prim);
  if (!m) return std::unexpected(SceneError::scene(std::string(c.scene_path), m.error()));
  return field::Matrix4{*m};
}

// The value an attribute of this prim resolves to at a time code can differ between time codes:
// the strongest opinion that has time samples or a default has two or more distinct samples.
bool attribute_varies(const Prim& prim, std::string_view name) {
  for (const auto& o : prim.opinions) {
    const PropertySpec* p = o.spec->property(name);
    if (!p || p->is_relationship) continue;
    if (!p->time_samples.empty()) {
      const auto& samples = p->time_samples;
      // Comparing with the first sample is enough: if all equal it, none differ. Samples 5, 5 do
      // not vary, while 5, 5, 6 do.
      for (std::size_t k = 1; k < samples.size(); ++k)
        if (!(samples[k].value == samples[0].value)) return true;
      // Samples of a stronger opinion hide the weaker ones, so the search ends here even when they
      // are all equal; a default below ends it in the same way.
      return false;
    }
    if (p->default_value) return false;
  }
  return false;
}

// Transform operations of one prim: the order itself, and every operation it names.
bool transform_varies(const Stage& stage, const Prim& prim) {
  if (!stage.is_xformable(prim)) return false;
  if (attribute_varies(prim, "xformOpOrder")) return true;
  // The order holds at most one value over time here; any time code reads it.
  const auto order = stage.resolve_attribute(prim, "xformOpOrder", 0.0);
  if (!order.value || order.value->type != ValueType::Token || !order.value->array) return false;
  for (const auto& entry : order.value->texts) {
    std::string_view name = entry;
    // The prefix has 8 characters, and an inverted operation reads the same attribute as the plain
    // one: "!invert!xformOp:translate:pivot" becomes "xformOp:translate:pivot". Entries without
    // the "xformOp:" prefix, such as "!resetXformStack!", name no attribute and are passed over.
    if (name.starts_with("!invert!")) name.remove_prefix(8);
    if (name.starts_with("xformOp:") && attribute_varies(prim, name)) return true;
  }
  return false;
}

// With an attribute: that attribute on the prim or an ancestor can change between time codes.
// Without: the prim's world transform or visibility can.
Outcome time_varying(const FieldContext& c, const Prim& prim, const QueryField& f) {
  // Ancestors count because both the world transform and the visibility depend on them: an
  // animated parent makes a still child vary.
  for (const Prim* p = &prim; p && p->path != "/"; p = c.stage.prim(parent_path(p->path))) {
    const bool varies = f.attribute.empty()
                            ? attribute_varies(*p, "visibility") || transform_varies(c.stage, *p)
                            : attribute_varies(*p, f.attribute);
    if (varies) return field::Bool{true};
  }
  return field::Bool{false};
}

Outcome relationship(const FieldContext& c, const Prim& prim, const QueryField& f) {
  if (auto ok = check_property_name(c, prim, f.attribute); !ok) return std::unexpected(ok.error());
  return field::Paths{c.stage.relationship_targets(prim, f.attribute)};
}

FieldResult failed(const SceneError& e) {
  FieldResult r;
  r.source = "none";
  r.error = e.display();
  return r;
}

// Collects more than the value: where it came from, whether it was blocked, and the declared type,
// role and connections. An attribute without a value still gets these, with no error.
FieldResult attribute(const FieldContext& c, const Prim& prim, const QueryField& f) {
  if (auto ok = check_property_name(c, prim, f.attribute); !ok) return failed(ok.error());
  FieldResult r;
  auto resolved = c.stage.resolve_attribute(prim, f.attribute, c.time);
  r.source = source_name(resolved.source);
  r.blocked = resolved.blocked;
  if (resolved.value) {
    r.value = decode_usd_value(std::move(*resolved.value), f.kind);
    // The value resolved but has another type than requested; the source and type information stay
    // in the result beside this error.
    if (!r.value) r.error = fmt::format("value does not match {}", f.kind);
  }
  if (auto info = c.stage.property_info(prim, f.attribute); info && !info->is_relationship) {
    r.type_name = info->type_name;
    r.role = role_name(info->role);
    r.connections = std::move(info->targets);
  }
  auto space = read_color_space(c.stage, c.scene_path, prim, f.attribute);
  // An error here replaces the whole result, including a value already decoded.
  if (!space) return failed(space.error());
  r.color_space = std::move(*space);
  return r;
}

// Linear Rec.709 rows: 1000 K twice, 1000 K to 10000 K in steps of 500 K, 10000 K twice more,
// so that the four rows of the spline always exist.
constexpr double kBlackbody[22][3] = {
    {1.000000, 0.027490, 0.000000}, {1.000000, 0.027490, 0.000000}, {1.000000, 0.149664, 0.000000},
    {1.000000, 0.256644, 0.008095}, {1.000000, 0.372033, 0.067450}, {1.000000, 0.476725, 0.153601},
    {1.000000, 0.570376, 0.259196}, {1.000000, 0.653480, 0.377155}, {1.000000, 0.726878, 0.501606},
    {1.000000, 0.791543, 0.628050}, {1.000000, 0.848462, 0.753228}, {1.000000, 0.898581, 0.874905},
    {1.000000, 0.942771, 0.991642}, {0.906947, 0.890456, 1.000000}, {0.828247, 0.841838, 1.000000},
    {0.765791, 0.801896, 1.000000}, {0.715255, 0.768579, 1.000000}, {0.673683, 0.740423, 1.000000},
    {0.638992, 0.716359, 1.000000}, {0.609681, 0.695588, 1.000000}, {0.609681, 0.695588, 1.000000},
    {0.609681, 0.695588, 1.000000},
};

}  // namespace

QueryField query_field_from_attribute(std::string key, std::string attribute, std::string kind) {
  return {std::move(key), "attribute", std::move(attribute), std::move(kind)};
}
// Leaves the attribute empty, which time_varying() takes as a question about the prim's transform
// and visibility.
QueryField query_field_from_operation(std::string key, std::string operation, std::string kind) {
  return {std::move(key), std::move(operation), {}, std::move(kind)};
}

FieldResult evaluate_field(const FieldContext& c, const Prim& prim, const QueryField& f) {
  if (f.operation == "attribute") return attribute(c, prim, f);
  Outcome out;
  std::string_view own_kind;
  if (f.operation == "blackbody") {
    out = blackbody(c, prim);
    own_kind = "vec3";
  } else if (f.operation == "visibility") {
    out = visibility(c, prim);
    own_kind = "token";
  } else if (f.operation == "world_transform") {
    out = world_transform(c, prim);
    own_kind = "matrix4";
  } else if (f.operation == "relationship") {
    out = relationship(c, prim, f);
    own_kind = "paths";
  } else if (f.operation == "time_varying") {
    out = time_varying(c, prim, f);
    own_kind = "bool";
  } else {
    return failed(SceneError::invalid_request("unsupported field operation"));
  }
  if (!out) return failed(out.error());
  FieldResult r;
  // Checked after the computation, so an error from the operation wins over a wrong kind. When the
  // kind fits but nothing was computed, as for blackbody without a temperature, the result has
  // neither value nor error.
  if (own_kind != f.kind) {
    r.error = fmt::format("computed value does not match {}", f.kind);
    return r;
  }
  r.value = std::move(*out);
  return r;
}

std::expected<std::optional<std::string>, SceneError> read_color_space(const Stage& stage,
                                                                       std::string_view,
                                                                       const Prim& prim,
                                                                       std::string_view attribute) {
  // The attribute's own metadata comes first. It counts only as a single non-empty text; anything
  // else falls through to the search up the hierarchy.
  if (auto info = stage.property_info(prim, attribute)) {
    if (auto it = info->metadata.find("colorSpace"); it != info->metadata.end()) {
      const Value& v = it->second;
      const bool texty =
          v.type == ValueType::Token || v.type == ValueType::String || v.type == ValueType::Asset;
      if (texty && !v.array && !v.texts.empty() && !v.texts[0].empty()) return v.texts[0];
    }
  }
  // The nearest prim with the schema and a non-empty name wins, starting at the prim itself. A
  // prim with the schema but no usable name does not end the search.
  for (const Prim* p = &prim; p && p->path != "/"; p = stage.prim(parent_path(p->path))) {
    if (!p->has_api_schema("ColorSpaceAPI")) continue;
    auto name = read_token(stage, *p, "colorSpace:name", std::nullopt);
    if (name && !name->empty()) return *name;
  }
  return std::nullopt;
}

// Interpolates the table with a cubic spline and scales the colour to a luminance of 1. For 6500
// K, t = 5500 / 500 = 11 and u = 0, so the result is row 12 before scaling; its luminance is about
// 0.958, which brings red to about 1.043.
std::array<double, 3> blackbody_rgb(double kelvin) {
  double t = (kelvin + (-1000.0)) / 500.0;
  // Clamping t to 0 through 18 holds temperatures outside 1000 K to 10000 K at the ends. At t = 18
  // the highest row read is 18 + 3 = 21, the last in the table. fmax turns a NaN into 0, so the
  // cast to int is defined.
  t = std::fmax(t, 0.0);
  t = std::fmin(t, 18.0);
  const int i = static_cast<int>(std::floor(t));
  const double u = t - i;
  std::array<double, 3> rgb{};
  for (int ch = 0; ch < 3; ++ch) {
    const double p0 = kBlackbody[i][ch], p1 = kBlackbody[i + 1][ch];
    const double p2 = kBlackbody[i + 2][ch], p3 = kBlackbody[i + 3][ch];
    // Catmull-Rom coefficients: the curve passes through p1 at u = 0 and p2 at u = 1, while p0 and
    // p3 shape the slopes there.
    const double a = -0.5 * p0 + 1.5 * p1 - 1.5 * p2 + 0.5 * p3;
    const double b = p0 - 2.5 * p1 + 2.0 * p2 - 0.5 * p3;
    const double c = -0.5 * p0 + 0.5 * p2;
    rgb[ch] = ((a * u + b) * u + c) * u + p1;
  }
  const double luminance = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
  // The spline can dip below the table's values: at 1250 K blue comes out near -0.0005, which is
  // raised to 0 here.
  for (auto& v : rgb) v = std::fmax(v / luminance, 0.0);
  return rgb;
}

// Known names give their type and an empty text; any other name gives Other and keeps the name, so
// callers can still report it. The match is exact and case-sensitive.
UsdLightKind usdlux_kind_from_type_name(std::string_view name) {
  constexpr std::pair<std::string_view, UsdLightType> kNames[] = {
      {"SphereLight", UsdLightType::SphereLight}, {"RectLight", UsdLightType::RectLight},
      {"DiskLight", UsdLightType::DiskLight},     {"CylinderLight", UsdLightType::CylinderLight},
      {"DomeLight", UsdLightType::DomeLight},     {"DistantLight", UsdLightType::DistantLight},
      {"PortalLight", UsdLightType::PortalLight}, {"GeometryLight", UsdLightType::GeometryLight},
      {"VolumeLight", UsdLightType::VolumeLight}, {"PluginLight", UsdLightType::PluginLight},
  };
  for (const auto& [text, type] : kNames)
    if (text == name) return {type, {}};
  return {UsdLightType::Other, std::string(name)};
}

}  // namespace zelvik::usd::scene
