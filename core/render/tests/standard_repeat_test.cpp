// The Standard renderer's frame repeats bit for bit: run to run, and whatever the number of the
// software driver's threads (LP_NUM_THREADS) and of the process's pool (ZELVIK_POOL_THREADS),
// which both are fixed when a process starts. So the test renders its frames in child runs of
// this test program, each with its own thread counts, and compares the bytes they wrote.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/readback.hpp"
#include "core/render/tests/built_in_preset_frame.hpp"

namespace zelvik::core::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOutputVariable = "ZELVIK_REPEAT_FRAME_OUT";

class StandardRepeatChild : public BuiltInPresetTest {};

// Run by the test below in a child process (skipped otherwise): the built-in preset's frame,
// then one of large cells at twice the size with a reduced target, so that the mesh draws at
// both resolutions and the compute draw all carry light, then the preset's frame with the
// additional refinement, whose edge cells list their records each on its own; their pixels go to
// the named file.
TEST_F(StandardRepeatChild, WritesItsFrames) {
  const char* out = std::getenv(kOutputVariable);
  if (out == nullptr) GTEST_SKIP() << "run by StandardFrames.RepeatForAnyThreadCount";
  ASSERT_NO_FATAL_FAILURE(load_built_in_preset());
  RenderPipelines& r = *pipelines;
  r.gpu_preview.keep_chunk_counts = true;
  auto scene = prepare_gpu_trace_scene(tracer);
  ASSERT_TRUE(scene.has_value());
  struct Frame {
    std::uint32_t width, height, quality, factor;
    bool refinement = false;
  };
  std::ofstream file(out, std::ios::binary);
  for (const Frame f :
       {Frame{192, 108, settings.rendering.standard.quality, 0}, Frame{384, 216, 8, 2},
        Frame{192, 108, settings.rendering.standard.quality, 0, true}}) {
    RenderSettings frame_settings = settings;
    frame_settings.rendering.standard.quality = f.quality;
    frame_settings.rendering.standard.additional_refinement = f.refinement;
    r.gpu_preview.reduced_factor = f.factor;
    auto image = read_back_render_variant(r, device, queue, inputs, *scene,
                                          gpu_preview_settings(frame_settings.rendering.standard),
                                          f.width, f.height);
    ASSERT_TRUE(image.has_value()) << image.error();
    std::uint64_t listed = 0, reduced = 0;
    for (gpu::Buffer& counts : r.gpu_preview.listed_counts) {
      const auto mapped = gpu::map_and_wait(counts, device, 0, 8);
      ASSERT_TRUE(mapped && *mapped);
      std::uint32_t words[2];
      std::memcpy(words, counts.get_mapped_range().data(), 8);
      counts.unmap();
      listed += words[0];
      reduced += words[1];
    }
    // The mesh draws have triangles to draw (at the reduced resolution where there is one).
    EXPECT_GT(listed + reduced, 0u);
    if (f.factor > 1) {
      EXPECT_GT(reduced, 0u);
    }
    file.write(reinterpret_cast<const char*>(image->pixels.data()),
               static_cast<std::streamsize>(image->pixels.size() * sizeof(image->pixels[0])));
  }
  ASSERT_TRUE(file.good());
}

std::vector<char> frames_with_threads(const fs::path& dir, int threads, int run) {
  const fs::path out = dir / ("frames-" + std::to_string(threads) + "-" + std::to_string(run));
  const std::string command =
      "LP_NUM_THREADS=" + std::to_string(threads) +
      " ZELVIK_POOL_THREADS=" + std::to_string(threads) + " " + kOutputVariable + "='" +
      out.string() + "' '" + fs::read_symlink("/proc/self/exe").string() +
      "' --gtest_filter=StandardRepeatChild.WritesItsFrames > '" + out.string() + ".log' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(out, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(file), {});
}

// The half floats in which two runs' frames differ.
std::size_t differing_values(const std::vector<char>& a, const std::vector<char>& b) {
  std::size_t n = a.size() == b.size() ? 0 : a.size() + b.size();
  for (std::size_t i = 0; i + 1 < a.size() && i + 1 < b.size(); i += 2)
    n += a[i] != b[i] || a[i + 1] != b[i + 1];
  return n;
}

TEST(StandardFrames, RepeatForAnyThreadCount) {
  const fs::path dir =
      fs::temp_directory_path() / ("zelvik-standard-repeat-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<char> one = frames_with_threads(dir, 1, 0);
  const std::vector<char> four = frames_with_threads(dir, 4, 0);
  const std::vector<char> again = frames_with_threads(dir, 4, 1);
  const std::size_t pixels = (2 * 192 * 108 + 384 * 216) * 3;
  ASSERT_EQ(one.size(), pixels * 2);
  // Not a black frame: most half floats are non-zero.
  std::size_t lit = 0;
  for (std::size_t i = 0; i + 1 < one.size(); i += 2) lit += one[i] != 0 || one[i + 1] != 0;
  EXPECT_GT(lit, pixels / 4);
  EXPECT_EQ(differing_values(one, four), 0u) << "1 and 4 threads";
  EXPECT_EQ(differing_values(four, again), 0u) << "two runs with 4 threads";
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace zelvik::core::test
