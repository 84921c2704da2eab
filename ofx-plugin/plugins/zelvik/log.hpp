#pragma once
// The plug-in's log: the programs' shared logging layer, writing "zelvik-ofx-host.log" in the
// log directory the worker uses, or to standard error when no file can be used.

#include "core/util/log.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace zelvik::ofx_plugin {

using core::log;
using core::LogLevel;

inline constexpr std::string_view kHostLogFileName = "zelvik-ofx-host.log";

// The data directory's "logs"; none when there is no data directory.
std::optional<std::filesystem::path> app_logs_dir();

// Sets up the log file and installs the logger unless one is installed already; never fails.
// The file always has the shared name: the host process is not ours to name files after.
void init_plugin_logging(std::string_view file_name);
void init_plugin_logging_default();

inline bool log_enabled(LogLevel level, std::string_view target) {
  return core::log_enabled(target, level);
}

}  // namespace zelvik::ofx_plugin
