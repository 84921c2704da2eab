// The binding against the stub bridge: every malformed record the bridge could hand back ends
// in its own error, and every out-error string is released exactly once.
#include <gtest/gtest.h>

#include <string>

#include "gui/colour/ocio_binding.hpp"
#include "zelvik_ocio_bridge_stub.h"

namespace zelvik::gui::colour {
namespace {

// Drives the binding through a scripted stub. A test sets a JSON script, calls the binding, and
// compares both the outcome and the stub's release counters. The script and the counters live in
// the stub, not in the fixture, so SetUp zeroes the counters and TearDown removes the script to
// keep one test from affecting the next.
class OcioBinding : public ::testing::Test {
 protected:
  void SetUp() override { zelvik_ocio_stub_reset_release_counts(); }
  void TearDown() override { zelvik_ocio_stub_set_script(nullptr); }
  // The assertion is fatal only to this helper: a rejected script marks the test as failed, but
  // the calling test carries on.
  static void script(const std::string& json) {
    ASSERT_EQ(zelvik_ocio_stub_set_script(json.c_str()), 0);
  }
  // The stub reports its counts through three out pointers, in the order configs, programs,
  // strings. The counters of no interest are passed as null.
  static size_t strings_freed() {
    size_t n = 0;
    zelvik_ocio_stub_get_release_counts(nullptr, nullptr, &n);
    return n;
  }
  static size_t configs_destroyed() {
    size_t n = 0;
    zelvik_ocio_stub_get_release_counts(&n, nullptr, nullptr);
    return n;
  }
  static size_t programs_destroyed() {
    size_t n = 0;
    zelvik_ocio_stub_get_release_counts(nullptr, &n, nullptr);
    return n;
  }
  // Folds the outcome into one string, "ok" or the error text, so that table-driven tests can
  // compare it directly. The result is local and gone before the caller looks at the counters.
  static std::string config_error() {
    auto r = open_ocio_config_summary("/configs/a.ocio");
    return r ? std::string("ok") : ocio_error_display(r.error());
  }
  // The arguments are well formed, so an error seen here comes from the scripted bridge and not
  // from the argument checks.
  static std::string program_error() {
    auto r = create_ocio_gpu_program("/configs/a.ocio", "linear", "sRGB", "Raw");
    return r ? std::string("ok") : ocio_error_display(r.error());
  }
};

TEST_F(OcioBinding, ReadsAValidConfiguration) {
  // A null default_display is legal and is read as no default. P3 lists no views and is still kept
  // as a display, in its scripted position.
  script(R"({"config": {"default_source_color_space": "", "default_display": null,
              "source_color_spaces": ["linear", "raw"],
              "displays": [{"name": "sRGB", "default_view": "Film", "views": ["Film", "Raw"]},
                           {"name": "P3", "default_view": "", "views": []}]}})");
  auto info = open_ocio_config_summary("/configs/a.ocio");
  ASSERT_TRUE(info) << ocio_error_display(info.error());
  EXPECT_EQ(info->config_path, "/configs/a.ocio");
  EXPECT_EQ(info->source_color_spaces, (std::vector<std::string>{"linear", "raw"}));
  ASSERT_EQ(info->displays.size(), 2u);
  EXPECT_EQ(info->displays[0], (OcioDisplay{"sRGB", {"Film", "Raw"}, "Film"}));
  EXPECT_EQ(info->displays[1], (OcioDisplay{"P3", {}, std::nullopt}));
  EXPECT_FALSE(info->default_source_color_space);
  EXPECT_FALSE(info->default_display);
  // The native configuration is already destroyed while info is still in use, so the summary has
  // to own its strings and cannot borrow from the handle.
  EXPECT_EQ(configs_destroyed(), 1u);
}

TEST_F(OcioBinding, ZeroDisplaysIsAnEmptyList) {
  script(R"({"config": {"displays": []}})");
  auto info = open_ocio_config_summary("/configs/a.ocio");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->displays.empty());
}

TEST_F(OcioBinding, CreateFailures) {
  struct Case {
    const char* script;
    const char* text;
  };
  // A non-zero status wins even if a handle came with it, and a missing message is replaced by a
  // fixed text. In the third case byte 255 can't occur in UTF-8 and becomes U+FFFD, whose bytes
  // are EF BF BD. The expected literal is split after \xBD because the following "ad" are hex
  // digits and would be taken into the escape. The last case reports success without a handle,
  // which counts as bad native data and not as a bridge failure.
  const Case cases[] = {
      {R"({"config_create": {"status": 7}})",
       "OCIO bridge failed with code 7: native bridge returned no error message"},
      {R"({"config_create": {"status": -3, "error": "no such file"}})",
       "OCIO bridge failed with code -3: no such file"},
      {R"({"config_create": {"status": 1, "error": {"bytes": [98, 255, 97, 100]}}})",
       "OCIO bridge failed with code 1: b\xEF\xBF\xBD"
       "ad"},
      {R"({"config_create": {"status": 1, "error": "x", "handle": true}})",
       "OCIO bridge failed with code 1: x"},
      {R"({"config_create": {"status": 0, "handle": false}})",
       "OCIO returned invalid native data for config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Resetting per case means the counters read after the loop describe the last case alone.
    zelvik_ocio_stub_reset_release_counts();
    script(c.script);
    EXPECT_EQ(config_error(), c.text);
  }
  // The scripted handle of a failed create is destroyed too.
  EXPECT_EQ(configs_destroyed(), 0u);
  // There is no reset before this call. The counters run on from the last case, which scripted
  // neither a handle nor an error string, so this call alone must bring both to 1.
  script(R"({"config_create": {"status": 1, "error": "x", "handle": true}})");
  config_error();
  EXPECT_EQ(configs_destroyed(), 1u);
  EXPECT_EQ(strings_freed(), 1u);
}

TEST_F(OcioBinding, ASuccessWithAnErrorStringReleasesIt) {
  script(R"({"config_create": {"status": 0, "error": "warning"},
             "program_create": {"status": 0, "error": "warning"}})");
  EXPECT_EQ(config_error(), "ok");
  EXPECT_EQ(program_error(), "ok");
  // One string from each of the two creates. A leaked warning would make the count lower, and a
  // double release would make it higher.
  EXPECT_EQ(strings_freed(), 2u);
}

TEST_F(OcioBinding, MalformedConfigurationRecords) {
  struct Case {
    const char* config;
    const char* field;
  };
  // Counts larger than the scripted lists make the stub fail to deliver an item, which is reported
  // under that item's name. The byte lists are different ways of breaking UTF-8: 200 is a lead
  // byte with nothing after it, 192 128 is an overlong form, 237 160 128 encodes the surrogate
  // U+D800, 128 is a lone continuation byte and 255 is never valid. Defaults of the configuration
  // and of a display share the field name optional_string, so the error doesn't tell which one was
  // bad.
  const Case cases[] = {
      {R"({"info_ok": false})", "config_info"},
      {R"({"source_color_space_count": 3})", "source_color_space"},
      {R"({"source_color_spaces": ["a", null]})", "source_color_space"},
      {R"({"source_color_spaces": [{"bytes": [200]}]})", "source_color_space"},
      {R"({"display_count": 2})", "display"},
      {R"({"displays": [{"ok": false}]})", "display"},
      {R"({"displays": [{"name": "sRGB", "views": ["Raw"], "view_count": 2}]})", "view"},
      {R"({"displays": [{"name": "sRGB", "views": [{"bytes": [192, 128]}]}]})", "view"},
      {R"({"displays": [{"name": null, "views": ["Raw", "Film"]}]})", "display_name"},
      {R"({"displays": [{"name": {"bytes": [237, 160, 128]}}]})", "display_name"},
      {R"({"displays": [{"name": "sRGB", "default_view": {"bytes": [255]}}]})", "optional_string"},
      {R"({"default_source_color_space": {"bytes": [255]}})", "optional_string"},
      {R"({"default_display": {"bytes": [128]}})", "optional_string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // Needed for the exact count below, which would otherwise add up over the cases.
    zelvik_ocio_stub_reset_release_counts();
    script(std::string(R"({"config": )") + c.config + "}");
    EXPECT_EQ(config_error(), std::string("OCIO returned invalid native data for ") + c.field);
    // Creation succeeds in each case and only reading the record fails, so the error path must
    // still destroy the handle, once.
    EXPECT_EQ(configs_destroyed(), 1u);
  }
}

TEST_F(OcioBinding, ArgumentsAreCheckedBeforeTheBridgeIsCalled) {
  // The scripted create would fail with code 5 if it were reached.
  script(R"({"program_create": {"status": 5}})");
  using namespace std::string_literals;
  // The s suffix keeps the full length of the literal. Passed as a plain C string it would end at
  // "lin" and the check would see nothing wrong.
  auto nul = create_ocio_gpu_program("/configs/a.ocio", "lin\0ear"s, "sRGB", "Raw");
  ASSERT_FALSE(nul);
  EXPECT_EQ(ocio_error_display(nul.error()), "source_color_space contains an interior null byte");
  auto nul_view = create_ocio_gpu_program("/configs/a.ocio", "linear", "sRGB", "R\0aw"s);
  ASSERT_FALSE(nul_view);
  EXPECT_EQ(nul_view.error(), OcioError::interior_nul("view"));
  // The byte FF can't be part of UTF-8. The escape ends at the dot, which is not a hex digit.
  auto bad_path =
      create_ocio_gpu_program(std::filesystem::path("/configs/\xff.ocio"), "linear", "sRGB", "Raw");
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(ocio_error_display(bad_path.error()), "OCIO config path is not valid UTF-8");
  auto nul_path = open_ocio_config_summary(std::filesystem::path("/a\0b"s));
  ASSERT_FALSE(nul_path);
  EXPECT_EQ(ocio_error_display(nul_path.error()), "config_path contains an interior null byte");
  // With good arguments the same script does produce code 5. This shows that the earlier calls
  // were stopped by the argument checks and not by a script that had no effect.
  EXPECT_EQ(program_error(),
            "OCIO bridge failed with code 5: native bridge returned no error message");
}

TEST_F(OcioBinding, ReadsAValidProgram) {
  // The table sizes have to agree with the value counts: the 2 by 1 RGB table needs 2 * 1 * 3 = 6
  // floats, and the cube of edge 1 needs 1 * 3 = 3. The uniforms cover types 0 to 4. The three
  // floats at offset 8 take 12 bytes and end at 20, where the empty vector and the integer vector
  // both start.
  script(R"({"program": {"pixel_name": "", "uniform_buffer_size": 20, "descriptor_set": 1,
      "textures": [{"name": "lut", "sampler_name": "lutSampler", "binding": 1, "width": 2,
                    "height": 1, "channel": 1, "dimensions": 1, "interpolation": 2,
                    "values": [1, 2, 3, 4, 5, 6]}],
      "textures_3d": [{"name": "cube", "sampler_name": "cubeSampler", "binding": 2,
                       "edge_length": 1, "interpolation": 3, "values": [0.5, 0.25, 0.125]}],
      "uniforms": [{"name": "e", "type": 0, "buffer_offset": 0, "float_values": [2.5]},
                   {"name": "b", "type": 1, "buffer_offset": 4, "int_values": [7]},
                   {"name": "f", "type": 2, "buffer_offset": 8, "float_values": [1, 2, 3]},
                   {"name": "v", "type": 3, "buffer_offset": 20, "float_values": []},
                   {"name": "i", "type": 4, "buffer_offset": 20, "int_values": [1, 2]}]}})");
  auto program = create_ocio_gpu_program("/configs/a.ocio", "linear", "sRGB", "Raw");
  ASSERT_TRUE(program) << ocio_error_display(program.error());
  EXPECT_EQ(program->pixel_name, "");
  // Neither this name nor the shader language is in the script, so the expected values are the
  // stub's own defaults.
  EXPECT_EQ(program->function_name, "zelvik_ocio_display");
  EXPECT_EQ(program->shader_language, OcioShaderLanguage::GlslVulkan460);
  ASSERT_EQ(program->textures.size(), 1u);
  EXPECT_TRUE(program->textures[0].rgb);
  EXPECT_FALSE(program->textures[0].two_d);
  EXPECT_EQ(program->textures[0].values, (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(program->textures[0].interpolation, OcioInterpolation::Linear);
  ASSERT_EQ(program->textures_3d.size(), 1u);
  EXPECT_EQ(program->textures_3d[0].interpolation, OcioInterpolation::Tetrahedral);
  ASSERT_EQ(program->uniforms.size(), 5u);
  EXPECT_EQ(std::get<OcioUniformDouble>(program->uniforms[0].value).value, 2.5f);
  // The scripted integer is 7, so a non-zero value other than 1 also reads as true.
  EXPECT_TRUE(std::get<OcioUniformBool>(program->uniforms[1].value).value);
  EXPECT_EQ(std::get<OcioUniformFloat3>(program->uniforms[2].value).value,
            (std::array<float, 3>{1, 2, 3}));
  // A vector may be empty, whereas the scalar and three-float types need an exact number of
  // values.
  EXPECT_TRUE(std::get<OcioUniformFloatVector>(program->uniforms[3].value).values.empty());
  EXPECT_EQ(std::get<OcioUniformIntVector>(program->uniforms[4].value).values,
            (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(program->uniforms[4].buffer_offset, 20u);
  EXPECT_EQ(programs_destroyed(), 1u);
}

TEST_F(OcioBinding, MalformedProgramRecords) {
  // (2^32 - 1)^2 * 3 and 2^22 cubed times 3 wrap in 64 bits; the wrapped counts must not pass.
  const std::string wrapped_2d = std::to_string(uint64_t(0xFFFFFFFFull) * 0xFFFFFFFFull * 3ull);
  // 2^22 cubed is 2^66, which is 0 in 64 bits, and times 3 is still 0. A size check done in
  // wrapping arithmetic would therefore accept a table that claims 0 values.
  const std::string wrapped_3d =
      std::to_string(uint64_t(1ull << 22) * (1ull << 22) * (1ull << 22) * 3ull);
  struct Case {
    std::string program;
    const char* field;
  };
  // 4 * 1 * 3 = 12 values are expected. Counts of 11 and 13 miss by one on either side, and 12
  // with null values gets past the count check to the pointer check.
  const std::string rgb4 = R"("width": 4, "height": 1, "channel": 1, "dimensions": 1)";
  // Fields that a case leaves out come from the stub, so a case names just what it breaks. An edge
  // of 33 needs 33^3 * 3 = 107811 values, so 107810 is one short, and the exact count is used to
  // reach the null pointer check. A uniform must carry values that fit its type: one float for
  // type 0, one integer for type 1, three floats for type 2, floats for type 3 and integers for
  // type 4. Values of the other kind are refused as well.
  const Case cases[] = {
      {R"({"info_ok": false})", "gpu_program_info"},
      {R"({"texture_count": 1})", "texture"},
      {R"({"textures": [{"ok": false}]})", "texture"},
      {R"({"textures": [{"channel": 2}]})", "texture_channels"},
      {R"({"textures": [{"dimensions": 3}]})", "texture_dimensions"},
      {R"({"textures": [{"dimensions": 0}]})", "texture_dimensions"},
      {R"({"textures": [{)" + rgb4 + R"(, "value_count": 11}]})", "texture_value_count"},
      {R"({"textures": [{)" + rgb4 + R"(, "value_count": 13}]})", "texture_value_count"},
      {R"({"textures": [{"width": 4294967295, "height": 4294967295, "channel": 1, "value_count": )" +
           wrapped_2d + "}]}",
       "texture_value_count"},
      {R"({"textures": [{"name": null}]})", "texture_name"},
      {R"({"textures": [{"name": {"bytes": [255]}}]})", "texture_name"},
      {R"({"textures": [{"sampler_name": null}]})", "sampler_name"},
      {R"({"textures": [{"interpolation": 5}]})", "interpolation"},
      {R"({"textures": [{"interpolation": 253}]})", "interpolation"},
      {R"({"textures": [{)" + rgb4 + R"(, "value_count": 12, "values": null}]})", "texture_values"},
      {R"({"texture_3d_count": 1})", "texture_3d"},
      {R"({"textures_3d": [{"edge_length": 33, "value_count": 107810}]})",
       "texture_3d_value_count"},
      {R"({"textures_3d": [{"edge_length": 4194304, "value_count": )" + wrapped_3d + "}]}",
       "texture_3d_value_count"},
      {R"({"textures_3d": [{"name": null}]})", "texture_3d_name"},
      {R"({"textures_3d": [{"sampler_name": {"bytes": [128]}}]})", "texture_3d_sampler"},
      {R"({"textures_3d": [{"interpolation": 9}]})", "interpolation"},
      {R"({"textures_3d": [{"edge_length": 33, "value_count": 107811, "values": null}]})",
       "texture_3d_values"},
      {R"({"uniform_count": 1})", "uniform"},
      {R"({"uniforms": [{"ok": false}]})", "uniform"},
      {R"({"uniforms": [{"float_values": null, "float_count": 1}]})", "uniform_float_values"},
      {R"({"uniforms": [{"type": 1, "int_values": null, "int_count": 1}]})", "uniform_int_values"},
      {R"({"uniforms": [{"type": 0, "float_values": [1, 2]}]})", "uniform_value"},
      {R"({"uniforms": [{"type": 0, "float_values": [1], "int_values": [1]}]})", "uniform_value"},
      {R"({"uniforms": [{"type": 1, "int_values": []}]})", "uniform_value"},
      {R"({"uniforms": [{"type": 2, "float_values": [1, 2]}]})", "uniform_value"},
      {R"({"uniforms": [{"type": 3, "int_values": [1]}]})", "uniform_value"},
      {R"({"uniforms": [{"type": 4, "float_values": [1]}]})", "uniform_value"},
      {R"({"uniforms": [{"type": 5}]})", "uniform_value"},
      {R"({"uniforms": [{"type": 0, "float_values": [1], "name": null}]})", "uniform_name"},
      {R"({"processor_cache_id": null})", "processor_cache_id"},
      {R"({"gpu_processor_cache_id": {"bytes": [255]}})", "gpu_processor_cache_id"},
      {R"({"shader_cache_id": null})", "shader_cache_id"},
      {R"({"shader_source": null})", "shader_source"},
      {R"({"function_name": null})", "function_name"},
      {R"({"pixel_name": null})", "pixel_name"},
      {R"({"resource_prefix": null})", "resource_prefix"},
      {R"({"shader_language": 2})", "shader_language"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    zelvik_ocio_stub_reset_release_counts();
    script(R"({"program": )" + c.program + "}");
    EXPECT_EQ(program_error(), std::string("OCIO returned invalid native data for ") + c.field);
    // Each fault is found after the program was created, so the handle must be released exactly
    // once on the way out.
    EXPECT_EQ(programs_destroyed(), 1u);
  }
}

TEST_F(OcioBinding, ChecksRunInTheirOrder) {
  // A bad channel is reported before the bad name of the same texture, and a texture's
  // fault before a bad program text.
  script(R"({"program": {"shader_source": null, "textures": [{"channel": 9, "name": null}]}})");
  EXPECT_EQ(program_error(), "OCIO returned invalid native data for texture_channels");
  // Both names are bad here; the texture's own name is checked before its sampler's.
  script(R"({"program": {"textures": [{"name": null, "sampler_name": null}]}})");
  EXPECT_EQ(program_error(), "OCIO returned invalid native data for texture_name");
}

TEST(OcioUtf8, LossyTextReplacesEachBadSequence) {
  // Valid text passes through unchanged.
  EXPECT_EQ(lossy_utf8_text("a\xC3\xA9z"), "a\xC3\xA9z");
  // E2 82 is the start of a three-byte sequence that z cuts off. The two bytes together give one
  // replacement mark, and z itself is kept.
  EXPECT_EQ(lossy_utf8_text("a\xE2\x82z"), "a\xEF\xBF\xBDz");
  // C0 can't start a sequence and AF can't stand alone, so each byte gets its own mark.
  EXPECT_EQ(lossy_utf8_text("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Encodes the surrogate U+D800, which UTF-8 does not allow.
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));
  // Would decode to U+110000, one past the last code point, U+10FFFF.
  EXPECT_FALSE(is_utf8("\xF4\x90\x80\x80"));
  EXPECT_TRUE(is_utf8("\xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace zelvik::gui::colour
