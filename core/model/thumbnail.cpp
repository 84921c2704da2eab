/*
 * Converts between JPEG streams and tightly packed RGBA pixels through the TurboJPEG API. Decoding
 * reads the header first, so the size is checked against the memory limit before the pixel buffer
 * is allocated. Encoding checks the pixel count before the library sees a raw pointer. Each call
 * creates its own codec handle, so no state is shared between calls, and codec failures come back
 * as text.
 */
#include "core/model/thumbnail.hpp"

#include <turbojpeg.h>

#include <memory>

namespace zelvik::core {

namespace {

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(static_cast<tjhandle>(h)); }
};
using TjHandle = std::unique_ptr<void, TjDeleter>;

// Copies the text into a string, so the message outlives the handle that is destroyed when the
// caller returns.
std::string tj_message(tjhandle h) {
  const char* msg = tjGetErrorStr2(h);
  return msg ? std::string(msg) : std::string("JPEG codec failure");
}

}  // namespace

std::expected<Thumbnail, std::string> decode_thumbnail_jpeg(std::span<const std::uint8_t> jpeg) {
  if (jpeg.empty()) return std::unexpected(std::string("empty JPEG stream"));
  TjHandle h(tjInitDecompress());
  if (!h) return std::unexpected(std::string("cannot create a JPEG decoder"));
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width,
                          &height, &subsamp, &colorspace) != 0) {
    return std::unexpected(tj_message(h.get()));
  }
  if (width <= 0 || height <= 0) return std::unexpected(std::string("JPEG has no pixels"));
  // The decoder holds the RGBA result plus roughly one more plane set of working buffers.
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  // Eight bytes a pixel against 512 MiB allows 67108864 pixels: 8192 x 8192 just passes, 8193 x
  // 8192 is refused. The 64-bit product keeps large sides from overflowing int.
  if (pixels * 8 > kThumbnailDecodeLimitBytes) {
    return std::unexpected(std::string("JPEG image exceeds the decoder memory limit"));
  }
  Thumbnail out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  out.rgba.resize(pixels * 4);
  if (tjDecompress2(h.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), out.rgba.data(),
                    width, 0, height, TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0) {
    // A warning (for example extraneous bytes) still leaves a complete image.
    if (tjGetErrorCode(h.get()) != TJERR_WARNING) return std::unexpected(tj_message(h.get()));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_thumbnail_jpeg(const Thumbnail& image,
                                                                            int quality) {
  const std::uint64_t expected_size =
      static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) * 4;
  // The encoder gets a pointer without a length, so a short buffer would be read past its end. A
  // 16 x 8 image needs exactly 512 bytes.
  if (image.width == 0 || image.height == 0 || image.rgba.size() != expected_size) {
    return std::unexpected(std::string("thumbnail size does not match its pixels"));
  }
  // Also stops sizes whose byte count wrapped above: 2^31 x 2^31 x 4 becomes 0 and would match an
  // empty pixel vector.
  if (image.width > 65535 || image.height > 65535) {
    return std::unexpected(std::string("thumbnail is larger than a JPEG can hold"));
  }
  TjHandle h(tjInitCompress());
  if (!h) return std::unexpected(std::string("cannot create a JPEG encoder"));
  // Starting from null makes the library allocate the output, which has to be released with
  // tjFree.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(h.get(), image.rgba.data(), static_cast<int>(image.width), 0,
                  static_cast<int>(image.height), TJPF_RGBA, &buf, &size, TJSAMP_420, quality,
                  TJFLAG_ACCURATEDCT) != 0) {
    if (buf) tjFree(buf);
    return std::unexpected(tj_message(h.get()));
  }
  std::vector<std::uint8_t> out(buf, buf + size);
  tjFree(buf);
  return out;
}

}  // namespace zelvik::core
