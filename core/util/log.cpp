/*
 * Turns a directive string into level thresholds per target and passes records to one process-wide
 * logger held in an atomic pointer. Parsing leaves the targets sorted longest first, and the
 * lookup relies on that order because it stops at the first match. The logging functions load the
 * pointer once per call and do nothing while it is null. Installing stores a fully built logger
 * with release order, which pairs with the acquire load, so other threads see its contents
 * complete.
 */
#include "core/util/log.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>

#include "core/util/log_file.hpp"

namespace zelvik::core {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<LogLevel> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "off") return LogLevel::Off;
  if (lower == "error") return LogLevel::Error;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "info") return LogLevel::Info;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "trace") return LogLevel::Trace;
  return std::nullopt;
}

// The rest after the prefix must be empty or start with "::", so "zelvik_core" covers
// "zelvik_core::engine" but not "zelvik_core2".
bool target_matches(std::string_view target, std::string_view name) {
  if (!target.starts_with(name)) return false;
  return target.size() == name.size() || target.substr(name.size()).starts_with("::");
}

// The process-wide logger; none until a program installs one, so nothing is logged before.
// Records may come from any thread while a logger is installed, so an installed logger is never
// freed: a replaced one is kept until the process ends.
std::atomic<Logger*>& installed() {
  static std::atomic<Logger*> logger{nullptr};
  return logger;
}

Logger* current() noexcept {
  return installed().load(std::memory_order_acquire);
}

}  // namespace

TargetFilter TargetFilter::parse(std::string_view directives) {
  TargetFilter filter;
  while (!directives.empty()) {
    const auto comma = directives.find(',');
    const std::string_view directive = trim(directives.substr(0, comma));
    directives =
        comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (directive.empty()) continue;
    const auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // A bare word that is no level name counts as a target: "wran" leaves the default level
      // alone and enables a target called "wran" up to Trace.
      if (auto level = parse_level(directive)) {
        filter.default_level_ = *level;
      } else {
        filter.set_target(directive, LogLevel::Trace);
      }
      continue;
    }
    const std::string_view name = trim(directive.substr(0, equals));
    const auto level = parse_level(trim(directive.substr(equals + 1)));
    if (name.empty() || !level) continue;
    filter.set_target(name, *level);
  }
  // Longest first, so the most specific target decides.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

void TargetFilter::set_target(std::string_view name, LogLevel level) {
  // A target named twice takes its later level.
  for (auto& entry : targets_) {
    if (entry.first == name) {
      entry.second = level;
      return;
    }
  }
  targets_.emplace_back(std::string(name), level);
}

bool TargetFilter::enabled(std::string_view target, LogLevel level) const {
  // Off is the lowest enumerator, so without this check it would pass the comparison below against
  // every threshold.
  if (level == LogLevel::Off) return false;
  LogLevel threshold = default_level_;
  for (const auto& [name, name_level] : targets_) {
    if (target_matches(target, name)) {
      threshold = name_level;
      break;
    }
  }
  // Higher values are more verbose: with a threshold of Info (3), Warn (2) passes and Debug (4)
  // does not.
  return level <= threshold;
}

LogLevel TargetFilter::max_level() const {
  // Starts from the default because targets may all be quieter: "warn,a=error" gives Warn,
  // "warn,a=debug" gives Debug.
  LogLevel most = default_level_;
  for (const auto& entry : targets_) most = std::max(most, entry.second);
  return most;
}

bool log_enabled(std::string_view target, LogLevel level) noexcept {
  const Logger* logger = current();
  return logger != nullptr && logger->enabled(target, level);
}

void log_record(std::string_view target, LogLevel level, std::string_view message) noexcept {
  try {
    // An exception leaving this noexcept function would end the program, so it is swallowed and
    // the record is lost.
    if (Logger* logger = current()) logger->write(target, level, message);
  } catch (...) {
  }
}

void log_flush() noexcept {
  if (Logger* logger = current()) logger->flush();
}

void install_logger(Logger logger) {
  installed().store(new Logger(std::move(logger)), std::memory_order_release);
}

bool install_logger_if_absent(Logger logger) {
  auto* fresh = new Logger(std::move(logger));
  Logger* expected = nullptr;
  // Swaps only if the pointer is still null, so of several threads racing here just one succeeds.
  // A loser's logger was never published, which is why it can be deleted.
  if (installed().compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;  // closes its file at once
  return false;
}

void init_logging(std::string_view base_name) {
  install_logger(Logger::open(base_name, process_environment()));
}

}  // namespace zelvik::core
