#pragma once
// Render failures shown on the node through the host's message suite, for hosts that have one:
// the log alone is easy to miss, and a failed render call tells the user nothing by itself.

#include "ofx-plugin/ofx/error.hpp"
#include "ofx-plugin/ofx/host.hpp"
#include "ofx-plugin/plugins/zelvik/data.hpp"

#include <string>

namespace zelvik::ofx_plugin {

// The text the user sees for a failed render.
std::string render_failure_text(const ofx::PluginError& error);

// A host with persistent messages (message suite version 2) keeps the error on the node until
// a later render succeeds; an older one gets a one-off error message. Without a message suite
// nothing happens. `data` records that an error is shown; it is null when the instance's record
// itself could not be read.
void show_render_failure(const ofx::CallContext& ctx, const void* instance, InstanceData* data,
                         const std::string& text);

// Takes back the persistent error of an earlier failed render, if one is shown.
void clear_render_failure(const ofx::CallContext& ctx, const void* instance, InstanceData& data);

// An editor button that could not bring up the editor says why in a one-off error message.
void show_editor_failure(const ofx::CallContext& ctx, const void* instance,
                         const ofx::PluginError& error);

}  // namespace zelvik::ofx_plugin
