/*
 * Composes a root layer and the layers it reaches into a tree of prims, then answers questions
 * about their metadata, values and targets. `Stage::open` creates the storage and runs a
 * `Composer`, which builds layer stacks, walks the namespace depth-first and turns each prim's
 * graph of arcs into a list of opinions, strongest first. Later queries read those lists and do
 * not compose again. Problems with a single arc or opinion are collected as errors while the walk
 * goes on; a root layer that cannot be opened, or prims nested too deeply, fail the open.
 */
#include "platform/usd/stage.hpp"

// Errors are built with designated initializers naming only the fields of their kind.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fmt/format.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "platform/usd/assets.hpp"

namespace zelvik::usd {

// ---------------------------------------------------------------- paths

bool is_valid_prim_name(std::string_view name) {
  if (name.empty()) return false;
  auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!start(name[0])) return false;
  for (char c : name)
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::expected<std::string, std::string> append_child(std::string_view parent,
                                                     std::string_view child) {
  if (child.starts_with("/"))
    return std::unexpected(fmt::format("cannot append absolute path {}", child));
  if (parent.find('.') != std::string_view::npos)
    return std::unexpected(fmt::format("cannot append a child to property path {}", parent));
  if (child.starts_with("."))
    return std::unexpected(fmt::format("cannot append {} to prim path {}", child, parent));
  if (!parent.starts_with("/"))
    return std::unexpected(fmt::format("{} is not an absolute prim path", parent));
  if (!is_valid_prim_name(child))
    return std::unexpected(fmt::format("invalid prim name {}", child));
  return child_spec_path(parent, child);
}

// Joins with a dot, so "/A" and "primvars:st" give "/A.primvars:st". Colons may separate parts of
// the name but not begin it, end it or double up, and the pseudo-root is refused as a prim.
std::expected<std::string, std::string> property_path(std::string_view prim,
                                                      std::string_view name) {
  if (prim.find('.') != std::string_view::npos || !prim.starts_with("/") || prim == "/")
    return std::unexpected(fmt::format("{} is not a prim path", prim));
  bool ok = !name.empty() && !name.starts_with(":") && !name.ends_with(":") &&
            name.find("::") == std::string_view::npos;
  for (char c : name)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == ':');
  if (ok) ok = !(name[0] >= '0' && name[0] <= '9');
  if (!ok) return std::unexpected(fmt::format("invalid property name {}", name));
  return fmt::format("{}.{}", prim, name);
}

// Works on the text alone: "/A/B" gives "/A" and "/A" gives "/". The root is its own parent, so a
// loop that climbs with this must stop at "/" by itself, as the relocate lookups do with `size() >
// 1`.
std::string parent_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

namespace {
// Drops each `{set=variant}` part, turning a spec path into a namespace path: "/A{look=red}/B"
// becomes "/A/B". Path maps, cycle checks and namespace depths work on this form, because choosing
// a variant does not move a prim in the namespace.
std::string strip_variants(std::string_view path) {
  std::string out;
  int depth = 0;
  for (char c : path) {
    if (c == '{')
      ++depth;
    else if (c == '}')
      --depth;
    else if (depth == 0)
      out += c;
  }
  return out;
}

int namespace_depth(std::string_view path) {
  const std::string p = strip_variants(path);
  if (p == "/") return 0;
  return static_cast<int>(std::count(p.begin(), p.end(), '/'));
}

// A plain text prefix is not enough: "/A" must cover "/A/B" and "/A.size" but not "/AB". The
// equality test comes first, so the character after the prefix is read only when `path` is longer.
bool has_prefix(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return path.starts_with("/");
  return path == prefix ||
         (path.starts_with(prefix) && (path[prefix.size()] == '/' || path[prefix.size()] == '.'));
}

// `target` extended by `rest` (empty, or starting with '/' or '.').
std::string join_path(std::string_view target, std::string_view rest) {
  if (rest.empty()) return std::string(target);
  if (target == "/") return rest[0] == '/' ? std::string(rest) : "/" + std::string(rest);
  return std::string(target) + std::string(rest);
}

// What follows `prefix` in `path` (which has it as a prefix).
std::string_view after_prefix(std::string_view path, std::string_view prefix) {
  if (prefix == "/") return path == "/" ? std::string_view() : path;
  return path.substr(prefix.size());
}

// `path` holds no variant selections.
std::optional<std::string> apply_map(const PathMap& map, std::string_view path) {
  // The longest matching source wins, whatever the order of the map. With "/" to "/" and "/Class"
  // to "/World/A", the path "/Class/Geo" becomes "/World/A/Geo" while "/Other" stays as it is.
  const PathMapping* best = nullptr;
  for (const auto& m : map)
    if (has_prefix(path, m.source) && (!best || m.source.size() > best->source.size())) best = &m;
  if (!best) return std::nullopt;
  return join_path(best->target, after_prefix(path, best->source));
}

// The map that applies `inner` and then `outer`. A path that `inner` moves outside what
// `outer` covers has no place in the result.
PathMap compose_maps(const PathMap& outer, const PathMap& inner) {
  PathMap out;
  auto add = [&](std::string source, std::string target) {
    for (const auto& m : out)
      if (m.source == source) return;
    out.push_back({std::move(source), std::move(target)});
  };
  for (const auto& in : inner) {
    // Example: inner "/M" to "/A", outer "/A/B" to "/X". `outer` does not cover "/A", so "/M" gets
    // no entry, but the loop below finds "/A/B" under "/A" and adds "/M/B" to "/X".
    if (auto t = apply_map(outer, in.target)) add(in.source, std::move(*t));
    // Parts of the inner target that `outer` maps on their own terms.
    for (const auto& o : outer)
      if (o.source != in.target && has_prefix(o.source, in.target))
        add(join_path(in.source, after_prefix(o.source, in.target)), o.target);
  }
  return out;
}
}  // namespace

// Takes absolute prim or property paths, with or without variant selections. Nothing comes back
// both for a relative path and for one the map does not cover, so callers treat the two alike.
std::optional<std::string> map_path(const PathMap& map, std::string_view path) {
  if (!path.starts_with("/")) return std::nullopt;
  return apply_map(map, strip_variants(path));
}

// ---------------------------------------------------------------- errors

std::string_view arc_kind_name(ArcKind kind) {
  switch (kind) {
    case ArcKind::Root:
      return "Root";
    case ArcKind::Inherit:
      return "Inherit";
    case ArcKind::Variant:
      return "Variant";
    case ArcKind::Relocate:
      return "Relocate";
    case ArcKind::Reference:
      return "Reference";
    case ArcKind::Payload:
      return "Payload";
    case ArcKind::Specialize:
      return "Specialize";
  }
  return "";
}

std::string_view introduced_by_name(IntroducedBy by) {
  switch (by) {
    case IntroducedBy::Reference:
      return "Reference";
    case IntroducedBy::Payload:
      return "Payload";
    case IntroducedBy::Sublayer:
      return "Sublayer";
    case IntroducedBy::Variant:
      return "Variant";
    case IntroducedBy::AssetValue:
      return "AssetValue";
  }
  return "";
}

bool operator==(const CycleHop& a, const CycleHop& b) {
  return a.layer == b.layer && a.path == b.path && a.arc == b.arc;
}

namespace {
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}
std::string path_record(std::string_view p) {
  return fmt::format("Path {{ path: {} }}", quoted(p));
}
}  // namespace

// Prints an error as a record named after its kind. Each case picks its own fields, so a field
// newly set on an error shows up only once it is added to its case as well.
std::string format_composition_error(const CompositionError& e) {
  using K = CompositionErrorKind;
  const auto arc = arc_kind_name(e.arc);
  const auto by = introduced_by_name(e.introduced_by);
  switch (e.kind) {
    case K::ArcCycle: {
      std::string hops;
      for (std::size_t i = 0; i < e.cycle.size(); ++i) {
        if (i) hops += ", ";
        hops += fmt::format("Hop {{ layer: {}, path: {}, arc: {} }}", quoted(e.cycle[i].layer),
                            path_record(e.cycle[i].path), arc_kind_name(e.cycle[i].arc));
      }
      return fmt::format("ArcCycle([{}])", hops);
    }
    case K::UnresolvedLayer:
      return fmt::format(
          "UnresolvedLayer {{ asset_path: {}, arc: {}, introduced_by: {}, site_path: {} }}",
          quoted(e.asset_path), arc, by, path_record(e.site_path));
    case K::MalformedLayer:
      return fmt::format(
          "MalformedLayer {{ asset_path: {}, arc: {}, introduced_by: {}, site_path: {}, reason: {} "
          "}}",
          quoted(e.asset_path), arc, by, path_record(e.site_path), quoted(e.reason));
    case K::InvalidPrimPath:
      return fmt::format("InvalidPrimPath {{ arc: {}, prim_path: {}, site_path: {} }}", arc,
                         path_record(e.prim_path), path_record(e.site_path));
    case K::InvalidVariantSelection:
      return fmt::format("InvalidVariantSelection {{ set: {}, selection: {}, site_path: {} }}",
                         quoted(e.set), quoted(e.selection), path_record(e.site_path));
    case K::UnresolvedPrimPath:
      return fmt::format(
          "UnresolvedPrimPath {{ arc: {}, target_layer: {}, prim_path: {}, introduced_by: {}, "
          "site_path: {} }}",
          arc, quoted(e.target_layer), path_record(e.prim_path), by, path_record(e.site_path));
    case K::UnresolvedDefaultPrim:
      return fmt::format("UnresolvedDefaultPrim {{ layer_id: {}, arc: {}, site_path: {} }}",
                         quoted(e.layer_id), arc, path_record(e.site_path));
    case K::UnresolvedSublayer:
      return fmt::format("UnresolvedSublayer {{ asset_path: {}, introduced_by: {} }}",
                         quoted(e.asset_path), by);
    case K::MalformedSublayer:
      return fmt::format("MalformedSublayer {{ asset_path: {}, introduced_by: {}, reason: {} }}",
                         quoted(e.asset_path), by, quoted(e.reason));
    case K::SublayerCycle:
      return fmt::format("SublayerCycle {{ root_layer: {}, seen_layer: {} }}", quoted(e.root_layer),
                         quoted(e.seen_layer));
    case K::UnreadableClip:
      return fmt::format(
          "UnreadableClip {{ asset_path: {}, clip_set: {}, prim_path: {}, reason: {} }}",
          quoted(e.asset_path), quoted(e.clip_set), path_record(e.prim_path), quoted(e.reason));
    case K::MutedAssetPath:
      return fmt::format(
          "MutedAssetPath {{ asset_path: {}, arc: {}, introduced_by: {}, site_path: {} }}",
          quoted(e.asset_path), arc, by, path_record(e.site_path));
    case K::InvalidExpression:
      return fmt::format(
          "InvalidExpression {{ expression: {}, context: {}, source_layer: {}, site_path: {}, "
          "message: {} }}",
          quoted(e.expression), quoted(e.context), quoted(e.source_layer), path_record(e.site_path),
          quoted(e.message));
    case K::ProhibitedRelocationSource:
      return fmt::format(
          "ProhibitedRelocationSource {{ arc: {}, site: {}, site_layer: {}, target: {}, "
          "target_layer: {}, "
          "reloc_source: {}, reloc_layer: {}, composing: {} }}",
          arc, path_record(e.site), quoted(e.site_layer), path_record(e.target),
          quoted(e.target_layer), path_record(e.reloc_source), quoted(e.reloc_layer),
          path_record(e.composing));
    case K::InvalidInstanceTargetPath:
      return fmt::format(
          "InvalidInstanceTargetPath {{ is_connection: {}, target: {}, property: {}, layer: {}, "
          "composing: {} }}",
          e.is_connection, path_record(e.target), path_record(e.property), quoted(e.layer),
          path_record(e.composing));
    case K::InconsistentPropertyType:
      return fmt::format(
          "InconsistentPropertyType {{ property: {}, defining_layer: {}, defining_path: {}, "
          "defining_is_attribute: {}, conflicting_layer: {}, conflicting_path: {}, "
          "conflicting_is_attribute: {}, composing: {} }}",
          path_record(e.property), quoted(e.defining_layer), path_record(e.defining_path),
          e.defining_is_attribute, quoted(e.conflicting_layer), path_record(e.conflicting_path),
          e.conflicting_is_attribute, path_record(e.composing));
    case K::OpinionAtRelocationSource:
      return fmt::format(
          "OpinionAtRelocationSource {{ source_path: {}, layer: {}, composing: {} }}",
          path_record(e.source_path), quoted(e.layer), path_record(e.composing));
    case K::SameTargetRelocations: {
      std::string sources;
      for (std::size_t i = 0; i < e.sources.size(); ++i) {
        if (i) sources += ", ";
        sources += path_record(e.sources[i]);
      }
      return fmt::format("SameTargetRelocations {{ target: {}, sources: [{}] }}",
                         path_record(e.target), sources);
    }
    case K::ConflictingRelocation:
      return fmt::format(
          "ConflictingRelocation {{ source_path: {}, target_path: {}, layer: {}, "
          "other_source_path: {}, "
          "other_target_path: {}, other_layer: {}, reason: {} }}",
          path_record(e.source_path), path_record(e.target_path), quoted(e.layer),
          path_record(e.other_source_path), path_record(e.other_target_path), quoted(e.other_layer),
          quoted(e.reason));
    case K::InvalidRelocate:
      return fmt::format(
          "InvalidRelocate {{ source_path: {}, target_path: {}, layer: {}, reason: {} }}",
          path_record(e.source_path), path_record(e.target_path), quoted(e.layer),
          quoted(e.reason));
    case K::InvalidExternalTargetPath:
      return fmt::format(
          "InvalidExternalTargetPath {{ is_connection: {}, target: {}, property: {}, layer: {}, "
          "arc: {}, "
          "arc_root: {}, composing: {} }}",
          e.is_connection, path_record(e.target), path_record(e.property), quoted(e.layer), arc,
          path_record(e.arc_root), path_record(e.composing));
  }
  return {};
}

// ---------------------------------------------------------------- matrices

Matrix4 identity_matrix() {
  Matrix4 m{};
  m[0] = m[5] = m[10] = m[15] = 1.0;
  return m;
}

// Element (i, j) is stored at `i * 4 + j`, and row i of `a` meets column j of `b`, so swapping the
// arguments changes the result.
Matrix4 multiply(const Matrix4& a, const Matrix4& b) {
  Matrix4 r{};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double s = 0;
      for (int k = 0; k < 4; ++k) s += a[i * 4 + k] * b[k * 4 + j];
      r[i * 4 + j] = s;
    }
  return r;
}

bool Prim::has_api_schema(std::string_view schema) const {
  for (const auto& s : api_schemas)
    if (s == schema) return true;
  return false;
}

// ---------------------------------------------------------------- composition

// A relocate of a layer stack that passed the checks, with the layer that authors it.
struct StackRelocate {
  std::string source;
  std::string target;
  std::string layer;
};

// A root layer with its sublayers flattened into one list, which is the unit that arcs point to.
// `stack_for` fills it once and keeps it; nodes hold pointers to it, so it must not change after
// `check_relocates` has run.
struct LayerStack {
  std::string root_id;
  std::vector<std::pair<const Layer*, LayerOffset>> layers;  // strongest first
  std::vector<StackRelocate> relocates;
  std::unordered_map<std::string, std::size_t> relocate_sources;  // source -> index
  // The relocate whose source is `path` or one of its ancestors.
  const StackRelocate* relocated_away(std::string_view path) const {
    if (relocate_sources.empty()) return nullptr;
    std::string p(path);
    // Tries the path and then each ancestor below the root: with "/A/B" relocated, "/A/B/C" finds
    // that relocate and "/A" finds none.
    while (p.size() > 1) {
      if (auto it = relocate_sources.find(p); it != relocate_sources.end())
        return &relocates[it->second];
      p = parent_path(p);
    }
    return nullptr;
  }
};

namespace {
// Asset paths and variant selections written as `...` are expressions over the layer's
// expression variables. They are checked for syntax; the reader does not evaluate them.
bool is_expression(std::string_view text) {
  // A lone backquote is both front and back, so the size test is needed; it also lets
  // `expression_message` cut off both ends without checking.
  return text.size() >= 2 && text.front() == '`' && text.back() == '`';
}

// A recursive descent parser that only accepts or refuses and builds no value. `value` reads one
// value, and `list` calls it again for each element. `pos_` is the shared read position. A failure
// anywhere throws its message, which `error` catches, so no method has to pass it up. One checker
// serves one call, because `pos_` is never rewound.
class ExpressionChecker {
 public:
  explicit ExpressionChecker(std::string_view text) : text_(text) {}

  // Why the expression (without its backquotes) does not parse, or nothing.
  std::optional<std::string> error() {
    try {
      skip_space();
      if (pos_ >= text_.size()) fail("empty expression");
      value(0);
      skip_space();
      if (pos_ < text_.size()) fail("unexpected text after the expression");
    } catch (const std::string& e) {
      return e;
    }
    return std::nullopt;
  }

 private:
  [[noreturn]] void fail(std::string_view what) {
    throw fmt::format("{} at offset {}", what, pos_);
  }
  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  bool accept(char c) {
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string_view name() {
    const auto start = pos_;
    while (pos_ < text_.size() &&
           (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
      ++pos_;
    // The order of the tests matters: when nothing was read, `start` may be the end of the text
    // and must not be indexed.
    if (start == pos_ || std::isdigit(static_cast<unsigned char>(text_[start])))
      fail("expected a name");
    return text_.substr(start, pos_ - start);
  }
  void variable() {  // after "$"
    if (!accept('{')) fail("expected '{' after '$'");
    skip_space();
    name();
    if (!accept('}')) fail("expected '}' to close the variable");
  }
  // Expects `pos_` on the opening quote. A variable may sit inside the text, as in `"a${NAME}b"`,
  // and is checked by the same method as one outside. A `$` without a brace after it is an
  // ordinary character.
  void string(char quote) {
    ++pos_;
    while (true) {
      if (pos_ >= text_.size()) fail("unterminated string");
      const char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        return;
      }
      if (c == '\\') {
        // Skips the escaped character too, so that an escaped quote does not end the string. This
        // may step past the end, which the test at the top of the loop catches.
        pos_ += 2;
        continue;
      }
      ++pos_;
      if (c == '$' && pos_ < text_.size() && text_[pos_] == '{') variable();
    }
  }
  void list(int depth, char close) {
    if (accept(close)) return;
    do value(depth + 1);
    while (accept(','));
    if (!accept(close)) fail(fmt::format("expected '{}'", close));
  }
  void value(int depth) {
    // `list` adds one level for its elements, so a value inside 32 nested brackets still passes
    // and one inside 33 does not. The bound keeps deep nesting from exhausting the call stack.
    if (depth > 32) fail("expression nested too deeply");
    skip_space();
    if (pos_ >= text_.size()) fail("expected a value");
    const char c = text_[pos_];
    if (c == '"' || c == '\'') return string(c);
    if (c == '$') {
      ++pos_;
      return variable();
    }
    if (c == '[') {
      ++pos_;
      return list(depth, ']');
    }
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
      ++pos_;
      const auto start = pos_;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
      // For a positive number the character already taken counts as its first digit, so `5` passes
      // with none after it, while a lone `-` does not.
      if (c == '-' && start == pos_) fail("expected a digit");
      return;
    }
    const auto word = name();
    static constexpr std::string_view kFunctions[] = {"if",      "and",      "or", "not", "eq",
                                                      "ne",      "lt",       "le", "gt",  "ge",
                                                      "defined", "contains", "at", "len"};
    // A name before a parenthesis is a call and must be a known function; the number and types of
    // its arguments are not checked. Without the parenthesis only the literals below are accepted.
    if (accept('(')) {
      if (std::find(std::begin(kFunctions), std::end(kFunctions), word) == std::end(kFunctions))
        fail(fmt::format("unknown function '{}'", word));
      return list(depth, ')');
    }
    if (word != "true" && word != "false" && word != "True" && word != "False" && word != "None")
      fail(fmt::format("unexpected '{}'", word));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Expects text that passed `is_expression`. Offsets count from just after the opening backquote:
// `$X` gives "expected '{' after '$' at offset 1". An expression that parses still gets a message,
// since its value is not known here.
std::string expression_message(std::string_view expression) {
  if (auto e = ExpressionChecker(expression.substr(1, expression.size() - 2)).error()) return *e;
  return "expressions are not evaluated by this reader";
}

// Accepts "/A/B" but not "/", "/A/", "/A//B" or a path with a variant selection or a property,
// because each part between slashes has to be a valid prim name.
bool is_prim_path(std::string_view p) {
  if (p.size() < 2 || p[0] != '/' || p.back() == '/') return false;
  std::size_t start = 1;
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (!is_valid_prim_name(p.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

// Opinions for one property that disagree with the strongest one on whether it is an
// attribute, or on its value type, are left out of its value.
bool conflicting_types(const PropertySpec& defining, const PropertySpec& p) {
  if (defining.is_relationship != p.is_relationship) return true;
  // A spec without a type name cannot disagree, and neither can a name that does not parse. Only
  // the value type and the array flag are compared, so types that differ just in role do not
  // conflict.
  if (p.is_relationship || defining.type_name.empty() || p.type_name.empty()) return false;
  const auto a = parse_type_name(defining.type_name);
  const auto b = parse_type_name(p.type_name);
  return a && b && (a->type != b->type || a->array != b->array);
}

// Unlike `has_prefix`, this leaves out the path itself and its properties. It does not handle "/"
// as ancestor; `check_relocates` has ruled that out with `is_prim_path` before it asks.
bool strictly_under(std::string_view path, std::string_view ancestor) {
  return path.size() > ancestor.size() && path.starts_with(ancestor) &&
         path[ancestor.size()] == '/';
}
}  // namespace

// Has to live as long as the stage, because opinions and nodes keep plain pointers to the layers
// and stacks reached through it. Each stack sits behind its own pointer, so the address that
// `stack_for` hands out holds as stacks are added.
struct Stage::Storage {
  explicit Storage(std::vector<std::string> search) : assets(std::move(search)) {}
  AssetStore assets;
  std::map<std::string, std::unique_ptr<LayerStack>> stacks;
};

namespace {
constexpr std::size_t kMaxNodes = 4096;  // per prim: bounds hostile arc fan-out
constexpr int kMaxArcDepth = 64;
constexpr std::size_t kMaxPrims = 10'000'000;
constexpr int kMaxNamespaceDepth = 256;  // composition recurses once per level

// One site that contributes to a prim: a spec path in a layer stack, with the arc that brought it
// in. Links to parent and kids are indexes and not pointers, since the node vector reallocates as
// it grows and is copied whole from a prim to its child.
struct Node {
  const LayerStack* stack = nullptr;
  std::string path;  // spec path inside the stack (may hold variant selections)
  ArcKind arc = ArcKind::Root;
  int depth = 0;  // namespace depth of the site that introduced the arc
  LayerOffset offset;
  // The target of the arc in its own stack and, in `stage_prefix`, the place on the stage where
  // the arc was authored. Variant nodes copy both from their parent.
  std::string node_prefix;
  std::string stage_prefix;
  int parent = -1;
  std::vector<int> kids;
  bool variants_done = false;
  std::shared_ptr<const PathMap> map;      // this site's namespace to the stage
  std::shared_ptr<const PathMap> arc_map;  // ... to the parent's; null passes paths through
};

// A tree in a flat vector. Node 0 is the root, and `add_node` only appends, so a parent's index is
// lower than those of its kids; `prune` relies on that.
struct PrimIndex {
  std::vector<Node> nodes;
};

// Takes the first key that holds a finite, positive number, since the result is used as a divisor.
// A layer with neither gets 24.
double time_codes_per_second(const Layer& layer) {
  for (const char* key : {"timeCodesPerSecond", "framesPerSecond"}) {
    auto it = layer.metadata.find(key);
    if (it == layer.metadata.end()) continue;
    if (auto d = it->second.as_double(); d && std::isfinite(*d) && *d > 0) return *d;
  }
  return 24.0;
}

// A layer authored at another time-code rate than the layer that brings it in is rescaled,
// so that one second stays one second.
LayerOffset rate_change(const Layer& outer, const Layer& inner) {
  // Example: a layer at 48 codes per second under one at 24 gets scale 0.5, so its time 48, the
  // end of its first second, lands on 24.
  return {0.0, time_codes_per_second(outer) / time_codes_per_second(inner)};
}

// Lower ranks are stronger. `strength_order` also moves specializes behind the whole tree, so
// their rank only places them among their siblings.
int arc_rank(ArcKind k) {
  switch (k) {
    case ArcKind::Root:
      return 0;
    case ArcKind::Inherit:
      return 1;
    case ArcKind::Variant:
      return 2;
    case ArcKind::Relocate:
      return 3;
    case ArcKind::Reference:
      return 4;
    case ArcKind::Payload:
      return 5;
    case ArcKind::Specialize:
      return 6;
  }
  return 7;
}
}  // namespace

// Fills one `Stage`. `run` builds the root stack and starts `compose_children`, which for each
// prim calls `build_index` for the graph of arcs, `make_prim` for the opinions in order, and the
// `check_` methods for what can only be reported. It writes into the stage as it goes and keeps
// references to the stage and the options, so both must outlive it.
class Composer {
 public:
  Composer(Stage& stage, const StageOptions& options) : stage_(stage), options_(options) {}

  std::expected<void, std::string> run(std::string_view path) {
    auto& assets = stage_.storage_->assets;
    auto id = assets.resolve(path, "");
    if (!id) return std::unexpected(fmt::format("cannot resolve layer {}", path));
    auto root = assets.load(*id);
    if (!root) return std::unexpected(fmt::format("cannot open layer {}: {}", *id, root.error()));
    stage_.root_layer_ = *root;
    // Muted names are resolved to identifiers once, so that later tests compare like with like. A
    // name that does not resolve mutes nothing, and the root layer cannot be muted.
    for (const auto& m : options_.muted_layers)
      if (auto muted = assets.resolve(m, ""); muted && *muted != *id) muted_.insert(*muted);
    // Must follow the muting above, because the stack is built with `muted_` and then cached.
    root_stack_ = stack_for(*id, /*report=*/true);

    PrimIndex root_index;
    // The pseudo-root takes opinions from the root stack alone and has no index;
    // `compose_children` is given null instead, which makes `build_index` start a fresh tree for
    // each root prim.
    Prim pseudo;
    pseudo.path = "/";
    pseudo.specifier = Specifier::Def;
    for (const auto& [layer, off] : root_stack_->layers)
      if (const PrimSpec* s = layer->prim("/"))
        pseudo.opinions.push_back({layer, s, off, "/", "/", root_map_});
    pseudo.children = child_names(pseudo.opinions);
    filter_children(pseudo);
    // Has to be stored first, because `compose_children` reads the child list back from the map.
    stage_.prims_.emplace("/", pseudo);
    // Depth-first, so that each parent's index is only needed while its subtree is built.
    compose_children("/", nullptr, 0);
    if (too_deep_) return std::unexpected("prims are nested too deeply");
    return {};
  }

 private:
  void expression_error(std::string_view expression, std::string_view context,
                        std::string_view layer, std::string_view site) {
    error({.kind = CompositionErrorKind::InvalidExpression,
           .site_path = std::string(site),
           .expression = std::string(expression),
           .context = std::string(context),
           .source_layer = std::string(layer),
           .message = expression_message(expression)});
  }

  // Several prims can meet the same fault, so an equal error is recorded once. Errors keep the
  // order in which they were found.
  void error(CompositionError e) {
    for (const auto& old : stage_.errors_)
      if (old == e) return;
    stage_.errors_.push_back(std::move(e));
  }

  // Builds a stack on first use and hands out the cached one afterwards, so `report` matters only
  // for the call that builds it, and a stack's faults are looked for once.
  const LayerStack* stack_for(const std::string& root_id, bool report) {
    auto& stacks = stage_.storage_->stacks;
    if (auto it = stacks.find(root_id); it != stacks.end()) return it->second.get();
    auto stack = std::make_unique<LayerStack>();
    stack->root_id = root_id;
    std::vector<std::string> chain;
    // `chain` holds the identifiers from the stack's root down to the layer being added, and is
    // empty again when this returns.
    add_to_stack(*stack, root_id, LayerOffset{}, chain, report);
    // Needs the complete list of layers, as relocates of different sublayers can clash.
    check_relocates(*stack);
    return stacks.emplace(root_id, std::move(stack)).first->second.get();
  }

  // The reader does not move namespace: every relocate a layer stack authors is reported, as
  // the fault it has or, when it has none, as one this reader cannot compose. Those that are
  // sound are kept, so that arcs to their sources and opinions at them can be reported too.
  void check_relocates(LayerStack& stack) {
    using K = CompositionErrorKind;
    struct Authored {
      const Relocate* reloc;
      std::string layer;
    };
    std::vector<Authored> sound;
    for (const auto& [layer, off] : stack.layers)
      for (const auto& r : layer->relocates) {
        auto invalid = [&](std::string reason) {
          error({.kind = K::InvalidRelocate,
                 .reason = std::move(reason),
                 .layer = layer->identifier,
                 .source_path = r.source,
                 .target_path = r.target});
        };
        // The tests run in this order so that the later ones can take both paths as well formed;
        // only the first fault of a relocate is reported.
        if (r.unreadable)
          invalid("relocates of a binary layer are not read");
        else if (!is_prim_path(r.source))
          invalid("the source is not a prim path");
        else if (!is_prim_path(r.target))
          invalid("the target is not a prim path");
        else if (parent_path(r.source) == "/")
          invalid("a root prim cannot be relocated");
        else if (parent_path(r.target) == "/")
          invalid("a prim cannot be relocated to the root");
        else if (r.source == r.target)
          invalid("the source and the target are the same");
        else if (strictly_under(r.target, r.source))
          invalid("a prim cannot be relocated under itself");
        else if (strictly_under(r.source, r.target))
          invalid("a prim cannot be relocated to its ancestor");
        else
          sound.push_back({&r, layer->identifier});
      }
    // Several sources moved to one target.
    std::vector<bool> faulty(sound.size(), false);
    std::map<std::string, std::vector<std::size_t>> by_target;
    for (std::size_t i = 0; i < sound.size(); ++i) by_target[sound[i].reloc->target].push_back(i);
    for (std::size_t i = 0; i < sound.size(); ++i) {
      const auto& same = by_target[sound[i].reloc->target];
      // Each target is dealt with once, at the first relocate that names it. The same move
      // authored in two layers gives one distinct source and is no fault.
      if (same.front() != i) continue;
      std::vector<std::string> sources;
      for (std::size_t j : same)
        if (std::find(sources.begin(), sources.end(), sound[j].reloc->source) == sources.end())
          sources.push_back(sound[j].reloc->source);
      if (sources.size() < 2) continue;
      for (std::size_t j : same) faulty[j] = true;
      error({.kind = K::SameTargetRelocations,
             .target = sound[i].reloc->target,
             .sources = std::move(sources)});
    }
    // A relocate that moves what another one moves, or into it.
    std::unordered_map<std::string, std::size_t> by_source;
    // Earlier entries stay, so a source stands for the strongest relocate that names it.
    for (std::size_t i = 0; i < sound.size(); ++i) by_source.try_emplace(sound[i].reloc->source, i);
    auto conflict = [&](std::size_t i, std::size_t j, std::string_view reason) {
      const auto& a = *sound[i].reloc;
      const auto& b = *sound[j].reloc;
      error({.kind = K::ConflictingRelocation,
             .reason = std::string(reason),
             .layer = sound[i].layer,
             .source_path = a.source,
             .target_path = a.target,
             .other_source_path = b.source,
             .other_target_path = b.target,
             .other_layer = sound[j].layer});
      faulty[i] = true;
    };
    // Finds the relocate whose source is at `path` or above it, climbing with `parent_path`. With
    // `strict` the climb starts one level up, so that a relocate is not matched with its own
    // source.
    auto covering = [&](std::string path, bool strict) -> std::optional<std::size_t> {
      if (strict) path = parent_path(path);
      for (; path.size() > 1; path = parent_path(path))
        if (auto it = by_source.find(path); it != by_source.end()) return it->second;
      return std::nullopt;
    };
    for (std::size_t i = 0; i < sound.size(); ++i) {
      const auto& r = *sound[i].reloc;
      // Example: "/A/B" to "/A/C" and "/A/C" to "/A/D". The first is reported because its target
      // is the source of the second; the second is not, as neither of its paths lies at or under
      // another source.
      if (auto j = by_source.find(r.source);
          j != by_source.end() && j->second != i && sound[j->second].reloc->target != r.target)
        conflict(i, j->second, "the source is relocated by another relocate");
      else if (auto k = covering(r.source, true))
        conflict(i, *k, "the source lies under the source of another relocate");
      else if (auto t = covering(r.target, false))
        conflict(i, *t, "the target lies at or under the source of another relocate");
    }
    for (std::size_t i = 0; i < sound.size(); ++i) {
      const auto& r = *sound[i].reloc;
      if (!faulty[i])
        error({.kind = K::InvalidRelocate,
               .reason = "relocates are not composed by this reader",
               .layer = sound[i].layer,
               .source_path = r.source,
               .target_path = r.target});
      // Relocates with a clash are entered as well, and for a repeated source the strongest
      // counts. The index is taken before the push, so it names the element added on the next
      // line.
      if (stack.relocate_sources.try_emplace(r.source, stack.relocates.size()).second)
        stack.relocates.push_back({r.source, r.target, sound[i].layer});
    }
  }

  // Adds a layer and then its sublayers, depth first, so that each layer comes before what it
  // brings in and `layers` ends up strongest first. A sublayer with a fault is left out, and the
  // rest of the stack is still built.
  void add_to_stack(LayerStack& stack, const std::string& id, LayerOffset offset,
                    std::vector<std::string>& chain, bool report) {
    auto layer = stage_.storage_->assets.load(id);
    if (!layer) return;  // reported by the caller
    stack.layers.emplace_back(*layer, offset);
    chain.push_back(id);
    for (const auto& sub : (*layer)->sublayers) {
      if (is_expression(sub.asset_path)) {
        if (report) expression_error(sub.asset_path, "sublayer", id, "/");
        continue;
      }
      auto sub_id = stage_.storage_->assets.resolve(sub.asset_path, id);
      if (sub_id && muted_.contains(*sub_id)) {
        if (report)
          error({.kind = CompositionErrorKind::MutedAssetPath,
                 .asset_path = sub.asset_path,
                 .introduced_by = IntroducedBy::Sublayer,
                 .site_path = "/"});
        continue;
      }
      if (!sub_id) {
        if (report)
          error({.kind = CompositionErrorKind::UnresolvedSublayer,
                 .asset_path = sub.asset_path,
                 .introduced_by = IntroducedBy::Sublayer});
        continue;
      }
      // Only layers on the way down from the root count as a cycle. One that two branches share is
      // added twice, with the offset of each.
      if (std::find(chain.begin(), chain.end(), *sub_id) != chain.end()) {
        if (report)
          error({.kind = CompositionErrorKind::SublayerCycle,
                 .root_layer = stack.root_id,
                 .seen_layer = *sub_id});
        continue;
      }
      auto loaded = stage_.storage_->assets.load(*sub_id);
      if (!loaded) {
        if (report)
          error({.kind = CompositionErrorKind::MalformedSublayer,
                 .asset_path = sub.asset_path,
                 .introduced_by = IntroducedBy::Sublayer,
                 .reason = loaded.error()});
        continue;
      }
      if (stack.layers.size() > 1024) continue;
      // Offsets nest from the outside in: a time goes through the rate change first, then the
      // offset authored on the sublayer, then that of the enclosing layer.
      add_to_stack(stack, *sub_id, offset.then(sub.offset).then(rate_change(**layer, **loaded)),
                   chain, report);
    }
    // Undoes the push above, so that a layer shared with a sibling is not taken for a cycle.
    chain.pop_back();
  }

  // ---- prim indexes ----

  std::vector<const PrimSpec*> specs_at(const Node& n) const {
    std::vector<const PrimSpec*> out;
    for (const auto& [layer, off] : n.stack->layers)
      if (const PrimSpec* s = layer->prim(n.path)) out.push_back(s);
    return out;
  }

  // A composed arc with the layer that authored it, which is needed to resolve its asset path, to
  // convert its time codes and to name it in errors.
  struct TaggedRef {
    Reference ref;
    const Layer* layer;
    LayerOffset layer_offset;
  };

  // Applies the list ops from weakest to strongest, as `ListOp::apply` expects, and then searches
  // for the origin of each surviving item, because the composed list does not record it.
  std::vector<TaggedRef> composed_refs(const Node& n, bool payloads) const {
    std::vector<Reference> items;
    const auto& layers = n.stack->layers;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
      if (const PrimSpec* s = it->first->prim(n.path))
        (payloads ? s->payloads : s->references).apply(items);
    std::vector<TaggedRef> out;
    for (const auto& r : items) {
      // Anchor each arc to the strongest layer that authored it.
      for (const auto& [layer, off] : layers) {
        const PrimSpec* s = layer->prim(n.path);
        if (!s) continue;
        const auto& op = payloads ? s->payloads : s->references;
        auto mentions = [&](const std::vector<Reference>& v) {
          return std::find(v.begin(), v.end(), r) != v.end();
        };
        // `deleted` is not searched: a layer that removes an arc is not its author.
        if (mentions(op.explicit_items) || mentions(op.added) || mentions(op.prepended) ||
            mentions(op.appended) || mentions(op.ordered)) {
          out.push_back({r, layer, off});
          break;
        }
      }
    }
    return out;
  }

  // The member pointer lets one walk serve inherits, specializes and variant set names. These are
  // paths or names within the stack, so unlike references they need no authoring layer.
  std::vector<std::string> composed_paths(const Node& n,
                                          ListOp<std::string> PrimSpec::*member) const {
    std::vector<std::string> items;
    const auto& layers = n.stack->layers;
    for (auto it = layers.rbegin(); it != layers.rend(); ++it)
      if (const PrimSpec* s = it->first->prim(n.path)) (s->*member).apply(items);
    return items;
  }

  // Climbs from the authoring node to the root and looks for a site in the same stack whose path
  // overlaps the target. Both directions count, so "/A/B" may not inherit "/A", nor "/A" inherit
  // "/A/B". `hops` ends up ordered from outermost to innermost; it is filled even when there is no
  // cycle, so it must start empty.
  bool is_cycle(const PrimIndex& index, int from, const LayerStack* stack,
                const std::string& target, std::vector<CycleHop>& hops) const {
    const std::string t = strip_variants(target);
    for (int i = from; i >= 0; i = index.nodes[i].parent) {
      const Node& n = index.nodes[i];
      hops.insert(hops.begin(), CycleHop{n.stack->root_id, strip_variants(n.path), n.arc});
      if (n.stack != stack) continue;
      const std::string p = strip_variants(n.path);
      if (has_prefix(p, t) || has_prefix(t, p)) return true;
    }
    return false;
  }

  // An arc may not bring in a prim that a relocate of its layer stack moves away.
  bool prohibited(const LayerStack* stack, const std::string& target, ArcKind arc,
                  const std::string& site, const std::string& site_layer,
                  const std::string& target_layer, const std::string& composing) {
    // Also catches a target below a relocate's source, as the whole subtree moves with it.
    const StackRelocate* r = stack->relocated_away(strip_variants(target));
    if (!r) return false;
    error({.kind = CompositionErrorKind::ProhibitedRelocationSource,
           .arc = arc,
           .target_layer = target_layer,
           .target = target,
           .composing = composing,
           .site = site,
           .site_layer = site_layer,
           .reloc_source = r->source,
           .reloc_layer = r->layer});
    return true;
  }

  int add_node(PrimIndex& index, int parent, Node node) {
    // A full index refuses the node with -1, and callers go on without that arc.
    if (index.nodes.size() >= kMaxNodes) return -1;
    node.parent = parent;
    index.nodes.push_back(std::move(node));
    const int id = static_cast<int>(index.nodes.size()) - 1;
    index.nodes[parent].kids.push_back(id);
    return id;
  }

  int chain_length(const PrimIndex& index, int i) const {
    int n = 0;
    for (; i >= 0; i = index.nodes[i].parent) ++n;
    return n;
  }

  // Adds the arcs authored at node `i`'s own site, and expands them in turn.
  void expand(PrimIndex& index, int i, const std::string& stage_path) {
    if (chain_length(index, i) > kMaxArcDepth) return;
    // A copy and not a reference: `add_node` grows the vector and could leave a reference
    // dangling.
    const Node here = index.nodes[i];
    const int depth = namespace_depth(here.path);
    const std::string local_site = strip_variants(here.path);
    // The site as it appears on the stage, used in errors and as `stage_prefix` of the new nodes.
    // Where the map does not cover it, the path within its own stack stands in.
    const std::string site = apply_map(*here.map, local_site).value_or(local_site);
    std::vector<int> added;
    // Arcs within one layer stack keep the paths outside their target as they are (the
    // namespace around it is the same); an arc into another layer stack brings in only its
    // target's namespace.
    auto arc_maps = [&](Node& n, const std::string& source, bool same_stack) {
      PathMap arc{{strip_variants(source), local_site}};
      if (same_stack) arc.push_back({"/", "/"});
      n.map = std::make_shared<const PathMap>(compose_maps(*here.map, arc));
      n.arc_map = std::make_shared<const PathMap>(std::move(arc));
    };

    // Inherits and specializes stay in this stack and keep its offset. Unlike for references, a
    // target without specs is no error here; `prune` drops a node that leads to none.
    auto internal_arc = [&](const std::string& target, ArcKind kind) {
      std::vector<CycleHop> hops;
      if (is_cycle(index, i, here.stack, target, hops)) {
        hops.push_back({here.stack->root_id, strip_variants(target), kind});
        error({.kind = CompositionErrorKind::ArcCycle, .cycle = hops});
        return;
      }
      if (prohibited(here.stack, target, kind, site, here.stack->root_id, here.stack->root_id,
                     stage_path))
        return;
      Node n{here.stack, target, kind, depth, here.offset, strip_variants(target), site};
      arc_maps(n, target, true);
      if (int id = add_node(index, i, std::move(n)); id >= 0) added.push_back(id);
    };
    for (const auto& t : composed_paths(here, &PrimSpec::inherits))
      internal_arc(t, ArcKind::Inherit);
    for (const auto& t : composed_paths(here, &PrimSpec::specializes))
      internal_arc(t, ArcKind::Specialize);

    for (const bool payload : {false, true}) {
      if (payload && !options_.load_payloads) break;
      const ArcKind kind = payload ? ArcKind::Payload : ArcKind::Reference;
      const IntroducedBy by = payload ? IntroducedBy::Payload : IntroducedBy::Reference;
      for (const auto& tr : composed_refs(here, payload)) {
        const LayerStack* target_stack = here.stack;
        // An empty asset path means the stack of this node, so these defaults hold unless the
        // block below replaces both.
        const Layer* target_root = here.stack->layers.front().first;
        if (is_expression(tr.ref.asset_path)) {
          expression_error(tr.ref.asset_path, payload ? "payload" : "reference",
                           tr.layer->identifier, site);
          continue;
        }
        if (!tr.ref.asset_path.empty()) {
          auto id = stage_.storage_->assets.resolve(tr.ref.asset_path, tr.layer->identifier);
          if (id && muted_.contains(*id)) {
            error({.kind = CompositionErrorKind::MutedAssetPath,
                   .asset_path = tr.ref.asset_path,
                   .arc = kind,
                   .introduced_by = by,
                   .site_path = site});
            continue;
          }
          if (!id) {
            error({.kind = CompositionErrorKind::UnresolvedLayer,
                   .asset_path = tr.ref.asset_path,
                   .arc = kind,
                   .introduced_by = by,
                   .site_path = site});
            continue;
          }
          // Loaded before the stack is asked for, because `add_to_stack` returns silently when its
          // root layer fails to load.
          auto loaded = stage_.storage_->assets.load(*id);
          if (!loaded) {
            error({.kind = CompositionErrorKind::MalformedLayer,
                   .asset_path = tr.ref.asset_path,
                   .arc = kind,
                   .introduced_by = by,
                   .site_path = site,
                   .reason = loaded.error()});
            continue;
          }
          target_stack = stack_for(*id, true);
          target_root = *loaded;
        }
        std::string target = tr.ref.prim_path;
        if (target.empty()) {
          // The default prim comes from the target's root layer alone, and may be authored with or
          // without the leading slash.
          target = target_root->default_prim();
          if (target.empty()) {
            error({.kind = CompositionErrorKind::UnresolvedDefaultPrim,
                   .arc = kind,
                   .site_path = site,
                   .layer_id = target_root->identifier});
            continue;
          }
          if (!target.starts_with("/")) target = "/" + target;
        }
        if (!target.starts_with("/") || target.find('.') != std::string::npos) {
          error({.kind = CompositionErrorKind::InvalidPrimPath,
                 .arc = kind,
                 .site_path = site,
                 .prim_path = target});
          continue;
        }
        bool found = false;
        for (const auto& [layer, off] : target_stack->layers) found = found || layer->prim(target);
        if (!found) {
          error({.kind = CompositionErrorKind::UnresolvedPrimPath,
                 .arc = kind,
                 .introduced_by = by,
                 .site_path = site,
                 .target_layer = target_root->identifier,
                 .prim_path = target});
          continue;
        }
        if (prohibited(target_stack, target, kind, site, tr.layer->identifier,
                       target_root->identifier, stage_path))
          continue;
        std::vector<CycleHop> hops;
        if (is_cycle(index, i, target_stack, target, hops)) {
          hops.push_back({target_stack->root_id, target, kind});
          error({.kind = CompositionErrorKind::ArcCycle, .cycle = hops});
          continue;
        }
        // Times pass through these offsets from last to first: from target layer to authoring
        // layer by rate, then the arc's own offset, then the sublayer's place in its stack, then
        // this node's offset. With only an arc offset of 10 and scale 2, target time 5 shows at
        // 20.
        Node n{target_stack,
               target,
               kind,
               depth,
               here.offset.then(tr.layer_offset)
                   .then(tr.ref.offset)
                   .then(rate_change(*tr.layer, *target_root)),
               target,
               site};
        arc_maps(n, target, target_stack == here.stack);
        if (int id = add_node(index, i, std::move(n)); id >= 0) added.push_back(id);
      }
    }
    for (int id : added) expand(index, id, stage_path);
  }

  // Walks the tree from node 0 so that a node precedes its kids, and kids go by arc rank, then by
  // depth, then as authored. Specializes are weaker than all else, however strong the arc they
  // hang from: a specialize and its whole subtree go to `deferred`, which is appended at the end
  // in the order it was met.
  std::vector<int> strength_order(const PrimIndex& index) const {
    std::vector<int> order, deferred;
    std::vector<std::pair<int, bool>> stack{{0, false}};
    while (!stack.empty()) {
      auto [i, in_specialize] = stack.back();
      stack.pop_back();
      const Node& n = index.nodes[i];
      const bool spec = in_specialize || n.arc == ArcKind::Specialize;
      (spec ? deferred : order).push_back(i);
      std::vector<int> kids = n.kids;
      std::stable_sort(kids.begin(), kids.end(), [&](int a, int b) {
        const Node& x = index.nodes[a];
        const Node& y = index.nodes[b];
        if (arc_rank(x.arc) != arc_rank(y.arc)) return arc_rank(x.arc) < arc_rank(y.arc);
        // An arc authored nearer to the prim beats an ancestral one of the same kind: for "/A/B",
        // a reference on "/A/B" has depth 2 and goes before the one from "/A" with depth 1.
        return x.depth > y.depth;
      });
      // Pushed weakest first, as the last one pushed is popped next.
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back({*it, spec});
    }
    order.insert(order.end(), deferred.begin(), deferred.end());
    return order;
  }

  // Takes the strongest undecided node in each round and adds a variant node for each of its sets
  // that has a usable selection. The order is computed anew every round, because added nodes can
  // hold selections and variant sets of their own. The guard bounds the rounds to 256 for one
  // prim.
  void resolve_variants(PrimIndex& index, const std::string& stage_path) {
    for (int guard = 0; guard < 256; ++guard) {
      const auto order = strength_order(index);
      int target = -1;
      for (int i : order)
        if (!index.nodes[i].variants_done) {
          target = i;
          break;
        }
      if (target < 0) return;
      index.nodes[target].variants_done = true;
      const Node here = index.nodes[target];
      const auto sets = composed_paths(here, &PrimSpec::variant_set_names);
      for (const auto& set : sets) {
        std::string selection;
        std::string selection_layer;
        bool found = false;
        // A selection is looked up over the whole prim and not just at this node, so a layer that
        // references an asset can choose the asset's variants. The strongest node wins, and within
        // a node the strongest layer.
        for (int i : order) {
          const Node& n = index.nodes[i];
          for (const auto& [layer, off] : n.stack->layers) {
            const PrimSpec* s = layer->prim(n.path);
            if (!s) continue;
            for (const auto& [k, v] : s->variant_selections)
              if (k == set) {
                selection = v;
                selection_layer = layer->identifier;
                found = true;
                break;
              }
            if (found) break;
          }
          if (found) break;
        }
        // Covers both no selection and one authored as an empty string, which hides weaker
        // selections because `found` ended the search.
        if (selection.empty()) continue;
        if (is_expression(selection)) {
          expression_error(selection, "variant selection", selection_layer, stage_path);
          continue;
        }
        // Variant names are identifiers that may also hold '|' and '-'.
        if (selection.find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_|-") !=
            std::string::npos) {
          error({.kind = CompositionErrorKind::InvalidVariantSelection,
                 .site_path = stage_path,
                 .set = set,
                 .selection = selection});
          continue;
        }
        // A variant changes neither namespace nor time, so the node takes over its parent's map,
        // offset and prefixes; only the spec path grows, as from "/A" to "/A{look=red}". `arc_map`
        // stays null, which makes `failing_arc` pass the node over.
        Node n{here.stack,       variant_spec_path(here.path, set, selection),
               ArcKind::Variant, namespace_depth(here.path),
               here.offset,      here.node_prefix,
               here.stage_prefix};
        n.map = here.map;
        const int id = add_node(index, target, std::move(n));
        // A variant may author arcs of its own, which are followed at once; sets declared inside
        // it wait for a later round.
        if (id >= 0) expand(index, id, stage_path);
      }
    }
  }

  // Keeps only nodes that hold specs at their site or lead to such nodes.
  PrimIndex prune(const PrimIndex& index) const {
    std::vector<bool> keep(index.nodes.size(), false);
    // Runs backwards so that the kids of a node are decided before the node itself.
    for (std::size_t i = index.nodes.size(); i-- > 0;) {
      const Node& n = index.nodes[i];
      // Node 0 stays in any case, because child indexes grow from it even if the root stack has
      // nothing at this path.
      bool k = i == 0 || !specs_at(n).empty();
      for (int kid : n.kids) k = k || keep[kid];
      keep[i] = k;
    }
    PrimIndex out;
    std::vector<int> remap(index.nodes.size(), -1);
    for (std::size_t i = 0; i < index.nodes.size(); ++i) {
      if (!keep[i]) continue;
      Node n = index.nodes[i];
      n.kids.clear();
      // A kept kid keeps its parent, and parents come first, so the remapped parent is already in
      // `out`.
      n.parent = n.parent >= 0 ? remap[n.parent] : -1;
      remap[i] = static_cast<int>(out.nodes.size());
      if (n.parent >= 0) out.nodes[n.parent].kids.push_back(remap[i]);
      out.nodes.push_back(std::move(n));
    }
    return out;
  }

  // Below a parent the index starts as a copy of the parent's, with each path extended by the
  // child's name, so that an arc on "/A" also serves "/A/B". Maps, offsets and `depth` stay those
  // of the original arc. As the parent's index was pruned, sites that led to nothing there are not
  // carried further down.
  PrimIndex build_index(const std::string& path, const PrimIndex* parent) {
    PrimIndex index;
    const std::string name = path.substr(path.rfind('/') + 1);
    if (!parent) {
      Node root{root_stack_, path, ArcKind::Root, 0, {}, "/", "/"};
      root.map = root_map_;
      index.nodes.push_back(std::move(root));
      expand(index, 0, path);
    } else {
      // Every site of the parent continues into its child of that name (ancestral arcs).
      index = *parent;
      for (auto& n : index.nodes) {
        n.path = child_spec_path(n.path, name);
        n.variants_done = false;
      }
      // The count is fixed first: `expand` follows the nodes it adds by itself, and visiting them
      // here again would add their arcs twice.
      const std::size_t count = index.nodes.size();
      for (std::size_t i = 0; i < count; ++i) expand(index, static_cast<int>(i), path);
    }
    resolve_variants(index, path);
    return prune(index);
  }

  // Collects from weakest to strongest, so names from weaker opinions come first and each authored
  // order rearranges what has been gathered so far. Example: a weaker A, B, C and a stronger order
  // naming only C give C, A, B.
  std::vector<std::string> child_names(const std::vector<Opinion>& opinions) const {
    std::vector<std::string> names;
    for (auto it = opinions.rbegin(); it != opinions.rend(); ++it) {
      for (const auto& c : it->spec->children)
        if (std::find(names.begin(), names.end(), c) == names.end()) names.push_back(c);
      if (!it->spec->name_order.empty()) {
        ListOp<std::string> op;
        op.ordered = it->spec->name_order;
        op.apply(names);
      }
    }
    return names;
  }

  // Lets through a masked path, what lies below it, and its ancestors, since the walk has to pass
  // them to get there. With "/World/Set" in the mask, "/World" and "/World/Set/Lamp" pass and
  // "/World/Camera" does not. An entry of "/" admits all, an empty mask nothing.
  bool in_mask(const std::string& path) const {
    for (const auto& m : options_.population_mask)
      if (has_prefix(path, m) || has_prefix(m, path)) return true;
    return false;
  }

  void filter_children(Prim& prim) const {
    std::vector<std::string> kept;
    for (auto& c : prim.children)
      if (in_mask(child_spec_path(prim.path, c))) kept.push_back(c);
    prim.children = std::move(kept);
  }

  // Flattens the index into opinions in strength order, one for each layer with a spec at a node's
  // path, and then settles each field from the strongest opinion that states it.
  Prim make_prim(const std::string& path, const PrimIndex& index) const {
    Prim p;
    p.path = path;
    p.name = path.substr(path.rfind('/') + 1);
    for (int i : strength_order(index)) {
      const Node& n = index.nodes[i];
      for (const auto& [layer, off] : n.stack->layers)
        if (const PrimSpec* s = layer->prim(n.path))
          p.opinions.push_back(
              {layer, s, n.offset.then(off), n.node_prefix, n.stage_prefix, n.map});
    }
    bool have_spec = false, have_type = false, have_active = false, have_inst = false;
    for (const auto& o : p.opinions) {
      // An `over` does not say what a prim is, so it never settles the specifier; a weaker `def`
      // or `class` still can.
      if (!have_spec && o.spec->specifier != Specifier::Over) {
        p.specifier = o.spec->specifier;
        have_spec = true;
      }
      if (!have_type && !o.spec->type_name.empty()) {
        p.type_name = o.spec->type_name;
        have_type = true;
      }
      if (auto it = o.spec->metadata.find("active");
          !have_active && it != o.spec->metadata.end() && it->second.type == ValueType::Bool) {
        p.active = it->second.ints.at(0) != 0;
        have_active = true;
      }
      if (auto it = o.spec->metadata.find("instanceable");
          !have_inst && it != o.spec->metadata.end() && it->second.type == ValueType::Bool) {
        p.instanceable = it->second.ints.at(0) != 0;
        have_inst = true;
      }
    }
    // The schemas built into the type act as the weakest list, so authored list ops can reorder,
    // delete or replace them.
    p.api_schemas = builtin_api_schemas(p.type_name);
    for (auto it = p.opinions.rbegin(); it != p.opinions.rend(); ++it)
      it->spec->api_schemas.apply(p.api_schemas);
    return p;
  }

  // Builds the children of a stored prim and goes on below each one before the next.
  // `instance_root` is the outermost instanceable prim on the way down, or empty outside an
  // instance. The parent's child list starts as the names that were authored and ends as those a
  // traversal should visit.
  void compose_children(const std::string& parent_path, const PrimIndex* parent_index, int depth,
                        const std::string& instance_root = {}) {
    // The pseudo-root calls this with 0, so an active prim 256 levels down sets the flag, and
    // `run` then fails the whole open.
    if (depth >= kMaxNamespaceDepth) {
      too_deep_ = true;
      return;
    }
    std::vector<std::string> children = stage_.prims_.at(parent_path).children;
    std::vector<std::string> kept;
    for (const auto& name : children) {
      const std::string path = child_spec_path(parent_path, name);
      if (stage_.prims_.size() >= kMaxPrims) break;
      PrimIndex index = build_index(path, parent_index);
      Prim prim = make_prim(path, index);
      // An instanceable prim inside an instance keeps the outer root, so targets are checked
      // against the outermost boundary.
      const std::string root = instance_root.empty() && prim.instanceable ? path : instance_root;
      if (prim.active) {
        check_targets(path, index);
        check_prim(path, index, root);
      }
      // Inactive, undefined and abstract prims are stored and can be found by path, but are not
      // listed as children. Only inactivity stops the descent, so the prims below a class are
      // composed as well.
      const bool traversable = prim.active && prim.defined() && !prim.abstract();
      if (prim.active) {
        prim.children = child_names(prim.opinions);
        filter_children(prim);
      }
      if (traversable) kept.push_back(name);
      // Read before `prim` is moved from on the next line.
      const bool descend = prim.active;
      stage_.prims_.emplace(path, std::move(prim));
      if (descend) compose_children(path, &index, depth + 1, root);
    }
    stage_.prims_.at(parent_path).children = std::move(kept);
  }

  // Targets and connections authored below an arc that no arc of the chain can bring onto
  // the stage are reported here (and left out when the targets are read).
  void check_targets(const std::string& path, const PrimIndex& index) {
    for (int i : strength_order(index)) {
      const Node& n = index.nodes[i];
      // Nodes that share the root map, compared by pointer, cover the whole namespace, so none of
      // their absolute targets can be lost.
      if (n.map == root_map_) continue;
      for (const auto& [layer, off] : n.stack->layers) {
        const PrimSpec* spec = layer->prim(n.path);
        if (!spec) continue;
        for (const auto& prop : spec->properties) {
          // Only the lists that add targets are looked at; deleting or ordering a path that has no
          // place brings nothing in.
          const auto& op = prop.targets;
          for (const auto* list : {&op.explicit_items, &op.added, &op.prepended, &op.appended})
            for (const auto& t : *list) {
              if (map_path(*n.map, t)) continue;
              const int arc = failing_arc(index, i, t);
              error({.kind = CompositionErrorKind::InvalidExternalTargetPath,
                     .arc = index.nodes[arc].arc,
                     .is_connection = !prop.is_relationship,
                     .target = t,
                     .property = n.path + "." + prop.name,
                     .layer = layer->identifier,
                     .arc_root = index.nodes[arc].stage_prefix,
                     .composing = path});
            }
        }
      }
    }
  }

  // What the reader cannot compose or must refuse in the prim's own opinions: value clips,
  // expression-valued asset values, opinions at a relocate's source, properties whose
  // opinions disagree on their type, and targets that leave an instance.
  void check_prim(const std::string& path, const PrimIndex& index,
                  const std::string& instance_root) {
    // The strongest spec of a property, against which weaker ones are compared. The pointers go
    // into the layers and into `index`, both of which outlive the check.
    struct Defining {
      const PropertySpec* spec;
      const Layer* layer;
      const std::string* node_path;
    };
    std::unordered_map<std::string_view, Defining> defining;
    for (int i : strength_order(index)) {
      const Node& n = index.nodes[i];
      // Matches a relocate's source exactly and does not look at ancestors, so prims below the
      // source are not reported one by one.
      const bool relocated = !n.stack->relocate_sources.empty() &&
                             n.stack->relocate_sources.contains(strip_variants(n.path));
      const bool in_instance = !instance_root.empty() && inside_instance(index, i, instance_root);
      for (const auto& [layer, off] : n.stack->layers) {
        const PrimSpec* spec = layer->prim(n.path);
        if (!spec) continue;
        if (relocated)
          error({.kind = CompositionErrorKind::OpinionAtRelocationSource,
                 .layer = layer->identifier,
                 .composing = path,
                 .source_path = strip_variants(n.path)});
        check_clips(path, *layer, *spec);
        for (const auto& prop : spec->properties) {
          // Opinions arrive strongest first, so the one that creates the entry is the defining
          // one, and `first` keeps it from being compared with itself.
          auto [it, first] = defining.try_emplace(prop.name, Defining{&prop, layer, &n.path});
          if (const Defining& d = it->second; !first && conflicting_types(*d.spec, prop))
            error({.kind = CompositionErrorKind::InconsistentPropertyType,
                   .property = path + "." + prop.name,
                   .composing = path,
                   .defining_layer = d.layer->identifier,
                   .defining_path = *d.node_path + "." + prop.name,
                   .defining_is_attribute = !d.spec->is_relationship,
                   .conflicting_layer = layer->identifier,
                   .conflicting_path = n.path + "." + prop.name,
                   .conflicting_is_attribute = !prop.is_relationship});
          auto asset_texts = [&](const Value& v) {
            if (v.type != ValueType::Asset) return;
            for (const auto& t : v.texts)
              if (is_expression(t))
                expression_error(t, "asset value of " + prop.name, layer->identifier, path);
          };
          if (prop.default_value) asset_texts(*prop.default_value);
          for (const auto& sample : prop.time_samples) asset_texts(sample.value);
          if (in_instance) check_instance_targets(path, n, *layer, prop, instance_root);
        }
      }
    }
  }

  // Clip sets as the `clips` dictionary or the older single-set fields describe them.
  void check_clips(const std::string& path, const Layer& layer, const PrimSpec& spec) {
    // Reports each asset that is an expression or cannot be opened, and then the set as a whole if
    // it has a template or at least one readable asset. Such a set would supply values that this
    // reader does not take into account.
    auto check_set = [&](const std::string& set, const Dictionary& fields) {
      std::vector<std::string> assets;
      if (auto it = fields.find("assetPaths");
          it != fields.end() && it->second.type == ValueType::Asset)
        assets = it->second.texts;
      if (auto it = fields.find("manifestAssetPath");
          it != fields.end() && it->second.type == ValueType::Asset)
        assets.insert(assets.end(), it->second.texts.begin(), it->second.texts.end());
      std::string readable;
      for (const auto& a : assets) {
        if (is_expression(a)) {
          expression_error(a, "clip asset path", layer.identifier, path);
          continue;
        }
        auto reason = [&]() -> std::optional<std::string> {
          auto id = stage_.storage_->assets.resolve(a, layer.identifier);
          if (!id) return "cannot resolve the clip asset";
          auto loaded = stage_.storage_->assets.load(*id);
          if (!loaded) return loaded.error();
          return std::nullopt;
        }();
        if (reason)
          error({.kind = CompositionErrorKind::UnreadableClip,
                 .asset_path = a,
                 .reason = *reason,
                 .prim_path = path,
                 .clip_set = set});
        else if (readable.empty())
          readable = a;
      }
      std::string template_path;
      if (auto it = fields.find("templateAssetPath"); it != fields.end())
        template_path = it->second.as_text().value_or("");
      // A set that names no clip the reader can read still changes the scene's values.
      if (readable.empty() && template_path.empty() && assets.empty())
        error({.kind = CompositionErrorKind::UnreadableClip,
               .reason = "the clip set names no clip",
               .prim_path = path,
               .clip_set = set});
      if (!template_path.empty() || !readable.empty())
        error({.kind = CompositionErrorKind::UnreadableClip,
               .asset_path = template_path.empty() ? readable : template_path,
               .reason = template_path.empty() ? "value clips are not composed by this reader"
                                               : "template clips are not composed by this reader",
               .prim_path = path,
               .clip_set = set});
    };
    if (auto it = spec.metadata.find("clips"); it != spec.metadata.end() && it->second.dict)
      for (const auto& [set, fields] : *it->second.dict)
        if (fields.dict) check_set(set, *fields.dict);
    // The older form: one set, "default", as fields of the prim.
    Dictionary legacy;
    // Renames the older fields to the keys that `check_set` looks up, so both forms go through the
    // same checks.
    for (const auto& [key, field] : {std::pair{"clipAssetPaths", "assetPaths"},
                                     {"clipManifestAssetPath", "manifestAssetPath"},
                                     {"clipTemplateAssetPath", "templateAssetPath"}})
      if (auto it = spec.metadata.find(key); it != spec.metadata.end())
        legacy.emplace(field, it->second);
    if (!legacy.empty()) check_set("default", legacy);
  }

  // Whether node `i` comes in through an arc authored at or below the instance's root.
  bool inside_instance(const PrimIndex& index, int i, const std::string& instance_root) const {
    // The highest node below node 0 stands for the arc on the stage's own prim that brought the
    // site in, and its `depth` says where that arc was authored. With the instance at
    // "/World/Tree", depth 2, a reference on "/World" has depth 1 and is outside, while one on
    // "/World/Tree" is inside. Node 0 holds local opinions and is never inside.
    const int root_depth = namespace_depth(instance_root);
    int top = -1;
    for (int j = i; j > 0; j = index.nodes[j].parent) top = j;
    return top > 0 && index.nodes[top].depth >= root_depth;
  }

  // A target that an instance's own arcs bring in may only point inside the instance.
  void check_instance_targets(const std::string& path, const Node& n, const Layer& layer,
                              const PropertySpec& prop, const std::string& instance_root) {
    const auto& op = prop.targets;
    for (const auto* list : {&op.explicit_items, &op.added, &op.prepended, &op.appended})
      for (const auto& t : *list) {
        // Compared on the stage, where the instance root is a path too: in an instance at
        // "/World/Tree", a target that maps to "/World/Tree/Bark" is accepted and one that maps to
        // "/World/Ground" is reported.
        auto mapped = n.map ? map_path(*n.map, t) : std::optional<std::string>(strip_variants(t));
        if (!mapped || has_prefix(*mapped, instance_root)) continue;  // unmapped: reported already
        error({.kind = CompositionErrorKind::InvalidInstanceTargetPath,
               .is_connection = !prop.is_relationship,
               .target = t,
               .property = n.path + "." + prop.name,
               .layer = layer.identifier,
               .composing = path});
      }
  }

  // The node of the first arc, from `i` towards the root, whose target namespace `path` leaves.
  int failing_arc(const PrimIndex& index, int i, const std::string& path) const {
    // Repeats the mapping one arc at a time to find where it breaks, carrying the path into each
    // parent's namespace in turn.
    std::optional<std::string> p = strip_variants(path);
    int nearest = -1;
    for (int j = i; j >= 0; j = index.nodes[j].parent) {
      const Node& n = index.nodes[j];
      if (!n.arc_map) continue;
      if (nearest < 0) nearest = j;
      p = apply_map(*n.arc_map, *p);
      if (!p) return j;
    }
    // No single arc refused the path, so the innermost one is named.
    return nearest >= 0 ? nearest : i;
  }

  Stage& stage_;
  const StageOptions& options_;
  std::shared_ptr<const PathMap> root_map_ = std::make_shared<const PathMap>(PathMap{{"/", "/"}});
  const LayerStack* root_stack_ = nullptr;
  std::set<std::string> muted_;  // identifiers of the muted layers
  bool too_deep_ = false;
};

// Defaulted here and not in the header, because only this file has the full `Storage` type that
// destroying the member needs.
Stage::Stage() = default;
Stage::~Stage() = default;

std::expected<std::unique_ptr<Stage>, std::string> Stage::open(std::string_view path,
                                                               const StageOptions& options) {
  std::unique_ptr<Stage> stage(new Stage());
  // Must exist before the composer runs, which loads the layers through it.
  stage->storage_ = std::make_unique<Storage>(options.search_paths);
  Composer composer(*stage, options);
  if (auto r = composer.run(path); !r) return std::unexpected(r.error());
  return stage;
}

const Prim* Stage::prim(std::string_view path) const {
  auto it = prims_.find(std::string(path));
  return it == prims_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------- metadata

std::optional<Value> Stage::layer_metadata(std::string_view key) const {
  // Reads the root layer only; metadata of its sublayers is not consulted.
  auto it = root_layer_->metadata.find(key);
  if (it == root_layer_->metadata.end()) return std::nullopt;
  return it->second;
}

namespace {
std::optional<double> number_of(const std::optional<Value>& v) {
  if (!v || v->array) return std::nullopt;
  if (auto d = v->as_double()) return d;
  if (is_integral(v->type) && v->ints.size() == 1) return static_cast<double>(v->ints[0]);
  return std::nullopt;
}
}  // namespace

double Stage::frames_per_second() const {
  return number_of(layer_metadata("framesPerSecond")).value_or(24.0);
}
double Stage::time_codes_per_second() const {
  // A layer without its own time-code rate takes the frame rate, and 24 if that is missing too.
  if (auto v = number_of(layer_metadata("timeCodesPerSecond"))) return *v;
  return frames_per_second();
}
double Stage::start_time_code() const {
  return number_of(layer_metadata("startTimeCode")).value_or(0.0);
}
double Stage::end_time_code() const {
  return number_of(layer_metadata("endTimeCode")).value_or(0.0);
}

std::optional<Value> Stage::prim_metadata(const Prim& prim, std::string_view key) const {
  // The strongest opinion supplies the whole value; dictionaries from weaker ones are not merged
  // into it.
  for (const auto& o : prim.opinions) {
    auto it = o.spec->metadata.find(key);
    if (it != o.spec->metadata.end()) return it->second;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- values

namespace {
// Expects at least one sample, sorted by time, and `t` already in the layer's own time. Outside
// the sampled range the nearest end value is held. `source` stays `TimeSamples` even for a block,
// so a caller can tell it from a value that was never authored.
ResolvedValue sample_at(const std::vector<TimeSample>& samples, double t) {
  ResolvedValue r;
  r.source = ValueSource::TimeSamples;
  auto put = [&](const Value& v) {
    if (v.blocked)
      r.blocked = true;
    else
      r.value = v;
  };
  if (t <= samples.front().time) {
    put(samples.front().value);
    return r;
  }
  if (t >= samples.back().time) {
    put(samples.back().value);
    return r;
  }
  // Since `t` lies strictly between the first and last times, `hi` is neither the beginning nor
  // the end, and `lo` exists.
  auto hi = std::upper_bound(samples.begin(), samples.end(), t,
                             [](double x, const TimeSample& s) { return x < s.time; });
  auto lo = hi - 1;
  // A block on either side rules out blending, so the lower sample holds until the next one: a
  // value stays in force up to the block, and a block up to the next value.
  if (lo->time == t || lo->value.blocked || hi->value.blocked) {
    put(lo->value);
    return r;
  }
  // Samples at 0 and 10 read at 2.5 give u = 0.25. Where `interpolate` yields nothing, the lower
  // sample is held.
  const double u = (t - lo->time) / (hi->time - lo->time);
  if (auto v = interpolate(lo->value, hi->value, u))
    r.value = std::move(*v);
  else
    put(lo->value);
  return r;
}
}  // namespace

// Stops at the first opinion that settles the value. Within one spec samples beat the default, but
// a stronger default beats weaker samples, since the walk goes by opinion and not by kind. Without
// a time, samples are passed over and only defaults count.
ResolvedValue Stage::resolve_attribute(const Prim& prim, std::string_view name,
                                       std::optional<double> time) const {
  ResolvedValue r;
  const PropertySpec* defining = nullptr;
  for (const auto& o : prim.opinions) {
    const PropertySpec* p = o.spec->property(name);
    if (!p) continue;
    // The strongest spec sets the type even if it holds no value, and weaker specs that conflict
    // with it are skipped.
    if (!defining)
      defining = p;
    else if (conflicting_types(*defining, *p))
      continue;
    if (p->is_relationship) continue;
    // The stage time is taken back into the layer's time first: with offset 10 and scale 2, time
    // 20 reads the sample at 5.
    if (time && !p->time_samples.empty())
      return sample_at(p->time_samples, o.offset.to_layer_time(*time));
    if (p->default_value) {
      if (p->default_value->blocked) {
        // A block ends the search with no value: neither weaker opinions nor the schema fallback
        // are tried.
        r.blocked = true;
        return r;
      }
      r.source = ValueSource::Default;
      r.value = *p->default_value;
      return r;
    }
  }
  if (auto fb = schema_fallback(prim.type_name, prim.api_schemas, name)) {
    r.source = ValueSource::Fallback;
    r.value = std::move(fb->value);
  }
  return r;
}

// Merges in two passes. The first goes from strongest to weakest, so the first type name and the
// first value of each metadata key stand, while `custom` and `uniform` hold if one spec sets them.
// The second goes from weakest to strongest, as list ops require, and composes the targets.
std::optional<PropertyInfo> Stage::property_info(const Prim& prim, std::string_view name) const {
  PropertyInfo info;
  bool found = false;
  std::vector<std::string> targets;
  const PropertySpec* defining = nullptr;
  for (const auto& o : prim.opinions) {
    const PropertySpec* p = o.spec->property(name);
    if (!p) continue;
    if (!defining)
      defining = p;
    else if (conflicting_types(*defining, *p))
      continue;
    if (!found) {
      info.is_relationship = p->is_relationship;
      found = true;
    }
    if (info.type_name.empty()) info.type_name = p->type_name;
    info.custom = info.custom || p->custom;
    info.uniform = info.uniform || p->uniform;
    for (const auto& [k, v] : p->metadata) info.metadata.try_emplace(k, v);
  }
  for (auto it = prim.opinions.rbegin(); it != prim.opinions.rend(); ++it) {
    const PropertySpec* p = it->spec->property(name);
    // `defining` is set whenever `p` is found, as the first pass saw the same opinions.
    if (!p || conflicting_types(*defining, *p)) continue;
    // A copy, because the specs belong to the layers. Its paths are mapped to the stage before it
    // is applied, so that a delete of "/World/Chair/Mat" in the root layer matches the
    // "/Chair/Mat" that a reference to "/Chair" brings in.
    ListOp<std::string> op = p->targets;
    // Paths that have no place on the stage are left out (composition reported them).
    for (auto* list :
         {&op.explicit_items, &op.added, &op.prepended, &op.appended, &op.deleted, &op.ordered}) {
      std::vector<std::string> kept;
      for (const auto& t : *list) {
        if (!it->path_map)
          kept.push_back(t);
        else if (auto m = map_path(*it->path_map, t))
          kept.push_back(std::move(*m));
      }
      *list = std::move(kept);
    }
    op.apply(targets);
  }
  info.targets = std::move(targets);
  // Nothing is authored, so the schema supplies the type; a property that it does not know either
  // does not exist for this prim.
  if (!found) {
    auto fb = schema_fallback(prim.type_name, prim.api_schemas, name);
    if (!fb) return std::nullopt;
    info.type_name = std::string(fb->type_name);
  }
  if (auto tn = parse_type_name(info.type_name)) info.role = tn->role;
  return info;
}

std::vector<std::string> Stage::relationship_targets(const Prim& prim,
                                                     std::string_view name) const {
  // An attribute gives an empty list even if it has connections, which `property_info` still
  // returns in `targets`.
  auto info = property_info(prim, name);
  if (!info || !info->is_relationship) return {};
  return info->targets;
}

}  // namespace zelvik::usd
