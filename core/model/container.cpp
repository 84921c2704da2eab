/*
 * Reads and writes preset files, and turns failures of the seal, JSON, Base64 and compact readers
 * into error values. read_preset_container tests the leading magic: a container goes through its
 * plain prefix and then its sealed body, while anything else is opened whole and tried against
 * four body forms. The header-only reader shares the prefix parser, so both accept the same
 * prefixes. write_preset_file prepares the header, thumbnail block and sealed body first and joins
 * them last. No state is kept between calls.
 */
#include "core/model/container.hpp"

#include <algorithm>
#include <cstring>

#include "core/model/base64.hpp"
#include "core/model/seal.hpp"
#include "core/model/thumbnail_encoding.hpp"

namespace zelvik::core {

namespace {

// Joins several lambdas into one callable for std::visit. The visits below have no catch-all, so
// an error kind added to a variant without its own lambda fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Needs offset + 4 <= bytes.size(), which callers establish first. Each byte is widened to 32
// unsigned bits before its shift, so the top byte never meets the sign bit of an int. Bytes 2C 01
// 00 00 give 300.
std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// Low byte first whatever the machine's own order, mirroring read_u32_le: 300 becomes 2C 01 00 00.
void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

bool has_magic(std::span<const std::uint8_t> bytes) {
  // The size test has to come first, since std::equal reads as many bytes as the magic holds.
  return bytes.size() >= kPresetContainerMagic.size() &&
         std::equal(kPresetContainerMagic.begin(), kPresetContainerMagic.end(), bytes.begin());
}

// A view, not a copy: the bytes must outlive it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

PresetError invalid_header() {
  return PresetError{PresetError::InvalidHeader{}};
}

// Everything before the sealed body; `bytes` is known to start with the magic.
std::expected<PresetHeaderView, PresetError> read_container_prefix(
    std::span<const std::uint8_t> bytes) {
  // All offsets in 64 bits: N and T are file data and may be anything.
  const std::uint64_t size = bytes.size();
  // Eight bytes of magic and four of header length; a shorter file has no N to read.
  if (size < 12) return std::unexpected(invalid_header());
  const std::uint64_t header_len = read_u32_le(bytes, 8);
  // Must precede subspan, whose range has to lie inside the bytes. N = 100 needs a file of at
  // least 112 bytes.
  if (size < 12 + header_len) return std::unexpected(invalid_header());
  auto header = read_json<PresetContainerHeader>(as_text(bytes.subspan(12, header_len)));
  if (!header) return std::unexpected(PresetError{PresetError::Json{std::move(header.error())}});

  PresetHeaderView view;
  view.header = std::move(*header);
  view.body_offset = static_cast<std::size_t>(12 + header_len);
  // Below version 3 the body follows the header directly, so the offset set above already stands.
  if (view.header.version >= 3) {
    // T itself takes four bytes, hence 16 where the earlier check had 12.
    if (16 + header_len > size) return std::unexpected(invalid_header());
    const std::uint64_t block_len = read_u32_le(bytes, view.body_offset);
    if (16 + header_len + block_len > size) return std::unexpected(invalid_header());
    if (block_len > 0) {
      // A thumbnail that does not read is no thumbnail; the preset itself is still good.
      auto thumb = decode_thumbnail_block(bytes.subspan(16 + header_len, block_len));
      if (thumb) view.thumbnail = std::move(*thumb);
    }
    // With N = 100 and T = 50 the body starts at 166; a version 2 file with the same N has it at
    // 112. T = 0 still uses up its four length bytes.
    view.body_offset = static_cast<std::size_t>(16 + header_len + block_len);
  }
  return view;
}

// Prefix errors are returned before the seal is touched. A body offset equal to the file size
// passes the prefix checks and gives an empty body, which is left to open_preset_payload to judge.
std::expected<Preset, PresetError> read_container(std::vector<std::uint8_t> bytes) {
  auto prefix = read_container_prefix(bytes);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  // The body is copied once out of the file and opened in place.
  std::vector<std::uint8_t> body(bytes.begin() + static_cast<std::ptrdiff_t>(prefix->body_offset),
                                 bytes.end());
  bytes = {};
  auto plain = open_preset_payload(std::move(body));
  if (!plain) return std::unexpected(PresetError{PresetError::Payload{std::move(plain.error())}});
  auto render = read_json<RenderPreset>(as_text(*plain));
  // Wrapped as a payload error, so that bad JSON in the body stays distinct from bad JSON in the
  // header, which is PresetError::Json.
  if (!render) {
    return std::unexpected(PresetError{
        PresetError::Payload{PayloadError{PayloadError::Json{std::move(render.error())}}}});
  }
  Preset preset = preset_from(std::move(*render));
  // These three travel outside the sealed body and are put back from the prefix. The header's
  // preview is not used here.
  preset.metadata = std::move(prefix->header.metadata);
  preset.gui_state = std::move(prefix->header.gui_state);
  preset.thumbnail = std::move(prefix->thumbnail);
  return preset;
}

std::expected<Preset, PresetError> read_legacy(std::vector<std::uint8_t> bytes) {
  auto plain = open_preset_payload(std::move(bytes));
  // A payload that does not open ends the read with its own error; PayloadDecode is kept for one
  // that opens but matches none of the forms below.
  if (!plain) return std::unexpected(PresetError{PresetError::Payload{std::move(plain.error())}});
  const std::string_view text = as_text(*plain);
  // Each body form in turn, from the first byte; a failed try's error is dropped.
  if (auto legacy = read_json<PresetFileLegacy>(text)) return std::move(legacy->preset);
  if (auto preset = read_json<Preset>(text)) return std::move(*preset);
  if (auto preset = decode_compact_preset(*plain)) return std::move(*preset);
  if (auto preset = decode_legacy_compact_preset(*plain)) return std::move(*preset);
  return std::unexpected(PresetError{PresetError::PayloadDecode{}});
}

}  // namespace

std::string payload_error_display(const PayloadError& error) {
  return std::visit(Overloaded{
                        [](const PayloadError::Base64& e) { return e.message; },
                        [](const PayloadError::Json& e) { return e.error.to_string(); },
                        [](const PayloadError::Cipher&) { return std::string(kCipherErrorText); },
                    },
                    error.kind);
}

// A payload error shows its inner text alone, so a JSON failure in header or body reads alike;
// only the kind tells them apart.
std::string preset_error_display(const PresetError& error) {
  return std::visit(
      Overloaded{
          [](const PresetError::InvalidHeader&) { return std::string(kInvalidPresetHeaderText); },
          [](const PresetError::PayloadDecode&) { return std::string(kPayloadDecodeText); },
          [](const PresetError::InvalidThumbnail&) { return std::string(kInvalidThumbnailText); },
          [](const PresetError::Json& e) { return e.error.to_string(); },
          [](const PresetError::Payload& e) { return payload_error_display(e.error); },
          [](const PresetError::DateTimeFormat& e) { return e.message; },
          [](const PresetError::Image& e) { return e.message; },
      },
      error.kind);
}

std::expected<std::vector<std::uint8_t>, PayloadError> seal_preset_payload(
    std::vector<std::uint8_t> plaintext) {
  auto sealed = seal_bytes(std::move(plaintext));
  if (!sealed) return std::unexpected(PayloadError{PayloadError::Cipher{}});
  return std::move(*sealed);
}

std::expected<std::vector<std::uint8_t>, PayloadError> open_preset_payload(
    std::vector<std::uint8_t> sealed) {
  auto plain = open_sealed_bytes(std::move(sealed));
  if (!plain) return std::unexpected(PayloadError{PayloadError::Cipher{}});
  return std::move(*plain);
}

// Undoes encode_sealed_render_preset_text from the outside in: Base64, seal, JSON. The first stage
// to fail ends the call with its own error kind, which tells the caller which layer was at fault.
std::expected<RenderPreset, PayloadError> decode_sealed_render_preset_text(std::string_view text) {
  auto sealed = base64_decode(text);
  if (!sealed)
    return std::unexpected(PayloadError{PayloadError::Base64{std::move(sealed.error())}});
  auto plain = open_preset_payload(std::move(*sealed));
  if (!plain) return std::unexpected(std::move(plain.error()));
  auto preset = read_json<RenderPreset>(as_text(*plain));
  if (!preset) return std::unexpected(PayloadError{PayloadError::Json{std::move(preset.error())}});
  return std::move(*preset);
}

std::expected<std::string, PayloadError> encode_sealed_render_preset_text(
    const RenderPreset& preset) {
  auto text = write_json(preset);
  if (!text)
    return std::unexpected(PayloadError{PayloadError::Json{JsonError{text.error().message}}});
  // The JSON text is copied into a byte vector because the sealer takes ownership of its input.
  auto sealed = seal_preset_payload(std::vector<std::uint8_t>(text->begin(), text->end()));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return base64_encode(*sealed);
}

std::expected<Thumbnail, CompactError> decode_thumbnail_block(std::span<const std::uint8_t> block) {
  CompactReader reader(block);
  return read_compact_value<Thumbnail>(reader);
}

std::expected<Preset, PresetError> read_preset_container(std::vector<std::uint8_t> bytes) {
  if (has_magic(bytes)) return read_container(std::move(bytes));
  return read_legacy(std::move(bytes));
}

std::expected<std::optional<PresetHeaderView>, PresetError> read_preset_header(
    std::span<const std::uint8_t> bytes) {
  if (!has_magic(bytes)) return std::optional<PresetHeaderView>{};
  auto prefix = read_container_prefix(bytes);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  return std::optional<PresetHeaderView>(std::move(*prefix));
}

std::vector<std::uint8_t> encode_thumbnail_block(const std::optional<Thumbnail>& thumbnail) {
  // An empty block is written as T = 0, which read_container_prefix takes as no thumbnail without
  // calling the decoder.
  if (!thumbnail) return {};
  auto jpeg = encode_preset_thumbnail_jpeg(*thumbnail);
  if (!jpeg) return {};  // the file is still written, without a thumbnail
  CompactWriter w;
  w.write_byte_string(*jpeg);
  return w.take_bytes();
}

std::expected<std::vector<std::uint8_t>, PresetError> write_preset_file(const Preset& preset,
                                                                        const OffsetDateTime& now) {
  PresetContainerHeader header;
  header.version = kPresetContainerVersion;
  header.metadata = preset.metadata;
  // The preview is worked out afresh on each write, so that a reader of the header alone gets the
  // label and counts without opening the body.
  header.preview.label = preset.lens_system.label;
  header.preview.element_count = preset.lens_system.elements.size();
  // List lengths, not render counts: 200 entries of which 50 are rendered count as 200.
  header.preview.lens_ghost_count = preset.ghost_setups.lens_ghosts.size();
  header.preview.body_ghost_count = preset.ghost_setups.lens_body_ghosts.size();
  header.preview.last_edited_utc = now;
  header.gui_state = preset.gui_state;
  auto header_text = write_json(header);
  if (!header_text) {
    return std::unexpected(PresetError{PresetError::Json{JsonError{header_text.error().message}}});
  }

  const std::vector<std::uint8_t> block = encode_thumbnail_block(preset.thumbnail);

  // Only the render part goes under the seal. Metadata, GUI state and preview are in the header
  // and, like the thumbnail, stay readable without opening it.
  auto body_text = write_json(render_preset_of(preset));
  if (!body_text) {
    return std::unexpected(PresetError{PresetError::Payload{
        PayloadError{PayloadError::Json{JsonError{body_text.error().message}}}}});
  }
  auto sealed =
      seal_preset_payload(std::vector<std::uint8_t>(body_text->begin(), body_text->end()));
  if (!sealed) return std::unexpected(PresetError{PresetError::Payload{std::move(sealed.error())}});

  // Both lengths are stored in 32 bits; the casts below would cut a larger one and shift every
  // offset the reader derives from it. The sealed body has no length field and so needs no such
  // limit.
  if (header_text->size() > UINT32_MAX || block.size() > UINT32_MAX) {
    return std::unexpected(invalid_header());
  }
  std::vector<std::uint8_t> out;
  // 16 is the magic plus two four-byte lengths. The appends must keep the order
  // read_container_prefix expects, with the sealed body last because it runs to the end of the
  // file.
  out.reserve(16 + header_text->size() + block.size() + sealed->size());
  out.insert(out.end(), kPresetContainerMagic.begin(), kPresetContainerMagic.end());
  append_u32_le(out, static_cast<std::uint32_t>(header_text->size()));
  out.insert(out.end(), header_text->begin(), header_text->end());
  append_u32_le(out, static_cast<std::uint32_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::expected<std::vector<std::uint8_t>, PresetError> write_preset_file(const Preset& preset) {
  return write_preset_file(preset, offset_date_time_now_utc());
}

}  // namespace zelvik::core
