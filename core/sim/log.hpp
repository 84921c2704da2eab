#pragma once
// Named log targets of the engine library, as spdlog loggers.

#include <string_view>

namespace spdlog {
class logger;
}

namespace zelvik::core {

// The logger for a target such as "zelvik_core::util"; created on first use, shared afterwards.
spdlog::logger& log_target(std::string_view name);

}  // namespace zelvik::core
