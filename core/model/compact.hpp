#pragma once
// Compact binary form of the model: the positional encoding of every inter-process message and
// of old preset payloads.
//
// Unsigned integers are LEB128 varints, signed integers zigzag varints, floats raw little-endian
// IEEE values, booleans and option tags one byte that must be 0 or 1, enum variants a varint
// index followed by the payload, texts and sequences a varint count followed by their contents,
// records their fields in declaration order with no names. Readers take bytes from the front and
// never look back; a failure drops everything read so far.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/compact_legacy.hpp"
#include "core/model/host_texture.hpp"
#include "core/model/preset.hpp"

namespace zelvik::core {

enum class CompactErrorKind : std::uint8_t {
  EndOfInput,
  MalformedVarint,
  InvalidBoolean,
  InvalidOptionTag,
  InvalidText,
  InvalidValue,
};

struct CompactError {
  CompactErrorKind kind;
  bool operator==(const CompactError&) const = default;
};

std::string_view compact_error_text(CompactErrorKind kind);

// What a sequence may reserve before its elements are read, whatever count the input claims.
inline constexpr std::size_t kCompactReserveCapBytes = std::size_t{1} << 20;

// Number of elements to reserve for a sequence of `count` elements of `element_size` bytes in
// memory when `remaining` input bytes are left: nothing when the input cannot hold them (each
// element takes at least one byte), else the count capped at 1 MiB worth of elements.
constexpr std::size_t compact_reservation(std::uint64_t count, std::size_t remaining,
                                          std::size_t element_size) {
  if (count > remaining) return 0;
  const std::uint64_t cap = kCompactReserveCapBytes / (element_size == 0 ? 1 : element_size);
  return static_cast<std::size_t>(count < cap ? count : cap);
}

class CompactReader {
 public:
  explicit CompactReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }

  std::expected<std::uint8_t, CompactError> read_u8();
  std::expected<std::uint32_t, CompactError> read_u32();
  std::expected<std::uint64_t, CompactError> read_u64();
  std::expected<std::int32_t, CompactError> read_i32();
  std::expected<float, CompactError> read_f32();
  std::expected<double, CompactError> read_f64();
  std::expected<bool, CompactError> read_bool();
  // True when the optional value that follows is present.
  std::expected<bool, CompactError> read_option_tag();
  // A variant index, which must be below `variant_count`.
  std::expected<std::uint32_t, CompactError> read_variant_index(std::uint32_t variant_count);
  std::expected<std::string, CompactError> read_text();
  std::expected<std::vector<std::uint8_t>, CompactError> read_byte_string();
  // The next `n` bytes, when that many remain.
  std::expected<std::span<const std::uint8_t>, CompactError> take(std::uint64_t n);

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

class CompactWriter {
 public:
  void write_u8(std::uint8_t v) { out_.push_back(v); }
  void write_u32(std::uint32_t v) { write_varint(v); }
  void write_u64(std::uint64_t v) { write_varint(v); }
  void write_i32(std::int32_t v);
  void write_f32(float v);
  void write_f64(double v);
  void write_bool(bool v) { out_.push_back(v ? 1 : 0); }
  void write_option_tag(bool present) { out_.push_back(present ? 1 : 0); }
  void write_variant_index(std::uint32_t index) { write_varint(index); }
  void write_text(std::string_view text);
  void write_byte_string(std::span<const std::uint8_t> bytes);
  void write_raw(std::span<const std::uint8_t> bytes);

  // Writing fails only where a value must be re-encoded (a thumbnail's JPEG stream); the first
  // failure is kept and the output is then not to be used.
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }
  const std::optional<std::string>& error() const { return error_; }
  const std::vector<std::uint8_t>& bytes() const { return out_; }
  std::vector<std::uint8_t> take_bytes() { return std::move(out_); }

 private:
  void write_varint(std::uint64_t v);
  std::vector<std::uint8_t> out_;
  std::optional<std::string> error_;
};

// One value of a model type (every record, enum and variant of the lens system, ghost setups,
// render settings and preset, the request records of host_texture.hpp and the old layouts of
// compact_legacy.hpp; not the container header, whose date-time has no compact form).
template <class T>
std::expected<T, CompactError> read_compact_value(CompactReader& reader);
template <class T>
void write_compact_value(CompactWriter& writer, const T& value);

struct CompactWriteError {
  std::string message;
};

// The whole encoding of one value.
template <class T>
std::expected<std::vector<std::uint8_t>, CompactWriteError> encode_compact(const T& value);

// ---- element readers -----------------------------------------------------------------------
//
// Used inside a larger record whose remaining field count is `fields_left`: when it is zero
// there is no element to read (nullopt); otherwise one is read and the count goes down.

template <class T>
using CompactElement = std::expected<std::optional<T>, CompactError>;

CompactElement<RenderPreset> read_render_preset_sequence(CompactReader& reader,
                                                         std::size_t& fields_left);
CompactElement<std::optional<HostTexture>> read_optional_host_texture(CompactReader& reader,
                                                                      std::size_t& fields_left);
CompactElement<HostTextureSet> read_optional_texture_set(CompactReader& reader,
                                                         std::size_t& fields_left);
CompactElement<IntRect> read_int_rect_element(CompactReader& reader, std::size_t& fields_left);
CompactElement<std::optional<std::string>> read_optional_string(CompactReader& reader,
                                                                std::size_t& fields_left);
CompactElement<std::vector<GhostSetup>> read_ghost_setup_list(CompactReader& reader,
                                                              std::size_t& fields_left);
CompactElement<std::vector<LegacyGhostSetup>> read_legacy_ghost_setup_list(
    CompactReader& reader, std::size_t& fields_left);

// ---- whole payloads ------------------------------------------------------------------------
//
// Each reads a decrypted old preset payload from its first byte; bytes after the preset are not
// examined.

// The current layout of a whole Preset (thumbnail as an optional JPEG byte string).
std::expected<Preset, CompactError> decode_compact_preset(std::span<const std::uint8_t> bytes);

// The old layout, converted: metadata, thumbnail and editor state take their defaults.
std::expected<Preset, CompactError> decode_legacy_compact_preset(
    std::span<const std::uint8_t> bytes);

}  // namespace zelvik::core
