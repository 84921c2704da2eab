#pragma once
// The overlay interact's main entry, handed to the host in the effect description.

#include "platform/ofx/ofx_core.h"

namespace zelvik::ofx_plugin {

extern "C" OfxStatus overlay_main_entry(const char* action, const void* handle,
                                        OfxPropertySetHandle in_args,
                                        OfxPropertySetHandle out_args);

}  // namespace zelvik::ofx_plugin
