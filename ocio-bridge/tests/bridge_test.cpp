// The bridge's C interface on the shipped test configuration.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zelvik_ocio_bridge.h"

// C linkage makes the name match a function compiled as C, which is what lets the first test
// compare the two languages' view of the records.
extern "C" size_t zelvik_ocio_c_record_sizes(void);

namespace {

const std::string kConfig = ZELVIK_OCIO_TEST_CONFIG;

// A create call's outcome, with the error string taken over and released.
struct Created {
  // Starts away from 0, so a Created that no call has filled in does not read as a success.
  int status = -1;
  // Not released by Created itself: a test that gets a handle must pass it to the destroy function
  // of its kind, or let Program do so.
  void* handle = nullptr;
  std::string error;
  // Tells a NULL error string from an empty one, which would look the same in error.
  bool had_error = false;
};

// Both out pointers start as the invalid address 1, not NULL, so that a call which forgets to
// write them is noticed. A successful call therefore has to store NULL in error, or the code below
// would read and free address 1.
Created create_config(const char* path) {
  Created out;
  void* handle = reinterpret_cast<void*>(0x1);  // the call must clear it
  char* error = reinterpret_cast<char*>(0x1);
  out.status = zelvik_ocio_config_create(path, &handle, &error);
  out.handle = handle;
  if (error != nullptr) {
    out.had_error = true;
    // Copied first, because the bridge's string is gone after the free.
    out.error = error;
    zelvik_ocio_free_string(error);
  }
  return out;
}

// Works like create_config. The defaults ask for Vulkan GLSL, a uniform block and optimisation; a
// test passes the last three arguments only when it is about them.
Created create_program(const char* path, const char* source, const char* display, const char* view,
                       int language = 1, int block = 1, int optimize = 1) {
  Created out;
  void* handle = reinterpret_cast<void*>(0x1);
  char* error = reinterpret_cast<char*>(0x1);
  out.status = zelvik_ocio_gpu_program_create(path, source, display, view, language, block,
                                              optimize, &handle, &error);
  out.handle = handle;
  if (error != nullptr) {
    out.had_error = true;
    out.error = error;
    zelvik_ocio_free_string(error);
  }
  return out;
}

// Owns a program handle for one test.
struct Program {
  // Does not check the outcome, since a constructor cannot use ASSERT. Each test asserts
  // created.status before it relies on the handle.
  explicit Program(const char* view)
      : created(create_program(kConfig.c_str(), "linear", "sRGB", view)) {}
  // Also runs after a failed create, when the handle is NULL; destroy has to accept that, as
  // GettersRefuseMissingHandlesAndRecords checks.
  ~Program() { zelvik_ocio_gpu_program_destroy(created.handle); }
  zelvik_ocio_gpu_program_info info() const {
    zelvik_ocio_gpu_program_info out{};
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot stand
    // in a function that returns one. On failure the caller gets the zeroed record.
    EXPECT_NE(zelvik_ocio_gpu_program_get_info(created.handle, &out), 0);
    return out;
  }
  Created created;
};

TEST(OcioBridgeHeader, RecordsHaveTheSameSizesInC) {
  // One term for each of six records, 320 bytes in all. A change to a record's layout needs its
  // term changed here, along with whatever else depends on that layout.
  EXPECT_EQ(zelvik_ocio_c_record_sizes(), 32u + 24u + 104u + 56u + 48u + 56u);
}

TEST(OcioBridgeConfig, ListsSpacesDisplaysAndViewsOfTheConfig) {
  Created created = create_config(kConfig.c_str());
  ASSERT_EQ(created.status, 0) << created.error;
  EXPECT_FALSE(created.had_error);
  ASSERT_NE(created.handle, nullptr);

  zelvik_ocio_config_info info{};
  ASSERT_NE(zelvik_ocio_config_get_info(created.handle, &info), 0);
  EXPECT_STREQ(info.default_source_color_space, "linear");
  EXPECT_STREQ(info.default_display, "sRGB");
  // Fatal, because the loop below trusts this count for its indexes.
  ASSERT_EQ(info.source_color_space_count, 4u);
  std::vector<std::string> spaces;
  for (size_t i = 0; i < info.source_color_space_count; ++i) {
    const char* name = zelvik_ocio_config_get_source_color_space(created.handle, i);
    ASSERT_NE(name, nullptr);
    spaces.emplace_back(name);
  }
  // Comparing whole vectors checks the order as well as the names.
  EXPECT_EQ(spaces, (std::vector<std::string>{"linear", "raw", "film_lut3d", "curve_lut1d"}));
  // With four spaces the valid indexes are 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(zelvik_ocio_config_get_source_color_space(created.handle, 4), nullptr);

  ASSERT_EQ(info.display_count, 1u);
  zelvik_ocio_display_info display{};
  ASSERT_NE(zelvik_ocio_config_get_display(created.handle, 0, &display), 0);
  EXPECT_STREQ(display.name, "sRGB");
  EXPECT_STREQ(display.default_view, "Standard");
  ASSERT_EQ(display.view_count, 3u);
  EXPECT_STREQ(zelvik_ocio_config_get_view(created.handle, 0, 0), "Standard");
  EXPECT_STREQ(zelvik_ocio_config_get_view(created.handle, 0, 1), "Curve");
  EXPECT_STREQ(zelvik_ocio_config_get_view(created.handle, 0, 2), "Raw");
  // Past the end in each direction: view 3 of a display that has views 0 to 2, then view 0 of
  // display 1 when only display 0 exists.
  EXPECT_EQ(zelvik_ocio_config_get_view(created.handle, 0, 3), nullptr);
  EXPECT_EQ(zelvik_ocio_config_get_view(created.handle, 1, 0), nullptr);
  EXPECT_EQ(zelvik_ocio_config_get_display(created.handle, 1, &display), 0);
  zelvik_ocio_config_destroy(created.handle);
}

TEST(OcioBridgeConfig, GettersRefuseMissingHandlesAndRecords) {
  zelvik_ocio_config_info info{};
  zelvik_ocio_display_info display{};
  EXPECT_EQ(zelvik_ocio_config_get_info(nullptr, &info), 0);
  EXPECT_EQ(zelvik_ocio_config_get_display(nullptr, 0, &display), 0);
  EXPECT_EQ(zelvik_ocio_config_get_source_color_space(nullptr, 0), nullptr);
  EXPECT_EQ(zelvik_ocio_config_get_view(nullptr, 0, 0), nullptr);
  // Releasing NULL must do nothing, so callers can clean up without checking first.
  zelvik_ocio_config_destroy(nullptr);
  zelvik_ocio_gpu_program_destroy(nullptr);
  zelvik_ocio_free_string(nullptr);

  Created created = create_config(kConfig.c_str());
  ASSERT_EQ(created.status, 0);
  EXPECT_EQ(zelvik_ocio_config_get_info(created.handle, nullptr), 0);
  EXPECT_EQ(zelvik_ocio_config_get_display(created.handle, 0, nullptr), 0);
  // A config handle is not a program handle.
  zelvik_ocio_gpu_program_info program{};
  // The two handle kinds carry different tags, so the getter can tell from the first field that
  // this is not a program.
  EXPECT_EQ(zelvik_ocio_gpu_program_get_info(created.handle, &program), 0);
  zelvik_ocio_gpu_program_destroy(created.handle);  // refused: the handle stays usable
  // Shows that the refused destroy freed nothing; the matching destroy on the next line is the one
  // that releases the handle.
  EXPECT_NE(zelvik_ocio_config_get_info(created.handle, &info), 0);
  zelvik_ocio_config_destroy(created.handle);
}

TEST(OcioBridgeConfig, FailuresComeBackAsCodesWithMessages) {
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) / "zelvik_ocio_bridge_test";
  std::filesystem::create_directories(dir);
  const std::string broken = (dir / "broken.ocio").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // create reads it. The bracket left open in the second line is what breaks the YAML.
  std::ofstream(broken) << "ocio_profile_version: 2\nroles: [this is: not: a map\n";
  const std::string missing = (dir / "missing.ocio").string();

  struct Case {
    const char* what;
    const std::string path;
  };
  // A file that is absent, one that cannot be parsed and a path that is no file at all must give
  // the same code and the same message form.
  for (const Case& c : {Case{"missing file", missing}, Case{"broken YAML", broken},
                        Case{"a folder", dir.string()}}) {
    SCOPED_TRACE(c.what);
    Created created = create_config(c.path.c_str());
    EXPECT_EQ(created.status, ZELVIK_OCIO_ERROR_OCIO);
    EXPECT_EQ(created.handle, nullptr);
    ASSERT_TRUE(created.had_error);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(created.error.rfind("OpenColorIO could not load the config '" + c.path + "': ", 0),
              0u)
        << created.error;
    // Text must follow the prefix: the reason for the failure may not be empty.
    EXPECT_GT(created.error.size(),
              ("OpenColorIO could not load the config '" + c.path + "': ").size());
  }

  Created no_path = create_config(nullptr);
  EXPECT_EQ(no_path.status, ZELVIK_OCIO_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(no_path.error, "zelvik_ocio_config_create needs a config path and an out pointer");
  char* error = nullptr;
  // With no out pointer there is nowhere to put a handle, but the message still comes back through
  // error and has to be freed.
  EXPECT_EQ(zelvik_ocio_config_create(kConfig.c_str(), nullptr, &error),
            ZELVIK_OCIO_ERROR_INVALID_ARGUMENT);
  zelvik_ocio_free_string(error);
  // Without an out-error pointer the failure is still a code.
  void* handle = nullptr;
  EXPECT_EQ(zelvik_ocio_config_create(missing.c_str(), &handle, nullptr), ZELVIK_OCIO_ERROR_OCIO);
  EXPECT_EQ(handle, nullptr);
}

TEST(OcioBridgeProgram, StandardViewHasOneTetrahedral3dTable) {
  Program program("Standard");
  ASSERT_EQ(program.created.status, 0) << program.created.error;
  EXPECT_FALSE(program.created.had_error);
  const zelvik_ocio_gpu_program_info info = program.info();
  EXPECT_EQ(info.shader_language, unsigned{ZELVIK_OCIO_GLSL_VULKAN_460});
  EXPECT_EQ(info.descriptor_set, 1u);
  EXPECT_EQ(info.extra_index, 0u);
  // The view has no dynamic values, so the shader needs no uniform block and its size is 0.
  EXPECT_EQ(info.uniform_buffer_size, 0u);
  EXPECT_EQ(info.uniform_count, 0u);
  EXPECT_EQ(info.texture_count, 0u);
  ASSERT_EQ(info.texture_3d_count, 1u);
  EXPECT_STREQ(info.function_name, "zelvik_ocio_display");
  EXPECT_STREQ(info.pixel_name, "outColor");
  EXPECT_STREQ(info.resource_prefix, "zelvik_ocio");
  const std::string source = info.shader_source;
  EXPECT_EQ(source.rfind("#version 460\n", 0), 0u);
  EXPECT_EQ(source.find("#extension"), std::string::npos);  // no uniform block, no extension

  zelvik_ocio_texture_3d_info lut{};
  ASSERT_NE(zelvik_ocio_gpu_program_get_texture_3d(program.created.handle, 0, &lut), 0);
  EXPECT_STREQ(lut.name, "zelvik_ocio_lut3d_0");
  EXPECT_STREQ(lut.sampler_name, "zelvik_ocio_lut3d_0Sampler");
  // The caller binds the table by this name, so the shader must declare exactly it. The semicolon
  // in the search keeps a longer name with the same beginning from matching.
  EXPECT_NE(source.find(std::string("uniform sampler3D ") + lut.sampler_name + ";"),
            std::string::npos);
  // Tables start at 1 even though this program has no uniform block, because binding 0 stays
  // reserved for the block.
  EXPECT_EQ(lut.binding, 1u);
  EXPECT_EQ(lut.edge_length, 5u);
  EXPECT_EQ(lut.interpolation, unsigned{ZELVIK_OCIO_INTERP_TETRAHEDRAL});
  // Five steps along each of three axes give 125 entries of three floats, 375 values in all.
  ASSERT_EQ(lut.value_count, 5u * 5u * 5u * 3u);
  ASSERT_NE(lut.values, nullptr);
  // Black stays black and white becomes the tint of the look.
  EXPECT_FLOAT_EQ(lut.values[0], 0.0f);
  // The last entry sits at indexes 372 to 374. The first and last entries are the black and white
  // corners whichever axis varies fastest, so these checks do not depend on the table's order.
  EXPECT_NEAR(lut.values[lut.value_count - 3], 1.0f, 1e-6);
  EXPECT_NEAR(lut.values[lut.value_count - 2], 0.97f, 1e-6);
  EXPECT_NEAR(lut.values[lut.value_count - 1], 0.9f, 1e-6);
  EXPECT_EQ(zelvik_ocio_gpu_program_get_texture_3d(program.created.handle, 1, &lut), 0);
  zelvik_ocio_texture_info table{};
  // 3D tables have a list and indexes of their own, so index 0 fails here although a 3D table 0
  // exists.
  EXPECT_EQ(zelvik_ocio_gpu_program_get_texture(program.created.handle, 0, &table), 0);
}

TEST(OcioBridgeProgram, CurveViewHasOneLinearSingleChannel1dTable) {
  Program program("Curve");
  ASSERT_EQ(program.created.status, 0) << program.created.error;
  const zelvik_ocio_gpu_program_info info = program.info();
  EXPECT_EQ(info.texture_3d_count, 0u);
  ASSERT_EQ(info.texture_count, 1u);
  zelvik_ocio_texture_info lut{};
  ASSERT_NE(zelvik_ocio_gpu_program_get_texture(program.created.handle, 0, &lut), 0);
  EXPECT_STREQ(lut.name, "zelvik_ocio_lut1d_0");
  EXPECT_STREQ(lut.sampler_name, "zelvik_ocio_lut1d_0Sampler");
  EXPECT_NE(std::string(info.shader_source)
                .find(std::string("uniform sampler1D ") + lut.sampler_name + ";"),
            std::string::npos);
  EXPECT_EQ(lut.binding, 1u);
  EXPECT_EQ(lut.width, 16u);
  EXPECT_EQ(lut.height, 1u);
  EXPECT_EQ(lut.dimensions, 1u);
  EXPECT_EQ(lut.channel, unsigned{ZELVIK_OCIO_CHANNEL_RED});
  EXPECT_EQ(lut.interpolation, unsigned{ZELVIK_OCIO_INTERP_LINEAR});
  // One row of 16 texels with a single channel: 16 values, not the 48 that three channels would
  // need.
  ASSERT_EQ(lut.value_count, 16u);
  ASSERT_NE(lut.values, nullptr);
  for (size_t i = 0; i < lut.value_count; ++i) {
    // Sixteen entries span 0 to 1 in steps of 1/15, so entry 0 is 0, entry 3 is sqrt(0.2), about
    // 0.447, and entry 15 is 1.
    EXPECT_NEAR(lut.values[i], std::sqrt(static_cast<float>(i) / 15.0f), 1e-6) << i;
  }
}

TEST(OcioBridgeProgram, RawViewHasNoResources) {
  Program program("Raw");
  ASSERT_EQ(program.created.status, 0) << program.created.error;
  const zelvik_ocio_gpu_program_info info = program.info();
  EXPECT_EQ(info.texture_count, 0u);
  EXPECT_EQ(info.texture_3d_count, 0u);
  EXPECT_EQ(info.uniform_count, 0u);
  EXPECT_EQ(info.uniform_buffer_size, 0u);
  // The function keeps its name and signature even without resources, so a caller can use it as it
  // does for the other views.
  EXPECT_NE(std::string(info.shader_source).find("vec4 zelvik_ocio_display(vec4 inPixel)"),
            std::string::npos);
}

TEST(OcioBridgeProgram, CacheIdsAreStableAcrossCreatesAndDifferBetweenViews) {
  // Returns copies, because the handle that owns the texts is destroyed when the lambda ends.
  auto ids = [](const char* view) {
    Program program(view);
    EXPECT_EQ(program.created.status, 0) << program.created.error;
    const zelvik_ocio_gpu_program_info info = program.info();
    return std::vector<std::string>{info.processor_cache_id, info.gpu_processor_cache_id,
                                    info.shader_cache_id};
  };
  const auto standard = ids("Standard");
  for (const std::string& id : standard) EXPECT_FALSE(id.empty());
  // Builds the program a second time from the config file, so equal ids do not come from reading
  // one handle twice.
  EXPECT_EQ(ids("Standard"), standard);
  const auto curve = ids("Curve");
  EXPECT_EQ(ids("Curve"), curve);
  // The printed index names the id that failed to differ: 0 is the processor, 1 the GPU processor
  // and 2 the shader.
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(standard[i], curve[i]) << i;
}

TEST(OcioBridgeProgram, OptionsSelectTheTextForm) {
  // Language 0 with the block flag still at 1: the flag has no effect outside Vulkan GLSL, but it
  // is accepted.
  Created raw_glsl = create_program(kConfig.c_str(), "linear", "sRGB", "Standard", 0, 1, 1);
  ASSERT_EQ(raw_glsl.status, 0) << raw_glsl.error;
  zelvik_ocio_gpu_program_info info{};
  ASSERT_NE(zelvik_ocio_gpu_program_get_info(raw_glsl.handle, &info), 0);
  EXPECT_EQ(info.shader_language, unsigned{ZELVIK_OCIO_GLSL_400});
  EXPECT_EQ(std::string(info.shader_source).find("#version"), std::string::npos);
  // Copied into a string because the handle is destroyed on the next line, while the id is
  // compared further down.
  const std::string glsl400_shader_id = info.shader_cache_id;
  zelvik_ocio_gpu_program_destroy(raw_glsl.handle);

  Created vulkan = create_program(kConfig.c_str(), "linear", "sRGB", "Standard", 1, 1, 0);
  ASSERT_EQ(vulkan.status, 0) << vulkan.error;
  ASSERT_NE(zelvik_ocio_gpu_program_get_info(vulkan.handle, &info), 0);
  EXPECT_EQ(info.shader_language, unsigned{ZELVIK_OCIO_GLSL_VULKAN_460});
  EXPECT_NE(info.shader_cache_id, glsl400_shader_id);
  zelvik_ocio_gpu_program_destroy(vulkan.handle);

  // Values on both sides of the allowed 0 and 1, passed as the uniform block flag. Any nonzero
  // value would be true in C, but the bridge refuses all but 1.
  for (int bad : {-1, 2, 7}) {
    Created refused = create_program(kConfig.c_str(), "linear", "sRGB", "Standard", 1, bad, 1);
    EXPECT_EQ(refused.status, ZELVIK_OCIO_ERROR_INVALID_ARGUMENT) << bad;
    EXPECT_EQ(refused.handle, nullptr);
    EXPECT_EQ(
        refused.error,
        "zelvik_ocio_gpu_program_create takes 0 or 1 for language, uniform block and optimisation");
  }
}

TEST(OcioBridgeProgram, FailuresNameTheTransformAndOpenColorIOsReason) {
  struct Case {
    const char* what;
    std::string path;
    const char* source;
    const char* display;
    const char* view;
    const char* reason;  // what the message says first
  };
  const std::string missing =
      (std::filesystem::path(testing::TempDir()) / "no-such-config.ocio").string();
  // Each reason ends in an open parenthesis where more detail follows. The missing config has an
  // empty reason, so for it only the prefix and some text after it are checked.
  const Case cases[] = {
      {"unknown view", kConfig, "linear", "sRGB", "Nope", "display 'sRGB' has no view 'Nope' ("},
      {"unknown display", kConfig, "linear", "Cinema", "Standard",
       "the config has no display 'Cinema' ("},
      {"unknown source", kConfig, "ACEScg", "sRGB", "Standard",
       "the config has no colour space 'ACEScg' ("},
      {"missing config", missing, "linear", "sRGB", "Standard", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Created created = create_program(c.path.c_str(), c.source, c.display, c.view);
    EXPECT_EQ(created.status, ZELVIK_OCIO_ERROR_OCIO);
    EXPECT_EQ(created.handle, nullptr);
    const std::string prefix =
        std::string("OpenColorIO could not build the display transform from '") + c.source +
        "' to display '" + c.display + "', view '" + c.view + "' of the config '" + c.path + "': ";
    EXPECT_EQ(created.error.rfind(prefix, 0), 0u) << created.error;
    // Searching from the end of the prefix and expecting that same position means the reason must
    // follow at once. An empty reason is found there trivially.
    EXPECT_EQ(created.error.find(c.reason, prefix.size()), prefix.size()) << created.error;
    // Something must also come after the reason, so a message that stops at the open parenthesis
    // fails.
    EXPECT_GT(created.error.size(), prefix.size() + std::strlen(c.reason)) << created.error;
  }
  Created no_view = create_program(kConfig.c_str(), "linear", "sRGB", nullptr);
  EXPECT_EQ(no_view.status, ZELVIK_OCIO_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(no_view.handle, nullptr);
  EXPECT_TRUE(no_view.had_error);
}

TEST(OcioBridgeProgram, AMissingLookupTableFileIsAnOpenColorIOFailure) {
  const std::filesystem::path dir =
      std::filesystem::path(testing::TempDir()) / "zelvik_ocio_missing_lut";
  std::filesystem::create_directories(dir);
  // Only the config is copied, so the table files it refers to are absent from the new folder.
  // Overwriting lets the test run again when an earlier run left the folder behind.
  std::filesystem::copy_file(kConfig, dir / "config.ocio",
                             std::filesystem::copy_options::overwrite_existing);
  const std::string path = (dir / "config.ocio").string();
  Created config = create_config(path.c_str());
  ASSERT_EQ(config.status, 0) << config.error;  // the tables are only read for a transform
  zelvik_ocio_config_destroy(config.handle);
  Created created = create_program(path.c_str(), "linear", "sRGB", "Standard");
  EXPECT_EQ(created.status, ZELVIK_OCIO_ERROR_OCIO);
  // The message has to name the file that could not be found, not just the transform.
  EXPECT_NE(created.error.find("look.cube"), std::string::npos) << created.error;
  // The same config still serves a view that needs no table, so the failure belongs to the
  // transform and not to the config.
  Created raw = create_program(path.c_str(), "linear", "sRGB", "Raw");
  EXPECT_EQ(raw.status, 0) << raw.error;
  zelvik_ocio_gpu_program_destroy(raw.handle);
}

}  // namespace
