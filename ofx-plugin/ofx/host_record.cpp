// The host record, kept apart from the exported entry points because the overlay's main entry
// reads it too.
#include "ofx-plugin/ofx/entry.hpp"

#include <atomic>

namespace zelvik::ofx {

namespace {
std::atomic<const OfxHost*> g_host{nullptr};
}  // namespace

const OfxHost* stored_host() noexcept {
  return g_host.load(std::memory_order_acquire);
}

void plugin_set_host(OfxHost* host) noexcept {
  if (host == nullptr) return;
  const OfxHost* expected = nullptr;
  g_host.compare_exchange_strong(expected, host, std::memory_order_acq_rel);
}

}  // namespace zelvik::ofx
