#include "gui/app/editor_app.hpp"

#include <imgui.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "core/util/log.hpp"
#include "gui/app/session_settings.hpp"
#include "gui/widgets/help/manual.hpp"

namespace zelvik::gui {
namespace {

constexpr std::string_view kTarget = "zelvik_gui";
// Failures other than "nothing waiting" and "closed" are expected to be transient; after this
// many in a row the frame goes on and the next frame tries again.
constexpr int kMaxReceiveFailures = 64;

std::string document_title(const EditorState& editor) {
  if (const auto& label = editor.preset.lens_system.label) {
    std::string trimmed = *label;
    const auto first = trimmed.find_first_not_of(" \t\r\n");
    const auto last = trimmed.find_last_not_of(" \t\r\n");
    if (first != std::string::npos) return trimmed.substr(first, last - first + 1);
  }
  const std::optional<std::filesystem::path>* path = nullptr;
  if (const auto* file = std::get_if<OriginFile>(&editor.origin)) path = &file->path;
  if (const auto* host = std::get_if<OriginHostSession>(&editor.origin)) path = &host->source_path;
  if (path != nullptr && *path && !(*path)->stem().empty()) return (*path)->stem().string();
  return "Untitled";
}

void heading(const ui::Toolkit& toolkit, const char* text) {
  ImFont* font = const_cast<ui::Toolkit&>(toolkit).theme().fonts().heading;
  if (font != nullptr) ImGui::PushFont(font);
  ImGui::TextUnformatted(text);
  if (font != nullptr) ImGui::PopFont();
}

void muted(const std::string& text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  ImGui::TextWrapped("%s", text.c_str());
  ImGui::PopStyleColor();
}

}  // namespace

std::filesystem::path bundled_presets_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "presets";
  // <bundle>/Contents/Linux-x86-64/ZelvikStudio -> <bundle>/Contents/Resources/presets
  return exe.parent_path().parent_path() / "Resources" / "presets";
}

EditorApp::EditorApp(StartupState startup, AppEnvironment environment)
    : host_(std::move(startup.host)),
      host_inputs_(std::move(startup.host_inputs)),
      origin_(std::move(startup.origin)),
      environment_(std::move(environment)),
      mode_(LibraryState{}) {
  if (!environment_.file_dialog) environment_.file_dialog = platform::make_desktop_file_dialog(environment_.env);
  start_host_session(std::move(startup.startup_request));
}

void EditorApp::watch_host(std::function<void()> wake) {
  if (!host_) return;
  watcher_ = std::make_unique<HostWatcher>(host_->receiver.raw().native_handle(), std::move(wake));
}

void EditorApp::start_host_session(SessionRequest request) {
  if (auto* library = std::get_if<SessionLibrary>(&request)) {
    LibraryState state;
    state.session_id = library->session_id;
    state.browser = open_browser_state(library->session_id, environment_.env);
    mode_ = std::move(state);
    return;
  }
  if (auto* editor = std::get_if<SessionEditor>(&request)) {
    EditorState state{std::move(editor->preset), origin_};
    state.manual_open = environment_.open_manual;
    mode_ = std::move(state);
    return;
  }
  auto& open = std::get<SessionOpenFile>(request);
  auto preset = load_preset_file(open.path);
  if (!preset) {
    core::log_error(kTarget, "Failed to load preset: {}", preset.error());
    return;
  }
  DocumentOrigin origin = origin_;
  if (auto* host = std::get_if<OriginHostSession>(&origin)) {
    host->source_path = open.path;
  } else {
    origin = OriginFile{open.path};
  }
  mode_ = EditorState{std::move(*preset), std::move(origin)};
}

void EditorApp::poll_host(ui::Toolkit& toolkit) {
  if (!host_ || host_closed_) return;
  int failures = 0;
  for (;;) {
    auto received = host_->receiver.raw().try_recv();
    if (!received) {
      if (received.error().kind == ipc::ErrorKind::Closed ||
          received.error().kind == ipc::ErrorKind::Disconnected) {
        core::log_info(kTarget, "OFX GUI IPC disconnected");
        core::log_flush();
        toolkit.send_close();
        // A closed channel stays closed: no more polling, and the watcher stays disarmed, so
        // a close that a later guard cancels does not wake the loop again and again.
        host_closed_ = true;
        return;
      }
      core::log_warn(kTarget, "Ignoring invalid OFX GUI IPC request: {}", received.error().message());
      if (++failures >= kMaxReceiveFailures) break;
      continue;
    }
    if (!*received) break;  // nothing waiting
    auto request = decode_host_request(std::move(**received));
    if (!request) {
      core::log_warn(kTarget, "Ignoring invalid OFX GUI IPC request: {}", request.error().message());
      core::log_flush();
      continue;
    }
    if (std::holds_alternative<ofx_plugin::editor::Shutdown>(*request)) {
      core::log_info(kTarget, "Host requested GUI shutdown");
      core::log_flush();
      toolkit.send_close();
      break;
    }
    const auto& session = std::get<ofx_plugin::editor::OpenSession>(*request).session;
    core::log_info(kTarget, "Host opened session {}", session.session_id);
    host_inputs_ = host_inputs_from(session);
    origin_ = OriginHostSession{session.context.context_path, session.session_id};
    start_host_session(session_request_for(session));
    core::log_flush();
  }
  if (watcher_) watcher_->rearm();
}

void EditorApp::update(ui::Toolkit& toolkit) {
  poll_host(toolkit);
  if (auto* editor = std::get_if<EditorState>(&mode_)) {
    if (editor_frame(toolkit, *editor)) {
      std::optional<std::uint64_t> id;
      if (const auto* host = std::get_if<OriginHostSession>(&origin_)) id = host->session_id;
      start_host_session(SessionLibrary{id});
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

void EditorApp::carry_out(BrowserAction action) {
  if (auto* open = std::get_if<OpenInEditor>(&action)) {
    start_host_session(SessionOpenFile{open->path});
    return;
  }
  auto& apply = std::get<ApplyToNode>(action);
  if (!host_) return;
  ofx_plugin::editor::ApplyPreset message{apply.host_request_id, std::move(apply.preset), apply.path};
  if (auto sent = encode_gui_message(host_->sender, std::move(message)); !sent) {
    core::log_error(kTarget, "Failed to send preset to OFX node: {}", sent.error().message());
  } else {
    core::log_info(kTarget, "Sent preset {} to OFX node session {}", apply.path.string(), apply.host_request_id);
  }
  core::log_flush();
}

bool EditorApp::editor_frame(ui::Toolkit& toolkit, EditorState& editor) {
  bool back_to_library = false;
  // The close guard: a document is never dirty yet, so a close passes.
  if (toolkit.close_requested() && !editor.quit_confirmed) editor.quit_confirmed = true;

  // Keyboard zoom works even while a text field has focus. Each key reads the zoom the frame
  // started with, so of several keys in one frame the last rule wins; the theme clamps it.
  {
    ui::InputLog& input = toolkit.input();
    ui::ThemeState& theme = toolkit.theme();
    const float start = theme.zoom();
    std::optional<float> zoom;
    if (input.count_presses(ui::Key::Plus, {.ctrl = true}) > 0) zoom = start * 1.1f;
    if (input.count_presses(ui::Key::Minus, {.ctrl = true}) > 0) zoom = start / 1.1f;
    if (input.count_presses(ui::Key::Num0, {.ctrl = true}) > 0) zoom = 1.0f;
    if (zoom) {
      theme.set_zoom(*zoom);
      toolkit.request_repaint();
    }
  }

  const ImGuiIO& io = ImGui::GetIO();
  layout_.begin(ImVec2(0, 0), io.DisplaySize);
  layout_.panel({"editor_top", ui::Side::Top, 32.0f, 20.0f, std::nullopt, false, true,
                 ImGuiWindowFlags_MenuBar},
                [&] {
    if (ImGui::BeginMenuBar()) {
      if (ImGui::BeginMenu("File")) {
        if (ImGui::MenuItem("Back to Library")) back_to_library = true;
        ImGui::Separator();
        if (ImGui::MenuItem("Quit")) toolkit.send_close();
        ImGui::EndMenu();
      }
      if (ImGui::BeginMenu("View")) {
        ui::ThemeState& theme = toolkit.theme();
        if (ImGui::MenuItem("Zoom In", "Ctrl+Plus")) theme.set_zoom(theme.zoom() * 1.1f);
        if (ImGui::MenuItem("Zoom Out", "Ctrl+Minus")) theme.set_zoom(theme.zoom() / 1.1f);
        if (ImGui::MenuItem("Reset Zoom", "Ctrl+0")) theme.set_zoom(1.0f);
        ImGui::EndMenu();
      }
      if (ImGui::BeginMenu("Help")) {
        if (ImGui::MenuItem("Quick Manual")) editor.manual_open = true;
        ImGui::EndMenu();
      }
      ImGui::EndMenuBar();
    }
  });
  layout_.panel({"editor_bottom", ui::Side::Bottom, 40.0f, 20.0f, std::nullopt, false, true}, [&] {
    ImGui::AlignTextToFramePadding();
    std::string title = document_title(editor);
    if (const auto* host = std::get_if<OriginHostSession>(&editor.origin)) {
      title += " | OFX Node Session " + std::to_string(host->session_id);
    }
    ImGui::TextUnformatted(title.c_str());
    ImGui::SameLine();
    const auto& author = editor.preset.metadata.author_name;
    muted(!author || author->empty() ? std::string("Unknown author") : "Author: " + *author);
    ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - 110.0f, 0.0f));
    theme_toggle(toolkit);
  });
  layout_.panel({"editor_left", ui::Side::Left, 200.0f, 96.0f, std::nullopt, true}, [&] {
    heading(toolkit, "Render Settings");
    ImGui::Separator();
  });
  layout_.panel({"editor_right", ui::Side::Right, 320.0f, 260.0f, 450.0f, true}, [&] {
    heading(toolkit, "Lens System");
    ImGui::Separator();
    muted(std::to_string(editor.preset.lens_system.elements.size()) + " elements");
  });
  layout_.central("editor_central", [&] {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float lens_height = std::floor(avail.y * 0.3f);
    ImGui::BeginChild("flare_view", ImVec2(0, avail.y - lens_height - ImGui::GetStyle().ItemSpacing.y), true);
    ImGui::EndChild();
    ImGui::BeginChild("lens_view", ImVec2(0, 0), true);
    ImGui::EndChild();
  });

  if (editor.manual_open) {
    const auto& pages = widgets::manual_pages();
    editor.manual_page = std::min<std::size_t>(editor.manual_page, pages.size() - 1);
    ImGui::SetNextWindowSize(ImVec2(884, 320), ImGuiCond_FirstUseEver);
    ImGui::SetNextWindowSizeConstraints(ImVec2(420, 220), ImVec2(FLT_MAX, FLT_MAX));
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x * 0.5f, io.DisplaySize.y * 0.4f), ImGuiCond_FirstUseEver,
                            ImVec2(0.5f, 0.5f));
    bool open = true;
    if (ImGui::Begin("Quick Manual", &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings)) {
      widgets::draw_quick_manual(pages, editor.manual_page, toolkit.input(), toolkit.theme().fonts());
    }
    ImGui::End();
    editor.manual_open = open;
    editor.manual_page = std::min<std::size_t>(editor.manual_page, pages.size() - 1);
  }
  return back_to_library;
}

}  // namespace zelvik::gui
