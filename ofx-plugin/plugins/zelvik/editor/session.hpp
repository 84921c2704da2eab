#pragma once
// The plug-in's side of the editor: starting the editor program, opening sessions, taking in
// what it sends back without ever blocking, and stopping it. The host actions reach this through
// actions/gui.hpp; these pieces work on the instance record alone, so they can be driven without
// a host.

#include "core/model/preset.hpp"
#include "ofx-plugin/ofx/error.hpp"
#include "ofx-plugin/plugins/zelvik/data.hpp"
#include "protocol/editor_protocol.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace zelvik::ofx_plugin {

// How often a stop operation looks whether the editor has ended during its grace period.
inline constexpr std::chrono::milliseconds kEditorStopPollInterval{25};
// How long an instance that is being destroyed gives the editor to end after Shutdown.
inline constexpr std::uint64_t kEditorShutdownGraceSeconds = 2;

std::filesystem::path editor_program_path(const std::filesystem::path& bundle_path);

// True while the editor runs. An editor that has ended is reaped here and its channel ends are
// dropped.
bool gui_process_state(InstanceData& data);

// Stops and reaps the editor: waits up to the grace period for it to end by itself, then kills
// it. With 0 a running editor is killed at the first look.
void stop_editor_process(InstanceData& data, std::uint64_t grace_seconds);

// Drops both channel ends and kills the editor at once.
void disconnect_editor(InstanceData& data);

// The editor's part of the instance's shutdown: Shutdown, the grace period, then kill.
void shutdown_editor(InstanceData& data);

// How long a started editor may take to connect and send its bootstrap before it is killed. It
// does so before it opens a window, so this is only a guard against an editor that hangs.
inline constexpr std::chrono::seconds kEditorBootstrapLimit{60};

// Starts the editor program from the bundle and takes its channel ends from its bootstrap.
// Whatever editor ran before is stopped first. The wait for the bootstrap ends when the editor
// exits, so an editor that dies before connecting gives an error instead of a hang, and at the
// limit, where the editor is killed.
ofx::Result<> start_editor(InstanceData& data, std::chrono::steady_clock::duration bootstrap_limit =
                                                   kEditorBootstrapLimit);

// Sends a new OpenSession with the next session id to the connected editor.
ofx::Result<> send_editor_session(InstanceData& data, bool edit_baked_lens,
                                  core::RenderPreset preset);

// Where an applied preset goes: the node's parameter in the plug-in, anything in tests.
using EditorPresetStore = std::function<ofx::Result<>(const core::RenderPreset&)>;

// Acts on one message from the editor.
ofx::Result<> apply_editor_result(InstanceData& data, editor::EditorMessage message,
                                  const EditorPresetStore& store);

// Takes in every message waiting from the editor, never blocking. A broken channel or an
// undecodable message disconnects the editor and still succeeds; a preset that cannot be stored
// fails, leaving later messages queued.
ofx::Result<> drain_editor_messages(InstanceData& data, const EditorPresetStore& store);

// What a render hands to the editor's next session: the render's time and clips, keeping
// earlier clips that this render did not fetch.
void remember_editor_context(InstanceData& data, double time, core::HostTextureSet clips);

}  // namespace zelvik::ofx_plugin
