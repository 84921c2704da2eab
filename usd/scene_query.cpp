/*
 * Answers a query against a composed stage by listing the prim paths, narrowing them by root and
 * selector, and turning each survivor into a record of evaluated fields. evaluate_scene_query does
 * not repeat the checks of validate_scene_query, which has to run first. A selector error, an
 * exceeded bound or a strict composition error fails the whole query, while a field that fails is
 * kept inside its record. The camera accessors at the end work on finished records and need no
 * stage.
 */
#include "usd/scene_query.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <set>

#include "usd/composition_text.hpp"

namespace zelvik::usd::scene {
namespace {

constexpr std::string_view kOperations[] = {"attribute",    "blackbody",       "visibility",
                                            "relationship", "world_transform", "time_varying"};
// Depth counts from 0 at the outermost selector, so nine nested levels pass (depths 0 to 8) and a
// tenth is refused.
constexpr int kMaxSelectorDepth = 9;
constexpr int kMaxSelectorNodes = 128;
constexpr std::size_t kMaxUnionMembers = 16;
constexpr std::size_t kMaxKeyBytes = 1024;

// A dot is refused anywhere, which rules out property paths such as /A.size as well as relative
// steps. Only "/" itself may end in a slash, so under_root can look for the separator right after
// the root.
bool valid_root(std::string_view root) {
  if (root.empty() || root.front() != '/') return false;
  if (root.find('.') != std::string_view::npos || root.find("//") != std::string_view::npos)
    return false;
  return root == "/" || root.back() != '/';
}

// The separator test keeps siblings with a common prefix apart: for root /World, the path
// /World/Lamp has '/' at index 6 and passes, while /World2 has '2' there and fails. The root "/"
// needs its own case because no child path has a slash at index 1.
bool under_root(std::string_view path, std::string_view root) {
  if (root == "/") return true;
  return path == root ||
         (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

SceneError scene_error(std::string_view scene_path, std::string message) {
  return SceneError::scene(std::string(scene_path), std::move(message));
}

std::expected<bool, SceneError> inherited_flag(const Stage& stage, const Prim& prim,
                                               const selector::InheritedFlag& s,
                                               std::optional<double> time) {
  // The pseudo-root is not asked for the attribute, and an ancestor path without a prim ends the
  // walk; either way the default applies.
  for (const Prim* p = &prim; p && p->path != "/"; p = stage.prim(parent_path(p->path))) {
    auto r = stage.resolve_attribute(*p, s.attribute, time);
    if (r.blocked) return false;
    // A value of the wrong type also ends the walk. With true on /A and a string on /A/B, the prim
    // /A/B/C gives false and does not fall through to /A.
    if (r.value)
      return r.value->type == ValueType::Bool && !r.value->array && r.value->ints.size() == 1 &&
             r.value->ints[0] != 0;
  }
  return s.default_value;
}

bool attribute_equals(const Stage& stage, const Prim& prim, const selector::AttributeEquals& s,
                      std::optional<double> time) {
  auto r = stage.resolve_attribute(prim, s.attribute, time);
  // An attribute without a value never matches, not even when the expected flag is false, so unset
  // and false stay different here.
  if (!r.value || r.value->array) return false;
  const Value& v = *r.value;
  using E = selector::AttributeEquals::Expect;
  switch (s.expect) {
    case E::Bool:
      return v.type == ValueType::Bool && v.ints.size() == 1 && (v.ints[0] != 0) == s.flag;
    case E::Token:
      return (v.type == ValueType::Token || v.type == ValueType::String) && v.texts.size() == 1 &&
             v.texts[0] == s.text;
    case E::String:
      return v.type == ValueType::String && v.texts.size() == 1 && v.texts[0] == s.text;
  }
  return false;
}

}  // namespace

std::expected<void, SceneError> validate_selector(const PrimSelector& selector, int depth,
                                                  int& node_counter) {
  // The node is counted before the test, so 128 nodes pass and the 129th fails. The caller's
  // counter runs through the whole tree, which limits wide unions that the depth alone would let
  // through.
  ++node_counter;
  if (depth >= kMaxSelectorDepth || node_counter > kMaxSelectorNodes)
    return std::unexpected(SceneError::invalid_request("selector bounds exceeded"));
  if (const auto* any = std::get_if<selector::AnyOf>(&selector.node)) {
    if (any->members.empty() || any->members.size() > kMaxUnionMembers)
      return std::unexpected(SceneError::invalid_request("invalid selector union"));
    for (const auto& m : any->members)
      if (auto r = validate_selector(m, depth + 1, node_counter); !r) return r;
  }
  return {};
}

std::expected<void, SceneError> validate_scene_query(const SceneQuery& q) {
  if (!valid_root(q.root))
    return std::unexpected(SceneError::invalid_request("root must be an absolute prim path"));
  if (q.result_bound < 1 || q.result_bound > kMaxResultBound || q.fields.size() > kMaxQueryFields)
    return std::unexpected(SceneError::invalid_request("query safety bounds exceeded"));
  std::set<std::string_view> keys;
  for (const auto& f : q.fields) {
    // The insertion comes last in the condition and doubles as the duplicate test. Unique keys
    // matter because evaluation stores fields by key, where a second one would overwrite the
    // first.
    if (f.key.empty() || f.key.size() > kMaxKeyBytes || !keys.insert(f.key).second)
      return std::unexpected(SceneError::invalid_request("invalid or duplicate field key"));
    const bool known_op = std::find(std::begin(kOperations), std::end(kOperations), f.operation) !=
                          std::end(kOperations);
    if (!known_op || !is_value_kind(f.kind))
      return std::unexpected(SceneError::invalid_request("unsupported operation/value kind"));
  }
  int counter = 0;
  return validate_selector(q.selector, 0, counter);
}

bool outside_prototype_roots(std::string_view path, std::span<const std::string> roots) {
  for (const auto& root : roots)
    if (path == root ||
        (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/'))
      return false;
  return true;
}

bool has_applied_schema(const Prim& prim, std::string_view schema) {
  return prim.has_api_schema(schema);
}

// Works in two passes, since a prototype may come before its instancer in the walk or lie
// elsewhere in the stage: the first lists the prims, the second gathers prototype targets, and
// only then are the paths filtered.
std::expected<std::vector<std::string>, SceneError> collect_prim_paths(
    const Stage& stage, std::string_view scene_path) {
  std::vector<std::string> paths;
  std::vector<std::string> stack{"/"};
  while (!stack.empty()) {
    std::string path = std::move(stack.back());
    stack.pop_back();
    const Prim* prim = stage.prim(path);
    if (!prim) continue;  // not a prim: nothing below it either
    if (path != "/") paths.push_back(path);
    // Children go on the stack in reverse so that the first is popped first. For children A and B,
    // B is pushed and then A, and the whole subtree of A comes out before B.
    for (auto it = prim->children.rbegin(); it != prim->children.rend(); ++it) {
      if (auto child = append_child(path, *it)) stack.push_back(std::move(*child));
    }
  }
  std::vector<std::string> roots;
  for (const auto& path : paths) {
    const Prim* prim = stage.prim(path);
    if (!prim) return std::unexpected(scene_error(scene_path, fmt::format("no prim at {}", path)));
    if (prim->type_name != "PointInstancer") continue;
    // Instancers nested inside a prototype contribute their targets too, because nothing has been
    // removed from the list yet.
    for (auto& target : stage.relationship_targets(*prim, "prototypes"))
      roots.push_back(std::move(target));
  }
  if (roots.empty()) return paths;
  std::erase_if(paths, [&](const std::string& p) { return !outside_prototype_roots(p, roots); });
  return paths;
}

// The last branch takes whatever the tests above it leave, at present AnyOf, so a new alternative
// needs its own branch before it.
std::expected<bool, SceneError> selector_matches(const Stage& stage, std::string_view scene_path,
                                                 const Prim& prim, const PrimSelector& selector,
                                                 std::optional<double> time) {
  return std::visit(
      [&](const auto& s) -> std::expected<bool, SceneError> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, selector::InheritedFlag>) {
          return inherited_flag(stage, prim, s, time);
        } else if constexpr (std::is_same_v<S, selector::TypeName>) {
          return prim.type_name == s.name;
        } else if constexpr (std::is_same_v<S, selector::HasLightApi>) {
          return has_applied_schema(prim, "LightAPI");
        } else if constexpr (std::is_same_v<S, selector::AttributeEquals>) {
          return attribute_equals(stage, prim, s, time);
        } else {
          for (const auto& m : s.members) {
            auto r = selector_matches(stage, scene_path, prim, m, time);
            // An error stops the union just as a match does, so members after it are not
            // evaluated.
            if (!r || *r) return r;
          }
          return false;
        }
      },
      selector.node);
}

std::expected<QueryResult, SceneError> evaluate_scene_query(const SceneStage& scene,
                                                            std::optional<double> time,
                                                            const SceneQuery& query,
                                                            std::uint64_t reader_id,
                                                            std::uint64_t revision) {
  if (time && !std::isfinite(*time))
    return std::unexpected(SceneError::invalid_request("time must be finite"));
  const Stage& stage = *scene.stage;
  const std::string_view scene_path = scene.scene_path;
  auto paths = collect_prim_paths(stage, scene_path);
  if (!paths) return std::unexpected(paths.error());

  QueryResult result;
  result.time = time;
  result.reader_id = reader_id;
  result.revision = revision;
  XformCache transforms(stage, time);
  const FieldContext context{stage, scene_path, time, transforms};
  for (const auto& path : *paths) {
    if (!under_root(path, query.root)) continue;
    const Prim* prim = stage.prim(path);
    if (!prim) return std::unexpected(scene_error(scene_path, fmt::format("no prim at {}", path)));
    // Comes before the selector, so an instancer under the root is reported even when the query
    // does not select it.
    if (prim->type_name == "PointInstancer")
      result.issues.push_back({"point_instancer", "Point-instanced lights are not expanded", path});
    auto selected = selector_matches(stage, scene_path, *prim, query.selector, time);
    if (!selected) return std::unexpected(selected.error());
    if (!*selected) continue;
    // Tested before the record is added: with a bound of 2, two records pass and a third selected
    // prim fails the query instead of being cut off silently.
    if (result.records.size() >= query.result_bound)
      return std::unexpected(scene_error(scene_path, "query result bound exceeded"));
    PrimRecord record;
    record.path = path;
    record.type_name = prim->type_name;
    for (const auto& f : query.fields)
      record.fields.insert_or_assign(f.key, evaluate_field(context, *prim, f));
    if (auto name = stage.prim_metadata(*prim, "displayName")) {
      if (auto text = name->as_text()) record.display_name = *text;
    }
    record.has_light_api = has_applied_schema(*prim, "LightAPI");
    record.instance_flag = prim->instanceable;
    result.records.push_back(std::move(record));
  }
  const auto& errors = stage.composition_errors();
  // With strict composition, a single error discards the records gathered above; otherwise the
  // errors travel as issues behind those of the instancers.
  if (scene.strict_composition && !errors.empty())
    return std::unexpected(scene_error(scene_path, composition_failure_message(errors)));
  for (const auto& e : errors)
    result.issues.push_back({"composition", format_composition_error(e), std::string(scene_path)});
  auto info = read_stage_metadata(stage, scene_path);
  if (!info) return std::unexpected(info.error());
  result.stage = std::move(*info);
  return result;
}

// A connection makes the field unusable even when a value was read beside it. The tests run from
// missing, to blocked, failed or connected, to empty, so the message names the first obstacle met.
std::expected<FieldValue, SceneError> camera_field(const PrimRecord& record, std::string_view key) {
  auto it = record.fields.find(std::string(key));
  if (it == record.fields.end())
    return std::unexpected(
        SceneError::invalid_data(fmt::format("Camera {}: missing {}", record.path, key)));
  const FieldResult& r = it->second;
  if (r.blocked || r.error || !r.connections.empty())
    return std::unexpected(SceneError::invalid_data(
        fmt::format("Camera {}: unavailable or connected {}", record.path, key)));
  if (!r.value)
    return std::unexpected(
        SceneError::invalid_data(fmt::format("Camera {}: no value for {}", record.path, key)));
  return *r.value;
}

// Values held as another alternative of FieldValue are refused, not converted, and so are NaN and
// infinity.
std::expected<double, SceneError> camera_field_f64(const PrimRecord& record, std::string_view key) {
  auto v = camera_field(record, key);
  if (!v) return std::unexpected(v.error());
  const auto* d = std::get_if<field::Double>(&*v);
  if (!d || !std::isfinite(d->value))
    return std::unexpected(SceneError::invalid_data(
        fmt::format("Camera {}: {} must be a finite number", record.path, key)));
  return d->value;
}

// A key without a result counts as unconnected here, whereas camera_field reports it as an error.
bool any_field_connected(const PrimRecord& record, std::span<const std::string_view> keys) {
  for (auto key : keys) {
    auto it = record.fields.find(std::string(key));
    if (it != record.fields.end() && !it->second.connections.empty()) return true;
  }
  return false;
}

}  // namespace zelvik::usd::scene
