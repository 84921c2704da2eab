#pragma once
// Process-wide logging with targets named like module paths ("zelvik_worker::worker"), filtered
// by target prefix, written through spdlog.
//
// The filter is a comma-separated list of directives: a bare level ("warn") sets the level of
// every target, "target=level" the level of that target and everything below it
// ("zelvik_core=info" covers "zelvik_core::engine"), and a bare target enables all of it. The
// longest matching target wins. Levels are off, error, warn, info, debug and trace.

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvik::core {

enum class LogLevel : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// The variables that replace the default filter and choose the colour style (auto, always,
// never) of every program.
inline constexpr const char* log_filter_variable = "ZELVIK_LOG";
inline constexpr const char* log_style_variable = "ZELVIK_LOG_STYLE";
inline constexpr std::string_view default_log_filter =
    "warn,zelvik_core=info,zelvik_ofx=info,zelvik_worker=info,zelvik_gui=info";

class TargetFilter {
 public:
  // Directives that do not parse are skipped.
  static TargetFilter parse(std::string_view directives);

  bool enabled(std::string_view target, LogLevel level) const;
  // The most verbose level any target may log at.
  LogLevel max_level() const;

 private:
  void set_target(std::string_view name, LogLevel level);

  LogLevel default_level_ = LogLevel::Error;
  std::vector<std::pair<std::string, LogLevel>> targets_;  // longest first
};

// Whether a record of this level and target would be written by the installed logger.
bool log_enabled(std::string_view target, LogLevel level) noexcept;
// Writes one record (the message is not formatted again); write errors are dropped.
void log_record(std::string_view target, LogLevel level, std::string_view message) noexcept;
// Pushes everything written so far to the file.
void log_flush() noexcept;

// Never throws: a record that cannot be formatted is dropped like any write error, so logging
// is safe inside entry points that a host calls.
template <class... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
         Args&&... args) noexcept {
  if (!log_enabled(target, level)) return;
  try {
    log_record(target, level, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
  }
}
template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format,
               Args&&... args) noexcept {
  log(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format,
              Args&&... args) noexcept {
  log(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format,
              Args&&... args) noexcept {
  log(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format,
               Args&&... args) noexcept {
  log(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}

}  // namespace zelvik::core
