/*
 * Pins the compact binary format byte by byte and then checks that writer and reader agree. The
 * tests climb from varints, tags, floats and text through sequences to whole presets, textures and
 * the legacy layout. Most go through the small helpers: encode turns a value into bytes, and a
 * CompactReader moves over them while read_compact_value takes the fields off in order, so reads
 * must follow the order of the writes. Failures are compared by kind, which makes the choice of
 * error part of what is tested.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/model/compact.hpp"
#include "core/model/tests/compact_fixtures.hpp"
#include "core/model/thumbnail_encoding.hpp"

namespace zelvik::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::sample_ghost_setups;
using testing::sample_legacy_preset;
using testing::sample_lens_system;
using testing::sample_preset;
using testing::sample_render_preset;
using testing::sample_render_settings;

// Reads one T from the front and says nothing about bytes left over; expect_round_trip is the
// helper that checks for those.
template <class T>
std::expected<T, CompactError> decode(const Bytes& bytes) {
  CompactReader r(bytes);
  return read_compact_value<T>(r);
}

// ASSERT macros need a void function, so a failed write is recorded with EXPECT and the caller
// goes on with empty bytes.
template <class T>
Bytes encode(const T& value) {
  auto bytes = encode_compact(value);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : Bytes{};
}

// The ASSERT leaves only this helper, so the calling test still goes on to its next value. Values
// are compared with ==, so a NaN cannot be tested here; FloatsKeepEveryBitPattern compares bits
// instead.
template <class T>
void expect_round_trip(const T& value) {
  const Bytes bytes = encode(value);
  CompactReader r(bytes);
  auto back = read_compact_value<T>(r);
  ASSERT_TRUE(back.has_value()) << compact_error_text(back.error().kind);
  EXPECT_EQ(*back, value);
  EXPECT_EQ(r.remaining(), 0u) << "reader and writer disagree on the length";
}

CompactErrorKind error_kind(const auto& result) {
  EXPECT_FALSE(result.has_value());
  // The InvalidValue for a result that succeeded is only a filler, since error() must not be read
  // then. The EXPECT above has already failed the test, even where InvalidValue was the expected
  // kind.
  return result ? CompactErrorKind::InvalidValue : result.error().kind;
}

// ---- primitives --------------------------------------------------------------------------

struct VarintCase {
  Bytes bytes;
  std::optional<std::uint64_t> value;  // none: malformed
};

TEST(CompactVarint, U32Cases) {
  // Each byte carries seven bits, lowest group first, and its top bit says that another follows:
  // 80 01 is 0 + (1 << 7) = 128. The fifth byte supplies bits 28 to 31, so 0F is its largest value
  // and 10 would set bit 32.
  const std::vector<VarintCase> cases = {
      {{0x00}, 0},
      {{0x80, 0x00}, 0},  // non-minimal is accepted
      {{0x7F}, 127},
      {{0x80, 0x01}, 128},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 4294967295u},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::nullopt},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},  // sixth byte
  };
  for (const auto& c : cases) {
    auto v = decode<std::uint32_t>(c.bytes);
    if (c.value) {
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(*v, *c.value);
    } else {
      EXPECT_EQ(error_kind(v), CompactErrorKind::MalformedVarint);
    }
  }
}

TEST(CompactVarint, U64TenthByteLimit) {
  // Nine bytes carry 63 bits, which leaves one for the tenth: 01 sets bit 63 and gives the
  // maximum, while 02 would be bit 64.
  Bytes ok(9, 0xFF);
  ok.push_back(0x01);
  auto v = decode<std::uint64_t>(ok);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, std::numeric_limits<std::uint64_t>::max());
  EXPECT_GE(*v, std::uint64_t{1} << 63);

  Bytes bad(9, 0xFF);
  bad.push_back(0x02);
  EXPECT_EQ(error_kind(decode<std::uint64_t>(bad)), CompactErrorKind::MalformedVarint);

  // The value would be zero and fit easily; the eleventh byte alone makes it malformed.
  Bytes eleven(10, 0x80);
  eleven.push_back(0x00);
  EXPECT_EQ(error_kind(decode<std::uint64_t>(eleven)), CompactErrorKind::MalformedVarint);
}

TEST(CompactVarint, EndOfInputInsideVarint) {
  // Running out of bytes is told apart from a bad varint: 80 80 is a valid beginning whose next
  // byte is absent.
  EXPECT_EQ(error_kind(decode<std::uint32_t>({})), CompactErrorKind::EndOfInput);
  EXPECT_EQ(error_kind(decode<std::uint64_t>({0x80, 0x80})), CompactErrorKind::EndOfInput);
}

TEST(CompactVarint, ZigzagI32) {
  // Zigzag maps n to 2n for zero and above and to -2n - 1 below zero, so -2 becomes 3 and the
  // minimum becomes 2^32 - 1. The entries are all in shortest form, which is why the same table
  // also serves to check the writer.
  const std::vector<std::pair<Bytes, std::int32_t>> cases = {
      {{0x00}, 0},
      {{0x01}, -1},
      {{0x02}, 1},
      {{0x03}, -2},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, std::numeric_limits<std::int32_t>::min()},
      {{0xFE, 0xFF, 0xFF, 0xFF, 0x0F}, std::numeric_limits<std::int32_t>::max()},
  };
  for (const auto& [bytes, value] : cases) {
    auto v = decode<std::int32_t>(bytes);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, value);
    EXPECT_EQ(encode(value), bytes);
  }
}

TEST(CompactPrimitives, BoolAndOptionTags) {
  EXPECT_EQ(decode<bool>({0}).value(), false);
  EXPECT_EQ(decode<bool>({1}).value(), true);
  EXPECT_EQ(error_kind(decode<bool>({2})), CompactErrorKind::InvalidBoolean);
  // No text follows the tag, so getting InvalidOptionTag shows that the tag is judged before the
  // value is read.
  EXPECT_EQ(error_kind(decode<std::optional<std::string>>({2})),
            CompactErrorKind::InvalidOptionTag);
  EXPECT_EQ(decode<std::optional<std::string>>({0}).value(), std::nullopt);
}

TEST(CompactPrimitives, FloatsKeepEveryBitPattern) {
  const std::uint32_t nan_bits = 0x7FC01234u;
  // Floats are stored low byte first, so these bytes are 0x7FC01234, a NaN with payload bits. A
  // NaN is unequal to itself, hence the comparison through bit_cast.
  auto f = decode<float>({0x34, 0x12, 0xC0, 0x7F});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(std::bit_cast<std::uint32_t>(*f), nan_bits);
  EXPECT_EQ(encode(std::bit_cast<float>(nan_bits)), (Bytes{0x34, 0x12, 0xC0, 0x7F}));
  EXPECT_EQ(encode(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  // Seven of the eight bytes of a double.
  EXPECT_EQ(error_kind(decode<double>({0, 0, 0, 0, 0, 0, 0xF0})), CompactErrorKind::EndOfInput);
}

TEST(CompactPrimitives, TextIsLengthPrefixedUtf8) {
  EXPECT_EQ(decode<std::string>({3, 'a', 'b', 'c'}).value(), "abc");
  EXPECT_EQ(decode<std::string>({2, 0xC3, 0xA9}).value(), "\xC3\xA9");
  // More announced than present.
  EXPECT_EQ(error_kind(decode<std::string>({4, 'a', 'b', 'c'})), CompactErrorKind::EndOfInput);
  // Each length prefix matches the bytes after it, so the failure comes from the UTF-8 check and
  // not from a lack of input.
  const std::vector<Bytes> invalid = {
      {1, 0x80},                    // lone continuation byte
      {2, 0xC0, 0x80},              // overlong NUL
      {3, 0xED, 0xA0, 0x80},        // surrogate
      {4, 0xF4, 0x90, 0x80, 0x80},  // above U+10FFFF
      {2, 0xE2, 0x82},              // cut sequence inside the text
  };
  for (const auto& bytes : invalid) {
    EXPECT_EQ(error_kind(decode<std::string>(bytes)), CompactErrorKind::InvalidText);
  }
}

TEST(CompactPrimitives, EnumIndexesMustBeInRange) {
  // The index stands alone here, with no payload after it. The result is InvalidValue and not
  // EndOfInput, so the range is checked before any payload is read.
  EXPECT_EQ(error_kind(decode<ElementKind>({4})), CompactErrorKind::InvalidValue);
  EXPECT_EQ(error_kind(decode<Material>({4})), CompactErrorKind::InvalidValue);
  EXPECT_EQ(error_kind(decode<GhostKind>({2})), CompactErrorKind::InvalidValue);
  EXPECT_EQ(decode<GhostKind>({1}).value(), GhostKind::LensBody);
  EXPECT_EQ(decode<Material>({0}).value(), Material{Air{}});
  // A malformed index is a varint failure, not an invalid value.
  EXPECT_EQ(error_kind(decode<GhostKind>({0xFF, 0xFF, 0xFF, 0xFF, 0x1F})),
            CompactErrorKind::MalformedVarint);
}

TEST(CompactPrimitives, RefractiveIndexIsOneDouble) {
  const Material m = RefractiveIndex{1.5};
  // The leading 2 is the index of the alternative; 1.5 follows as 0x3FF8000000000000, low byte
  // first.
  EXPECT_EQ(encode(m), (Bytes{2, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}));
}

TEST(CompactSequences, HugeCountFailsAtEndWithoutReserving) {
  // 2^40 elements announced, three bytes present.
  Bytes bytes = {0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x00, 0x01, 0x00};
  EXPECT_EQ(error_kind(decode<std::vector<GhostSetup>>(bytes)), CompactErrorKind::EndOfInput);
  EXPECT_EQ(error_kind(decode<std::vector<float>>(bytes)), CompactErrorKind::EndOfInput);
  EXPECT_EQ(error_kind(decode<std::string>(bytes)), CompactErrorKind::EndOfInput);
}

TEST(CompactSequences, ReservationRule) {
  // The arguments are the announced count, the bytes left and the size of an element in memory. An
  // element takes at least one byte, so 9 bytes cannot hold 10 and nothing is reserved.
  EXPECT_EQ(compact_reservation(10, 9, 8), 0u);  // fewer bytes than elements
  EXPECT_EQ(compact_reservation(10, 10, 8), 10u);
  // There are enough bytes here, so the cap decides: 1 MiB / 64 = 16384 elements instead of 2^30.
  EXPECT_EQ(compact_reservation(1u << 30, std::size_t{1} << 31, 64), (1u << 20) / 64);
}

TEST(CompactSequences, FixedArraysHaveNoCount) {
  PresetCursorSettings c;
  c.color = {1.0f, 2.0f, 3.0f};
  // Three floats, a four-byte scale and a one-byte flag make 17 bytes; a stored count would make
  // it 18.
  EXPECT_EQ(encode(c).size(), 3 * 4 + 4 + 1u);
  LightBlur b;
  EXPECT_EQ(encode(b).size(), 2 * 4 + 3 * 4u);
}

// ---- write then read ---------------------------------------------------------------------

TEST(CompactRoundTrip, EveryType) {
  expect_round_trip(std::uint32_t{0});
  expect_round_trip(std::numeric_limits<std::uint32_t>::max());
  expect_round_trip(std::numeric_limits<std::uint64_t>::max());
  expect_round_trip(std::numeric_limits<std::int32_t>::min());
  expect_round_trip(std::string());
  expect_round_trip(std::optional<std::string>("x"));
  expect_round_trip(-0.0);
  expect_round_trip(std::numeric_limits<float>::infinity());
  expect_round_trip(FlatLens{1.0});
  expect_round_trip(LensSurface{CylindricalLens{1.0, 2.0, 3.0}});
  expect_round_trip(Bump{1.0, 2.0, 9, 0.5});
  // The kind and material variants are also tested apart from their element, so a failure points
  // to the part that caused it.
  for (const auto& e : sample_lens_system().elements) {
    expect_round_trip(e);
    expect_round_trip(e.kind);
    expect_round_trip(e.material_after);
  }
  expect_round_trip(sample_lens_system());
  expect_round_trip(LensSystem{});
  expect_round_trip(GhostIdentity{9, GhostKind::LensBody});
  for (const auto& g : sample_ghost_setups().lens_ghosts) expect_round_trip(g);
  expect_round_trip(sample_ghost_setups());
  expect_round_trip(GhostSetups{});
  expect_round_trip(GhostVisibilityFilter::DirectLightOnly);
  expect_round_trip(RenderSettings{});
  expect_round_trip(sample_render_settings());
  expect_round_trip(WorkingColorSpace::AcesCg);
  expect_round_trip(PresetMetadata{"a", std::nullopt});
  expect_round_trip(PresetGuiState{});
  expect_round_trip(sample_render_preset());
  expect_round_trip(sample_preset());
  expect_round_trip(IntRect{-5, 0, 1920, 1080});
  HostTexture tex{
      2, 1, PixelFormat::RgbaF32, {0, 1, 2, 3, 4, 5, 6, 7}, HostTextureMapping{1, 1, 0, 0}};
  expect_round_trip(tex);
  expect_round_trip(std::optional<HostTexture>{});
  HostTextureSet set;
  set.iris_texture = tex;
  // A texture that is present but default must not come back as an absent one.
  set.occlusion_texture = HostTexture{};
  expect_round_trip(set);
  expect_round_trip(sample_legacy_preset());
}

TEST(CompactRoundTrip, PresetThumbnailIsAJpegByteString) {
  Preset p = sample_preset();
  p.thumbnail = testing::flat_thumbnail(16, 8);
  const Bytes bytes = encode(p);
  auto back = decode_compact_preset(bytes);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->thumbnail.has_value());
  EXPECT_TRUE(testing::thumbnails_close(*back->thumbnail, *p.thumbnail));
  // JPEG is lossy, so the pixels were compared with a tolerance. Putting the original back lets ==
  // check all the other fields exactly.
  back->thumbnail = p.thumbnail;
  EXPECT_EQ(*back, p);
}

TEST(CompactRoundTrip, ThumbnailThatCannotBeEncodedFailsTheWrite) {
  Preset p = sample_preset();
  // A 4 x 4 RGBA image needs 64 bytes. The error has to travel up through the preset instead of
  // leaving a damaged byte string in the output.
  p.thumbnail = Thumbnail{4, 4, {}};  // pixels missing
  EXPECT_FALSE(encode_compact(p).has_value());
}

// ---- layout details ----------------------------------------------------------------------

// The bytes of a preset with a thumbnail slot we can fill by hand.
Bytes preset_with_raw_thumbnail(const Bytes& image_bytes) {
  // These writes repeat the preset's layout by hand, with the thumbnail between metadata and GUI
  // state. A change to that layout must be made here too, or the tests below fail for the wrong
  // reason.
  const Preset p = sample_preset();
  CompactWriter w;
  write_compact_value(w, p.lens_system);
  write_compact_value(w, p.render_settings);
  write_compact_value(w, p.ghost_setups);
  write_compact_value(w, p.metadata);
  w.write_option_tag(true);
  w.write_byte_string(image_bytes);
  write_compact_value(w, p.gui_state);
  return w.take_bytes();
}

TEST(CompactPreset, ThumbnailThatDoesNotDecodeFailsTheWholePreset) {
  const Bytes png_magic = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0};
  EXPECT_EQ(error_kind(decode_compact_preset(preset_with_raw_thumbnail(png_magic))),
            CompactErrorKind::InvalidValue);
  // An empty byte string is present but is no image; absence is expressed by the option tag alone.
  EXPECT_EQ(error_kind(decode_compact_preset(preset_with_raw_thumbnail({}))),
            CompactErrorKind::InvalidValue);
  auto jpeg = encode_preset_thumbnail_jpeg(testing::flat_thumbnail(3, 3));
  ASSERT_TRUE(jpeg.has_value());
  // The control case: the same hand-made layout decodes with a real JPEG, so the two failures
  // above are due to the image bytes.
  EXPECT_TRUE(decode_compact_preset(preset_with_raw_thumbnail(*jpeg)).has_value());
}

TEST(CompactPreset, TrailingBytesAreNotExamined) {
  Bytes bytes = encode(sample_preset());
  // Success here means only that a preset stands at the front. A caller that cares about the exact
  // length has to check it separately.
  bytes.insert(bytes.end(), {0xFF, 0xFF, 0x02, 0x80});
  auto back = decode_compact_preset(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, sample_preset());
}

TEST(CompactPreset, RenderPresetIsThePrefixOfPreset) {
  const Bytes preset = encode(sample_preset());
  const Bytes render = encode(sample_render_preset());
  // This has to be an ASSERT: the three-iterator std::equal below does not know where the second
  // range ends and would read past a shorter one.
  ASSERT_LT(render.size(), preset.size());
  EXPECT_TRUE(std::equal(render.begin(), render.end(), preset.begin()));
}

TEST(CompactHostTexture, LayoutAndFormatIndex) {
  const HostTexture tex{1, 1, PixelFormat::RgbaF32, {1.0f, 0.0f}, std::nullopt};
  Bytes bytes = encode(std::optional<HostTexture>(tex));
  // tag, width, height, format, count, 2 floats, mapping tag
  ASSERT_EQ(bytes.size(), 1 + 1 + 1 + 1 + 1 + 8 + 1u);
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[3], 0);
  // The pixel count need not match the size.
  auto back = decode<std::optional<HostTexture>>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->value().pixels.size(), 2u);
  // Byte 3 is the format index. 0 is RgbaF32, and 1 is already out of range.
  bytes[3] = 1;
  EXPECT_EQ(error_kind(decode<std::optional<HostTexture>>(bytes)), CompactErrorKind::InvalidValue);
}

TEST(CompactElementReaders, StopWhenNoFieldIsLeft) {
  // Seven values go into one buffer without separators. The reads below must keep this order,
  // because each starts where the one before it stopped.
  CompactWriter w;
  write_compact_value(w, IntRect{1, -2, 3, -4});
  write_compact_value(w, std::optional<std::string>("label"));
  write_compact_value(w, sample_render_preset());
  write_compact_value(w, HostTextureSet{});
  write_compact_value(w, sample_ghost_setups().lens_ghosts);
  write_compact_value(w, sample_legacy_preset().ghost_setups.lens_ghosts);
  write_compact_value(w, std::optional<HostTexture>{});
  const Bytes bytes = w.take_bytes();
  CompactReader r(bytes);
  // The readers share this counter of remaining fields, and each takes one off, so seven calls
  // bring it to zero.
  std::size_t left = 7;
  EXPECT_EQ(read_int_rect_element(r, left).value(), (IntRect{1, -2, 3, -4}));
  EXPECT_EQ(read_optional_string(r, left).value(), std::optional<std::string>("label"));
  EXPECT_EQ(read_render_preset_sequence(r, left).value(), sample_render_preset());
  EXPECT_EQ(read_optional_texture_set(r, left).value(), HostTextureSet{});
  EXPECT_EQ(read_ghost_setup_list(r, left).value(), sample_ghost_setups().lens_ghosts);
  EXPECT_EQ(read_legacy_ghost_setup_list(r, left).value(),
            sample_legacy_preset().ghost_setups.lens_ghosts);
  // The outer optional says that a field was there, the inner one that it held no texture.
  EXPECT_EQ(read_optional_host_texture(r, left).value(),
            std::optional<std::optional<HostTexture>>(std::optional<HostTexture>{}));
  EXPECT_EQ(left, 0u);
  // With no field left the reader succeeds with an empty optional and does not touch the input, so
  // a short sequence is not an error in itself.
  auto none = read_int_rect_element(r, left);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // With a field left but no bytes, the element fails.
  left = 1;
  EXPECT_EQ(error_kind(read_int_rect_element(r, left)), CompactErrorKind::EndOfInput);
}

TEST(CompactElementReaders, TextureSetIsSixOptionalsWithoutCount) {
  // Each zero is the option tag of an absent texture.
  EXPECT_EQ(encode(HostTextureSet{}), Bytes(6, 0));
  // The whole set counts as one field, so the failure comes from the missing sixth tag and not
  // from this counter.
  std::size_t left = 1;
  const Bytes five(5, 0);
  CompactReader r(five);
  EXPECT_FALSE(read_optional_texture_set(r, left).has_value());
}

// ---- legacy layout -------------------------------------------------------------------------

TEST(CompactLegacy, ConvertsIrisAndTweaks) {
  const LegacyCompactPreset legacy = sample_legacy_preset();
  const Bytes bytes = encode(legacy);
  auto p = decode_legacy_compact_preset(bytes);
  ASSERT_TRUE(p.has_value());
  ASSERT_EQ(p->lens_system.elements.size(), 3u);
  EXPECT_EQ(p->lens_system.label, std::optional<std::string>("old lens"));
  const auto& iris = std::get<Iris>(p->lens_system.elements[1].kind);
  // The old iris stores 6, 4.0 and 0.3; the conversion fills in 0.5 and 1.0 for the values it
  // lacks.
  EXPECT_EQ(iris, (Iris{6, 4.0, 0.3, 0.5, 1.0}));
  EXPECT_EQ(p->lens_system.elements[1].label, std::optional<std::string>("stop"));
  EXPECT_EQ(p->lens_system.elements[0].kind, (ElementKind{LensSurface{SphericalLens{40.0, 10.0}}}));
  EXPECT_EQ(p->lens_system.elements[0].coating, (std::optional<Coating>(Coating{100.0, 1.38})));
  EXPECT_EQ(p->lens_system.elements[2].kind, (ElementKind{SensorElement{36.0, 24.0}}));
  // The settings have the same type in both layouts, so they must come through unchanged.
  EXPECT_EQ(p->render_settings, legacy.render_settings);
  EXPECT_EQ(p->ghost_setups.lens_ghost_render_count, 2u);
  ASSERT_EQ(p->ghost_setups.lens_ghosts.size(), 2u);
  EXPECT_EQ(p->ghost_setups.lens_ghosts[0].tweaks, std::nullopt);
  // The five old tweak values keep their order, and the two that the old layout lacks become 0.
  EXPECT_EQ(p->ghost_setups.lens_ghosts[1].tweaks,
            (std::optional<GhostTweaks>(GhostTweaks{false, 2.0f, 1.0f, 0.5f, 0.25f, 0, 0})));
  ASSERT_EQ(p->ghost_setups.lens_body_ghosts.size(), 1u);
  EXPECT_EQ(p->ghost_setups.lens_body_ghosts[0].kind, GhostKind::LensBody);
  // Parts the old layout does not carry take their defaults.
  EXPECT_EQ(p->metadata, PresetMetadata{});
  EXPECT_EQ(p->thumbnail, std::nullopt);
  EXPECT_EQ(p->gui_state, PresetGuiState{});
}

}  // namespace
}  // namespace zelvik::core
