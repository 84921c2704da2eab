#pragma once
// Instance lifecycle: attach and release the per-instance record, and react to the user's edits.

#include "ofx-plugin/ofx/host.hpp"

namespace zelvik::ofx_plugin {

ofx::Result<ofx::Reply> create_instance(const ofx::CallContext& ctx, const void* instance);
ofx::Result<ofx::Reply> destroy_instance(const ofx::CallContext& ctx, const void* instance);
ofx::Result<ofx::Reply> instance_changed(const ofx::CallContext& ctx, const void* instance,
                                         OfxPropertySetHandle in_args);

// The revision written by "Reload USD" after value: it always differs from value.
int next_reload_revision(int value);

}  // namespace zelvik::ofx_plugin
