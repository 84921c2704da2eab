// The flare view in the real editor window under Xvfb: the built-in preset's preview through the
// OpenColorIO view named by the OCIO variable, and the "OCIO Display Transform" window. The
// screenshots stay in the test's folder for looking at.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "assets/presets/builtin_preset.hpp"
#include "core/model/container.hpp"
#include "gui/tests/process_support.hpp"

namespace zelvik::gui {
namespace {

using namespace test;

const std::string kEditor = ZELVIK_STUDIO;
const std::string kConfig = ZELVIK_OCIO_TEST_CONFIG;
class FlareViewWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fresh_dir("flare-view-window");
    x = XServer::start(dir);
    if (!x) GTEST_SKIP() << "Xvfb is not installed; the window tests need it";
    // The built-in lens at a small format, so that the software driver renders it quickly.
    const auto builtin = assets::builtin_preset_container();
    auto preset =
        core::read_preset_container(std::vector<std::uint8_t>(builtin.begin(), builtin.end()));
    ASSERT_TRUE(preset);
    preset->render_settings.sensor_window.format_width_px = 320;
    preset->render_settings.sensor_window.format_height_px = 180;
    preset->render_settings.rendering.standard.quality = 10;
    auto bytes = core::write_preset_file(*preset);
    ASSERT_TRUE(bytes);
    preset_file = dir / "small.zelvik";
    std::ofstream(preset_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // The viewer starts on the OpenColorIO transform, as a previous session left it.
    fs::create_directories(dir / "app" / "config");
    std::ofstream(dir / "app" / "config" / "gui-session.json")
        << R"({"ocio": {"display_transform": "ocio"}})";
  }
  std::vector<std::string> env(const std::string& shot, int frame) {
    auto e = editor_env(x->display(), dir);
    e.push_back("ZELVIK_GUI_SCREENSHOT=" + (dir / shot).string() + ":" + std::to_string(frame));
    e.push_back("OCIO=" + kConfig);
    return e;
  }
  void close(ipc::ChildProcess& editor) {
    ::kill(editor.pid(), SIGTERM);
    auto status = editor.wait_for(30s);
    ASSERT_TRUE(status && *status);
  }
  // How many pixels of the rectangle differ from both checkerboard colours and the panels.
  static int picture_pixels(const ui::RgbaImage& shot, std::uint32_t x0, std::uint32_t y0,
                            std::uint32_t x1, std::uint32_t y1) {
    int n = 0;
    for (std::uint32_t y = y0; y < y1; y += 2) {
      for (std::uint32_t x = x0; x < x1; x += 2) {
        const auto p = pixel(shot, x, y);
        const bool background =
            p == std::array<int, 3>{42, 42, 44} || p == std::array<int, 3>{53, 53, 55} ||
            p == std::array<int, 3>{10, 10, 10} || p == std::array<int, 3>{19, 19, 19} ||
            p == std::array<int, 3>{27, 27, 27};
        if (!background) ++n;
      }
    }
    return n;
  }
  fs::path dir;
  fs::path preset_file;
  std::optional<XServer> x;
};

TEST_F(FlareViewWindow, ThePreviewThroughTheOcioView) {
  auto editor = spawn_program(kEditor, {preset_file.string()}, env("flare-view-ocio.png", 240),
                              dir / "stderr.txt");
  ASSERT_TRUE(wait_for_text(dir / "logs" / "zelvik-gui.log", "Wrote screenshot", 120s))
      << read_text(dir / "stderr.txt") << read_text(dir / "logs" / "zelvik-gui.log");
  auto shot = read_png(dir / "flare-view-ocio.png");
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width, 1520u);
  // The central area (between the side panels, above the lens view) holds the view: a
  // checkerboard beside the image and the flare in it.
  EXPECT_GT(picture_pixels(*shot, 320, 90, 1180, 600), 200);
  bool checker = false;
  for (std::uint32_t px = 310; px < 330 && !checker; ++px) {
    for (std::uint32_t py = 100; py < 600 && !checker; ++py) {
      checker = pixel(*shot, px, py) == std::array<int, 3>{53, 53, 55};
    }
  }
  EXPECT_TRUE(checker);
  const std::string log = read_text(dir / "logs" / "zelvik-gui.log");
  EXPECT_EQ(log.find("Failed to load OCIO config"), std::string::npos) << log;
  close(editor);
}

TEST_F(FlareViewWindow, TheOcioWindow) {
  // The window opens at start-up through the test hook: a click on the toolbar's list can fall
  // between frames that stall while the software driver renders a preview. The list's own
  // gestures are covered by the headless toolbar tests.
  auto e = env("ocio-window.png", 300);
  e.push_back("ZELVIK_GUI_TEST_OPEN_OCIO_WINDOW=1");
  auto editor = spawn_program(kEditor, {preset_file.string()}, e, dir / "stderr.txt");
  ASSERT_TRUE(wait_for_text(dir / "logs" / "zelvik-gui.log", "Wrote screenshot", 120s))
      << read_text(dir / "stderr.txt");
  auto shot = read_png(dir / "ocio-window.png");
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->width, 1520u);
  // The window (680 points wide, at the toolkit's first-use place) covers the top of the view in
  // the surface colour, right of its "Load config..." button; the picture goes on below it.
  EXPECT_EQ(pixel(*shot, 651, 195), (std::array<int, 3>{27, 27, 27}));
  EXPECT_GT(picture_pixels(*shot, 400, 340, 1100, 540), 200);
  const std::string log = read_text(dir / "logs" / "zelvik-gui.log");
  EXPECT_EQ(log.find("Failed to load OCIO config"), std::string::npos) << log;
  close(editor);
}

}  // namespace
}  // namespace zelvik::gui
