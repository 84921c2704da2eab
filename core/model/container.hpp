#pragma once
// Preset files (*.zelvik): reading both layouts, and writing the container.
//
// Container: "ZELVIK2\0", u32 LE header length N, N bytes of JSON PresetContainerHeader, then
// from header version 3 on a u32 LE thumbnail block length T and T bytes of thumbnail block (a
// varint byte count and a JPEG stream), then the sealed JSON RenderPreset up to the end of the
// file. Legacy: the whole file is one sealed payload holding an old body in JSON or compact form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/compact.hpp"
#include "core/model/json.hpp"
#include "core/model/preset.hpp"

namespace zelvik::core {

inline constexpr std::array<std::uint8_t, 8> kPresetContainerMagic{'Z', 'E', 'L', 'V',
                                                                   'I', 'K', '2', 0};

// A failure to open a sealed payload or to read what it holds.
struct PayloadError {
  struct Base64 {
    std::string message;  // the Base64 decoder's text
  };
  struct Json {
    JsonError error;
  };
  struct Cipher {};
  std::variant<Base64, Json, Cipher> kind;
};

std::string payload_error_display(const PayloadError& error);

// The error of reading (or writing) a preset file.
struct PresetError {
  struct InvalidHeader {};
  struct PayloadDecode {};
  struct InvalidThumbnail {};
  struct Json {
    JsonError error;
  };
  struct Payload {
    PayloadError error;
  };
  struct DateTimeFormat {
    std::string message;
  };
  struct Image {
    std::string message;
  };
  std::variant<InvalidHeader, PayloadDecode, InvalidThumbnail, Json, Payload, DateTimeFormat, Image>
      kind;
};

inline constexpr std::string_view kInvalidPresetHeaderText = "invalid preset header";
inline constexpr std::string_view kPayloadDecodeText = "failed to decode preset payload";
inline constexpr std::string_view kInvalidThumbnailText = "invalid thumbnail";

std::string preset_error_display(const PresetError& error);

// Seals a payload with the build's preset key and nonce (ciphertext followed by the tag).
std::expected<std::vector<std::uint8_t>, PayloadError> seal_preset_payload(
    std::vector<std::uint8_t> plaintext);

// Opens a sealed payload: exactly size - 16 bytes of plaintext, or the Cipher error.
std::expected<std::vector<std::uint8_t>, PayloadError> open_preset_payload(
    std::vector<std::uint8_t> sealed);

// The text form of a sealed render preset (the plug-in's preset parameter): Base64 of the sealed
// JSON form. Decoding fails with the Base64, cipher or JSON error.
std::expected<RenderPreset, PayloadError> decode_sealed_render_preset_text(std::string_view text);
std::expected<std::string, PayloadError> encode_sealed_render_preset_text(
    const RenderPreset& preset);

// A thumbnail block: varint L, then L bytes of JPEG; bytes after them are ignored.
std::expected<Thumbnail, CompactError> decode_thumbnail_block(std::span<const std::uint8_t> block);

// Reads a preset file of either layout into a whole Preset. The magic decides the layout; there
// is no fallback from one to the other.
std::expected<Preset, PresetError> read_preset_container(std::vector<std::uint8_t> bytes);

// What precedes the sealed body of a container, read without opening the body.
struct PresetHeaderView {
  PresetContainerHeader header;
  std::optional<Thumbnail> thumbnail;
  std::size_t body_offset = 0;  // where the sealed body starts
};

// nullopt when the bytes are not a container (shorter than 8 bytes or without the magic).
std::expected<std::optional<PresetHeaderView>, PresetError> read_preset_header(
    std::span<const std::uint8_t> bytes);

// The complete bytes of a version 3 container for the preset, stamped with `now`.
std::expected<std::vector<std::uint8_t>, PresetError> write_preset_file(const Preset& preset,
                                                                        const OffsetDateTime& now);
// The same, stamped with the current UTC time.
std::expected<std::vector<std::uint8_t>, PresetError> write_preset_file(const Preset& preset);

// Thumbnail block of a preset's thumbnail; empty when there is none or it cannot be encoded.
std::vector<std::uint8_t> encode_thumbnail_block(const std::optional<Thumbnail>& thumbnail);

}  // namespace zelvik::core
