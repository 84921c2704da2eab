/*
 * Drives the editor program frame by frame: it drains messages from the plug-in, then draws either
 * the preset library or the editor, whichever mode_ holds. Opening a screen replaces mode_ and so
 * destroys the old one; an editor's session is built on its first frame. Work that would throw
 * away edits goes through a discard prompt, and the pending request or file waits in EditorState
 * until it is answered. Saving also spans frames: path, metadata, thumbnail, then the write.
 * References to the session go stale when a file is opened, so the frame code fetches it again.
 */
#include "gui/app/editor_app.hpp"

#include <imgui.h>
#include <imgui_stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <functional>
#include <system_error>
#include <utility>

#include "core/model/container.hpp"
#include "core/util/log.hpp"
#include "gui/app/preset_file_names.hpp"
#include "gui/app/theme_setting.hpp"
#include "gui/session/settings_file.hpp"
#include "gui/ui/frame_parts.hpp"
#include "gui/ui/item_probe.hpp"
#include "gui/ui/panel_blocks.hpp"
#include "gui/widgets/flare_view/flare_view_panel.hpp"
#include "gui/widgets/help/manual.hpp"
#include "gui/widgets/render_settings/render_settings_panel.hpp"

namespace zelvik::gui {
namespace {

constexpr std::string_view kTarget = "zelvik_gui";
// Failures other than "nothing waiting" and "closed" are expected to be transient; after this
// many in a row the frame goes on and the next frame tries again.
constexpr int kMaxReceiveFailures = 64;
// Shown in the header and as the reason Apply to Node is off once the plug-in's side is gone.
constexpr const char* kHostClosedText = "The node's host has closed; save the preset to keep it";

// Picks the first usable name: the lens label without surrounding white space, then the stem of
// the file the document came from, then "Untitled". A label of blanks only is treated as absent,
// so a file named wide.ext with the label "  " gives "wide".
std::string document_title(const std::optional<std::string>& lens_label,
                           const DocumentOrigin& origin) {
  if (const auto& label = lens_label) {
    std::string trimmed = *label;
    const auto first = trimmed.find_first_not_of(" \t\r\n");
    const auto last = trimmed.find_last_not_of(" \t\r\n");
    if (first != std::string::npos) return trimmed.substr(first, last - first + 1);
  }
  const std::optional<std::filesystem::path>* path = nullptr;
  if (const auto* file = std::get_if<OriginFile>(&origin)) path = &file->path;
  if (const auto* host = std::get_if<OriginHostSession>(&origin)) path = &host->source_path;
  if (path != nullptr && *path && !(*path)->stem().empty()) return (*path)->stem().string();
  return "Untitled";
}

// A line of the column below, centred in the available width.
void centred(float width, const std::function<void()>& draw) {
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() +
                       std::max(0.0f, (ImGui::GetContentRegionAvail().x - width) * 0.5f));
  draw();
}

// The notice while the views' GPU pipelines are prepared (and after that failed).
void gpu_preparation_overlay(ui::Toolkit& toolkit) {
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  // Rounds the gap of 0.4 of the height to a 32nd of a unit: 333 gives 133.2, which becomes
  // 133.1875.
  ImGui::Dummy(ImVec2(0, std::round(avail.y * 0.4f * 32.0f) / 32.0f));
  constexpr float kSpinner = 28.0f;
  centred(kSpinner, [&] { ui::spinner("##gpu_preparation", kSpinner, toolkit.time()); });
  ImGui::Dummy(ImVec2(0, 12.0f));
  const char* title = "Preparing GPU kernels";
  const char* line = "The first launch after a driver, cache, or Zelvik update can take a moment.";
  // The title is measured in the heading font, not the current one, because a width from another
  // font would centre it wrongly. When that font is missing, the current one is used.
  ImFont* font = toolkit.theme().fonts().heading;
  const float title_width = font ? font->CalcTextSizeA(font->FontSize, FLT_MAX, 0.0f, title).x
                                 : ImGui::CalcTextSize(title).x;
  centred(title_width, [&] { ui::heading_label(title); });
  centred(ImGui::CalcTextSize(line).x, [&] { ui::probed_text(line); });
}

// The problem mark: the error colour, every channel alpha included scaled by a slow pulse.
ImU32 pulsing_mark_colour(double time) {
  // The factor swings between 0.65 and 1.0, about once every 2.6 seconds (2 pi / 2.4). At its
  // lowest the alpha is 255 * 0.65 + 0.5 = 166.25, cut to 166; the added 0.5 makes the cast round.
  const float f = 0.65f + 0.35f * (0.5f + 0.5f * std::sin(2.4f * float(time)));
  const auto channel = [f](float c) {
    return static_cast<ImU32>(std::clamp(c * f + 0.5f, 0.0f, 255.0f));
  };
  return IM_COL32(channel(ui::error_text.r), channel(ui::error_text.g), channel(ui::error_text.b),
                  channel(255.0f));
}

// A drop-down menu with the theme's inner margin of menus, 10 where windows have 12 (both
// scaled with the GUI zoom); the toolkit would take the window padding.
bool begin_menu(const char* label) {
  const ImVec2 window = ImGui::GetStyle().WindowPadding;
  // Pushed before BeginMenu because the menu's window reads its padding when it begins, and popped
  // whether or not it opened, to keep the style stack balanced. The caller must call EndMenu only
  // when this returns true.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding,
                      ImVec2(window.x * 10.0f / 12.0f, window.y * 10.0f / 12.0f));
  const bool open = ImGui::BeginMenu(label);
  ImGui::PopStyleVar();
  return open;
}

void muted(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

// The OpenFX window's switches belong to the plug-in's request, not to one document: they
// outlive File > Open and a visit to the library, until the next request replaces them.
void keep_openfx_settings(std::optional<HostInputs>& app_inputs, const EditorState& editor) {
  if (app_inputs && editor.session && editor.session->host_inputs) {
    app_inputs->openfx = editor.session->host_inputs->openfx;
  }
}

}  // namespace

// Finds the presets folder from the running program's own path, so it does not depend on the
// working directory. If the link cannot be read, it falls back to the relative path "presets",
// which does.
std::filesystem::path bundled_presets_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "presets";
  // <bundle>/Contents/Linux-x86-64/ZelvikStudio -> <bundle>/Contents/Resources/presets
  return exe.parent_path().parent_path() / "Resources" / "presets";
}

// mode_ starts as an empty library because start_host_session may keep the current screen when a
// file fails to load, and then needs a library to show the reason in. A startup problem is shown
// only if the startup ends in the library, and it replaces a reason set by that call.
EditorApp::EditorApp(StartupState startup, AppEnvironment environment)
    : host_(std::move(startup.host)),
      host_inputs_(std::move(startup.host_inputs)),
      origin_(std::move(startup.origin)),
      environment_(std::move(environment)),
      mode_(LibraryState{}) {
  if (!environment_.file_dialog)
    environment_.file_dialog = dialogs::make_desktop_file_dialog(environment_.env);
  start_host_session(std::move(startup.startup_request));
  if (auto* library = std::get_if<LibraryState>(&mode_); library && startup.startup_problem) {
    library->browser.open_problem = std::move(startup.startup_problem);
  }
}

// Without a host there is nothing to watch, and watcher_ stays null; poll_host allows for that.
// The watcher gets the receiver's native handle, and poll_host re-arms it after each drain.
void EditorApp::watch_host(std::function<void()> wake) {
  if (!host_) return;
  watcher_ = std::make_unique<HostWatcher>(host_->receiver.raw().native_handle(), std::move(wake));
}

// Replaces the screen by assigning mode_, which destroys the old LibraryState or EditorState with
// everything in it. Callers must not use a reference into the old state afterwards. The question
// about unsaved changes has to be settled before the call, since nothing here asks.
void EditorApp::start_host_session(SessionRequest request) {
  if (auto* library = std::get_if<SessionLibrary>(&request)) {
    LibraryState state;
    state.session_id = library->session_id;
    state.browser = open_browser_state(library->session_id, environment_.env);
    mode_ = std::move(state);
    return;
  }
  if (auto* editor = std::get_if<SessionEditor>(&request)) {
    // Only the preset and origin are stored now; editor_frame builds the session when it finds
    // none. origin_ must therefore already belong to this request.
    EditorState state{std::move(editor->preset), origin_};
    state.manual_open = environment_.open_manual;
    mode_ = std::move(state);
    return;
  }
  auto& open = std::get<SessionOpenFile>(request);
  auto preset = read_preset_file(open.path);
  if (!preset) {
    core::log_error(kTarget, "Failed to load preset: {}", preset.error().detail);
    // The screen stays; the library says why nothing opened.
    if (auto* library = std::get_if<LibraryState>(&mode_)) {
      library->browser.open_problem = preset_open_problem(open.path, preset.error());
    }
    return;
  }
  // Works on a copy, so origin_ keeps describing the plug-in's request. A host origin stays one
  // and just takes the file as its source, which keeps Apply to Node on offer for the opened
  // preset.
  DocumentOrigin origin = origin_;
  if (auto* host = std::get_if<OriginHostSession>(&origin)) {
    host->source_path = open.path;
  } else {
    origin = OriginFile{open.path};
  }
  mode_ = EditorState{std::move(*preset), std::move(origin)};
}

// Handles what the plug-in has sent since the last frame. Runs before the screen is drawn, so a
// new session is on screen in the same frame. Once the channel has closed it returns at once.
void EditorApp::poll_host(ui::Toolkit& toolkit) {
  if (!host_ || host_closed_) return;
  int failures = 0;
  for (;;) {
    auto received = host_->receiver.raw().try_recv();
    if (!received) {
      if (received.error().kind == ipc::ErrorKind::Closed ||
          received.error().kind == ipc::ErrorKind::Disconnected) {
        core::log_info(kTarget, "OFX GUI IPC disconnected");
        // A closed channel stays closed: no more polling, and the watcher stays disarmed, so
        // a close that a later guard cancels does not wake the loop again and again.
        host_closed_ = true;
        // Unsaved edits outlive the node: the editor stays open and says why, so the artist
        // can save them. Anything else closes, as the plug-in asked.
        const auto* editor = std::get_if<EditorState>(&mode_);
        if (editor != nullptr && editor->session && is_dirty(editor->session->doc)) {
          core::log_warn(kTarget,
                         "The host closed while the document has unsaved changes; keeping it open");
          toolkit.request_repaint();
        } else {
          toolkit.send_close();
        }
        core::log_flush();
        return;
      }
      core::log_warn(kTarget, "Ignoring invalid OFX GUI IPC request: {}",
                     received.error().message());
      if (++failures >= kMaxReceiveFailures) break;
      continue;
    }
    if (!*received) break;  // nothing waiting
    auto request = decode_host_request(std::move(**received));
    if (!request) {
      core::log_warn(kTarget, "Ignoring invalid OFX GUI IPC request: {}",
                     request.error().message());
      core::log_flush();
      continue;
    }
    if (std::holds_alternative<ofx_plugin::editor::Shutdown>(*request)) {
      core::log_info(kTarget, "Host requested GUI shutdown");
      core::log_flush();
      // This is a request to close, not an exit: editor_frame's guard can still hold it up and ask
      // about unsaved changes. The break below still re-arms the watcher, so later messages can
      // wake the loop.
      toolkit.send_close();
      break;
    }
    auto& session = std::get<ofx_plugin::editor::OpenSession>(*request).session;
    core::log_info(kTarget, "Host opened session {}", session.session_id);
    // Unsaved edits are not given up without a word: the artist is asked first, as for File > Open.
    if (auto* editor = std::get_if<EditorState>(&mode_);
        editor && editor->session && is_dirty(editor->session->doc)) {
      // The request waits here until the prompt is answered; a newer one takes its place.
      // pending_open is cleared because the prompt serves one pending thing at a time.
      editor->pending_host_request = std::move(session);
      editor->pending_open.reset();
      editor->discard_prompt = DiscardPrompt::Open;
      core::log_flush();
      continue;
    }
    // Replaces mode_, so the editor pointer above is not valid past this point; the next round of
    // the loop looks it up again.
    take_host_request(session);
    core::log_flush();
  }
  if (watcher_) watcher_->rearm();
}

// The order matters: start_host_session copies origin_ into the new editor, and open_session later
// copies host_inputs_, so both must hold the new request first. The request must not live inside
// mode_, which this call replaces.
void EditorApp::take_host_request(const EditorSessionRequest& request) {
  host_inputs_ = host_inputs_from(request);
  origin_ = OriginHostSession{request.context.context_path, request.session_id};
  start_host_session(session_request_for(request));
}

// Runs one frame: first the plug-in's messages, then whichever screen is up. A change of screen
// agreed during editor_frame is carried out here, after it returns, because assigning mode_ inside
// it would destroy the EditorState it is working on.
void EditorApp::update(ui::Toolkit& toolkit) {
  poll_host(toolkit);
  if (auto* editor = std::get_if<EditorState>(&mode_)) {
    if (editor_frame(toolkit, *editor)) {
      // Done before the screen changes, while the session that holds the switches still exists.
      keep_openfx_settings(host_inputs_, *editor);
      std::optional<std::uint64_t> id;
      if (const auto* host = std::get_if<OriginHostSession>(&origin_)) id = host->session_id;
      start_host_session(SessionLibrary{id});
    } else if (agreed_host_request_) {
      take_host_request(*std::exchange(agreed_host_request_, std::nullopt));
    }
  } else {
    library_frame(toolkit, std::get<LibraryState>(mode_));
  }
}

void EditorApp::theme_toggle(ui::Toolkit& toolkit) {
  ui::ThemeState& theme = toolkit.theme();
  const bool dark = theme.dark();
  if (ImGui::Button(dark ? "Light theme" : "Dark theme")) {
    theme.install_loaders_and_fonts(!dark);
    save_theme(environment_.session_file, dark ? "light" : "dark");
    toolkit.request_repaint();
  }
}

void EditorApp::library_frame(ui::Toolkit& toolkit, LibraryState& library) {
  // A close request in the library has nothing to guard.
  const BrowserServices services{environment_.env, environment_.file_dialog.get()};
  if (auto action = draw_preset_browser(toolkit, layout_, library.browser, services)) {
    carry_out(std::move(*action));
  }
}

// Opening a file can replace the library screen, so the caller must not touch the library state
// after this call. Applying a preset leaves the library up, and a failure to send goes to the log.
// Without a host the action is ignored.
void EditorApp::carry_out(BrowserAction action) {
  if (auto* open = std::get_if<OpenInEditor>(&action)) {
    start_host_session(SessionOpenFile{open->path});
    return;
  }
  auto& apply = std::get<ApplyToNode>(action);
  if (!host_) return;
  ofx_plugin::editor::ApplyPreset message{apply.host_request_id, std::move(apply.preset),
                                          apply.path};
  if (auto sent = encode_gui_message(host_->sender, std::move(message)); !sent) {
    core::log_error(kTarget, "Failed to send preset to OFX node: {}", sent.error().message());
  } else {
    core::log_info(kTarget, "Sent preset {} to OFX node session {}", apply.path.string(),
                   apply.host_request_id);
  }
  core::log_flush();
}

// Turns the toolkit's time in seconds into an Instant, so 2.5 becomes 2.5 seconds past a zero
// Instant. The session's timing is fed from here throughout the file; a time taken from another
// clock must not be mixed in.
static Instant frame_instant(const ui::Toolkit& toolkit) {
  return Instant{} + std::chrono::duration_cast<SteadyClock::duration>(
                         std::chrono::duration<double>(toolkit.time()));
}

// Builds the session from copies of the editor's preset and origin and the stored host inputs.
// Settings and OCIO are filled in first so that the session_setup hook sees them and can change
// them, and the lens view is prepared from the result before inputs is moved away.
void EditorApp::open_session(EditorState& editor, Instant now) {
  EditorSessionInputs inputs;
  inputs.preset = editor.preset;
  inputs.origin = editor.origin;
  inputs.host_inputs = host_inputs_;
  if (environment_.session_file)
    inputs.settings = load_gui_session_file(*environment_.session_file);
  if (auto ocio = environment_.env("OCIO")) inputs.ocio = std::move(ocio);
  if (environment_.session_setup) environment_.session_setup(inputs);
  auto prepared_flare_view = prepare_lens_view(editor.panels, environment_.lens_view, inputs);
  editor.session = std::make_unique<EditorSession>(std::move(inputs), now);
  editor.session->prepared_flare_view = std::move(prepared_flare_view);
  if (environment_.open_ocio_window)
    flare_view::flare_view_panel(*editor.session).ocio_window_open = true;
}

// Asks for a file, reads it and opens it, or parks it until the artist agrees to lose unsaved
// changes. Each failure sets command_problem for the header and leaves the present document as it
// was. A cancelled dialog changes nothing. The file is fully parsed before the discard prompt, so
// agreeing to it cannot end in a failed load.
void EditorApp::open_file(EditorState& editor, Instant now) {
  dialogs::FileDialogRequest request;
  request.kind = dialogs::FileDialogKind::OpenFile;
  request.filter = dialogs::FileDialogFilter{std::string(kPresetFilterName),
                                             {"*." + std::string(kPresetExtension)}};
  auto answer = environment_.file_dialog->ask(request);
  if (!answer) {
    editor.command_problem = answer.error();
    return;
  }
  if (!*answer) return;
  auto bytes = read_preset_file_bytes(**answer);
  if (!bytes) {
    editor.command_problem = "Failed to read file: " + bytes.error().detail;
    core::log_error(kTarget, "{}", *editor.command_problem);
    return;
  }
  auto preset = core::read_preset_container(std::move(*bytes));
  if (!preset) {
    editor.command_problem = "Failed to load preset: " + core::preset_error_display(preset.error());
    core::log_error(kTarget, "{}", *editor.command_problem);
    return;
  }
  DocumentOrigin origin = editor.session->doc.origin;
  if (auto* host = std::get_if<OriginHostSession>(&origin)) {
    host->source_path = **answer;
  } else {
    origin = OriginFile{**answer};
  }
  PendingOpen open{std::move(*preset), std::move(origin)};
  // Unsaved changes are only given up once the artist agrees.
  if (is_dirty(editor.session->doc)) {
    // pending_host_request is dropped along with this because the prompt's handler looks at it
    // first; left in place, it would win over the file just picked.
    editor.pending_open = std::move(open);
    editor.pending_host_request.reset();
    editor.discard_prompt = DiscardPrompt::Open;
    editor.command_problem.reset();
    return;
  }
  open_document(editor, std::move(open), now);
}

void EditorApp::open_document(EditorState& editor, PendingOpen open, Instant now) {
  // A new session: its document is the file's, with a clean baseline once the ghosts resolve.
  // The windows and their backups belonged to the old document.
  keep_openfx_settings(host_inputs_, editor);
  // The old session goes before the new one is built, so the two do not exist side by side. The
  // OpenFX switches were copied out of it just above, and open_session hands them on through
  // host_inputs_.
  editor.session.reset();
  editor.preset = std::move(open.preset);
  editor.origin = std::move(open.origin);
  // A save still waiting for its thumbnail is dropped: it is written from the current session's
  // document, so keeping it would put the new preset into the old one's file.
  editor.pending_save.reset();
  editor.pending_open.reset();
  editor.command_problem.reset();
  editor.panels = EditorPanels{};
  open_session(editor, now);
}

// Starts a save but writes nothing. A chosen path leads to the metadata window, confirming that
// sets pending_save, and editor_frame writes the file once the thumbnail task is over. A cancelled
// dialog gives an empty prompt and ends here.
void EditorApp::save_as(EditorState& editor) {
  auto prompt = save_as_dialog(editor.session->doc, *environment_.file_dialog);
  if (!prompt && prompt.error() == dialogs::kNoFileDialogText) {
    // No portal and no zenity: the editor asks for the path itself, so saving always works.
    core::log_info(kTarget, "No file dialog is available; asking for the path in the editor");
    editor.path_prompt = save_path_prompt(editor.session->doc, environment_.env("HOME"));
    return;
  }
  if (!prompt) {
    core::log_error(kTarget, "Save dialog failed: {}", prompt.error());
    editor.command_problem = prompt.error();
    return;
  }
  if (*prompt) editor.metadata_prompt = std::move(**prompt);
}

// Draws the built-in path window; path_prompt must hold a value. The buttons and the close box
// only set flags, and the prompt is dismissed after End, since prompt is a reference into
// path_prompt.
void EditorApp::save_path_window(EditorState& editor, ImVec2 centre) {
  SavePathPrompt& prompt = *editor.path_prompt;
  bool open = true;
  bool save = false;
  ImGui::SetNextWindowPos(centre, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(520, 0), ImGuiCond_Appearing);
  constexpr ImGuiWindowFlags kFlags =
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings;
  if (ImGui::Begin("Save Preset As", &open, kFlags)) {
    ImGui::TextWrapped(
        "No file dialog is available on this desktop. Enter the folder and the file name to save "
        "the preset to.");
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::TextUnformatted("Folder");
    ImGui::SetNextItemWidth(-FLT_MIN);
    const bool folder_changed = ImGui::InputText("##save_folder", &prompt.folder);
    ui::probe_last_item("##save_folder");
    ImGui::TextUnformatted("File name");
    ImGui::SetNextItemWidth(-FLT_MIN);
    const bool name_changed = ImGui::InputText("##save_name", &prompt.file_name);
    ui::probe_last_item("##save_name");
    // A changed path asks again before replacing anything.
    if (folder_changed || name_changed) prompt.confirm_replace.reset();
    const ImVec4 error(0.92f, 0.30f, 0.28f, 1.0f);
    if (prompt.problem) {
      ImGui::PushStyleColor(ImGuiCol_Text, error);
      ImGui::TextWrapped("%s", prompt.problem->c_str());
      ImGui::PopStyleColor();
      ui::probe_last_item(*prompt.problem);
    } else if (prompt.confirm_replace) {
      const std::string question = prompt.confirm_replace->filename().string() +
                                   " already exists in this folder. Replace it?";
      ImGui::TextWrapped("%s", question.c_str());
      ui::probe_last_item(question);
    }
    ImGui::Dummy(ImVec2(0, 12));
    if (ui::probed_button("Cancel##save_path")) open = false;
    ImGui::SameLine();
    if (ui::probed_button(prompt.confirm_replace ? "Replace##save_path" : "Save##save_path"))
      save = true;
  }
  // End is called even when Begin returned false, as Dear ImGui requires.
  ImGui::End();
  if (save) {
    // Without metadata in return the window stays open, and the next frame shows whatever problem
    // or question prompt then holds. With it, the save goes on in the metadata window.
    if (auto metadata = confirm_save_path(editor.session->doc, prompt, environment_.env("HOME"))) {
      editor.metadata_prompt = std::move(*metadata);
      editor.path_prompt.reset();
    }
  } else if (!open) {
    editor.path_prompt.reset();
  }
}

// Sends the document to the node. There are three outcomes: an error is stored for the header,
// true clears an earlier problem, and false leaves the problem as it was. The sender is null when
// the program runs without a host, and apply_preset_to_ofx_node has to deal with that.
void EditorApp::apply_to_node(EditorState& editor) {
  if (host_closed_) {
    editor.command_problem = kHostClosedText;
    return;
  }
  const ipc::Sender<EditorMessage>* sender = host_ ? &host_->sender : nullptr;
  auto applied = apply_preset_to_ofx_node(editor.session->doc, sender);
  if (!applied) {
    editor.command_problem = applied.error();
  } else if (*applied) {
    editor.command_problem.reset();
  }
  core::log_flush();
}

// With unsaved changes the prompt decides and nothing closes yet. Otherwise quit_confirmed is set
// before the close request, so the guard in editor_frame lets it through without asking again.
void EditorApp::quit(ui::Toolkit& toolkit, EditorState& editor) {
  if (is_dirty(editor.session->doc)) {
    editor.discard_prompt = DiscardPrompt::Quit;
    return;
  }
  editor.quit_confirmed = true;
  toolkit.send_close();
}

// Draws the menus and the buttons beside them. Leaving is reported through back_to_library and
// carried out by update after the frame; Apply, Save and Open are noted as flags and run at the
// end.
void EditorApp::menu_bar(ui::Toolkit& toolkit, EditorState& editor, bool& back_to_library) {
  EditorSession& session = *editor.session;
  const bool host_origin = std::holds_alternative<OriginHostSession>(session.doc.origin);
  const Instant now = frame_instant(toolkit);
  auto leave = [&] {
    if (is_dirty(session.doc)) {
      editor.discard_prompt = DiscardPrompt::Leave;
    } else {
      back_to_library = true;
    }
  };
  if (!ImGui::BeginMenuBar()) return;
  bool open_requested = false;
  bool save_requested = false;
  bool apply_requested = false;
  // Once the host is gone there is no node to apply to; the item stays, greyed, and says why.
  const bool can_apply = !host_closed_;
  const auto why_not_apply = [&] {
    // A disabled item does not report hovering by default, so the flag is needed for the tooltip.
    // The test looks at the last item, so this must be called before another one is drawn.
    if (!can_apply && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
      ImGui::SetTooltip("%s", kHostClosedText);
    }
  };
  if (begin_menu("File")) {
    if (host_origin) {
      if (ImGui::MenuItem("Apply to Node", can_apply ? "Ctrl+S" : nullptr, false, can_apply))
        apply_requested = true;
      ui::probe_last_item("File/Apply to Node", can_apply);
      why_not_apply();
    }
    if (ImGui::MenuItem("Browse Library")) leave();
    ui::probe_last_item("File/Browse Library");
    if (ImGui::MenuItem("Open")) open_requested = true;
    ui::probe_last_item("File/Open");
    // Ctrl+S means Apply while there is a node to apply to and Save otherwise; the shortcut code
    // in editor_frame makes the same choice, so the two must be changed together.
    const bool save_shortcut = !host_origin || !can_apply;
    if (ImGui::MenuItem(host_origin ? "Save Copy As" : "Save As",
                        save_shortcut ? "Ctrl+S" : nullptr)) {
      save_requested = true;
    }
    ui::probe_last_item(host_origin ? "File/Save Copy As" : "File/Save As");
    ImGui::Separator();
    if (ImGui::MenuItem("Quit")) {
      quit(toolkit, editor);
      back_to_library = false;
    }
    ui::probe_last_item("File/Quit");
    ImGui::EndMenu();
  }
  ui::probe_last_item("File");
  if (begin_menu("Edit")) {
    // With 3 entries and the cursor at 2, the newest, Undo is enabled and Redo is not, as 2 + 1 <
    // 3 fails; at cursor 0 it is the other way round.
    if (ImGui::MenuItem("Undo", "Ctrl+Z", false, session.doc.undo.cursor() > 0)) session.undo();
    if (ImGui::MenuItem("Redo", "Ctrl+Shift+Z", false,
                        session.doc.undo.cursor() + 1 < session.doc.undo.size())) {
      session.redo();
    }
    ImGui::EndMenu();
  }
  if (begin_menu("View")) {
    ui::ThemeState& theme = toolkit.theme();
    if (ImGui::MenuItem("Zoom In", "Ctrl+Plus")) theme.set_zoom(theme.zoom() * 1.1f);
    if (ImGui::MenuItem("Zoom Out", "Ctrl+Minus")) theme.set_zoom(theme.zoom() / 1.1f);
    if (ImGui::MenuItem("Reset Zoom", "Ctrl+0")) theme.set_zoom(1.0f);
    ImGui::EndMenu();
  }
  if (begin_menu("Help")) {
    if (ImGui::MenuItem("Quick Manual")) editor.manual_open = true;
    ImGui::EndMenu();
  }
  if (ui::probed_button("Back to Library")) leave();
  if (host_origin) {
    ImGui::BeginDisabled(!can_apply);
    if (ImGui::Button("Apply to Node")) apply_requested = true;
    ImGui::EndDisabled();
    ui::probe_last_item("Apply to Node", can_apply);
    why_not_apply();
  }
  ImGui::EndMenuBar();
  // The commands run after the menu is closed: the dialogs block, and Open replaces the session.
  if (apply_requested) apply_to_node(editor);
  if (save_requested) save_as(editor);
  // Last, because open_file can destroy the EditorSession that session refers to.
  if (open_requested) open_file(editor, now);
}

// Draws the status line: title, author, the most pressing problem and the theme button. The texts
// go to the theme's font coverage first, before this function draws anything with them.
void EditorApp::document_header(ui::Toolkit& toolkit, EditorState& editor) {
  const EditorSession& session = *editor.session;
  const DocumentState& doc = session.doc;
  // The document's own words may carry any script: the font atlas takes them in.
  ui::ThemeState& theme = toolkit.theme();
  for (const auto* text : {&doc.lens_system.label, &doc.author_name, &doc.description}) {
    if (*text) theme.cover(**text);
  }
  if (const auto& path = origin_path(doc.origin)) theme.cover(path->native());
  if (editor.metadata_prompt) {
    for (const std::string* text : {&editor.metadata_prompt->label, &editor.metadata_prompt->author,
                                    &editor.metadata_prompt->description}) {
      theme.cover(*text);
    }
  }
  if (editor.command_problem) theme.cover(*editor.command_problem);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted("ZelvikStudio Editor");
  ImGui::SameLine();
  ImGui::TextDisabled("|");
  ImGui::SameLine();
  std::string title = "Lens: " + document_title(doc.lens_system.label, doc.origin);
  if (const auto* host = std::get_if<OriginHostSession>(&doc.origin)) {
    const std::uint64_t id =
        session.host_inputs ? session.host_inputs->session_id : host->session_id;
    title += " | OFX Node Session " + std::to_string(id);
  }
  if (is_dirty(doc)) title += " *";
  ImGui::TextUnformatted(title.c_str());
  // Tests the title text just drawn, so no item may be put in between.
  if (const auto& path = origin_path(doc.origin); path && ImGui::IsItemHovered()) {
    ImGui::SetTooltip("Source file: %s", path->string().c_str());
  }
  ImGui::SameLine();
  ImGui::TextDisabled("|");
  ImGui::SameLine();
  const std::string author = "Author: " + doc.author_name.value_or("Unknown author");
  ImGui::TextUnformatted(author.c_str());
  if (doc.description && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", doc.description->c_str());

  // Problems, most pressing first: views that could not be prepared, a failed command, the engine.
  std::optional<std::pair<std::string, std::string>> problem;
  if (host_closed_ && std::holds_alternative<OriginHostSession>(doc.origin)) {
    problem.emplace(kHostClosedText, kHostClosedText);
  } else if (session.gpu_view == GpuViewState::Failed) {
    problem.emplace("GPU views unavailable", session.gpu_view_error.value_or("unknown reason"));
  } else if (editor.command_problem) {
    problem.emplace(*editor.command_problem, *editor.command_problem);
  } else if (session.engine_problem) {
    problem.emplace(problem_heading(*session.engine_problem), session.engine_problem->message);
  }
  if (problem) {
    ImGui::SameLine();
    ImGui::TextDisabled("|");
    ImGui::SameLine();
    const ImVec4 error = ImVec4(ui::error_text.r / 255.0f, ui::error_text.g / 255.0f,
                                ui::error_text.b / 255.0f, 1.0f);
    ImGui::TextColored(ImGui::ColorConvertU32ToFloat4(pulsing_mark_colour(toolkit.time())),
                       "\xE2\x97\x8F");
    ui::probe_last_item("problem mark");
    ImGui::SameLine();
    const std::string text = session.gpu_view == GpuViewState::Failed
                                 ? problem->first + ": " + problem->second
                                 : problem->first;
    ImGui::TextColored(error, "%s", text.c_str());
    ui::probe_last_item(text);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", problem->second.c_str());
    toolkit.request_repaint_after(std::chrono::milliseconds(16));  // the mark keeps pulsing
  }
  // Places the button 110 units in from the right edge: a content edge at 800 gives 690. In a
  // window narrower than that the offset is 0, which SameLine treats as directly after the last
  // item.
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - 110.0f, 0.0f));
  theme_toggle(toolkit);
}

// Draws the floating windows over the panels: manual, settings, save path, metadata and discard
// prompt. They are independent, and more than one can be open. The discard prompt comes last,
// because agreeing to it can replace the session that the windows before it use.
void EditorApp::editor_windows(ui::Toolkit& toolkit, EditorState& editor, bool& back_to_library) {
  const ImGuiIO& io = ImGui::GetIO();
  const ImVec2 centre(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.5f);
  constexpr ImGuiWindowFlags kPromptFlags =
      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
      ImGuiWindowFlags_AlwaysAutoResize;
  if (editor.manual_open) {
    const auto& pages = widgets::manual_pages();
    // Keeps the page inside the list before and after drawing, as drawing can change it. The
    // subtraction needs at least one page.
    editor.manual_page = std::min<std::size_t>(editor.manual_page, pages.size() - 1);
    ImGui::SetNextWindowSize(ImVec2(884, 320), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(420, 220), ImVec2(FLT_MAX, FLT_MAX));
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.4f),
                            ImGuiCond_FirstUseEver, ImVec2(0.5f, 0.5f));
    bool open = true;
    if (ImGui::Begin("Quick Manual", &open,
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
      widgets::draw_quick_manual(pages, editor.manual_page, toolkit.input(),
                                 toolkit.theme().fonts());
    }
    ImGui::End();
    editor.manual_open = open;
    editor.manual_page = std::min<std::size_t>(editor.manual_page, pages.size() - 1);
  }

  draw_settings_windows(toolkit, *editor.session, editor.panels, frame_instant(toolkit));

  if (editor.path_prompt) save_path_window(editor, centre);

  if (editor.metadata_prompt) {
    MetadataPrompt& prompt = *editor.metadata_prompt;
    bool open = true;
    bool save = false;
    ImGui::SetNextWindowPos(centre, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(420, 0), ImGuiCond_Appearing);
    // AlwaysAutoResize is taken out so the width of 420 holds; a height of 0 still lets the window
    // fit its content.
    if (ImGui::Begin("Preset Metadata", &open, kPromptFlags & ~ImGuiWindowFlags_AlwaysAutoResize)) {
      ImGui::TextUnformatted("Label, author, and description are saved into the preset file.");
      ImGui::Dummy(ImVec2(0, 8));
      ImGui::TextUnformatted("Label");
      ImGui::InputText("##label", &prompt.label);
      ui::probe_last_item("Label");
      ImGui::TextUnformatted("Author");
      ImGui::InputText("##author", &prompt.author);
      ui::probe_last_item("Author");
      ImGui::TextUnformatted("Description");
      ImGui::InputTextMultiline(
          "##description", &prompt.description,
          ImVec2(-FLT_MIN, ImGui::GetTextLineHeight() * 4 + ImGui::GetStyle().FramePadding.y * 2));
      ui::probe_last_item("Description");
      ImGui::Dummy(ImVec2(0, 12));
      if (ui::probed_button("Cancel##metadata")) open = false;
      ImGui::SameLine();
      if (ui::probed_button("Save##metadata")) save = true;
    }
    ImGui::End();
    if (save) {
      // Reads prompt, so it has to run before the reset that destroys it. From here the save waits
      // for its thumbnail.
      editor.pending_save = confirm_metadata(*editor.session, prompt);
      editor.metadata_prompt.reset();
    } else if (!open) {
      editor.metadata_prompt.reset();
    }
  }

  if (editor.discard_prompt) {
    const DiscardPrompt prompt = *editor.discard_prompt;
    const bool quitting = prompt == DiscardPrompt::Quit;
    bool open = true;
    bool confirmed = false;
    ImGui::SetNextWindowPos(centre, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(360, 0), ImGuiCond_Appearing);
    if (ImGui::Begin("Discard Current Changes?", &open,
                     kPromptFlags & ~ImGuiWindowFlags_AlwaysAutoResize)) {
      if (host_closed_ && std::holds_alternative<OriginHostSession>(editor.session->doc.origin)) {
        ImGui::TextWrapped("The node's host has closed: these changes can no longer be applied.");
      }
      ImGui::TextUnformatted(prompt == DiscardPrompt::Open
                                 ? "Are you sure you want to open another preset?"
                                 : "Are you sure you want to leave the editor?");
      ImGui::TextUnformatted("Current changes will be lost.");
      ImGui::Dummy(ImVec2(0, 12));
      if (ui::probed_button("Cancel##discard")) open = false;
      ImGui::SameLine();
      const char* confirm = quitting                        ? "Quit Without Saving"
                            : prompt == DiscardPrompt::Open ? "Open Without Saving"
                                                            : "Leave Without Saving";
      if (ui::probed_button(confirm)) confirmed = true;
    }
    ImGui::End();
    if (confirmed) {
      editor.discard_prompt.reset();
      if (quitting) {
        editor.quit_confirmed = true;
        toolkit.send_close();
      } else if (prompt == DiscardPrompt::Open) {
        // The screen the plug-in asks for replaces this one after the frame.
        if (editor.pending_host_request) {
          agreed_host_request_ = std::exchange(editor.pending_host_request, std::nullopt);
        } else if (editor.pending_open) {
          open_document(editor, *std::exchange(editor.pending_open, std::nullopt),
                        frame_instant(toolkit));
        }
      } else {
        back_to_library = true;
      }
    } else if (!open) {
      // Cancelled: the document and its history stay as they are.
      editor.discard_prompt.reset();
      // Both are dropped, so a later prompt cannot open something the artist has already turned
      // down.
      editor.pending_open.reset();
      editor.pending_host_request.reset();
    }
  }
}

// Runs one editor frame and returns true when the artist goes back to the library. The close guard
// and the session step come first, then shortcuts, panels and floating windows, and last the undo
// snapshot, so that edits from all of them fall into one entry. While the GPU views are prepared
// it returns early, without panels, shortcuts or snapshot.
bool EditorApp::editor_frame(ui::Toolkit& toolkit, EditorState& editor) {
  const Instant now = frame_instant(toolkit);
  if (!editor.session) open_session(editor, now);
  bool back_to_library = false;

  // The close guard: a dirty document asks first.
  if (toolkit.close_requested() && !editor.quit_confirmed) {
    if (is_dirty(editor.session->doc)) {
      // Stops this close; a yes in the prompt sets quit_confirmed and sends a new one, which then
      // passes.
      toolkit.cancel_close();
      editor.discard_prompt = DiscardPrompt::Quit;
    } else {
      editor.quit_confirmed = true;
    }
  }

  // One engine result, the scheduler, and the GPU views' preparation.
  {
    ui::FramePartTimer part("engine result");
    const RepaintRequest repaint = editor.session->frame_step(now);
    // Rounded up, not down: 16.2 ms becomes 17. Waking at 16 would be too early for the step that
    // is due, and cost another frame.
    if (repaint.after)
      toolkit.request_repaint_after(std::chrono::ceil<std::chrono::milliseconds>(*repaint.after));
  }
  if (environment_.timed_edits > 0) {
    // The counter goes down only when timed_light_edit reports an edit, so a frame without one
    // does not use up a turn.
    if (editor.session->timed_light_edit(now) && --environment_.timed_edits == 0) {
      core::log_info(kTarget, "Timed edits sent");
      core::log_flush();
    }
    // Looks again for a settled preview to edit.
    toolkit.request_repaint_after(std::chrono::milliseconds(100));
  }
  // A confirmed save is written once its thumbnail (or its failure) is back.
  if (editor.pending_save && !editor.session->thumbnail_task) {
    if (auto thumbnail = editor.session->take_thumbnail()) {
      // pending_save is emptied before the write, so a failed save is reported once and not tried
      // again each frame.
      auto saved = save_preset_to_path(
          editor.session->doc, *std::exchange(editor.pending_save, std::nullopt), thumbnail);
      if (saved) {
        editor.command_problem.reset();
      } else {
        editor.command_problem = saved.error();
      }
    }
  }
  EditorSession& session = *editor.session;
  const ImGuiIO& io = ImGui::GetIO();

  if (session.gpu_view == GpuViewState::Preparing) {
    layout_.begin(ImVec2(0, 0), io.DisplaySize);
    layout_.central("editor_preparing", [&] { gpu_preparation_overlay(toolkit); });
    // The panels' icons are made meanwhile, a few a frame, rather than all in the first frame
    // that shows the panels.
    ui::prepare_icons(3);
    toolkit.request_repaint_after(std::chrono::milliseconds(50));
    return false;
  }

  take_lens_view_pick(session, editor.panels);

  // Keyboard zoom works even while a text field has focus. Each key reads the zoom the frame
  // started with, so of several keys in one frame the last rule wins; the theme clamps it.
  ui::InputLog& input = toolkit.input();
  {
    ui::ThemeState& theme = toolkit.theme();
    const float start = theme.zoom();
    std::optional<float> zoom;
    // Starting at 1.0, Ctrl+Plus and Ctrl+Minus in the same frame give 1 / 1.1, about 0.91, and
    // not 1.0.
    if (input.count_presses(ui::Key::Plus, {.ctrl = true}) > 0) zoom = start * 1.1f;
    if (input.count_presses(ui::Key::Minus, {.ctrl = true}) > 0) zoom = start / 1.1f;
    if (input.count_presses(ui::Key::Num0, {.ctrl = true}) > 0) zoom = 1.0f;
    if (zoom) {
      theme.set_zoom(*zoom);
      toolkit.request_repaint();
    }
  }
  // The other shortcuts belong to a focused text field while it has one.
  if (!io.WantTextInput) {
    if (input.consume_shortcut(ui::Key::Z, true, true)) {
      session.redo();  // never an undo, even at the newest entry
    } else if (input.consume_shortcut(ui::Key::Z, true, false)) {
      session.undo();
    }
    // Delete removes the selected element, unless the last pick was a ghost in the flare view.
    if (input.consume_shortcut(ui::Key::Delete, false, false) &&
        !session.doc.selection.ghost_focus && session.doc.selected_element &&
        *session.doc.selected_element < session.doc.lens_system.elements.size()) {
      auto& elements = session.doc.lens_system.elements;
      // With 5 elements, deleting index 4 selects 3, deleting index 1 selects the element that
      // moves into place 1, and deleting the only element clears the selection. The index is
      // copied first because the selection is about to be rewritten.
      const std::size_t index = *session.doc.selected_element;
      elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(index));
      session.doc.selected_element =
          elements.empty() ? std::nullopt
                           : std::optional<std::size_t>(std::min(index, elements.size() - 1));
      session.request_preview_update(ChangeReport{.structure_changed = true, .mark_changed = true},
                                     now);
    }
    if (input.consume_shortcut(ui::Key::S, true, false)) {
      // With the host gone, a host document is saved to a file, so Ctrl+S still has an effect.
      if (std::holds_alternative<OriginHostSession>(session.doc.origin) && !host_closed_) {
        apply_to_node(editor);
      } else {
        save_as(editor);
      }
    }
  }

  // The order of the calls shapes the layout: each panel takes its side from the space left by
  // those before it, and the central area gets the rest.
  layout_.begin(ImVec2(0, 0), io.DisplaySize);
  layout_.panel({"editor_top", ui::Side::Top, 32.0f, 20.0f, std::nullopt, false, true,
                 ImGuiWindowFlags_MenuBar},
                [&] {
                  ui::FramePartTimer part("menu bar");
                  menu_bar(toolkit, editor, back_to_library);
                });
  // File > Open may have replaced the session.
  EditorSession& current = *editor.session;
  layout_.panel({"editor_bottom", ui::Side::Bottom, 40.0f, 20.0f, std::nullopt, false, true}, [&] {
    ui::FramePartTimer part("header");
    document_header(toolkit, editor);
  });
  layout_.panel({"editor_left", ui::Side::Left, 200.0f, 96.0f, std::nullopt, true}, [&] {
    ui::FramePartTimer part("settings panel");
    DocumentState& doc = current.doc;
    const auto engine_before = doc.render_settings.rendering.engine;
    sanitize_sensor_window(doc.render_settings.sensor_window);
    const ChangeReport report = render_settings::render_settings_panel(
        doc.render_settings, doc.lens_system.elements, doc.cursor_settings);
    // Run again after the panel, so that what was just edited passes through it too before the
    // preview request.
    sanitize_sensor_window(doc.render_settings.sensor_window);
    if (doc.render_settings.rendering.engine != engine_before) current.renderer_changed();
    if (report.any()) current.request_preview_update(report, now);
  });
  layout_.panel({"editor_right", ui::Side::Right, 320.0f, 260.0f, 450.0f, true}, [&] {
    ui::FramePartTimer part("lens system panel");
    draw_lens_system_side(toolkit, current, editor.panels, now);
  });
  // The centre: the lens view in a bottom panel the artist can resize (at first 0.3 of the
  // height), the flare view above it.
  const float lens_height = std::floor(layout_.remaining_size().y * 0.3f);
  // The minimum is capped by the starting height: with 50 left, the height is floor(15.0) = 15,
  // and a fixed minimum of 20 would be above it.
  layout_.panel({"editor_lens", ui::Side::Bottom, lens_height, std::min(lens_height, 20.0f),
                 std::nullopt, true},
                [&] {
                  ImGui::BeginChild(
                      "lens_view", ImVec2(0, 0), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
                  ui::FramePartTimer part("lens view");
                  draw_lens_view_area(toolkit, current, editor.panels, environment_.lens_view);
                  ImGui::EndChild();
                });
  layout_.central("editor_central", [&] {
    ui::FramePartTimer part("flare view");
    ImGui::BeginChild("flare_view", ImVec2(0, 0), true);
    if (current.gpu_view == GpuViewState::Failed) {
      muted("GPU views unavailable: " + current.gpu_view_error.value_or("unknown reason"));
    } else {
      flare_view::draw_editor_flare_view(toolkit, current,
                                         {environment_.env, environment_.file_dialog.get()});
      open_requested_settings_windows(current, editor.panels);
      if (current.first_image_shown()) toolkit.picture_shown();
    }
    ImGui::EndChild();
  });

  {
    ui::FramePartTimer part("windows");
    editor_windows(toolkit, editor, back_to_library);
  }
  // The discard prompt may have opened another document.
  request_selected_ghost_rays(toolkit, *editor.session);

  // The frame's edits become one undo entry; a drag becomes one at its release.
  editor.session->end_frame({input.any_pointer_button_held(), input.any_pointer_release()});
  return back_to_library;
}

}  // namespace zelvik::gui
