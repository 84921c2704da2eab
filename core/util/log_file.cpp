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
#include <expected>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/util/app_data_dir.hpp"

namespace zelvik::core {
namespace {

// Where the one warning about an unusable log file goes.
constexpr std::string_view log_setup_target = "zelvik_core::util::log";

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

// A descriptor that is closed when it goes out of scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

std::string error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// What an existing object at a log path is, for the warning; `st` came from lstat.
std::string kind_of(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISREG(st.st_mode)) return "a regular file";
  return "not a regular file";
}

// Opens the log folder, creating it and its missing parents private to the user. The folder
// itself is opened without following a link and must belong to the user and be writable by
// nobody else, since whoever can write it can swap the log file for something of theirs.
// Parents may be links (a home folder often is one). The file is then opened relative to the
// descriptor, so the folder checked is the folder written.
std::expected<UniqueFd, std::string> open_log_folder(const std::filesystem::path& dir) {
  std::vector<std::string> parts;
  for (const auto& part : dir.relative_path()) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  UniqueFd at(::open(dir.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) {
    return std::unexpected("cannot open " + dir.root_path().string() + ": " + error_text(errno));
  }
  std::filesystem::path prefix = dir.root_path();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    prefix /= parts[i];
    if (::mkdirat(at.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected("cannot create the folder " + prefix.string() + ": " +
                             error_text(errno));
    }
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last ? O_NOFOLLOW : 0);
    UniqueFd next(::openat(at.get(), parts[i].c_str(), flags));
    if (next.get() < 0) {
      const int error = errno;
      struct stat st {};
      if ((error == ENOTDIR || error == ELOOP) &&
          ::fstatat(at.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return std::unexpected(prefix.string() + " is " + kind_of(st) + ", not a folder");
      }
      return std::unexpected("cannot open the folder " + prefix.string() + ": " +
                             error_text(error));
    }
    at = std::move(next);
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) {
    return std::unexpected("cannot inspect the folder " + dir.string() + ": " + error_text(errno));
  }
  if (st.st_uid != ::geteuid()) {
    return std::unexpected(
        fmt::format("the folder {} belongs to another user (uid {})", dir.string(), st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(fmt::format("the folder {} can be written by other users (mode {:04o})",
                                       dir.string(), st.st_mode & 07777));
  }
  return at;
}

// Why an object that is (or was just opened as) the log file may not be written; none when it
// is a regular file of the user's with no other name. A FIFO would block the program or hand
// its records to a stranger; a file of another user or one with a second link would let the
// records land where someone else reads them.
std::optional<std::string> file_refusal(const std::filesystem::path& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return path.string() + " is " + kind_of(st);
  if (st.st_uid != ::geteuid()) {
    return fmt::format("{} belongs to another user (uid {})", path.string(), st.st_uid);
  }
  if (st.st_nlink != 1) {
    return fmt::format("{} has {} links", path.string(), static_cast<unsigned long>(st.st_nlink));
  }
  return std::nullopt;
}

// Opens `name` in the log folder for appending, creating it private to the user. Never blocks
// and never follows a link; anything but a regular file of the user's with one link is refused.
std::expected<UniqueFd, std::string> open_log_file(int dir_fd, const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // Looked at before it is opened, so a FIFO or a device is never opened at all.
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (auto refusal = file_refusal(path, st)) return std::unexpected(*refusal);
  } else if (errno != ENOENT) {
    return std::unexpected("cannot inspect " + path.string() + ": " + error_text(errno));
  }
  UniqueFd fd(::openat(
      dir_fd, name.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ELOOP) return std::unexpected(path.string() + " is a symbolic link");
    return std::unexpected("cannot open " + path.string() + ": " + error_text(error));
  }
  // The object opened decides: it may have been replaced since it was looked at.
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected("cannot inspect " + path.string() + ": " + error_text(errno));
  }
  if (auto refusal = file_refusal(path, st)) return std::unexpected(*refusal);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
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

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "\x1b[31m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Debug:
      return "\x1b[34m";
    default:
      return "\x1b[36m";
  }
}

spdlog::level::level_enum spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Trace:
      return spdlog::level::trace;
    case LogLevel::Off:
      break;
  }
  return spdlog::level::off;
}

std::shared_ptr<spdlog::logger> make_spdlog(std::shared_ptr<spdlog::sinks::sink> sink,
                                            LogLevel max_level) {
  // The time stamp comes from spdlog; level, target and message are put together by us, since
  // spdlog knows neither module-path targets nor these level names.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("[%Y-%m-%dT%H:%M:%SZ %v",
                                                                  spdlog::pattern_time_type::utc));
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
  const std::string_view stem =
      dot == std::string_view::npos ? base_name : base_name.substr(0, dot);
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
  state->logger =
      make_spdlog(std::make_shared<spdlog::sinks::stderr_sink_mt>(), state->filter.max_level());
  return Logger(std::move(state));
}

Logger Logger::open(std::string_view base_name, const EnvLookup& env, LogFileNaming naming) {
  std::string refusal;
  try {
    const bool per_process =
        naming == LogFileNaming::FromEnvironment && per_process_log_requested(env);
    // No log folder at all (no data directory either) is a plain setting, not a fault.
    const auto dir = log_directory(env);
    if (!dir) return to_stderr(env);
    const auto name =
        log_file_name(base_name, per_process, std::chrono::system_clock::now(), ::getpid());
    const auto path = *dir / name.value_or(std::string(base_name));
    auto folder = open_log_folder(*dir);
    if (!folder) {
      refusal = folder.error();
    } else if (!name) {
      refusal = "the current time cannot be written into the file name";
    } else {
      auto file = open_log_file(folder->get(), path);
      if (!file) {
        refusal = file.error();
      } else {
        auto state = std::make_unique<State>();
        state->filter = log_filter(env);
        state->colour = log_style(env) == LogStyle::Always;
        state->file = path;
        auto sink = std::make_shared<BufferedFdSink>(file->get());
        file->release();  // the sink closes it now
        state->logger = make_spdlog(std::move(sink), state->filter.max_level());
        return Logger(std::move(state));
      }
    }
    refusal = fmt::format("Not logging to {}: {}; records go to standard error instead",
                          path.string(), refusal);
  } catch (...) {
  }
  Logger fallback = to_stderr(env);
  if (!refusal.empty()) fallback.write(log_setup_target, LogLevel::Warn, refusal);
  return fallback;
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
