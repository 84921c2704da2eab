/*
 * Looks up named loggers in spdlog's registry, creating stderr ones on demand.
 */
#include "core/sim/log.hpp"

#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace zelvik::core {

spdlog::logger& log_target(std::string_view name) {
  static std::mutex mutex;
  // Spans lookup and creation, since spdlog throws if two threads register one name.
  std::lock_guard lock(mutex);
  std::string key(name);
  if (auto existing = spdlog::get(key)) return *existing;
  auto created = spdlog::stderr_color_mt(key);
  // Stays valid because the registry also owns the logger.
  return *created;
}

}  // namespace zelvik::core
