#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/util/environment.hpp"

namespace zelvik::core::testing {

// A fixed environment: only the listed variables are set.
inline EnvLookup fake_environment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(std::string(name)); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

}  // namespace zelvik::core::testing
