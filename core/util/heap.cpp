#include "core/util/heap.hpp"

#include <cstdio>
#include <cstdlib>  // defines __GLIBC__ with the GNU C library
#include <fstream>
#include <iterator>

#if defined(__GLIBC__)
#include <gnu/libc-version.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <unistd.h>
#endif

namespace zelvik::core {

bool keep_freed_memory_for_reuse() {
#if defined(__GLIBC__)
  // 32 MiB is the largest mapping threshold the C library accepts on 64-bit systems. Setting
  // either value also stops it from raising the mapping threshold on its own.
  constexpr int kMapAbove = 32 << 20;
  constexpr int kTrimAbove = 256 << 20;
  const bool mapped = mallopt(M_MMAP_THRESHOLD, kMapAbove) == 1;
  const bool trimmed = mallopt(M_TRIM_THRESHOLD, kTrimAbove) == 1;
  return mapped && trimmed;
#else
  return false;
#endif
}

std::optional<std::string> tunables_with_heap_huge_pages(std::optional<std::string_view> current) {
  // "1": the heap asks for transparent huge pages (madvise); "0" or a page size are the user's.
  const std::string setting = std::string(heap_huge_pages_tunable) + "=1";
  if (!current || current->empty()) return setting;
  std::string_view rest = *current;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view item = rest.substr(0, colon);
    const std::string_view name = item.substr(0, item.find('='));
    if (name == heap_huge_pages_tunable) return std::nullopt;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // First: the C library of Debian 12 keeps only the first setting in the environment that the
  // program (and whatever it starts) sees.
  return setting + ":" + std::string(*current);
}

bool heap_huge_pages_available() {
#if defined(__GLIBC__)
  // The setting came with 2.35; a privileged start ignores the variable.
  int major = 0, minor = 0;
  if (std::sscanf(gnu_get_libc_version(), "%d.%d", &major, &minor) != 2) return false;
  if (major < 2 || (major == 2 && minor < 35)) return false;
  if (getauxval(AT_SECURE) != 0) return false;
  // "always [madvise] never": the brackets mark the mode in force.
  std::ifstream mode("/sys/kernel/mm/transparent_hugepage/enabled");
  const std::string text((std::istreambuf_iterator<char>(mode)), std::istreambuf_iterator<char>());
  return text.find("[always]") != std::string::npos || text.find("[madvise]") != std::string::npos;
#else
  return false;
#endif
}

void restart_with_heap_huge_pages(char** argv, const EnvLookup& env) {
#if defined(__GLIBC__)
  if (argv == nullptr || argv[0] == nullptr) return;
  const auto current = env(tunables_variable);
  const auto wanted = tunables_with_heap_huge_pages(
      current ? std::optional<std::string_view>(*current) : std::nullopt);
  if (!wanted || !heap_huge_pages_available()) return;
  if (::setenv(tunables_variable, wanted->c_str(), 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  // Not started again (no /proc, say): the program goes on without the setting, and the
  // variable is put back as it was so that nothing it starts sees a change.
  if (current) {
    ::setenv(tunables_variable, current->c_str(), 1);
  } else {
    ::unsetenv(tunables_variable);
  }
#else
  (void)argv;
  (void)env;
#endif
}

}  // namespace zelvik::core
