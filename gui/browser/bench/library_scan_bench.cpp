// Scan time of a preset library of 500 presets in 10 folders: cold (no summary cache: every
// file is read) and warm (the cache from the cold scan: one metadata read a file).
// Targets: cold 2 s, warm 0.2 s.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/model/container.hpp"
#include "gui/browser/library_scan.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zelvik;

constexpr int kPresets = 500;
constexpr int kFolders = 10;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

gui::FolderNode scan(const fs::path& root, gui::CacheIndex& cache, gui::ScanCounts& counts) {
  gui::FolderPresets folders;
  gui::VisitedFolders visited;
  return gui::scan_preset_dir(root, cache, folders, counts, visited);
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/zelvik-scan-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const fs::path root = dir_template;

  // Presets like the editor saves them: a 24-element lens, a 160 x 124 thumbnail.
  core::Preset preset;
  preset.lens_system.elements.resize(24);
  preset.metadata.author_name = "Bench";
  preset.thumbnail = core::Thumbnail{160, 124, std::vector<std::uint8_t>(160 * 124 * 4, 128)};
  for (int i = 0; i < kPresets; ++i) {
    preset.lens_system.label = "Preset " + std::to_string(i);
    auto bytes = core::write_preset_file(preset, core::OffsetDateTime{2026, 1, 0, 0, 0});
    if (!bytes) return 1;
    const fs::path folder = root / ("folder-" + std::to_string(i % kFolders));
    fs::create_directories(folder);
    std::ofstream(folder / ("preset-" + std::to_string(i) + ".zelvik"), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
  }

  gui::CacheIndex cache;
  gui::ScanCounts cold_counts;
  auto start = std::chrono::steady_clock::now();
  const gui::FolderNode cold = scan(root, cache, cold_counts);
  const double cold_s = seconds_since(start);

  // The cache goes through its file, as between two runs of the editor.
  const fs::path cache_file = root / "browser-index.json";
  gui::write_cache_index(cache_file, cache);
  start = std::chrono::steady_clock::now();
  gui::CacheIndex warm_cache = gui::load_cache_index(cache_file);
  gui::ScanCounts warm_counts;
  const gui::FolderNode warm = scan(root, warm_cache, warm_counts);
  const double warm_s = seconds_since(start);

  std::printf("library scan, %llu presets in %llu folders\n",
              (unsigned long long)cold_counts.preset_files,
              (unsigned long long)cold_counts.folders);
  std::printf("  cold (no cache):   %.3f s (target 2 s)\n", cold_s);
  std::printf("  warm (cache file): %.3f s (target 0.2 s), cache entries %zu\n", warm_s,
              warm_cache.entries.size());
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return cold.preset_count == kPresets && warm.preset_count == kPresets ? 0 : 1;
}
