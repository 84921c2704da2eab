// The editor screen without a window: frames through the headless toolkit, widgets found by
// label, a stand-in engine on its own thread, the scripted file dialog and a local host channel.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <thread>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "core/model/container.hpp"
#include "gui/app/editor_app.hpp"
#include "gui/ui/headless_frame.hpp"
#include "gui/widgets/flare_view/flare_view_panel.hpp"
#include "gui/widgets/lens_system_edits.hpp"
#include "protocol/editor_protocol.hpp"

namespace zelvik::gui {
namespace {

using namespace std::chrono_literals;

// The document open() uses by default. Its label "Test Lens" is part of what tests expect: Save As
// proposes "Test Lens.zelvik", and a refused or cancelled open must leave this label in place. No
// elements are added here, so tests that need surfaces start from lens_document().
core::Preset small_document() {
  core::Preset p;
  p.lens_system.label = "Test Lens";
  p.ghost_setups = core::fresh_ghost_setups(5, 2);
  p.ghost_setups.lens_ghost_render_count = 4;
  return p;
}

// The switches and counters that the test thread and the engine thread share while both run, hence
// the atomics. Each holds the script through a shared_ptr, so it outlives whichever side ends
// first.
struct EngineScript {
  std::atomic<int> render_previews{0};
  std::atomic<bool> refresh_required_always{false};
  // Read when a thumbnail job arrives, so setting it before or after open() works as long as it
  // comes before the save.
  std::atomic<bool> fail_thumbnails{false};
  std::atomic<int> last_preview_update{-1};  // the PreviewUpdate of the last RenderPreview
  // Counts ray jobs whether or not they are answered with rays, so a test can tell a repeated
  // request from a single one.
  std::atomic<int> ray_requests{0};
  std::atomic<bool> no_rays{false};  // ray requests are answered without rays
};

// Answers every task at once; previews can be made to ask for a ghost refresh every time.
void stand_in_engine(std::shared_ptr<EngineScript> script, Receiver<WorkerTask> jobs,
                     Sender<EngineResult> results) {
  // Jobs are taken one at a time and each gets one answer with its own task id, which is how the
  // session's completed id catches up with its requested id. The loop ends when receive() yields
  // nothing more.
  while (auto t = jobs.receive()) {
    EngineResult r;
    if (std::holds_alternative<jobs::RefreshGhosts>(t->job)) {
      // The ghost lists go back unchanged, so a refresh completes without altering the document's
      // setups.
      r = results::GhostsRefreshed{t->task_id, t->ghost_setups()};
    } else if (const auto* th = std::get_if<jobs::GenerateThumbnail>(&t->job)) {
      if (script->fail_thumbnails) {
        r = results::Failed{t->task_id,
                            TraceInputProblem{std::nullopt, "Thumbnail failed", "no GPU", {}}};
      } else {
        // Four bytes per pixel, all 200: the 270 x 210 thumbnail of a save makes 226800 bytes. The
        // cast comes first so that the product is computed in std::size_t.
        r = results::Thumbnail{
            t->task_id, th->width, th->height,
            std::vector<std::uint8_t>(std::size_t(th->width) * th->height * 4, 200)};
      }
    } else if (const auto* rays = std::get_if<jobs::ComputeSelectedRayViz>(&t->job)) {
      // The path has three points, the first far in front of the lens at z = -1000. The answer
      // carries the request it belongs to, even when it has no rays, so that the session can
      // record what has been answered.
      ++script->ray_requests;
      RayPath path;
      path.points = {{0, 0, -1000}, {1, 0, 0}, {0.5f, 0, 20}};
      path.alive = true;
      r = results::SelectedRayViz{
          t->task_id, script->no_rays ? std::nullopt : std::optional(std::vector<RayPath>{path}),
          rays->request};
    } else if (std::holds_alternative<jobs::RenderPreview>(t->job) &&
               script->refresh_required_always) {
      // This branch and the next one both count, so render_previews is the number of RenderPreview
      // jobs however they were answered. The job travels back inside the result;
      // last_preview_update is left alone here.
      ++script->render_previews;
      results::GhostRefreshRequired rr;
      rr.task_id = t->task_id;
      rr.setups = t->ghost_setups();
      rr.job = t->job;
      r = std::move(rr);
    } else {
      // Jobs of other kinds also end up here and get a blank preview, but only a RenderPreview
      // moves the counter and the recorded update level.
      if (const auto* preview = std::get_if<jobs::RenderPreview>(&t->job)) {
        ++script->render_previews;
        script->last_preview_update = static_cast<int>(preview->update);
      }
      results::Preview p;
      p.task_id = t->task_id;
      r = std::move(p);
    }
    // A failed send means nobody takes results any more, so the thread's body returns instead of
    // waiting for another job.
    if (!results.send(std::move(r))) return;
  }
}

// Answers that no variable is set, so what the application looks up through it does not depend on
// the environment the tests run in.
core::EnvLookup empty_env() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

// Drives a real EditorApp frame by frame on the test's thread, with the engine replaced by
// stand_in_engine(). A test calls open() or open_host_session() first, then normally
// settle_start(); the other helpers read `app` and need it to exist. State can be set directly in
// the session between frames, and the next frame() makes the application react to it.
class EditorScreen : public ::testing::Test {
 protected:
  // Builds the application straight into the editor screen. A second call replaces `app`, but the
  // new application is constructed before the old one is destroyed; a test that must not have both
  // at once resets `app` itself.
  void open(DocumentOrigin origin, std::optional<HostChannel> host = std::nullopt,
            std::function<std::expected<void, std::string>()> prepare = {},
            core::Preset document = small_document(),
            std::optional<HostInputs> host_inputs = std::nullopt) {
    StartupState startup;
    startup.host = std::move(host);
    startup.origin = origin;
    // A host session gets host inputs even when the caller passes none, and their session id is
    // overwritten with the origin's. A test that passes clips can therefore leave the id unset.
    // Other origins ignore `host_inputs`.
    if (auto* h = std::get_if<OriginHostSession>(&origin)) {
      HostInputs inputs = host_inputs.value_or(HostInputs{});
      inputs.session_id = h->session_id;
      startup.host_inputs = inputs;
    }
    startup.startup_request = SessionEditor{std::move(document)};
    AppEnvironment env;
    env.env = empty_env();
    env.file_dialog = dialogs;
    // The script, `prepare` and `more_setup` are copied into the callback here, so `more_setup`
    // has to be assigned before open(); a later assignment reaches only the next open().
    env.session_setup = [script = script, prepare, more = more_setup](EditorSessionInputs& in) {
      in.engine_body = [script](Receiver<WorkerTask> jobs, Sender<EngineResult> results) {
        stand_in_engine(script, std::move(jobs), std::move(results));
      };
      in.prepare_gpu_views = prepare;
      // Runs last, so it can override the engine body and the GPU preparation set above.
      if (more) more(in);
    };
    app = std::make_unique<EditorApp>(std::move(startup), std::move(env));
  }

  // A host session over a local channel; the plug-in's ends stay in `plugin`.
  void open_host_session(std::uint64_t id) {
    // Each channel is a pair of sender first and receiver second. The editor gets the receiver of
    // host requests and the sender of editor messages; the opposite ends are stored before open(),
    // so the channel has both sides from the first frame.
    auto to_host = ipc::channel<EditorMessage>();
    auto to_editor = ipc::channel<HostRequest>();
    ASSERT_TRUE(to_host && to_editor);
    plugin.emplace(PlugInEnds{std::move(to_host->second), std::move(to_editor->first)});
    open(OriginHostSession{std::nullopt, id},
         HostChannel{std::move(to_editor->second), std::move(to_host->first)});
  }
  struct PlugInEnds {
    ipc::Receiver<EditorMessage> messages;
    ipc::Sender<HostRequest> requests;
  };
  // Resetting this drops both of the plug-in's ends at once, which is how a test makes the host go
  // away.
  std::optional<PlugInEnds> plugin;

  // One application update, then 1 ms on the frame clock. Delays measured on that clock therefore
  // pass only through frames or an explicit frames.advance(), not through real sleeping.
  void frame() {
    frames.step([this](ui::Toolkit& t) { app->update(t); });
    frames.advance(1ms);
  }
  // Frames until `done` holds; the stand-in answers on its own thread.
  template <typename Done>
  bool frames_until(Done done, int limit = 3000) {
    // The condition is tested before each frame, so nothing is drawn if it already holds, and once
    // more after the last frame. The real sleep gives the engine thread time to run: the default
    // 3000 frames allow at least 0.3 s of it.
    for (int i = 0; i < limit; ++i) {
      if (done()) return true;
      frame();
      std::this_thread::sleep_for(100us);
    }
    return done();
  }
  bool click(std::string_view label) {
    return frames.click(label, [this](ui::Toolkit& t) { app->update(t); });
  }
  // Valid only while the editor screen is open: std::get throws once the application has gone back
  // to the library.
  EditorState& editor() { return std::get<EditorState>(app->mode()); }
  EditorSession& session() { return *editor().session; }
  // Looks in the probe of the latest frame, so after a change of state a frame has to be drawn
  // before the answer reflects it.
  bool drawn(std::string_view label) const { return frames.probe().find(label) != nullptr; }
  // The first frames: the views get ready and the engine resolves the ghost lists.
  void settle_start() {
    // Waits for three things: the views have left Preparing (Failed counts too), the baseline is
    // resolved, and each requested task is answered. Without this a late ghost refresh could
    // change the document or the task ids in the middle of a test.
    frame();
    ASSERT_TRUE(frames_until([&] {
      return session().gpu_view != GpuViewState::Preparing && !session().doc.pending_baseline &&
             session().link.completed_task_id == session().link.requested_task_id;
    }));
    frame();
  }
  // An edit as a panel reports it: one undo entry at the end of the frame.
  void make_dirty() {
    // The document is changed directly, so the change must also be reported for it to become an
    // undo entry; the frame after it closes that entry. Each call adds 1 to the exposure.
    session().doc.render_settings.image.exposure += 1.0f;
    session().request_preview_update(
        ChangeReport{.mark_changed = true, .update = PreviewUpdate::PostProcess}, Instant{});
    frame();
    ASSERT_TRUE(is_dirty(session().doc));
  }

  std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
  // Completes a session's inputs after the stand-in engine is in place.
  std::function<void(EditorSessionInputs&)> more_setup;
  std::shared_ptr<dialogs::ScriptedFileDialog> dialogs =
      std::make_shared<dialogs::ScriptedFileDialog>();
  // Declared before `app`, so it is destroyed after it: the application goes away while the
  // toolkit and its ImGui context still exist. Tests rely on the size too, for example when they
  // expect centred items at x = 760.
  ui::HeadlessFrame frames{ImVec2(1520, 920)};  // the editor window's own size
  std::unique_ptr<EditorApp> app;
};

// Two glass faces, an iris and the sensor, with the small document's ghost lists.
core::Preset lens_document() {
  // Gives four elements in a fixed order: 0 the front face with glass behind it, 1 the back face
  // with air behind it, 2 the iris, 3 the sensor. Tests use these indices and the count of 4
  // directly.
  core::Preset p = small_document();
  auto face = [](double radius, core::Material medium) {
    core::Element e;
    e.default_separation_mm = 5.0;
    e.kind = core::LensSurface{core::SphericalLens{radius, 10.0}};
    e.material_after = medium;
    return e;
  };
  core::Element iris;
  iris.default_separation_mm = 5.0;
  iris.kind = core::Iris{6, 6.0, 0.0, 0.5, 1.0};
  iris.material_after = core::Air{};
  core::Element sensor;
  sensor.kind = core::SensorElement{36.0, 24.0};
  sensor.material_after = core::Air{};
  p.lens_system.elements = {face(40.0, core::SimpleGlass{1.5, 0.02}), face(-60.0, core::Air{}),
                            iris, sensor};
  return p;
}

// The process id keeps test programs that run at the same time apart, and a leftover folder of the
// same name is emptied first. The caller removes the folder when it is done.
std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("zelvik_screen_" + name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The preset a save wrote.
std::expected<core::Preset, core::PresetError> read_saved(const std::filesystem::path& path) {
  // A file that cannot be opened yields no bytes, so the caller sees the failure as a reader error
  // and not as an exception.
  std::ifstream in(path, std::ios::binary);
  return core::read_preset_container(
      std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {}));
}

TEST_F(EditorScreen, ClosingADirtyDocumentAsksFirst) {
  open(OriginFile{});
  settle_start();
  EXPECT_FALSE(is_dirty(session().doc));
  make_dirty();

  frames.request_window_close();
  frame();
  EXPECT_FALSE(frames.close_sent());
  EXPECT_EQ(editor().discard_prompt, DiscardPrompt::Quit);
  frame();
  EXPECT_TRUE(drawn("Discard Current Changes?") || drawn("Quit Without Saving"));
  // ImGui shows only the part before "##" but uses the whole label as the identity, which tells
  // this Cancel apart from the plain "Cancel" of the settings windows.
  ASSERT_TRUE(click("Cancel##discard"));
  frame();
  EXPECT_FALSE(editor().discard_prompt);
  EXPECT_FALSE(editor().quit_confirmed);
  EXPECT_FALSE(drawn("Quit Without Saving"));

  // The second round shows that cancelling left nothing behind: the same close request must raise
  // the prompt again before it can be confirmed.
  frames.request_window_close();
  frame();
  frame();
  ASSERT_TRUE(click("Quit Without Saving"));
  EXPECT_TRUE(editor().quit_confirmed);
  // The close that the confirmation sends passes the guard without another prompt.
  frame();
  EXPECT_FALSE(editor().discard_prompt);
}

// The window's close box on a dirty document: the frame that sees it either shows the prompt or
// asks for the next frame at once, and that frame shows it. Nothing waits for the pointer.
TEST_F(EditorScreen, TheUnsavedChangesPromptIsOnScreenByTheNextFrame) {
  open(OriginFile{});
  settle_start();
  make_dirty();
  const auto on_screen = [&] {
    // FindWindowByName searches the current context, so the harness's own is selected first. A
    // window that exists may still be Hidden, as ImGui does for a frame while it measures a new
    // one, so existence alone does not prove that the artist sees it.
    ImGui::SetCurrentContext(frames.context());
    const ImGuiWindow* window = ImGui::FindWindowByName("Discard Current Changes?");
    return window != nullptr && window->Active && !window->Hidden;
  };
  frames.request_window_close();
  frame();
  ASSERT_EQ(editor().discard_prompt, DiscardPrompt::Quit);
  // Both outcomes are accepted: the prompt is visible already, or a repaint was requested and the
  // following frame shows it. A hidden prompt without a repaint request would stay unseen until
  // some input arrived.
  if (!on_screen()) {
    EXPECT_TRUE(frames.repaint_requested());
    frame();
  }
  EXPECT_TRUE(on_screen());
}

TEST_F(EditorScreen, ClosingACleanDocumentClosesAtOnce) {
  open(OriginFile{});
  settle_start();
  frames.request_window_close();
  frame();
  EXPECT_TRUE(editor().quit_confirmed);
  EXPECT_FALSE(editor().discard_prompt);
}

TEST_F(EditorScreen, BackToLibraryOnADirtyDocumentAsksToLeave) {
  open(OriginFile{});
  settle_start();
  make_dirty();
  ASSERT_TRUE(click("Back to Library"));
  EXPECT_EQ(editor().discard_prompt, DiscardPrompt::Leave);
  frame();
  ASSERT_TRUE(click("Leave Without Saving"));
  // The click has already run the update that changes the screen, so the mode can be checked at
  // once. editor() must not be called from here on.
  EXPECT_TRUE(std::holds_alternative<LibraryState>(app->mode()));
}

TEST_F(EditorScreen, CtrlSInAFileSessionSavesAsWithThumbnail) {
  const auto dir = fresh_dir("saveas");
  open(OriginFile{});
  settle_start();
  make_dirty();
  // The scripted dialog answers from a queue, so the answer has to be there before the shortcut
  // asks for it.
  dialogs->push_answer(std::optional<std::filesystem::path>(dir / "My Lens.zelvik"));
  frames.tap(ui::Key::S, {.ctrl = true});
  frame();
  ASSERT_EQ(dialogs->requests().size(), 1u);
  const auto& request = dialogs->requests()[0];
  EXPECT_EQ(request.kind, dialogs::FileDialogKind::SaveFile);
  EXPECT_EQ(request.file_name, "Test Lens.zelvik");
  ASSERT_TRUE(editor().metadata_prompt);
  // The proposed label comes from the chosen file name without its extension: "My Lens.zelvik"
  // gives "My Lens", replacing "Test Lens".
  EXPECT_EQ(editor().metadata_prompt->label, "My Lens");
  // The spaces are there to be trimmed: the saved author must read "Ann". The description is left
  // blank and must be saved as absent, not as an empty text.
  editor().metadata_prompt->author = "  Ann  ";
  frame();
  ASSERT_TRUE(click("Save##metadata"));
  // Confirming only starts the save; the file is written after the engine has answered the
  // thumbnail job, so frames must run until the pending save is gone.
  ASSERT_TRUE(frames_until([&] { return !editor().pending_save; }));

  std::ifstream in(dir / "My Lens.zelvik", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto preset = core::read_preset_container(std::move(bytes));
  ASSERT_TRUE(preset) << core::preset_error_display(preset.error());
  ASSERT_TRUE(preset->thumbnail);
  EXPECT_EQ(preset->thumbnail->width, 270u);
  EXPECT_EQ(preset->thumbnail->height, 210u);
  EXPECT_EQ(preset->lens_system.label, "My Lens");
  EXPECT_EQ(preset->metadata.author_name, "Ann");
  EXPECT_FALSE(preset->metadata.description);
  EXPECT_FALSE(is_dirty(session().doc));
  // Saving under a new name also moves the document's origin to that file.
  EXPECT_EQ(origin_path(session().doc.origin), dir / "My Lens.zelvik");
  EXPECT_FALSE(editor().command_problem);
  std::filesystem::remove_all(dir);
}

TEST_F(EditorScreen, AFailedThumbnailStillSavesAndAFailedWriteIsShown) {
  const auto dir = fresh_dir("savefail");
  script->fail_thumbnails = true;
  open(OriginFile{});
  settle_start();
  make_dirty();
  // A folder that does not exist: the write fails, the header says so, the document stays dirty.
  dialogs->push_answer(std::optional<std::filesystem::path>(dir / "missing" / "a.zelvik"));
  // Two answers are queued and used in order: the missing folder by File/Save As, this one by the
  // Ctrl+S further down.
  dialogs->push_answer(std::optional<std::filesystem::path>(dir / "b.zelvik"));
  ASSERT_TRUE(click("File"));
  ASSERT_TRUE(click("File/Save As"));
  frame();
  ASSERT_TRUE(click("Save##metadata"));
  ASSERT_TRUE(frames_until([&] { return !editor().pending_save; }));
  ASSERT_TRUE(editor().command_problem);
  EXPECT_TRUE(editor().command_problem->starts_with("Failed to write preset: "))
      << *editor().command_problem;
  frame();
  EXPECT_TRUE(drawn(*editor().command_problem));
  EXPECT_TRUE(is_dirty(session().doc));

  frames.tap(ui::Key::S, {.ctrl = true});
  frame();
  frame();
  ASSERT_TRUE(click("Save##metadata"));
  ASSERT_TRUE(frames_until([&] { return !editor().pending_save; }));
  // The successful save clears the message of the failed one. The failed thumbnail itself is not
  // reported as a problem; the preset is just written without one.
  EXPECT_FALSE(editor().command_problem);
  std::ifstream in(dir / "b.zelvik", std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto preset = core::read_preset_container(std::move(bytes));
  ASSERT_TRUE(preset);
  EXPECT_FALSE(preset->thumbnail);
  EXPECT_FALSE(is_dirty(session().doc));
  std::filesystem::remove_all(dir);
}

TEST_F(EditorScreen, CtrlSInAHostSessionAppliesToTheNode) {
  // The channels are made here and not through open_host_session(), so the test keeps the receiver
  // that it reads the applied preset from.
  auto to_host = ipc::channel<EditorMessage>();
  auto to_editor = ipc::channel<HostRequest>();
  ASSERT_TRUE(to_host && to_editor);
  HostChannel host{std::move(to_editor->second), std::move(to_host->first)};
  open(OriginHostSession{std::nullopt, 17}, std::move(host));
  settle_start();
  make_dirty();
  EXPECT_TRUE(drawn("Apply to Node"));
  frames.tap(ui::Key::S, {.ctrl = true});
  frame();
  EXPECT_TRUE(dialogs->requests().empty());
  // Applying makes the current state the clean one, as a save would, without asking for a file
  // name.
  EXPECT_FALSE(is_dirty(session().doc));
  EXPECT_GT(session().doc.undo.cursor(), 0u);  // applying keeps the history
  auto message = ofx_plugin::editor::receive_editor_messages(to_host->second);
  ASSERT_TRUE(message && *message);
  const auto* apply = std::get_if<ofx_plugin::editor::ApplyPreset>(&**message);
  ASSERT_NE(apply, nullptr);
  EXPECT_EQ(apply->session_id, 17u);
  EXPECT_EQ(apply->preset.render_settings.image.exposure,
            session().doc.render_settings.image.exposure);
}

// Neither the portal nor zenity answers: Save As asks for the folder and the name in the editor,
// refuses what it cannot write, asks before replacing a file, and then saves as usual.
TEST_F(EditorScreen, WithoutAFileDialogTheEditorsOwnPromptSaves) {
  const auto dir = fresh_dir("pathprompt");
  open(OriginFile{});
  settle_start();
  make_dirty();
  // The dialog's answer is an error with the text that stands for having no dialog at all. It must
  // lead to the editor's own prompt and not to the header's problem message.
  const dialogs::FileDialogAnswer no_dialog =
      std::unexpected(std::string(dialogs::kNoFileDialogText));
  dialogs->push_answer(no_dialog);
  ASSERT_TRUE(click("File"));
  ASSERT_TRUE(click("File/Save As"));
  ASSERT_TRUE(editor().path_prompt);
  EXPECT_FALSE(editor().command_problem);
  EXPECT_EQ(editor().path_prompt->file_name, "Test Lens.zelvik");
  frame();
  ASSERT_TRUE(drawn("##save_folder"));
  ASSERT_TRUE(drawn("##save_name"));

  // A folder that does not exist is refused in the prompt; nothing is written.
  editor().path_prompt->folder = (dir / "missing").string();
  ASSERT_TRUE(click("Save##save_path"));
  frame();
  ASSERT_TRUE(editor().path_prompt);
  ASSERT_TRUE(editor().path_prompt->problem);
  EXPECT_TRUE(drawn(*editor().path_prompt->problem));
  EXPECT_FALSE(editor().metadata_prompt);

  // The name typed into the field, in a folder that exists, where a file of that name is.
  std::ofstream(dir / "Kept.zelvik") << "older";
  editor().path_prompt->folder = dir.string();
  // The proposed name is emptied so that the typed characters are the whole name. "Kept" has no
  // extension; the path becomes Kept.zelvik, which is why the older file is found.
  editor().path_prompt->file_name.clear();
  ASSERT_TRUE(click("##save_name"));
  frames.type("Kept");
  frames.settle([this](ui::Toolkit& t) { app->update(t); });
  EXPECT_EQ(editor().path_prompt->file_name, "Kept");
  ASSERT_TRUE(click("Save##save_path"));
  frame();
  ASSERT_TRUE(editor().path_prompt);
  // The first Save only records the path to be confirmed, and the prompt stays open. Replace then
  // closes it and leads to the metadata prompt with that same path.
  EXPECT_EQ(editor().path_prompt->confirm_replace, dir / "Kept.zelvik");
  ASSERT_TRUE(click("Replace##save_path"));
  EXPECT_FALSE(editor().path_prompt);
  ASSERT_TRUE(editor().metadata_prompt);
  EXPECT_EQ(editor().metadata_prompt->path, dir / "Kept.zelvik");
  frame();
  ASSERT_TRUE(click("Save##metadata"));
  ASSERT_TRUE(frames_until([&] { return !editor().pending_save; }));
  const auto preset = read_saved(dir / "Kept.zelvik");
  ASSERT_TRUE(preset) << core::preset_error_display(preset.error());
  EXPECT_EQ(preset->lens_system.label, "Kept");
  EXPECT_FALSE(is_dirty(session().doc));
  EXPECT_FALSE(editor().command_problem);
  std::filesystem::remove_all(dir);
}

// The plug-in's side goes away (the host quit or crashed) while the editor is connected: a
// dirty document stays open and dirty, the header says what happened, Apply to Node is off and
// Ctrl+S saves a copy instead; a clean document closes as the plug-in asked.
TEST_F(EditorScreen, AHostThatClosesKeepsADirtyDocumentOpenAndSaysSo) {
  // Each pass opens a fresh application and a fresh pair of channels. The scripted dialog is
  // shared by both passes, which still leaves one request to count because the clean pass makes
  // none.
  for (const bool dirty : {true, false}) {
    SCOPED_TRACE(dirty ? "dirty" : "clean");
    open_host_session(17);
    settle_start();
    if (dirty) make_dirty();
    const auto* apply = frames.probe().find("Apply to Node");
    ASSERT_NE(apply, nullptr);
    EXPECT_TRUE(apply->enabled);

    plugin.reset();  // the host process is gone, and its ends with it
    frame();
    if (!dirty) {
      // A clean document has nothing to ask about, so a handful of frames is enough; the low limit
      // makes a close that waits for something else fail.
      EXPECT_TRUE(frames_until([&] { return editor().quit_confirmed; }, 5));
      continue;
    }
    frame();
    EXPECT_FALSE(frames.close_sent());
    EXPECT_FALSE(editor().discard_prompt);
    EXPECT_TRUE(drawn("The node's host has closed; save the preset to keep it"));
    apply = frames.probe().find("Apply to Node");
    ASSERT_NE(apply, nullptr);
    EXPECT_FALSE(apply->enabled);
    // click() succeeds because it finds the label, even though the button is disabled. The check
    // after it shows that the press had no effect.
    ASSERT_TRUE(click("Apply to Node"));
    EXPECT_TRUE(is_dirty(session().doc));

    // Saving still works: Ctrl+S asks where to save a copy.
    const auto dir = fresh_dir("hostgone");
    // The session still has a host origin, but with the host gone Ctrl+S has to take the file
    // route, so an answer is queued for the dialog.
    dialogs->push_answer(std::optional<std::filesystem::path>(dir / "kept.zelvik"));
    frames.tap(ui::Key::S, {.ctrl = true});
    frame();
    ASSERT_EQ(dialogs->requests().size(), 1u);
    EXPECT_EQ(dialogs->requests()[0].kind, dialogs::FileDialogKind::SaveFile);
    frame();
    ASSERT_TRUE(click("Save##metadata"));
    ASSERT_TRUE(frames_until([&] { return !editor().pending_save; }));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "kept.zelvik"));
    EXPECT_FALSE(is_dirty(session().doc));
    // The window's close box now closes a document that is safe.
    frames.request_window_close();
    frame();
    EXPECT_TRUE(editor().quit_confirmed);
    std::filesystem::remove_all(dir);
  }
}

TEST_F(EditorScreen, TheLensViewSitsInAResizablePanelUnderTheFlareView) {
  open(OriginFile{}, std::nullopt, {}, lens_document());
  settle_start();
  const auto rect = [&](const char* label) {
    const ui::ProbedItem* item = frames.probe().find(label);
    EXPECT_NE(item, nullptr) << label;
    // The corners are copied out of the probed item, so the rectangle measured before the drag can
    // still be compared with the one after it.
    return item ? std::pair{item->min, item->max} : std::pair{ImVec2(), ImVec2()};
  };
  const float pad = ImGui::GetStyle().WindowPadding.x;
  // The side panel starts 200 wide: the central area begins there.
  const auto [lens_min, lens_max] = rect("##lens_view");
  EXPECT_NEAR(lens_min.x, 200.0f + 2.0f * pad, 1.0f);
  // The lens panel's top edge is a splitter: dragging it up gives the lens view that much more.
  const float edge = lens_min.y - 2.0f * pad + 2.0f;
  // The pointer is kept at the middle of the view's width, so only its vertical movement matters
  // for the splitter.
  const float x = (lens_min.x + lens_max.x) * 0.5f;
  frames.move_to(ImVec2(x, edge));
  frame();
  frames.press();
  frame();
  // Four moves of 25 points, each with its own frame so that the splitter sees the movement;
  // together they are the 100 points by which the top edge must rise. The bottom edge stays where
  // it was, so the view grows upwards only.
  for (int i = 1; i <= 4; ++i) {
    frames.move_to(ImVec2(x, edge - 25.0f * float(i)));
    frame();
  }
  frames.release();
  frame();
  frame();
  const auto [moved_min, moved_max] = rect("##lens_view");
  EXPECT_NEAR(moved_min.y, lens_min.y - 100.0f, 2.0f);
  EXPECT_NEAR(moved_max.y, lens_max.y, 1.0f);
}

TEST_F(EditorScreen, ANewHostSessionAsksBeforeDiscardingChanges) {
  auto to_host = ipc::channel<EditorMessage>();
  auto to_editor = ipc::channel<HostRequest>();
  ASSERT_TRUE(to_host && to_editor);
  HostChannel host{std::move(to_editor->second), std::move(to_host->first)};
  open(OriginHostSession{std::nullopt, 17}, std::move(host));
  settle_start();
  make_dirty();
  // Builds the open request a plug-in would send. The label carries the id, so "Node 19" tells
  // which request the editor ended up opening.
  const auto request = [](std::uint64_t id) {
    EditorSessionRequest r;
    r.session_id = id;
    r.edit_baked_lens = true;
    r.preset.lens_system.label = "Node " + std::to_string(id);
    return ofx_plugin::editor::OpenSession{r};
  };
  // The address is compared later: if it is unchanged, the session was kept, not replaced by an
  // equal one.
  const EditorSession* before = &session();
  const float exposure = session().doc.render_settings.image.exposure;

  // Declining keeps the document, its edits and the session it belongs to.
  ASSERT_TRUE(to_editor->first.send(request(18)));
  // The first frame reads the request and sets the prompt's state; the second one draws its
  // buttons.
  frame();
  EXPECT_EQ(editor().discard_prompt, DiscardPrompt::Open);
  frame();
  EXPECT_TRUE(drawn("Open Without Saving"));
  EXPECT_EQ(&session(), before);
  ASSERT_TRUE(click("Cancel##discard"));
  frame();
  EXPECT_FALSE(editor().discard_prompt);
  // Declining has to drop the waiting request too; otherwise it could be opened later against the
  // artist's answer.
  EXPECT_FALSE(editor().pending_host_request);
  EXPECT_EQ(&session(), before);
  EXPECT_EQ(session().doc.lens_system.label, "Test Lens");
  EXPECT_EQ(session().doc.render_settings.image.exposure, exposure);
  EXPECT_TRUE(is_dirty(session().doc));
  EXPECT_EQ(std::get<OriginHostSession>(session().doc.origin).session_id, 17u);
  EXPECT_EQ(std::get<OriginHostSession>(app->origin()).session_id, 17u);

  // Agreeing opens what the plug-in asked for.
  ASSERT_TRUE(to_editor->first.send(request(19)));
  frame();
  frame();
  ASSERT_TRUE(click("Open Without Saving"));
  frame();
  EXPECT_FALSE(editor().discard_prompt);
  EXPECT_EQ(session().doc.lens_system.label, "Node 19");
  EXPECT_EQ(std::get<OriginHostSession>(session().doc.origin).session_id, 19u);
  EXPECT_EQ(app->host_inputs()->session_id, 19u);
  // The replacement session prepares its own views and resolves its own ghost lists, so it has to
  // settle before the document can be judged clean.
  settle_start();
  EXPECT_FALSE(is_dirty(session().doc));

  // A clean document is replaced without a question.
  ASSERT_TRUE(to_editor->first.send(request(20)));
  frame();
  EXPECT_FALSE(editor().discard_prompt);
  frame();
  EXPECT_EQ(session().doc.lens_system.label, "Node 20");
}

TEST_F(EditorScreen, ShortcutsLeaveAFocusedTextFieldAloneButZoomStillWorks) {
  open(OriginFile{});
  settle_start();
  make_dirty();
  // Only opens the metadata prompt: this test does not confirm it, so nothing is written to the
  // path.
  dialogs->push_answer(std::optional<std::filesystem::path>("/tmp/x.zelvik"));
  frames.tap(ui::Key::S, {.ctrl = true});
  frame();
  ASSERT_TRUE(editor().metadata_prompt);
  frame();
  ASSERT_TRUE(click("Author"));  // the field takes the keyboard
  frame();
  const std::size_t cursor = session().doc.undo.cursor();
  const float zoom = frames.theme().zoom();
  // With the field focused, Ctrl+Z must not move the document's undo cursor and Ctrl+S must not
  // ask for a file a second time. The zoom key after them is handled all the same and multiplies
  // the zoom by 1.1.
  frames.tap(ui::Key::Z, {.ctrl = true});
  frames.tap(ui::Key::S, {.ctrl = true});
  frame();
  frame();
  EXPECT_EQ(session().doc.undo.cursor(), cursor);
  EXPECT_EQ(dialogs->requests().size(), 1u);
  frames.tap(ui::Key::Plus, {.ctrl = true});
  frame();
  EXPECT_FLOAT_EQ(frames.theme().zoom(), zoom * 1.1f);
}

TEST_F(EditorScreen, ADragIsOneUndoSnapshot) {
  open(OriginFile{});
  settle_start();
  // Counted before the drag, which spans many frames; they must add up to one entry, so that a
  // single Ctrl+Z returns to the clean state.
  const std::size_t before = session().doc.undo.size();
  ASSERT_TRUE(frames.drag(
      "Sensor Width:", ImVec2(120, 0), [this](ui::Toolkit& t) { app->update(t); }, 60));
  frame();
  EXPECT_EQ(session().doc.undo.size(), before + 1);
  EXPECT_TRUE(is_dirty(session().doc));
  frames.tap(ui::Key::Z, {.ctrl = true});
  frame();
  EXPECT_FALSE(is_dirty(session().doc));
}

TEST_F(EditorScreen, APreviewThatKeepsAskingForARefreshIsRetriedOnce) {
  open(OriginFile{});
  settle_start();
  script->refresh_required_always = true;
  // Read after start-up has settled, so only the retrace below and what follows from it are
  // counted. The largest accepted growth is 4: the retrace and its retry, then the settle preview
  // and its retry.
  const int before = script->render_previews;
  session().request_preview_update(
      ChangeReport{.mark_changed = true, .update = PreviewUpdate::Retrace}, Instant{} + 1s);
  ASSERT_TRUE(frames_until(
      [&] { return script->render_previews >= before + 2 && !session().retry_marker; }));
  // Past the settle time the engine has caught up and nothing more is sent.
  frames.advance(400ms);
  ASSERT_TRUE(frames_until([&] {
    return session().link.completed_task_id == session().link.requested_task_id &&
           !session().retry_marker && !session().scheduler.settle_start;
  }));
  const int settled = script->render_previews;
  // Idle frames with a little real time in between: a retry that was still on its way would reach
  // the engine here and raise the counter.
  for (int i = 0; i < 30; ++i) {
    frame();
    std::this_thread::sleep_for(200us);
  }
  EXPECT_EQ(script->render_previews, settled);
  // The retrace and the settle preview after it are each retried once; never more.
  EXPECT_LE(settled - before, 4);
  EXPECT_FALSE(session().retry_marker);
}

TEST_F(EditorScreen, FailedGpuViewsAreShownAndTheWindowStillCloses) {
  open(OriginFile{}, std::nullopt,
       [] { return std::expected<void, std::string>(std::unexpected("no Vulkan device")); });
  // Settling works although the preparation fails, because it waits only for the views to leave
  // Preparing.
  settle_start();
  EXPECT_EQ(session().gpu_view, GpuViewState::Failed);
  frame();
  EXPECT_TRUE(drawn("GPU views unavailable: no Vulkan device"));
  make_dirty();
  ASSERT_TRUE(click("File"));
  ASSERT_TRUE(click("File/Quit"));
  EXPECT_EQ(editor().discard_prompt, DiscardPrompt::Quit);
  frame();
  ASSERT_TRUE(click("Quit Without Saving"));
  EXPECT_TRUE(editor().quit_confirmed);
}

TEST_F(EditorScreen, ThePreparationNoticeTurnsItsSpinnerUntilTheViewsAreReady) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The frames below return while this function still waits, so the preparation runs on a thread
  // of its own. The flag is shared by pointer, so it stays valid for that thread independently of
  // the test's local variables.
  open(OriginFile{}, std::nullopt, [release]() -> std::expected<void, std::string> {
    while (!*release) std::this_thread::sleep_for(1ms);
    return {};
  });
  frame();
  frame();
  ASSERT_EQ(session().gpu_view, GpuViewState::Preparing);
  const ui::ProbedItem* spinner = frames.probe().find("##gpu_preparation");
  const ui::ProbedItem* title = frames.probe().find("Preparing GPU kernels");
  ASSERT_NE(spinner, nullptr);
  ASSERT_NE(title, nullptr);
  EXPECT_TRUE(drawn("The first launch after a driver, cache, or Zelvik update can take a moment."));
  // Spinner, then the heading under it, both centred on the window.
  EXPECT_LT(spinner->max.y, title->min.y);
  // 760 is half of the window's width of 1520.
  EXPECT_NEAR(spinner->centre().x, 760.0f, 1.0f);
  EXPECT_NEAR(title->centre().x, 760.0f, 1.0f);
  EXPECT_GT(title->max.y - title->min.y, ui::body_font_size);  // the heading style
  ASSERT_TRUE(frames.repaint_after());
  EXPECT_LE(*frames.repaint_after(), 50ms);  // the notice keeps turning
  // The editor's menus stay out of the frame while the notice is shown and appear once the views
  // are ready.
  EXPECT_FALSE(drawn("File"));
  *release = true;
  ASSERT_TRUE(frames_until([&] { return session().gpu_view == GpuViewState::Ready; }));
  frame();
  EXPECT_FALSE(drawn("##gpu_preparation"));
  EXPECT_TRUE(drawn("File"));
}

TEST_F(EditorScreen, TheProblemMarkPulsesInTheThemesErrorColour) {
  open(OriginFile{});
  settle_start();
  // A failed command is shown with the mark until the next success.
  editor().command_problem = "Failed to read file: No such file or directory";
  // Each round moves the clock 98 ms, 97 here and 1 in frame(), so twelve rounds sample the pulse
  // at different points over about 1.2 s.
  for (int i = 0; i < 12; ++i) {
    frames.advance(97ms);  // through the pulse
    frame();
    const ui::ProbedItem* mark = frames.probe().find("problem mark");
    ASSERT_NE(mark, nullptr);
    // Every vertex of the mark's glyph: the error colour, scaled as a whole by the pulse.
    int seen = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        // The draw lists hold the whole screen, so only vertices inside the mark's rectangle are
        // kept, and transparent ones are skipped below.
        if (v.pos.x < mark->min.x || v.pos.x > mark->max.x || v.pos.y < mark->min.y ||
            v.pos.y > mark->max.y)
          continue;
        const ImVec4 c = ImGui::ColorConvertU32ToFloat4(v.col);
        if (c.w == 0.0f) continue;
        ++seen;
        // The colour is expected to be scaled together with the alpha: at an alpha of 0.8 each
        // channel must be 0.8 of the error colour. The tolerance of 1.5 steps of 255 covers the
        // rounding to bytes.
        const float f = c.w;  // the pulse, as alpha carries it
        EXPECT_GE(f, 0.64f);
        EXPECT_LE(f, 1.0f);
        EXPECT_NEAR(c.x, ui::error_text.r / 255.0f * f, 1.5f / 255.0f);
        EXPECT_NEAR(c.y, ui::error_text.g / 255.0f * f, 1.5f / 255.0f);
        EXPECT_NEAR(c.z, ui::error_text.b / 255.0f * f, 1.5f / 255.0f);
      }
    }
    // Without this the loop would pass when no vertex at all fell inside the mark.
    EXPECT_GT(seen, 0);
  }
}

// A missing file gives an empty vector, which differs from the bytes of a written preset, so a
// lost file fails the comparisons too.
std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

// Saves over `target` in a child process whose disk fills up (set up by `fill`); the child
// checks the save's answer, the document and that the file still holds `previous`.
void save_onto_a_full_disk(const std::filesystem::path& target, const std::function<bool()>& fill,
                           const std::vector<std::uint8_t>& previous) {
  // The child process takes the size limit or the mount with it when it ends, so the test
  // program's own files are not affected. The exit code is the child's only report: 0 as expected,
  // 1 a wrong result, 2 no small disk could be made.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // _exit leaves at once, without running the test program's destructors or exit handlers a
    // second time in the child.
    if (!fill()) ::_exit(2);
    core::Preset preset = small_document();
    preset.lens_system.elements.resize(2000);  // well over the space left
    DocumentState doc(preset, OriginFile{target});
    // Differs from the saved baseline, so the document is dirty before the save and must still be
    // dirty after it fails.
    doc.render_settings.image.exposure = 3.0f;
    PendingSave save{target, preset, snapshot_document_state(document_snapshot(doc)), 1};
    auto saved = save_preset_to_path(doc, std::move(save), std::nullopt);
    // Four things must hold together: the save reports an error, the error names the write, the
    // document stays dirty and the target holds its old bytes.
    const bool ok = !saved && saved.error().starts_with("Failed to write preset: ") &&
                    is_dirty(doc) && file_bytes(target) == previous;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that was killed by a signal has no exit code to read and counts as a failure.
  ASSERT_TRUE(WIFEXITED(status));
  // The skip returns from this helper only; the calling test is marked as skipped but still runs
  // the lines after its call.
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "could not make a small disk here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not fail as a failed write";
}

TEST(PresetSave, AFullDiskKeepsThePreviousFileByteForByte) {
  const auto dir = fresh_dir("fulldisk");
  const auto target = dir / "preset.zelvik";
  auto previous = core::write_preset_file(small_document());
  ASSERT_TRUE(previous);
  std::ofstream(target, std::ios::binary)
      .write(reinterpret_cast<const char*>(previous->data()), previous->size());
  // A file-size limit fails the write part way, as a full disk does, without privileges.
  save_onto_a_full_disk(
      target,
      [] {
        // 4096 bytes for both the soft and the hard limit. Beyond the limit a write normally
        // raises SIGXFSZ, which ends the process; because the child ignores that signal, the write
        // returns an error that the save can report.
        const rlimit limit{4096, 4096};
        return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
      },
      *previous);
  // The child worked in the same folder, so the parent sees what the failed save really left
  // there.
  EXPECT_EQ(file_bytes(target), *previous);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
  std::filesystem::remove_all(dir);
}

TEST(PresetSave, ASmallTmpfsKeepsThePreviousFileByteForByte) {
  const auto dir = fresh_dir("tmpfs");
  const auto target = dir / "preset.zelvik";
  auto previous = core::write_preset_file(small_document());
  ASSERT_TRUE(previous);
  // The mount lives in the child's own mount namespace (needs privileges; skipped without).
  save_onto_a_full_disk(
      target,
      [&] {
        // The order matters: a private mount namespace first, then the whole tree marked private
        // so that mounts do not spread back, and only then the 16 KiB tmpfs over the folder.
        if (::unshare(CLONE_NEWNS) != 0) return false;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0) return false;
        // Written after the mount, because the tmpfs hides what the folder held before. The parent
        // does not see this copy, so the comparison with the old bytes is made in the child.
        std::ofstream(target, std::ios::binary)
            .write(reinterpret_cast<const char*>(previous->data()), previous->size());
        return file_bytes(target) == *previous;
      },
      *previous);
  std::filesystem::remove_all(dir);
}

TEST_F(EditorScreen, FileOpenAsksBeforeDiscardingChangesAndABadFileChangesNothing) {
  const auto dir = fresh_dir("open");
  core::Preset other = small_document();
  other.lens_system.label = "Other Lens";
  other.metadata.author_name = "Bo";
  auto bytes = core::write_preset_file(other);
  ASSERT_TRUE(bytes);
  std::ofstream(dir / "other.zelvik", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::ofstream(dir / "junk.zelvik") << "not a preset";

  open(OriginFile{});
  settle_start();
  make_dirty();
  dialogs->push_answer(std::optional<std::filesystem::path>(dir / "junk.zelvik"));
  ASSERT_TRUE(click("File"));
  ASSERT_TRUE(click("File/Open"));
  ASSERT_EQ(dialogs->requests().size(), 1u);
  EXPECT_EQ(dialogs->requests()[0].kind, dialogs::FileDialogKind::OpenFile);
  ASSERT_TRUE(dialogs->requests()[0].filter);
  EXPECT_EQ(dialogs->requests()[0].filter->name, "Zelvik Preset");
  // The file is read before anything else happens, so a file that is not a preset neither replaces
  // the session nor raises the question about unsaved changes.
  EXPECT_EQ(session().doc.lens_system.label, "Test Lens");
  EXPECT_TRUE(is_dirty(session().doc));
  EXPECT_FALSE(editor().discard_prompt);  // nothing to open, nothing to ask
  ASSERT_TRUE(editor().command_problem);
  // The reader's own words, not a read error.
  EXPECT_TRUE(editor().command_problem->starts_with("Failed to load preset: "))
      << *editor().command_problem;
  EXPECT_EQ(editor().command_problem->find("failed to read"), std::string::npos)
      << *editor().command_problem;
  // A file that cannot be read says so, with the system's words.
  for (const auto& unreadable : {dir / "missing.zelvik", dir}) {
    // The loop covers a path that does not exist and the folder itself; both have to end in the
    // message about reading, not in the one about a damaged preset.
    dialogs->push_answer(std::optional<std::filesystem::path>(unreadable));
    ASSERT_TRUE(click("File"));
    ASSERT_TRUE(click("File/Open"));
    ASSERT_TRUE(editor().command_problem);
    EXPECT_TRUE(editor().command_problem->starts_with("Failed to read file: "))
        << *editor().command_problem;
    EXPECT_EQ(session().doc.lens_system.label, "Test Lens");
    EXPECT_FALSE(editor().discard_prompt);
  }

  // With unsaved changes the artist is asked first; cancelling keeps the document and its history.
  const EditorSession* before = &session();
  const std::size_t history = session().doc.undo.size();
  const std::size_t cursor = session().doc.undo.cursor();
  const float exposure = session().doc.render_settings.image.exposure;
  dialogs->push_answer(std::optional<std::filesystem::path>(dir / "other.zelvik"));
  ASSERT_TRUE(click("File"));
  ASSERT_TRUE(click("File/Open"));
  // The file has been read and is waiting, but the old session stays in place until the question
  // is answered.
  EXPECT_EQ(editor().discard_prompt, DiscardPrompt::Open);
  frame();
  EXPECT_TRUE(drawn("Open Without Saving"));
  EXPECT_EQ(session().doc.lens_system.label, "Test Lens");
  ASSERT_TRUE(click("Cancel##discard"));
  frame();
  EXPECT_FALSE(editor().discard_prompt);
  // Cancelling throws the waiting file away, so it cannot be opened by a later prompt.
  EXPECT_FALSE(editor().pending_open);
  EXPECT_EQ(&session(), before);
  EXPECT_EQ(session().doc.lens_system.label, "Test Lens");
  EXPECT_EQ(session().doc.render_settings.image.exposure, exposure);
  EXPECT_TRUE(is_dirty(session().doc));
  EXPECT_EQ(session().doc.undo.size(), history);
  EXPECT_EQ(session().doc.undo.cursor(), cursor);
  EXPECT_FALSE(drawn("Open Without Saving"));

  // Agreeing opens the file.
  dialogs->push_answer(std::optional<std::filesystem::path>(dir / "other.zelvik"));
  ASSERT_TRUE(click("File"));
  ASSERT_TRUE(click("File/Open"));
  frame();
  ASSERT_TRUE(click("Open Without Saving"));
  frame();
  EXPECT_EQ(session().doc.lens_system.label, "Other Lens");
  EXPECT_EQ(session().doc.author_name, "Bo");
  EXPECT_EQ(origin_path(session().doc.origin), dir / "other.zelvik");
  EXPECT_FALSE(editor().command_problem);
  EXPECT_FALSE(editor().discard_prompt);
  // The new session's views get ready and its ghosts resolve.
  ASSERT_TRUE(frames_until([&] {
    return !session().doc.pending_baseline && session().gpu_view == GpuViewState::Ready;
  }));
  frame();
  EXPECT_FALSE(is_dirty(session().doc));
  // The opened document starts a history of its own; nothing of the discarded edits can be brought
  // back by undo.
  EXPECT_EQ(session().doc.undo.cursor(), 0u);

  // A clean document is replaced without a question.
  other.lens_system.label = "Third Lens";
  bytes = core::write_preset_file(other);
  ASSERT_TRUE(bytes);
  std::ofstream(dir / "third.zelvik", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  dialogs->push_answer(std::optional<std::filesystem::path>(dir / "third.zelvik"));
  ASSERT_TRUE(click("File"));
  ASSERT_TRUE(click("File/Open"));
  frame();
  EXPECT_FALSE(editor().discard_prompt);
  EXPECT_EQ(session().doc.lens_system.label, "Third Lens");
  std::filesystem::remove_all(dir);
}

TEST_F(EditorScreen, DeleteRemovesTheSelectedElementUnlessAGhostWasPicked) {
  open(OriginFile{});
  settle_start();
  // The small document has no elements, so this adds a single default one for the key to act on.
  session().doc.lens_system.elements.resize(1);
  session().doc.selected_element = 0;
  // With the focus on a ghost, Delete must not reach the selected element, even though one is
  // selected.
  session().doc.selection.ghost_focus = true;
  frames.tap(ui::Key::Delete);
  frame();
  EXPECT_EQ(session().doc.lens_system.elements.size(), 1u);

  session().doc.selection.ghost_focus = false;
  const auto sent = session().link.requested_task_id;
  frames.tap(ui::Key::Delete);
  frame();
  EXPECT_TRUE(session().doc.lens_system.elements.empty());
  // Index 0 no longer exists once the list is empty, so the selection has to go with the element.
  EXPECT_FALSE(session().doc.selected_element);
  EXPECT_GT(session().link.requested_task_id, sent);  // the ghosts are refreshed
}

// The library screen says why a preset did not open: the one named on the command line, and a
// card whose file cannot be read. Nothing else changes; the artist can dismiss the message.
TEST(LibraryScreen, APresetThatCannotBeOpenedIsExplainedAboveTheCards) {
  const auto dir = fresh_dir("library");
  std::ofstream(dir / "empty.zelvik").flush();
  // The browser is pointed at the test's folder, so the one file there becomes the card "empty",
  // and the application's own data stays inside that folder as well.
  const std::map<std::string, std::string> vars = {{"ZELVIK_BROWSER_ROOT", dir.string()},
                                                   {"ZELVIK_APP_DIR", (dir / "app").string()}};
  StartupState startup;
  startup.startup_problem = "Could not open /elsewhere/lens.zelvik: This file does not exist";
  AppEnvironment env;
  env.env = [vars](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional(it->second);
  };
  env.file_dialog = std::make_shared<dialogs::ScriptedFileDialog>();
  EditorApp app(std::move(startup), std::move(env));
  ui::HeadlessFrame frames{ImVec2(1520, 920)};
  const auto draw = [&](ui::Toolkit& t) { app.update(t); };
  frames.step(draw);
  frames.step(draw);
  EXPECT_NE(frames.probe().find("Could not open /elsewhere/lens.zelvik: This file does not exist"),
            nullptr);
  ASSERT_TRUE(frames.click("Dismiss##open_problem", draw));
  frames.step(draw);
  EXPECT_EQ(frames.probe().find("Could not open /elsewhere/lens.zelvik: This file does not exist"),
            nullptr);

  ASSERT_TRUE(frames.double_click("card:empty", draw));
  frames.step(draw);
  // A card that fails to open must leave the library on screen; the message replaces the one
  // dismissed above.
  ASSERT_TRUE(std::holds_alternative<LibraryState>(app.mode()));
  const std::string expected =
      "Could not open " + (dir / "empty.zelvik").string() + ": This file is empty";
  EXPECT_EQ(std::get<LibraryState>(app.mode()).browser.open_problem, expected);
  EXPECT_NE(frames.probe().find(expected), nullptr);
  std::filesystem::remove_all(dir);
}

TEST(SensorWindowSanitiser, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    core::SensorWindow in;
    core::SensorWindow out;
  };
  // Values that are not finite become defaults: width 36, height scale 1, the last four 0. Finite
  // ones are brought into range: width 0.01 to 0.1 and 20000 to 10000, scale 0 to 0.000001 and 2e6
  // to 1e6, format 0 to 1 and 40000 to 32768, the first two crop values to 0..1. The last two keep
  // -3 and 4.
  const Case cases[] = {
      {{}, {}},
      {{nan, nan, 0, 0, nan, nan, nan, nan}, {36.0f, 1.0f, 1, 1, 0.0f, 0.0f, 0.0f, 0.0f}},
      {{-inf, inf, 32767, 32768, -0.2f, 1.7f, inf, -inf},
       {36.0f, 1.0f, 32767, 32768, 0.0f, 1.0f, 0.0f, 0.0f}},
      {{0.01f, 0.0f, 40000, 5, 0.5f, 1.0f, -3.0f, 4.0f},
       {0.1f, 0.000001f, 32768, 5, 0.5f, 1.0f, -3.0f, 4.0f}},
      {{20000.0f, 2e6f, 1920, 1080, 0.0f, 0.25f, 1.5f, 0.0f},
       {10000.0f, 1e6f, 1920, 1080, 0.0f, 0.25f, 1.5f, 0.0f}},
  };
  for (const auto& c : cases) {
    core::SensorWindow w = c.in;
    // Works in place, so it gets a copy. The comparison after it also catches a NaN that was left
    // in, since NaN equals nothing.
    sanitize_sensor_window(w);
    EXPECT_EQ(w, c.out) << w.width_mm << " " << w.height_scale << " " << w.format_width_px << " "
                        << w.crop_x;
  }
}

TEST_F(EditorScreen, ANotANumberSensorWidthIsShownAs36) {
  open(OriginFile{});
  settle_start();
  // Written straight into the document, past the widgets, so the correction has to come from the
  // frame itself.
  session().doc.render_settings.sensor_window.width_mm = std::numeric_limits<float>::quiet_NaN();
  session().doc.render_settings.sensor_window.crop_x = -0.2f;
  frame();
  EXPECT_EQ(session().doc.render_settings.sensor_window.width_mm, 36.0f);
  EXPECT_EQ(session().doc.render_settings.sensor_window.crop_x, 0.0f);
}

TEST_F(EditorScreen, TheLensSystemPanelEditsTheDocumentThroughThePreviewRequest) {
  open(OriginFile{}, std::nullopt, {}, lens_document());
  settle_start();
  // An idle screen with its panels drawn asks the engine for nothing.
  const auto idle = [&] {
    // Fifty frames of 11 ms each, about 550 ms on the frame clock. The first call lets delayed
    // requests go out; the second one must then leave the requested task id as it is.
    for (int i = 0; i < 50; ++i) {
      frame();
      frames.advance(10ms);
    }
  };
  idle();
  const auto idle_sent = session().link.requested_task_id;
  idle();
  EXPECT_EQ(session().link.requested_task_id, idle_sent);
  EXPECT_FALSE(is_dirty(session().doc));
  EXPECT_TRUE(drawn("Lens System Elements"));
  EXPECT_TRUE(drawn("Automatic Controls"));
  // With element 1 selected, the new element has to land at index 2 and push the iris and the
  // sensor back by one.
  session().doc.selected_element = 1;
  frame();
  const std::size_t history = session().doc.undo.size();
  const auto sent = session().link.requested_task_id;
  ASSERT_TRUE(click("Add element after selected element"));
  frame();
  ASSERT_EQ(session().doc.lens_system.elements.size(), 5u);
  EXPECT_EQ(session().doc.lens_system.elements[2],
            widgets::default_new_element());      // after the selected one
  EXPECT_EQ(session().doc.selected_element, 1u);  // which stays selected
  EXPECT_TRUE(is_dirty(session().doc));
  EXPECT_GT(session().link.requested_task_id, sent);  // the ghosts are refreshed for the new lens
  EXPECT_EQ(session().doc.undo.size(), history + 1);  // one click, one undo entry
  // The selected element's settings are shown under the list.
  EXPECT_TRUE(drawn("Surface Settings"));
  ASSERT_TRUE(click("Remove selected element"));
  frame();
  EXPECT_EQ(session().doc.lens_system.elements.size(), 4u);
  EXPECT_EQ(session().doc.undo.size(), history + 2);
}

// An OCIO configuration that does not load: the flare view's toolbar, beside the colour
// controls, says so and names the file; a click there opens the OCIO window to choose another.
TEST_F(EditorScreen, AnOcioConfigThatFailsIsShownBesideTheColourControls) {
  const auto dir = fresh_dir("ocio");
  std::ofstream(dir / "broken.ocio") << "ocio_profile_version: not a number\n";
  for (const auto& config : {dir / "missing.ocio", dir / "broken.ocio"}) {
    SCOPED_TRACE(config.string());
    // Set before open(), which copies it. It runs for each of the two files: one does not exist,
    // the other exists but does not parse.
    more_setup = [config](EditorSessionInputs& in) {
      in.ocio = config.string();
      in.colour = flare_view::ocio_colour_management;
    };
    open(OriginFile{});
    settle_start();
    ASSERT_TRUE(session().colour.error_text);
    const std::string error = *session().colour.error_text;
    EXPECT_NE(error.find(config.string()), std::string::npos) << error;
    // The whole message is the widget's label, so the same text serves to find it and to click on
    // it.
    const auto* shown = frames.probe().find(error);
    ASSERT_NE(shown, nullptr) << error;
    // On the toolbar, not in a window of its own: above the view, left of the window's middle.
    EXPECT_LT(shown->max.y, 200.0f);
    EXPECT_FALSE(flare_view::flare_view_panel(session()).ocio_window_open);
    ASSERT_TRUE(click(error));
    frame();
    EXPECT_TRUE(flare_view::flare_view_panel(session()).ocio_window_open);
    // The window repeats the failure where the configuration is chosen.
    EXPECT_EQ(frames.probe().find_all(error).size(), 2u);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(EditorScreen, GlowAndStarburstWindowsOpenFromTheToolbarAndCancelRestoresTheBackup) {
  open(OriginFile{});
  settle_start();
  // Waits for exactly this level in the last preview job. Callers put -1 there first; otherwise a
  // level left from an earlier preview would satisfy it at once.
  const auto preview_reaches = [&](PreviewUpdate level) {
    return frames_until([&] { return script->last_preview_update == static_cast<int>(level); });
  };
  EXPECT_FALSE(drawn("Response:"));
  // The settings as they are before the window opens, which Cancel has to bring back.
  const core::GlowSettings opened = session().doc.render_settings.glow;
  ASSERT_TRUE(click("Glow Settings"));
  frame();
  EXPECT_TRUE(editor().panels.glow_window_open);
  ASSERT_TRUE(drawn("Response:"));
  script->last_preview_update = -1;
  ASSERT_TRUE(
      frames.drag("Brightness:", ImVec2(60, 0), [this](ui::Toolkit& t) { app->update(t); }));
  EXPECT_NE(session().doc.render_settings.glow, opened);
  EXPECT_TRUE(is_dirty(session().doc));
  EXPECT_TRUE(preview_reaches(PreviewUpdate::PostProcess));
  script->last_preview_update = -1;
  ASSERT_TRUE(click("Cancel"));
  frame();
  EXPECT_EQ(session().doc.render_settings.glow, opened);
  EXPECT_FALSE(editor().panels.glow_window_open);
  EXPECT_FALSE(drawn("Response:"));
  EXPECT_TRUE(preview_reaches(PreviewUpdate::PostProcess));  // the restore is shown too

  // Apply keeps the edit; the next opening backs up the applied settings.
  ASSERT_TRUE(click("Starburst Settings"));
  frame();
  ASSERT_TRUE(drawn("Octaves:"));
  ASSERT_TRUE(frames.drag("Octaves:", ImVec2(60, 0), [this](ui::Toolkit& t) { app->update(t); }));
  const core::StarburstSettings applied = session().doc.render_settings.starburst;
  // The applied settings must differ from the defaults; otherwise a Cancel that fell back to the
  // defaults would pass the last check.
  ASSERT_NE(applied, core::StarburstSettings{});
  ASSERT_TRUE(click("Apply"));
  frame();
  EXPECT_FALSE(editor().panels.starburst_window_open);
  EXPECT_EQ(session().doc.render_settings.starburst, applied);
  ASSERT_TRUE(click("Starburst Settings"));
  frame();
  ASSERT_TRUE(frames.drag("Octaves:", ImVec2(60, 0), [this](ui::Toolkit& t) { app->update(t); }));
  EXPECT_NE(session().doc.render_settings.starburst, applied);
  ASSERT_TRUE(click("Cancel"));
  frame();
  EXPECT_EQ(session().doc.render_settings.starburst, applied);
}

TEST_F(EditorScreen, TheStarburstSwitchAsksForARedraw) {
  open(OriginFile{});
  settle_start();
  const bool was = session().doc.render_settings.starburst.enabled;
  // Cleared so that only a preview sent after the click counts. Redraw or a higher level is
  // accepted.
  script->last_preview_update = -1;
  ASSERT_TRUE(click("##starburst_switch"));
  EXPECT_NE(session().doc.render_settings.starburst.enabled, was);
  EXPECT_TRUE(is_dirty(session().doc));
  EXPECT_TRUE(frames_until(
      [&] { return script->last_preview_update >= static_cast<int>(PreviewUpdate::Redraw); }));
}

// A flat texture with four floats per pixel, each 0.25: 64 x 32 gives 8192 values.
core::HostTexture plate(std::uint32_t w, std::uint32_t h) {
  core::HostTexture t;
  t.width = w;
  t.height = h;
  t.pixels.assign(std::size_t(w) * h * 4, 0.25f);
  return t;
}

TEST_F(EditorScreen, TheOpenFxWindowShowsOnlyWithHostClipsAndItsInputsReachThePreview) {
  {
    open(OriginFile{});
    settle_start();
    editor().panels.openfx_window_open = true;  // whatever the flag says, no clips: no window
    frame();
    EXPECT_FALSE(drawn("Inherit format resolution"));
    const ui::ProbedItem* button = frames.probe().find("OpenFX");
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->enabled);
  }
  // The first session, which has no host inputs, is ended completely before the one with clips is
  // built.
  app.reset();
  HostInputs inputs;
  // Only the format and the iris clip are supplied. The missing dirt map is what keeps its switch
  // off further down.
  inputs.format_texture = plate(64, 32);
  inputs.iris_texture = plate(8, 8);
  open(OriginHostSession{std::nullopt, 7}, std::nullopt, {}, small_document(), inputs);
  settle_start();
  const core::SensorWindow before = session().doc.render_settings.sensor_window;
  ASSERT_TRUE(click("OpenFX"));
  frame();
  ASSERT_TRUE(drawn("Inherit format resolution"));
  script->last_preview_update = -1;
  // The document takes the size of the format clip, 64 x 32, and the size it had is remembered for
  // switching back.
  ASSERT_TRUE(click("Inherit format resolution"));
  EXPECT_EQ(session().doc.render_settings.sensor_window.format_width_px, 64u);
  EXPECT_EQ(session().doc.render_settings.sensor_window.format_height_px, 32u);
  EXPECT_TRUE(session().host_inputs->openfx.inherit_format_resolution);
  EXPECT_TRUE(is_dirty(session().doc));
  EXPECT_TRUE(frames_until(
      [&] { return script->last_preview_update == static_cast<int>(PreviewUpdate::Retrace); }));
  // Switching it off asks for the remembered size back.
  ASSERT_TRUE(click("Inherit format resolution"));
  EXPECT_EQ(session().doc.render_settings.sensor_window.format_width_px, before.format_width_px);
  EXPECT_EQ(session().doc.render_settings.sensor_window.format_height_px, before.format_height_px);
  ASSERT_TRUE(click("Use iris texture"));
  EXPECT_TRUE(session().host_inputs->openfx.use_iris_texture);
  // The dirt map was not captured: its switch stays off.
  (void)click("Use dirtmap texture");
  EXPECT_FALSE(session().host_inputs->openfx.use_dirtmap_texture);

  // The switches belong to the plug-in's request: another document keeps them.
  const auto dir = fresh_dir("openfx");
  auto bytes = core::write_preset_file(lens_document());
  ASSERT_TRUE(bytes);
  std::ofstream(dir / "lens.zelvik", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  dialogs->push_answer(std::optional<std::filesystem::path>(dir / "lens.zelvik"));
  ASSERT_TRUE(click("File"));
  ASSERT_TRUE(click("File/Open"));
  frame();
  EXPECT_FALSE(editor().discard_prompt);  // the size came back: nothing to lose
  ASSERT_EQ(session().doc.lens_system.elements.size(), 4u);
  ASSERT_TRUE(session().host_inputs);
  // The new document must have received the host inputs of the session it replaced, switches
  // included.
  EXPECT_TRUE(session().host_inputs->openfx.use_iris_texture);
  EXPECT_FALSE(editor().panels.openfx_window_open);  // the windows belonged to the old document
  std::filesystem::remove_all(dir);
}

TEST_F(EditorScreen, ASelectedGhostsRaysAreAskedForOnceAndFollowTheRayControls) {
  open(OriginFile{}, std::nullopt, {}, lens_document());
  settle_start();
  EXPECT_TRUE(drawn("##lens_view"));
  EXPECT_FALSE(drawn("Ray Wavelength"));  // no ghost selected: no ray controls
  EXPECT_EQ(script->ray_requests, 0);
  // Selecting a ghost directly in the document is enough: the following frames notice it and send
  // the ray request.
  session().doc.selection.selected_ghost_index[0] = 1;
  ASSERT_TRUE(frames_until([&] { return session().ray_viz.has_value(); }));
  // More frames after the answer: the count must stay at 1, so an answered selection is not asked
  // for again on each frame.
  for (int i = 0; i < 20; ++i) frame();
  EXPECT_EQ(script->ray_requests, 1);
  EXPECT_TRUE(drawn("Ray Wavelength"));
  EXPECT_EQ(editor().panels.rays.size(), 1u);
  EXPECT_EQ(editor().panels.rays[0].points.size(), 2u);  // drawn from the first surface on

  // The wavelength slider is tinted by the wavelength: red at 650 nm.
  {
    const ui::ProbedItem* slider = frames.probe().find("Ray Wavelength");
    ASSERT_NE(slider, nullptr);
    int reddish = 0;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        if (v.pos.x < slider->min.x || v.pos.x > slider->max.x || v.pos.y < slider->min.y ||
            v.pos.y > slider->max.y)
          continue;
        const ImVec4 c = ImGui::ColorConvertU32ToFloat4(v.col);
        // Counts as red when the red part is above 0.3 and more than twice both green and blue,
        // which leaves out greys and text.
        if (c.x > 0.3f && c.x > 2.0f * c.y && c.x > 2.0f * c.z) ++reddish;
      }
    }
    EXPECT_GT(reddish, 0);
  }
  // Another spectrum is another request.
  ASSERT_TRUE(drawn("RGB"));
  ASSERT_TRUE(click("RGB"));
  EXPECT_EQ(session().ray_settings.spectrum, RayVizSpectrum::Rgb);
  ASSERT_TRUE(frames_until([&] {
    return script->ray_requests == 2 && session().ray_viz_request &&
           session().ray_viz_request->spectrum == RayVizSpectrum::Rgb;
  }));
  EXPECT_FALSE(drawn("Ray Wavelength"));  // the wavelength is for the laser only

  // Clearing the selection takes effect in two steps: the session drops the rays in the first
  // frame, and the panel's drawn paths are checked after the second.
  session().doc.selection.selected_ghost_index[0].reset();
  frame();
  EXPECT_FALSE(session().ray_viz);
  frame();
  EXPECT_TRUE(editor().panels.rays.empty());
}

TEST_F(EditorScreen, AGhostWithoutRaysIsAskedForOnlyOnce) {
  script->no_rays = true;
  open(OriginFile{}, std::nullopt, {}, lens_document());
  settle_start();
  session().doc.selection.selected_ghost_index[0] = 2;
  // The answered request is recorded even though it brought no rays. It is this record, not the
  // presence of rays, that can show the question was already answered.
  ASSERT_TRUE(frames_until([&] { return session().ray_viz_request.has_value(); }));
  for (int i = 0; i < 30; ++i) frame();
  EXPECT_EQ(script->ray_requests, 1);
  EXPECT_FALSE(session().ray_viz);
  EXPECT_TRUE(editor().panels.rays.empty());
}

TEST_F(EditorScreen, ALensViewPickSelectsItsElementOrNothing) {
  open(OriginFile{}, std::nullopt, {}, lens_document());
  settle_start();
  struct Case {
    lens::PickedElementId picked;
    std::optional<std::size_t> selected;
  };
  // The lens has four elements, so 2 and 0 select theirs, while 99 is out of range and selects
  // nothing, just like an empty pick. The ghost focus is set before each pick and may be cleared
  // only when an element was really selected.
  for (const Case& c :
       {Case{2u, 2u}, Case{std::nullopt, std::nullopt}, Case{0u, 0u}, Case{99u, std::nullopt}}) {
    session().doc.selection.ghost_focus = true;
    ASSERT_TRUE(editor().panels.pick_sender.send(c.picked));
    frame();
    EXPECT_EQ(session().doc.selected_element, c.selected);
    EXPECT_EQ(session().doc.selection.ghost_focus, !c.selected.has_value());
  }
  // Picks that came in together are all taken in one frame; the newest decides.
  for (const lens::PickedElementId picked :
       {lens::PickedElementId{1u}, lens::PickedElementId{}, lens::PickedElementId{3u}}) {
    // Sent without a frame in between, so 1, nothing and 3 wait together; the one frame after the
    // loop must end with 3.
    ASSERT_TRUE(editor().panels.pick_sender.send(picked));
  }
  frame();
  EXPECT_EQ(session().doc.selected_element, 3u);
  // Changed by hand so that a leftover pick would show: if one were still queued, the next frame
  // would overwrite this 0.
  session().doc.selected_element = 0;
  frame();
  EXPECT_EQ(session().doc.selected_element, 0u);  // nothing was left for a later frame
}

}  // namespace
}  // namespace zelvik::gui
