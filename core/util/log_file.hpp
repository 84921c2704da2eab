#pragma once
// Where a program's log file goes and how the process-wide logger is installed.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/environment.hpp"
#include "core/util/log.hpp"

namespace zelvik::core {

inline constexpr std::size_t log_buffer_size = 8192;

// ZELVIK_LOG_DIR when set and not empty, else the data directory's "logs", else none.
std::optional<std::filesystem::path> log_directory(const EnvLookup& env);

// ZELVIK_LOG_PER_PROCESS is exactly "1".
bool per_process_log_requested(const EnvLookup& env);

// `base_name` itself, or for one file per process "<stem>-<UTC time>-<pid>.<extension>", for
// example zelvik-worker-20261214T030813Z-4711.log. None when the time cannot be written.
std::optional<std::string> log_file_name(std::string_view base_name, bool per_process,
                                         std::chrono::system_clock::time_point now, pid_t pid);

// A logger of its own, for one program: a file in the log directory when everything works,
// the standard error stream otherwise. Setting it up never fails.
class Logger {
 public:
  Logger(Logger&&) noexcept;
  Logger& operator=(Logger&&) noexcept;
  ~Logger();

  static Logger open(std::string_view base_name, const EnvLookup& env);
  static Logger to_stderr(const EnvLookup& env);

  // The file records go to; none when they go to the standard error stream.
  const std::optional<std::filesystem::path>& file() const noexcept;
  bool enabled(std::string_view target, LogLevel level) const;
  void write(std::string_view target, LogLevel level, std::string_view message);
  void flush();

 private:
  struct State;
  explicit Logger(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Installs the process-wide logger for the program whose log file is `base_name`, reading this
// process's environment. Call once, before any other thread starts.
void init_logging(std::string_view base_name);
void install_logger(Logger logger);

}  // namespace zelvik::core
