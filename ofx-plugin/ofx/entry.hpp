#pragma once
// The plug-in's outer boundary: the plug-in record, the host hook and the main entry.

#include "ofx-plugin/ofx/error.hpp"
#include "platform/ofx/ofx_core.h"

#include <string>

namespace zelvik::ofx {

inline constexpr const char* kPluginIdentifier = "org.zelvik.ZelvikOfx";

// The one plug-in record of this binary.
OfxPlugin* plugin_record();

// Keeps the first non-null host record until the unload action; later calls change nothing.
void plugin_set_host(OfxHost* host) noexcept;

// Receives every action; returns a status and lets no exception out.
OfxStatus plugin_main_entry(const char* action, const void* handle, OfxPropertySetHandle in_args,
                            OfxPropertySetHandle out_args) noexcept;

// The stored host record, null before the host has been set and after the unload action.
const OfxHost* stored_host() noexcept;

// The bundle path read from the effect descriptor during a describe action, in storage of the
// plug-in's own: the descriptor itself is valid only during that action. A failed read is kept
// (and returned) only while no path is known.
void store_bundle_path(Result<std::string> path);
// The stored bundle path, the failed read's error, or "descriptor not set" before any describe.
Result<std::string> described_bundle_path();

// The unload action: drops the host record and what was read from the host, which the host may
// free from now on; a later set-host and load start afresh.
void plugin_forget_host() noexcept;

}  // namespace zelvik::ofx
