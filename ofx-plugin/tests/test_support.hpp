#pragma once
// Shared pieces of the bundle tests: the bundle under test and a private log directory per test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zelvik::test {

inline const std::filesystem::path kBundle = ZELVIK_TEST_BUNDLE;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A copy of the bundle under test in `dir` that carries `worker` where the plug-in looks for its
// worker program.
inline std::filesystem::path bundle_with_worker(const std::filesystem::path& dir,
                                                const std::filesystem::path& worker) {
  const auto bundle = dir / "zelvik-ofx.ofx.bundle";
  std::filesystem::copy(kBundle, bundle, std::filesystem::copy_options::recursive);
  std::filesystem::create_symlink(worker,
                                  bundle / "Contents" / "Linux-x86-64" / "ZelvikStudioWorker");
  return bundle;
}

// Points the plug-in's log at a fresh directory, with the default filter.
class LogDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/zelvik-ofx-log-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    log_dir = dir_template;
    ::setenv("ZELVIK_LOG_DIR", log_dir.c_str(), 1);
    ::unsetenv("ZELVIK_LOG");
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(log_dir, ignored);
  }
  std::string log_text() const { return read_file(log_dir / "zelvik-ofx-host.log"); }

  std::filesystem::path log_dir;
};

}  // namespace zelvik::test
