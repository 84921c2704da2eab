/*
 * Looks a variable up with std::getenv on each call, copying the name to null-terminate it and the
 * value to own it.
 */
#include "core/util/environment.hpp"

#include <cstdlib>

namespace zelvik::core {

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) return std::string(value);
    return std::nullopt;
  };
}

}  // namespace zelvik::core
