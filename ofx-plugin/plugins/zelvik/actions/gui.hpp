#pragma once
// The editor bridge as the instance-changed action uses it.

#include "ofx-plugin/ofx/host.hpp"

namespace zelvik::ofx_plugin {

// Starts the editor program for the instance, or reuses the running one, and opens a session;
// with edit_baked_lens the session edits the node's baked preset directly.
ofx::Result<> open_editor(const ofx::CallContext& ctx, const void* instance, bool edit_baked_lens);

// Applies, without blocking, whatever a running editor has sent since the last poll.
ofx::Result<> editor_session_poll(const ofx::CallContext& ctx, const void* instance);

}  // namespace zelvik::ofx_plugin
