// The image passes on the software driver: FFT against a direct DFT, the starburst cache and
// pattern, glow, light blur, dark-pixel and spectral filters on small images.
#include <cmath>
#include <algorithm>
#include <complex>
#include <cstring>
#include <future>
#include <random>
#include <string>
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
    auto buffer = device.create_buffer({"test_readback", std::uint64_t(row) * t.height,
                                        gpu::BufferUsage::MapRead | gpu::BufferUsage::CopyDst, false});
    EXPECT_TRUE(buffer);
    gpu::CommandEncoder encoder = device.create_command_encoder();
    encoder.copy_texture_to_buffer({t.texture}, {*buffer, {0, row, t.height}}, {t.width, t.height, 1});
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
    return std::uint16_t(((e - 1 + 15) << 10) | std::uint16_t(std::lround((m * 2.0f - 1.0f) * 1024.0f)));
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
                                        const std::vector<FftStage>&, RenderTargetPair&, RenderTargetPair&);

TEST_F(ImagePassTest, FftMatchesDirectDftAndInvertsItself) {
  struct Size { std::uint32_t nx, ny; };
  struct Way { const char* name; Transform transform; };
  for (const Way way : {Way{"grouped", record_fft_2d}, Way{"by stage", record_fft_2d_by_stage}})
  for (const Size size : {Size{16, 16}, Size{64, 64}, Size{256, 256}, Size{128, 2}, Size{16, 8},
                          Size{1, 4}, Size{2, 1}}) {
    SCOPED_TRACE(std::string(way.name) + " " + std::to_string(size.nx) + "x" + std::to_string(size.ny));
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
    RenderTargetPair* result = way.transform(fft, device, encoder, stages, first, second);
    const std::vector<std::string> labels = pass_labels();
    device.set_tracing(false);
    if (way.transform == record_fft_2d) {
      EXPECT_EQ(labels, std::vector<std::string>(2 * fft_radix_plan(stages, size.nx, size.ny).size(),
                                                 "zelvik_fft_radix"));
    } else {
      EXPECT_EQ(labels, std::vector<std::string>(2 * stages.size(), "zelvik_fft_fft"));
    }
    EXPECT_EQ(result == &first, stages.size() % 2 == 0);
    submit(encoder);
    const std::vector<float> got_a = read(result->a);
    const std::vector<float> got_b = read(result->b);

    // Each of the four channels is its own complex image.
    double worst = 0.0;
    for (int channel = 0; channel < 4; ++channel) {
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
        way.transform(fft, device, back, build_fft_stage_list(size.nx, size.ny, true), *result, other);
    submit(back);
    const std::vector<float> ra = read(restored->a), rb = read(restored->b);
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_NEAR(ra[i], a[i], 1e-4) << i;
      ASSERT_NEAR(rb[i], b[i], 1e-4) << i;
    }
  }
}

// A scratch buffer is bound as two halves split at a row: the grouped passes run while half a
// field fits one storage binding, and give the result of the pass a stage.
TEST_F(ImagePassTest, GroupedFftNeedsHalfAFieldPerStorageBinding) {
  const std::uint32_t n = 64;
  const std::uint64_t half_field = std::uint64_t(n) * n * 16 / 2;
  struct Case { std::uint64_t binding; const char* label; };
  for (const Case c : {Case{half_field, "zelvik_fft_radix"}, Case{half_field - 256, "zelvik_fft_fft"}}) {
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
    for (const Transform transform : {Transform{record_fft_2d}, Transform{record_fft_2d_by_stage}}) {
      RenderTargetPair first = create_render_target_pair(device, n, n);
      RenderTargetPair second = create_render_target_pair(device, n, n);
      write(first.a, a);
      write(first.b, b);
      gpu::CommandEncoder encoder = device.create_command_encoder();
      device.set_tracing(true);
      RenderTargetPair* result = transform(r.image_passes.starburst_fft, device, encoder, stages, first, second);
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
    for (std::size_t i = 0; i < results[0].size(); ++i) ASSERT_NEAR(results[0][i], results[1][i], 1e-4) << i;
  }
}

TEST_F(ImagePassTest, RemapModes) {
  RenderTargetPair field = create_render_target_pair(device, 4, 2);
  RenderTargetPair out = create_render_target_pair(device, 4, 2);
  std::vector<float> v(32);
  for (std::size_t i = 0; i < 8; ++i) v[i * 4] = float(i);  // texel (x, y) holds y * 4 + x
  write(field.a, v);
  struct Case { float mode; std::vector<float> expected; };
  const Case cases[] = {{0.0f, {0, 1, 2, 3, 4, 5, 6, 7}},
                        {1.0f, {6, 7, 4, 5, 2, 3, 0, 1}},
                        {2.0f, {0, 3, 2, 1, 4, 7, 6, 5}}};
  for (const Case& c : cases) {
    gpu::CommandEncoder encoder = device.create_command_encoder();
    record_fft_remap(r.image_passes.spectral_fft, device, encoder, field.a.view, out.a.view, c.mode);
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
  // 8 stages as two compute passes of four, each on both targets.
  EXPECT_EQ(std::count(first.begin(), first.end(), "zelvik_fft_radix"), 2 * 2);
  EXPECT_TRUE(contains(first, "zelvik_fft_unpack_real"));
  EXPECT_EQ(first[first.size() - 2], "zelvik_starburst_blur");
  EXPECT_EQ(first.back(), "zelvik_starburst_composite");
  EXPECT_EQ(r.starburst_targets[0].width, 16u);

  in.light_x = 0.2f;  // a moved light only moves the composite
  EXPECT_EQ(frame(in), std::vector<std::string>{"zelvik_starburst_composite"});
  in.starburst.brightness = 2.0f;
  EXPECT_EQ(frame(in), (std::vector<std::string>{"zelvik_starburst_blur", "zelvik_starburst_composite"}));
  in.starburst.imperfections.seed = 9;
  EXPECT_EQ(frame(in), first);

  // Disabled: nothing recorded, the cache survives.
  in.starburst.enabled = false;
  EXPECT_TRUE(frame(in).empty());
  in.starburst.enabled = true;
  EXPECT_EQ(frame(in), std::vector<std::string>{"zelvik_starburst_composite"});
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
  EXPECT_EQ(record_starburst_and_glow(r, device, encoder, in).error(),
            fmt::format("Starburst requires 32768x32768 FFT textures, but Zelvik is capped at {}x{}", cap, cap));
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
  struct Case { std::uint32_t blades; int spikes; };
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
  in.light_y = 0.75f;  // from the bottom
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
  EXPECT_NEAR(double(best / 64), 12.0, 1.0);
}

TEST_F(ImagePassTest, GlowAddsAroundTheLight) {
  ASSERT_TRUE(resize_frame_targets(r, device, 32, 32));
  StarburstGlowInputs in;
  in.light_color = {1.0f, 0.5f, 0.0f};
  in.light_x = 0.75f;
  in.light_y = 0.25f;
  in.glow.placement.scale = 0.25f;
  gpu::CommandEncoder encoder = device.create_command_encoder();
  record_post_process_pass(r, encoder);  // clears the output
  ASSERT_TRUE(record_starburst_and_glow(r, device, encoder, in));
  submit(encoder);
  const std::vector<float> out = read(r.output_target);
  auto red = [&](int x, int y) { return out[(std::size_t(y) * 32 + x) * 4]; };
  EXPECT_GT(red(24, 24), red(20, 24));
  EXPECT_GT(red(24, 24), 0.0f);
  EXPECT_EQ(red(8, 8), 0.0f);  // outside the disc
  EXPECT_NEAR(out[(24 * 32 + 24) * 4 + 1], red(24, 24) * 0.5f, 1e-3f);
}

TEST_F(ImagePassTest, LightBlurSpreadsAlongItsDirectionAndKeepsEnergy) {
  ASSERT_TRUE(resize_frame_targets(r, device, 16, 16));
  struct Case { std::array<float, 2> direction; bool along_x; };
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
  }
}

TEST_F(ImagePassTest, DarkPixelFilterFillsHoles) {
  RenderTarget scene = create_render_target(device, 4, 4, gpu::TextureFormat::Rgba16Float).value();
  struct Case { bool enabled; float strength; float hole; bool recorded; };
  for (const Case c : {Case{true, 1.0f, 1.0f, true}, Case{true, 0.5f, 0.5f, true},
                       Case{false, 1.0f, 0.0f, false}, Case{true, -1.0f, 0.0f, false},
                       Case{true, NAN, 0.0f, false}}) {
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

TEST_F(ImagePassTest, SpectralFilterAtZeroStrengthKeepsTheImage) {
  RenderTarget scene = create_render_target(device, 12, 6, gpu::TextureFormat::Rgba16Float).value();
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
  ASSERT_TRUE(record_spectral_filter(r.image_passes, {r.spectral_pairs[0], r.spectral_pairs[1],
                                                      r.spectral_pairs[2], r.spectral_target},
                                     device, encoder, scene, true, 0.0f));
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
  ASSERT_TRUE(record_spectral_filter(r.image_passes, {r.spectral_pairs[0], r.spectral_pairs[1],
                                                      r.spectral_pairs[2], r.spectral_target},
                                     device, off, scene, false, 0.0f));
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
