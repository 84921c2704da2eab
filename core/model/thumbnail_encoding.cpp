/*
 * Turns a thumbnail into the JPEG stream that a preset stores. Size and pixel count are checked
 * first, then TurboJPEG compresses into a buffer of its own, and the bytes are copied to a vector
 * whose JFIF version is patched last. Handle and buffer are both held by owning pointers, so early
 * returns release them.
 */
#include "core/model/thumbnail_encoding.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <memory>

namespace zelvik::core {

namespace {

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(static_cast<tjhandle>(h)); }
};

struct TjBufferDeleter {
  void operator()(unsigned char* p) const { tjFree(p); }
};

// libjpeg-turbo writes JFIF 1.01; stored thumbnails say 1.02. The APP0 segment directly follows
// SOI: FF D8 FF E0 <length 16> "JFIF\0" <major> <minor> ...
void mark_jfif_1_02(std::vector<std::uint8_t>& jpeg) {
  static constexpr std::array<std::uint8_t, 11> prefix{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10,
                                                       'J',  'F',  'I',  'F',  0x00};
  // The length test comes first and keeps indexes 11 and 12 in range. A stream that does not start
  // with this exact header, or whose major version is not 1, is left unchanged.
  if (jpeg.size() > 13 && std::equal(prefix.begin(), prefix.end(), jpeg.begin()) && jpeg[11] == 1) {
    jpeg[12] = 2;
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_preset_thumbnail_jpeg(
    const Thumbnail& image) {
  if (image.width == 0 || image.height == 0 || image.width > kMaxStoredThumbnailSide ||
      image.height > kMaxStoredThumbnailSide) {
    return std::unexpected(std::string("thumbnail size is outside 1 to 65535 pixels"));
  }
  // The side limit above keeps this product far from 64-bit overflow: at most 65535 x 65535 x 4 =
  // 17179344900, which would not fit in 32 bits.
  const std::uint64_t expected_size =
      static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) * 4;
  if (image.rgba.size() != expected_size) {
    return std::unexpected(std::string("thumbnail pixels do not match its size"));
  }
  std::unique_ptr<void, TjDeleter> handle(tjInitCompress());
  if (!handle) return std::unexpected(std::string("cannot create a JPEG encoder"));
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(static_cast<tjhandle>(handle.get()), image.rgba.data(),
                             static_cast<int>(image.width), 0, static_cast<int>(image.height),
                             TJPF_RGBA, &raw, &size, TJSAMP_444, 85, TJFLAG_ACCURATEDCT);
  // Takes ownership before the result is checked, so the buffer is freed on failure too, and if
  // the copy below throws.
  std::unique_ptr<unsigned char, TjBufferDeleter> buffer(raw);
  if (rc != 0) {
    const char* msg = tjGetErrorStr2(static_cast<tjhandle>(handle.get()));
    return std::unexpected(std::string(msg ? msg : "JPEG encoder failure"));
  }
  std::vector<std::uint8_t> out(raw, raw + size);
  mark_jfif_1_02(out);
  return out;
}

}  // namespace zelvik::core
