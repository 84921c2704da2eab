#pragma once
// The plug-in's log: one process-wide logger with a target filter, writing records to
// "zelvik-ofx-host.log" in the shared log directory, or to standard error when no file can be used.

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvik::ofx_plugin {

enum class LogLevel { Off = 0, Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kHostLogFileName = "zelvik-ofx-host.log";
inline constexpr std::string_view kDefaultLogFilter =
    "warn,zelvik_core=info,zelvik_ofx=info,zelvik_worker=info,zelvik_gui=info";
// The logging facility's filter variable; replaces the default filter when set.
inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

// A filter such as "warn,zelvik_ofx=info": a bare level is the default, "target=level" applies
// to every target that starts with that text, the longest match winning.
struct LogFilter {
  LogLevel default_level = LogLevel::Error;
  std::vector<std::pair<std::string, LogLevel>> directives;
  LogLevel level_for(std::string_view target) const;
};
LogFilter parse_log_filter(std::string_view text);

// The per-user data directory: ZELVIK_APP_DIR, else XDG_DATA_HOME/ZelvikStudio, else
// HOME/.local/share/ZelvikStudio; none without any of them.
std::optional<std::filesystem::path> app_data_dir();
std::optional<std::filesystem::path> app_logs_dir();

// Sets up the log file and installs the logger unless one is installed already; never fails.
void init_plugin_logging(std::string_view file_name);
void init_plugin_logging_default();

bool log_enabled(LogLevel level, std::string_view target);
// Writes one record when the filter lets it through; never throws.
void log_record(LogLevel level, std::string_view target, std::string_view message) noexcept;

template <class... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) noexcept {
  if (!log_enabled(level, target)) return;
  try {
    log_record(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // A record that cannot be formatted is dropped, like any other write error.
  }
}

// The line written for a record, without the trailing newline.
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            long long unix_seconds);

}  // namespace zelvik::ofx_plugin
