#pragma once
// The low median of a list by selection, without a full sort.

#include <span>

namespace zelvik::core {

// The value that would stand at 0-based position max(n/2 - 1, 0) after an ascending sort,
// reordering the list in place. A NaN compares equal to everything (each such comparison logs
// an error), so the selection always ends. The list must not be empty.
float median_select(std::span<float> values);

}  // namespace zelvik::core
