/*
 * Turns model values into the positional binary form and back. Field tables describe the records,
 * and two recursive templates, read_value and write_value, choose at compile time how each type is
 * laid out and call the reader and writer primitives for the leaves. The two must stay mirror
 * images, since the bytes carry no names or type marks and a mismatch shifts everything behind it.
 * Read failures travel up as CompactError through each level, while a write failure is stored in
 * the writer and checked at the end. Old layouts are read through their own tables first and then
 * converted to the current model.
 */
#include "core/model/compact.hpp"

#include <bit>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/model/schema.hpp"
#include "core/model/thumbnail_encoding.hpp"
#include "core/model/type_traits.hpp"
#include "core/util/utf8.hpp"

// read_f32, read_f64 and the bulk float copy in read_value use memcpy on the input, which gives
// the right numbers only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "the compact form copies floats as little-endian bytes");

// Field tables of the records that exist only in the compact form. Names serve debugging; the
// compact form stores none.
namespace zelvik::core::schema {

// The specialisations in this block must come before the templates below are instantiated for
// these types. The entries set what is read and written, so adding, removing or retyping one
// changes the byte layout.
template <>
struct Record<IntRect> {
  static constexpr std::string_view name = "IntRect";
  static constexpr auto fields = std::make_tuple(req("x1", &IntRect::x1), req("y1", &IntRect::y1),
                                                 req("x2", &IntRect::x2), req("y2", &IntRect::y2));
};
// The number of names is also the limit for the index: with one name, only index 0 is accepted
// when reading.
template <>
struct Enum<PixelFormat> {
  static constexpr std::string_view name = "PixelFormat";
  static constexpr std::array<std::string_view, 1> names{"RgbaF32"};
};
// The name differs from the C++ type here, which has no effect on the bytes.
template <>
struct Record<HostTextureMapping> {
  static constexpr std::string_view name = "TextureMapping";
  static constexpr auto fields = std::make_tuple(req("scale_x", &HostTextureMapping::scale_x),
                                                 req("scale_y", &HostTextureMapping::scale_y),
                                                 req("offset_x", &HostTextureMapping::offset_x),
                                                 req("offset_y", &HostTextureMapping::offset_y));
};
template <>
struct Record<HostTexture> {
  static constexpr std::string_view name = "HostTexture";
  static constexpr auto fields =
      std::make_tuple(req("width", &HostTexture::width), req("height", &HostTexture::height),
                      req("format", &HostTexture::format), req("pixels", &HostTexture::pixels),
                      req("mapping", &HostTexture::mapping));
};
template <>
struct Record<HostTextureSet> {
  static constexpr std::string_view name = "HostTextureSet";
  static constexpr auto fields =
      std::make_tuple(req("format_texture", &HostTextureSet::format_texture),
                      req("drive_texture", &HostTextureSet::drive_texture),
                      req("iris_texture", &HostTextureSet::iris_texture),
                      req("dirtmap_texture", &HostTextureSet::dirtmap_texture),
                      req("barrel_texture", &HostTextureSet::barrel_texture),
                      req("occlusion_texture", &HostTextureSet::occlusion_texture));
};

// Holds three values, while the current Iris takes five; convert_legacy_elements supplies the
// other two.
template <>
struct Record<LegacyIris> {
  static constexpr std::string_view name = "LegacyIris";
  static constexpr auto fields =
      std::make_tuple(req("blade_count", &LegacyIris::blade_count),
                      req("opening_radius_mm", &LegacyIris::opening_radius_mm),
                      req("rotation", &LegacyIris::rotation));
};
// The names must match the variant's alternatives in number, which read_value asserts, and should
// follow their order, because the stored index is the position of the alternative.
template <>
struct Variant<LegacyElementKind> {
  static constexpr std::string_view name = "LegacyElementKind";
  static constexpr std::array<std::string_view, 4> names{"LensFace", "BodyBarrel", "Iris",
                                                         "Sensor"};
};
template <>
struct Record<LegacyElementRecord> {
  static constexpr std::string_view name = "LegacyElementRecord";
  static constexpr auto fields = std::make_tuple(
      req("default_separation_mm", &LegacyElementRecord::default_separation_mm),
      req("offset_x_mm", &LegacyElementRecord::offset_x_mm),
      req("offset_y_mm", &LegacyElementRecord::offset_y_mm),
      req("kind", &LegacyElementRecord::kind),
      req("material_after", &LegacyElementRecord::material_after),
      req("coating", &LegacyElementRecord::coating), req("label", &LegacyElementRecord::label));
};
template <>
struct Record<LegacyLensSystem> {
  static constexpr std::string_view name = "LegacyLensSystem";
  static constexpr auto fields = std::make_tuple(req("elements", &LegacyLensSystem::elements),
                                                 req("label", &LegacyLensSystem::label));
};
// Five fields, against seven in the GhostTweaks that convert_legacy_ghost_setups builds. The old
// layout needs its own table because reading two more fields would eat bytes of the next value.
template <>
struct Record<LegacyGhostTweaks> {
  static constexpr std::string_view name = "LegacyGhostTweaks";
  static constexpr auto fields = std::make_tuple(
      req("render", &LegacyGhostTweaks::render), req("brightness", &LegacyGhostTweaks::brightness),
      req("red", &LegacyGhostTweaks::red), req("green", &LegacyGhostTweaks::green),
      req("blue", &LegacyGhostTweaks::blue));
};
template <>
struct Record<LegacyGhostSetup> {
  static constexpr std::string_view name = "LegacyGhostSetup";
  static constexpr auto fields = std::make_tuple(req("path_id", &LegacyGhostSetup::path_id),
                                                 req("kind", &LegacyGhostSetup::kind),
                                                 req("tweaks", &LegacyGhostSetup::tweaks));
};
template <>
struct Record<LegacyGhostSetups> {
  static constexpr std::string_view name = "LegacyGhostSetups";
  static constexpr auto fields =
      std::make_tuple(req("lens_ghost_render_count", &LegacyGhostSetups::lens_ghost_render_count),
                      req("body_ghost_render_count", &LegacyGhostSetups::body_ghost_render_count),
                      req("lens_ghosts", &LegacyGhostSetups::lens_ghosts),
                      req("lens_body_ghosts", &LegacyGhostSetups::lens_body_ghosts));
};
// Top level of the old layout. It has just these three parts, so the remaining members of Preset
// cannot come from such a payload.
template <>
struct Record<LegacyCompactPreset> {
  static constexpr std::string_view name = "LegacyCompactPreset";
  static constexpr auto fields =
      std::make_tuple(req("lens_system", &LegacyCompactPreset::lens_system),
                      req("render_settings", &LegacyCompactPreset::render_settings),
                      req("ghost_setups", &LegacyCompactPreset::ghost_setups));
};

}  // namespace zelvik::core::schema

namespace zelvik::core {

std::string_view compact_error_text(CompactErrorKind kind) {
  switch (kind) {
    case CompactErrorKind::EndOfInput:
      return "unexpected end of input";
    case CompactErrorKind::MalformedVarint:
      return "malformed varint";
    case CompactErrorKind::InvalidBoolean:
      return "invalid boolean";
    case CompactErrorKind::InvalidOptionTag:
      return "invalid option tag";
    case CompactErrorKind::InvalidText:
      return "invalid UTF-8 text";
    case CompactErrorKind::InvalidValue:
      return "invalid value";
  }
  // Reached only when kind holds a number outside the enumerators; the switch has no default, so a
  // compiler can warn about an enumerator that lacks a case.
  return "invalid value";
}

namespace {

// The result converts to std::expected of whatever value type the caller returns, so one helper
// serves all the readers.
std::unexpected<CompactError> fail(CompactErrorKind kind) {
  return std::unexpected(CompactError{kind});
}

// Reads seven bits per byte, lowest group first, until a byte without the top bit. AC 02 gives
// 0x2C + (2 << 7) = 300. MaxBytes and LastByteLimit together keep the value within U. pos moves
// past each byte looked at, even when the read then fails.
template <class U, int MaxBytes, std::uint8_t LastByteLimit>
std::expected<U, CompactError> read_varint(std::span<const std::uint8_t> bytes, std::size_t& pos) {
  U value = 0;
  for (int i = 0; i < MaxBytes; ++i) {
    if (pos >= bytes.size()) return fail(CompactErrorKind::EndOfInput);
    const std::uint8_t b = bytes[pos++];
    // The last permitted byte may neither ask for another one nor carry bits beyond the width of
    // U. For 32 bits, FF FF FF FF 0F is the largest value, and a fifth byte of 10 would set bit
    // 32, so it is malformed.
    if (i == MaxBytes - 1 && (b & 0x80 || b > LastByteLimit)) {
      return fail(CompactErrorKind::MalformedVarint);
    }
    value |= static_cast<U>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return fail(CompactErrorKind::MalformedVarint);  // not reached: the last byte returns above
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::span<const std::uint8_t> s) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

}  // namespace

// ---- reader primitives ---------------------------------------------------------------------

std::expected<std::uint8_t, CompactError> CompactReader::read_u8() {
  if (pos_ >= bytes_.size()) return fail(CompactErrorKind::EndOfInput);
  return bytes_[pos_++];
}

// Four bytes supply 28 bits, so the fifth may add only four more, hence the limit 15.
std::expected<std::uint32_t, CompactError> CompactReader::read_u32() {
  return read_varint<std::uint32_t, 5, 15>(bytes_, pos_);
}

// Nine bytes supply 63 bits, which leaves a single bit for the tenth, hence the limit 1.
std::expected<std::uint64_t, CompactError> CompactReader::read_u64() {
  return read_varint<std::uint64_t, 10, 1>(bytes_, pos_);
}

std::expected<std::int32_t, CompactError> CompactReader::read_i32() {
  auto v = read_u32();
  if (!v) return std::unexpected(v.error());
  // Undoes the zigzag: the low bit is the sign and the rest the magnitude. 3 gives 1 ^ -1 = -2, 4
  // gives 2 ^ 0 = 2, and 4294967295 gives the smallest int32.
  return static_cast<std::int32_t>(*v >> 1) ^ -static_cast<std::int32_t>(*v & 1);
}

std::expected<float, CompactError> CompactReader::read_f32() {
  // take checks the length first, so a short input fails without moving the position. The memcpy
  // avoids an unaligned read, as the four bytes may start anywhere. Any bit pattern is accepted,
  // NaN and infinity included.
  auto b = take(4);
  if (!b) return std::unexpected(b.error());
  std::uint32_t bits;
  std::memcpy(&bits, b->data(), 4);
  return std::bit_cast<float>(bits);
}

std::expected<double, CompactError> CompactReader::read_f64() {
  auto b = take(8);
  if (!b) return std::unexpected(b.error());
  std::uint64_t bits;
  std::memcpy(&bits, b->data(), 8);
  return std::bit_cast<double>(bits);
}

std::expected<bool, CompactError> CompactReader::read_bool() {
  auto b = read_u8();
  if (!b) return std::unexpected(b.error());
  // Other values are refused rather than read as true, so a reader that has lost its place in the
  // layout tends to stop here instead of going on with wrong data.
  if (*b > 1) return fail(CompactErrorKind::InvalidBoolean);
  return *b == 1;
}

// Same byte rule as read_bool, but with its own error kind, so the message tells a bad presence
// tag from a bad boolean.
std::expected<bool, CompactError> CompactReader::read_option_tag() {
  auto b = read_u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) return fail(CompactErrorKind::InvalidOptionTag);
  return *b == 1;
}

std::expected<std::uint32_t, CompactError> CompactReader::read_variant_index(
    std::uint32_t variant_count) {
  auto v = read_u32();
  if (!v) return v;
  // The index later selects an enumerator or a variant alternative, so it has to be checked before
  // either use. With four alternatives, 3 passes and 4 fails.
  if (*v >= variant_count) return fail(CompactErrorKind::InvalidValue);
  return v;
}

// The full 64-bit count is compared before it is narrowed to size_t, so a huge claimed length
// cannot wrap into a small one. The result is a view into the input and lives only as long as
// those bytes; on failure the position stays put.
std::expected<std::span<const std::uint8_t>, CompactError> CompactReader::take(std::uint64_t n) {
  if (n > remaining()) return fail(CompactErrorKind::EndOfInput);
  auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

// The length counts bytes, not characters. The bytes are bounded by take and checked as UTF-8
// before the string is built, so a false length causes no large allocation.
std::expected<std::string, CompactError> CompactReader::read_text() {
  auto n = read_u64();
  if (!n) return std::unexpected(n.error());
  auto b = take(*n);
  if (!b) return std::unexpected(b.error());
  if (!valid_utf8(*b)) return fail(CompactErrorKind::InvalidText);
  return std::string(reinterpret_cast<const char*>(b->data()), b->size());
}

std::expected<std::vector<std::uint8_t>, CompactError> CompactReader::read_byte_string() {
  auto n = read_u64();
  if (!n) return std::unexpected(n.error());
  auto b = take(*n);
  if (!b) return std::unexpected(b.error());
  // Copies the bytes, so unlike the span from take the result does not depend on the input buffer.
  return std::vector<std::uint8_t>(b->begin(), b->end());
}

// ---- writer primitives ---------------------------------------------------------------------

void CompactWriter::write_varint(std::uint64_t v) {
  // Emits the low seven bits with the top bit set while more remain. 300 becomes AC 02; 0 skips
  // the loop and is written as a single 00 byte.
  while (v >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void CompactWriter::write_i32(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  // Zigzag keeps small negative numbers short: -1 becomes 1, 1 becomes 2, -2 becomes 3. The
  // doubling is done on the unsigned copy, where it cannot overflow, and v >> 31 is all ones for a
  // negative value and zero otherwise.
  write_varint((u << 1) ^ static_cast<std::uint32_t>(v >> 31));
}

void CompactWriter::write_f32(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  // Shifting the bits out lowest byte first gives the order read_f32 expects: 1.0 is 00 00 80 3F.
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void CompactWriter::write_f64(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void CompactWriter::write_text(std::string_view text) {
  write_varint(text.size());
  out_.insert(out_.end(), text.begin(), text.end());
}

void CompactWriter::write_byte_string(std::span<const std::uint8_t> bytes) {
  write_varint(bytes.size());
  write_raw(bytes);
}

// Adds no count, so the reader must learn the length some other way; write_byte_string writes the
// count first and then calls this.
void CompactWriter::write_raw(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

// ---- generic values ------------------------------------------------------------------------

namespace {

// Declared ahead because read_variant_payload and read_value call each other for nested types.
template <class T>
std::expected<T, CompactError> read_value(CompactReader& r);

template <class V, std::size_t... I>
std::expected<V, CompactError> read_variant_payload(CompactReader& r, std::uint32_t index,
                                                    std::index_sequence<I...>) {
  std::expected<V, CompactError> out = fail(CompactErrorKind::InvalidValue);
  (void)((index == I ? (
                           out = [&]() -> std::expected<V, CompactError> {
                             using Alt = std::variant_alternative_t<I, V>;
                             auto alt = read_value<Alt>(r);
                             if (!alt) return std::unexpected(alt.error());
                             // Building by position rather than by type keeps the stored index
                             // exact, even if another alternative could also be constructed from
                             // the same value.
                             return V(std::in_place_index<I>, std::move(*alt));
                           }(),
                           true)
                     : false) ||
         ...);
  return out;
}

// The first matching branch wins, so types with a special form, such as Thumbnail, are tested
// before the general shapes. A new branch needs its twin in write_value.
template <class T>
std::expected<T, CompactError> read_value(CompactReader& r) {
  if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return r.read_u8();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return r.read_u32();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return r.read_u64();
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return r.read_i32();
  } else if constexpr (std::is_same_v<T, float>) {
    return r.read_f32();
  } else if constexpr (std::is_same_v<T, double>) {
    return r.read_f64();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.read_text();
  } else if constexpr (std::is_same_v<T, Air>) {
    // Consumes no bytes. The variant index in front of it has already said everything.
    return Air{};
  } else if constexpr (std::is_same_v<T, RefractiveIndex>) {
    auto v = r.read_f64();
    if (!v) return std::unexpected(v.error());
    return RefractiveIndex{*v};
  } else if constexpr (std::is_same_v<T, Thumbnail>) {
    // A byte string holding a JPEG stream, decoded as the JSON form decodes it.
    auto bytes = r.read_byte_string();
    if (!bytes) return std::unexpected(bytes.error());
    auto image = decode_thumbnail_jpeg(*bytes);
    // CompactError carries only a kind, so the JPEG decoder's own message is dropped here.
    if (!image) return fail(CompactErrorKind::InvalidValue);
    return std::move(*image);
  } else if constexpr (kIsOptional<T>) {
    auto present = r.read_option_tag();
    if (!present) return std::unexpected(present.error());
    if (!*present) return T{};
    auto v = read_value<typename T::value_type>(r);
    if (!v) return std::unexpected(v.error());
    // Wraps the value explicitly, so the result is engaged whenever the tag was 1.
    return T(std::move(*v));
  } else if constexpr (kIsVector<T>) {
    using U = typename T::value_type;
    auto count = r.read_u64();
    if (!count) return std::unexpected(count.error());
    T out;
    if constexpr (std::is_same_v<U, float>) {
      // Clip images are large: copy them in one go once the bytes are known to be there.
      if (*count > r.remaining() / sizeof(float)) return fail(CompactErrorKind::EndOfInput);
      // The product cannot wrap, because the check above divided instead of multiplying: with 10
      // bytes left, 10 / 4 = 2, so a count of 3 has already failed.
      auto bytes = r.take(*count * sizeof(float));
      if (!bytes) return std::unexpected(bytes.error());
      out.resize(static_cast<std::size_t>(*count));
      // An empty vector may return a null data pointer, which memcpy must not be given even for
      // zero bytes.
      if (!out.empty()) std::memcpy(out.data(), bytes->data(), bytes->size());
      return out;
    } else {
      // The count is only a claim at this point. For 100-byte elements the cap is 1048576 / 100 =
      // 10485 entries, and longer sequences grow as elements are actually read. A count above the
      // bytes left reserves nothing, and the loop then ends at the element that fails.
      out.reserve(compact_reservation(*count, r.remaining(), sizeof(U)));
      for (std::uint64_t i = 0; i < *count; ++i) {
        auto v = read_value<U>(r);
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
      }
      return out;
    }
  } else if constexpr (kIsArray<T>) {
    // No count is stored: the length is part of the type, so changing an array's size changes the
    // layout.
    T out{};
    for (auto& slot : out) {
      auto v = read_value<typename T::value_type>(r);
      if (!v) return std::unexpected(v.error());
      slot = std::move(*v);
    }
    return out;
  } else if constexpr (schema::IsEnum<T>) {
    auto index = r.read_variant_index(static_cast<std::uint32_t>(schema::Enum<T>::names.size()));
    if (!index) return std::unexpected(index.error());
    // Needs the enumerators to be numbered from 0 without gaps, in the order of the names table,
    // since only the table's size is checked.
    return static_cast<T>(*index);
  } else if constexpr (schema::IsVariant<T>) {
    constexpr std::size_t n = std::variant_size_v<T>;
    static_assert(schema::Variant<T>::names.size() == n);
    auto index = r.read_variant_index(static_cast<std::uint32_t>(n));
    if (!index) return std::unexpected(index.error());
    return read_variant_payload<T>(r, *index, std::make_index_sequence<n>{});
  } else if constexpr (schema::IsRecord<T>) {
    T out{};
    // The lambda cannot break out of for_each_field, so the first error is kept here and the later
    // calls return at once. Without that test, the remaining fields would be read from the wrong
    // position.
    std::optional<CompactError> error;
    schema::for_each_field<T>([&](const auto& field) {
      if (error) return;
      using M = typename std::remove_cvref_t<decltype(field)>::Type;
      auto v = read_value<M>(r);
      if (!v) {
        error = v.error();
        return;
      }
      out.*(field.member) = std::move(*v);
    });
    if (error) return std::unexpected(*error);
    return out;
  } else {
    // The condition depends on T, so it fires only when this branch is instantiated for an
    // unsupported type, not whenever the template is parsed.
    static_assert(sizeof(T) == 0, "type has no compact form");
  }
}

// Writes what read_value reads, branch for branch. It returns nothing; the one failure it can
// meet, in the thumbnail branch, is left in the writer.
template <class T>
void write_value(CompactWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.write_bool(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.write_u8(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    w.write_u32(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.write_u64(v);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    w.write_i32(v);
  } else if constexpr (std::is_same_v<T, float>) {
    w.write_f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.write_f64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.write_text(v);
  } else if constexpr (std::is_same_v<T, Air>) {
    // unit variant: nothing after the index
  } else if constexpr (std::is_same_v<T, RefractiveIndex>) {
    w.write_f64(v.value);
  } else if constexpr (std::is_same_v<T, Thumbnail>) {
    auto jpeg = encode_preset_thumbnail_jpeg(v);
    if (!jpeg) {
      // Nothing is written in place of the thumbnail and the surrounding fields still follow, so
      // the output is misaligned from here on. Callers have to look at the writer's error before
      // using the bytes.
      w.fail("thumbnail cannot be encoded: " + jpeg.error());
      return;
    }
    w.write_byte_string(*jpeg);
  } else if constexpr (kIsOptional<T>) {
    w.write_option_tag(v.has_value());
    if (v) write_value(w, *v);
  } else if constexpr (kIsVector<T>) {
    w.write_u64(v.size());
    // Floats go out one by one here, yet give the same bytes that the reader copies in one block:
    // a count, then four bytes each.
    for (const auto& e : v) write_value(w, e);
  } else if constexpr (kIsArray<T>) {
    for (const auto& e : v) write_value(w, e);
  } else if constexpr (schema::IsEnum<T>) {
    w.write_variant_index(static_cast<std::uint32_t>(v));
  } else if constexpr (schema::IsVariant<T>) {
    // index() is the position of the alternative, the same number that read_variant_payload
    // compares with I.
    w.write_variant_index(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& alt) { write_value(w, alt); }, v);
  } else if constexpr (schema::IsRecord<T>) {
    schema::for_each_field<T>([&](const auto& field) { write_value(w, v.*(field.member)); });
  } else {
    static_assert(sizeof(T) == 0, "type has no compact form");
  }
}

// Has three outcomes: an error, an empty optional when the enclosing record has no fields left, or
// the element. The count goes down before the read, so a failed element counts as used.
template <class T>
CompactElement<T> next_element(CompactReader& r, std::size_t& fields_left) {
  if (fields_left == 0) return std::optional<T>{};
  --fields_left;
  auto v = read_value<T>(r);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

}  // namespace

// Public entry to read_value for callers that read several values from one reader. On success the
// reader stands just behind the value.
template <class T>
std::expected<T, CompactError> read_compact_value(CompactReader& reader) {
  return read_value<T>(reader);
}

// Appends to a writer the caller owns, so several values can follow each other. The caller must
// check writer.error() afterwards.
template <class T>
void write_compact_value(CompactWriter& writer, const T& value) {
  write_value(writer, value);
}

// Uses a fresh writer and returns bytes only when no error was recorded, so partial output never
// leaves this function.
template <class T>
std::expected<std::vector<std::uint8_t>, CompactWriteError> encode_compact(const T& value) {
  CompactWriter w;
  write_value(w, value);
  if (w.error()) return std::unexpected(CompactWriteError{*w.error()});
  return w.take_bytes();
}

// The templates are defined in this source file, so other translation units can link only against
// the types instantiated here. A type that is missing from the list compiles elsewhere but fails
// at link time. Types used only as parts of a listed one need no entry, as read_value and
// write_value instantiate those themselves.
#define ZELVIK_COMPACT_INSTANTIATE(T)                                            \
  template std::expected<T, CompactError> read_compact_value<T>(CompactReader&); \
  template void write_compact_value<T>(CompactWriter&, const T&);                \
  template std::expected<std::vector<std::uint8_t>, CompactWriteError> encode_compact<T>(const T&);

ZELVIK_COMPACT_INSTANTIATE(bool)
ZELVIK_COMPACT_INSTANTIATE(std::uint8_t)
ZELVIK_COMPACT_INSTANTIATE(std::uint32_t)
ZELVIK_COMPACT_INSTANTIATE(std::uint64_t)
ZELVIK_COMPACT_INSTANTIATE(std::int32_t)
ZELVIK_COMPACT_INSTANTIATE(float)
ZELVIK_COMPACT_INSTANTIATE(double)
ZELVIK_COMPACT_INSTANTIATE(std::string)
ZELVIK_COMPACT_INSTANTIATE(std::optional<std::string>)
ZELVIK_COMPACT_INSTANTIATE(std::vector<float>)
// lens system
ZELVIK_COMPACT_INSTANTIATE(FlatLens)
ZELVIK_COMPACT_INSTANTIATE(SphericalLens)
ZELVIK_COMPACT_INSTANTIATE(CylindricalLens)
ZELVIK_COMPACT_INSTANTIATE(LensSurface)
ZELVIK_COMPACT_INSTANTIATE(Bump)
ZELVIK_COMPACT_INSTANTIATE(TextureMapping)
ZELVIK_COMPACT_INSTANTIATE(BodyBarrel)
ZELVIK_COMPACT_INSTANTIATE(Iris)
ZELVIK_COMPACT_INSTANTIATE(SensorElement)
ZELVIK_COMPACT_INSTANTIATE(ElementKind)
ZELVIK_COMPACT_INSTANTIATE(SimpleGlass)
ZELVIK_COMPACT_INSTANTIATE(SellmeierCoefficients)
ZELVIK_COMPACT_INSTANTIATE(Material)
ZELVIK_COMPACT_INSTANTIATE(Coating)
ZELVIK_COMPACT_INSTANTIATE(Element)
ZELVIK_COMPACT_INSTANTIATE(LensSystem)
// ghost setups
ZELVIK_COMPACT_INSTANTIATE(GhostKind)
ZELVIK_COMPACT_INSTANTIATE(GhostVisibilityFilter)
ZELVIK_COMPACT_INSTANTIATE(GhostIdentity)
ZELVIK_COMPACT_INSTANTIATE(GhostTweaks)
ZELVIK_COMPACT_INSTANTIATE(GhostSetup)
ZELVIK_COMPACT_INSTANTIATE(GhostSetups)
ZELVIK_COMPACT_INSTANTIATE(std::vector<GhostSetup>)
// render settings
ZELVIK_COMPACT_INSTANTIATE(WorkingColorSpace)
ZELVIK_COMPACT_INSTANTIATE(RenderEngine)
ZELVIK_COMPACT_INSTANTIATE(LightType)
ZELVIK_COMPACT_INSTANTIATE(SensorWindow)
ZELVIK_COMPACT_INSTANTIATE(PinHoleModel)
ZELVIK_COMPACT_INSTANTIATE(ProjectionSettings)
ZELVIK_COMPACT_INSTANTIATE(ImageSettings)
ZELVIK_COMPACT_INSTANTIATE(SimulationSettings)
ZELVIK_COMPACT_INSTANTIATE(StandardRenderSettings)
ZELVIK_COMPACT_INSTANTIATE(QualitySettings)
ZELVIK_COMPACT_INSTANTIATE(LegacyRenderSettings)
ZELVIK_COMPACT_INSTANTIATE(RendererSettings)
ZELVIK_COMPACT_INSTANTIATE(StarburstApertureSettings)
ZELVIK_COMPACT_INSTANTIATE(StarburstImperfectionSettings)
ZELVIK_COMPACT_INSTANTIATE(StarburstDirectionalBlurSettings)
ZELVIK_COMPACT_INSTANTIATE(StarburstPlacementSettings)
ZELVIK_COMPACT_INSTANTIATE(StarburstSettings)
ZELVIK_COMPACT_INSTANTIATE(GlowPlacementSettings)
ZELVIK_COMPACT_INSTANTIATE(GlowSettings)
ZELVIK_COMPACT_INSTANTIATE(ScreenSpaceLight)
ZELVIK_COMPACT_INSTANTIATE(Light3D)
ZELVIK_COMPACT_INSTANTIATE(LightBlur)
ZELVIK_COMPACT_INSTANTIATE(LightSettings)
ZELVIK_COMPACT_INSTANTIATE(RenderSettings)
// presets
ZELVIK_COMPACT_INSTANTIATE(PresetMetadata)
ZELVIK_COMPACT_INSTANTIATE(PresetCursorSettings)
ZELVIK_COMPACT_INSTANTIATE(PresetGuiState)
ZELVIK_COMPACT_INSTANTIATE(Thumbnail)
ZELVIK_COMPACT_INSTANTIATE(std::optional<Thumbnail>)
ZELVIK_COMPACT_INSTANTIATE(RenderPreset)
ZELVIK_COMPACT_INSTANTIATE(Preset)
// request records
ZELVIK_COMPACT_INSTANTIATE(IntRect)
ZELVIK_COMPACT_INSTANTIATE(PixelFormat)
ZELVIK_COMPACT_INSTANTIATE(HostTextureMapping)
ZELVIK_COMPACT_INSTANTIATE(HostTexture)
ZELVIK_COMPACT_INSTANTIATE(std::optional<HostTexture>)
ZELVIK_COMPACT_INSTANTIATE(HostTextureSet)
// old layouts
ZELVIK_COMPACT_INSTANTIATE(LegacyIris)
ZELVIK_COMPACT_INSTANTIATE(LegacyElementKind)
ZELVIK_COMPACT_INSTANTIATE(LegacyElementRecord)
ZELVIK_COMPACT_INSTANTIATE(LegacyLensSystem)
ZELVIK_COMPACT_INSTANTIATE(LegacyGhostTweaks)
ZELVIK_COMPACT_INSTANTIATE(LegacyGhostSetup)
ZELVIK_COMPACT_INSTANTIATE(LegacyGhostSetups)
ZELVIK_COMPACT_INSTANTIATE(std::vector<LegacyGhostSetup>)
ZELVIK_COMPACT_INSTANTIATE(LegacyCompactPreset)

#undef ZELVIK_COMPACT_INSTANTIATE

// ---- element readers -----------------------------------------------------------------------

CompactElement<RenderPreset> read_render_preset_sequence(CompactReader& reader,
                                                         std::size_t& fields_left) {
  return next_element<RenderPreset>(reader, fields_left);
}

CompactElement<std::optional<HostTexture>> read_optional_host_texture(CompactReader& reader,
                                                                      std::size_t& fields_left) {
  // Two levels of absence must be kept apart: an empty outer optional means the record had no such
  // field, while an engaged outer one with an empty inner means the field was there with tag 0.
  return next_element<std::optional<HostTexture>>(reader, fields_left);
}

CompactElement<HostTextureSet> read_optional_texture_set(CompactReader& reader,
                                                         std::size_t& fields_left) {
  return next_element<HostTextureSet>(reader, fields_left);
}

CompactElement<IntRect> read_int_rect_element(CompactReader& reader, std::size_t& fields_left) {
  return next_element<IntRect>(reader, fields_left);
}

CompactElement<std::optional<std::string>> read_optional_string(CompactReader& reader,
                                                                std::size_t& fields_left) {
  // With fields_left 0 the outer optional is empty and no byte is read. With fields_left 1 and the
  // byte 00, the outer one is engaged, the inner one is empty and fields_left becomes 0.
  return next_element<std::optional<std::string>>(reader, fields_left);
}

CompactElement<std::vector<GhostSetup>> read_ghost_setup_list(CompactReader& reader,
                                                              std::size_t& fields_left) {
  return next_element<std::vector<GhostSetup>>(reader, fields_left);
}

CompactElement<std::vector<LegacyGhostSetup>> read_legacy_ghost_setup_list(
    CompactReader& reader, std::size_t& fields_left) {
  return next_element<std::vector<LegacyGhostSetup>>(reader, fields_left);
}

// ---- whole payloads ------------------------------------------------------------------------

std::vector<Element> convert_legacy_elements(const std::vector<LegacyElementRecord>& elements) {
  std::vector<Element> out;
  out.reserve(elements.size());
  for (const auto& e : elements) {
    Element element;
    element.default_separation_mm = e.default_separation_mm;
    element.offset_x_mm = e.offset_x_mm;
    element.offset_y_mm = e.offset_y_mm;
    element.kind = std::visit(
        [](const auto& kind) -> ElementKind {
          // Only the iris changed shape. Its three stored values are copied and the last two
          // members get the fixed values 0.5 and 1.0; the other alternatives convert to
          // ElementKind as they are.
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(kind)>, LegacyIris>) {
            return Iris{kind.blade_count, kind.opening_radius_mm, kind.rotation, 0.5, 1.0};
          } else {
            return kind;
          }
        },
        e.kind);
    element.material_after = e.material_after;
    element.coating = e.coating;
    element.label = e.label;
    out.push_back(std::move(element));
  }
  return out;
}

// Keeps order and number of the entries, duplicates included, so positions in the result match the
// old list.
std::vector<GhostSetup> convert_legacy_ghost_setups(const std::vector<LegacyGhostSetup>& setups) {
  std::vector<GhostSetup> out;
  out.reserve(setups.size());
  for (const auto& s : setups) {
    GhostSetup setup{s.path_id, s.kind, std::nullopt};
    // A setup without tweaks stays without them instead of getting a default set, so the
    // difference between absent and present survives the conversion.
    if (s.tweaks) {
      // The last two members do not exist in the old layout and are set to 0.
      setup.tweaks = GhostTweaks{s.tweaks->render,
                                 s.tweaks->brightness,
                                 s.tweaks->red,
                                 s.tweaks->green,
                                 s.tweaks->blue,
                                 0,
                                 0};
    }
    out.push_back(setup);
  }
  return out;
}

// Reads the payload as one Preset record. There is no version mark to test here, so the caller
// must already know which of the two layouts it holds.
std::expected<Preset, CompactError> decode_compact_preset(std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  return read_value<Preset>(r);
}

// Reads the complete old record before converting anything, so an error in the input returns no
// half-filled preset.
std::expected<Preset, CompactError> decode_legacy_compact_preset(
    std::span<const std::uint8_t> bytes) {
  CompactReader r(bytes);
  auto legacy = read_value<LegacyCompactPreset>(r);
  if (!legacy) return std::unexpected(legacy.error());
  Preset p;
  p.lens_system.elements = convert_legacy_elements(legacy->lens_system.elements);
  p.lens_system.label = std::move(legacy->lens_system.label);
  // Moved over whole, with no conversion, unlike the elements and ghost setups around it.
  p.render_settings = std::move(legacy->render_settings);
  // Both counts are taken as stored; they are not compared with the lengths of the lists.
  p.ghost_setups.lens_ghost_render_count = legacy->ghost_setups.lens_ghost_render_count;
  p.ghost_setups.body_ghost_render_count = legacy->ghost_setups.body_ghost_render_count;
  p.ghost_setups.lens_ghosts = convert_legacy_ghost_setups(legacy->ghost_setups.lens_ghosts);
  p.ghost_setups.lens_body_ghosts =
      convert_legacy_ghost_setups(legacy->ghost_setups.lens_body_ghosts);
  return p;
}

}  // namespace zelvik::core
