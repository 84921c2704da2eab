#pragma once
// The editor's top-level application object: it reads the plug-in's requests at the start of
// every frame, decides which screen the window shows, and draws that screen.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "gui/app/app_types.hpp"
#include "gui/app/editor_panels.hpp"
#include "gui/app/editor_screen.hpp"
#include "gui/app/editor_session.hpp"
#include "gui/app/host_channel.hpp"
#include "gui/app/host_watcher.hpp"
#include "gui/app/startup.hpp"
#include "gui/browser/browser_window.hpp"
#include "gui/dialogs/file_dialog.hpp"
#include "gui/ui/layout.hpp"
#include "gui/ui/toolkit.hpp"

namespace zelvik::gui {

// The preset library screen: the preset browser over the shipped and custom folders.
struct LibraryState {
  std::optional<std::uint64_t> session_id;
  BrowserState browser;
};

// The document editor screen.
struct EditorState {
  core::Preset preset;
  DocumentOrigin origin;
  bool manual_open = false;
  std::size_t manual_page = 0;
  bool quit_confirmed = false;
  // The open document's session; made by the first editor frame.
  std::unique_ptr<EditorSession> session{};
  std::optional<DiscardPrompt> discard_prompt{};
  std::optional<MetadataPrompt> metadata_prompt{};
  // Where no file dialog answers, Save As asks for the folder and name here.
  std::optional<SavePathPrompt> path_prompt{};
  std::optional<PendingSave> pending_save{};
  // The last failure of a save, an apply or a dialog, shown in the header until the next success.
  std::optional<std::string> command_problem{};
  // A file chosen with File > Open while the document had unsaved changes: opened once the
  // artist agrees to discard them.
  std::optional<PendingOpen> pending_open{};
  // The plug-in's request for another session while the document had unsaved changes: taken
  // once the artist agrees to discard them, dropped when they decline.
  std::optional<EditorSessionRequest> pending_host_request{};
  EditorPanels panels{};
};

using AppMode = std::variant<LibraryState, EditorState>;

// What a screen needs from outside the app.
struct AppEnvironment {
  std::filesystem::path bundled_presets_dir;
  std::optional<std::filesystem::path> browser_root;  // ZELVIK_BROWSER_ROOT
  std::optional<std::filesystem::path> session_file;  // gui-session.json
  bool open_manual = false;                           // test hook: the manual shows at once
  bool open_ocio_window = false;                      // test hook: the OCIO window shows at once
  std::uint32_t timed_edits = 0;  // benchmarks: light moves timed once the preview settles
  // What the library reads of the environment (data folder, browser root).
  core::EnvLookup env = core::process_environment();
  // The desktop's file dialogs; the desktop back end when none is given.
  std::shared_ptr<dialogs::FileDialogService> file_dialog;
  // Completes a new editor session's inputs: the window's GPU device and queue, the lens view's
  // pipeline preparation; tests put a stand-in engine here.
  std::function<void(EditorSessionInputs&)> session_setup;
  // The lens view's GPU side; none: the view draws its controls without a picture.
  std::optional<LensViewGpu> lens_view;
};

// The presets folder of the bundle the program runs from.
std::filesystem::path bundled_presets_dir();

class EditorApp {
 public:
  EditorApp(StartupState startup, AppEnvironment environment);

  // Starts waking the loop through `wake` when the host channel becomes readable.
  void watch_host(std::function<void()> wake);

  void update(ui::Toolkit& toolkit);
  void start_host_session(SessionRequest request);

  const AppMode& mode() const { return mode_; }
  AppMode& mode() { return mode_; }
  const std::optional<HostInputs>& host_inputs() const { return host_inputs_; }
  const DocumentOrigin& origin() const { return origin_; }

 private:
  void poll_host(ui::Toolkit& toolkit);
  // Makes the plug-in's session request the app's and opens the screen it asks for.
  void take_host_request(const EditorSessionRequest& request);
  void library_frame(ui::Toolkit& toolkit, LibraryState& library);
  void carry_out(BrowserAction action);
  // True when the user asked to go back to the library.
  bool editor_frame(ui::Toolkit& toolkit, EditorState& editor);
  void theme_toggle(ui::Toolkit& toolkit);
  void open_session(EditorState& editor, Instant now);
  void menu_bar(ui::Toolkit& toolkit, EditorState& editor, bool& back_to_library);
  void document_header(ui::Toolkit& toolkit, EditorState& editor);
  void editor_windows(ui::Toolkit& toolkit, EditorState& editor, bool& back_to_library);
  void open_file(EditorState& editor, Instant now);
  void open_document(EditorState& editor, PendingOpen open, Instant now);
  void save_as(EditorState& editor);
  void save_path_window(EditorState& editor, ImVec2 centre);
  void apply_to_node(EditorState& editor);
  void quit(ui::Toolkit& toolkit, EditorState& editor);

  std::optional<HostChannel> host_;
  bool host_closed_ = false;
  std::optional<HostInputs> host_inputs_;
  DocumentOrigin origin_;
  AppEnvironment environment_;
  AppMode mode_;
  ui::PanelLayout layout_;
  std::unique_ptr<HostWatcher> watcher_;
  // A held host request the artist agreed to, taken once the editor's frame is over.
  std::optional<EditorSessionRequest> agreed_host_request_;
};

}  // namespace zelvik::gui
