/*
 * Runs the editor as a child process and carries presets between it and the node. Opening it first
 * takes in waiting messages, then reuses a running editor that has both channels or starts one
 * through a rendezvous, and finally sends the node's preset as a numbered session. Nothing here
 * listens in the background: messages are read when a host action polls, and presets among them go
 * to a store callback. Messages must be drained before the process state is checked, because that
 * check drops the channels of an editor that has ended.
 */
#include "ofx-plugin/plugins/zelvik/editor/session.hpp"

#include "ofx-plugin/plugins/zelvik/actions/baked_preset.hpp"
#include "ofx-plugin/plugins/zelvik/actions/gui.hpp"
#include "ofx-plugin/plugins/zelvik/log.hpp"
#include "platform/ipc/rendezvous.hpp"

#include <fmt/format.h>

#include <thread>
#include <utility>

namespace zelvik::ofx_plugin {
namespace {

constexpr std::string_view kGuiTarget = "zelvik_ofx::plugins::zelvik::actions::gui";
constexpr std::string_view kDataTarget = "zelvik_ofx::plugins::zelvik::data";

// Expects a preset message: std::get throws on anything but PresetSaved, so apply_editor_result
// deals with SessionClosed and FatalError first. A preset saved without apply_to_node leaves the
// node unchanged and counts as success.
ofx::Result<> store_message_preset(const editor::EditorMessage& message,
                                   const EditorPresetStore& store) {
  if (const auto* apply = std::get_if<editor::ApplyPreset>(&message)) return store(apply->preset);
  const auto& saved = std::get<editor::PresetSaved>(message);
  if (!saved.apply_to_node) return {};
  return store(saved.preset);
}

// An editor that closes its channel is usually on its way out; this long it may take to end
// before the channel's own words are used. Short, as the host's thread waits meanwhile.
constexpr auto kEditorExitGrace = std::chrono::milliseconds(250);

// The words for a failed exchange with the editor: one that has ended is named with how.
std::string editor_channel_failure(InstanceData& data, const ipc::IpcError& error) {
  const bool peer_gone =
      error.kind == ipc::ErrorKind::Closed || error.kind == ipc::ErrorKind::Disconnected;
  if (peer_gone && data.editor_process) {
    if (auto exited = child_exit_text(*data.editor_process, "editor", kEditorExitGrace)) {
      return *exited;
    }
  }
  return error.message();
}

// Says which way the bootstrap wait ended. An editor that never connected is stopped; one that
// has ended stays in the record (reaped) until the next look at it.
std::string editor_bootstrap_failure(InstanceData& data, const ipc::IpcError& error,
                                     std::chrono::steady_clock::duration limit) {
  if (error.kind == ipc::ErrorKind::TimedOut) {
    stop_editor_process(data, 0);
    return fmt::format("editor did not connect within {:g} s and was stopped",
                       std::chrono::duration<double>(limit).count());
  }
  if (error.kind == ipc::ErrorKind::ChildExited || error.kind == ipc::ErrorKind::Closed) {
    // The handle is dereferenced without a test because start_editor stores the process before it
    // waits for the bootstrap.
    if (auto exited = child_exit_text(*data.editor_process, "editor", kChildExitGrace)) {
      return *exited + " before it connected";
    }
  }
  return error.message();
}

}  // namespace

std::filesystem::path editor_program_path(const std::filesystem::path& bundle_path) {
  return bundle_path / "Contents" / "Linux-x86-64" / "ZelvikStudio";
}

bool gui_process_state(InstanceData& data) {
  if (!data.editor_process) return false;
  auto ended = data.editor_process->try_wait();
  if (!ended) {
    // The handle and channels stay in the record here although the answer is false; open_editor
    // then calls start_editor, which stops that process before launching another.
    log(LogLevel::Warn, kDataTarget, "Failed to query GUI process state: {}",
        ended.error().message());
    return false;
  }
  if (*ended) {
    // try_wait has reaped it; what is left are its channel ends and the handle.
    data.editor_requests.reset();
    data.editor_messages.reset();
    data.editor_process.reset();
    return false;
  }
  return true;
}

// Blocks the caller for up to the grace period, then kills. With a grace of 0 the child is looked
// at once, and if it still runs it is killed without sleeping.
void stop_editor_process(InstanceData& data, std::uint64_t grace_seconds) {
  if (!data.editor_process) return;
  // Taken out of the record first, so that the instance holds no editor whichever way this
  // function ends.
  ipc::ChildProcess child = std::move(*data.editor_process);
  data.editor_process.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(grace_seconds);
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) {
      log(LogLevel::Warn, kDataTarget, "Failed to query GUI exit status: {}",
          ended.error().message());
      break;
    }
    if (*ended) return;  // reaped by try_wait
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kEditorStopPollInterval);
  }
  (void)child.kill();
  (void)child.wait();
}

// Sends no Shutdown message and gives no grace, for an editor whose channel or protocol can no
// longer be used.
void disconnect_editor(InstanceData& data) {
  data.editor_requests.reset();
  data.editor_messages.reset();
  stop_editor_process(data, 0);
}

void shutdown_editor(InstanceData& data) {
  // The sender moves into the scope of this if and is dropped with it, before the wait for the
  // process begins. A failed send is ignored, since the process is stopped below either way.
  if (auto requests = std::exchange(data.editor_requests, std::nullopt)) {
    log(LogLevel::Info, kGuiTarget, "Host is closing; requesting GUI shutdown");
    (void)editor::send_editor_message(editor::Shutdown{}, *requests);
  }
  data.editor_messages.reset();
  stop_editor_process(data, kEditorShutdownGraceSeconds);
}

ofx::Result<> start_editor(InstanceData& data,
                           std::chrono::steady_clock::duration bootstrap_limit) {
  // Any earlier editor goes first, so an instance never has two, and on failure no old channel end
  // can be taken for the new editor's.
  data.editor_requests.reset();
  data.editor_messages.reset();
  stop_editor_process(data, 0);

  auto server = ipc::RendezvousServer::create();
  if (!server) return ofx::failed_error(server.error().message());
  const auto program = editor_program_path(data.bundle_path);
  log(LogLevel::Info, kGuiTarget, "Launching GUI executable at {}", program.string());
  auto child =
      ipc::ChildProcess::spawn({program.string(), {"--host-editor-token", server->name()}, {}});
  if (!child) return ofx::failed_error(child.error().message());
  // Stored before the wait, so the failure paths can stop or name the process through the record.
  data.editor_process.emplace(std::move(*child));

  // Watching the child ends the wait when the editor dies before it connects.
  auto bootstrap = server->accept_as<editor::EditorBootstrap>(
      ipc::WaitLimit{std::chrono::steady_clock::now() + bootstrap_limit, &*data.editor_process});
  if (!bootstrap)
    return ofx::failed_error(editor_bootstrap_failure(data, bootstrap.error(), bootstrap_limit));
  if (bootstrap->protocol_version != editor::editor_protocol_version) {
    const auto received = bootstrap->protocol_version;
    // These ends have not reached the record yet, so disconnect_editor would not drop them; they
    // are released here before the process is stopped.
    bootstrap->request_sender = {};
    bootstrap->message_receiver = {};
    disconnect_editor(data);
    return ofx::failed_error(fmt::format("GUI protocol mismatch: plugin={}, GUI={}",
                                         editor::editor_protocol_version, received));
  }
  data.editor_requests.emplace(std::move(bootstrap->request_sender));
  data.editor_messages.emplace(std::move(bootstrap->message_receiver));
  return {};
}

ofx::Result<> send_editor_session(InstanceData& data, bool edit_baked_lens,
                                  core::RenderPreset preset) {
  // The counter rises even if sending then fails, so an id is not used twice; the first session is
  // 1.
  const std::uint64_t session_id = ++data.editor_session_counter;
  // value_or copies the context out of the record, which keeps it for later sessions. Before any
  // render has supplied one, an empty context is sent.
  editor::EditorSessionRequest session{session_id, edit_baked_lens, std::move(preset),
                                       data.editor_context.value_or(editor::EditorHostContext{}),
                                       false};
  if (!data.editor_requests) return ofx::failed_error("GUI request channel missing");
  auto sent =
      editor::send_editor_message(editor::OpenSession{std::move(session)}, *data.editor_requests);
  if (!sent) return ofx::failed_error(editor_channel_failure(data, sent.error()));
  return {};
}

ofx::Result<> apply_editor_result(InstanceData& data, editor::EditorMessage message,
                                  const EditorPresetStore& store) {
  if (const auto* closed = std::get_if<editor::SessionClosed>(&message)) {
    log(LogLevel::Info, kGuiTarget, "GUI session {} closed", closed->session_id);
    return {};
  }
  if (const auto* fatal = std::get_if<editor::FatalError>(&message)) {
    log(LogLevel::Error, kGuiTarget, "GUI fatal error: {}", fatal->message);
    // Success is still returned, so an editor's crash does not fail the host action. Clearing the
    // channels also ends the loop in drain_editor_messages.
    disconnect_editor(data);
    return {};
  }
  return store_message_preset(message, store);
}

ofx::Result<> drain_editor_messages(InstanceData& data, const EditorPresetStore& store) {
  bool seen = false;
  const auto drain = [&]() -> ofx::Result<> {
    // Checked again on each turn because applying a message may have disconnected the editor.
    while (data.editor_messages) {
      auto received = editor::receive_editor_messages(*data.editor_messages);
      if (!received) {
        log(LogLevel::Warn, kGuiTarget, "GUI IPC disconnected: {}",
            editor_channel_failure(data, received.error()));
        // A lost channel is logged and then treated as the end of the messages, not as an error of
        // the action.
        disconnect_editor(data);
        return {};
      }
      if (!*received) return {};
      seen = true;
      // A failed store ends the drain with its error. The message in hand is gone by then, while
      // those behind it wait in the channel for the next poll.
      ZELVIK_TRY(apply_editor_result(data, std::move(**received), store));
    }
    return {};
  };
  ZELVIK_TRY(drain());
  // Once more for what arrived meanwhile. An editor that has just ended counts as running here
  // until it is reaped below, so the messages it sent right before exiting are still taken in
  // rather than dropped with its channel.
  if (data.editor_messages && (seen || data.editor_process)) ZELVIK_TRY(drain());
  (void)gui_process_state(data);
  return {};
}

void remember_editor_context(InstanceData& data, double time, core::HostTextureSet clips) {
  editor::EditorHostContext fresh;
  fresh.time = time;
  // The clips arrive by value and are moved on, so the textures are not copied here.
  fresh.format_texture = std::move(clips.format_texture);
  fresh.drive_texture = std::move(clips.drive_texture);
  fresh.iris_texture = std::move(clips.iris_texture);
  fresh.dirtmap_texture = std::move(clips.dirtmap_texture);
  fresh.barrel_texture = std::move(clips.barrel_texture);
  fresh.occlusion_texture = std::move(clips.occlusion_texture);
  data.editor_context =
      editor::merge_editor_context(std::move(data.editor_context), std::move(fresh));
}

// ---- the host actions' entries --------------------------------------------------------------

ofx::Result<> editor_session_poll(const ofx::CallContext& ctx, const void* instance) {
  auto data = get_instance_data(ctx, instance);
  if (!data) return std::unexpected(std::move(data.error()));
  // Captures by reference, which holds because the drain calls it only before this function
  // returns.
  const EditorPresetStore store = [&](const core::RenderPreset& preset) {
    return store_baked_render_preset(ctx, instance, preset);
  };
  return drain_editor_messages(**data, store);
}

ofx::Result<> open_editor(const ofx::CallContext& ctx, const void* instance, bool edit_baked_lens) {
  // Must come before the preset is loaded below: a preset the editor has already sent is stored on
  // the node first, and the new session then starts from it instead of the older one.
  ZELVIK_TRY(editor_session_poll(ctx, instance));
  auto data = get_instance_data(ctx, instance);
  if (!data) return std::unexpected(std::move(data.error()));
  InstanceData& d = **data;
  // The process check comes first because it clears the channels of an ended editor. A running
  // editor that lacks a channel is replaced as well.
  if (gui_process_state(d) && d.editor_requests && d.editor_messages) {
    log(LogLevel::Debug, kGuiTarget, "GUI already active; opening a new session.");
  } else {
    ZELVIK_TRY(start_editor(d));
  }
  // If loading fails, the editor stays up without a new session, and the next call can reuse it.
  auto preset = load_baked_render_preset(ctx, instance);
  if (!preset) return std::unexpected(std::move(preset.error()));
  return send_editor_session(d, edit_baked_lens, std::move(*preset));
}

}  // namespace zelvik::ofx_plugin
