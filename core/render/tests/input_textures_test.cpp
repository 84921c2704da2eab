// Input texture slots: checks, change detection, the default barrel image and the texture flags.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/render/input_textures.hpp"
#include "core/render/tests/render_fixture.hpp"

namespace zelvik::core::test {
namespace {

// Builds a clip of w x h RGBA texels with every float set to value. The cast comes first so that
// the product is formed in size_t and not in 32 bits. A zero side gives no pixels at all, which is
// consistent with its size, so such a clip tests the check on empty dimensions alone.
HostTexture clip(std::uint32_t w, std::uint32_t h, float value = 0.5f) {
  HostTexture t;
  t.width = w;
  t.height = h;
  t.pixels.assign(std::size_t(w) * h * 4, value);
  return t;
}

std::size_t count(const std::vector<gpu::TraceEvent>& trace, gpu::TraceKind kind) {
  std::size_t n = 0;
  for (const auto& e : trace) n += e.kind == kind ? 1 : 0;
  return n;
}

// Each test gets a fresh device and empty slots. Tracing starts after the pipelines are built, so
// the write and bind group counts begin with the test's own uploads. take_trace also empties the
// trace, so each count covers the time since the last take.
class InputTexturesTest : public RenderTest {
 protected:
  void SetUp() override {
    make_device();
    r = render_pipelines_new(device, queue);
    device.set_tracing(true);
  }
  RenderPipelines r;
};

TEST_F(InputTexturesTest, UnchangedClipIsNotUploadedAgain) {
  const HostTexture iris = clip(2, 2);
  ASSERT_TRUE(create_iris_texture(r, device, queue, iris).has_value());
  auto trace = device.take_trace();
  EXPECT_EQ(count(trace, gpu::TraceKind::WriteTexture), 1u);
  EXPECT_EQ(count(trace, gpu::TraceKind::CreateBindGroup), 1u);
  ASSERT_TRUE(r.input_textures[kIrisSlot].has_value());
  EXPECT_EQ(r.input_textures[kIrisSlot]->texture.label(), "iris");
  EXPECT_EQ(texture_settings(r).flags, kTextureFlagIris);

  // upload_texture reports whether the slot changed. Size, bytes and mapping match here, so it
  // returns false and touches nothing on the device.
  auto source = host_texture_source(iris, "iris", device).value();
  EXPECT_EQ(upload_texture(r, kIrisSlot, device, queue, source).value(), false);
  trace = device.take_trace();
  EXPECT_EQ(count(trace, gpu::TraceKind::WriteTexture), 0u);
  EXPECT_EQ(count(trace, gpu::TraceKind::CreateBindGroup), 0u);

  // The same bytes under another mapping: a new bind group, no texture write.
  source.mapping.offset_x = 0.25f;
  EXPECT_EQ(upload_texture(r, kIrisSlot, device, queue, source).value(), true);
  trace = device.take_trace();
  EXPECT_EQ(count(trace, gpu::TraceKind::WriteTexture), 0u);
  EXPECT_EQ(count(trace, gpu::TraceKind::CreateBindGroup), 1u);
  // The scales come first and the offsets after them, so offset_x is the third entry.
  EXPECT_EQ(texture_settings(r).iris_mapping, (std::array<float, 4>{1.0f, 1.0f, 0.25f, 0.0f}));

  // A NaN in the mapping never compares equal.
  source.mapping.scale_x = NAN;
  EXPECT_EQ(upload_texture(r, kIrisSlot, device, queue, source).value(), true);
  // The second call is the telling one: the slot now holds the same NaN, and the upload still
  // counts as a change. The first would return true anyway, as scale_x moved away from 1.
  EXPECT_EQ(upload_texture(r, kIrisSlot, device, queue, source).value(), true);
  // Drops the events of the mapping uploads, so that the count below sees the new bytes alone.
  device.take_trace();

  // New bytes of the same size reuse the texture; a new size makes a new one.
  const gpu::Texture first = r.input_textures[kIrisSlot]->texture;
  ASSERT_TRUE(create_iris_texture(r, device, queue, clip(2, 2, 0.75f)).has_value());
  // first is a copy of the handle. A reference into the slot would compare the slot's texture with
  // itself here and in the size change below.
  EXPECT_EQ(r.input_textures[kIrisSlot]->texture, first);
  EXPECT_EQ(count(device.take_trace(), gpu::TraceKind::WriteTexture), 1u);
  ASSERT_TRUE(create_iris_texture(r, device, queue, clip(3, 2, 0.75f)).has_value());
  EXPECT_NE(r.input_textures[kIrisSlot]->texture, first);
  EXPECT_EQ(r.input_textures[kIrisSlot]->width, 3u);
}

TEST_F(InputTexturesTest, ClipChecksAndTheirTexts) {
  HostTexture short_clip = clip(2, 2);
  short_clip.pixels.pop_back();
  struct Case {
    HostTexture texture;
    std::string name;
    std::string error;
  };
  // The cases also fix the order of the checks. The last two have no pixels yet fail on their
  // size, so dimensions are tested before the float count. 16385 exceeds both limits and gets the
  // 16384 text, so the fixed cap comes before the device's 8192.
  const Case cases[] = {
      {short_clip, "iris", "iris texture has 15 floats, expected 16"},
      {clip(0, 5), "dirtmap", "dirtmap texture has empty dimensions"},
      {HostTexture{16385, 1, PixelFormat::RgbaF32, {}, std::nullopt}, "barrel",
       "barrel texture requires 16385x1, but Zelvik is capped at 16384x16384"},
      {HostTexture{9000, 1, PixelFormat::RgbaF32, {}, std::nullopt}, "iris",
       "iris texture requires 9000x1, but this GPU device is limited to 8192x8192"},
  };
  for (const Case& c : cases) {
    auto source = host_texture_source(c.texture, c.name, device);
    ASSERT_FALSE(source.has_value());
    EXPECT_EQ(source.error(), c.error);
  }
  // Failures leave the slot as it was.
  ASSERT_TRUE(create_dirtmap_texture(r, device, queue, clip(1, 1)).has_value());
  EXPECT_EQ(create_dirtmap_texture(r, device, queue, clip(0, 5)).error(),
            "dirtmap texture has empty dimensions");
  EXPECT_EQ(r.input_textures[kDirtMapSlot]->width, 1u);

  // Filled by hand, without host_texture_source, to reach the checks that upload_texture makes
  // itself. Four half floats a texel give 2 * 2 * 8 = 32 expected bytes.
  TextureSource bad;
  bad.name = "iris";
  bad.width = 2;
  bad.height = 2;
  bad.owned.resize(3);
  bad.bytes = bad.owned;
  EXPECT_EQ(upload_texture(r, kIrisSlot, device, queue, bad).error(),
            "iris texture upload has 3 bytes, expected 32");
  // Without a name the text starts at "texture", with no leading space.
  bad.name.clear();
  EXPECT_EQ(upload_texture(r, kIrisSlot, device, queue, bad).error(),
            "texture upload has 3 bytes, expected 32");
  bad.width = 20000;
  bad.height = 1;
  bad.owned.resize(20000 * 8);
  // bytes has to be set again after owned is resized. 20000 * 8 bytes is the right amount for
  // 20000 x 1, so the size cap is the one check left to fail.
  bad.bytes = bad.owned;
  bad.name = "barrel";
  EXPECT_EQ(upload_texture(r, kBarrelSlot, device, queue, bad).error(),
            "barrel texture upload requires 20000x1, but Zelvik is capped at 16384x16384");
  EXPECT_FALSE(r.input_textures[kIrisSlot].has_value());
}

// Values are not clamped to the half range: 70000 is above the largest half, 65504, and becomes
// infinity, while 1e-8 is below half the smallest subnormal (about 6e-8) and becomes 0. -2.5 is
// -1.25 * 2, so sign 0x8000, exponent 0x4000 and mantissa 0x0100 add up to 0xC100.
TEST_F(InputTexturesTest, ValuesAreConvertedToHalfFloatsUnchanged) {
  HostTexture t = clip(1, 1);
  t.pixels = {70000.0f, 1e-8f, -2.5f, 1.0f};
  t.mapping = HostTextureMapping{2.0f, 3.0f, 0.5f, 0.25f};
  const TextureSource s = host_texture_source(t, "dirtmap", device).value();
  ASSERT_EQ(s.bytes.size(), 8u);
  std::uint16_t h[4];
  std::memcpy(h, s.bytes.data(), 8);
  EXPECT_EQ(h[0], 0x7C00);
  EXPECT_EQ(h[1], 0x0000);
  EXPECT_EQ(h[2], 0xC100);
  EXPECT_EQ(h[3], 0x3C00);
  EXPECT_EQ(s.mapping, (HostTextureMapping{2.0f, 3.0f, 0.5f, 0.25f}));
  EXPECT_EQ(host_texture_source(clip(1, 1), "dirtmap", device)->mapping, HostTextureMapping{});
}

TEST_F(InputTexturesTest, AbsentClipsEmptyTheirSlots) {
  ASSERT_TRUE(create_iris_texture(r, device, queue, clip(2, 2)).has_value());
  ASSERT_TRUE(create_dirtmap_texture(r, device, queue, clip(2, 2)).has_value());
  EXPECT_EQ(texture_settings(r).flags, kTextureFlagIris | kTextureFlagDirtMap);
  device.take_trace();
  ASSERT_TRUE(create_iris_texture(r, device, queue, std::nullopt).has_value());
  EXPECT_FALSE(r.input_textures[kIrisSlot].has_value());
  const TextureSettings s = texture_settings(r);
  EXPECT_EQ(s.flags, kTextureFlagDirtMap);
  // An empty slot has a mapping of four zeros, unlike a present clip without a mapping, which has
  // scales of 1.
  EXPECT_EQ(s.iris_mapping, (std::array<float, 4>{}));
  // Emptying a slot costs one new bind group; emptying it again, below, leaves no event at all.
  EXPECT_EQ(count(device.take_trace(), gpu::TraceKind::CreateBindGroup), 1u);
  ASSERT_TRUE(create_iris_texture(r, device, queue, std::nullopt).has_value());
  EXPECT_TRUE(device.take_trace().empty());
}

TEST_F(InputTexturesTest, MissingBarrelClipLoadsTheDefaultImageOnce) {
  const auto& image = load_image_texture();
  ASSERT_TRUE(image.has_value()) << image.error();
  // Comparing addresses shows that the decoded image is kept and handed out by reference, not
  // decoded again for each call.
  EXPECT_EQ(&load_image_texture(), &image);
  EXPECT_EQ(image->bytes.size(), std::size_t(image->width) * image->height * 8);
  ASSERT_TRUE(create_barrel_texture(r, device, queue, true, nullptr).has_value());
  const auto& slot = r.input_textures[kBarrelSlot];
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->texture.label(), "default_barrel");
  EXPECT_EQ(slot->width, image->width);
  EXPECT_EQ(slot->height, image->height);
  EXPECT_EQ(slot->mapping, HostTextureMapping{});
  EXPECT_EQ(texture_settings(r).flags, kTextureFlagBarrel);
  EXPECT_EQ(texture_settings(r).barrel_mapping, (std::array<float, 4>{1, 1, 0, 0}));
  device.take_trace();
  ASSERT_TRUE(create_barrel_texture(r, device, queue, true, nullptr).has_value());
  EXPECT_EQ(count(device.take_trace(), gpu::TraceKind::WriteTexture), 0u);
  // Alpha of the three-channel image is 1.
  std::uint16_t alpha;
  // Each channel takes two bytes, so the first texel's alpha starts at byte 6.
  std::memcpy(&alpha, image->bytes.data() + 6, 2);
  EXPECT_EQ(alpha, 0x3C00);
  const HostTexture barrel = clip(2, 1);
  ASSERT_TRUE(create_barrel_texture(r, device, queue, false, &barrel).has_value());
  EXPECT_EQ(r.input_textures[kBarrelSlot]->texture.label(), "barrel");
}

TEST(DefaultBarrelImage, UndecodableDataNamesTheCause) {
  const std::uint8_t png_magic[] = {0x89, 'P', 'N', 'G'};
  auto a = decode_image_texture(png_magic);
  ASSERT_FALSE(a.has_value());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // decoder's own reason after it open.
  EXPECT_EQ(a.error().rfind("default barrel texture could not be decoded: ", 0), 0u) << a.error();
  const std::uint8_t truncated[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00};
  auto b = decode_image_texture(truncated);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().rfind("default barrel texture could not be decoded: ", 0), 0u) << b.error();
}

}  // namespace
}  // namespace zelvik::core::test
