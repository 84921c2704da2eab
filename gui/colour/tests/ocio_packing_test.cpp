// Uniform packing and lookup-table texels: the bytes the GPU receives.
#include <gtest/gtest.h>

#include "gui/colour/ocio_resources.hpp"

namespace zelvik::gui::colour {
namespace {

// Checks, without a device, the bytes that pack_ocio_uniforms lays out and the half-float RGBA
// texels that expand_ocio_lut_texels makes. The packing tests build programs holding nothing but a
// block size and uniforms, and compare either the bytes or the error text. The texel and filter
// tests call their functions directly, and no state is shared between tests.
OcioGpuProgram block(std::uint64_t size, std::vector<OcioUniform> uniforms) {
  OcioGpuProgram p;
  p.uniform_buffer_size = size;
  p.uniforms = std::move(uniforms);
  return p;
}

// A program that packs yields "ok", so a refusal that fails to happen shows up as a text mismatch.
std::string error_of(const OcioGpuProgram& p) {
  auto r = pack_ocio_uniforms(p);
  return r ? std::string("ok") : ocio_gpu_error_display(r.error());
}

TEST(OcioPack, NoBlockNoBytes) {
  auto r = pack_ocio_uniforms(block(0, {}));
  // Two layers: the call succeeds, but the optional inside is empty because there is no block.
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST(OcioPack, PadsToSixteenBytesWithZeros) {
  // 20 bytes round up to 32. The value takes four bytes although its type says double: 1.0f is
  // 0x3F800000, stored low byte first, so bytes 18 and 19 are 0x80 and 0x3F.
  auto r = pack_ocio_uniforms(block(20, {{"e", OcioUniformDouble{1.0f}, 16}}));
  ASSERT_TRUE(r && *r);
  ASSERT_EQ((*r)->size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    const int expected = i == 18 ? 0x80 : i == 19 ? 0x3F : 0;
    EXPECT_EQ(int((**r)[i]), expected) << i;
  }
}

TEST(OcioPack, ValuesAtTheirOffsets) {
  // Records are written in list order, not by offset, so the last one wins at byte 12. A bool
  // fills four bytes, vector elements sit four bytes apart, and the empty vector writes nothing.
  auto r = pack_ocio_uniforms(block(32, {{"b", OcioUniformBool{true}, 4},
                                         {"v", OcioUniformIntVector{{-1, 2}}, 8},
                                         {"f", OcioUniformFloatVector{{}}, 28},
                                         {"over", OcioUniformBool{false}, 12}}));
  ASSERT_TRUE(r && *r);
  const auto& b = **r;
  EXPECT_EQ(std::vector<int>({int(b[4]), int(b[5]), int(b[6]), int(b[7])}),
            (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(std::vector<int>({int(b[8]), int(b[9]), int(b[10]), int(b[11])}),
            (std::vector<int>{0xFF, 0xFF, 0xFF, 0xFF}));
  // The later bool overwrote the vector's second value.
  EXPECT_EQ(std::vector<int>({int(b[12]), int(b[13]), int(b[14]), int(b[15])}),
            (std::vector<int>{0, 0, 0, 0}));
}

TEST(OcioPack, Refusals) {
  struct Case {
    OcioGpuProgram program;
    std::string text;
  };
  // The message names the element that does not fit: three floats from byte 8 reach 20, so the
  // third, at 16, is reported. UINT64_MAX - 3 plus 4 wraps and counts as overflow, whereas
  // UINT64_MAX - 7 plus 4 does not and is merely out of range.
  const Case cases[] = {
      {block(16, {{"f", OcioUniformFloat3{{1, 2, 3}}, 8}}),
       "OCIO uniform at byte 16 exceeds the 16-byte buffer"},
      {block(16, {{"e", OcioUniformDouble{1}, 13}}),
       "OCIO uniform at byte 13 exceeds the 16-byte buffer"},
      {block(16, {{"e", OcioUniformDouble{1}, UINT64_MAX - 3}}),
       "OCIO uniform offset arithmetic overflowed"},
      {block(16, {{"v", OcioUniformFloatVector{{1, 2}}, UINT64_MAX - 7}}),
       "OCIO uniform at byte 18446744073709551608 exceeds the 16-byte buffer"},
      {block(16, {{"v", OcioUniformIntVector{{1, 2}}, UINT64_MAX - 3}}),
       "OCIO uniform offset arithmetic overflowed"},
      {block(std::uint64_t(1) << 40, {{"e", OcioUniformDouble{1}, 0}}),
       "OCIO uniform buffer of 1099511627776 bytes exceeds the limit of 65536 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.program), c.text);
}

TEST(OcioTexels, RgbAndSingleChannel) {
  const std::vector<float> rgb{0.0f, 0.5f, 1.0f, 2.0f, -1.0f, 0.25f};
  // Three floats become four halves, with alpha filled in as 0x3C00, which is 1.0. A single
  // channel goes to red and leaves green and blue at 0.
  auto texels = expand_ocio_lut_texels(rgb, true);
  ASSERT_TRUE(texels);
  EXPECT_EQ(*texels, (std::vector<std::uint16_t>{0x0000, 0x3800, 0x3C00, 0x3C00, 0x4000, 0xBC00,
                                                 0x3400, 0x3C00}));
  auto red = expand_ocio_lut_texels(std::vector<float>{0.5f}, false);
  ASSERT_TRUE(red);
  EXPECT_EQ(*red, (std::vector<std::uint16_t>{0x3800, 0, 0, 0x3C00}));
  // Ties go to the even half: 1 + 2^-11 lies halfway between 1 and the next half.
  auto tie = expand_ocio_lut_texels(std::vector<float>{1.0f + 1.0f / 2048.0f}, false);
  EXPECT_EQ((*tie)[0], 0x3C00);
  auto bad = expand_ocio_lut_texels(std::vector<float>{1, 2, 3, 4}, true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(ocio_gpu_error_display(bad.error()),
            "OCIO texture has 4 values, which is not divisible by 3 channels");
}

TEST(OcioTexels, LookupTableFilters) {
  EXPECT_EQ(ocio_lut_filter(OcioInterpolation::Unknown), gpu::FilterMode::Nearest);
  EXPECT_EQ(ocio_lut_filter(OcioInterpolation::Nearest), gpu::FilterMode::Nearest);
  // Default and Best count as linear, unlike Unknown, and Tetrahedral and Cubic also get the
  // linear filter.
  for (auto i : {OcioInterpolation::Linear, OcioInterpolation::Tetrahedral,
                 OcioInterpolation::Cubic, OcioInterpolation::Default, OcioInterpolation::Best}) {
    EXPECT_EQ(ocio_lut_filter(i), gpu::FilterMode::Linear);
  }
}

}  // namespace
}  // namespace zelvik::gui::colour
