// The installed bundle as a user gets it: installed by `cmake --install` (the test fixture
// zelvik_installed_bundle), copied to a folder of its own and run in a clean environment (no
// library path, a fresh home, XDG folders and log folder). The test host loads the copy's
// plug-in, which renders through the copy's worker on the software driver the copy carries,
// with both engines; the copy's worker runs its self-test on that driver.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/ofx-host/src/host.h"

extern char** environ;

namespace zelvik {
namespace {

namespace fs = std::filesystem;

const fs::path kInstalledBundle = ZELVIK_INSTALLED_BUNDLE;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The variables a user's session would not have, and the folders a fresh account has.
class InstalledBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(kInstalledBundle))
        << "the fixture zelvik_installed_bundle installs it";
    char dir_template[] = "/tmp/zelvik-installed-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    dir = dir_template;
    bundle = dir / "moved" / "zelvik-ofx.ofx.bundle";
    fs::create_directories(bundle.parent_path());
    fs::copy(kInstalledBundle, bundle,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    arch = bundle / "Contents" / "Linux-x86-64";
    for (const char* name :
         {"LD_LIBRARY_PATH", "LD_PRELOAD", "VK_ICD_FILENAMES", "VK_DRIVER_FILES",
          "VK_ADD_DRIVER_FILES", "ZELVIK_LOG", "ZELVIK_FORCE_CPU", "ZELVIK_APP_DIR"}) {
      change(name, std::nullopt);
    }
    for (const char* folder : {"home", "config", "data", "cache", "state", "runtime", "logs"}) {
      fs::create_directories(dir / folder);
      fs::permissions(dir / folder, fs::perms::owner_all);
    }
    change("HOME", (dir / "home").string());
    change("XDG_CONFIG_HOME", (dir / "config").string());
    change("XDG_DATA_HOME", (dir / "data").string());
    change("XDG_CACHE_HOME", (dir / "cache").string());
    change("XDG_STATE_HOME", (dir / "state").string());
    change("XDG_RUNTIME_DIR", (dir / "runtime").string());
    change("ZELVIK_LOG_DIR", (dir / "logs").string());
  }
  void TearDown() override {
    if (host) host->destroy_instance();
    host.reset();
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    if (!HasFailure()) {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  }
  void change(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  std::string logs() const {
    std::string text;
    for (const auto& entry : fs::directory_iterator(dir / "logs")) {
      text += "== " + entry.path().filename().string() + "\n" + read_text(entry.path());
    }
    return text;
  }

  // The memory map of this process's child that runs the copy's worker; empty without one.
  std::string worker_maps() const {
    const fs::path worker = arch / "ZelvikStudioWorker";
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) != worker || ec) continue;
      // The fourth field of stat is the parent's id; the command name before it may hold spaces.
      const std::string stat = read_text(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      long parent = 0;
      rest >> state >> parent;
      if (parent == ::getpid()) return read_text(entry.path() / "maps");
    }
    return {};
  }

  fs::path dir;
  fs::path bundle;
  fs::path arch;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::unique_ptr<ofx_host::Host> host;
};

// The sum of the colour channels of the Output, and whether every value is finite.
struct Sum {
  double colour = 0;
  bool finite = true;
};

Sum sum_of(const ofx_host::ImageBuffer& output) {
  Sum sum;
  const auto rgba = output.to_float_rgba().rgba;
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    if (!std::isfinite(rgba[i])) sum.finite = false;
    if (i % 4 != 3) sum.colour += rgba[i];
  }
  return sum;
}

TEST_F(InstalledBundle, RendersWithBothEnginesOnTheDriverItCarries) {
  // Straight to the software attempt: the worker gets the bundle's own driver manifest.
  change("ZELVIK_FORCE_CPU", "1");
  auto opened = ofx_host::Host::open(bundle, {});
  ASSERT_TRUE(opened) << opened.error().message;
  host = std::move(*opened);
  ofx_host::InstanceOptions instance;
  instance.project_size = std::array<double, 2>{64, 36};
  ASSERT_EQ(host->start(instance), kOfxStatOK);
  ASSERT_TRUE(host->set_param_numbers("light0.enabled", {1}));
  ASSERT_TRUE(host->set_param_numbers("light0.cursorXY", {0.7, 0.65}));
  ASSERT_TRUE(host->set_param_numbers("overwriteGhostCount", {1}));
  ASSERT_TRUE(host->set_param_numbers("ghostCount", {8}));
  ASSERT_TRUE(host->set_param_numbers("overwriteRenderQuality", {1}));
  ASSERT_TRUE(host->set_param_numbers("renderQuality", {0}));
  std::vector<double> sums;
  for (double engine : {1.0, 2.0}) {  // Standard, Legacy
    SCOPED_TRACE(engine == 1.0 ? "Standard" : "Legacy");
    ASSERT_TRUE(host->set_param_numbers("renderEngine", {engine}));
    ofx_host::RenderOptions options;
    options.bounds = OfxRectI{0, 0, 64, 36};
    options.fill = {-1, -1, -1, -1};
    const auto result = host->render(options);
    ASSERT_EQ(result.status, kOfxStatOK) << logs();
    EXPECT_TRUE(result.guards_intact);
    const Sum sum = sum_of(*host->output());
    EXPECT_TRUE(sum.finite);
    // A flare, not the fill and not black.
    EXPECT_GT(sum.colour, 0.0) << logs();
    sums.push_back(sum.colour);
  }
  // The worker that rendered is the copy's, on the copy's driver and the libraries it carries.
  const std::string maps = worker_maps();
  ASSERT_FALSE(maps.empty()) << "no worker of the copy runs";
  EXPECT_NE(maps.find((arch / "lvp" / "libvulkan_lvp.so").string()), std::string::npos) << maps;
  EXPECT_NE(maps.find((arch / "lib").string() + "/libLLVM"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("/usr/lib/x86_64-linux-gnu/libLLVM"), std::string::npos) << maps;
}

// Runs `program` with `args` in `cwd` with this process's environment; standard output and
// error go to files in `cwd`. The exit status, as waitpid gives it.
int run_in(const fs::path& cwd, const fs::path& program, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int out = ::open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0) ::_exit(126);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<std::string> text{program.string()};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), environ);
    ::_exit(127);
  }
  int status = -1;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

// Width, height and whether any two pixels differ, of an 8-bit RGBA PNG.
struct PngFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool varied = false;
};

std::optional<PngFacts> png_facts(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  PngFacts facts{image.width, image.height, false};
  for (std::size_t i = 4; i < pixels.size() && !facts.varied; i += 4) {
    facts.varied = !std::equal(pixels.begin() + i, pixels.begin() + i + 4, pixels.begin());
  }
  return facts;
}

TEST_F(InstalledBundle, WorkerSelfTestRunsOnTheDriverItCarries) {
  change("VK_ICD_FILENAMES", (arch / "lvp" / "lvp-icd.json").string());
  const fs::path cwd = dir / "self-test";
  fs::create_directories(cwd);
  const int status = run_in(cwd, arch / "ZelvikStudioWorker", {"--test"});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << "\n"
      << read_text(cwd / "stderr.txt") << logs();
  EXPECT_EQ(read_text(cwd / "stdout.txt"), "Saved test-output.png (1280x720)\n");
  const auto facts = png_facts(cwd / "test-output.png");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->width, 1280u);
  EXPECT_EQ(facts->height, 720u);
  EXPECT_TRUE(facts->varied) << "the self-test's picture is one colour";
}

}  // namespace
}  // namespace zelvik
