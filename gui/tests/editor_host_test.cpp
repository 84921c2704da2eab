// The real plug-in in the test host starts the real editor from a copy of the bundle: the
// "Open Lens System Browser" button opens the editor's window on the library, and destroying
// the instance shuts the editor down.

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

}  // namespace
}  // namespace zelvik::gui
