/*
 * Gives the stage tests one common route: text is written into a folder of its own, opened as a
 * Stage, and single numbers are read back. A TempDir has to be created inside a running test,
 * because its folder is named after that test. A failed open is recorded without stopping the
 * test, so callers check the returned pointer before using it.
 */
#pragma once
// Small helpers shared by the stage reader tests: temporary scene folders and value access.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/usd/stage.hpp"

namespace zelvik::usd::testing {

inline std::string samples_dir() {
  return ZELVIK_USD_SAMPLES;
}

// A fresh folder under the system temp dir, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Parameterized suite and test names contain slashes, so this path can be several folders
    // deep.
    path_ = std::filesystem::temp_directory_path() /
            (std::string("zelvik-usd-") + info->test_suite_name() + "-" + info->name());
    // Clears leftovers of an earlier run that ended before its destructor.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& text) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::unique_ptr<Stage> open_ok(const std::string& path, const StageOptions& options = {}) {
  auto stage = Stage::open(path, options);
  EXPECT_TRUE(stage.has_value()) << (stage ? "" : stage.error());
  return stage ? std::move(*stage) : nullptr;
}

inline std::optional<double> scalar(const Stage& stage, const std::string& prim,
                                    const std::string& attr,
                                    std::optional<double> time = std::nullopt) {
  const Prim* p = stage.prim(prim);
  if (!p) return std::nullopt;
  auto r = stage.resolve_attribute(*p, attr, time);
  // A blocked attribute ends here too, so callers cannot tell it from a missing one.
  if (!r.value) return std::nullopt;
  return r.value->as_double();
}

}  // namespace zelvik::usd::testing
