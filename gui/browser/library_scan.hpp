#pragma once
// The preset library on disk: the recursive scan of a top-level folder into a folder tree and
// per-folder preset lists, the summary of one preset file, and the summary cache
// `browser-index.json` that spares the scan from opening unchanged files again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/model/preset.hpp"
#include "core/util/environment.hpp"

namespace zelvik::gui {

struct PresetSummary {
  std::optional<std::string> label;
  std::optional<std::string> author_name;
  std::optional<std::string> description;
  std::optional<std::uint64_t> element_count;
  std::optional<std::uint64_t> lens_ghost_count;
  std::optional<std::uint64_t> body_ghost_count;
  std::optional<core::OffsetDateTime> last_edited_utc;
  std::optional<std::string> load_error;  // when set, every other field is empty
  bool operator==(const PresetSummary&) const = default;
};

struct CacheEntry {
  std::uint64_t file_size = 0;
  std::uint64_t modified_unix_ms = 0;
  PresetSummary summary;
  bool operator==(const CacheEntry&) const = default;
};

struct CacheIndex {
  std::uint32_t version = 1;
  std::map<std::string, CacheEntry> entries;  // keyed by `preset_file_path`
  bool operator==(const CacheIndex&) const = default;
};

struct PresetEntry {
  PresetSummary summary;
  std::filesystem::path path;  // folder joined with the file name, as scanned
  std::string file_name;
  std::string file_stem;
  std::uint64_t file_size = 0;
};

struct FolderNode {
  std::filesystem::path path;
  std::string name;
  std::vector<FolderNode> children;  // in visiting order (ascending file name)
  std::uint64_t preset_count = 0;    // here and in every folder below
};

// Orders paths by their components, so "a/b", "a/b/" and "a//b" are one folder.
struct PathComponentsLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

using FolderPresets = std::map<std::filesystem::path, std::vector<PresetEntry>, PathComponentsLess>;
using VisitedFolders = std::set<std::filesystem::path, PathComponentsLess>;

struct ScanCounts {
  std::uint64_t folders = 0;
  std::uint64_t preset_files = 0;
};

// Preset files larger than this are listed with an error instead of being read.
inline constexpr std::uint64_t kMaxPresetFileBytes = 64u << 20;
// A cache file larger than this is not ours to read.
inline constexpr std::uint64_t kMaxCacheFileBytes = 64u << 20;

// The presets shipped with the plug-in: Contents/Resources/presets beside the program's own
// folder in the bundle; in a development tree the source folder's data.
std::filesystem::path shipped_presets_dir();

// A preset file's name: "<something>.zelvik".
bool is_preset_file_name(const std::filesystem::path& name);

// Scans `folder` and everything below it (see the file comment); links are never followed.
FolderNode scan_preset_dir(const std::filesystem::path& folder, CacheIndex& cache,
                           FolderPresets& folder_presets, ScanCounts& counts,
                           VisitedFolders& visited);

// What the browser shows of a preset file: the container header alone, or the whole preset for
// files without the container magic.
PresetSummary load_preset_summary(std::span<const std::uint8_t> bytes);
PresetSummary summary_from_read_error(const std::filesystem::path& path,
                                      const std::error_code& error);

// What the artist is told about a preset file that cannot be used, in their words rather than
// the reader's: the reader's own text names cipher and parser failures nobody can act on.
inline constexpr std::string_view kPresetFileEmpty = "This file is empty";
inline constexpr std::string_view kPresetFileDamaged = "This file is damaged or not a preset";
// For bytes the preset reader refused.
std::string preset_bytes_problem(std::span<const std::uint8_t> bytes);
// For a file that could not be read at `path`.
std::string preset_read_problem(const std::filesystem::path& path, const std::error_code& error);

// The cache key of a path: its text with invalid UTF-8 replaced and backslashes as slashes.
std::string preset_file_path(const std::filesystem::path& path);

// Milliseconds since the epoch of a modification time; 0 for invalid or earlier times.
std::uint64_t modified_unix_ms(std::int64_t seconds, std::int64_t nanoseconds);

// The cache a file's bytes hold, or nothing when any of it cannot be used.
std::optional<CacheIndex> read_cache_index(std::span<const std::uint8_t> bytes);
// The cache's text as written: two-space indents, one member per line.
std::string cache_index_text(const CacheIndex& cache);

// Where the cache lives: the data directory's `cache` folder, else the user's cache folder
// (XDG_CACHE_HOME, else HOME/.cache), else the user's runtime folder, each with our own folder
// name; none when the user has none of them. Never a shared temporary folder.
std::optional<std::filesystem::path> browser_cache_path(const core::EnvLookup& env);

// The cache stored at `path`, or an empty one when the file is missing, is a link, is not a
// regular file of this user, is larger than the cap or cannot be used.
CacheIndex load_cache_index(const std::filesystem::path& path);
// Replaces the file through a temporary file beside it; failures are passed over.
void write_cache_index(const std::filesystem::path& path, const CacheIndex& cache);

}  // namespace zelvik::gui
