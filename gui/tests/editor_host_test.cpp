// The real plug-in in the test host starts the real editor from a copy of the bundle: the
// "Open Lens System Browser" button opens the editor's window on the library, and destroying
// the instance shuts the editor down.

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "gui/tests/process_support.hpp"
#include "tools/ofx-host/src/host.h"

namespace zelvik::gui {
namespace {

using namespace test;

class EditorFromThePlugIn : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_dir("plugin-editor");
    x = XServer::start(dir);
    if (!x) GTEST_SKIP() << "Xvfb is not installed; the window tests need it";
    bundle = dir / "zelvik-ofx.ofx.bundle";
    fs::copy(ZELVIK_TEST_BUNDLE, bundle, fs::copy_options::recursive);
    const auto arch = bundle / "Contents" / "Linux-x86-64";
    fs::create_symlink(ZELVIK_FAKE_WORKER, arch / "ZelvikStudioWorker");
    fs::copy_file(ZELVIK_STUDIO, arch / "ZelvikStudio");
    // The plug-in and the editor it starts share this process's environment.
    for (const auto& change : editor_env(x->display(), dir)) {
      const auto eq = change.find('=');
      if (eq == std::string::npos) {
        saved.emplace_back(change, std::nullopt);
        ::unsetenv(change.c_str());
      } else {
        const std::string name = change.substr(0, eq);
        const char* old = std::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), change.c_str() + eq + 1, 1);
      }
    }
    saved.emplace_back("ZELVIK_GUI_SCREENSHOT", std::nullopt);
    ::setenv("ZELVIK_GUI_SCREENSHOT", ((dir / "from-plugin.png").string() + ":2").c_str(), 1);
  }
  void TearDown() override {
    host.reset();
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  fs::path dir;
  fs::path bundle;
  std::optional<XServer> x;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::unique_ptr<ofx_host::Host> host;
};

TEST_F(EditorFromThePlugIn, OpenLensSystemBrowserShowsTheLibraryAndTheHostClosesIt) {
  auto opened = ofx_host::Host::open(bundle, {});
  ASSERT_TRUE(opened) << opened.error().message;
  host = std::move(*opened);
  ASSERT_EQ(host->start(), kOfxStatOK);
  ASSERT_EQ(host->instance_changed("openEditor"), kOfxStatOK);

  const auto log = dir / "logs" / "zelvik-gui.log";
  ASSERT_TRUE(wait_for_text(log, "Wrote screenshot")) << read_text(log);
  auto shot = read_png(dir / "from-plugin.png");
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width, 1520u);
  ASSERT_EQ(shot->height, 920u);
  // The library's panels in the dark theme.
  EXPECT_EQ(pixel(*shot, 100, 600), (std::array<int, 3>{19, 19, 19}));
  EXPECT_EQ(pixel(*shot, 760, 600), (std::array<int, 3>{19, 19, 19}));
  EXPECT_NE(read_text(log).find("Connected to the OFX host, session 1"), std::string::npos);

  // Destroying the instance sends Shutdown and reaps the editor within its grace period.
  ASSERT_EQ(host->destroy_instance(), kOfxStatOK);
  // It ended by itself, not by the plug-in's kill after the grace period.
  const auto text = read_text(log);
  EXPECT_NE(text.find("Host requested GUI shutdown"), std::string::npos) << text;
  EXPECT_NE(text.find("Editor window closed"), std::string::npos) << text;
}

// Points in the library window (1520 x 920, dark theme, nothing saved): the presets list starts
// right of the 280-point folder panel, four cards of 222 points to a row; the details panel is
// the right 280 points.
struct Point {
  int x, y;
};
constexpr Point kFirstThumbnail{400, 250};
constexpr Point kSecondCard{640, 300};
constexpr Point kApplyButton{1330, 140};
constexpr Point kDeleteSystemButton{1300, 214};
constexpr Point kConfirmDelete{694, 436};  // the prompt's bottom edge is at mid-height

// Clicks at a point of the editor's window (window coordinates) through the X server's test
// input; the pointer rests there first, as a hand would, so the window has drawn its hover.
bool click_at(const std::string& display, Point at) {
  const std::vector<std::string> args = {"search", "--name", "Zelvik Studio", "mousemove", "--window", "%1",
                                         std::to_string(at.x), std::to_string(at.y), "sleep", "0.3", "click", "1"};
  auto child = spawn_program("/usr/bin/xdotool", args, {"DISPLAY=" + display}, fs::temp_directory_path() / "xdotool.txt");
  auto status = child.wait_for(20s);
  return status && *status && (*status)->success();
}

class LibraryFromThePlugIn : public EditorFromThePlugIn {
 protected:
  void open_library() {
    auto opened = ofx_host::Host::open(bundle, {});
    ASSERT_TRUE(opened) << opened.error().message;
    host = std::move(*opened);
    ASSERT_EQ(host->start(), kOfxStatOK);
    ASSERT_EQ(host->instance_changed("openEditor"), kOfxStatOK);
    ASSERT_TRUE(wait_for_text(log(), "Wrote screenshot")) << read_text(log());
  }
  fs::path log() const { return dir / "logs" / "zelvik-gui.log"; }
  fs::path presets() const { return bundle / "Contents" / "Resources" / "presets"; }
};

TEST_F(LibraryFromThePlugIn, ShowsTheShippedPresetsAsCardsWithThumbnails) {
  ASSERT_TRUE(fs::exists(presets() / "Double Gauss 100mm f1.1.zelvik"));
  ASSERT_TRUE(fs::exists(presets() / "Double Gauss 50mm f2.zelvik"));
  open_library();
  auto shot = read_png(dir / "from-plugin.png");
  ASSERT_TRUE(shot);
  // The first card's thumbnail: a rendered flare (not the placeholder's slate, not the panel).
  const auto inside = pixel(*shot, kFirstThumbnail.x, kFirstThumbnail.y);
  EXPECT_NE(inside, (std::array<int, 3>{34, 41, 53}));
  EXPECT_NE(inside, (std::array<int, 3>{19, 19, 19}));
  const auto text = read_text(log());
  EXPECT_EQ(text.find("Failed to upload texture"), std::string::npos) << text;
}

TEST_F(LibraryFromThePlugIn, ApplyOnACardMakesTheNextRenderUseThatPreset) {
  open_library();
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_TRUE(click_at(x->display(), kSecondCard));
  ASSERT_TRUE(click_at(x->display(), kApplyButton));
  ASSERT_TRUE(wait_for_text(log(), "Sent preset", 20s)) << read_text(log());
  ofx_host::RenderOptions options;
  options.bounds = {0, 0, 4, 4};
  EXPECT_EQ(host->render(options).status, kOfxStatOK);
  const ofx_host::Param* baked = host->param("bakedLensSystemJson");
  ASSERT_NE(baked, nullptr);
  auto preset = core::decode_sealed_render_preset_text(baked->text);
  ASSERT_TRUE(preset);
  EXPECT_EQ(preset->lens_system.label, "Double Gauss 50mm f/2");
}

TEST_F(LibraryFromThePlugIn, DeleteAsksAndRemovesOnlyThatFile) {
  open_library();
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  ASSERT_TRUE(click_at(x->display(), kSecondCard));
  ASSERT_TRUE(click_at(x->display(), kDeleteSystemButton));
  std::this_thread::sleep_for(300ms);
  // Asked first: nothing gone yet.
  EXPECT_TRUE(fs::exists(presets() / "Double Gauss 50mm f2.zelvik"));
  ASSERT_TRUE(click_at(x->display(), kConfirmDelete));
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (fs::exists(presets() / "Double Gauss 50mm f2.zelvik") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(presets() / "Double Gauss 50mm f2.zelvik"));
  EXPECT_TRUE(fs::exists(presets() / "Double Gauss 100mm f1.1.zelvik"));
}

// "Edit Baked Lens" opens the node's lens in the editor screen; a drag of the sensor width and
// Ctrl+S (Apply to Node in a host session) reach the plug-in, whose next render bakes the edit.
TEST_F(EditorFromThePlugIn, EditBakedLensThenApplyToNodeChangesTheNextRender) {
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  auto opened = ofx_host::Host::open(bundle, {});
  ASSERT_TRUE(opened) << opened.error().message;
  host = std::move(*opened);
  ASSERT_EQ(host->start(), kOfxStatOK);
  // The node bakes the built-in lens at a small format, so that the editor's previews on the
  // software driver stay quick and its frames keep up with the pointer.
  const auto builtin = assets::builtin_preset_container();
  auto preset = core::read_preset_container(std::vector<std::uint8_t>(builtin.begin(), builtin.end()));
  ASSERT_TRUE(preset);
  preset->render_settings.sensor_window.format_width_px = 320;
  preset->render_settings.sensor_window.format_height_px = 180;
  const float width_before = preset->render_settings.sensor_window.width_mm;
  auto small = core::encode_sealed_render_preset_text(
      core::RenderPreset{preset->lens_system, preset->render_settings, preset->ghost_setups});
  ASSERT_TRUE(small);
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", *small));
  ofx_host::RenderOptions options;
  options.bounds = {0, 0, 4, 4};
  ASSERT_EQ(host->render(options).status, kOfxStatOK);
  const ofx_host::Param* baked = host->param("bakedLensSystemJson");
  ASSERT_NE(baked, nullptr);

  ASSERT_EQ(host->instance_changed("openEditorDirectly"), kOfxStatOK);
  const auto log = dir / "logs" / "zelvik-gui.log";
  // The panels take input once the views' GPU pipelines are ready.
  ASSERT_TRUE(wait_for_text(log, "Editor GPU view pipelines are ready", 120s)) << read_text(log);
  const std::vector<std::string> drag = {"search", "--sync", "--name", "Zelvik Studio", "mousemove", "--window", "%1",
                                         "142", "678", "sleep", "0.3", "mousedown", "1", "sleep", "0.1",
                                         "mousemove_relative", "40", "0", "sleep", "0.1", "mousemove_relative", "40",
                                         "0", "sleep", "0.1", "mouseup", "1", "sleep", "0.2",
                                         "key", "--window", "%1", "ctrl+s"};
  auto child = spawn_program("/usr/bin/xdotool", drag, {"DISPLAY=" + x->display()}, dir / "xdotool.txt");
  auto status = child.wait_for(30s);
  ASSERT_TRUE(status && *status && (*status)->success());
  ASSERT_TRUE(wait_for_text(log, "Applied preset to OFX node session", 20s)) << read_text(log);

  ASSERT_EQ(host->render(options).status, kOfxStatOK);
  baked = host->param("bakedLensSystemJson");
  ASSERT_NE(baked, nullptr);
  auto after = core::decode_sealed_render_preset_text(baked->text);
  ASSERT_TRUE(after);
  EXPECT_GT(after->render_settings.sensor_window.width_mm, width_before);
  EXPECT_FALSE(after->lens_system.elements.empty());
}

}  // namespace
}  // namespace zelvik::gui
