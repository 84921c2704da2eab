/*
 * Turns preset folders on disk into a tree and a list of presets per folder, and keeps an index
 * file that spares rereading unchanged presets. The recursive scan looks each preset up in the
 * index by path, reuses the summary when size and modification time match, and otherwise reads the
 * file and updates the index. Problems with a preset become text in its summary, so a bad file is
 * still listed. The index travels to and from JSON; while decoding, an unusable field throws, and
 * the reader turns that into no index at all, which costs only a full reread.
 */
#include "gui/browser/library_scan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/model/container.hpp"
#include "core/util/app_data_dir.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/capped_read.hpp"
#include "gui/session/lenient_json.hpp"
#include "gui/session/settings_file.hpp"

#ifndef ZELVIK_GUI_SOURCE_DIR
// Used when the build gives no source folder; being relative, it depends on the working directory.
#define ZELVIK_GUI_SOURCE_DIR "gui"
#endif

namespace zelvik::gui {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

constexpr const char* kCacheFileName = "browser-index.json";

using lenient_json::member;
using lenient_json::optional_text;
using lenient_json::Unusable;

// The components of a path as the ordering sees them: no empty ones (from doubled or trailing
// separators) and no "." after the first.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const fs::path& c : p) {
    // "a/./b/" gives "a", "b", while "./a" keeps its leading "." and so differs from "a".
    if (c.empty() || (c == "." && !out.empty())) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Expects a bare file name. The last extension decides, with case respected: "a.b.zelvik" passes,
// "a.ZELVIK" and "a.zelvik.bak" do not, and ".zelvik" fails because its only dot comes first.
bool is_preset_file_name(const fs::path& name) {
  const std::string text = name.native();
  if (text == "..") return false;
  const auto dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return text.compare(dot + 1, std::string::npos, "zelvik") == 0;
}

namespace {

// ---- the cache file's JSON ----------------------------------------------------------------

const Json& required(const Json& record, std::size_t index, const char* key) {
  // For fields an entry can't do without. Optional ones take the pointer from member() directly
  // and read null as no value.
  const Json* value = member(record, index, key);
  if (value == nullptr) throw Unusable{};
  return *value;
}

// Rejects instead of clamping: a fraction, a negative or a value above `max` throws.
std::uint64_t unsigned_value(const Json& value, std::uint64_t max) {
  if (!value.is_number_unsigned()) {
    // Zero and small positives may arrive as signed integers from other writers.
    if (!value.is_number_integer() || value.get<std::int64_t>() < 0) throw Unusable{};
  }
  const auto v = value.get<std::uint64_t>();
  if (v > max) throw Unusable{};
  return v;
}

std::int64_t signed_value(const Json& value, std::int64_t min, std::int64_t max) {
  if (!value.is_number_integer()) throw Unusable{};
  std::int64_t v = 0;
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Compared as unsigned before the cast, since a value such as 2^63 does not fit the signed
    // type. This needs `max` to be zero or more, which holds for the callers here.
    if (u > std::uint64_t(max)) throw Unusable{};
    v = std::int64_t(u);
  } else {
    v = value.get<std::int64_t>();
  }
  if (v < min || v > max) throw Unusable{};
  return v;
}

// An absent field and a JSON null both mean no value, but a value of the wrong kind throws and so
// discards the index.
std::optional<std::uint64_t> optional_count(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  return unsigned_value(*value, std::numeric_limits<std::uint64_t>::max());
}

// Reads the nine numbers in the order summary_json writes them. Apart from the day of year, held
// to 1 to 366, each range is that of the field's integer type, so the casts lose nothing.
std::optional<core::OffsetDateTime> optional_time(const Json* value) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_array() || value->size() != 9) throw Unusable{};
  const Json& a = *value;
  core::OffsetDateTime t;
  t.year = std::int32_t(signed_value(a[0], std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()));
  t.day_of_year = std::uint16_t(signed_value(a[1], 1, 366));
  t.hour = std::uint8_t(signed_value(a[2], 0, 255));
  t.minute = std::uint8_t(signed_value(a[3], 0, 255));
  t.second = std::uint8_t(signed_value(a[4], 0, 255));
  t.nanosecond = std::uint32_t(signed_value(a[5], 0, std::numeric_limits<std::uint32_t>::max()));
  t.offset_hours = std::int8_t(signed_value(a[6], -128, 127));
  t.offset_minutes = std::int8_t(signed_value(a[7], -128, 127));
  t.offset_seconds = std::int8_t(signed_value(a[8], -128, 127));
  return t;
}

// The positions follow the order in which summary_json writes the keys; keep the two in step.
PresetSummary decode_summary(const Json& s) {
  if (!s.is_object() && !s.is_array()) throw Unusable{};
  PresetSummary out;
  out.label = optional_text(member(s, 0, "label"));
  out.author_name = optional_text(member(s, 1, "author_name"));
  out.description = optional_text(member(s, 2, "description"));
  out.element_count = optional_count(member(s, 3, "element_count"));
  out.lens_ghost_count = optional_count(member(s, 4, "lens_ghost_count"));
  out.body_ghost_count = optional_count(member(s, 5, "body_ghost_count"));
  out.last_edited_utc = optional_time(member(s, 6, "last_edited_utc"));
  out.load_error = optional_text(member(s, 7, "load_error"));
  return out;
}

// A missing value is written as null, so each key is present in the file and reads back as
// missing.
OrderedJson text_json(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}
OrderedJson count_json(const std::optional<std::uint64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

OrderedJson summary_json(const PresetSummary& s) {
  OrderedJson out = OrderedJson::object();
  out["label"] = text_json(s.label);
  out["author_name"] = text_json(s.author_name);
  out["description"] = text_json(s.description);
  out["element_count"] = count_json(s.element_count);
  out["lens_ghost_count"] = count_json(s.lens_ghost_count);
  out["body_ghost_count"] = count_json(s.body_ghost_count);
  if (s.last_edited_utc) {
    const core::OffsetDateTime& t = *s.last_edited_utc;
    // The order of these nine must match the indices in optional_time.
    out["last_edited_utc"] =
        OrderedJson::array({t.year, t.day_of_year, t.hour, t.minute, t.second, t.nanosecond,
                            t.offset_hours, t.offset_minutes, t.offset_seconds});
  } else {
    out["last_edited_utc"] = nullptr;
  }
  out["load_error"] = text_json(s.load_error);
  return out;
}

// Leaves the other fields unset. The error text also marks the summary as one the scan must not
// reuse.
PresetSummary error_summary(std::string text) {
  PresetSummary s;
  s.load_error = std::move(text);
  return s;
}

}  // namespace

// Comparing by component keeps a folder's contents together: "/a/b" sorts before "/a-b", although
// as plain text "-" comes before "/". Two spellings that differ only in dropped components are
// equivalent, which same_path relies on.
bool PathComponentsLess::operator()(const fs::path& a, const fs::path& b) const {
  const std::vector<fs::path> ca = components(a), cb = components(b);
  return std::lexicographical_compare(
      ca.begin(), ca.end(), cb.begin(), cb.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

fs::path shipped_presets_dir() {
  std::error_code error;
  // Linux's link to the running program. For /opt/x/bin/app the candidate is
  // /opt/x/Resources/presets.
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (!error && self.has_parent_path() && self.parent_path().has_parent_path()) {
    const fs::path candidate = self.parent_path().parent_path() / "Resources" / "presets";
    if (fs::exists(candidate, error)) return candidate;
  }
  const fs::path source = ZELVIK_GUI_SOURCE_DIR;
  const fs::path development = source / "data" / "presets";
  if (fs::exists(development, error)) return development;
  // Returned without a check; if it is missing too, the scan lists it as an empty folder.
  return source / "data";
}

// The scan uses this text as the cache key, so a change in its form would make stored entries
// miss.
std::string preset_file_path(const fs::path& path) {
  std::string text = path_text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Fractions of a millisecond are cut off: 5 s and 1,999,999 ns give 5001. Times before 1970 and
// nanoseconds out of range give 0.
std::uint64_t modified_unix_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  if (nanoseconds < 0 || nanoseconds >= 1'000'000'000 || seconds < 0) return 0;
  return std::uint64_t(seconds) * 1000u + std::uint64_t(nanoseconds) / 1'000'000u;
}

// Meant for bytes that have already failed to parse; it only tells an empty file from a damaged
// one.
std::string preset_bytes_problem(std::span<const std::uint8_t> bytes) {
  return std::string(bytes.empty() ? kPresetFileEmpty : kPresetFileDamaged);
}

std::string preset_read_problem(const fs::path& path, const std::error_code& error) {
  // The folder test below may fail itself; that simply counts as "not a folder" and the later
  // cases decide.
  std::error_code ignored;
  if (error == std::errc::no_such_file_or_directory) {
    return path.empty() ? "No file name was given" : "This file does not exist";
  }
  // Asked before the remaining codes, because a folder may fail with a more general error and
  // would then get a less helpful message.
  if (error == std::errc::is_a_directory || fs::is_directory(path, ignored))
    return "This is a folder, not a preset file";
  if (error == std::errc::invalid_argument) return "This is not a regular file";
  if (error == std::errc::file_too_large) return "This file is too large to be a preset";
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return "You do not have permission to read this file";
  }
  return "This file could not be read (" + error.message() + ")";
}

PresetSummary summary_from_read_error(const fs::path& path, const std::error_code& error) {
  return error_summary(preset_read_problem(path, error));
}

// Tries the header first, which has three outcomes: an error means a bad file, a header supplies
// the summary from its preview, and an empty result means the file carries none and has to be read
// whole.
PresetSummary load_preset_summary(std::span<const std::uint8_t> bytes) {
  auto header = core::read_preset_header(bytes);
  if (!header) return error_summary(preset_bytes_problem(bytes));
  if (*header) {
    const core::PresetContainerHeader& h = (*header)->header;
    PresetSummary s;
    s.label = h.preview.label;
    s.author_name = h.metadata.author_name;
    s.description = h.metadata.description;
    s.element_count = h.preview.element_count;
    s.lens_ghost_count = h.preview.lens_ghost_count;
    s.body_ghost_count = h.preview.body_ghost_count;
    s.last_edited_utc = h.preview.last_edited_utc;
    return s;
  }
  // Without a header the counts are taken from the preset's own lists. No edit time is set on this
  // path, so these presets sort as undated.
  auto preset = core::read_preset_container({bytes.begin(), bytes.end()});
  if (!preset) return error_summary(preset_bytes_problem(bytes));
  PresetSummary s;
  s.label = preset->lens_system.label;
  s.author_name = preset->metadata.author_name;
  s.description = preset->metadata.description;
  s.element_count = preset->lens_system.elements.size();
  s.lens_ghost_count = preset->ghost_setups.lens_ghosts.size();
  s.body_ghost_count = preset->ghost_setups.lens_body_ghosts.size();
  return s;
}

// Handles one folder and calls itself for its subfolders, sharing the cache, map, counts and
// visited set. Each folder reached gets an entry in `folder_presets`, empty if need be, because
// the rebuild checks the selected folder against that map.
FolderNode scan_preset_dir(const fs::path& folder, CacheIndex& cache, FolderPresets& folder_presets,
                           ScanCounts& counts, VisitedFolders& visited) {
  FolderNode node;
  node.path = folder;
  // A path such as "/" or one ending in a separator has no last component, so the whole path
  // serves as the name.
  node.name = folder.has_filename() ? path_text(folder.filename()) : path_text(folder);
  if (node.name.empty()) node.name = path_text(folder);
  std::error_code error;
  // Resolving links lets a folder reached by two routes be recognised as one; the second visit
  // gets an empty node, which also stops endless recursion. If it can't be resolved, the path as
  // given stands in.
  fs::path canonical = fs::canonical(folder, error);
  if (error) canonical = folder;
  if (!visited.insert(canonical).second) {
    folder_presets[folder] = {};
    return node;
  }
  ++counts.folders;
  fs::directory_iterator it(folder, error);
  if (error) {
    folder_presets[folder] = {};
    return node;
  }
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end; it.increment(error)) {
    // A read error midway ends the listing, and the names gathered so far are kept.
    if (error) break;
    entries.push_back(it->path());
  }
  // Directory order is unspecified; sorting here gives the subfolders, added in this order below,
  // a steady place in the tree.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  std::vector<PresetEntry> presets;
  for (const fs::path& entry : entries) {
    struct stat st {};
    // lstat looks at a link itself, not its target, so links to folders or presets match neither
    // case below and are skipped. An entry that has vanished since the listing is skipped too.
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      node.children.push_back(scan_preset_dir(entry, cache, folder_presets, counts, visited));
      continue;
    }
    if (!S_ISREG(st.st_mode) || !is_preset_file_name(entry.filename())) continue;
    ++counts.preset_files;
    const std::uint64_t size = std::uint64_t(st.st_size);
    const std::uint64_t ms = modified_unix_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    const std::string key = preset_file_path(entry);
    PresetSummary summary;
    const auto cached = cache.entries.find(key);
    // A file that failed is read again: the failure may have passed (a permission mended, a
    // copy finished), and an older cache may hold the reader's words instead of ours.
    if (cached != cache.entries.end() && cached->second.file_size == size &&
        cached->second.modified_unix_ms == ms && !cached->second.summary.load_error) {
      summary = cached->second.summary;
    } else {
      auto bytes = core::read_regular_file(entry, kMaxPresetFileBytes, false);
      summary = bytes ? load_preset_summary(*bytes) : summary_from_read_error(entry, bytes.error());
      // Stores failures as well, though the check above keeps them from being reused. The scan
      // adds or replaces entries and removes none, so summaries from folders outside the current
      // scan stay available.
      cache.entries[key] = CacheEntry{size, ms, summary};
    }
    PresetEntry p;
    p.summary = std::move(summary);
    p.path = entry;
    p.file_name = path_text(entry.filename());
    p.file_stem = path_text(entry.stem());
    p.file_size = size;
    presets.push_back(std::move(p));
  }
  std::stable_sort(presets.begin(), presets.end(), [](const PresetEntry& a, const PresetEntry& b) {
    return a.file_name < b.file_name;
  });
  // Counts the whole subtree: 3 presets here and children with 2 and 4 give 9. It has to be taken
  // before the list is moved into the map.
  node.preset_count = presets.size();
  for (const FolderNode& child : node.children) node.preset_count += child.preset_count;
  folder_presets[folder] = std::move(presets);
  return node;
}

// All or nothing: one bad entry discards the whole index.
std::optional<CacheIndex> read_cache_index(std::span<const std::uint8_t> bytes) {
  // The last argument turns off exceptions, so broken JSON comes back as a discarded value.
  const Json root = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  try {
    CacheIndex index;
    // Only version 1 is understood; the number cache_index_text writes must agree with it.
    if (unsigned_value(required(root, 0, "version"), std::numeric_limits<std::uint32_t>::max()) !=
        1) {
      return std::nullopt;
    }
    const Json& entries = required(root, 1, "entries");
    if (!entries.is_object()) return std::nullopt;
    for (const auto& [key, value] : entries.items()) {
      if (!value.is_object() && !value.is_array()) return std::nullopt;
      CacheEntry e;
      e.file_size = unsigned_value(required(value, 0, "file_size"),
                                   std::numeric_limits<std::uint64_t>::max());
      e.modified_unix_ms = unsigned_value(required(value, 1, "modified_unix_ms"),
                                          std::numeric_limits<std::uint64_t>::max());
      e.summary = decode_summary(required(value, 2, "summary"));
      index.entries[key] = std::move(e);
    }
    return index;
  } catch (const Unusable&) {
    return std::nullopt;
  } catch (const Json::exception&) {
    // Catches the JSON library's own errors, such as a type mismatch.
    return std::nullopt;
  }
}

std::string cache_index_text(const CacheIndex& cache) {
  OrderedJson entries = OrderedJson::object();
  for (const auto& [key, e] : cache.entries) {
    OrderedJson entry = OrderedJson::object();
    entry["file_size"] = e.file_size;
    entry["modified_unix_ms"] = e.modified_unix_ms;
    entry["summary"] = summary_json(e.summary);
    entries[key] = std::move(entry);
  }
  OrderedJson root = OrderedJson::object();
  root["version"] = cache.version;
  root["entries"] = std::move(entries);
  // Indents by two and keeps UTF-8 as it is. Invalid bytes, which a file name on Linux may hold,
  // are written as the replacement character; the default handling would throw.
  return root.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

std::optional<fs::path> browser_cache_path(const core::EnvLookup& env) {
  // A variable set to nothing counts as unset, so the next place is tried.
  const auto set = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  // The first place available wins: the program's data folder, the user's cache folder, .cache in
  // the home folder, then the runtime folder. With none, the rebuild skips writing the index.
  if (const auto data = core::app_data_dir(env)) return *data / "cache" / kCacheFileName;
  if (const auto cache = set("XDG_CACHE_HOME")) {
    return fs::path(*cache) / core::app_data_dir_name / kCacheFileName;
  }
  if (const auto home = set("HOME")) {
    return fs::path(*home) / ".cache" / core::app_data_dir_name / kCacheFileName;
  }
  if (const auto runtime = set("XDG_RUNTIME_DIR")) {
    return fs::path(*runtime) / core::app_data_dir_name / kCacheFileName;
  }
  return std::nullopt;
}

// A missing, unreadable or rejected file gives an empty index, and the next scan reads each preset
// afresh.
CacheIndex load_cache_index(const fs::path& path) {
  auto bytes = core::read_regular_file(path, kMaxCacheFileBytes, true);
  if (!bytes) return {};
  return read_cache_index(*bytes).value_or(CacheIndex{});
}

// Makes its best effort and reports nothing, since losing the index costs only rereading. The
// folder is created first, as it may not exist yet.
void write_cache_index(const fs::path& path, const CacheIndex& cache) {
  if (!path.has_parent_path()) return;
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  if (error) return;
  const std::string text = cache_index_text(cache);
  (void)core::write_file_atomically(
      path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace zelvik::gui
