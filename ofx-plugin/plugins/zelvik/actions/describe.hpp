#pragma once
// The description actions: what the effect is, its clips and parameters, and whether its output
// varies from frame to frame.

#include "ofx-plugin/ofx/host.hpp"

namespace zelvik::ofx_plugin {

// The seven clips in definition order; all but "Output" are optional.
inline constexpr const char* kClipNames[] = {"Output",  "format", "drive",    "iris",
                                             "dirtmap", "barrel", "occlusion"};

ofx::Result<ofx::Reply> describe_plugin(const ofx::CallContext& ctx, const void* descriptor);
ofx::Result<ofx::Reply> describe_in_context(const ofx::CallContext& ctx, const void* descriptor,
                                            OfxPropertySetHandle in_args);
ofx::Result<ofx::Reply> get_clip_preferences(const ofx::CallContext& ctx, const void* instance,
                                             OfxPropertySetHandle out_args);

}  // namespace zelvik::ofx_plugin
