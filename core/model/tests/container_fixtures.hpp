/*
 * Assembles preset container bytes by hand so that tests can combine parts that do not belong
 * together. container_bytes joins a header from header_json, an optional thumbnail section from
 * block_with_length and a sealed body from sealed_text. set_u32 can then overwrite a length in the
 * finished bytes. Nothing here checks that the parts agree.
 */
#pragma once
// Hand-built preset containers for the reader's tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/container.hpp"
#include "core/model/json.hpp"
#include "core/model/tests/compact_fixtures.hpp"

namespace zelvik::core::testing {

using ByteVector = std::vector<std::uint8_t>;

// Stores v low byte first without growing b, so at + 4 must not exceed b.size(). For v = 0x0102
// the bytes are 02 01 00 00.
inline void set_u32(ByteVector& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t get_u32(const ByteVector& b, std::size_t at) {
  // The top byte is widened to unsigned first, since as an int a value of 0x80 or more would shift
  // into the sign bit.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

inline ByteVector concat(ByteVector a, const ByteVector& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The u32 length T followed by the block.
inline ByteVector block_with_length(const ByteVector& block) {
  ByteVector out(4);
  set_u32(out, 0, static_cast<std::uint32_t>(block.size()));
  return concat(out, block);
}

inline ByteVector thumbnail_block_of(const Thumbnail& t) {
  return encode_thumbnail_block(t);
}

inline std::string header_json(std::uint32_t version) {
  PresetContainerHeader h;
  h.version = version;
  h.metadata.author_name = "Header Author";
  h.preview.label = "sample";
  h.preview.element_count = 6;
  h.preview.last_edited_utc = OffsetDateTime{2024, 366, 23, 59, 59, 0, 0, 0, 0};
  return write_json(h).value();
}

// Magic, N, the header text, then `after_header` (T and the block, or nothing), then the body.
inline ByteVector container_bytes(std::string_view header, const ByteVector& after_header,
                                  const ByteVector& body) {
  ByteVector out(kPresetContainerMagic.begin(), kPresetContainerMagic.end());
  // Makes room for N after the 8 magic bytes.
  out.resize(12);
  set_u32(out, 8, static_cast<std::uint32_t>(header.size()));
  out.insert(out.end(), header.begin(), header.end());
  return concat(concat(out, after_header), body);
}

inline ByteVector sealed_text(std::string_view text) {
  return seal_preset_payload(ByteVector(text.begin(), text.end())).value();
}

inline ByteVector sealed_render_preset() {
  return sealed_text(write_json(sample_render_preset()).value());
}

}  // namespace zelvik::core::testing
