// The stub bridge hands out exactly the scripted records, including the malformed ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zelvik_ocio_bridge_stub.h"

namespace {

// Drives the stub bridge through its C interface: a test picks a JSON script, creates a config or
// program, reads its records back and destroys the handle. The script, the environment variable
// naming a script file and the release counters are shared by all tests in the process. The
// fixture therefore zeroes the counters before a test and drops both script sources after it. A
// script set in code comes first, then the file, then the built-in records.
class OcioStub : public testing::Test {
 protected:
  void SetUp() override { zelvik_ocio_stub_reset_release_counts(); }
  void TearDown() override {
    zelvik_ocio_stub_set_script(nullptr);
    unsetenv("ZELVIK_OCIO_STUB_SCRIPT");
  }
  // Passes null for the two counts it does not want, leaving just the number of released strings.
  static size_t strings_freed() {
    size_t count = 0;
    zelvik_ocio_stub_get_release_counts(nullptr, nullptr, &count);
    return count;
  }
};

// Covers the built-in records and the release counters. Mind the two return conventions: the
// create calls give 0 on success, while the get calls give nonzero on success.
TEST_F(OcioStub, WithoutAScriptGivesASmallValidConfigAndProgram) {
  void* config = nullptr;
  char* error = nullptr;
  // The path plays no part; the stub answers with its own small config.
  ASSERT_EQ(zelvik_ocio_config_create("ignored", &config, &error), 0);
  EXPECT_EQ(error, nullptr);
  zelvik_ocio_config_info info{};
  ASSERT_NE(zelvik_ocio_config_get_info(config, &info), 0);
  EXPECT_STREQ(info.default_source_color_space, "linear");
  EXPECT_EQ(info.source_color_space_count, 2u);
  EXPECT_EQ(info.display_count, 1u);
  EXPECT_STREQ(zelvik_ocio_config_get_view(config, 0, 0), "Raw");
  zelvik_ocio_config_destroy(config);

  void* program = nullptr;
  ASSERT_EQ(zelvik_ocio_gpu_program_create("a", "b", "c", "d", 1, 1, 1, &program, &error), 0);
  zelvik_ocio_gpu_program_info program_info{};
  ASSERT_NE(zelvik_ocio_gpu_program_get_info(program, &program_info), 0);
  EXPECT_EQ(program_info.shader_language, 1u);
  EXPECT_EQ(program_info.descriptor_set, 1u);
  EXPECT_STREQ(program_info.function_name, "zelvik_ocio_display");
  zelvik_ocio_gpu_program_destroy(program);

  // Both counters started at zero in SetUp, so one create and destroy of each kind must leave
  // exactly one.
  size_t configs = 0, programs = 0;
  zelvik_ocio_stub_get_release_counts(&configs, &programs, nullptr);
  EXPECT_EQ(configs, 1u);
  EXPECT_EQ(programs, 1u);
}

// Status, handle and error text can be scripted independently, so callers can be tested against
// combinations such as a failure that still returns a handle.
TEST_F(OcioStub, ScriptedCreateResults) {
  struct Case {
    const char* script;
    int status;
    bool handle;
    const char* error;
  };
  // Without a "handle" entry the status decides: 0 gives a handle and 7 gives none. An explicit
  // entry overrides that both ways, as with status 3 and a handle, or status 0 and none.
  const Case cases[] = {
      {R"({"config_create": {"status": 7, "error": "scripted failure"}})", 7, false,
       "scripted failure"},
      {R"({"config_create": {"status": 7}})", 7, false, nullptr},
      {R"({"config_create": {"status": 3, "handle": true}})", 3, true, nullptr},
      {R"({"config_create": {"status": 0, "error": "kept anyway"}})", 0, true, "kept anyway"},
      {R"({"config_create": {"status": 0, "handle": false}})", 0, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_EQ(zelvik_ocio_stub_set_script(c.script), 0);
    void* config = nullptr;
    char* error = nullptr;
    EXPECT_EQ(zelvik_ocio_config_create("x", &config, &error), c.status);
    EXPECT_EQ(config != nullptr, c.handle);
    if (c.error == nullptr) {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_STREQ(error, c.error);
    }
    // Runs for all five cases, also when the error or the config is null, so both release
    // functions have to accept null.
    zelvik_ocio_free_string(error);
    zelvik_ocio_config_destroy(config);
  }
  // Two of the five cases carry an error text; the three calls with null are not counted.
  EXPECT_EQ(strings_freed(), 2u);
}

// Lists in the script may disagree with the counts reported for them, and entries may be null,
// absent or refused.
TEST_F(OcioStub, ScriptedConfigRecordsIncludingBrokenOnes) {
  // "display_count" says 3 although two displays are listed, and the first display claims 3 views
  // while listing 2. The bytes form exists for text that is not valid UTF-8, which a JSON string
  // cannot carry.
  ASSERT_EQ(zelvik_ocio_stub_set_script(R"({"config": {
      "default_source_color_space": "", "default_display": null,
      "source_color_spaces": ["lin", null, {"bytes": [97, 255, 98]}],
      "display_count": 3,
      "displays": [{"name": null, "views": ["A", null], "view_count": 3},
                   {"ok": false}]}})"),
            0);
  void* config = nullptr;
  ASSERT_EQ(zelvik_ocio_config_create("x", &config, nullptr), 0);
  zelvik_ocio_config_info info{};
  ASSERT_NE(zelvik_ocio_config_get_info(config, &info), 0);
  // An empty text and a null one stay distinct: this field is "" and the next is a null pointer.
  EXPECT_STREQ(info.default_source_color_space, "");
  EXPECT_EQ(info.default_display, nullptr);
  // No count is scripted here, so it comes from the list, in which the null entry counts too.
  EXPECT_EQ(info.source_color_space_count, 3u);
  EXPECT_EQ(info.display_count, 3u);
  EXPECT_STREQ(zelvik_ocio_config_get_source_color_space(config, 0), "lin");
  EXPECT_EQ(zelvik_ocio_config_get_source_color_space(config, 1), nullptr);
  // The expected literal is split after \xff because the compiler would otherwise read the
  // following b as another hex digit.
  EXPECT_STREQ(zelvik_ocio_config_get_source_color_space(config, 2),
               "a\xff"
               "b");
  zelvik_ocio_display_info display{};
  ASSERT_NE(zelvik_ocio_config_get_display(config, 0, &display), 0);
  EXPECT_EQ(display.name, nullptr);
  // The script leaves this out, and a left-out text comes back as null.
  EXPECT_EQ(display.default_view, nullptr);
  EXPECT_EQ(display.view_count, 3u);
  EXPECT_STREQ(zelvik_ocio_config_get_view(config, 0, 0), "A");
  // Index 1 is a null entry in the list, while index 2 lies past its end but within the claimed
  // count; both give null.
  EXPECT_EQ(zelvik_ocio_config_get_view(config, 0, 1), nullptr);
  EXPECT_EQ(zelvik_ocio_config_get_view(config, 0, 2), nullptr);
  // Display 1 is refused by its "ok" entry, display 2 because the list has no such entry, though
  // the reported count covers both.
  EXPECT_EQ(zelvik_ocio_config_get_display(config, 1, &display), 0);
  EXPECT_EQ(zelvik_ocio_config_get_display(config, 2, &display), 0);
  zelvik_ocio_config_destroy(config);

  // The create still succeeds under this script and the failure shows only when the info is read.
  ASSERT_EQ(zelvik_ocio_stub_set_script(R"({"config": {"info_ok": false}})"), 0);
  ASSERT_EQ(zelvik_ocio_config_create("x", &config, nullptr), 0);
  EXPECT_EQ(zelvik_ocio_config_get_info(config, &info), 0);
  zelvik_ocio_config_destroy(config);
}

// The same mismatches for programs: counts beyond the lists, value arrays that are null, and a
// record that cannot be read.
TEST_F(OcioStub, ScriptedProgramRecordsIncludingBrokenOnes) {
  ASSERT_EQ(zelvik_ocio_stub_set_script(R"({"program": {
      "shader_language": 0, "descriptor_set": 0, "extra_index": 9, "uniform_buffer_size": 20,
      "pixel_name": "", "resource_prefix": null, "texture_3d_count": 2,
      "textures": [{"name": "lut", "sampler_name": "lutSampler", "binding": 4, "width": 4,
                    "height": 1, "channel": 1, "dimensions": 1, "interpolation": 9,
                    "values": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11], "value_count": 12},
                   {"values": null, "value_count": 5}],
      "textures_3d": [{"edge_length": 33, "values": [0.5], "value_count": 107811}],
      "uniforms": [{"name": "u", "type": 0, "buffer_offset": 8, "float_values": [1, 2]},
                   {"type": 4, "int_values": null, "int_count": 2},
                   {"ok": false}]}})"),
            0);
  void* program = nullptr;
  ASSERT_EQ(zelvik_ocio_gpu_program_create("a", "b", "c", "d", 1, 1, 1, &program, nullptr), 0);
  zelvik_ocio_gpu_program_info info{};
  ASSERT_NE(zelvik_ocio_gpu_program_get_info(program, &info), 0);
  EXPECT_EQ(info.shader_language, 0u);
  EXPECT_EQ(info.descriptor_set, 0u);
  EXPECT_EQ(info.extra_index, 9u);
  EXPECT_EQ(info.uniform_buffer_size, 20u);
  EXPECT_STREQ(info.pixel_name, "");
  EXPECT_EQ(info.resource_prefix, nullptr);
  // Taken from the length of the list, whereas the 3D count below is the scripted 2 with a single
  // entry behind it.
  EXPECT_EQ(info.texture_count, 2u);
  EXPECT_EQ(info.texture_3d_count, 2u);
  EXPECT_EQ(info.uniform_count, 3u);

  zelvik_ocio_texture_info texture{};
  ASSERT_NE(zelvik_ocio_gpu_program_get_texture(program, 0, &texture), 0);
  EXPECT_STREQ(texture.name, "lut");
  EXPECT_EQ(texture.binding, 4u);
  EXPECT_EQ(texture.channel, 1u);
  EXPECT_EQ(texture.interpolation, 9u);
  EXPECT_EQ(texture.value_count, 12u);  // one short of the 11 values handed out
  ASSERT_NE(texture.values, nullptr);
  // Index 10 is the last of the 11 scripted values.
  EXPECT_FLOAT_EQ(texture.values[10], 11.0f);
  ASSERT_NE(zelvik_ocio_gpu_program_get_texture(program, 1, &texture), 0);
  // A null array can still come with a nonzero count, so a reader has to check the pointer before
  // trusting the count.
  EXPECT_EQ(texture.values, nullptr);
  EXPECT_EQ(texture.value_count, 5u);

  zelvik_ocio_texture_3d_info lut{};
  ASSERT_NE(zelvik_ocio_gpu_program_get_texture_3d(program, 0, &lut), 0);
  EXPECT_EQ(lut.edge_length, 33u);
  // 33 * 33 * 33 * 3 = 107811 is the right count for that edge length, but the script supplies one
  // value, so the test leaves the array unread.
  EXPECT_EQ(lut.value_count, 107811u);
  // The reported count of 2 promises this entry, yet the list ends after the first.
  EXPECT_EQ(zelvik_ocio_gpu_program_get_texture_3d(program, 1, &lut), 0);

  zelvik_ocio_uniform_info uniform{};
  ASSERT_NE(zelvik_ocio_gpu_program_get_uniform(program, 0, &uniform), 0);
  EXPECT_STREQ(uniform.name, "u");
  EXPECT_EQ(uniform.buffer_offset, 8u);
  // With no count in the script, the two listed values set it; the int side has neither and stays
  // at 0.
  EXPECT_EQ(uniform.float_count, 2u);
  EXPECT_EQ(uniform.int_count, 0u);
  ASSERT_NE(zelvik_ocio_gpu_program_get_uniform(program, 1, &uniform), 0);
  EXPECT_EQ(uniform.type, 4u);
  EXPECT_EQ(uniform.int_values, nullptr);
  EXPECT_EQ(uniform.int_count, 2u);
  // This uniform is included in the count of 3 above, but its "ok" entry makes the read fail.
  EXPECT_EQ(zelvik_ocio_gpu_program_get_uniform(program, 2, &uniform), 0);
  zelvik_ocio_gpu_program_destroy(program);
}

TEST_F(OcioStub, ReadsTheScriptFileNamedByTheEnvironment) {
  const std::filesystem::path path =
      std::filesystem::path(testing::TempDir()) / "zelvik_ocio_stub_script.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the create call reads it.
  std::ofstream(path) << R"({"program_create": {"status": 5, "error": "from the file"}})";
  setenv("ZELVIK_OCIO_STUB_SCRIPT", path.c_str(), 1);
  void* program = nullptr;
  char* error = nullptr;
  EXPECT_EQ(zelvik_ocio_gpu_program_create("a", "b", "c", "d", 1, 1, 1, &program, &error), 5);
  EXPECT_EQ(program, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "from the file");
  zelvik_ocio_free_string(error);

  // A script set in code wins over the file.
  zelvik_ocio_stub_set_script("{}");
  // The variable still names the failing file, so success here shows that the empty script took
  // over and fell back to the built-in program. It also shows that a null error pointer is
  // accepted.
  EXPECT_EQ(zelvik_ocio_gpu_program_create("a", "b", "c", "d", 1, 1, 1, &program, nullptr), 0);
  zelvik_ocio_gpu_program_destroy(program);
}

// A script that cannot be used is reported through the create call, with status 90 and a message,
// and not when it is set.
TEST_F(OcioStub, AnUnreadableScriptFailsTheCreateWithAMessage) {
  struct Case {
    const char* script;
    const char* message_start;
  };
  // In order: broken JSON, valid JSON that is not an object, a number where a text belongs, and a
  // text where a count belongs.
  for (const Case& c : {Case{"{not json", "stub bridge: the script cannot be read: "},
                        Case{"[1, 2]", "stub bridge: the stub script is not a JSON object"},
                        Case{R"({"config": {"source_color_spaces": [5]}})",
                             "stub bridge: a text in the stub script"},
                        Case{R"({"config": {"display_count": "many"}})",
                             "stub bridge: the script cannot be read: "}}) {
    SCOPED_TRACE(c.script);
    zelvik_ocio_stub_set_script(c.script);
    // Starts as a non-null dummy that is never dereferenced, so the null check below proves that
    // the stub wrote to it.
    void* config = reinterpret_cast<void*>(0x1);
    char* error = nullptr;
    EXPECT_EQ(zelvik_ocio_config_create("x", &config, &error), 90);
    EXPECT_EQ(config, nullptr);
    ASSERT_NE(error, nullptr);
    // Only the start is compared, because the messages go on with details of what was wrong.
    EXPECT_EQ(std::string(error).rfind(c.message_start, 0), 0u) << error;
    zelvik_ocio_free_string(error);
  }
  // The script set in code has to go first, or it would keep the environment variable from being
  // looked at.
  zelvik_ocio_stub_set_script(nullptr);
  setenv("ZELVIK_OCIO_STUB_SCRIPT", "/nonexistent/zelvik-stub.json", 1);
  char* error = nullptr;
  void* config = nullptr;
  EXPECT_EQ(zelvik_ocio_config_create("x", &config, &error), 90);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "stub bridge: cannot open the stub script '/nonexistent/zelvik-stub.json'");
  zelvik_ocio_free_string(error);
}

}  // namespace
