/*
 * Keeps one process-wide map from object address to handle kind, guarded by a mutex so that any
 * thread may use it. Registering an address again replaces its kind, and a lookup succeeds only
 * when both address and kind match.
 */
#include "tools/ofx-host/src/handles.h"

#include <mutex>
#include <unordered_map>

namespace zelvik::ofx_host {
namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<const void*, HandleKind>& registry() {
  static std::unordered_map<const void*, HandleKind> r;
  return r;
}

}  // namespace

void register_handle(const void* object, HandleKind kind) {
  std::lock_guard lock(registry_mutex());
  registry()[object] = kind;
}

void unregister_handle(const void* object) {
  std::lock_guard lock(registry_mutex());
  registry().erase(object);
}

bool is_live_handle(const void* object, HandleKind kind) {
  std::lock_guard lock(registry_mutex());
  auto it = registry().find(object);
  return it != registry().end() && it->second == kind;
}

}  // namespace zelvik::ofx_host
