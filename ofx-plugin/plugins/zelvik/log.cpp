#include "ofx-plugin/plugins/zelvik/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelvik::ofx_plugin {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<LogLevel> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "off") return LogLevel::Off;
  if (lower == "error") return LogLevel::Error;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "info") return LogLevel::Info;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "trace") return LogLevel::Trace;
  return std::nullopt;
}

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Off:
      break;
  }
  return "OFF";
}

// Writes whole records to a stream through an 8192-byte buffer, flushed after every record so
// the file is current when the host process ends abruptly.
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StreamSink(std::FILE* stream, bool owned) : stream_(stream), owned_(owned) {
    if (owned_) std::setvbuf(stream_, nullptr, _IOFBF, 8192);
  }
  ~StreamSink() override {
    if (owned_) std::fclose(stream_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::fwrite(msg.payload.data(), 1, msg.payload.size(), stream_);
    std::fputc('\n', stream_);
    std::fflush(stream_);
  }
  void flush_() override { std::fflush(stream_); }

 private:
  std::FILE* stream_;
  bool owned_;
};

struct InstalledLogger {
  std::shared_ptr<spdlog::logger> logger;
  LogFilter filter;
};

// Installed once and kept until the process ends: later records may come from any thread.
std::atomic<InstalledLogger*> g_logger{nullptr};

// Creates the directory and its missing parents, private to the user.
bool make_log_directory(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::FILE* open_log_file(std::string_view file_name) {
  std::optional<std::filesystem::path> dir;
  if (auto value = env_value("ZELVIK_LOG_DIR"); value && !value->empty()) {
    dir = std::filesystem::path(*value);
  } else {
    dir = app_logs_dir();
  }
  if (!dir || !make_log_directory(*dir)) return nullptr;
  const auto path = *dir / std::filesystem::path(std::string(file_name));
  // Never truncated: every host run of a user appends to the same file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* stream = ::fdopen(fd, "a");
  if (stream == nullptr) ::close(fd);
  return stream;
}

}  // namespace

LogLevel LogFilter::level_for(std::string_view target) const {
  LogLevel level = default_level;
  std::size_t best = 0;
  bool matched = false;
  for (const auto& [prefix, directive_level] : directives) {
    if (target.starts_with(prefix) && (!matched || prefix.size() >= best)) {
      level = directive_level;
      best = prefix.size();
      matched = true;
    }
  }
  return level;
}

LogFilter parse_log_filter(std::string_view text) {
  LogFilter filter;
  bool any = false;
  bool bare_level = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(item)) {
        filter.default_level = *level;
        bare_level = true;
      } else {
        // A bare target name enables everything of that target.
        filter.directives.emplace_back(std::string(item), LogLevel::Trace);
      }
      any = true;
      continue;
    }
    if (auto level = parse_level(item.substr(eq + 1))) {
      filter.directives.emplace_back(std::string(item.substr(0, eq)), *level);
      any = true;
    }
  }
  // Naming only some targets silences the others.
  if (any && !bare_level) filter.default_level = LogLevel::Off;
  return filter;
}

std::optional<std::filesystem::path> app_data_dir() {
  if (auto dir = env_value("ZELVIK_APP_DIR"); dir && !dir->empty())
    return std::filesystem::path(*dir);
  if (auto base = env_value("XDG_DATA_HOME"); base && !base->empty()) {
    return std::filesystem::path(*base) / "ZelvikStudio";
  }
  if (auto home = env_value("HOME")) {
    return std::filesystem::path(*home) / ".local" / "share" / "ZelvikStudio";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> app_logs_dir() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "logs";
}

void init_plugin_logging(std::string_view file_name) {
  try {
    static std::mutex install_mutex;
    std::FILE* file = open_log_file(file_name);
    std::lock_guard lock(install_mutex);
    if (g_logger.load(std::memory_order_acquire) != nullptr) {
      // A logger is installed already; the new one is dropped and its file closed.
      if (file != nullptr) std::fclose(file);
      return;
    }
    std::shared_ptr<spdlog::sinks::sink> sink;
    if (file != nullptr) {
      sink = std::make_shared<StreamSink>(file, true);
    } else {
      sink = std::make_shared<StreamSink>(stderr, false);
    }
    auto logger = std::make_shared<spdlog::logger>("zelvik_ofx", std::move(sink));
    logger->set_level(spdlog::level::trace);
    logger->set_pattern("%v");
    auto filter_text = env_value(kLogFilterVariable);
    auto* installed = new InstalledLogger{
        std::move(logger), parse_log_filter(filter_text ? *filter_text : kDefaultLogFilter)};
    g_logger.store(installed, std::memory_order_release);
  } catch (...) {
    // Logging is never a reason to fail the load.
  }
}

void init_plugin_logging_default() {
  init_plugin_logging(kHostLogFileName);
}

bool log_enabled(LogLevel level, std::string_view target) {
  const InstalledLogger* installed = g_logger.load(std::memory_order_acquire);
  if (installed == nullptr || level == LogLevel::Off) return false;
  return static_cast<int>(level) <= static_cast<int>(installed->filter.level_for(target));
}

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            long long unix_seconds) {
  std::time_t seconds = static_cast<std::time_t>(unix_seconds);
  std::tm utc{};
  char stamp[32] = "1970-01-01T00:00:00Z";
  if (::gmtime_r(&seconds, &utc) != nullptr)
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Every record ends with one newline of its own; a message's final line break adds no empty line.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string body;
  body.reserve(message.size());
  for (char c : message) {
    body.push_back(c);
    if (c == '\n') body += "    ";
  }
  return fmt::format("[{} {:<5} {}] {}", stamp, level_name(level), target, body);
}

void log_record(LogLevel level, std::string_view target, std::string_view message) noexcept {
  try {
    const InstalledLogger* installed = g_logger.load(std::memory_order_acquire);
    if (installed == nullptr || !log_enabled(level, target)) return;
    const auto now = std::chrono::system_clock::now();
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::string line = format_log_line(level, target, message, seconds);
    installed->logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    // Write errors of records are dropped.
  }
}

}  // namespace zelvik::ofx_plugin
