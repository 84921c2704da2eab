#pragma once
// What each parameter is defined with (defaults, ranges, options, hints, flags) and the order in
// which describe-in-context defines groups and parameters; the host shows them in that order.

#include "ofx-plugin/plugins/zelvik/params.hpp"

#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvik::ofx_plugin {

struct Vec2 {
  double x, y;
};
struct Vec3 {
  double r, g, b;
};
// monostate: the property is not set and keeps the host's default.
using PropertyValue = std::variant<std::monostate, int, double, Vec2, Vec3, std::string_view>;

struct ParamDefinition {
  ParamId id;
  PropertyValue default_value{};
  PropertyValue min{};
  PropertyValue max{};
  PropertyValue display_min{};
  PropertyValue display_max{};
  std::span<const std::string_view> options{};
  std::optional<int> animates{};
  const char* string_mode = nullptr;
  bool secret = false;
  bool evaluate_on_change = false;
  std::string_view hint{};
};

struct GroupRef {
  ParamGroupId id;
  int light = 0;
};

struct PlanGroup {
  GroupRef group;
  std::optional<GroupRef> parent;
};
struct PlanParam {
  ParamDefinition definition;
  int light = 0;
  std::optional<GroupRef> group;
};
using PlanEntry = std::variant<PlanGroup, PlanParam>;

// Every group and parameter in definition order: 24 groups and 144 parameters.
const std::vector<PlanEntry>& definition_plan();

}  // namespace zelvik::ofx_plugin
