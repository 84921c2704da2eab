/*
 * Exercises texture writes, copies and sampling by sending known bytes to the GPU and reading them
 * back. Textures supplies the source texture and a byte pattern; its tests cover tight and padded
 * layouts, writes that overlap with reads or other writes, and rejected regions. Sampling builds
 * on it with run, which draws a source texture into a float target and returns the texels, so
 * address and filter modes can be compared as numbers. Operations that fail while being recorded
 * are expected to make the encoder's finish fail as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "platform/gpu/tests/gpu_fixture.hpp"

namespace zelvik::gpu::test {
namespace {

class Textures : public GpuTest {
 protected:
  Texture input(uint32_t w, uint32_t h, TextureFormat format,
                const std::string& label = "zelvik_input_texture") {
    auto t = device.create_texture(
        {label,
         {w, h, 1},
         1,
         1,
         TextureDimension::D2,
         format,
         TextureUsage::TextureBinding | TextureUsage::CopyDst | TextureUsage::CopySrc});
    // ASSERT macros need a void function, so a failed creation is only recorded here and the
    // caller gets a default Texture.
    EXPECT_TRUE(t) << (t ? "" : t.error().message);
    return t ? *t : Texture();
  }

  // Gives bytes 11, 48, 85, 122, 31 and so on. Because 37 is odd, the sequence repeats only after
  // 128 bytes, so data shifted by a few bytes or texels does not compare equal.
  static std::vector<std::byte> pattern(size_t n) {
    std::vector<std::byte> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::byte((i * 37 + 11) & 0x7F);  // finite halves only
    return v;
  }
};

TEST_F(Textures, TightRowWritesReadBackExactly) {
  struct Case {
    uint32_t w, h;
    TextureFormat format;
  };
  for (Case c :
       {Case{1, 1, TextureFormat::Rgba16Float}, Case{3, 2, TextureFormat::Rgba16Float},
        Case{33, 5, TextureFormat::Rgba16Float}, Case{5, 3, TextureFormat::Rgba32Float},
        Case{7, 2, TextureFormat::Rgba8Unorm},
        // Large enough to be staged without the device's lock.
        Case{512, 300, TextureFormat::Rgba16Float}, Case{300, 900, TextureFormat::Rgba8Unorm}}) {
    Texture t = input(c.w, c.h, c.format);
    // Rows are exactly as long as their texels, e.g. 3 * 8 = 24 bytes for the 3x2 half-float case.
    // Queue writes must accept this, although encoder copies between textures and buffers need a
    // pitch that is a multiple of 256.
    const uint32_t row = c.w * block_copy_size(c.format);
    auto data = pattern(size_t(row) * c.h);
    queue.write_texture({t}, data, {0, row, c.h}, t.size());
    EXPECT_EQ(read_texture(t), data) << c.w << "x" << c.h << " " << format_name(c.format);
  }
}

TEST_F(Textures, WriteHonoursSourcePitchOffsetAndOrigin) {
  Texture t = input(4, 4, TextureFormat::Rgba16Float);
  // A 2x2 block from a source with 24-byte rows, starting 8 bytes in, placed at (1, 2).
  auto source = pattern(8 + 24 * 2);
  // Each 24-byte source row holds 16 bytes of texels and 8 bytes of padding, which must not reach
  // the texture.
  queue.write_texture({t, 0, {1, 2, 0}}, source, {8, 24, 2}, {2, 2, 1});
  auto got = read_texture(t);
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 4; ++x) {
      // Texels outside the block must still read as zero, since nothing else was written to this
      // texture.
      std::vector<std::byte> want(8, std::byte{0});
      if (x >= 1 && x < 3 && y >= 2) {
        // Maps a texel back to its source bytes: (2, 3) is column 1 of row 1 in the block, so it
        // starts at 8 + 24 + 8 = 40.
        size_t at = 8 + (y - 2) * 24 + (x - 1) * 8;
        want.assign(source.begin() + at, source.begin() + at + 8);
      }
      EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + (y * 4 + x) * 8))
          << x << "," << y;
    }
  }
}

TEST_F(Textures, LargeWriteHonoursSourcePitchOffsetAndOrigin) {
  // The pitch is 520 * 8 + 24 = 4184 bytes. As that is not a multiple of the pattern's 128-byte
  // period, neighbouring rows differ and a write that used the wrong row would show.
  constexpr uint32_t kW = 600, kH = 300, kBlockW = 520, kBlockH = 260, kPitch = kBlockW * 8 + 24;
  Texture t = input(kW, kH, TextureFormat::Rgba16Float);
  auto source = pattern(16 + size_t(kPitch) * kBlockH);
  queue.write_texture({t, 0, {40, 20, 0}}, source, {16, kPitch, kBlockH}, {kBlockW, kBlockH, 1});
  auto got = read_texture(t);
  size_t wrong = 0;
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      std::vector<std::byte> want(8, std::byte{0});
      if (x >= 40 && x < 40 + kBlockW && y >= 20 && y < 20 + kBlockH) {
        // Texel (41, 21), for instance, comes from 16 + 4184 + 8 = 4208. The casts to size_t keep
        // the products out of 32-bit arithmetic.
        size_t at = 16 + size_t(y - 20) * kPitch + size_t(x - 40) * 8;
        want.assign(source.begin() + at, source.begin() + at + 8);
      }
      // The counter moves only on a mismatch, and reporting stops after five, so a broken write
      // does not flood the log with up to 180,000 failures.
      if (!std::equal(want.begin(), want.end(), got.begin() + (size_t(y) * kW + x) * 8) &&
          wrong++ < 5)
        ADD_FAILURE() << "texel " << x << "," << y;
    }
  }
}

// What another user of the device (a window reading back its frames) sees while a large image
// is being written: the texture's previous image, whole, until the write has returned, and
// writes of its own meanwhile that keep their data.
TEST_F(Textures, ASubmissionMadeDuringALargeWriteCarriesNoneOfIt) {
  constexpr uint32_t kSide = 512;  // 2 MiB of half floats
  Texture shown = input(kSide, kSide, TextureFormat::Rgba16Float, "shown_texture");
  Texture other = input(kSide, kSide, TextureFormat::Rgba16Float, "other_texture");
  const size_t bytes = size_t(kSide) * kSide * 8;
  // Each image repeats a single byte value, so even one texel from a different image makes the
  // comparison fail.
  const auto image = [&](uint8_t value) { return std::vector<std::byte>(bytes, std::byte{value}); };
  const auto before = image(0x21), after = image(0x32), theirs = image(0x43);
  queue.write_texture({shown}, before, {}, shown.size());
  bool paused = false;
  // The hook goes in after the first write to shown, so that it is the replacement write below
  // that gets interrupted. The callback uses locals by reference and has to run before the test
  // returns.
  device.pause_next_unlocked_write([&] {
    paused = true;
    EXPECT_TRUE(read_texture(shown) == before) << "a frame showed part of the image being written";
    // This write is as large as the interrupted one, so the two are in flight together and would
    // overwrite each other if they used the same staging memory.
    queue.write_texture({other}, theirs, {}, other.size());
    EXPECT_TRUE(read_texture(other) == theirs);
  });
  queue.write_texture({shown}, after, {}, shown.size());
  // The checks inside the callback count only if it ran; without this flag the test would pass
  // when the hook is never reached.
  EXPECT_TRUE(paused) << "the large write held the device's lock throughout";
  EXPECT_TRUE(read_texture(shown) == after);
  // Read again after the outer write has completed, because that write could still have damaged
  // the other texture once it resumed.
  EXPECT_TRUE(read_texture(other) == theirs) << "the two writes shared staging memory";
}

// An engine's images written into two textures in turn from one thread while another reads
// both back as a window's frames would: every read is one whole image, never older than one
// read before it.
TEST_F(Textures, ImagesWrittenInTurnWhileAnotherThreadReadsShowWhole) {
  constexpr uint32_t kSide = 512;
  constexpr int kImages = 24;
  Texture slots[2] = {input(kSide, kSide, TextureFormat::Rgba16Float, "slot_0"),
                      input(kSide, kSide, TextureFormat::Rgba16Float, "slot_1")};
  const size_t bytes = size_t(kSide) * kSide * 8;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int k = 1; k <= kImages; ++k) {
      // The fill byte identifies the image: 1 becomes 0x11 and 24 becomes 0x28, so zero is left to
      // mean a slot not written yet. Odd images go to slot 1 and even ones to slot 0.
      const std::vector<std::byte> image(bytes, std::byte(0x10 + k));
      queue.write_texture({slots[k % 2]}, image, {}, slots[k % 2].size());
      queue.submit(std::span<const CommandBuffer>{});
    }
    done = true;
  });
  int newest[2] = {0, 0};
  int reads = 0, mixed = 0;
  for (bool last = false; !last;) {
    // The flag has to be loaded before the reads. Once it is seen as true, all writes have
    // returned, so this round must find the final images; loading it after the reads could end the
    // loop on stale ones.
    last = done.load();  // one more round after the writer has finished
    for (int s = 0; s < 2; ++s) {
      const auto got = read_texture(slots[s]);
      ASSERT_EQ(got.size(), bytes);
      ++reads;
      const auto value = int(uint8_t(got[0]));
      // The first byte stands for the whole image, and any byte that differs means parts of two
      // images were read together. Such a read has no image number, so the order checks are
      // skipped for it.
      if (std::any_of(got.begin(), got.end(), [&](std::byte b) { return int(b) != value; })) {
        ++mixed;
        continue;
      }
      const int k = value == 0 ? 0 : value - 0x10;
      // Besides being in range, the image must have the slot's parity; image 5 in slot 0 would
      // mean a write landed in the wrong texture.
      EXPECT_TRUE(k == 0 || (k >= 1 && k <= kImages && k % 2 == s)) << "slot " << s << ": " << k;
      EXPECT_GE(k, newest[s]) << "slot " << s << " went back to an older image";
      newest[s] = std::max(newest[s], k);
    }
  }
  writer.join();
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  EXPECT_EQ(newest[0], kImages);
  // With 24 images the last odd one, 23, is the final content of slot 1.
  EXPECT_EQ(newest[1], kImages - 1);
}

TEST_F(Textures, WriteChecksItsRegion) {
  Texture t = input(4, 4, TextureFormat::Rgba16Float, "checked_texture");
  auto data = pattern(4 * 4 * 8);
  struct Case {
    const char* what;
    Origin3D origin;
    TextureDataLayout layout;
    Extent3D size;
    size_t bytes;
  };
  // Each case breaks one rule for a 4x4 texture with 32-byte rows: x runs to 2 + 4 = 6, the pitch
  // is 16 instead of at least 32, or 127 of the 128 bytes are given.
  const Case cases[] = {
      {"outside the texture", {2, 0, 0}, {0, 32, 4}, {4, 4, 1}, data.size()},
      {"rows shorter than a texel row", {0, 0, 0}, {0, 16, 4}, {4, 4, 1}, data.size()},
      {"too little data", {0, 0, 0}, {0, 32, 4}, {4, 4, 1}, data.size() - 1},
  };
  for (const Case& c : cases) {
    auto error = capture([&] {
      queue.write_texture({t, 0, c.origin}, std::span(data).first(c.bytes), c.layout, c.size);
    });
    ASSERT_TRUE(error) << c.what;
    EXPECT_NE(error->message.find("\"checked_texture\""), std::string::npos) << error->message;
  }
  // A refused write must leave no trace, so the texture still reads as zeros after all the cases.
  EXPECT_EQ(read_texture(t), std::vector<std::byte>(data.size(), std::byte{0}));
}

TEST_F(Textures, TextureToTextureCopy) {
  Texture a = input(3, 3, TextureFormat::Rgba16Float, "zelvik_dark_pixel_target");
  Texture b = input(3, 3, TextureFormat::Rgba16Float, "zelvik_scene_target");
  Texture other = input(3, 3, TextureFormat::Rgba32Float);
  auto data = pattern(3 * 3 * 8);
  queue.write_texture({a}, data, {0, 24, 3}, a.size());
  CommandEncoder enc = device.create_command_encoder();
  enc.copy_texture_to_texture({a}, {b}, a.size());
  submit(enc);
  EXPECT_EQ(read_texture(b), data);

  // The formats differ in texel size, 8 bytes against 16, so the copy is refused. The error must
  // also stick to the encoder: finish fails later even though the caller has already caught the
  // first error.
  CommandEncoder bad = device.create_command_encoder();
  EXPECT_TRUE(capture([&] { bad.copy_texture_to_texture({a}, {other}, a.size()); }));
  EXPECT_FALSE(bad.finish());
}

class Sampling : public Textures {
 protected:
  // Renders one texel per pixel of a 1x1 target through tests/sampling.glsl.
  std::vector<float> run(const Texture& source, const char* entry, TextureSampleType sample_type,
                         const SamplerDescriptor& sampler_desc, float u, float v, uint32_t w = 1,
                         uint32_t h = 1) {
    // The sampler slot follows the texture's sample type: a texture declared unfilterable is
    // paired with a non-filtering slot, which takes no linear sampler.
    const SamplerBindingType sampler_type = sample_type == TextureSampleType::Float
                                                ? SamplerBindingType::Filtering
                                                : SamplerBindingType::NonFiltering;
    auto layout = device.create_bind_group_layout(
        {"zelvik:sampling:layout",
         {{0, ShaderStage::Fragment, TextureBindingLayout{sample_type}},
          {1, ShaderStage::Fragment, SamplerBindingLayout{sampler_type}},
          {2, ShaderStage::Fragment, BufferBindingLayout{BufferBindingType::Uniform, false, 16}}}});
    auto pl = device.create_pipeline_layout({"zelvik:sampling", {*layout}});
    ShaderModule module = test_module("tests/sampling.glsl");
    auto pipeline = device.create_render_pipeline(
        {"zelvik:sampling",
         *pl,
         {module, "vs_main", {}},
         {},
         FragmentState{module, entry, {{TextureFormat::Rgba32Float}}}});
    auto sampler = device.create_sampler(sampler_desc);
    EXPECT_TRUE(layout && pl && pipeline && sampler);
    // Callers assert on the size of the result, so an empty vector stops them before they index
    // into it.
    if (!pipeline || !sampler) return {};
    // The two trailing zeros bring the data to the 16 bytes that the layout states for binding 2.
    Buffer params = uniform_of({u, v, 0.0f, 0.0f});
    auto group = device.create_bind_group(
        {"zelvik:sampling",
         *layout,
         {{0, *source.create_view()}, {1, *sampler}, {2, BufferBinding{params}}}});
    EXPECT_TRUE(group) << (group ? "" : group.error().message);
    // A 32-bit float target returns the shader's output without rounding it to 8 bits; the result
    // holds 4 * w * h floats.
    Texture target = make_target(w, h, TextureFormat::Rgba32Float);
    CommandEncoder enc = device.create_command_encoder();
    {
      RenderPass pass = enc.begin_render_pass({"sampling", {{*target.create_view()}}});
      pass.set_pipeline(*pipeline);
      pass.set_bind_group(0, *group);
      pass.draw(3);
    }
    submit(enc);
    return read_texture_floats(target);
  }

  // Two texels side by side, opaque red on the left and opaque green on the right, with centres at
  // u = 0.25 and u = 0.75.
  Texture red_green() {
    Texture t = input(2, 1, TextureFormat::Rgba16Float);
    std::vector<uint16_t> texels = {to_half(1), to_half(0), to_half(0), to_half(1),
                                    to_half(0), to_half(1), to_half(0), to_half(1)};
    queue.write_texture({t}, bytes_of(texels), {0, 16, 1}, t.size());
    return t;
  }
};

TEST_F(Sampling, TexelFetchWithoutSampler) {
  Texture source = input(3, 2, TextureFormat::Rgba16Float);
  std::vector<uint16_t> texels;
  // Quarters from 0 to 5.75 are exact in half precision, which is why the results can be compared
  // with plain equality.
  for (int i = 0; i < 3 * 2 * 4; ++i) texels.push_back(to_half(float(i) / 4.0f));
  queue.write_texture({source}, bytes_of(texels), {0, 24, 2}, source.size());
  // The target has the source's size, so pixels and texels line up one to one. A sampler is passed
  // because the layout in run has a slot for it.
  auto got = run(source, "fs_fetch", TextureSampleType::UnfilterableFloat, {"zelvik_clamp_sampler"},
                 0, 0, 3, 2);
  ASSERT_EQ(got.size(), texels.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], float(i) / 4.0f) << i;
}

TEST_F(Sampling, AddressAndFilterModes) {
  Texture source = red_green();
  struct Case {
    const char* what;
    AddressMode address;
    FilterMode filter;
    float u;
    std::vector<float> want;
  };
  // With repeat, u = 1.25 becomes 0.25, the centre of the red texel. With clamp it stays at the
  // right edge, which is green. At u = 0.5 the sample lies midway between both centres, so linear
  // filtering takes half of each.
  const Case cases[] = {
      {"repeat wraps", AddressMode::Repeat, FilterMode::Nearest, 1.25f, {1, 0, 0, 1}},
      {"clamp holds the edge", AddressMode::ClampToEdge, FilterMode::Nearest, 1.25f, {0, 1, 0, 1}},
      {"linear blends", AddressMode::ClampToEdge, FilterMode::Linear, 0.5f, {0.5f, 0.5f, 0, 1}},
  };
  for (const Case& c : cases) {
    SamplerDescriptor desc{c.what,   c.address, c.address,          c.address,
                           c.filter, c.filter,  FilterMode::Nearest};
    // Linear filtering needs the filterable sample type, which makes run choose a filtering
    // sampler slot; the nearest cases go through the stricter non-filtering one.
    auto type = c.filter == FilterMode::Linear ? TextureSampleType::Float
                                               : TextureSampleType::UnfilterableFloat;
    auto got = run(source, "fs_sample", type, desc, c.u, 0.5f);
    ASSERT_EQ(got.size(), 4u) << c.what;
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-3f) << c.what;
  }
}

TEST_F(Sampling, BindGroupsRejectMismatchedResources) {
  // Without the optional features, so that rgba32float cannot be filtered.
  device = make_device(Limits::defaults(), "no_features", Features{});
  ASSERT_TRUE(device);
  // The fixture's queue came from the device just replaced, so it must be fetched again before
  // anything uses it with the new one.
  queue = device.queue();
  Texture wide = input(1, 1, TextureFormat::Rgba32Float, "wide");
  auto no_binding = device.create_texture({"copy_only",
                                           {1, 1, 1},
                                           1,
                                           1,
                                           TextureDimension::D2,
                                           TextureFormat::Rgba16Float,
                                           TextureUsage::CopyDst});
  auto linear = device.create_sampler({"zelvik:starburst:bilinear", AddressMode::ClampToEdge,
                                       AddressMode::ClampToEdge, AddressMode::ClampToEdge,
                                       FilterMode::Linear, FilterMode::Linear});
  ASSERT_TRUE(no_binding && linear);
  auto filterable = device.create_bind_group_layout(
      {"filterable", {{0, ShaderStage::Fragment, TextureBindingLayout{TextureSampleType::Float}}}});
  auto unfilterable = device.create_bind_group_layout(
      {"unfilterable",
       {{0, ShaderStage::Fragment, TextureBindingLayout{TextureSampleType::UnfilterableFloat}}}});
  auto non_filtering = device.create_bind_group_layout(
      {"non_filtering",
       {{0, ShaderStage::Fragment, SamplerBindingLayout{SamplerBindingType::NonFiltering}}}});
  ASSERT_TRUE(filterable && unfilterable && non_filtering);
  EXPECT_FALSE(device.create_bind_group({"g", *filterable, {{0, *wide.create_view()}}}));
  // The same view is accepted once the layout asks for an unfilterable texture, which shows that
  // the refusal above is about filtering and not about the texture itself.
  EXPECT_TRUE(device.create_bind_group({"g", *unfilterable, {{0, *wide.create_view()}}}));
  // CopyDst alone gives a view nothing to be used for, so creating one fails.
  EXPECT_FALSE(no_binding->create_view());
  // A non-filtering sampler slot must refuse a linear sampler, a texture view in place of a
  // sampler, and a group that leaves the binding empty.
  EXPECT_FALSE(device.create_bind_group({"g", *non_filtering, {{0, *linear}}}));
  EXPECT_FALSE(device.create_bind_group({"g", *non_filtering, {{0, *wide.create_view()}}}));
  EXPECT_FALSE(device.create_bind_group({"g", *non_filtering, {}}));
}

TEST_F(Sampling, SamplingTheTargetOfThePassIsAnError) {
  Texture target = make_target(2, 2, TextureFormat::Rgba16Float, "ping");
  auto layout = device.create_bind_group_layout(
      {"l",
       {{0, ShaderStage::Fragment, TextureBindingLayout{TextureSampleType::UnfilterableFloat}}}});
  // Creating the group succeeds, because reading the texture is fine by itself; the conflict
  // arises only when it is bound in a pass that also renders to it.
  auto group = device.create_bind_group({"reads_ping", *layout, {{0, *target.create_view()}}});
  ASSERT_TRUE(group);
  CommandEncoder enc = device.create_command_encoder();
  auto error = capture([&] {
    RenderPass pass = enc.begin_render_pass({"feedback", {{*target.create_view()}}});
    pass.set_bind_group(0, *group);
  });
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("\"ping\""), std::string::npos);
  // The refused binding also invalidates the encoder, so the pass cannot be submitted without the
  // group.
  EXPECT_FALSE(enc.finish());
}

}  // namespace
}  // namespace zelvik::gpu::test
