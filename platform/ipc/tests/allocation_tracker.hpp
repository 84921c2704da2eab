#pragma once

#include <cstddef>

namespace zelvik::ipc::testing {

// The test program replaces the global allocator so a test can see the largest single
// allocation made while it ran.
void reset_largest_allocation();
std::size_t largest_allocation();

}  // namespace zelvik::ipc::testing
