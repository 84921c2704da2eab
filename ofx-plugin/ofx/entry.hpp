#pragma once
// The plug-in's outer boundary: the plug-in record, the host hook and the main entry.

#include "platform/ofx/ofx_core.h"

namespace zelvik::ofx {

inline constexpr const char* kPluginIdentifier = "org.zelvik.ZelvikOfx";

// The one plug-in record of this binary.
OfxPlugin* plugin_record();

// Keeps the first non-null host record; later calls change nothing.
void plugin_set_host(OfxHost* host) noexcept;

// Receives every action; returns a status and lets no exception out.
OfxStatus plugin_main_entry(const char* action, const void* handle, OfxPropertySetHandle in_args,
                            OfxPropertySetHandle out_args) noexcept;

// The stored host record, null before the host has been set.
const OfxHost* stored_host() noexcept;

}  // namespace zelvik::ofx
