/*
 * Declares the function that runs one render call and returns a reply or error.
 */
#pragma once
// The render action.

#include "ofx-plugin/ofx/host.hpp"

namespace zelvik::ofx_plugin {

ofx::Result<ofx::Reply> render_action(const ofx::CallContext& ctx, const void* instance,
                                      OfxPropertySetHandle in_args);

}  // namespace zelvik::ofx_plugin
