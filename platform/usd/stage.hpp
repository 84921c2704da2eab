#pragma once
// A composed USD stage: layers opened through an asset resolver, composed into prims whose
// attributes, relationships, metadata and transforms can be read.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/usd/layer.hpp"
#include "platform/usd/value.hpp"

namespace zelvik::usd {

// ---- paths ----
// The child path, or why it cannot be formed (absolute child, property-path parent,
// "."-anchored or otherwise invalid child name).
std::expected<std::string, std::string> append_child(std::string_view parent,
                                                     std::string_view child);
// "prim.name", or a refusal when the name is not a valid property name.
std::expected<std::string, std::string> property_path(std::string_view prim, std::string_view name);
std::string parent_path(std::string_view path);  // "/" for root prims and "/"
bool is_valid_prim_name(std::string_view name);

// ---- composition errors ----
enum class ArcKind : std::uint8_t {
  Root,
  Inherit,
  Variant,
  Relocate,
  Reference,
  Payload,
  Specialize
};
enum class IntroducedBy : std::uint8_t { Reference, Payload, Sublayer, Variant, AssetValue };
std::string_view arc_kind_name(ArcKind kind);
std::string_view introduced_by_name(IntroducedBy by);

enum class CompositionErrorKind : std::uint8_t {
  ArcCycle,
  UnresolvedLayer,
  MalformedLayer,
  UnreadableClip,
  MutedAssetPath,
  InvalidPrimPath,
  InvalidVariantSelection,
  UnresolvedPrimPath,
  UnresolvedDefaultPrim,
  InvalidExpression,
  ProhibitedRelocationSource,
  InvalidExternalTargetPath,
  InvalidInstanceTargetPath,
  InconsistentPropertyType,
  OpinionAtRelocationSource,
  UnresolvedSublayer,
  MalformedSublayer,
  SublayerCycle,
  SameTargetRelocations,
  ConflictingRelocation,
  InvalidRelocate,
};

struct CycleHop {
  std::string layer;
  std::string path;
  ArcKind arc = ArcKind::Root;
};

struct CompositionError {
  CompositionErrorKind kind = CompositionErrorKind::ArcCycle;
  std::string asset_path;
  ArcKind arc = ArcKind::Root;
  IntroducedBy introduced_by = IntroducedBy::Reference;
  std::string site_path;
  std::string reason;
  std::string target_layer;
  std::string prim_path;
  std::string layer_id;
  std::string set;
  std::string selection;
  std::string root_layer;
  std::string seen_layer;
  std::vector<CycleHop> cycle;
  // A relationship target or connection that leaves the namespace an arc brings in: the path
  // as authored, the property and layer that author it, the arc and where it is introduced on
  // the stage, and the prim being composed.
  bool is_connection = false;
  std::string target;
  std::string property;
  std::string layer;
  std::string arc_root;
  std::string composing;
  // Value clips: the clip set and the prim that holds it.
  std::string clip_set;
  // An expression-valued asset path or selection: where it is used and why it fails.
  std::string expression;
  std::string context;
  std::string source_layer;
  std::string message;
  // An arc that targets a prim relocated away: the arc's site and the relocate.
  std::string site;
  std::string site_layer;
  std::string reloc_source;
  std::string reloc_layer;
  // Opinions for one property that disagree on what it is (attribute or relationship, value
  // type): the strongest one, which defines it, and one that conflicts.
  std::string defining_layer;
  std::string defining_path;
  bool defining_is_attribute = true;
  std::string conflicting_layer;
  std::string conflicting_path;
  bool conflicting_is_attribute = true;
  // Relocates: the one at fault, and the other one it conflicts with.
  std::string source_path;
  std::string target_path;
  std::string other_source_path;
  std::string other_target_path;
  std::string other_layer;
  std::vector<std::string> sources;
  bool operator==(const CompositionError&) const = default;
};
bool operator==(const CycleHop& a, const CycleHop& b);

// Debug text of one error: `Kind { field: value, ... }`, or `ArcCycle([...])`.
std::string format_composition_error(const CompositionError& error);

// ---- stage ----
struct StageOptions {
  std::vector<std::string> search_paths;          // asset resolver search directories
  std::vector<std::string> population_mask{"/"};  // prim paths to compose
  bool load_payloads = true;
  // Layers left out of composition, named as asset paths resolved from the working directory.
  std::vector<std::string> muted_layers;
};

enum class ValueSource : std::uint8_t {
  None = 0,
  Fallback = 1,
  Default = 2,
  TimeSamples = 3,
  ValueClips = 4
};

struct ResolvedValue {
  ValueSource source = ValueSource::None;
  bool blocked = false;
  std::optional<Value> value;
};

struct PropertyInfo {
  bool is_relationship = false;
  std::string type_name;  // declared value type, "" for relationships
  Role role = Role::None;
  bool custom = false;
  bool uniform = false;
  std::vector<std::string> targets;  // connections or relationship targets, in stage namespace
  Dictionary metadata;
};

// Column-vector convention (p' = M p), row-major: translation in elements 3, 7 and 11.
using Matrix4 = std::array<double, 16>;
Matrix4 identity_matrix();
Matrix4 multiply(const Matrix4& a, const Matrix4& b);

// Path translation from a site's namespace to the stage: a path at or under `source` moves
// under `target`; the longest covering source wins.
struct PathMapping {
  std::string source;
  std::string target;
  bool operator==(const PathMapping&) const = default;
};
using PathMap = std::vector<PathMapping>;
// The stage path of `path` (variant selections dropped first), or nothing when no source of
// the map covers it.
std::optional<std::string> map_path(const PathMap& map, std::string_view path);

struct Opinion;

struct Prim {
  std::string path;
  std::string name;
  std::string type_name;
  Specifier specifier = Specifier::Over;
  bool active = true;
  bool instanceable = false;
  std::vector<std::string> children;  // composed, active, defined, non-abstract, in the mask
  std::vector<std::string> api_schemas;
  std::vector<Opinion> opinions;  // strongest first

  bool defined() const { return specifier != Specifier::Over; }
  bool abstract() const { return specifier == Specifier::Class; }
  bool has_api_schema(std::string_view schema) const;
};

struct Opinion {
  const Layer* layer = nullptr;
  const PrimSpec* spec = nullptr;
  LayerOffset offset;        // layer time to stage time
  std::string node_prefix;   // namespace of the prim spec's site ...
  std::string stage_prefix;  // ... and where it sits on the stage
  // Every arc between the site and the stage, composed; null maps every path to itself.
  std::shared_ptr<const PathMap> path_map;
};

class Stage {
 public:
  static std::expected<std::unique_ptr<Stage>, std::string> open(std::string_view path,
                                                                 const StageOptions& options);
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  const std::vector<CompositionError>& composition_errors() const { return errors_; }
  const Prim* prim(std::string_view path) const;  // nullptr where no prim was composed
  const Layer& root_layer() const { return *root_layer_; }

  std::optional<Value> layer_metadata(std::string_view key) const;
  double time_codes_per_second() const;
  double frames_per_second() const;
  double start_time_code() const;
  double end_time_code() const;

  std::optional<Value> prim_metadata(const Prim& prim, std::string_view key) const;
  // Attribute value at the default time (no time) or at a time code.
  ResolvedValue resolve_attribute(const Prim& prim, std::string_view name,
                                  std::optional<double> time) const;
  // Declared data of a property; nothing when no layer authors it and no schema has it.
  std::optional<PropertyInfo> property_info(const Prim& prim, std::string_view name) const;
  std::vector<std::string> relationship_targets(const Prim& prim, std::string_view name) const;
  // Local transform from the prim's transform operations; `resets` is set when the stack is
  // reset. Identity for prims that are not transformable.
  std::expected<Matrix4, std::string> local_transform(const Prim& prim, std::optional<double> time,
                                                      bool& resets) const;
  bool is_xformable(const Prim& prim) const;

 private:
  Stage();
  friend class Composer;
  struct Storage;
  std::unique_ptr<Storage> storage_;
  const Layer* root_layer_ = nullptr;
  std::unordered_map<std::string, Prim> prims_;
  std::vector<CompositionError> errors_;
};

// Local-to-world transforms at one time, each ancestor computed once.
class XformCache {
 public:
  XformCache(const Stage& stage, std::optional<double> time) : stage_(stage), time_(time) {}
  std::expected<Matrix4, std::string> local_to_world(const Prim& prim);

 private:
  const Stage& stage_;
  std::optional<double> time_;
  std::unordered_map<std::string, Matrix4> cache_;
};

// Schema fallback of an attribute for a prim of this type and applied schemas.
struct Fallback {
  std::string_view type_name;
  Value value;
};
// API schemas that a concrete prim type carries without authoring them.
std::vector<std::string> builtin_api_schemas(std::string_view prim_type);

std::optional<Fallback> schema_fallback(std::string_view prim_type,
                                        const std::vector<std::string>& api_schemas,
                                        std::string_view attribute);

}  // namespace zelvik::usd
