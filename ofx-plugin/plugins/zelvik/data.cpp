#include "ofx-plugin/plugins/zelvik/data.hpp"

namespace zelvik::ofx_plugin {

ofx::Result<InstanceData*> get_instance_data(const ofx::CallContext& ctx, const void* instance) {
  auto props = ofx::effect_property_set(ctx, instance);
  if (!props) return std::unexpected(props.error());
  auto pointer = ofx::get_pointer(ctx, *props, kOfxPropInstanceData, 0);
  if (!pointer) return std::unexpected(pointer.error());
  if (*pointer == nullptr) return ofx::ofx_text_error("instance data not set");
  return static_cast<InstanceData*>(*pointer);
}

void shutdown_children(InstanceData& data) {
  // The worker, editor and USD reader launches attach their children to the record; with none
  // attached there is nothing to stop.
  (void)data;
}

}  // namespace zelvik::ofx_plugin
