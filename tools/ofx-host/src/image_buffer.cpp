/*
 * Builds guarded pixel buffers in the layouts a plug-in may meet and moves pictures between them,
 * float RGBA and image files. Both buffer factories go through allocate(), which checks the layout
 * and fixes where the first row starts; store_pixel() and pixel() then use the same offset
 * arithmetic for writing and reading. Buffers count rows from the bottom, while FloatImage and
 * files start at the top, so the conversions flip rows. File reading turns any channel count into
 * RGBA, and both writers share one path that finishes a temporary file before renaming it.
 */
#include "tools/ofx-host/src/image_buffer.h"

#include "platform/ofx/ofx_image_effect.h"

#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imageio.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace zelvik::ofx_host {
namespace {

// Size of one band; a buffer has one before and one after its pixel bytes.
constexpr std::size_t kGuardBytes = 256;
constexpr unsigned char kGuardByte = 0xA5;
// Images of the test host stay small; anything larger is a mistake in a test.
constexpr long long kMaxImageBytes = 1LL << 30;
// Limits both sides before allocate() multiplies them, which keeps the size arithmetic well within
// long long.
constexpr int kMaxImageSide = 1 << 15;

// An unknown depth counts as float here, and bytes_per_channel() must agree by giving 4 for it, or
// offsets and conversions would drift apart.
OIIO::TypeDesc type_of_depth(const std::string& depth) {
  if (depth == kOfxBitDepthByte) return OIIO::TypeDesc::UINT8;
  if (depth == kOfxBitDepthShort) return OIIO::TypeDesc::UINT16;
  if (depth == kOfxBitDepthHalf) return OIIO::TypeDesc::HALF;
  return OIIO::TypeDesc::FLOAT;
}

// Which of the RGBA channels a stored channel holds.
std::vector<int> channel_map(const std::string& components) {
  // Alpha is index 3 in RGBA, so a one-channel image reads and writes that slot and not red.
  if (components == kOfxImageComponentAlpha) return {3};
  if (components == kOfxImageComponentRGB) return {0, 1, 2};
  return {0, 1, 2, 3};
}

}  // namespace

// The limits are tested before the cast because converting a NaN or an out-of-range double to int
// is undefined. Values in between lose their fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
int saturate_int(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int>::min()))
    return std::numeric_limits<int>::min();
  if (value >= static_cast<double>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  return static_cast<int>(value);
}

int channel_count(const std::string& components) {
  return static_cast<int>(channel_map(components).size());
}

int bytes_per_channel(const std::string& depth) {
  if (depth == kOfxBitDepthByte) return 1;
  if (depth == kOfxBitDepthShort || depth == kOfxBitDepthHalf) return 2;
  return 4;
}

bool ImageBuffer::guards_intact() const {
  // A buffer that did not come from allocate(), such as a default one with empty storage, has no
  // bands to compare.
  if (storage.size() < 2 * kGuardBytes) return true;
  for (std::size_t i = 0; i < kGuardBytes; ++i)
    if (storage[i] != kGuardByte || storage[storage.size() - 1 - i] != kGuardByte) return false;
  return true;
}

// A position outside the bounds gives opaque black instead of reading memory.
std::array<float, 4> ImageBuffer::pixel(int x, int y) const {
  std::array<float, 4> out{0, 0, 0, 1};
  if (x < bounds.x1 || x >= bounds.x2 || y < bounds.y1 || y >= bounds.y2) return out;
  auto map = channel_map(components);
  int channel_bytes = bytes_per_channel(depth);
  // The row term is signed, so a negative stride steps back through storage. With RGBA half,
  // bounds starting at (10, 5), 160 row bytes and an offset of 256, pixel (12, 6) is at 256 + 160
  // + 2 * 2 * 4 = 432.
  long long offset =
      static_cast<long long>(data_offset) + static_cast<long long>(y - bounds.y1) * row_bytes +
      static_cast<long long>(x - bounds.x1) * channel_bytes * static_cast<long long>(map.size());
  float values[4] = {0, 0, 0, 0};
  OIIO::convert_pixel_values(type_of_depth(depth), storage.data() + offset, OIIO::TypeDesc::FLOAT,
                             values, static_cast<int>(map.size()));
  // Clears the default alpha of 1. RGB images keep that default, since their map never writes
  // index 3.
  if (components == kOfxImageComponentAlpha) out = {0, 0, 0, 0};
  for (std::size_t c = 0; c < map.size(); ++c) out[static_cast<std::size_t>(map[c])] = values[c];
  return out;
}

FloatImage ImageBuffer::to_float_rgba() const {
  FloatImage img;
  img.width = width();
  img.height = height();
  img.rgba.resize(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4);
  for (int row = 0; row < img.height; ++row) {
    // With y bounds 0 to 3, output row 0 takes y = 2, the top row of the image.
    int y = bounds.y2 - 1 - row;
    for (int col = 0; col < img.width; ++col) {
      auto p = pixel(bounds.x1 + col, y);
      std::memcpy(&img.rgba[(static_cast<std::size_t>(row) * img.width + col) * 4], p.data(),
                  sizeof(float) * 4);
    }
  }
  return img;
}

namespace {

// Fails on reversed or oversized bounds, a stride shorter than a row, or too many bytes. Zero
// width or height is accepted and gives a buffer without pixels.
std::expected<ImageBuffer, HostError> allocate(const BufferLayout& layout) {
  ImageBuffer b;
  b.depth = layout.depth;
  b.components = layout.components;
  b.premultiplication = layout.premultiplication;
  b.bounds = layout.bounds;
  b.rod = layout.bounds;
  // Widened before subtracting, so extreme bounds cannot overflow int.
  long long w = static_cast<long long>(layout.bounds.x2) - layout.bounds.x1;
  long long h = static_cast<long long>(layout.bounds.y2) - layout.bounds.y1;
  if (w < 0 || h < 0 || w > kMaxImageSide || h > kMaxImageSide)
    return std::unexpected(HostError{fmt::format("image bounds {}x{} are not usable", w, h)});
  long long tight = w * channel_count(layout.components) * bytes_per_channel(layout.depth);
  long long rb = layout.row_bytes == 0 ? tight : layout.row_bytes;
  // Size checks need the distance between rows, whatever the direction; the sign only matters for
  // the offset below.
  long long stride = rb < 0 ? -rb : rb;
  if (stride < tight)
    return std::unexpected(
        HostError{fmt::format("row bytes {} are fewer than a row of {} bytes", rb, tight)});
  if (stride * h > kMaxImageBytes)
    return std::unexpected(HostError{"image is larger than the test host allows"});
  b.row_bytes = static_cast<int>(rb);
  std::size_t body = static_cast<std::size_t>(stride * h);
  b.storage.assign(body + 2 * kGuardBytes, kGuardByte);
  // Zeroes the pixels together with any row padding, leaving the guard value only in the two
  // bands.
  std::fill(b.storage.begin() + kGuardBytes, b.storage.begin() + kGuardBytes + body, 0);
  // With a negative stride the bottom row lies last in memory. For 3 rows of -32 bytes it starts
  // at 256 + 64 = 320, and the next rows up at 288 and 256.
  b.data_offset = kGuardBytes + (rb < 0 && h > 0 ? static_cast<std::size_t>(stride * (h - 1)) : 0);
  return b;
}

// Does no bounds check: the caller must pass a position inside b.bounds. Channels the format lacks
// are dropped.
void store_pixel(ImageBuffer& b, int x, int y, const float* rgba) {
  auto map = channel_map(b.components);
  float values[4];
  for (std::size_t c = 0; c < map.size(); ++c) values[c] = rgba[map[c]];
  long long offset = static_cast<long long>(b.data_offset) +
                     static_cast<long long>(y - b.bounds.y1) * b.row_bytes +
                     static_cast<long long>(x - b.bounds.x1) * bytes_per_channel(b.depth) *
                         static_cast<long long>(map.size());
  OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, values, type_of_depth(b.depth),
                             b.storage.data() + offset, static_cast<int>(map.size()));
}

}  // namespace

std::expected<ImageBuffer, HostError> make_buffer(const BufferLayout& layout,
                                                  std::array<float, 4> fill) {
  auto b = allocate(layout);
  if (!b) return b;
  // A tightly packed empty buffer has no bytes between its bands, so storing the fill pixel would
  // overwrite the trailing guard.
  if (b->width() == 0 || b->height() == 0) return b;
  // Convert the fill once, then repeat its bytes over every pixel.
  store_pixel(*b, layout.bounds.x1, layout.bounds.y1, fill.data());
  std::size_t pixel_bytes = static_cast<std::size_t>(channel_count(b->components)) *
                            static_cast<std::size_t>(bytes_per_channel(b->depth));
  const unsigned char* first = b->storage.data() + b->data_offset;
  // Copied out because the loop also writes the first pixel, and memcpy must not have overlapping
  // source and destination.
  std::vector<unsigned char> pattern(first, first + pixel_bytes);
  for (int y = layout.bounds.y1; y < layout.bounds.y2; ++y) {
    unsigned char* row = b->storage.data() + static_cast<long long>(b->data_offset) +
                         static_cast<long long>(y - layout.bounds.y1) * b->row_bytes;
    for (int x = 0; x < b->width(); ++x)
      std::memcpy(row + static_cast<std::size_t>(x) * pixel_bytes, pattern.data(), pixel_bytes);
  }
  return b;
}

std::expected<ImageBuffer, HostError> make_buffer_from(const BufferLayout& layout,
                                                       const FloatImage& picture) {
  // Only the origin of the caller's bounds counts. A 4x3 picture at (10, 20) gets bounds up to
  // (14, 23), and its top row lands at y = 22. The picture must hold width * height * 4 floats.
  BufferLayout l = layout;
  l.bounds.x2 = l.bounds.x1 + picture.width;
  l.bounds.y2 = l.bounds.y1 + picture.height;
  auto b = allocate(l);
  if (!b) return b;
  for (int row = 0; row < picture.height; ++row)
    for (int col = 0; col < picture.width; ++col)
      store_pixel(*b, l.bounds.x1 + col, l.bounds.y2 - 1 - row,
                  &picture.rgba[(static_cast<std::size_t>(row) * picture.width + col) * 4]);
  return b;
}

// Reads the first subimage at full resolution as float. Size and channel count are checked before
// they decide the allocation.
std::expected<FloatImage, HostError> read_image_file(const std::filesystem::path& path) {
  auto in = OIIO::ImageInput::open(path.string());
  if (!in)
    return std::unexpected(
        HostError{fmt::format("cannot open image {}: {}", path.string(), OIIO::geterror())});
  const OIIO::ImageSpec& spec = in->spec();
  if (spec.width <= 0 || spec.height <= 0 || spec.width > kMaxImageSide ||
      spec.height > kMaxImageSide || spec.nchannels <= 0 || spec.nchannels > 64)
    return std::unexpected(HostError{fmt::format("image {} has unusable size", path.string())});
  int n = spec.nchannels;
  std::vector<float> raw(static_cast<std::size_t>(spec.width) * spec.height * n);
  if (!in->read_image(0, 0, 0, n, OIIO::TypeDesc::FLOAT, raw.data()))
    return std::unexpected(
        HostError{fmt::format("cannot read image {}: {}", path.string(), in->geterror())});
  FloatImage img;
  img.width = spec.width;
  img.height = spec.height;
  img.rgba.resize(static_cast<std::size_t>(img.width) * img.height * 4);
  for (std::size_t p = 0; p < static_cast<std::size_t>(img.width) * img.height; ++p) {
    const float* s = &raw[p * n];
    float* d = &img.rgba[p * 4];
    if (n == 1) {
      // A single channel is spread over alpha too, so a matte file works for clips of any
      // component type.
      d[0] = d[1] = d[2] = d[3] = s[0];
    } else if (n == 2) {
      // Two channels are taken as grey plus alpha.
      d[0] = d[1] = d[2] = s[0];
      d[3] = s[1];
    } else {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      // Three channels make an opaque picture; channels past the fourth are ignored.
      d[3] = n >= 4 ? s[3] : 1.0f;
    }
  }
  return img;
}

namespace {

// Writes RGBA (4 channels) or RGB pixels of `type` through a temporary file of the same kind
// beside `path`.
std::expected<void, HostError> write_image_file(const std::filesystem::path& path, int width,
                                                int height, int channels, OIIO::TypeDesc type,
                                                const void* pixels) {
  if (width <= 0 || height <= 0) return std::unexpected(HostError{"the output image is empty"});
  std::filesystem::path tmp = path;
  // The extension is repeated at the end because OpenImageIO picks the writer from it: out.exr
  // with process 123 becomes out.exr.tmp-123.exr. The caller's extension therefore decides the
  // file format. Staying in the same folder lets the rename replace the target in one step.
  tmp += fmt::format(".tmp-{}{}", ::getpid(), path.extension().string());
  auto out = OIIO::ImageOutput::create(tmp.string());
  if (!out) {
    return std::unexpected(HostError{
        fmt::format("no writer for {}: {}", path.extension().string(), OIIO::geterror())});
  }
  OIIO::ImageSpec spec(width, height, channels, type);
  if (channels == 4) {
    spec.channelnames = {"R", "G", "B", "A"};
    spec.alpha_channel = 3;
  }
  // close() is part of the test because a writer may report a failure only when it finishes the
  // file. The message is fetched before the partial file is removed.
  if (!out->open(tmp.string(), spec) || !out->write_image(type, pixels) || !out->close()) {
    std::string why = out->geterror();
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return std::unexpected(HostError{fmt::format("cannot write {}: {}", path.string(), why)});
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::unexpected(
        HostError{fmt::format("cannot write {}: {}", path.string(), ec.message())});
  }
  return {};
}

}  // namespace

std::expected<void, HostError> write_exr(const std::filesystem::path& path,
                                         const FloatImage& picture) {
  return write_image_file(path, picture.width, picture.height, 4, OIIO::TypeDesc::FLOAT,
                          picture.rgba.data());
}

// Uses one gain for the three colour channels, so hue is not shifted by the scaling itself.
std::vector<unsigned char> preview_rgb8(const FloatImage& picture) {
  std::vector<float> colours;
  colours.reserve(picture.rgba.size() / 4 * 3);
  for (std::size_t i = 0; i < picture.rgba.size(); ++i) {
    if (i % 4 == 3) continue;
    const float v = picture.rgba[i];
    colours.push_back(std::isfinite(v) && v > 0.0f ? v : 0.0f);
  }
  // nth_element reorders its input, so it works on a copy and colours keeps its pixel order.
  std::vector<float> ranked = colours;
  float white = 0.0f;
  if (!ranked.empty()) {
    // Skips the top 0.5 percent so a few very bright values do not darken the rest. For 1000
    // values the rank is 999 - 5 = 994, leaving five above it; below 200 values it is simply the
    // maximum.
    const std::size_t rank = ranked.size() - 1 - ranked.size() / 200;
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(rank),
                     ranked.end());
    white = ranked[rank];
  }
  // White is 0 for an all-black picture, and also when the positive values are too few to reach
  // the rank; the gain then stays 1.
  const float gain = white > 0.0f ? 1.0f / white : 1.0f;
  std::vector<unsigned char> bytes(colours.size());
  for (std::size_t i = 0; i < colours.size(); ++i) {
    const float scaled = colours[i] * gain;
    // Maps the white level to 0.5, not to full brightness, leaving room for the values above it.
    // After the sRGB curve that is about 0.735, stored as 188.
    const float soft = scaled / (1.0f + scaled);
    const float encoded =
        soft <= 0.0031308f ? 12.92f * soft : 1.055f * std::pow(soft, 1.0f / 2.4f) - 0.055f;
    bytes[i] = static_cast<unsigned char>(std::lround(std::clamp(encoded, 0.0f, 1.0f) * 255.0f));
  }
  return bytes;
}

std::expected<void, HostError> write_png_preview(const std::filesystem::path& path,
                                                 const FloatImage& picture) {
  const auto bytes = preview_rgb8(picture);
  return write_image_file(path, picture.width, picture.height, 3, OIIO::TypeDesc::UINT8,
                          bytes.data());
}

}  // namespace zelvik::ofx_host
