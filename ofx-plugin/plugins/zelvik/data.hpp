#pragma once
// The record each effect instance owns, reachable through the instance's OfxPropInstanceData.

#include "ofx-plugin/ofx/host.hpp"

#include <cstdint>
#include <filesystem>

namespace zelvik::ofx_plugin {

// The USD scene import's part of the instance.
struct UsdImportState {
  // Set by "Reload USD"; the next USD render rereads the scene and clears it.
  bool reload_requested = false;
};

struct InstanceData {
  UsdImportState usd_state;
  // The plug-in bundle directory as the host found it.
  std::filesystem::path bundle_path;
  std::uint64_t worker_generation = 0;
  std::uint64_t editor_session_counter = 0;
};

ofx::Result<InstanceData*> get_instance_data(const ofx::CallContext& ctx, const void* instance);

// Stops the instance's child programs and its USD reader; runs before the record is freed.
void shutdown_children(InstanceData& data);

}  // namespace zelvik::ofx_plugin
