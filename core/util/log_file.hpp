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

// Whether ZELVIK_LOG_PER_PROCESS may give the file a per-process name. A program that shares
// its process with others (the plug-in inside a host) always uses the shared name.
enum class LogFileNaming { FromEnvironment, SharedOnly };

// The record after its time stamp: the level left-aligned in five characters (coloured when
// asked), the target, "] " and the message. A final line break of the message is dropped and
// later lines are indented by four blanks, so every record is one block of its own.
std::string format_log_record(LogLevel level, std::string_view target, std::string_view message,
                              bool colour);

// A logger of its own, for one program: a file in the log directory when everything works,
// the standard error stream otherwise. Setting it up never fails.
//
// The log folder is created private to the user (0700, missing parents too) and used only when
// it is a folder, not a link, of the user's that nobody else can write. The file is created 0600
// and used only when it is a regular file of the user's with no second link; it is opened
// without following a link and without blocking, so a FIFO or a device planted at its path
// never holds the program up. When a log folder was given but cannot be used this way, the
// logger writes one warning that says why to the standard error stream, where its records then go.
class Logger {
 public:
  Logger(Logger&&) noexcept;
  Logger& operator=(Logger&&) noexcept;
  ~Logger();

  static Logger open(std::string_view base_name, const EnvLookup& env,
                     LogFileNaming naming = LogFileNaming::FromEnvironment);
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
// Replaces the process-wide logger; the old one keeps its file open until the process ends.
void install_logger(Logger logger);
// Installs the logger only when none is installed yet; otherwise drops it (closing its file)
// and returns false.
bool install_logger_if_absent(Logger logger);

}  // namespace zelvik::core
