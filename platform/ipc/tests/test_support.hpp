#pragma once

#include <dirent.h>
#include <cstddef>

namespace zelvik::ipc::testing {

// Descriptors this process holds open, to prove that nothing leaked.
inline std::size_t open_descriptor_count() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

}  // namespace zelvik::ipc::testing
