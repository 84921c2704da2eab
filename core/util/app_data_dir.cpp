/*
 * Picks the per-user data directory from environment variables, the first usable one winning; the
 * overload without arguments applies the same rules to the process's own environment.
 */
#include "core/util/app_data_dir.hpp"

namespace zelvik::core {

std::optional<std::filesystem::path> app_data_dir(const EnvLookup& env) {
  if (auto dir = env("ZELVIK_APP_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
  if (auto base = env("XDG_DATA_HOME"); base && !base->empty()) {
    return std::filesystem::path(*base) / app_data_dir_name;
  }
  // An empty HOME is accepted and gives the relative path .local/share/ZelvikStudio.
  if (auto home = env("HOME")) {
    return std::filesystem::path(*home) / ".local" / "share" / app_data_dir_name;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
  return app_data_dir(process_environment());
}

}  // namespace zelvik::core
