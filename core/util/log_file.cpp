#include "core/util/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "core/util/app_data_dir.hpp"

namespace zelvik::core {
namespace {

// Appends records to a descriptor through a buffer of log_buffer_size bytes. Write errors are
// dropped: a log that cannot be written must not stop the program.
class BufferedFdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit BufferedFdSink(int fd) : fd_(fd) { buffer_.reserve(log_buffer_size); }
  ~BufferedFdSink() override {
    drain();
    ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (buffer_.size() + formatted.size() > log_buffer_size) drain();
    if (formatted.size() >= log_buffer_size) {
      write_all(formatted.data(), formatted.size());
    } else {
      buffer_.insert(buffer_.end(), formatted.begin(), formatted.end());
    }
  }
  void flush_() override { drain(); }

 private:
  void drain() {
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void write_all(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  int fd_;
  std::vector<char> buffer_;
};

enum class LogStyle { Auto, Always, Never };

LogStyle log_style(const EnvLookup& env) {
  const auto value = env(log_style_variable);
  if (value == "always") return LogStyle::Always;
  if (value == "never") return LogStyle::Never;
  return LogStyle::Auto;
}

TargetFilter log_filter(const EnvLookup& env) {
  if (auto text = env(log_filter_variable)) return TargetFilter::parse(*text);
  return TargetFilter::parse(default_log_filter);
}

// Creates the directory and its missing parents, private to the user.
bool make_private_directories(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return false;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Off: break;
  }
  return "OFF";
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "\x1b[31m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Debug: return "\x1b[34m";
    default: return "\x1b[36m";
  }
}

spdlog::level::level_enum spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Off: break;
  }
  return spdlog::level::off;
}

std::shared_ptr<spdlog::logger> make_spdlog(std::shared_ptr<spdlog::sinks::sink> sink,
                                            LogLevel max_level) {
  // The time stamp comes from spdlog; level, target and message are put together by us, since
  // spdlog knows neither module-path targets nor these level names.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "[%Y-%m-%dT%H:%M:%SZ %v", spdlog::pattern_time_type::utc));
  auto logger = std::make_shared<spdlog::logger>("zelvik", std::move(sink));
  logger->set_level(spdlog_level(max_level));
  logger->flush_on(spdlog::level::trace);  // every record reaches the file at once
  return logger;
}

}  // namespace

struct Logger::State {
  TargetFilter filter;
  std::shared_ptr<spdlog::logger> logger;
  std::optional<std::filesystem::path> file;
  bool colour = false;
};

std::optional<std::filesystem::path> log_directory(const EnvLookup& env) {
  if (auto dir = env("ZELVIK_LOG_DIR"); dir && !dir->empty()) return std::filesystem::path(*dir);
  if (auto data = app_data_dir(env)) return *data / "logs";
  return std::nullopt;
}

bool per_process_log_requested(const EnvLookup& env) {
  return env("ZELVIK_LOG_PER_PROCESS") == "1";
}

std::optional<std::string> log_file_name(std::string_view base_name, bool per_process,
                                         std::chrono::system_clock::time_point now, pid_t pid) {
  if (!per_process) return std::string(base_name);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return std::nullopt;
  if (utc.tm_year + 1900 < 0 || utc.tm_year + 1900 > 9999) return std::nullopt;
  char stamp[32];
  if (std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc) != 16) return std::nullopt;
  const auto dot = base_name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? base_name : base_name.substr(0, dot);
  std::string name = fmt::format("{}-{}-{}", stem, stamp, pid);
  if (dot != std::string_view::npos) name += base_name.substr(dot);
  return name;
}

Logger::Logger(std::unique_ptr<State> state) : state_(std::move(state)) {}
Logger::Logger(Logger&&) noexcept = default;
Logger& Logger::operator=(Logger&&) noexcept = default;
Logger::~Logger() = default;

Logger Logger::to_stderr(const EnvLookup& env) {
  auto state = std::make_unique<State>();
  state->filter = log_filter(env);
  const LogStyle style = log_style(env);
  state->colour = style == LogStyle::Always || (style == LogStyle::Auto && ::isatty(2) == 1);
  state->logger = make_spdlog(std::make_shared<spdlog::sinks::stderr_sink_mt>(),
                              state->filter.max_level());
  return Logger(std::move(state));
}

Logger Logger::open(std::string_view base_name, const EnvLookup& env, LogFileNaming naming) {
  try {
    const bool per_process =
        naming == LogFileNaming::FromEnvironment && per_process_log_requested(env);
    const auto dir = log_directory(env);
    if (!dir || !make_private_directories(*dir)) return to_stderr(env);
    const auto name =
        log_file_name(base_name, per_process, std::chrono::system_clock::now(), ::getpid());
    if (!name) return to_stderr(env);
    const auto path = *dir / *name;
    // Never truncated, never through a symbolic link, private to the user.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0) return to_stderr(env);
    auto state = std::make_unique<State>();
    state->filter = log_filter(env);
    state->colour = log_style(env) == LogStyle::Always;
    state->file = path;
    state->logger =
        make_spdlog(std::make_shared<BufferedFdSink>(fd), state->filter.max_level());
    return Logger(std::move(state));
  } catch (...) {
    return to_stderr(env);
  }
}

const std::optional<std::filesystem::path>& Logger::file() const noexcept {
  return state_->file;
}

bool Logger::enabled(std::string_view target, LogLevel level) const {
  return state_->filter.enabled(target, level);
}

std::string format_log_record(LogLevel level, std::string_view target, std::string_view message,
                              bool colour) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line;
  line.reserve(message.size() + target.size() + 16);
  if (colour) line += level_colour(level);
  line += fmt::format("{:<5}", level_name(level));
  if (colour) line += "\x1b[0m";
  line += ' ';
  line += target;
  line += "] ";
  for (const char c : message) {
    line += c;
    if (c == '\n') line += "    ";
  }
  return line;
}

void Logger::write(std::string_view target, LogLevel level, std::string_view message) {
  if (!enabled(target, level)) return;
  try {
    const std::string line = format_log_record(level, target, message, state_->colour);
    state_->logger->log(spdlog::source_loc{}, spdlog_level(level), spdlog::string_view_t(line));
  } catch (...) {
  }
}

void Logger::flush() {
  try {
    state_->logger->flush();
  } catch (...) {
  }
}

}  // namespace zelvik::core
