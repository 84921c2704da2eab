// Readback buffers, row conversion, mapping failures and the frame entry's single submission.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/render/ghost_draw.hpp"
#include "core/render/gpu_preview/gpu_preview.hpp"
#include "core/render/readback.hpp"
#include "core/render/tests/batch_fixture.hpp"
#include "core/render/tests/render_fixture.hpp"

namespace zelvik::core::test {
namespace {

// Rows are rounded up to a multiple of 256 bytes. At 8 bytes a texel, 32 texels fill one step
// exactly and 33 need 264 bytes, so 512; at 16 bytes a texel the edge lies between 16 and 17.
TEST(ReadbackRows, PaddedToTheCopyAlignment) {
  struct Case {
    std::uint32_t width, padded;
  };
  for (const Case c : {Case{1, 256}, Case{32, 256}, Case{33, 512}, Case{64, 512}, Case{65, 768}}) {
    EXPECT_EQ(padded_bytes_per_row(c.width), c.padded) << c.width;
  }
  // rgba32float texels
  for (const Case c : {Case{1, 256}, Case{16, 256}, Case{17, 512}}) {
    EXPECT_EQ(padded_bytes_per_row(c.width, 16), c.padded) << c.width;
  }
}

// A single-float scene reads back as halves rounded to nearest, alpha and padding dropped.
TEST(ReadbackRows, FloatConversionRoundsToHalvesAndDropsAlphaAndPadding) {
  // 17 texels take 272 of the 512 bytes in a row. The rest keeps the 0xFF fill, so a conversion
  // that walked on into the padding would give wrong pixels from the second row on.
  const std::uint32_t width = 17, height = 2, padded = padded_bytes_per_row(width, 16);
  std::vector<std::byte> mapped(std::size_t(padded) * height, std::byte{0xFF});
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Halves near 1 lie 2^-10 apart, so 2^-12 is a quarter of a step and rounds away. Between
      // 2048 and 4096 they lie 2 apart, which puts 2049 midway between 2048 and 2050. The first
      // channel stays at 116 or below, where integers are exact.
      const float texel[4] = {float(y * 100 + x), 1.0f + 0x1p-12f, 2049.0f, -1.0f};
      std::memcpy(mapped.data() + y * padded + x * 16, texel, 16);
    }
  }
  const auto pixels = convert_float_readback_pixels(mapped, width, height, padded);
  ASSERT_EQ(pixels.size(), std::size_t(width) * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::size_t i = (std::size_t(y) * width + x) * 3;
      EXPECT_EQ(half_to_float(pixels[i]), float(y * 100 + x));
      EXPECT_EQ(pixels[i + 1], 0x3C00);                  // 1 + 2^-12 rounds to 1
      EXPECT_EQ(half_to_float(pixels[i + 2]), 2048.0f);  // a tie, to even
    }
  }
}

TEST(ReadbackRows, ConversionDropsAlphaAndPadding) {
  // 32 texels fill the 256-byte row exactly and 33 leave padding, so both row layouts are covered.
  // The texels are plain bit patterns compared as integers: this conversion moves the halves
  // without changing them.
  for (std::uint32_t width : {32u, 33u}) {
    const std::uint32_t height = 2, padded = padded_bytes_per_row(width);
    std::vector<std::byte> mapped(std::size_t(padded) * height, std::byte{0xFF});
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint16_t texel[4] = {std::uint16_t(y * 1000 + x), std::uint16_t(x + 1),
                                        std::uint16_t(y + 2), 0xABCD};
        std::memcpy(mapped.data() + y * padded + x * 8, texel, 8);
      }
    }
    const auto pixels = convert_readback_pixels(mapped, width, height, padded, width * 8);
    ASSERT_EQ(pixels.size(), std::size_t(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const std::size_t i = (std::size_t(y) * width + x) * 3;
        EXPECT_EQ(pixels[i], y * 1000 + x);
        EXPECT_EQ(pixels[i + 1], x + 1);
        EXPECT_EQ(pixels[i + 2], y + 2);
      }
    }
  }
}

// inputs holds pointers to the fixture's own settings, setups and lens. A test can therefore
// change settings after start() and the next frame uses the new values without setting up inputs
// again.
class ReadbackTest : public RenderTest {
 protected:
  // Called by each test instead of SetUp, because the limits have to be chosen before the device
  // is made.
  void start(gpu::Limits limits = gpu::Limits::defaults()) {
    make_device(limits);
    r = render_pipelines_new(device, queue);
    setups = setups_of({{1, GhostKind::Lens, std::nullopt}});
    // Frames without the light effects unless a test asks for them.
    settings.glow.enabled = false;
    inputs.render_settings = &settings;
    inputs.ghost_setups = &setups;
    inputs.lens_system = &lens;
  }
  // Lists the render and compute passes in the order they began. It takes the trace from the
  // device, so a second call returns just the passes recorded since the first, and tracing has to
  // be on beforehand.
  std::vector<std::string> pass_labels() {
    std::vector<std::string> labels;
    for (const gpu::TraceEvent& e : device.take_trace()) {
      if (e.kind == gpu::TraceKind::BeginRenderPass || e.kind == gpu::TraceKind::BeginComputePass) {
        labels.push_back(e.label);
      }
    }
    return labels;
  }
  std::vector<float> rgb(const RgbHalfImage& image) {
    std::vector<float> out;
    for (std::uint16_t h : image.pixels) out.push_back(half_to_float(h));
    return out;
  }
  RenderPipelines r;
  RenderSettings settings;
  GhostSetups setups;
  LensSystem lens;
  FrameDrawInputs inputs;
};

TEST_F(ReadbackTest, ZeroSizeGivesOnePixelInOneSubmission) {
  start();
  const std::uint64_t submissions = device.object_counters().submissions;
  auto image = read_back_render(r, device, queue, inputs, 0, 0);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->width, 1u);
  EXPECT_EQ(image->height, 1u);
  // No geometry has been uploaded and the glow is off, so the single pixel is black.
  EXPECT_EQ(image->pixels, (std::vector<std::uint16_t>{0, 0, 0}));
  // One submission more than before means that the frame and the copy to the readback buffer go to
  // the queue together.
  EXPECT_EQ(device.object_counters().submissions, submissions + 1);
}

TEST_F(ReadbackTest, RowZeroIsTheTop) {
  start();
  // A triangle in the lower half of the sensor window (y up, millimetres): the lens inverts the
  // image, so it is the upper half of the picture.
  GhostMeshBatch batch;
  add_triangle(batch, {{{-6.0f, -2.0f}, {6.0f, -2.0f}, {0.0f, -8.0f}}}, 1);
  geometry_buffer_upload(r, device, queue, batch);
  settings.working_color_space = WorkingColorSpace::LinearRec709;
  auto image = read_back_render(r, device, queue, inputs, 32, 18);
  ASSERT_TRUE(image.has_value()) << image.error();
  const std::vector<float> v = rgb(*image);
  float top = 0.0f, bottom = 0.0f;
  for (std::uint32_t y = 0; y < 18; ++y) {
    // Rows 0 to 8 add to top and rows 9 to 17 to bottom, each row being 32 * 3 floats. The
    // conditional selects the variable that is added to, not a value.
    for (std::uint32_t x = 0; x < 32 * 3; ++x) (y < 9 ? top : bottom) += v[y * 32 * 3 + x];
  }
  EXPECT_GT(top, 1.0f);
  EXPECT_EQ(bottom, 0.0f);
}

TEST_F(ReadbackTest, MappingFailuresAreErrorValues) {
  start();
  device.inject_map_fault(gpu::MapFault::Fail);
  auto failed = read_back_render(r, device, queue, inputs, 4, 4);
  ASSERT_FALSE(failed.has_value());
  // Only the prefix is compared; the text after it is the reason given for the failed mapping. A
  // dropped mapping has no reason to pass on and gets a fixed text.
  EXPECT_EQ(failed.error().rfind("raw render readback failed: ", 0), 0u) << failed.error();
  device.inject_map_fault(gpu::MapFault::Drop);
  auto dropped = read_back_render(r, device, queue, inputs, 4, 4);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), "raw render readback channel closed");
  // An injected fault affects one mapping, and the pipelines remain usable after an error: the
  // same read now succeeds.
  EXPECT_TRUE(read_back_render(r, device, queue, inputs, 4, 4).has_value());

  // Reads the final target directly to reach the Final use, whose errors begin with "final".
  gpu::CommandEncoder encoder =
      device.create_command_encoder({"zelvik_final_render_readback_encoder"});
  device.inject_map_fault(gpu::MapFault::Drop);
  auto final_dropped =
      read_back_texture(device, queue, encoder, r.final_target.texture, r.final_target.width,
                        r.final_target.height, ReadbackUse::Final);
  ASSERT_FALSE(final_dropped.has_value());
  EXPECT_EQ(final_dropped.error(), "final raw render readback channel closed");
}

TEST_F(ReadbackTest, BufferBeyondTheDeviceLimitIsRefusedBeforeSubmitting) {
  gpu::Limits limits = gpu::Limits::defaults();
  // The limit is four bytes short of 64 rows of 256 bytes. At width 32 a row is exactly 256 bytes,
  // so 63 rows take 16128 bytes and fit, while 64 take 16384 and exceed 16380.
  limits.max_buffer_size = 256 * 64 - 4;
  start(limits);
  ASSERT_TRUE(read_back_render(r, device, queue, inputs, 32, 63).has_value());
  const std::uint64_t submissions = device.object_counters().submissions;
  // Switched on after the successful read, so that the labels checked below can come only from the
  // refused ones.
  device.set_tracing(true);
  auto refused = read_back_render(r, device, queue, inputs, 32, 64);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "raw render readback failed: buffer of 16384 bytes exceeds device limit 16380");
  EXPECT_EQ(device.object_counters().submissions, submissions);
  // Refused before the frame is drawn, by either engine.
  EXPECT_TRUE(pass_labels().empty());
  auto standard =
      read_back_render_variant(r, device, queue, inputs, GpuTraceScene{},
                               gpu_preview_settings(settings.rendering.standard), 32, 64);
  ASSERT_FALSE(standard.has_value());
  // The variant entry makes the same check and gives the same text, and the submission count below
  // covers both refusals.
  EXPECT_EQ(standard.error(), refused.error());
  EXPECT_TRUE(pass_labels().empty());
  device.set_tracing(false);
  EXPECT_EQ(device.object_counters().submissions, submissions);
}

TEST_F(ReadbackTest, ChainFiltersThePaddedSceneThenAddsTheEffects) {
  start();
  settings.image.dark_pixel_filter_enabled = true;
  settings.starburst.enabled = true;
  // Keeps the pattern at 4 x 4, which fixes the number of transform passes and mip levels expected
  // below.
  settings.starburst.fft_size = 4;
  settings.glow.enabled = true;
  settings.light.blur = LightBlur{};
  device.set_tracing(true);
  ASSERT_TRUE(read_back_render(r, device, queue, inputs, 8, 8).has_value());
  std::vector<std::string> labels = pass_labels();
  device.set_tracing(false);
  // The ghost draw comes first; from the filters on, the chain's passes in their order.
  const auto filter = std::find(labels.begin(), labels.end(), "zelvik_dark_pixel_filter");
  ASSERT_NE(filter, labels.end());
  // The iterator must be found before this erase, hence the assertion above: with end() it would
  // clear the whole list and hide the real failure.
  labels.erase(labels.begin(), filter);
  std::vector<std::string> expected{"zelvik_dark_pixel_filter", "zelvik_post_process",
                                    "zelvik_starburst_aperture_generate", "zelvik_fft_pack_rgb"};
  // 4 x 4: one compute pass a side, on the one target that holds the aperture's colour.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "zelvik_fft_radix"), 2);
  // The radix passes are counted on their own and taken out, so their place between pack and
  // unpack is not part of the comparison.
  labels.erase(std::remove(labels.begin(), labels.end(), "zelvik_fft_radix"), labels.end());
  // Then the pattern's mip levels of 2 x 2 and 1 x 1.
  expected.insert(expected.end(), {"zelvik_fft_unpack_rgb", "zelvik_starburst_blur",
                                   "zelvik_starburst_pattern_level",
                                   "zelvik_starburst_pattern_level", "zelvik_starburst_composite",
                                   "zelvik_glow", "zelvik_light_blur", "zelvik_light_blur"});
  EXPECT_EQ(labels, expected);
}

TEST_F(ReadbackTest, StarburstCacheTakesOnlyWhatASubmittedFrameGenerated) {
  gpu::Limits limits = gpu::Limits::defaults();
  limits.max_buffer_size = 256 * 64 - 4;  // a 32 x 64 readback buffer is refused
  start(limits);
  settings.starburst.enabled = true;
  settings.starburst.fft_size = 16;
  // A reference to the live cache, so each check below sees its state after the latest frame.
  const StarburstCache& cache = r.image_passes.starburst_cache;
  // The chain records the starburst, then the readback is refused before submitting.
  ASSERT_FALSE(read_back_render(r, device, queue, inputs, 32, 64).has_value());
  // The keys state which pattern the textures hold. Setting them for a frame that was not
  // submitted would let the next frame reuse a pattern the GPU had not drawn.
  EXPECT_FALSE(cache.aperture_key);
  EXPECT_FALSE(cache.spectrum_key);
  ASSERT_TRUE(read_back_render(r, device, queue, inputs, 32, 63).has_value());
  EXPECT_TRUE(cache.aperture_key);
  EXPECT_TRUE(cache.spectrum_key);
  // The pending key has moved to the cache's own key with the submission, and nothing is left
  // waiting.
  EXPECT_FALSE(cache.pending_aperture_key);
  // A submitted frame reuses the pattern: only the composite is recorded.
  device.set_tracing(true);
  ASSERT_TRUE(read_back_render(r, device, queue, inputs, 32, 63).has_value());
  const std::vector<std::string> labels = pass_labels();
  device.set_tracing(false);
  // The settings are unchanged, so the keys match and the aperture is not generated again, while
  // the composite still has to be drawn into each frame.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "zelvik_starburst_aperture_generate"), 0);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "zelvik_starburst_composite"), 1);
  // A new seed regenerates, and a refused frame leaves the old keys in place.
  settings.starburst.imperfections.seed = 7;
  // Copied out because cache is a reference: the comparison below needs the value from before the
  // refused frame.
  const StarburstApertureKey before = *cache.aperture_key;
  ASSERT_FALSE(read_back_render(r, device, queue, inputs, 32, 64).has_value());
  EXPECT_EQ(*cache.aperture_key, before);
}

TEST_F(ReadbackTest, TargetSizingErrorsComeFirst) {
  start();
  const gpu::ObjectCounters before = device.object_counters();
  // 8000 itself is within the device's 8192, but the padding takes the scene to 8640. The error
  // names the padded size.
  auto refused = read_back_render(r, device, queue, inputs, 8000, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error(),
      "padded scene render target requires 8640x2, but this GPU device is limited to 8192x8192");
  // All object counters are compared, so the sizes are checked before the frame creates or submits
  // anything.
  EXPECT_EQ(device.object_counters(), before);
}

}  // namespace
}  // namespace zelvik::core::test
