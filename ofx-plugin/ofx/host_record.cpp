// What the plug-in keeps of the host between actions, kept apart from the exported entry points
// because the overlay's main entry reads it too. The host record stays valid until the host
// unloads the plug-in; a descriptor only within the action that passed it, so what the plug-in
// needs of the descriptor is copied out during that action.
#include "ofx-plugin/ofx/entry.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace zelvik::ofx {

namespace {
std::atomic<const OfxHost*> g_host{nullptr};

std::mutex g_bundle_mutex;
std::optional<Result<std::string>> g_bundle_path;  // guarded by g_bundle_mutex
}  // namespace

const OfxHost* stored_host() noexcept {
  return g_host.load(std::memory_order_acquire);
}

void plugin_set_host(OfxHost* host) noexcept {
  if (host == nullptr) return;
  const OfxHost* expected = nullptr;
  g_host.compare_exchange_strong(expected, host, std::memory_order_acq_rel);
}

void store_bundle_path(Result<std::string> path) {
  std::lock_guard lock(g_bundle_mutex);
  // A failed read never hides a path read before.
  if (!path && g_bundle_path && *g_bundle_path) return;
  g_bundle_path = std::move(path);
}

Result<std::string> described_bundle_path() {
  std::lock_guard lock(g_bundle_mutex);
  if (!g_bundle_path) return ofx_text_error("descriptor not set");
  return *g_bundle_path;
}

void plugin_forget_host() noexcept {
  g_host.store(nullptr, std::memory_order_release);
  std::lock_guard lock(g_bundle_mutex);
  g_bundle_path.reset();
}

}  // namespace zelvik::ofx
