#pragma once
// The one way the scene import reads a stage: a query that walks the prims at or below a root,
// selects some of them and reads a fixed list of fields from each.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/usd/stage.hpp"
#include "usd/field_ops.hpp"
#include "usd/scene_error.hpp"
#include "usd/stage_info.hpp"

namespace zelvik::usd::scene {

struct PrimSelector;

namespace selector {
// The nearest prim, from the prim itself up, whose attribute resolves decides: a bool gives its
// value, any other value or a block gives false; no value anywhere gives `default_value`.
struct InheritedFlag {
  std::string attribute;
  bool default_value = false;
};
struct TypeName {
  std::string name;
};
struct HasLightApi {};
// The attribute on this prim alone equals the expected value. A Token expectation also accepts
// a string of the same text.
struct AttributeEquals {
  enum class Expect { Bool, Token, String };
  std::string attribute;
  Expect expect = Expect::Bool;
  bool flag = false;  // Bool
  std::string text;   // Token, String
};
// Members in order; the first that selects decides.
struct AnyOf {
  std::vector<PrimSelector> members;
};
}  // namespace selector

struct PrimSelector {
  std::variant<selector::InheritedFlag, selector::TypeName, selector::HasLightApi,
               selector::AttributeEquals, selector::AnyOf>
      node;
};

inline constexpr std::uint64_t kMaxResultBound = 100000;
inline constexpr std::size_t kMaxQueryFields = 64;

struct SceneQuery {
  std::string root = "/";  // absolute prim path; "/" is the whole stage
  std::vector<QueryField> fields;
  PrimSelector selector;
  std::uint64_t result_bound = 1;  // the most records the result may hold
};

struct SceneIssue {
  std::string code;
  std::string message;
  std::string path;
  bool operator==(const SceneIssue&) const = default;
};

struct PrimRecord {
  std::string path;
  std::string display_name;
  std::string type_name;
  std::map<std::string, FieldResult> fields;  // one per query field, failed ones included
  bool has_light_api = false;
  bool instance_flag = false;  // the prim is an instance (instanceable)
};

struct QueryResult {
  std::optional<double> time;  // absent: read at the default time
  StageInfo stage;
  std::vector<PrimRecord> records;  // in walk order
  std::vector<SceneIssue> issues;   // point-instancer issues, then composition issues
  std::uint64_t reader_id = 0;
  std::uint64_t revision = 0;
};

// A composed stage as the reader thread holds it.
struct SceneStage {
  std::unique_ptr<Stage> stage;
  std::string scene_path;
  bool strict_composition = true;
};

// Checks the query's rules in order; the first broken rule is the error.
std::expected<void, SceneError> validate_scene_query(const SceneQuery& query);
std::expected<void, SceneError> validate_selector(const PrimSelector& selector, int depth,
                                                  int& node_counter);

std::expected<QueryResult, SceneError> evaluate_scene_query(const SceneStage& scene,
                                                            std::optional<double> time,
                                                            const SceneQuery& query,
                                                            std::uint64_t reader_id,
                                                            std::uint64_t revision);

// Every prim path in depth-first pre-order of the stage's child order, without the prims inside
// point-instancer prototypes.
std::expected<std::vector<std::string>, SceneError> collect_prim_paths(const Stage& stage,
                                                                       std::string_view scene_path);
bool outside_prototype_roots(std::string_view path, std::span<const std::string> roots);
std::expected<bool, SceneError> selector_matches(const Stage& stage, std::string_view scene_path,
                                                 const Prim& prim, const PrimSelector& selector,
                                                 std::optional<double> time);
bool has_applied_schema(const Prim& prim, std::string_view schema);

// Field accessors of the camera reader: the value of a usable, unconnected field.
std::expected<FieldValue, SceneError> camera_field(const PrimRecord& record, std::string_view key);
std::expected<double, SceneError> camera_field_f64(const PrimRecord& record, std::string_view key);
// At least one of the keys has a result with a connection.
bool any_field_connected(const PrimRecord& record, std::span<const std::string_view> keys);

}  // namespace zelvik::usd::scene
