#include "core/util/heap.hpp"

#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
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

}  // namespace zelvik::core
