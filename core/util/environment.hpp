#pragma once
// Reading environment variables through a lookup that tests can replace.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelvik::core {

// The raw value of a variable, or nullopt when it is not set. Values are bytes: a value that is
// not valid text still counts as set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// This process's environment.
EnvLookup process_environment();

}  // namespace zelvik::core
