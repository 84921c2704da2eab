// The real plug-in in the test host starts the editor of the installed bundle (installed by
// `cmake --install` in the test fixture zelvik_installed_bundle, then copied to a folder of the
// test's own), in a clean environment: no library path, a fresh home, XDG folders and log
// folder. "Open Lens System Browser" opens the editor's window on the library, "Edit Baked Lens"
// opens the node's lens, Apply to Node changes the node and its next render, and destroying the
// instance shuts the editor down. The worker is the bundle's own too.

#include <cmath>
#include <set>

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
    ASSERT_TRUE(fs::is_directory(ZELVIK_INSTALLED_BUNDLE))
        << "the fixture zelvik_installed_bundle installs it";
    dir = fresh_dir("plugin-editor");
    x = XServer::start(dir);
    if (!x) GTEST_SKIP() << "Xvfb is not installed; the window tests need it";
    bundle = dir / "moved" / "zelvik-ofx.ofx.bundle";
    fs::create_directories(bundle.parent_path());
    fs::copy(ZELVIK_INSTALLED_BUNDLE, bundle,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The plug-in and the editor it starts share this process's environment: the editor's
    // test settings, and what a user's fresh session has.
    std::vector<std::string> env = editor_env(x->display(), dir);
    std::erase_if(env, [](const std::string& v) {
      return v.starts_with("VK_ICD_FILENAMES=") || v.starts_with("ZELVIK_APP_DIR=");
    });
    for (const char* name : {"LD_LIBRARY_PATH", "LD_PRELOAD", "VK_ICD_FILENAMES", "VK_DRIVER_FILES",
                             "VK_ADD_DRIVER_FILES", "ZELVIK_APP_DIR", "ZELVIK_FORCE_CPU"}) {
      env.emplace_back(name);
    }
    for (const char* folder : {"home", "config", "data", "cache", "state", "runtime"}) {
      fs::create_directories(dir / folder);
      fs::permissions(dir / folder, fs::perms::owner_all);
    }
    env.push_back("HOME=" + (dir / "home").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    env.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    env.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
    env.push_back("XDG_STATE_HOME=" + (dir / "state").string());
    env.push_back("XDG_RUNTIME_DIR=" + (dir / "runtime").string());
    env.push_back("ZELVIK_POOL_THREADS=2");
    env.push_back("ZELVIK_GUI_SCREENSHOT=" + (dir / "from-plugin.png").string() + ":2");
    for (const auto& change : env) set_env(change);
  }
  void TearDown() override {
    host.reset();
    x.reset();
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    // The copy of the bundle is large; a failed test's folder stays for a look.
    if (!HasFailure() && !dir.empty()) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }
  // name=value sets, a bare name removes; the old value comes back at the end of the test.
  void set_env(const std::string& change) {
    const auto eq = change.find('=');
    const std::string name = change.substr(0, eq);
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (eq == std::string::npos) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), change.c_str() + eq + 1, 1);
    }
  }
  void open_host(std::array<double, 2> project_size = {1920, 1080}) {
    auto opened = ofx_host::Host::open(bundle, {});
    ASSERT_TRUE(opened) << opened.error().message;
    host = std::move(*opened);
    ofx_host::InstanceOptions instance;
    instance.project_size = project_size;
    ASSERT_EQ(host->start(instance), kOfxStatOK);
  }
  fs::path log() const { return dir / "logs" / "zelvik-gui.log"; }
  // Every log of the folder: the plug-in's, the worker's and the editor's.
  std::string all_logs() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir / "logs")) {
      text += "== " + entry.path().filename().string() + "\n" + read_text(entry.path());
    }
    return text;
  }
  fs::path editor_program() const { return bundle / "Contents" / "Linux-x86-64" / "ZelvikStudio"; }
  fs::path dir;
  fs::path bundle;
  std::optional<XServer> x;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::unique_ptr<ofx_host::Host> host;
};

// The number of distinct colours in the picture: a blank or one-colour frame has one.
std::size_t distinct_colours(const ui::RgbaImage& image) {
  std::set<std::uint32_t> colours;
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    colours.insert(std::uint32_t(image.pixels[i]) << 16 | std::uint32_t(image.pixels[i + 1]) << 8 |
                   image.pixels[i + 2]);
  }
  return colours.size();
}

TEST_F(EditorFromThePlugIn, OpenLensSystemBrowserShowsTheLibraryAndTheHostClosesIt) {
  open_host();
  ASSERT_EQ(host->instance_changed("openEditor"), kOfxStatOK);

  ASSERT_TRUE(wait_for_text(log(), "Wrote screenshot")) << read_text(log());
  // The editor that runs is the copy's.
  EXPECT_NE(all_logs().find("Launching GUI executable at " + editor_program().string()),
            std::string::npos)
      << all_logs();
  auto shot = read_png(dir / "from-plugin.png");
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width, 1520u);
  ASSERT_EQ(shot->height, 920u);
  // The library's panels in the dark theme, with text, cards and thumbnails drawn on them.
  EXPECT_EQ(pixel(*shot, 100, 600), (std::array<int, 3>{19, 19, 19}));
  EXPECT_EQ(pixel(*shot, 760, 600), (std::array<int, 3>{19, 19, 19}));
  EXPECT_GT(distinct_colours(*shot), 200u) << "the library's window is nearly blank";
  EXPECT_NE(read_text(log()).find("Connected to the OFX host, session 1"), std::string::npos);
  // The picture stays for a look when the test's folder goes.
  std::error_code ignored;
  fs::copy_file(dir / "from-plugin.png",
                fs::path(::testing::TempDir()) / "zelvik-installed-editor-library.png",
                fs::copy_options::overwrite_existing, ignored);

  // Destroying the instance sends Shutdown and reaps the editor within its grace period.
  ASSERT_EQ(host->destroy_instance(), kOfxStatOK);
  // It ended by itself, not by the plug-in's kill after the grace period.
  const auto text = read_text(log());
  EXPECT_NE(text.find("Host requested GUI shutdown"), std::string::npos) << text;
  EXPECT_NE(text.find("Editor window closed"), std::string::npos) << text;
}

// With no Vulkan driver of the system's that works, the editor opens its window on the software
// driver the bundle carries.
TEST_F(EditorFromThePlugIn, WithoutASystemDriverTheEditorUsesTheBundlesOwn) {
  set_env("VK_ICD_FILENAMES=" + (dir / "no-such-driver.json").string());
  open_host();
  ASSERT_EQ(host->instance_changed("openEditor"), kOfxStatOK);
  ASSERT_TRUE(wait_for_text(log(), "Wrote screenshot")) << read_text(log());
  const auto text = read_text(log());
  EXPECT_NE(text.find("trying the bundle's software driver " +
                      (bundle / "Contents" / "Linux-x86-64" / "lvp" / "lvp-icd.json").string()),
            std::string::npos)
      << text;
  auto shot = read_png(dir / "from-plugin.png");
  ASSERT_TRUE(shot);
  EXPECT_EQ(pixel(*shot, 100, 600), (std::array<int, 3>{19, 19, 19}));
  EXPECT_GT(distinct_colours(*shot), 200u) << "the library's window is nearly blank";
  ASSERT_EQ(host->destroy_instance(), kOfxStatOK);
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
  const std::vector<std::string> args = {"search",
                                         "--name",
                                         "Zelvik Studio",
                                         "mousemove",
                                         "--window",
                                         "%1",
                                         std::to_string(at.x),
                                         std::to_string(at.y),
                                         "sleep",
                                         "0.3",
                                         "click",
                                         "1"};
  auto child = spawn_program("/usr/bin/xdotool", args, {"DISPLAY=" + display},
                             fs::temp_directory_path() / "xdotool.txt");
  auto status = child.wait_for(20s);
  return status && *status && (*status)->success();
}

class LibraryFromThePlugIn : public EditorFromThePlugIn {
 protected:
  void open_library() {
    // A small project: the card's Apply is checked by a render through the bundle's worker.
    open_host({64, 36});
    ASSERT_EQ(host->instance_changed("openEditor"), kOfxStatOK);
    ASSERT_TRUE(wait_for_text(log(), "Wrote screenshot")) << read_text(log());
  }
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
  while (fs::exists(presets() / "Double Gauss 50mm f2.zelvik") &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(fs::exists(presets() / "Double Gauss 50mm f2.zelvik"));
  EXPECT_TRUE(fs::exists(presets() / "Double Gauss 100mm f1.1.zelvik"));
}

// The Output of a render of the whole small project through the bundle's worker.
std::vector<float> render_frame(ofx_host::Host& host) {
  ofx_host::RenderOptions options;
  options.bounds = OfxRectI{0, 0, 64, 36};
  options.fill = {-1, -1, -1, -1};
  const auto result = host.render(options);
  EXPECT_EQ(result.status, kOfxStatOK);
  if (result.status != kOfxStatOK) return {};
  return host.output()->to_float_rgba().rgba;
}

// "Edit Baked Lens" opens the node's lens in the editor screen; a drag of the sensor width and
// Ctrl+S (Apply to Node in a host session) reach the plug-in: the node's baked lens changes, and
// so does its next render through the bundle's worker.
TEST_F(EditorFromThePlugIn, EditBakedLensThenApplyToNodeChangesTheNextRender) {
  if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is not installed";
  open_host({64, 36});
  // A light inside the frame, few ghosts at a low quality: a quick frame on the software driver.
  ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  ASSERT_TRUE(host->set_param_numbers("light0.cursorXY", {0.7, 0.65}));
  ASSERT_TRUE(host->set_param_numbers("overwriteGhostCount", {1}));
  ASSERT_TRUE(host->set_param_numbers("ghostCount", {8}));
  ASSERT_TRUE(host->set_param_numbers("overwriteRenderQuality", {1}));
  ASSERT_TRUE(host->set_param_numbers("renderQuality", {0}));
  ASSERT_TRUE(host->set_param_numbers("renderEngine", {2}));
  // The node bakes the built-in lens at a small format, so that the editor's previews on the
  // software driver stay quick and its frames keep up with the pointer.
  const auto builtin = assets::builtin_preset_container();
  auto preset =
      core::read_preset_container(std::vector<std::uint8_t>(builtin.begin(), builtin.end()));
  ASSERT_TRUE(preset);
  preset->render_settings.sensor_window.format_width_px = 320;
  preset->render_settings.sensor_window.format_height_px = 180;
  const float width_before = preset->render_settings.sensor_window.width_mm;
  auto small = core::encode_sealed_render_preset_text(
      core::RenderPreset{preset->lens_system, preset->render_settings, preset->ghost_setups});
  ASSERT_TRUE(small);
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", *small));
  const std::vector<float> before = render_frame(*host);
  ASSERT_FALSE(before.empty()) << all_logs();
  const ofx_host::Param* baked = host->param("bakedLensSystemJson");
  ASSERT_NE(baked, nullptr);
  const std::string baked_before = baked->text;

  ASSERT_EQ(host->instance_changed("openEditorDirectly"), kOfxStatOK);
  // The panels take input once the views' GPU pipelines are ready.
  ASSERT_TRUE(wait_for_text(log(), "Editor GPU view pipelines are ready", 120s))
      << read_text(log());
  const std::vector<std::string> drag = {"search",
                                         "--sync",
                                         "--name",
                                         "Zelvik Studio",
                                         "mousemove",
                                         "--window",
                                         "%1",
                                         "142",
                                         "678",
                                         "sleep",
                                         "0.3",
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
                                         "0.2",
                                         "key",
                                         "--window",
                                         "%1",
                                         "ctrl+s"};
  auto child =
      spawn_program("/usr/bin/xdotool", drag, {"DISPLAY=" + x->display()}, dir / "xdotool.txt");
  auto status = child.wait_for(30s);
  ASSERT_TRUE(status && *status && (*status)->success());
  ASSERT_TRUE(wait_for_text(log(), "Applied preset to OFX node session", 90s)) << read_text(log());

  const std::vector<float> after_frame = render_frame(*host);
  ASSERT_EQ(after_frame.size(), before.size()) << all_logs();
  baked = host->param("bakedLensSystemJson");
  ASSERT_NE(baked, nullptr);
  EXPECT_NE(baked->text, baked_before);
  auto after = core::decode_sealed_render_preset_text(baked->text);
  ASSERT_TRUE(after);
  EXPECT_GT(after->render_settings.sensor_window.width_mm, width_before);
  EXPECT_FALSE(after->lens_system.elements.empty());
  // The wider sensor moves the ghosts in the frame; the node's lens from before gives the frame
  // from before again, so the change is the applied lens's.
  ASSERT_TRUE(host->set_param_text("bakedLensSystemJson", baked_before));
  const std::vector<float> restored = render_frame(*host);
  ASSERT_EQ(restored.size(), before.size());
  double before_sum = 0, difference = 0, restored_difference = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (i % 4 == 3) continue;
    before_sum += before[i];
    difference += std::abs(after_frame[i] - before[i]);
    restored_difference += std::abs(restored[i] - before[i]);
  }
  EXPECT_GT(before_sum, 0.0) << "the first render is black";
  EXPECT_GT(difference, 1e-5 * before_sum) << "the render after Apply to Node is the one before";
  EXPECT_LT(restored_difference, 0.01 * difference)
      << "the node's old lens does not give the old frame";
}

}  // namespace
}  // namespace zelvik::gui
