#pragma once
// The per-user data directory shared by the three programs (logs, settings, caches).

#include <filesystem>
#include <optional>

#include "core/util/environment.hpp"

namespace zelvik::core {

inline constexpr const char* app_data_dir_name = "ZelvikStudio";

// ZELVIK_APP_DIR unchanged when set and not empty; else XDG_DATA_HOME/ZelvikStudio when set and
// not empty; else HOME/.local/share/ZelvikStudio when HOME is set (even empty); else none.
// Nothing is created or checked on disk.
std::optional<std::filesystem::path> app_data_dir(const EnvLookup& env);
std::optional<std::filesystem::path> app_data_dir();

}  // namespace zelvik::core
