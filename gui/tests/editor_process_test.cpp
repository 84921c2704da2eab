// The real editor program against a fake plug-in written here: the bootstrap on the wire,
// refusals of the command line and of the first request, and (under a private X server) the
// screens, the host requests, a lost channel and screenshots of both themes and the manual.

#include <set>

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "gui/app/host_channel.hpp"
#include "gui/app/startup.hpp"
#include "gui/tests/process_support.hpp"
#include "gui/tests/window_capture.hpp"
#include "platform/ipc/rendezvous.hpp"

namespace zelvik::gui {
namespace {

using namespace test;
using Bytes = std::vector<std::uint8_t>;
using ofx_plugin::editor::OpenSession;
using ofx_plugin::editor::Shutdown;

const std::string kEditor = ZELVIK_STUDIO;

struct Ended {
  ipc::ExitStatus status;
  std::string stderr_text;
};

Ended run_to_end(const std::vector<std::string>& args, const fs::path& dir) {
  auto child = spawn_program(kEditor, args, editor_env(":nowhere", dir), dir / "stderr.txt");
  auto status = child.wait_for(60s);
  EXPECT_TRUE(status && *status) << "the editor did not end";
  if (!status || !*status) return {};
  return {**status, read_text(dir / "stderr.txt")};
}

// Without a window (no X server here) every refusal says why and ends with status 1, never an
// abort; a preset that cannot be opened is named with what is wrong with it.
TEST(EditorCommandLine, RefusalsEndWithStatusOneAndSayWhy) {
  const auto files = fresh_dir("argv-files");
  std::ofstream(files / "empty.zelvik").flush();
  std::ofstream(files / "damaged.zelvik") << "ZELVIK2 is not enough";
  fs::create_directories(files / "folder.zelvik");
  const std::string long_name = "/tmp/" + std::string(103, 'n');
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--"}, "unrecognised argument: --\n\nUsage: ZelvikStudio [PRESET]\n"},
      {{"--open", "x.zelvik"}, "unrecognised argument: --open\n\nUsage: ZelvikStudio [PRESET]\n"},
      {{"--host-editor-token"},
       "missing host editor bootstrap token\n\nUsage: ZelvikStudio [PRESET]\n"},
      {{"--ofx-editor-token"},
       "missing host editor bootstrap token\n\nUsage: ZelvikStudio [PRESET]\n"},
      {{"/nonexistent/lens.zelvik"},
       "Could not open /nonexistent/lens.zelvik: This file does not exist\n"},
      {{"-x"}, "Could not open -x: This file does not exist\n"},
      {{""}, "No file name was given\n"},
      {{(files / "empty.zelvik").string()},
       "Could not open " + (files / "empty.zelvik").string() + ": This file is empty\n"},
      {{(files / "damaged.zelvik").string()},
       "Could not open " + (files / "damaged.zelvik").string() +
           ": This file is damaged or not a preset\n"},
      {{(files / "folder.zelvik").string()},
       "Could not open " + (files / "folder.zelvik").string() +
           ": This is a folder, not a preset file\n"},
      {{"--host-editor-token", long_name},
       "the host rendezvous name does not fit a socket address (108 bytes, at most 107)\n"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args[0]);
    const auto dir = fresh_dir("argv");
    const Ended ended = run_to_end(args, dir);
    EXPECT_EQ(ended.status.code, 1) << ended.status.describe();
    EXPECT_TRUE(ended.stderr_text.starts_with(text)) << ended.stderr_text;
    // What went wrong reaches the log too.
    const std::string first_line = text.substr(0, text.find('\n'));
    EXPECT_NE(read_text(dir / "logs" / "zelvik-gui.log").find(first_line), std::string::npos)
        << first_line;
  }
  fs::remove_all(files);
}

TEST(EditorCommandLine, HelpPrintsTheUsageAndEndsWell) {
  const auto dir = fresh_dir("help");
  auto child = spawn_program(kEditor, {"--help", "more"}, editor_env(":nowhere", dir),
                             dir / "stderr.txt", false, dir / "stdout.txt");
  auto status = child.wait_for(60s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
  EXPECT_EQ(read_text(dir / "stdout.txt"), std::string(usage_text()));
  EXPECT_EQ(read_text(dir / "stderr.txt"), "");
}

// The plug-in's side: a rendezvous and the editor started on it.
class FakePlugIn {
 public:
  explicit FakePlugIn(const fs::path& dir, std::vector<std::string> env,
                      std::vector<std::string> extra_args = {},
                      std::string option = "--host-editor-token")
      : dir_(dir) {
    auto server = ipc::RendezvousServer::create();
    EXPECT_TRUE(server);
    server_.emplace(std::move(*server));
    std::vector<std::string> args = {option, server_->name()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    editor_.emplace(spawn_program(kEditor, args, env, dir / "stderr.txt"));
  }
  // Takes the bootstrap; false when the editor did not send one.
  bool accept() {
    auto message = server_->accept(ipc::WaitLimit::until_exit_of(*editor_));
    if (!message) return false;
    bootstrap_bytes = Bytes(message->bytes().begin(), message->bytes().end());
    descriptor_count = message->channels().size();
    if (descriptor_count != 2) return false;
    requests.emplace(ipc::RawSender::from_fd(std::move(message->channels()[0])));
    messages.emplace(ipc::RawReceiver::from_fd(std::move(message->channels()[1])));
    return true;
  }
  bool send(const HostRequest& request) {
    auto bytes = ofx_plugin::editor::serialize_host_request(request);
    return bytes && requests->send(ipc::Message(std::move(*bytes))).has_value();
  }
  bool send_raw(Bytes bytes) { return requests->send(ipc::Message(std::move(bytes))).has_value(); }
  void drop_channel() {
    requests.reset();
    messages.reset();
  }
  std::optional<ipc::ExitStatus> wait_exit(std::chrono::seconds limit = 30s) {
    auto status = editor_->wait_for(limit);
    if (!status || !*status) return std::nullopt;
    return **status;
  }
  std::string stderr_text() const { return read_text(dir_ / "stderr.txt"); }
  fs::path log() const { return dir_ / "logs" / "zelvik-gui.log"; }

  Bytes bootstrap_bytes;
  std::size_t descriptor_count = 0;
  std::optional<ipc::RawSender> requests;
  std::optional<ipc::RawReceiver> messages;

 private:
  fs::path dir_;
  std::optional<ipc::RendezvousServer> server_;
  std::optional<ipc::ChildProcess> editor_;
};

EditorSessionRequest session(std::uint64_t id, bool open_directly) {
  EditorSessionRequest request;
  request.session_id = id;
  request.edit_baked_lens = open_directly;
  request.preset.lens_system.label = "Fixture lens";
  return request;
}

TEST(EditorBootstrap, NineBytesThenTheRequestSenderAndTheMessageReceiver) {
  const auto dir = fresh_dir("bootstrap");
  FakePlugIn plugin(dir, editor_env(":nowhere", dir));
  ASSERT_TRUE(plugin.accept()) << plugin.stderr_text();
  EXPECT_EQ(plugin.bootstrap_bytes, (Bytes{0x00, 0x01, 0x09, 0x05, 0x31, 0x2E, 0x36, 0x2E, 0x39}));
  EXPECT_EQ(plugin.descriptor_count, 2u);
  // Index 1 receives (nothing yet); index 0 carries our first request, which must open a
  // session: a shutdown ends the start-up.
  auto nothing = plugin.messages->try_recv();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  ASSERT_TRUE(plugin.send(Shutdown{}));
  auto status = plugin.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 1) << status->describe();
  EXPECT_EQ(plugin.stderr_text(), "expected host open-session request during startup\n");
  // The editor's ends closed with it.
  auto closed = plugin.messages->recv(ipc::WaitLimit::after(10s));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ipc::ErrorKind::Closed);
}

TEST(EditorBootstrap, UndecodableOrMissingFirstRequestsEndTheStartUp) {
  {
    const auto dir = fresh_dir("bad-first");
    FakePlugIn plugin(dir, editor_env(":nowhere", dir));
    ASSERT_TRUE(plugin.accept());
    ASSERT_TRUE(plugin.send_raw({0x00, 0x07, 0x02}));  // open_directly 2
    auto status = plugin.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1) << status->describe();
    EXPECT_NE(plugin.stderr_text().find("host request"), std::string::npos) << plugin.stderr_text();
  }
  {
    const auto dir = fresh_dir("closed-first");
    FakePlugIn plugin(dir, editor_env(":nowhere", dir));
    ASSERT_TRUE(plugin.accept());
    plugin.drop_channel();
    auto status = plugin.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1) << status->describe();
    EXPECT_EQ(plugin.stderr_text(), ipc::IpcError::closed().message() + "\n");
  }
}

// ---- with a window ------------------------------------------------------------------------

class EditorWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_dir("window");
    x = XServer::start(dir);
    if (!x) GTEST_SKIP() << "Xvfb is not installed; the window tests need it";
  }
  // The screenshot of frame `frame`, or with "shown" of the first frame that shows the preview.
  std::vector<std::string> env(const std::string& shot, const std::string& frame,
                               std::vector<std::string> more = {}) {
    auto e = editor_env(x->display(), dir);
    e.push_back("ZELVIK_GUI_SCREENSHOT=" + (dir / shot).string() + ":" + frame);
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  std::vector<std::string> env(const std::string& shot, int frame,
                               std::vector<std::string> more = {}) {
    return env(shot, std::to_string(frame), std::move(more));
  }
  fs::path dir;
  std::optional<XServer> x;
};

// Panel colours at points that only panels cover in the library screen at 1520 x 920.
void expect_library_colours(const ui::RgbaImage& shot, std::array<int, 3> base) {
  ASSERT_EQ(shot.width, 1520u);
  ASSERT_EQ(shot.height, 920u);
  for (auto [px, py] :
       {std::pair{100u, 600u}, {760u, 600u}, {1400u, 600u}, {700u, 30u}, {700u, 900u}}) {
    EXPECT_EQ(pixel(shot, px, py), base) << px << "," << py;
  }
}

TEST_F(EditorWindow, LibrarySessionThenShutdownEndsCleanly) {
  FakePlugIn plugin(dir, env("library-dark.png", 2));
  ASSERT_TRUE(plugin.accept()) << plugin.stderr_text();
  ASSERT_TRUE(plugin.send(OpenSession{session(3, false)}));
  ASSERT_TRUE(wait_for_text(plugin.log(), "Wrote screenshot"))
      << plugin.stderr_text() << read_text(plugin.log());
  auto shot = read_png(dir / "library-dark.png");
  ASSERT_TRUE(shot);
  expect_library_colours(*shot, {19, 19, 19});
  // Text is drawn: the central panel's heading is lighter than the panel.
  bool text_found = false;
  for (std::uint32_t px = 280; px < 420 && !text_found; ++px) {
    for (std::uint32_t py = 50; py < 75 && !text_found; ++py)
      text_found = pixel(*shot, px, py)[0] > 100;
  }
  EXPECT_TRUE(text_found);

  // A request that does not decode is skipped; the editor goes on and reads the next one.
  ASSERT_TRUE(plugin.send_raw({0x05}));
  ASSERT_TRUE(wait_for_text(plugin.log(), "Ignoring invalid OFX GUI IPC request"));
  // The window is idle now: the shutdown is still read at once.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(plugin.send(Shutdown{}));
  auto status = plugin.wait_exit();
  ASSERT_TRUE(status) << "the editor did not end after the shutdown";
  EXPECT_TRUE(status->success()) << status->describe() << plugin.stderr_text();
  const auto log = read_text(plugin.log());
  EXPECT_NE(log.find("Connected to the OFX host, session 3"), std::string::npos) << log;
  EXPECT_NE(log.find("Host requested GUI shutdown"), std::string::npos) << log;
}

TEST_F(EditorWindow, LostChannelClosesTheEditorStartedWithTheLegacyOption) {
  FakePlugIn plugin(dir, env("lost.png", 1), {}, "--ofx-editor-token");
  ASSERT_TRUE(plugin.accept());
  ASSERT_TRUE(plugin.send(OpenSession{session(1, true)}));
  ASSERT_TRUE(wait_for_text(plugin.log(), "Wrote screenshot")) << plugin.stderr_text();
  plugin.drop_channel();
  auto status = plugin.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
  const auto log = read_text(plugin.log());
  EXPECT_NE(log.find("OFX GUI IPC disconnected"), std::string::npos) << log;
  EXPECT_NE(
      log.find(
          "WARN  zelvik_gui] --ofx-editor-token is the legacy spelling and will be removed in a "
          "future release. The plugin that launched this editor is older than the editor binary "
          "beside it; reinstall the bundle."),
      std::string::npos)
      << log;
}

TEST_F(EditorWindow, LightThemeFromTheSessionFileStandalone) {
  fs::create_directories(dir / "app" / "config");
  std::ofstream(dir / "app" / "config" / "gui-session.json") << R"({"theme": "light", "other": 1})";
  auto editor = spawn_program(kEditor, {}, env("library-light.png", 2), dir / "stderr.txt");
  ASSERT_TRUE(wait_for_text(dir / "logs" / "zelvik-gui.log", "Wrote screenshot"))
      << read_text(dir / "stderr.txt");
  auto shot = read_png(dir / "library-light.png");
  ASSERT_TRUE(shot);
  expect_library_colours(*shot, {223, 223, 223});
  // A window-system close (here the terminate signal) closes a clean library at once.
  ::kill(editor.pid(), SIGTERM);
  auto status = editor.wait_for(30s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
}

TEST_F(EditorWindow, QuickManualOverTheEditorScreen) {
  // The editor screen on a preset file given by hand.
  const auto preset_file = dir / "fixture.zelvik";
  core::Preset preset;
  preset.lens_system.label = "Fixture lens";
  auto bytes = core::write_preset_file(preset);
  ASSERT_TRUE(bytes);
  std::ofstream(preset_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto editor =
      spawn_program(kEditor, {preset_file.string()},
                    env("manual.png", 80, {"ZELVIK_GUI_TEST_OPEN_MANUAL=1"}), dir / "stderr.txt");
  ASSERT_TRUE(wait_for_text(dir / "logs" / "zelvik-gui.log", "Wrote screenshot"))
      << read_text(dir / "stderr.txt");
  // The manual shows over the screen once the views are ready.
  const std::string log = read_text(dir / "logs" / "zelvik-gui.log");
  ASSERT_LT(log.find("Editor GPU view pipelines are ready"), log.find("Wrote screenshot")) << log;
  auto shot = read_png(dir / "manual.png");
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width, 1520u);
  // The manual window (884 x 320, centred) is drawn in the surface colour over the panels.
  EXPECT_EQ(pixel(*shot, 1100, 500), (std::array<int, 3>{27, 27, 27}));
  // Below it, the lens view's empty area keeps the panel colour (the flare view above shows the
  // preview).
  EXPECT_EQ(pixel(*shot, 1180, 700), (std::array<int, 3>{19, 19, 19}));
  ::kill(editor.pid(), SIGTERM);
  auto status = editor.wait_for(30s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
}

TEST_F(EditorWindow, TheEditorScreenShowsTheLensSystemPanelAndTheLensView) {
  // The built-in lens with a small format, so that the software driver's previews stay short.
  const auto builtin = assets::builtin_preset_container();
  auto preset =
      core::read_preset_container(std::vector<std::uint8_t>(builtin.begin(), builtin.end()));
  ASSERT_TRUE(preset);
  preset->render_settings.sensor_window.format_width_px = 320;
  preset->render_settings.sensor_window.format_height_px = 180;
  const auto bytes = core::write_preset_file(*preset);
  ASSERT_TRUE(bytes);
  const auto preset_file = dir / "builtin.zelvik";
  std::ofstream(preset_file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The screenshot of the first frame that shows the engine's image.
  auto editor = spawn_program(kEditor, {preset_file.string()}, env("editor-screen.png", "shown"),
                              dir / "stderr.txt");
  ASSERT_TRUE(wait_for_text(dir / "logs" / "zelvik-gui.log", "Wrote screenshot", 180s))
      << read_text(dir / "stderr.txt");
  auto shot = read_png(dir / "editor-screen.png");
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width, 1520u);
  ASSERT_EQ(shot->height, 920u);
  // The lens view fills the bottom of the central area with the drawn lens: many colours, not a
  // flat panel. The right panel holds the Lens System window's text and rows.
  const auto distinct = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                            std::uint32_t y1) {
    std::set<std::array<int, 3>> colours;
    for (std::uint32_t y = y0; y < y1; y += 2)
      for (std::uint32_t x = x0; x < x1; x += 2) colours.insert(pixel(*shot, x, y));
    return colours.size();
  };
  EXPECT_GT(distinct(420, 700, 1100, 860), 40u);
  EXPECT_GT(distinct(1220, 60, 1510, 400), 8u);
  // The flare view above it shows the engine's image: the flare's many shades, not the notice
  // of what the engine is busy with over a black area.
  EXPECT_GT(distinct(330, 140, 1060, 540), 200u);
  // The picture is of the screen, not of the preparation notice, and waits for the first image.
  const std::string log = read_text(dir / "logs" / "zelvik-gui.log");
  const auto ready = log.find("Editor GPU view pipelines are ready");
  const auto first_image = log.find("First preview image shown");
  ASSERT_NE(ready, std::string::npos) << log;
  ASSERT_NE(first_image, std::string::npos) << log;
  EXPECT_LT(ready, log.find("Wrote screenshot")) << log;
  EXPECT_LT(first_image, log.find("Wrote screenshot")) << log;
  ::kill(editor.pid(), SIGTERM);
  auto status = editor.wait_for(30s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
}

// Pixels in the editor's error red (text drawn in it) within x0..x1, y0..y1.
int error_coloured_pixels(const ui::RgbaImage& shot, std::uint32_t x0, std::uint32_t y0,
                          std::uint32_t x1, std::uint32_t y1) {
  int n = 0;
  for (std::uint32_t y = y0; y < y1; ++y) {
    for (std::uint32_t x = x0; x < x1; ++x) {
      const auto p = pixel(shot, x, y);
      if (p[0] > 150 && p[1] < 120 && p[2] < 120) ++n;
    }
  }
  return n;
}

// A preset given by hand that cannot be opened: the library opens and says why, the editor
// keeps running (the artist can pick another preset).
TEST_F(EditorWindow, ADamagedPresetOnTheCommandLineOpensTheLibraryWithTheProblem) {
  const auto damaged = dir / "damaged.zelvik";
  std::ofstream(damaged, std::ios::binary) << "ZELVIK2 and then nothing that decodes";
  auto editor =
      spawn_program(kEditor, {damaged.string()}, env("damaged-start.png", 3), dir / "stderr.txt");
  ASSERT_TRUE(wait_for_text(dir / "logs" / "zelvik-gui.log", "Wrote screenshot"))
      << read_text(dir / "stderr.txt");
  const std::string log = read_text(dir / "logs" / "zelvik-gui.log");
  EXPECT_NE(
      log.find("Could not open " + damaged.string() + ": This file is damaged or not a preset"),
      std::string::npos)
      << log;
  auto shot = read_png(dir / "damaged-start.png");
  ASSERT_TRUE(shot);
  expect_library_colours(*shot, {19, 19, 19});
  // The problem is written in the error colour at the top of the central area.
  EXPECT_GT(error_coloured_pixels(*shot, 290, 100, 1230, 260), 200);
  EXPECT_FALSE(editor.wait_for(1s).value_or(std::nullopt)) << "the editor ended";
  ::kill(editor.pid(), SIGTERM);
  auto status = editor.wait_for(30s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
}

// The window shows the frames it draws, whichever way they reach the X server: a shared-memory
// image (the software driver's default), image requests (a server that cannot attach one), or
// the swapchain. What the server holds in the window is the frame the editor read back for its
// screenshot, pixel for pixel (the library screen does not change after its first frames).
TEST_F(EditorWindow, TheXServerShowsTheFrameTheEditorDrew) {
  struct Case {
    std::string present;  // ZELVIK_GUI_PRESENT; empty: unset
    std::string log_line;
  };
  const Case cases[] = {
      {"", "Frames reach the window through a shared-memory image"},
      {"x11-requests", "Frames reach the window through image requests"},
      {"swapchain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ZELVIK_GUI_PRESENT=" + c.present);
    const fs::path run = dir / ("present-" + (c.present.empty() ? "default" : c.present));
    fs::create_directories(run);
    auto e = editor_env(x->display(), run);
    e.push_back("ZELVIK_GUI_SCREENSHOT=" + (run / "shot.png").string() + ":4");
    if (!c.present.empty()) e.push_back("ZELVIK_GUI_PRESENT=" + c.present);
    auto editor = spawn_program(kEditor, {}, e, run / "stderr.txt");
    const auto log = run / "logs" / "zelvik-gui.log";
    ASSERT_TRUE(wait_for_text(log, "Wrote screenshot")) << read_text(run / "stderr.txt");
    auto shot = read_png(run / "shot.png");
    ASSERT_TRUE(shot);
    expect_library_colours(*shot, {19, 19, 19});
    // The window may still be drawing the same screen: wait until the server shows it.
    std::optional<ui::RgbaImage> shown;
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    do {
      std::this_thread::sleep_for(100ms);
      shown = window_on_screen(x->display());
    } while ((!shown || shown->pixels != shot->pixels) &&
             std::chrono::steady_clock::now() < give_up);
    ASSERT_TRUE(shown) << "no editor window on the X server";
    ASSERT_EQ(shown->width, shot->width);
    ASSERT_EQ(shown->height, shot->height);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < shot->pixels.size(); i += 4) {
      differ += !std::equal(&shot->pixels[i], &shot->pixels[i] + 3, &shown->pixels[i]);
    }
    EXPECT_EQ(differ, 0u) << "pixels the window shows otherwise than the frame drawn";
    const std::string text = read_text(log);
    if (c.log_line.empty()) {
      EXPECT_EQ(text.find("Frames reach the window through a"), std::string::npos) << text;
      EXPECT_EQ(text.find("Frames reach the window through image"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.log_line), std::string::npos) << text;
    }
    ::kill(editor.pid(), SIGTERM);
    auto status = editor.wait_for(30s);
    ASSERT_TRUE(status && *status);
    EXPECT_TRUE((*status)->success()) << (*status)->describe();
  }
}

// On a screen smaller than the window's own size the window takes what the screen offers: all of
// it is on the screen, the menu bar included.
TEST(EditorSmallScreen, TheWindowFitsTheDisplay) {
  const auto dir = fresh_dir("small-screen");
  auto x = XServer::start(dir, "1366x768x24");
  if (!x) GTEST_SKIP() << "Xvfb is not installed; the window tests need it";
  auto e = editor_env(x->display(), dir);
  e.push_back("ZELVIK_GUI_SCREENSHOT=" + (dir / "small.png").string() + ":3");
  auto editor = spawn_program(kEditor, {}, e, dir / "stderr.txt");
  ASSERT_TRUE(wait_for_text(dir / "logs" / "zelvik-gui.log", "Wrote screenshot"))
      << read_text(dir / "stderr.txt");
  auto shot = read_png(dir / "small.png");
  ASSERT_TRUE(shot);
  EXPECT_LE(shot->width, 1366u);
  EXPECT_LE(shot->height, 768u - 40u);
  EXPECT_GE(shot->width, 1300u);
  ::kill(editor.pid(), SIGTERM);
  auto status = editor.wait_for(30s);
  ASSERT_TRUE(status && *status);
  EXPECT_TRUE((*status)->success()) << (*status)->describe();
}

// Runs xdotool on the editor's window (window coordinates); the pointer rests between steps.
bool xdotool(const std::string& display, std::vector<std::string> steps) {
  std::vector<std::string> args = {"search", "--sync", "--name", "Zelvik Studio"};
  args.insert(args.end(), steps.begin(), steps.end());
  auto child = spawn_program("/usr/bin/xdotool", args, {"DISPLAY=" + display},
                             fs::temp_directory_path() / "xdotool.txt");
  auto status = child.wait_for(20s);
  return status && *status && (*status)->success();
}

TEST_F(EditorWindow, HostSessionEditApplyAndADirtyShutdownAsks) {
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  // Frames run without pause until the screenshot's frame: late enough for the steps below.
  FakePlugIn plugin(dir, env("dirty-shutdown.png", 400));
  ASSERT_TRUE(plugin.accept()) << plugin.stderr_text();
  ASSERT_TRUE(plugin.send(OpenSession{session(4, true)}));
  // Drag the sensor width to the right (the row sits in the left panel at 1520 x 920).
  const std::vector<std::string> drag = {"mousemove",
                                         "--window",
                                         "%1",
                                         "142",
                                         "678",
                                         "sleep",
                                         "0.2",
                                         "mousedown",
                                         "1",
                                         "sleep",
                                         "0.1",
                                         "mousemove_relative",
                                         "40",
                                         "0",
                                         "sleep",
                                         "0.1",
                                         "mousemove_relative",
                                         "40",
                                         "0",
                                         "sleep",
                                         "0.1",
                                         "mouseup",
                                         "1",
                                         "sleep",
                                         "0.2"};
  // The panels take input once the views' GPU pipelines are ready.
  ASSERT_TRUE(wait_for_text(plugin.log(), "Editor GPU view pipelines are ready", 120s))
      << read_text(plugin.log());
  ASSERT_TRUE(xdotool(x->display(), drag));
  ASSERT_TRUE(xdotool(x->display(), {"key", "--window", "%1", "ctrl+s"}));
  auto received = plugin.messages->recv(ipc::WaitLimit::after(20s));
  ASSERT_TRUE(received) << read_text(plugin.log());
  auto message = ofx_plugin::editor::parse_editor_message(received->bytes());
  ASSERT_TRUE(message);
  const auto* apply = std::get_if<ofx_plugin::editor::ApplyPreset>(&*message);
  ASSERT_NE(apply, nullptr);
  EXPECT_EQ(apply->session_id, 4u);
  EXPECT_GT(apply->preset.render_settings.sensor_window.width_mm, 36.0);

  // Another edit, then the host asks the editor to go: it asks first and stays open.
  ASSERT_TRUE(xdotool(x->display(), drag));
  ASSERT_TRUE(plugin.send(Shutdown{}));
  ASSERT_TRUE(wait_for_text(plugin.log(), "Host requested GUI shutdown"));
  EXPECT_FALSE(plugin.wait_exit(1s));
  // The screenshot comes at a fixed frame, and on a loaded software driver the frames before it
  // can take a minute or more.
  ASSERT_TRUE(wait_for_text(plugin.log(), "Wrote screenshot", 150s)) << read_text(plugin.log());
  auto shot = read_png(dir / "dirty-shutdown.png");
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width, 1520u);
  // The prompt (360 points wide, centred) covers the middle of the flare view in the surface
  // colour; the (black) preview above it stays visible.
  EXPECT_EQ(pixel(*shot, 900, 500), (std::array<int, 3>{27, 27, 27}));
  EXPECT_EQ(pixel(*shot, 760, 200), (std::array<int, 3>{0, 0, 0}));
  // "Quit Without Saving" closes the window without another prompt.
  ASSERT_TRUE(xdotool(x->display(),
                      {"mousemove", "--window", "%1", "728", "503", "sleep", "0.3", "click", "1"}));
  auto status = plugin.wait_exit();
  ASSERT_TRUE(status) << "the editor did not end after the confirmation";
  EXPECT_TRUE(status->success()) << status->describe();
}

// The host goes away while the artist has unsaved changes: the editor stays open, the header
// says what happened, and nothing is lost.
TEST_F(EditorWindow, AHostThatGoesAwayLeavesTheDirtyDocumentOpen) {
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  FakePlugIn plugin(dir, env("host-gone.png", 400));
  ASSERT_TRUE(plugin.accept()) << plugin.stderr_text();
  ASSERT_TRUE(plugin.send(OpenSession{session(5, true)}));
  ASSERT_TRUE(wait_for_text(plugin.log(), "Editor GPU view pipelines are ready", 120s))
      << read_text(plugin.log());
  // Drag the sensor width (the row sits in the left panel at 1520 x 920).
  ASSERT_TRUE(xdotool(x->display(), {"mousemove",
                                     "--window",
                                     "%1",
                                     "142",
                                     "678",
                                     "sleep",
                                     "0.2",
                                     "mousedown",
                                     "1",
                                     "sleep",
                                     "0.1",
                                     "mousemove_relative",
                                     "40",
                                     "0",
                                     "sleep",
                                     "0.1",
                                     "mousemove_relative",
                                     "40",
                                     "0",
                                     "sleep",
                                     "0.1",
                                     "mouseup",
                                     "1",
                                     "sleep",
                                     "0.2"}));
  // On a loaded machine the editor's frames lag behind the pointer: give it time to take the
  // whole drag, so the document is changed before the host goes.
  std::this_thread::sleep_for(3s);
  plugin.drop_channel();
  ASSERT_TRUE(wait_for_text(plugin.log(), "The host closed while the document has unsaved changes"))
      << read_text(plugin.log());
  EXPECT_FALSE(plugin.wait_exit(2s)) << "the editor closed with unsaved changes";
  ASSERT_TRUE(wait_for_text(plugin.log(), "Wrote screenshot", 150s)) << read_text(plugin.log());
  auto shot = read_png(dir / "host-gone.png");
  ASSERT_TRUE(shot);
  // The header's message is drawn in the error colour in the bottom strip.
  EXPECT_GT(error_coloured_pixels(*shot, 300, 880, 1300, 915), 100);
}

}  // namespace
}  // namespace zelvik::gui
