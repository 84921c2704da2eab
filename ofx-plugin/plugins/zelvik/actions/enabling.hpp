#pragma once
// Greys out the parameters that have no effect under the node's current settings. Only the
// enabled flag changes, never a value.

#include "ofx-plugin/ofx/host.hpp"

namespace zelvik::ofx_plugin {

ofx::Result<> update_param_enabled_states(const ofx::CallContext& ctx, const void* instance);

// Manual lights: with manual on, colour, strength and occlusion stay editable and the position
// follows each light's own switch; with manual off all seven fields of every light are greyed.
ofx::Result<> set_lights_enabled(const ofx::CallContext& ctx, OfxParamSetHandle params,
                                 bool manual);

}  // namespace zelvik::ofx_plugin
