#pragma once
// Helpers of the scene import tests: scene files written into a fresh folder per test.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zelvik::usd::scene::testing {

inline std::string samples_dir() {
  return ZELVIK_USD_SAMPLES;
}

// A fresh folder under the system temp dir, removed at the end of the test.
class SceneDir {
 public:
  SceneDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("zelvik-usd-scene-") + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~SceneDir() { std::filesystem::remove_all(path_); }
  SceneDir(const SceneDir&) = delete;
  SceneDir& operator=(const SceneDir&) = delete;

  std::string write(const std::string& name, const std::string& text) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // A text layer with the usual header and `body` as its contents.
  std::string scene(const std::string& name, const std::string& body,
                    const std::string& metadata = "") const {
    return write(name, "#usda 1.0\n(\n" + metadata + "\n)\n" + body);
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace zelvik::usd::scene::testing
