// The image passes on the software driver: FFT against a direct DFT, the starburst cache and
// pattern, glow, light blur, dark-pixel and spectral filters on small images.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/render/dark_pixel_filter.hpp"
#include "core/render/fft/fft_passes.hpp"
#include "core/render/post_process.hpp"
#include "core/render/render_pipelines.hpp"
#include "core/render/spectral/spectral_filter.hpp"
#include "core/render/starburst/starburst.hpp"
#include "core/render/tests/render_fixture.hpp"

namespace zelvik::core {
namespace {

using gpu::TraceKind;
using Complex = std::complex<double>;

class ImagePassTest : public test::RenderTest {
 protected:
  void SetUp() override {
    make_device();
    r = render_pipelines_new(device, queue);
  }

  void submit(gpu::CommandEncoder& encoder) {
    auto commands = encoder.finish();
    ASSERT_TRUE(commands) << commands.error().message;
    queue.submit(*commands);
  }

  // Four floats a texel, rows from the first.
  std::vector<float> read(const RenderTarget& t) {
    const bool wide = t.format == gpu::TextureFormat::Rgba32Float;
    const std::uint32_t texel = wide ? 16 : 8;
    const std::uint32_t row = (t.width * texel + 255) / 256 * 256;
    auto buffer =
        device.create_buffer({"test_readback", std::uint64_t(row) * t.height,
                              gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst, false});
    EXPECT_TRUE(buffer);
    gpu::CommandEncoder encoder = device.create_command_encoder();
    encoder.copy_texture_to_buffer({t.texture}, {*buffer, {0, row, t.height}},
                                   {t.width, t.height, 1});
    submit(encoder);
    std::promise<bool> done;
    auto ready = done.get_future();
    buffer->map_async(gpu::MapMode::Read, 0, std::uint64_t(row) * t.height,
                      [&done](std::expected<void, gpu::GpuError> o) { done.set_value(bool(o)); });
    device.poll(gpu::PollType::Wait);
    EXPECT_TRUE(ready.get());
    const std::span<std::byte> bytes = buffer->get_mapped_range(0, std::uint64_t(row) * t.height);
    std::vector<float> out;
    for (std::uint32_t y = 0; y < t.height; ++y) {
      for (std::uint32_t i = 0; i < t.width * 4; ++i) {
        const std::byte* p = bytes.data() + std::size_t(y) * row + i * (texel / 4);
        if (wide) {
          float v;
          std::memcpy(&v, p, 4);
          out.push_back(v);
        } else {
          std::uint16_t h;
          std::memcpy(&h, p, 2);
          out.push_back(test::half_to_float(h));
        }
      }
    }
    buffer->unmap();
    return out;
  }

  void write(const RenderTarget& t, const std::vector<float>& rgba) {
    if (t.format == gpu::TextureFormat::Rgba32Float) {
      queue.write_texture({t.texture}, std::as_bytes(std::span(rgba)), {0, t.width * 16, t.height},
                          {t.width, t.height, 1});
      return;
    }
    std::vector<std::uint16_t> halves;
    for (float v : rgba) halves.push_back(half_from(v));
    queue.write_texture({t.texture}, std::as_bytes(std::span(halves)), {0, t.width * 8, t.height},
                        {t.width, t.height, 1});
  }

  static std::uint16_t half_from(float v) {
    // Exact for the small integers and simple fractions the fixtures use.
    if (v == 0.0f) return 0;
    int e;
    const float m = std::frexp(v, &e);  // v = m * 2^e, m in [0.5, 1)
    return std::uint16_t(((e - 1 + 15) << 10) |
                         std::uint16_t(std::lround((m * 2.0f - 1.0f) * 1024.0f)));
  }

  std::vector<std::string> pass_labels() {
    std::vector<std::string> labels;
    for (const gpu::TraceEvent& e : device.take_trace()) {
      if (e.kind == TraceKind::BeginRenderPass || e.kind == TraceKind::BeginComputePass) {
        labels.push_back(e.label);
      }
    }
    return labels;
  }

  RenderPipelines r;
};

// 2-D DFT, rows then columns, scaled by 1/sqrt(nx ny); `sign` -1 forward.
std::vector<Complex> dft_2d(std::vector<Complex> x, std::uint32_t nx, std::uint32_t ny, int sign) {
  auto axis = [&](bool rows) {
    const std::uint32_t n = rows ? nx : ny, lines = rows ? ny : nx;
    std::vector<Complex> out(x.size());
    std::vector<Complex> w(n);
    for (std::uint32_t k = 0; k < n; ++k) w[k] = std::polar(1.0, sign * 2.0 * M_PI * k / n);
    for (std::uint32_t l = 0; l < lines; ++l) {
      for (std::uint32_t k = 0; k < n; ++k) {
        Complex sum = 0;
        for (std::uint32_t j = 0; j < n; ++j) {
          const std::size_t idx = rows ? std::size_t(l) * nx + j : std::size_t(j) * nx + l;
          sum += x[idx] * w[(std::uint64_t(k) * j) % n];
        }
        out[rows ? std::size_t(l) * nx + k : std::size_t(k) * nx + l] = sum;
      }
    }
    x = std::move(out);
  };
  axis(true);
  if (ny > 1) axis(false);
  const double scale = 1.0 / std::sqrt(double(nx) * ny);
  for (Complex& c : x) c *= scale;
  return x;
}

// Both ways of running a stage list: grouped into compute passes, and one pass a stage.
using Transform = RenderTargetPair* (*)(const FftPassSet&, gpu::Device&, gpu::CommandEncoder&,
                                        const std::vector<FftStage>&, RenderTargetPair&,
                                        RenderTargetPair&, FieldTargets);

// A grouped transform makes the builds of its plan that are not made yet, each once and all
// before its first pass is recorded (side by side), and none that it does not use.
TEST_F(ImagePassTest, FftMakesItsPlansMissingRadixBuildsBeforeItsPasses) {
  const FftPassSet& fft = r.image_passes.starburst_fft;
  std::set<std::pair<std::uint32_t, bool>> made;
  for (const std::uint32_t n : {256u, 256u, 64u, 2048u}) {
    SCOPED_TRACE(n);
    RenderTargetPair first = create_render_target_pair(device, n, n);
    RenderTargetPair second = create_render_target_pair(device, n, n);
    const auto stages = build_fft_stage_list(n, n, false);
    const std::vector<FftRadixPass> plan = fft_radix_plan(stages, n, n);
    ASSERT_FALSE(plan.empty());
    std::size_t fresh = 0;
    for (std::size_t i = 0; i < plan.size(); ++i)
      fresh += made.insert({plan[i].log2_radix, i > 0}).second;
    gpu::CommandEncoder encoder = device.create_command_encoder();
    device.set_tracing(true);
    record_fft_2d(fft, device, encoder, stages, first, second, FieldTargets::FirstOnly);
    const std::vector<gpu::TraceEvent> events = device.take_trace();
    device.set_tracing(false);
    std::size_t builds = 0;
    bool passes_begun = false;
    for (const gpu::TraceEvent& e : events) {
      passes_begun = passes_begun || e.kind == TraceKind::BeginComputePass;
      if (e.kind != TraceKind::CreateComputePipeline) continue;
      ++builds;
      EXPECT_FALSE(passes_begun);
    }
    EXPECT_EQ(builds, fresh);
    for (const auto& [log2_radix, from_buffer] : made) {
      EXPECT_TRUE(fft.radix->pipelines[from_buffer ? 1 : 0][log2_radix]) << log2_radix;
    }
    submit(encoder);
  }
}

TEST_F(ImagePassTest, FftMatchesDirectDftAndInvertsItself) {
  struct Size {
    std::uint32_t nx, ny;
  };
  struct Way {
    const char* name;
    Transform transform;
  };
  for (const FieldTargets targets : {FieldTargets::Both, FieldTargets::FirstOnly})
    for (const Way way : {Way{"grouped", record_fft_2d}, Way{"by stage", record_fft_2d_by_stage}})
      for (const Size size : {Size{16, 16}, Size{64, 64}, Size{256, 256}, Size{128, 2}, Size{16, 8},
                              Size{1, 4}, Size{2, 1}}) {
        const bool both = targets == FieldTargets::Both;
        SCOPED_TRACE(std::string(way.name) + (both ? " both " : " first only ") +
                     std::to_string(size.nx) + "x" + std::to_string(size.ny));
        RenderTargetPair first = create_render_target_pair(device, size.nx, size.ny);
        RenderTargetPair second = create_render_target_pair(device, size.nx, size.ny);
        std::mt19937 rng(size.nx * 31 + size.ny);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        const std::size_t texels = std::size_t(size.nx) * size.ny;
        std::vector<float> a(texels * 4), b(texels * 4);
        for (float& v : a) v = dist(rng);
        for (float& v : b) v = dist(rng);
        write(first.a, a);
        write(first.b, b);

        const FftPassSet& fft = r.image_passes.spectral_fft;
        gpu::CommandEncoder encoder = device.create_command_encoder();
        const auto stages = build_fft_stage_list(size.nx, size.ny, false);
        device.set_tracing(true);
        RenderTargetPair* result =
            way.transform(fft, device, encoder, stages, first, second, targets);
        const std::vector<std::string> labels = pass_labels();
        device.set_tracing(false);
        const std::size_t per_target = both ? 2 : 1;
        if (way.transform == record_fft_2d) {
          EXPECT_EQ(labels, std::vector<std::string>(
                                per_target * fft_radix_plan(stages, size.nx, size.ny).size(),
                                "zelvik_fft_radix"));
        } else {
          EXPECT_EQ(labels, std::vector<std::string>(per_target * stages.size(), "zelvik_fft_fft"));
        }
        EXPECT_EQ(result == &first, stages.size() % 2 == 0);
        submit(encoder);
        const std::vector<float> got_a = read(result->a);
        const std::vector<float> got_b = read(result->b);
        // The second target is left alone: the input where the result lands in the first field.
        if (!both && result == &first) {
          EXPECT_EQ(got_b, b);
        }

        // Each of the four channels is its own complex image.
        double worst = 0.0;
        for (int channel = 0; channel < (both ? 4 : 2); ++channel) {
          const std::vector<float>& src = channel < 2 ? a : b;
          const std::vector<float>& got = channel < 2 ? got_a : got_b;
          const int o = (channel % 2) * 2;
          std::vector<Complex> x(texels);
          for (std::size_t i = 0; i < texels; ++i) x[i] = {src[i * 4 + o], src[i * 4 + o + 1]};
          const std::vector<Complex> ref = dft_2d(x, size.nx, size.ny, -1);
          for (std::size_t i = 0; i < texels; ++i) {
            worst = std::max(worst, std::abs(ref[i] - Complex(got[i * 4 + o], got[i * 4 + o + 1])));
          }
        }
        EXPECT_LT(worst, 2e-4 * std::log2(double(texels) + 1.0));

        gpu::CommandEncoder back = device.create_command_encoder();
        RenderTargetPair& other = result == &first ? second : first;
        RenderTargetPair* restored =
            way.transform(fft, device, back, build_fft_stage_list(size.nx, size.ny, true), *result,
                          other, targets);
        submit(back);
        const std::vector<float> ra = read(restored->a), rb = read(restored->b);
        for (std::size_t i = 0; i < a.size(); ++i) {
          ASSERT_NEAR(ra[i], a[i], 1e-4) << i;
          if (both) {
            ASSERT_NEAR(rb[i], b[i], 1e-4) << i;
          }
        }
      }
}

// A scratch buffer is bound as two halves split at a row: the grouped passes run while half a
// field fits one storage binding, and give the result of the pass a stage.
TEST_F(ImagePassTest, GroupedFftNeedsHalfAFieldPerStorageBinding) {
  const std::uint32_t n = 64;
  const std::uint64_t half_field = std::uint64_t(n) * n * 16 / 2;
  struct Case {
    std::uint64_t binding;
    const char* label;
  };
  for (const Case c :
       {Case{half_field, "zelvik_fft_radix"}, Case{half_field - 256, "zelvik_fft_fft"}}) {
    SCOPED_TRACE(c.binding);
    gpu::Limits limits = gpu::Limits::defaults();
    limits.max_storage_buffer_binding_size = c.binding;
    make_device(limits);
    r = render_pipelines_new(device, queue);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> a(std::size_t(n) * n * 4), b(a.size());
    for (float& v : a) v = dist(rng);
    for (float& v : b) v = dist(rng);
    const auto stages = build_fft_stage_list(n, n, false);
    std::vector<std::vector<float>> results;
    for (const Transform transform :
         {Transform{record_fft_2d}, Transform{record_fft_2d_by_stage}}) {
      RenderTargetPair first = create_render_target_pair(device, n, n);
      RenderTargetPair second = create_render_target_pair(device, n, n);
      write(first.a, a);
      write(first.b, b);
      gpu::CommandEncoder encoder = device.create_command_encoder();
      device.set_tracing(true);
      RenderTargetPair* result = transform(r.image_passes.starburst_fft, device, encoder, stages,
                                           first, second, FieldTargets::Both);
      const std::vector<std::string> labels = pass_labels();
      device.set_tracing(false);
      if (transform == record_fft_2d) {
        EXPECT_EQ(labels.front(), c.label);
      }
      submit(encoder);
      std::vector<float> got = read(result->a);
      const std::vector<float> got_b = read(result->b);
      got.insert(got.end(), got_b.begin(), got_b.end());
      results.push_back(std::move(got));
    }
    for (std::size_t i = 0; i < results[0].size(); ++i)
      ASSERT_NEAR(results[0][i], results[1][i], 1e-4) << i;
  }
}

TEST_F(ImagePassTest, RemapModes) {
  RenderTargetPair field = create_render_target_pair(device, 4, 2);
  RenderTargetPair out = create_render_target_pair(device, 4, 2);
  std::vector<float> v(32);
  for (std::size_t i = 0; i < 8; ++i) v[i * 4] = float(i);  // texel (x, y) holds y * 4 + x
  write(field.a, v);
  struct Case {
    float mode;
    std::vector<float> expected;
  };
  const Case cases[] = {{0.0f, {0, 1, 2, 3, 4, 5, 6, 7}},
                        {1.0f, {6, 7, 4, 5, 2, 3, 0, 1}},
                        {2.0f, {0, 3, 2, 1, 4, 7, 6, 5}}};
  for (const Case& c : cases) {
    gpu::CommandEncoder encoder = device.create_command_encoder();
    record_fft_remap(r.image_passes.spectral_fft, device, encoder, field.a.view, out.a.view,
                     c.mode);
    submit(encoder);
    const std::vector<float> got = read(out.a);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(got[i * 4], c.expected[i]) << c.mode << " " << i;
  }
}

StarburstGlowInputs starburst_only(std::uint32_t fft_size) {
  StarburstGlowInputs in;
  in.starburst.enabled = true;
  in.starburst.fft_size = fft_size;
  in.glow.enabled = false;
  in.light_color = {1.0f, 1.0f, 1.0f};
  in.light_x = 0.5f;
  in.light_y = 0.5f;
  return in;
}

bool contains(const std::vector<std::string>& labels, const std::string& label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

TEST_F(ImagePassTest, StarburstCacheRecordsOnlyWhatChanged) {
  ASSERT_TRUE(resize_frame_targets(r, device, 32, 24));
  StarburstGlowInputs in = starburst_only(16);
  auto frame = [&](const StarburstGlowInputs& inputs) {
    device.set_tracing(true);
    gpu::CommandEncoder encoder = device.create_command_encoder();
    EXPECT_TRUE(record_starburst_and_glow(r, device, encoder, inputs));
    submit(encoder);
    commit_starburst_cache(r, encoder);
    device.set_tracing(false);
    return pass_labels();
  };
  const std::vector<std::string> first = frame(in);
  EXPECT_EQ(first.front(), "zelvik_starburst_aperture_generate");
  // 8 stages as two compute passes of four, on the one target that holds the colour.
  EXPECT_EQ(std::count(first.begin(), first.end(), "zelvik_fft_radix"), 2);
  EXPECT_TRUE(contains(first, "zelvik_fft_unpack_rgb"));
  // The blurred pattern, its mip levels of 8, 4, 2 and 1 texels a side, the composite.
  const std::vector<std::string> pattern = {
      "zelvik_starburst_blur",          "zelvik_starburst_pattern_level",
      "zelvik_starburst_pattern_level", "zelvik_starburst_pattern_level",
      "zelvik_starburst_pattern_level", "zelvik_starburst_composite"};
  ASSERT_GE(first.size(), pattern.size());
  EXPECT_EQ(std::vector<std::string>(first.end() - pattern.size(), first.end()), pattern);
  EXPECT_EQ(r.starburst_targets[0].width, 16u);
  ASSERT_EQ(r.starburst_pattern_levels.size(), 4u);
  EXPECT_EQ(r.starburst_pattern_levels[0].width, 8u);
  EXPECT_EQ(r.starburst_pattern_levels[3].width, 1u);
  // Only the first target of the first field has the transform's size: the grouped passes
  // keep the result there and never touch the second field.
  EXPECT_EQ(r.starburst_pairs[0].a.width, 16u);
  EXPECT_EQ(r.starburst_pairs[0].b.width, 1u);
  EXPECT_EQ(r.starburst_pairs[1].a.width, 1u);
  EXPECT_EQ(r.starburst_pairs[1].b.width, 1u);

  in.light_x = 0.2f;  // a moved light only moves the composite
  EXPECT_EQ(frame(in), std::vector<std::string>{"zelvik_starburst_composite"});
  in.starburst.brightness = 2.0f;
  EXPECT_EQ(frame(in), pattern);
  in.starburst.imperfections.seed = 9;
  EXPECT_EQ(frame(in), first);

  // Disabled: nothing recorded, the cache survives.
  in.starburst.enabled = false;
  EXPECT_TRUE(frame(in).empty());
  in.starburst.enabled = true;
  EXPECT_EQ(frame(in), std::vector<std::string>{"zelvik_starburst_composite"});

  // A smaller transform resizes every target and drops the levels it no longer has.
  in.starburst.fft_size = 4;
  const std::vector<std::string> smaller = frame(in);
  EXPECT_EQ(std::count(smaller.begin(), smaller.end(), "zelvik_starburst_pattern_level"), 2);
  EXPECT_EQ(r.starburst_pattern_levels.size(), 2u);
  EXPECT_EQ(r.starburst_pattern_levels[0].width, 2u);
  EXPECT_EQ(r.starburst_pairs[0].a.width, 4u);
}

// A device that cannot bind half a field transforms stage by stage through the second field,
// which is then sized for it, and draws the pattern the grouped passes draw.
TEST_F(ImagePassTest, StarburstStageByStageSizesTheSecondFieldAndDrawsTheSamePattern) {
  const std::uint32_t n = 16;
  const std::uint64_t half_field = std::uint64_t(n) * n * 16 / 2;
  std::vector<std::vector<float>> outputs;
  for (const std::uint64_t binding : {half_field, half_field - 256}) {
    SCOPED_TRACE(binding);
    gpu::Limits limits = gpu::Limits::defaults();
    limits.max_storage_buffer_binding_size = binding;
    make_device(limits);
    r = render_pipelines_new(device, queue);
    ASSERT_TRUE(resize_frame_targets(r, device, 32, 24));
    device.set_tracing(true);
    gpu::CommandEncoder encoder = device.create_command_encoder();
    ASSERT_TRUE(record_starburst_and_glow(r, device, encoder, starburst_only(n)));
    const std::vector<std::string> labels = pass_labels();
    device.set_tracing(false);
    submit(encoder);
    commit_starburst_cache(r, encoder);
    const bool grouped = contains(labels, "zelvik_fft_radix");
    EXPECT_EQ(grouped, binding == half_field);
    EXPECT_EQ(r.starburst_pairs[1].a.width, grouped ? 1u : n);
    outputs.push_back(read(r.output_target));
  }
  double light = 0.0;
  for (std::size_t i = 0; i < outputs[0].size(); ++i) {
    light += outputs[0][i];
    ASSERT_NEAR(outputs[1][i], outputs[0][i], 1e-3 + 1e-3 * std::fabs(outputs[0][i])) << i;
  }
  EXPECT_GT(light, 0.0);
}

TEST_F(ImagePassTest, DroppedEncoderLeavesNoKeyBehind) {
  ASSERT_TRUE(resize_frame_targets(r, device, 32, 24));
  const StarburstGlowInputs in = starburst_only(16);
  {
    gpu::CommandEncoder dropped = device.create_command_encoder();
    ASSERT_TRUE(record_starburst_and_glow(r, device, dropped, in));
    // A second light on the same encoder reuses what that encoder generates.
    device.set_tracing(true);
    ASSERT_TRUE(record_starburst_and_glow(r, device, dropped, in));
    EXPECT_EQ(pass_labels(), std::vector<std::string>{"zelvik_starburst_composite"});
    device.set_tracing(false);
    EXPECT_FALSE(r.image_passes.starburst_cache.aperture_key);
    // The frame fails here and its encoder is never submitted.
  }
  {
    // Nor does a later frame without a starburst take the dropped frame's keys.
    StarburstGlowInputs off = in;
    off.starburst.enabled = false;
    gpu::CommandEncoder encoder = device.create_command_encoder();
    ASSERT_TRUE(record_starburst_and_glow(r, device, encoder, off));
    submit(encoder);
    commit_starburst_cache(r, encoder);
    EXPECT_FALSE(r.image_passes.starburst_cache.aperture_key);
  }
  device.set_tracing(true);
  gpu::CommandEncoder encoder = device.create_command_encoder();
  ASSERT_TRUE(record_starburst_and_glow(r, device, encoder, in));
  const std::vector<std::string> labels = pass_labels();
  EXPECT_EQ(labels.front(), "zelvik_starburst_aperture_generate");
  EXPECT_TRUE(contains(labels, "zelvik_starburst_blur"));
  submit(encoder);
  commit_starburst_cache(r, encoder);
  EXPECT_TRUE(r.image_passes.starburst_cache.aperture_key);
  EXPECT_TRUE(r.image_passes.starburst_cache.spectrum_key);
}

TEST_F(ImagePassTest, StarburstSizeErrors) {
  StarburstGlowInputs in = starburst_only(2147483649u);
  gpu::CommandEncoder encoder = device.create_command_encoder();
  EXPECT_EQ(record_starburst_and_glow(r, device, encoder, in).error(),
            "Starburst FFT texture dimensions overflow");
  in.starburst.fft_size = 20000;
  const std::uint32_t cap = std::min(device.limits().max_texture_dimension_2d, 16384u);
  EXPECT_EQ(
      record_starburst_and_glow(r, device, encoder, in).error(),
      fmt::format("Starburst requires 32768x32768 FFT textures, but Zelvik is capped at {}x{}", cap,
                  cap));
  EXPECT_EQ(r.starburst_targets[0].width, 1u);
}

// Spikes of the pattern around its centre: the green magnitude summed along each ray over a
// band of radii, and the runs of rays above halfway between the median ray and the brightest.
// A single circle would not do: the two parallel edges of an even iris make every spike's
// profile oscillate along the radius alike, so one radius can meet all of them near a zero
// (at radius 60 of a 256 pattern, an 8-blade iris showed no spike at all). Nor would a fixed
// multiple of the median: spikes weaken against the rest as the blades grow in number.
int count_spikes(const std::vector<float>& image, std::uint32_t n, float inner, float outer) {
  const int samples = 720;
  std::vector<float> ring(samples, 0.0f);
  for (int i = 0; i < samples; ++i) {
    const double a = 2.0 * M_PI * i / samples;
    for (float radius = inner; radius <= outer; radius += 0.5f) {
      const int x = int(std::lround(n / 2 + radius * std::cos(a)));
      const int y = int(std::lround(n / 2 + radius * std::sin(a)));
      ring[i] += image[(std::size_t(y) * n + x) * 4 + 1];
    }
  }
  std::vector<float> sorted = ring;
  std::sort(sorted.begin(), sorted.end());
  const float threshold = 0.5f * (sorted[samples / 2] + sorted.back());
  int spikes = 0;
  for (int i = 0; i < samples; ++i) {
    // A run above the threshold counts once.
    if (ring[i] > threshold && ring[(i + samples - 1) % samples] <= threshold) ++spikes;
  }
  return spikes;
}

TEST_F(ImagePassTest, StraightIrisGivesOneSpikePerBladeOrTwoWhenOdd) {
  ASSERT_TRUE(resize_frame_targets(r, device, 8, 8));
  struct Case {
    std::uint32_t blades;
    int spikes;
  };
  for (const Case c : {Case{5, 10}, Case{6, 6}, Case{7, 14}, Case{8, 8}}) {
    StarburstGlowInputs in = starburst_only(256);
    in.starburst.aperture.blade_count = c.blades;
    in.starburst.aperture.roundness = 0.0f;
    in.starburst.imperfections.strength = 0.0f;
    in.starburst.chromatic_aberration = 0.0f;
    gpu::CommandEncoder encoder = device.create_command_encoder();
    ASSERT_TRUE(record_starburst_and_glow(r, device, encoder, in));
    submit(encoder);
    commit_starburst_cache(r, encoder);
    const std::vector<float> spectrum = read(r.starburst_targets[1]);
    EXPECT_EQ(count_spikes(spectrum, 256, 40.0f, 120.0f), c.spikes) << c.blades << " blades";
    // The pattern's peak is its centre, where the light will sit.
    std::size_t best = 0;
    for (std::size_t i = 0; i < 256 * 256; ++i) {
      if (spectrum[i * 4 + 1] > spectrum[best * 4 + 1]) best = i;
    }
    EXPECT_EQ(best % 256, 128u) << c.blades << " blades";
    EXPECT_EQ(best / 256, 128u) << c.blades << " blades";
  }
}

TEST_F(ImagePassTest, StarburstIsCentredOnTheLight) {
  ASSERT_TRUE(resize_frame_targets(r, device, 64, 48));
  StarburstGlowInputs in = starburst_only(64);
  in.light_x = 0.25f;
  in.light_y = 0.75f;  // from the top
  in.starburst.imperfections.strength = 0.0f;
  gpu::CommandEncoder encoder = device.create_command_encoder();
  ASSERT_TRUE(record_starburst_and_glow(r, device, encoder, in));
  submit(encoder);
  const std::vector<float> out = read(r.output_target);
  std::size_t best = 0;
  for (std::size_t i = 0; i < 64 * 48; ++i) {
    if (out[i * 4 + 1] > out[best * 4 + 1]) best = i;
  }
  EXPECT_GT(out[best * 4 + 1], 0.0f);
  EXPECT_NEAR(double(best % 64), 16.0, 1.0);
  EXPECT_NEAR(double(best / 64), 36.0, 1.0);
}

// The starburst transforms only the colour, red and green packed as one complex image: the
// magnitudes must be those of each channel's own transform, as the transform of all four
// channels in two targets gives them, alpha included.
TEST_F(ImagePassTest, PackedColourTransformMatchesTheFullTransform) {
  struct Size {
    std::uint32_t nx, ny;
  };
  for (const Size size : {Size{16, 16}, Size{64, 64}, Size{32, 4}, Size{1, 8}}) {
    SCOPED_TRACE(std::to_string(size.nx) + "x" + std::to_string(size.ny));
    const std::size_t texels = std::size_t(size.nx) * size.ny;
    // An aperture-like image: colour in [0, 1], alpha 1.
    std::mt19937 rng(size.nx * 7 + size.ny);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> image(texels * 4);
    for (std::size_t i = 0; i < texels; ++i) {
      for (int c = 0; c < 3; ++c) image[i * 4 + c] = dist(rng);
      image[i * 4 + 3] = 1.0f;
    }
    RenderTarget source =
        create_render_target_or_fatal(device, size.nx, size.ny, gpu::TextureFormat::Rgba32Float);
    write(source, image);
    const std::vector<FftStage> stages = build_fft_stage_list(size.nx, size.ny, false);
    auto magnitudes = [&](bool packed) {
      RenderTargetPair first = create_render_target_pair(device, size.nx, size.ny);
      RenderTargetPair second = create_render_target_pair(device, size.nx, size.ny);
      RenderTarget out =
          create_render_target_or_fatal(device, size.nx, size.ny, gpu::TextureFormat::Rgba16Float);
      gpu::CommandEncoder encoder = device.create_command_encoder();
      const FftPassSet& set = packed ? r.image_passes.starburst_fft : r.image_passes.spectral_fft;
      const FieldTargets targets = packed ? FieldTargets::FirstOnly : FieldTargets::Both;
      if (packed) {
        record_fft_pack_rgb(set, device, encoder, source.view, first.a.view);
      } else {
        record_fft_pack_real(set, device, encoder, source.view, first.a.view, first.b.view);
      }
      RenderTargetPair* spectrum =
          record_fft_2d(set, device, encoder, stages, first, second, targets);
      if (packed) {
        // The colour unpacking centres the transform itself.
        record_fft_unpack_rgb(set, device, encoder, spectrum->a.view, out.view);
      } else {
        RenderTargetPair* centred = spectrum == &first ? &second : &first;
        record_field_remap(set, device, encoder, *spectrum, *centred, 1.0f, targets);
        record_fft_unpack_real(set, device, encoder, centred->a.view, centred->b.view, out.view);
      }
      submit(encoder);
      return read(out);
    };
    const std::vector<float> packed = magnitudes(true);
    const std::vector<float> full = magnitudes(false);
    const double dc = std::sqrt(double(texels));  // the alpha's transform at the centre
    for (int channel = 0; channel < 4; ++channel) {
      std::vector<Complex> x(texels);
      for (std::size_t i = 0; i < texels; ++i) x[i] = image[i * 4 + channel];
      const std::vector<Complex> ref = dft_2d(x, size.nx, size.ny, -1);
      for (std::uint32_t y = 0; y < size.ny; ++y) {
        for (std::uint32_t xi = 0; xi < size.nx; ++xi) {
          // Centred: the zero frequency at (nx / 2, ny / 2).
          const std::size_t from =
              std::size_t((y + size.ny / 2) % size.ny) * size.nx + (xi + size.nx / 2) % size.nx;
          const std::size_t at = (std::size_t(y) * size.nx + xi) * 4 + channel;
          const double want = std::abs(ref[from]);
          // Half-float output, and the float rounding of the transform against its largest value.
          const double tolerance = 1e-3 * want + 1e-5 * dc;
          ASSERT_NEAR(packed[at], want, tolerance)
              << "channel " << channel << " at " << xi << "," << y;
          ASSERT_NEAR(packed[at], full[at], 2.0 * tolerance)
              << "channel " << channel << " at " << xi << "," << y;
        }
      }
    }
  }
}

// The starburst's pattern read by the composite: output pixel (x, y) of a w x h frame and
// target, in the pattern's texel coordinates (texel i covers [i, i + 1)).
struct PatternPlace {
  double u, v;    // footprint centre
  double du, dv;  // footprint size
};
PatternPlace pattern_place(const StarburstCompositeParams& c, std::uint32_t n, std::uint32_t x,
                           std::uint32_t y) {
  const double ux = (x + 0.5) / c.target_width, uy = (y + 0.5) / c.target_height;
  const double px = 0.5 + (ux - c.center_x) * c.target_width / (c.extent_x * c.frame_height);
  const double py = 0.5 + (uy - c.center_y) * c.target_height / (c.extent_y * c.frame_height);
  return {px * n, py * n, n / (c.extent_x * c.frame_height), n / (c.extent_y * c.frame_height)};
}

// The mean of an n x n pattern's green channel over a texel-space rectangle.
double area_mean(const std::vector<float>& pattern, std::uint32_t n, const PatternPlace& q) {
  auto weights = [n](double lo, double hi) {
    std::vector<double> w(n, 0.0);
    for (std::uint32_t i = 0; i < n; ++i)
      w[i] = std::max(0.0, std::min(hi, i + 1.0) - std::max(lo, double(i)));
    return w;
  };
  const std::vector<double> wx = weights(q.u - q.du / 2, q.u + q.du / 2),
                            wy = weights(q.v - q.dv / 2, q.v + q.dv / 2);
  double sum = 0.0, weight = 0.0;
  for (std::uint32_t y = 0; y < n; ++y) {
    if (wy[y] == 0.0) continue;
    for (std::uint32_t x = 0; x < n; ++x) {
      sum += wx[x] * wy[y] * pattern[(std::size_t(y) * n + x) * 4 + 1];
      weight += wx[x] * wy[y];
    }
  }
  return sum / weight;
}

// One bilinear tap of the green channel at a texel-space point, edges clamped.
double bilinear(const std::vector<float>& pattern, std::uint32_t n, double u, double v) {
  const double fx = u - 0.5, fy = v - 0.5;
  const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
  const double tx = fx - x0, ty = fy - y0;
  auto at = [&](int x, int y) {
    x = std::clamp(x, 0, int(n) - 1);
    y = std::clamp(y, 0, int(n) - 1);
    return double(pattern[(std::size_t(y) * n + x) * 4 + 1]);
  };
  return (1 - ty) * ((1 - tx) * at(x0, y0) + tx * at(x0 + 1, y0)) +
         ty * ((1 - tx) * at(x0, y0 + 1) + tx * at(x0 + 1, y0 + 1));
}

class StarburstCompositeTest : public ImagePassTest {
 protected:
  // Starburst targets of an n x n transform on a w x h frame, the blurred pattern replaced by
  // `pattern` (grey, alpha 1) and its levels built from it. Returns the pattern as stored.
  std::vector<float> start(std::uint32_t w, std::uint32_t h, std::uint32_t n,
                           const std::function<float(std::uint32_t, std::uint32_t)>& pattern) {
    EXPECT_TRUE(resize_frame_targets(r, device, w, h));
    gpu::CommandEncoder encoder = device.create_command_encoder();
    EXPECT_TRUE(record_starburst_and_glow(r, device, encoder, starburst_only(n)));
    submit(encoder);
    commit_starburst_cache(r, encoder);
    std::vector<float> texels(std::size_t(n) * n * 4, 1.0f);
    for (std::uint32_t y = 0; y < n; ++y) {
      for (std::uint32_t x = 0; x < n; ++x) {
        for (int c = 0; c < 3; ++c) texels[(std::size_t(y) * n + x) * 4 + c] = pattern(x, y);
      }
    }
    write(r.starburst_targets[2], texels);
    gpu::CommandEncoder levels = device.create_command_encoder();
    record_starburst_pattern_levels(r, device, levels);
    submit(levels);
    return read(r.starburst_targets[2]);
  }

  // The output target after the composite alone, onto black.
  std::vector<float> composite(const StarburstCompositeParams& params) {
    gpu::CommandEncoder encoder = device.create_command_encoder();
    encoder
        .begin_render_pass(
            {"clear", {{r.output_target.view, gpu::LoadOp::Clear, gpu::StoreOp::Store, {}}}})
        .end();
    record_starburst_composite(r, device, encoder, params);
    submit(encoder);
    return read(r.output_target);
  }
};

// A pattern far finer than the pixels: a smooth part under a one-texel checker and stripes of
// four texels, both of which average out over a pixel. Read through the levels, each pixel
// gives the pattern's mean over its footprint; one tap of the full pattern lands on single
// texels of the checker and stripes instead.
TEST_F(StarburstCompositeTest, MinifiedPatternGivesTheAreaMean) {
  const std::uint32_t n = 256;
  auto fine = [n](std::uint32_t x, std::uint32_t y) {
    const double smooth = 0.5 + 0.1 * std::sin(2.0 * M_PI * x / n) * std::cos(2.0 * M_PI * y / n);
    const double checker = (x + y) % 2 == 0 ? 0.2 : -0.2;
    const double stripes = (y / 2) % 2 == 0 ? 0.15 : -0.15;
    return float(smooth + checker + stripes);
  };
  struct Case {
    std::uint32_t w, h;
    float scale, aspect, light_x, light_y;
  };
  // 8 texels a pixel (level 3); 10.7 (between levels 3 and 4); 16 across and 4 down. The lights
  // put the single taps on texel centres, where they see the checker and stripes in full.
  for (const Case c : {Case{48, 32, 1.0f, 1.0f, 24.4375f / 48, 15.5625f / 32},
                       Case{36, 24, 1.0f, 1.0f, 0.52f, 0.51f},
                       Case{48, 32, 1.0f, 0.5f, 24.46875f / 48, 15.625f / 32}}) {
    SCOPED_TRACE(fmt::format("{}x{} aspect {}", c.w, c.h, c.aspect));
    const std::vector<float> pattern = start(c.w, c.h, n, fine);
    StarburstSettings s = starburst_only(n).starburst;
    s.placement.scale = c.scale;
    s.placement.aspect = c.aspect;
    const StarburstCompositeParams params = starburst_composite_params(
        s, c.w, c.h, c.w, c.h, n, {1.0f, 1.0f, 1.0f}, c.light_x, c.light_y);
    EXPECT_GT(params.level, 2.9f);
    StarburstCompositeParams one_tap = params;
    one_tap.level = 0.0f;
    const std::vector<float> filtered = composite(params);
    const std::vector<float> tapped = composite(one_tap);
    double worst_filtered = 0.0, worst_tapped = 0.0;
    int compared = 0;
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        const PatternPlace q = pattern_place(params, n, x, y);
        // Footprints wholly inside the pattern, with room for the coarser level's taps.
        const double margin = 2.0 * std::max(q.du, q.dv);
        if (q.u < margin || q.v < margin || q.u > n - margin || q.v > n - margin) continue;
        const double mean = area_mean(pattern, n, q);
        const std::size_t at = (std::size_t(y) * c.w + x) * 4 + 1;
        worst_filtered = std::max(worst_filtered, std::abs(filtered[at] - mean));
        worst_tapped = std::max(worst_tapped, std::abs(tapped[at] - mean));
        ++compared;
      }
    }
    EXPECT_GT(compared, 40);
    // A footprint of 10.7 texels does not hold whole periods of the stripes: their remainder in
    // the mean, which the levels average away, is up to 0.15 * 2 / 10.7.
    EXPECT_LT(worst_filtered, c.w == 36 ? 0.03 : 0.01);
    EXPECT_GT(worst_tapped, 0.15);
  }
}

// Where the pattern spans at least as many pixels as it has texels the composite reads only the
// full pattern, one bilinear tap a pixel, as before there were levels: levels filled with
// nonsense change nothing.
TEST_F(StarburstCompositeTest, UnminifiedPatternIsOneTapOfTheFullPattern) {
  const std::uint32_t n = 16;
  auto fine = [](std::uint32_t x, std::uint32_t y) { return (x + 2 * y) % 3 == 0 ? 1.0f : 0.25f; };
  const std::vector<float> pattern = start(48, 32, n, fine);
  for (const RenderTarget& level : r.starburst_pattern_levels) {
    write(level, std::vector<float>(std::size_t(level.width) * level.height * 4, 30000.0f));
  }
  StarburstGlowInputs in = starburst_only(n);
  in.light_x = 0.43f;
  in.light_y = 0.42f;
  const StarburstCompositeParams params = starburst_composite_params(
      in.starburst, 48, 32, 48, 32, n, in.light_color, in.light_x, in.light_y);
  EXPECT_EQ(params.level, 0.0f);  // 16 texels over 32 pixels
  // Through the frame's own road, with the pattern cached.
  gpu::CommandEncoder encoder = device.create_command_encoder();
  encoder
      .begin_render_pass(
          {"clear", {{r.output_target.view, gpu::LoadOp::Clear, gpu::StoreOp::Store, {}}}})
      .end();
  device.set_tracing(true);
  ASSERT_TRUE(record_starburst_and_glow(r, device, encoder, in));
  EXPECT_EQ(pass_labels(), std::vector<std::string>{"zelvik_starburst_composite"});
  device.set_tracing(false);
  submit(encoder);
  const std::vector<float> out = read(r.output_target);
  int inside = 0;
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 48; ++x) {
      const PatternPlace q = pattern_place(params, n, x, y);
      const std::size_t at = (std::size_t(y) * 48 + x) * 4 + 1;
      if (q.u < 0.0 || q.v < 0.0 || q.u > n || q.v > n) {
        EXPECT_EQ(out[at], 0.0f) << x << "," << y;
        continue;
      }
      ++inside;
      ASSERT_NEAR(out[at], bilinear(pattern, n, q.u, q.v), 2e-3) << x << "," << y;
    }
  }
  EXPECT_GT(inside, 200);
}

TEST_F(ImagePassTest, GlowAddsAroundTheLight) {
  ASSERT_TRUE(resize_frame_targets(r, device, 32, 32));
  StarburstGlowInputs in;
  in.light_color = {1.0f, 0.5f, 0.0f};
  in.light_x = 0.75f;
  in.light_y = 0.25f;  // from the top: column 24, row 8
  in.glow.placement.scale = 0.25f;
  gpu::CommandEncoder encoder = device.create_command_encoder();
  record_post_process_pass(r, encoder);  // the empty scene: a black output
  ASSERT_TRUE(record_starburst_and_glow(r, device, encoder, in));
  submit(encoder);
  const std::vector<float> out = read(r.output_target);
  auto red = [&](int x, int y) { return out[(std::size_t(y) * 32 + x) * 4]; };
  EXPECT_GT(red(24, 8), red(20, 8));
  EXPECT_GT(red(24, 8), 0.0f);
  EXPECT_EQ(red(8, 24), 0.0f);   // outside the disc
  EXPECT_EQ(red(24, 24), 0.0f);  // and so is its mirror image
  EXPECT_NEAR(out[(8 * 32 + 24) * 4 + 1], red(24, 8) * 0.5f, 1e-3f);
}

TEST_F(ImagePassTest, LightBlurSpreadsAlongItsDirectionAndKeepsEnergy) {
  ASSERT_TRUE(resize_frame_targets(r, device, 16, 16));
  struct Case {
    std::array<float, 2> direction;
    bool along_x;
  };
  for (const Case c : {Case{{1.0f, 0.0f}, true}, Case{{0.0f, 1.0f}, false}}) {
    std::vector<float> image(16 * 16 * 4, 0.0f);
    image[(8 * 16 + 8) * 4] = 1.0f;
    write(r.output_target, image);
    StarburstGlowInputs in;
    in.glow.enabled = false;
    in.light_blur = LightBlur{c.direction, 8.0f, 1.5f, 0.0f};
    gpu::CommandEncoder encoder = device.create_command_encoder();
    ASSERT_TRUE(record_starburst_and_glow(r, device, encoder, in));
    submit(encoder);
    const std::vector<float> out = read(r.output_target);
    double total = 0.0;
    for (std::size_t i = 0; i < 256; ++i) total += out[i * 4];
    EXPECT_NEAR(total, 1.0, 0.01);
    const float along = c.along_x ? out[(8 * 16 + 10) * 4] : out[(10 * 16 + 8) * 4];
    const float across = c.along_x ? out[(10 * 16 + 8) * 4] : out[(8 * 16 + 10) * 4];
    EXPECT_GT(along, 0.05f);
    EXPECT_EQ(across, 0.0f);
    // The profile along the direction is the normalised Gaussian of sigma 1.5 over its 6 taps.
    double norm = 0.0;
    for (int k = -6; k <= 6; ++k) norm += std::exp(-k * k / (2.0 * 1.5 * 1.5));
    for (int k = -7; k <= 7; ++k) {
      const int x = c.along_x ? 8 + k : 8, y = c.along_x ? 8 : 8 + k;
      const double expected = std::abs(k) <= 6 ? std::exp(-k * k / (2.0 * 1.5 * 1.5)) / norm : 0.0;
      EXPECT_NEAR(out[(y * 16 + x) * 4], expected, 5e-4) << k;
    }
  }
}

// A pass's pipeline is made by the first frame that records it and kept for the frames after;
// the passes a frame leaves out are never compiled.
TEST_F(ImagePassTest, PassPipelinesAreMadeOnceByTheFirstFrameThatRecordsThem) {
  ASSERT_TRUE(resize_frame_targets(r, device, 16, 16));
  EXPECT_FALSE(r.image_passes.light_blur.made);
  device.set_tracing(true);
  StarburstGlowInputs in;
  in.glow.enabled = false;
  in.light_blur = LightBlur{{1.0f, 0.0f}, 8.0f, 1.5f, 0.0f};
  std::vector<float> first;
  for (int frame = 0; frame < 2; ++frame) {
    std::vector<float> image(16 * 16 * 4, 0.0f);
    image[(8 * 16 + 8) * 4] = 1.0f;
    write(r.output_target, image);
    gpu::CommandEncoder encoder = device.create_command_encoder();
    ASSERT_TRUE(record_starburst_and_glow(r, device, encoder, in));
    submit(encoder);
    const std::vector<float> out = read(r.output_target);
    EXPECT_GT(out[(8 * 16 + 10) * 4], 0.05f) << frame;
    if (frame == 0)
      first = out;
    else
      EXPECT_EQ(out, first);
  }
  std::vector<std::string> made;
  for (const gpu::TraceEvent& e : device.take_trace()) {
    if (e.kind == TraceKind::CreateRenderPipeline) made.push_back(e.label);
  }
  EXPECT_EQ(made, std::vector<std::string>{"zelvik:light_blur"});
  EXPECT_TRUE(r.image_passes.light_blur.made);
  EXPECT_FALSE(r.image_passes.glow.made);
  EXPECT_FALSE(r.image_passes.spectral_chirp_mul.made);
}

TEST_F(ImagePassTest, DarkPixelFilterFillsHoles) {
  RenderTarget scene = create_render_target(device, 4, 4, r.scene_format).value();
  struct Case {
    bool enabled;
    float strength;
    float hole;
    bool recorded;
  };
  for (const Case c :
       {Case{true, 1.0f, 1.0f, true}, Case{true, 0.5f, 0.5f, true}, Case{false, 1.0f, 0.0f, false},
        Case{true, -1.0f, 0.0f, false}, Case{true, NAN, 0.0f, false}}) {
    std::vector<float> image(64, 1.0f);
    for (int i = 0; i < 4; ++i) image[(1 * 4 + 1) * 4 + i] = 0.0f;
    write(scene, image);
    device.set_tracing(true);
    gpu::CommandEncoder encoder = device.create_command_encoder();
    ASSERT_TRUE(record_dark_pixel_filter_pass(r.image_passes, r.dark_pixel_target, device, encoder,
                                              scene, c.enabled, c.strength));
    EXPECT_EQ(contains(pass_labels(), "zelvik_dark_pixel_filter"), c.recorded);
    device.set_tracing(false);
    submit(encoder);
    const std::vector<float> out = read(scene);
    EXPECT_NEAR(out[(1 * 4 + 1) * 4], c.hole, 1e-3) << c.strength;
    EXPECT_EQ(out[0], 1.0f);
  }
  EXPECT_EQ(r.dark_pixel_target.width, 4u);
}

// The full-target passes load their targets rather than clear them: whatever a target held
// before must not show through anywhere.
TEST_F(ImagePassTest, FullTargetPassesReplaceWhatTheirTargetsHeld) {
  ASSERT_TRUE(resize_frame_targets(r, device, 8, 6));
  const RenderTarget& scene = r.scene_target;
  std::vector<float> image(std::size_t(scene.width) * scene.height * 4);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = float(i % 7) * 0.125f;
  ImageSettings settings;
  settings.dark_pixel_filter_enabled = true;
  settings.dark_pixel_filter_strength = 0.5f;
  settings.diffraction_filter = false;
  write_post_process_image_settings(r, queue, settings, WorkingColorSpace::AcesCg);
  auto render = [&](float held) {
    const RenderTarget& dark = r.dark_pixel_target;
    const RenderTarget& out = r.output_target;
    write(dark, std::vector<float>(std::size_t(dark.width) * dark.height * 4, held));
    write(out, std::vector<float>(std::size_t(out.width) * out.height * 4, held));
    write(scene, image);
    gpu::CommandEncoder encoder = device.create_command_encoder();
    EXPECT_TRUE(record_scene_filters(r, device, encoder, settings));
    record_post_process_pass(r, encoder);
    submit(encoder);
    return read(out);
  };
  // Any texel left unwritten would differ between the two.
  const std::vector<float> fresh = render(0.0f);
  const std::vector<float> over_old = render(-7.0f);
  ASSERT_EQ(fresh.size(), std::size_t{8} * 6 * 4);
  EXPECT_EQ(over_old, fresh);
}

TEST_F(ImagePassTest, SpectralFilterAtZeroStrengthKeepsTheImage) {
  RenderTarget scene = create_render_target(device, 12, 6, r.scene_format).value();
  std::vector<float> image(12 * 6 * 4, 0.0f);
  for (std::size_t i = 0; i < 12 * 6; ++i) {
    image[i * 4] = (i % 5) * 0.25f;
    image[i * 4 + 1] = (i % 3) * 0.5f;
    image[i * 4 + 3] = 1.0f;
  }
  image[(2 * 12 + 3) * 4] = 4.0f;
  write(scene, image);
  device.set_tracing(true);
  gpu::CommandEncoder encoder = device.create_command_encoder();
  ASSERT_TRUE(record_spectral_filter(
      r.image_passes,
      {r.spectral_pairs[0], r.spectral_pairs[1], r.spectral_pairs[2], r.spectral_target}, device,
      encoder, scene, true, 0.0f));
  const std::vector<std::string> labels = pass_labels();
  device.set_tracing(false);
  submit(encoder);
  EXPECT_EQ(labels.front(), "zelvik_spectral_real_adjust");
  EXPECT_EQ(labels.back(), "zelvik_spectral_real_adjust");
  EXPECT_TRUE(contains(labels, "zelvik_spectral_chirp_generate"));
  EXPECT_EQ(r.spectral_pairs[0].a.width, 16u);
  EXPECT_EQ(r.spectral_pairs[2].a.height, 8u);
  const std::vector<float> out = read(scene);
  for (std::size_t i = 0; i < 12 * 6; ++i) {
    EXPECT_NEAR(out[i * 4], image[i * 4], 0.05f + 0.02f * image[i * 4]) << i;
    EXPECT_NEAR(out[i * 4 + 1], image[i * 4 + 1], 0.05f) << i;
  }

  gpu::CommandEncoder off = device.create_command_encoder();
  device.set_tracing(true);
  ASSERT_TRUE(record_spectral_filter(
      r.image_passes,
      {r.spectral_pairs[0], r.spectral_pairs[1], r.spectral_pairs[2], r.spectral_target}, device,
      off, scene, false, 0.0f));
  EXPECT_TRUE(pass_labels().empty());
  device.set_tracing(false);
}

TEST_F(ImagePassTest, SceneFiltersRunDarkPixelThenSpectral) {
  ASSERT_TRUE(resize_frame_targets(r, device, 10, 6));
  ImageSettings image;
  image.diffraction_filter = true;
  image.diffraction_filter_strength = 100.0f;
  device.set_tracing(true);
  gpu::CommandEncoder encoder = device.create_command_encoder();
  ASSERT_TRUE(record_scene_filters(r, device, encoder, image));
  const std::vector<std::string> labels = pass_labels();
  device.set_tracing(false);
  submit(encoder);
  ASSERT_GE(labels.size(), 3u);
  EXPECT_EQ(labels[0], "zelvik_dark_pixel_filter");
  EXPECT_EQ(labels[1], "zelvik_spectral_real_adjust");
  EXPECT_EQ(labels[2], "zelvik_fft_pack_real");
  // Strength 100 starts with a forward FFT: 4 + 3 stages on 16 x 8, in three compute passes
  // (an odd count like the stages' keeps the result in the other field), two targets each.
  EXPECT_EQ(labels[3], "zelvik_fft_radix");
  EXPECT_EQ(labels[3 + 5], "zelvik_fft_radix");
  EXPECT_EQ(labels[3 + 6], "zelvik_fft_remap");
}

}  // namespace
}  // namespace zelvik::core
