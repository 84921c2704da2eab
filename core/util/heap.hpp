#pragma once
// How this process's heap treats the memory that a frame frees, and the pages it is made of.

#include <optional>
#include <string>
#include <string_view>

#include "core/util/environment.hpp"

namespace zelvik::core {

// The software Vulkan driver allocates its vertex and bin storage per draw, tens of megabytes at a
// time. By default the C library maps blocks that large afresh and hands a heap's free top back to
// the system, so every draw pays again for the kernel to fault in and clear those pages (on two
// cores the self-test's draws took half again as long). This keeps blocks of up to 32 MiB in the
// heap and up to 256 MiB of its free top for reuse. Called first thing by the programs that render;
// true when the C library took both settings (a C library without them changes nothing).
bool keep_freed_memory_for_reuse();

// The C library's tuning variable and the setting in it that backs the heap (the arenas and the
// blocks mapped on their own) with transparent huge pages. The C library reads it only as the
// program starts.
inline constexpr const char* tunables_variable = "GLIBC_TUNABLES";
inline constexpr std::string_view heap_huge_pages_tunable = "glibc.malloc.hugetlb";

// The value of GLIBC_TUNABLES that puts the huge-page setting before `current` (colon-separated
// settings, kept as they are); none when `current` already holds that setting, whatever its value,
// so that a user's choice stands and a program started with the value does not start again.
std::optional<std::string> tunables_with_heap_huge_pages(std::optional<std::string_view> current);

// Whether starting again with the huge-page setting would change anything here: the C library
// reads it (GNU C library 2.35 or later, not a privileged start) and the kernel gives transparent
// huge pages to memory that asks for them.
bool heap_huge_pages_available();

// A first frame touches some hundreds of megabytes of fresh memory. In 4 KiB pages each page is a
// fault of its own, and on a virtual machine each fault costs tens of microseconds; in 2 MiB pages
// there are 512 times fewer (the 1280x720 self-test on two cores took a quarter less time). This
// starts the program again in place (same process, arguments, environment and open files) with
// the setting added, when it is available and `env` does not hold it yet. It returns only when it
// did not start again; the program then runs on as it is.
void restart_with_heap_huge_pages(char** argv, const EnvLookup& env = process_environment());

}  // namespace zelvik::core
