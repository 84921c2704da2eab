#include "worker/self_test.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <sstream>

#include "platform/ipc/child_process.hpp"
#include "worker/tests/png_reader.hpp"

namespace zelvik::worker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(SelfTest, ByteConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The expected byte is the value clamped to 0..1, times 255, rounded to nearest, with NaN giving
  // 0. So 0.5 gives 127.5 and then 128, 0.998 gives 254.49 and then 254, while 0.002 (0.51) and
  // 0.0019 (0.48) fall on either side of the step from 0 to 1.
  const std::pair<float, std::uint8_t> cases[] = {
      {0.5f, 128}, {1.7f, 255},   {-0.2f, 0},         {nan, 0},     {-nan, 0},
      {inf, 255},  {-inf, 0},     {1.0f / 255.0f, 1}, {0.0f, 0},    {-0.0f, 0},
      {1.0f, 255}, {0.998f, 254}, {0.002f, 1},        {0.0019f, 0},
  };
  for (const auto& [value, byte] : cases) {
    SCOPED_TRACE(value);
    const float one[] = {value};
    EXPECT_EQ(to_rgba8(one), std::vector<std::uint8_t>{byte});
  }
}

TEST(SelfTest, RequestIsTheWholeFrameOfThePresetAlone) {
  core::RenderPreset preset;
  // A label set here makes the final comparison notice a request that carries a default preset
  // instead of the one passed in.
  preset.lens_system.label = "self test";
  const auto r = self_test_request(preset);
  EXPECT_EQ(r.generation, 0u);
  // With no light list, the request's own preset is what gets rendered; an empty list would
  // instead ask for a transparent black tile.
  EXPECT_FALSE(r.lights);
  EXPECT_EQ(r.render_window, (protocol::IntRect{0, 0, 1280, 720}));
  EXPECT_EQ(r.region_of_definition, (protocol::IntRect{0, 0, 1280, 720}));
  EXPECT_EQ(r.tile_width, 1280u);
  EXPECT_EQ(r.tile_height, 720u);
  EXPECT_TRUE(r.full_quality);
  EXPECT_FALSE(r.iris_texture || r.dirtmap_texture || r.barrel_texture || r.format_texture ||
               r.drive_texture || r.occlusion_texture);
  EXPECT_EQ(r.preset, preset);
}

class SelfTestFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zelvik-self-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's writable
    // buffer, and the directory's name is known only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that can't be opened yields an empty string, so a missing log shows up as a failed text
  // search and not as an exception.
  static std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  int run_fake_worker(std::vector<ipc::EnvChange> extra) {
    std::vector<ipc::EnvChange> env{{"ZELVIK_FAKE_WORKDIR", dir_.string()},
                                    {"ZELVIK_LOG_DIR", (dir_ / "logs").string()},
                                    {"ZELVIK_FORCE_CPU", std::nullopt},
                                    {"ZELVIK_FAKE_DEVICE_ERROR", std::nullopt}};
    // The caller's changes go after the defaults, and a later entry for the same variable has to
    // win: the forced-CPU test relies on its "1" replacing the empty entry above.
    env.insert(env.end(), extra.begin(), extra.end());
    auto child =
        ipc::ChildProcess::spawn({ZELVIK_FAKE_SELF_TEST_WORKER, {"--test", "ignored"}, env});
    EXPECT_TRUE(child);
    auto status = child->wait_for(30s);
    EXPECT_TRUE(status && *status);
    // The expectation above records a failure but does not stop the function, so this check must
    // come before the status is dereferenced.
    if (!status || !*status) return -1;
    return (*status)->code.value_or(-1);
  }

  fs::path dir_;
};

TEST_F(SelfTestFiles, PngIsWrittenWholeAndOverwritten) {
  const fs::path path = dir_ / "out.png";
  std::ofstream(path) << "old contents";
  const std::vector<std::uint8_t> rgba{1, 2, 3, 4, 250, 251, 252, 253};
  ASSERT_TRUE(save_rgba8_png(path, 2, 1, rgba));
  const test::Rgba8Image image = test::read_png(path);
  EXPECT_EQ(image.pixels, rgba);
  EXPECT_EQ(image.width, 2u);
  EXPECT_EQ(image.height, 1u);
  EXPECT_EQ(image.stored_channels, 4u);
  EXPECT_EQ(image.stored_component_size, 1u);
  // One entry means the old file was replaced and no temporary file stayed beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // A 2x2 image needs 16 bytes and only 8 are given, so the size mismatch must be refused.
  EXPECT_FALSE(save_rgba8_png(path, 2, 2, rgba));
}

// Every byte comes back as written, whatever the rows hold: long runs, noise, rows that
// repeat the one above, a single row or column, and alpha that varies.
TEST_F(SelfTestFiles, PngRoundTripKeepsEveryByte) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::function<std::uint8_t(std::uint32_t x, std::uint32_t y, std::uint32_t c)> byte;
  };
  std::uint32_t state = 12345;
  // The generator advances on each call, so its bytes can't be asked for a second time; the filled
  // vector is what the decoded image is compared with. The top byte is taken because the low bits
  // of such a generator repeat after short periods.
  auto noise = [&state](std::uint32_t, std::uint32_t, std::uint32_t) {
    state = state * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(state >> 24);
  };
  // Sums wrap modulo 256: the gradient's last pixel has alpha 299 * 4 + 16 * 7 = 1308, stored as
  // 28.
  const Case cases[] = {
      {"black", 64, 32, [](auto, auto, auto c) { return std::uint8_t(c == 3 ? 255 : 0); }},
      {"noise", 67, 29, noise},
      {"gradient", 300, 17,
       [](auto x, auto y, auto c) { return std::uint8_t(x * (c + 1) + y * 7); }},
      {"rows repeat", 40, 40, [](auto x, auto, auto c) { return std::uint8_t(x * 31 + c); }},
      {"one column", 1, 50, [](auto, auto y, auto c) { return std::uint8_t(y * 5 + c * 60); }},
      {"one row", 513, 1, [](auto x, auto, auto c) { return std::uint8_t((x ^ c) * 3); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t y = 0; y < k.height; ++y) {
      for (std::uint32_t x = 0; x < k.width; ++x) {
        for (std::uint32_t c = 0; c < 4; ++c) rgba.push_back(k.byte(x, y, c));
      }
    }
    // The cases share one path, so each save after the first also replaces a picture of another
    // size.
    const fs::path path = dir_ / "round-trip.png";
    ASSERT_TRUE(save_rgba8_png(path, k.width, k.height, rgba));
    const test::Rgba8Image image = test::read_png(path);
    EXPECT_EQ(image.width, k.width);
    EXPECT_EQ(image.height, k.height);
    EXPECT_EQ(image.stored_channels, 4u);
    EXPECT_EQ(image.stored_component_size, 1u);
    EXPECT_TRUE(image.pixels == rgba);
  }
}

// The file says its bytes are sRGB, as the image library's simple writer does for 8-bit
// images: chunks IHDR, sRGB, then the image data.
TEST_F(SelfTestFiles, PngDeclaresSrgb) {
  const fs::path path = dir_ / "srgb.png";
  const std::vector<std::uint8_t> rgba(3 * 2 * 4, 200);
  ASSERT_TRUE(save_rgba8_png(path, 3, 2, rgba));
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The signature takes 8 bytes, IHDR 25 (length 4, type 4, data 13, checksum 4) and sRGB 13 with
  // its single data byte. Being longer than 46 bytes keeps the reads below, up to index 41, in
  // bounds.
  ASSERT_GT(bytes.size(), 8u + 25u + 13u);
  EXPECT_EQ(std::string(bytes.data() + 12, 4), "IHDR");
  EXPECT_EQ(std::string(bytes.data() + 8 + 25 + 4, 4), "sRGB");
  EXPECT_EQ(bytes[8 + 25 + 8], 0);  // perceptual intent
}

TEST_F(SelfTestFiles, PngOfNoPixelsIsRefusedWithoutAFile) {
  const std::vector<std::uint8_t> none;
  // An empty buffer is the right length for all three sizes, so the refusal comes from the zero
  // dimension and not from a length mismatch.
  for (auto [w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}, std::pair{0u, 0u}}) {
    auto saved = save_rgba8_png(dir_ / "empty.png", w, h, none);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("cannot be written"), std::string::npos) << saved.error();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}

TEST_F(SelfTestFiles, WorkerRendersTheBuiltInPresetToThePng) {
  ASSERT_EQ(run_fake_worker({}), 0);
  EXPECT_EQ(read_text(dir_ / "stdout.txt"), "Saved test-output.png (1280x720)\n");
  const test::Rgba8Image image = test::read_png(dir_ / "test-output.png");
  ASSERT_EQ(image.width, 1280u);
  ASSERT_EQ(image.height, 720u);
  ASSERT_EQ(image.stored_channels, 4u);
  const auto& pixels = image.pixels;
  // The stand-in's green is the frame row from the top: the file starts with the bottom row.
  EXPECT_EQ(pixels[1], 255);
  // Green of the first pixel in the file's last row, which is frame row 0. The file's first row is
  // frame row 719, whose green clamps to 255.
  EXPECT_EQ(pixels[(std::size_t{719} * 1280) * 4 + 1], 0);
  EXPECT_EQ(pixels[0], 0);    // column 0
  EXPECT_EQ(pixels[4], 255);  // column 1 and beyond clamp
  EXPECT_EQ(pixels[3], 255);  // alpha
}

TEST_F(SelfTestFiles, FailuresAreFatal) {
  EXPECT_EQ(run_fake_worker({{"ZELVIK_FORCE_CPU", "1"}}), 1);
  EXPECT_NE(read_text(dir_ / "logs" / "zelvik-worker.log")
                .find("ERROR zelvik_worker] NoSuitableDevice\n"),
            std::string::npos);
  // A directory occupying the output name makes the save fail after a successful render, which
  // tests a later failure than the missing device above.
  fs::create_directory(dir_ / "test-output.png");  // cannot be replaced by a file
  EXPECT_EQ(run_fake_worker({}), 1);
  EXPECT_NE(read_text(dir_ / "logs" / "zelvik-worker.log")
                .find("ERROR zelvik_worker] Other(failed to save PNG: "),
            std::string::npos)
      << read_text(dir_ / "logs" / "zelvik-worker.log");
  EXPECT_TRUE(fs::is_directory(dir_ / "test-output.png"));
}

TEST_F(SelfTestFiles, StageTimesComeBackAsWrittenAndMalformedFilesAreRefused) {
  StageTimes times;
  for (const char* name : {"start", "device", "frame"}) times.mark(name);
  const fs::path path = dir_ / "times.txt";
  ASSERT_TRUE(times.write(path));
  const auto marks = StageTimes::read(path);
  ASSERT_TRUE(marks) << marks.error();
  ASSERT_EQ(marks->size(), 3u);
  EXPECT_EQ((*marks)[0].first, "start");
  EXPECT_EQ((*marks)[2].first, "frame");
  // Equal times are allowed, since two marks may fall on the same clock tick.
  EXPECT_LE((*marks)[0].second, (*marks)[1].second);
  EXPECT_LE((*marks)[1].second, (*marks)[2].second);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // Each stage is a name, one space, an unsigned number and a newline. The missing final newline
  // catches a file cut short, 99999999999999999999 exceeds 64 bits, and the 70000-letter name is
  // otherwise well formed, so only its length can get it refused.
  const Case cases[] = {
      {"no stages", "", true},
      {"one stage", "start 12\n", true},
      {"last line open", "start 12\nframe 13", false},
      {"no time", "start\n", false},
      {"no name", " 12\n", false},
      {"negative time", "start -12\n", false},
      {"time not a number", "start 1x\n", false},
      {"second field", "start 12 13\n", false},
      {"time too large", "start 99999999999999999999\n", false},
      {"too large", std::string(70000, 'a') + " 1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The temporary stream closes at the end of this statement, so the text is on file before it
    // is read back.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    const auto read = StageTimes::read(path);
    EXPECT_EQ(read.has_value(), c.valid) << (read ? "" : read.error());
  }
  EXPECT_FALSE(StageTimes::read(dir_ / "missing.txt"));
  EXPECT_FALSE(times.write(dir_ / "missing" / "times.txt"));
}

TEST_F(SelfTestFiles, WorkerWritesItsStageTimesWhereTheEnvironmentSays) {
  const fs::path path = dir_ / "times.txt";
  ASSERT_EQ(run_fake_worker({{"ZELVIK_SELF_TEST_TIMES", path.string()}}), 0);
  const auto marks = StageTimes::read(path);
  ASSERT_TRUE(marks) << marks.error();
  std::vector<std::string> names;
  for (const auto& [name, at] : *marks) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"start", "preset", "device", "frame", "image", "png",
                                             "end"}));
  for (std::size_t i = 1; i < marks->size(); ++i) {
    EXPECT_LE((*marks)[i - 1].second, (*marks)[i].second) << names[i];
  }
  // The monotonic clock that a starting process reads too: the marks lie within this test's own.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_LE(marks->back().second, now);
  // The child was given at most 30 seconds, so a first mark older than that would point to a
  // different clock or unit.
  EXPECT_GT(marks->front().second, now - 30s);

  // A file that cannot be written fails the self-test with the reason.
  const fs::path unwritable = dir_ / "missing" / "times.txt";
  EXPECT_EQ(run_fake_worker({{"ZELVIK_SELF_TEST_TIMES", unwritable.string()}}), 1);
  EXPECT_NE(read_text(dir_ / "logs" / "zelvik-worker.log")
                .find("Other(failed to write the stage times to " + unwritable.string() + ": "),
            std::string::npos)
      << read_text(dir_ / "logs" / "zelvik-worker.log");
}

}  // namespace
}  // namespace zelvik::worker
