/*
 * Checks the preset reader and writer against exact bytes: malformed lengths, the
 * version-dependent thumbnail block, the legacy layouts and the error kinds. Inputs come from the
 * container fixtures or write_preset_file and pass through read_ok or read_error, which record a
 * failed expectation and still return a value. The is helpers then tell a header error from a
 * payload error. Several tests patch single bytes at offsets derived from the layout: N at 8,
 * header text at 12, T at 12 + N, and the body at 16 + N when T is zero.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/model/container.hpp"
#include "core/model/seal.hpp"
#include "core/model/tests/compact_fixtures.hpp"
#include "core/model/tests/container_fixtures.hpp"
#include "core/model/thumbnail_encoding.hpp"

namespace zelvik::core {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace testing;

// Tests the outer variant alone. A failure inside the sealed payload shows up here as
// PresetError::Payload whatever its cause, so the two helpers below look one level deeper.
template <class Kind>
bool is(const PresetError& e) {
  return std::holds_alternative<Kind>(e.kind);
}

bool is_payload_cipher(const PresetError& e) {
  const auto* p = std::get_if<PresetError::Payload>(&e.kind);
  return p && std::holds_alternative<PayloadError::Cipher>(p->error.kind);
}

// Differs from is<PresetError::Json>, which matches a bad container header. This one matches a
// body that opened but did not parse.
bool is_payload_json(const PresetError& e) {
  const auto* p = std::get_if<PresetError::Payload>(&e.kind);
  return p && std::holds_alternative<PayloadError::Json>(p->error.kind);
}

// Covers header JSON errors. Other kinds give a marker text, so a comparison with the expected
// message fails and names the reason.
std::string json_message(const PresetError& e) {
  const auto* j = std::get_if<PresetError::Json>(&e.kind);
  return j ? j->error.message : std::string("<not a JSON error>");
}

PresetError read_error(Bytes bytes) {
  auto r = read_preset_container(std::move(bytes));
  EXPECT_FALSE(r.has_value());
  return r ? PresetError{PresetError::InvalidThumbnail{}} : r.error();
}

// On failure the message shows the reader's error and the caller gets a default Preset, so later
// checks in the same test may fail as a consequence.
Preset read_ok(Bytes bytes) {
  auto r = read_preset_container(std::move(bytes));
  EXPECT_TRUE(r.has_value()) << (r ? "" : preset_error_display(r.error()));
  return r ? *r : Preset{};
}

// ---- layout failures -----------------------------------------------------------------------

TEST(ContainerReader, ShortAndEmptyFiles) {
  // The magic takes 8 bytes, so adding three gives 11, one short of the 12 needed to hold N.
  const Bytes magic(kPresetContainerMagic.begin(), kPresetContainerMagic.end());
  Bytes eleven = magic;
  eleven.insert(eleven.end(), {0, 0, 0});

  // Input that does not start with the full magic is handled as a legacy sealed payload, so an
  // empty file fails in the cipher and not as a bad header.
  const PresetError empty = read_error({});
  EXPECT_TRUE(is_payload_cipher(empty));
  EXPECT_EQ(preset_error_display(empty), kCipherErrorText);
  EXPECT_TRUE(is_payload_cipher(read_error(Bytes(magic.begin(), magic.begin() + 7))));  // legacy
  // Once all 8 magic bytes match, the missing N is a header error.
  EXPECT_TRUE(is<PresetError::InvalidHeader>(read_error(magic)));
  const PresetError short_header = read_error(eleven);
  EXPECT_TRUE(is<PresetError::InvalidHeader>(short_header));
  EXPECT_EQ(preset_error_display(short_header), "invalid preset header");

  // N = 0: an empty header is an end-of-input JSON error.
  Bytes no_header = magic;
  no_header.insert(no_header.end(), {0, 0, 0, 0});
  const PresetError e = read_error(no_header);
  ASSERT_TRUE(is<PresetError::Json>(e));
  EXPECT_NE(json_message(e).find("EOF"), std::string::npos) << json_message(e);
}

TEST(ContainerReader, LengthsThatReachPastTheEnd) {
  const std::string header = header_json(3);
  const Bytes body = sealed_render_preset();
  // N one past the file.
  Bytes b = container_bytes(header, Bytes{0, 0, 0, 0}, body);
  // b.size() - 12 is what follows N, so one more is the smallest length that overruns the file.
  set_u32(b, 8, static_cast<std::uint32_t>(b.size() - 12 + 1));
  EXPECT_TRUE(is<PresetError::InvalidHeader>(read_error(b)));
  // In 32-bit arithmetic 12 + 0xFFFFFFFF wraps to 11, which would pass a naive bounds check. The
  // reader has to refuse it.
  set_u32(b, 8, 0xFFFFFFFFu);
  EXPECT_TRUE(is<PresetError::InvalidHeader>(read_error(b)));

  // Version 3 with the header ending the file: no room for T.
  EXPECT_TRUE(is<PresetError::InvalidHeader>(read_error(container_bytes(header, {}, {}))));
  // T reaching past the end, by one and by a lot.
  Bytes t = container_bytes(header, Bytes{0, 0, 0, 0}, body);
  // T sits right after the header text, and what follows it is exactly body.size() bytes, so this
  // overruns by one.
  set_u32(t, 12 + header.size(), static_cast<std::uint32_t>(body.size() + 1));
  EXPECT_TRUE(is<PresetError::InvalidHeader>(read_error(t)));
  set_u32(t, 12 + header.size(), 0xFFFFFFFFu);
  EXPECT_TRUE(is<PresetError::InvalidHeader>(read_error(t)));
  // T exactly the rest of the file leaves an empty body.
  set_u32(t, 12 + header.size(), static_cast<std::uint32_t>(body.size()));
  // The block now swallows the sealed body. It is no usable thumbnail, but the error reported is
  // the one for the empty body.
  EXPECT_TRUE(is_payload_cipher(read_error(t)));
}

TEST(ContainerReader, HeaderLengthOffByOne) {
  const std::string header = header_json(3);
  Bytes b = container_bytes(header, Bytes{0, 0, 0, 0}, sealed_render_preset());
  // T is zero here, so the extra byte is a NUL, which JSON does not accept as whitespace after the
  // closing brace.
  set_u32(b, 8, static_cast<std::uint32_t>(header.size() + 1));  // takes the first byte of T
  EXPECT_EQ(json_message(read_error(b)), "trailing characters");
  set_u32(b, 8, static_cast<std::uint32_t>(header.size() - 1));  // loses the closing brace
  EXPECT_NE(json_message(read_error(b)).find("EOF"), std::string::npos);
}

TEST(ContainerReader, HeaderTextRules) {
  const Bytes body = sealed_render_preset();
  // Whitespace after the header object is allowed, while any other character there is an error, as
  // the next case shows.
  EXPECT_TRUE(read_preset_container(container_bytes(header_json(3) + " \n", Bytes(4, 0), body)));
  const PresetError e = read_error(container_bytes(header_json(3) + "x", Bytes(4, 0), body));
  EXPECT_EQ(json_message(e), "trailing characters");
  // The display carries the position.
  EXPECT_NE(preset_error_display(e).find(" at line 1 column "), std::string::npos);
  // A header without preview fails; one without gui_state reads.
  EXPECT_TRUE(is<PresetError::Json>(read_error(container_bytes(
      R"({"version":3,"metadata":{"author_name":null,"description":null}})", Bytes(4, 0), body))));
  // Empty metadata and preview objects are enough: their fields may be missing, but the preview
  // key itself may not.
  EXPECT_TRUE(read_preset_container(
      container_bytes(R"({"version":3,"metadata":{},"preview":{}})", Bytes(4, 0), body)));
  // A byte 0xFF cannot occur in UTF-8, and it is reported as a JSON error, not as InvalidHeader.
  EXPECT_TRUE(is<PresetError::Json>(read_error(container_bytes("\xFF", Bytes(4, 0), body))));
}

TEST(ContainerReader, VersionsDecideTheThumbnailBlock) {
  const Bytes body = sealed_render_preset();
  // Version 2: the body follows the header directly.
  Preset p = read_ok(container_bytes(header_json(2), {}, body));
  EXPECT_EQ(render_preset_of(p), sample_render_preset());
  EXPECT_FALSE(p.thumbnail.has_value());
  // The same bytes claiming version 3 take the body's first four bytes as T.
  auto as_v3 = read_preset_container(container_bytes(header_json(3), {}, body));
  ASSERT_FALSE(as_v3.has_value());
  EXPECT_TRUE(is<PresetError::InvalidHeader>(as_v3.error()) || is_payload_cipher(as_v3.error()));
  // Versions 3 and 7 with T = 0.
  for (std::uint32_t version : {3u, 7u}) {
    // Version 7 uses the same layout as 3, so a newer version number alone does not make a file
    // unreadable.
    Preset q = read_ok(container_bytes(header_json(version), Bytes(4, 0), body));
    EXPECT_EQ(render_preset_of(q), sample_render_preset());
    EXPECT_FALSE(q.thumbnail.has_value());
  }
  // Version 7 with a thumbnail.
  Preset with = read_ok(container_bytes(
      header_json(7), block_with_length(thumbnail_block_of(flat_thumbnail(8, 4))), body));
  ASSERT_TRUE(with.thumbnail.has_value());
  EXPECT_TRUE(thumbnails_close(*with.thumbnail, flat_thumbnail(8, 4)));
}

TEST(ContainerReader, BadThumbnailBlocksGiveNoThumbnail) {
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
  auto jpeg = encode_preset_thumbnail_jpeg(flat_thumbnail(4, 4)).value();
  Bytes cut_jpeg = {static_cast<std::uint8_t>(jpeg.size() + 10)};  // announces more than there is
  cut_jpeg.insert(cut_jpeg.end(), jpeg.begin(), jpeg.end());
  // Each entry breaks a different step. The first and third have a correct length but no JPEG
  // behind it. In the second every byte has its continuation bit set, so the varint does not end.
  const std::vector<Bytes> garbage = {
      concat(Bytes{static_cast<std::uint8_t>(png.size())}, png),
      {0xFF, 0xFF, 0xFF},  // malformed varint
      {0x05, 1, 2, 3, 4, 5},
      {0x00},  // empty stream
      cut_jpeg,
  };
  // A damaged thumbnail must not cost the user the preset: the reader drops the block, and T still
  // tells it where the body starts.
  for (const auto& block : garbage) {
    Preset p =
        read_ok(container_bytes(header_json(3), block_with_length(block), sealed_render_preset()));
    EXPECT_FALSE(p.thumbnail.has_value());
    EXPECT_EQ(render_preset_of(p), sample_render_preset());
  }
  // Bytes after the JPEG stream inside the block are ignored.
  Bytes padded = thumbnail_block_of(flat_thumbnail(4, 4));
  padded.insert(padded.end(), {9, 9, 9});
  EXPECT_TRUE(decode_thumbnail_block(padded).has_value());
  // Called directly, the decoder does report the error that the container reader discards. 0xFF
  // promises another varint byte and none follows.
  EXPECT_EQ(decode_thumbnail_block(Bytes{0xFF}).error().kind, CompactErrorKind::EndOfInput);
}

TEST(ContainerReader, SealedBodyFailures) {
  const std::string header = header_json(3);
  Bytes body = sealed_render_preset();
  // One flipped bit in the last byte is enough for the seal to reject the body.
  body.back() ^= 0x01;
  EXPECT_TRUE(is_payload_cipher(read_error(container_bytes(header, Bytes(4, 0), body))));
  EXPECT_TRUE(is_payload_cipher(read_error(container_bytes(header, Bytes(4, 0), Bytes(15, 0)))));
  EXPECT_TRUE(is_payload_cipher(read_error(container_bytes(header, Bytes(4, 0), {}))));
  // Opens, but holds no render preset.
  const PresetError e =
      read_error(container_bytes(header, Bytes(4, 0), sealed_text("{\"lens_system\":")));
  // Inside a container a body that opens but does not parse keeps its JSON error. The legacy path
  // reports PayloadDecode instead, because it tries several formats.
  EXPECT_TRUE(is_payload_json(e));
  EXPECT_TRUE(
      is_payload_json(read_error(container_bytes(header, Bytes(4, 0), sealed_text("{} x")))));
}

TEST(ContainerReader, PartsComeFromHeaderNotBody) {
  // A body that is a whole Preset reads: its extra keys are skipped.
  Preset body_preset = sample_preset();
  // Header and body name different authors, so the result shows which one the reader used.
  body_preset.metadata.author_name = "from body";
  const Bytes body = sealed_text(write_json(body_preset).value());
  PresetContainerHeader h;
  h.version = 3;
  h.metadata.author_name = "from header";
  h.gui_state.highlight_selected_ghost = false;
  h.preview.last_edited_utc = OffsetDateTime{};
  Preset p = read_ok(container_bytes(write_json(h).value(), Bytes(4, 0), body));
  EXPECT_EQ(p.metadata.author_name, std::optional<std::string>("from header"));
  EXPECT_FALSE(p.gui_state.highlight_selected_ghost);
  // The header leaves this unset, and the reader must not fill it from the body.
  EXPECT_EQ(p.gui_state.selected_lens_ghost, std::nullopt);
  EXPECT_EQ(render_preset_of(p), sample_render_preset());
}

TEST(ContainerReader, NeverFallsBackToLegacyOnceTheMagicMatched) {
  // A sealed legacy blob that happens to follow the magic is not tried as legacy.
  Bytes b(kPresetContainerMagic.begin(), kPresetContainerMagic.end());
  // TheFourBodies shows that this same sealed text reads without the magic, so the failure here
  // comes from the prefix. The blob's first four bytes are taken as N.
  const Bytes legacy = sealed_text(write_json(sample_preset()).value());
  b.insert(b.end(), legacy.begin(), legacy.end());
  auto r = read_preset_container(b);
  ASSERT_FALSE(r.has_value());
}

// ---- legacy layout -------------------------------------------------------------------------

TEST(ContainerLegacy, TheFourBodies) {
  // JSON PresetFileLegacy, any version.
  PresetFileLegacy file{7, sample_preset()};
  EXPECT_EQ(read_ok(sealed_text(write_json(file).value())), sample_preset());
  // JSON Preset with its own metadata and editor state.
  EXPECT_EQ(read_ok(sealed_text(write_json(sample_preset()).value())), sample_preset());
  // JSON RenderPreset: not a PresetFileLegacy (no version), read as a Preset with defaults.
  Preset from_render = read_ok(sealed_text(write_json(sample_render_preset()).value()));
  // Metadata and editor state are absent from a render preset, so preset_from supplies the
  // expected defaults.
  EXPECT_EQ(from_render, preset_from(sample_render_preset()));
  // Current compact layout, with its thumbnail.
  Preset with_thumb = sample_preset();
  with_thumb.thumbnail = flat_thumbnail(8, 8);
  Preset compact = read_ok(seal_preset_payload(encode_compact(with_thumb).value()).value());
  ASSERT_TRUE(compact.thumbnail.has_value());
  EXPECT_TRUE(thumbnails_close(*compact.thumbnail, *with_thumb.thumbnail));
  // JPEG is lossy, so the pixels are compared with a tolerance first. Copying the original
  // thumbnail in then lets the exact comparison cover every other field.
  compact.thumbnail = with_thumb.thumbnail;
  EXPECT_EQ(compact, with_thumb);
  // Old compact layout, converted, with default metadata and editor state.
  Preset old = read_ok(seal_preset_payload(encode_compact(sample_legacy_preset()).value()).value());
  // Labels and iris values must survive the conversion from the old element layout, not just the
  // success of the decode.
  EXPECT_EQ(old.lens_system.label, std::optional<std::string>("old lens"));
  EXPECT_EQ(std::get<Iris>(old.lens_system.elements[1].kind), (Iris{6, 4.0, 0.3, 0.5, 1.0}));
  EXPECT_EQ(old.metadata, PresetMetadata{});
  EXPECT_EQ(old.gui_state, PresetGuiState{});
}

TEST(ContainerLegacy, NothingReadsIt) {
  // The seal opens, so this is not a cipher error. PayloadDecode means that no known format
  // accepted the plaintext.
  const PresetError e = read_error(sealed_text("neither JSON nor compact"));
  EXPECT_TRUE(is<PresetError::PayloadDecode>(e));
  EXPECT_EQ(preset_error_display(e), "failed to decode preset payload");
  EXPECT_TRUE(is<PresetError::PayloadDecode>(read_error(sealed_text(""))));
  // A JSON Preset whose thumbnail does not decode is not taken; nor is it compact.
  std::string text = write_json(sample_preset()).value();
  // Inserting at size() - 1 places the key just before the closing brace, so the text stays valid
  // JSON and the thumbnail is its one bad part.
  text.insert(text.size() - 1, R"(,"thumbnail":{"image":[1,2,3]})");
  EXPECT_TRUE(is<PresetError::PayloadDecode>(read_error(sealed_text(text))));
  // Too short or not authentic.
  EXPECT_TRUE(is_payload_cipher(read_error(Bytes(15, 7))));
  // Tampering stops the read at the seal, so the error is Cipher and no format is tried.
  Bytes damaged = sealed_text(write_json(sample_preset()).value());
  damaged[3] ^= 0x40;
  EXPECT_TRUE(is_payload_cipher(read_error(damaged)));
}

// ---- header-only reading -------------------------------------------------------------------

TEST(ContainerHeader, ReadsWithoutOpeningTheBody) {
  // Three zero bytes cannot be opened as a sealed body, so success proves that the header reader
  // leaves the body alone.
  Bytes b = container_bytes(
      header_json(3), block_with_length(thumbnail_block_of(flat_thumbnail(4, 2))), Bytes(3, 0));
  auto h = read_preset_header(b);
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(h->has_value());
  EXPECT_EQ((*h)->header.version, 3u);
  ASSERT_TRUE((*h)->thumbnail.has_value());
  EXPECT_EQ((*h)->thumbnail->width, 4u);
  // The offset counts magic, N, header, T and the block, which leaves just the 3 body bytes.
  EXPECT_EQ((*h)->body_offset, b.size() - 3);
  // The result has two levels. An outer error means a broken container, and an empty inner value
  // means that the bytes are no container at all, which is not an error.
  auto not_container = read_preset_header(Bytes{1, 2, 3});
  ASSERT_TRUE(not_container.has_value());
  EXPECT_FALSE(not_container->has_value());
  // With the magic present but no N, the outer level fails.
  EXPECT_FALSE(
      read_preset_header(Bytes(kPresetContainerMagic.begin(), kPresetContainerMagic.end())));
}

// ---- writer --------------------------------------------------------------------------------

const OffsetDateTime kSaveTime{2025, 348, 13, 14, 15, 123456789, 0, 0, 0};

TEST(ContainerWriter, RoundTripsEveryPart) {
  Preset p = sample_preset();
  p.thumbnail = flat_thumbnail(12, 6);
  const Bytes bytes = write_preset_file(p, kSaveTime).value();
  Preset back = read_ok(bytes);
  ASSERT_TRUE(back.thumbnail.has_value());
  EXPECT_TRUE(thumbnails_close(*back.thumbnail, *p.thumbnail));
  // The thumbnail was compared with a tolerance above. Putting the original back allows an exact
  // check of the rest.
  back.thumbnail = p.thumbnail;
  EXPECT_EQ(back, p);
}

TEST(ContainerWriter, LayoutAndHeaderValues) {
  Preset p = sample_preset();
  p.lens_system.label.reset();
  // The list sizes, 200 and 16, differ from the render counts, 40 and 0. The preview must report
  // the sizes, so mixing up the two would show.
  p.ghost_setups.lens_ghosts.resize(200);
  p.ghost_setups.lens_body_ghosts.resize(16);
  p.ghost_setups.lens_ghost_render_count = 40;
  p.ghost_setups.body_ghost_render_count = 0;
  // The save time is passed in, which makes last_edited_utc predictable and lets the header text
  // be compared literally.
  const Bytes bytes = write_preset_file(p, kSaveTime).value();
  ASSERT_TRUE(
      std::equal(kPresetContainerMagic.begin(), kPresetContainerMagic.end(), bytes.begin()));
  const std::uint32_t n = get_u32(bytes, 8);
  const std::string header(bytes.begin() + 12, bytes.begin() + 12 + n);
  EXPECT_EQ(get_u32(bytes, 12 + n), 0u);  // no thumbnail: T = 0, body at 16 + N
  // rfind with position 0 can match only at the start, so this is a prefix test: the key order
  // matters too.
  EXPECT_EQ(header.rfind(R"({"version":3,"metadata":{"author_name":"A. Lens",)", 0), 0u) << header;
  EXPECT_NE(header.find(
                R"("preview":{"label":null,"element_count":6,"lens_ghost_count":200,)"
                R"("body_ghost_count":16,"last_edited_utc":[2025,348,13,14,15,123456789,0,0,0]})"),
            std::string::npos)
      << header;
  const Bytes body(bytes.begin() + 16 + n, bytes.end());
  auto plain = open_preset_payload(body);
  ASSERT_TRUE(plain.has_value());
  const std::string text(plain->begin(), plain->end());
  // The body is the render preset alone. Metadata and editor state belong to the header.
  EXPECT_EQ(text, write_json(render_preset_of(p)).value());
  EXPECT_NE(text.find(R"("label":null)"), std::string::npos);
}

TEST(ContainerWriter, ThumbnailsThatCannotBeStoredAreLeftOut) {
  // The three cases are a zero width, a width above the 65535 that JPEG's 16-bit size field can
  // hold, and a 4x4 image with 10 bytes where RGBA needs 64. The second has a buffer of the right
  // size, so its width alone rules it out.
  for (const Thumbnail& t : {Thumbnail{0, 4, {}}, Thumbnail{70000, 1, Bytes(70000 * 4, 0)},
                             Thumbnail{4, 4, Bytes(10, 0)}}) {
    Preset p = sample_preset();
    p.thumbnail = t;
    auto bytes = write_preset_file(p, kSaveTime);
    // Saving still succeeds, with T = 0 in place of a block.
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(get_u32(*bytes, 12 + get_u32(*bytes, 8)), 0u);
    EXPECT_FALSE(read_ok(*bytes).thumbnail.has_value());
  }
}

TEST(ContainerWriter, ThumbnailBlockIsVarintThenJpeg) {
  const Bytes block = thumbnail_block_of(flat_thumbnail(40, 40));
  const Bytes jpeg = encode_preset_thumbnail_jpeg(flat_thumbnail(40, 40)).value();
  // Above 127 the varint takes two bytes, which the checks below rely on. They also need a size
  // under 16384, or a third byte would follow.
  ASSERT_GT(jpeg.size(), 127u);
  // The low seven bits come first, with the high bit marking that more follow. A size of 700 gives
  // 0xBC, then 5.
  EXPECT_EQ(block[0], (jpeg.size() & 0x7F) | 0x80);
  EXPECT_EQ(block[1], jpeg.size() >> 7);
  EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), block.begin() + 2));
  // JFIF 1.02 with no density units, no chroma subsampling (three 1x1 components).
  EXPECT_EQ(jpeg[11], 1);
  EXPECT_EQ(jpeg[12], 2);
  EXPECT_EQ(jpeg[13], 0);
}

TEST(ContainerWriter, NonFiniteValuesFailInsteadOfWritingUnreadableFiles) {
  Preset p = sample_preset();
  // JSON has no notation for NaN or infinity. Exposure is written to the body, so the failure
  // arrives as a payload error.
  p.render_settings.image.exposure = std::numeric_limits<float>::quiet_NaN();
  auto body = write_preset_file(p, kSaveTime);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(is_payload_json(body.error()));
  // Starts from a fresh preset so that the cursor scale is the sole bad value. It belongs to the
  // header, hence the plain Json kind.
  p = sample_preset();
  p.gui_state.cursor.scale = std::numeric_limits<float>::infinity();
  auto header = write_preset_file(p, kSaveTime);
  ASSERT_FALSE(header.has_value());
  EXPECT_TRUE(is<PresetError::Json>(header.error()));
}

TEST(ContainerWriter, HeaderAndThumbnailAreOutsideTheSeal) {
  Preset p = sample_preset();
  Bytes bytes = write_preset_file(p, kSaveTime).value();
  const std::uint32_t n = get_u32(bytes, 8);
  // Changing the author inside the header (same length) still reads; the body is untouched.
  const std::string header(bytes.begin() + 12, bytes.begin() + 12 + n);
  const auto at = header.find("A. Lens");
  ASSERT_NE(at, std::string::npos);
  // Replacing one letter keeps N correct, so the new author reads back although the file was not
  // sealed again.
  bytes[12 + at] = 'B';
  EXPECT_EQ(read_ok(bytes).metadata.author_name, std::optional<std::string>("B. Lens"));
  // Any change to the sealed body is refused.
  bytes[16 + n] ^= 0x80;
  EXPECT_TRUE(is_payload_cipher(read_error(bytes)));
}

TEST(PresetErrors, Display) {
  EXPECT_EQ(preset_error_display({PresetError::InvalidThumbnail{}}), "invalid thumbnail");
  EXPECT_EQ(preset_error_display({PresetError::Image{"bad image"}}), "bad image");
  EXPECT_EQ(preset_error_display({PresetError::DateTimeFormat{"bad time"}}), "bad time");
  // The position is appended to the message when there is one. The last case, with line and column
  // 0, shows the message alone.
  EXPECT_EQ(preset_error_display({PresetError::Json{JsonError{"oops", 2, 5}}}),
            "oops at line 2 column 5");
  EXPECT_EQ(payload_error_display({PayloadError::Base64{"Invalid symbol 36, offset 3."}}),
            "Invalid symbol 36, offset 3.");
  EXPECT_EQ(
      preset_error_display({PresetError::Payload{{PayloadError::Json{JsonError{"x", 0, 0}}}}}),
      "x");
}

TEST(OpenPresetPayload, ExactPlaintextLength) {
  // The opened payload must have the original length, with no seal bytes or padding left on it.
  const Bytes sealed = seal_preset_payload(Bytes{1, 2, 3}).value();
  EXPECT_EQ(open_preset_payload(sealed).value(), (Bytes{1, 2, 3}));
  // An empty plaintext is valid once sealed, unlike an empty sealed input, which is a cipher
  // error.
  EXPECT_TRUE(open_preset_payload(seal_preset_payload({}).value()).value().empty());
  auto e = open_preset_payload(Bytes(15, 0));
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(std::holds_alternative<PayloadError::Cipher>(e.error().kind));
}

}  // namespace
}  // namespace zelvik::core
