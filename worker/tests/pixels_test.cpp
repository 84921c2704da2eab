/*
 * Tests the pixel arithmetic between a GPU readback and the tile a host gets: checking the frame's
 * region, widening RGB half floats to RGBA floats, and cutting out a tile with its rows turned
 * upside down. The crop tests use frames whose pixels carry their own coordinates, so a wrong
 * offset shows up as a wrong number. The readback tests compare bits where plain equality would
 * hide a difference. The last test ties the two together: cropping a payload directly must agree
 * with widening it first and cropping afterwards.
 */
#include "worker/pixels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace zelvik::worker {
namespace {

constexpr std::int32_t i32_min = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t i32_max = std::numeric_limits<std::int32_t>::max();

TEST(RegionOfDefinition, SizeChecks) {
  struct Case {
    protocol::IntRect rect;
    std::expected<FullFrameSize, std::string> expected;
  };
  // There are two kinds of error: a side whose difference leaves the 32-bit range, and one that
  // fits but is not positive. So 2 - 10 is reported with its value -8, while i32_max - (-2) =
  // 2147483649 does not fit and gets the other message. The last case is the largest width that
  // still fits.
  const Case cases[] = {
      {{0, 0, 1280, 720}, FullFrameSize{1280, 720}},
      {{100, 50, 1380, 770}, FullFrameSize{1280, 720}},
      {{-5, -5, -4, -4}, FullFrameSize{1, 1}},
      {{7, 0, 7, 720}, std::unexpected("region of definition must be positive, got 0x720")},
      {{0, 10, 4, 2}, std::unexpected("region of definition must be positive, got 4x-8")},
      {{i32_min, 0, i32_max, 1}, std::unexpected("region of definition has negative width")},
      {{i32_max, 0, i32_min, 1}, std::unexpected("region of definition has negative width")},
      {{0, -2, 1, i32_max}, std::unexpected("region of definition has negative height")},
      {{0, 0, i32_max, 1}, FullFrameSize{i32_max, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.rect.x1 << "," << c.rect.y1 << "," << c.rect.x2 << "," << c.rect.y2);
    EXPECT_EQ(check_region_of_definition("region of definition", c.rect), c.expected);
  }
}

// A full frame whose red and green name the pixel's column and row (counted from the top).
std::vector<float> numbered_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<float> frame(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      float* p = &frame[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<float>(x);
      p[1] = static_cast<float>(y);
      p[2] = 0.5f;
      p[3] = 1.0f;
    }
  }
  return frame;
}

// Sets the region and the tile only; the remaining fields keep their defaults. Tile positions are
// host coordinates, so they count from the same origin as `rod`, not from its corner.
protocol::RenderRequest tile_request(protocol::IntRect rod, std::int32_t x, std::int32_t y,
                                     std::uint32_t w, std::uint32_t h) {
  protocol::RenderRequest r;
  r.region_of_definition = rod;
  r.tile_x = x;
  r.tile_y = y;
  r.tile_width = w;
  r.tile_height = h;
  return r;
}

TEST(Crop, FullTileIsTheFrameWithRowsReversed) {
  const auto frame = numbered_frame(1280, 720);
  auto tile =
      crop_full_frame_pixels(frame, 1280, 720, tile_request({0, 0, 1280, 720}, 0, 0, 1280, 720));
  ASSERT_TRUE(tile) << tile.error();
  ASSERT_EQ(tile->pixels.size(), frame.size());
  EXPECT_EQ(tile->width, 1280u);
  EXPECT_EQ(tile->height, 720u);
  for (std::uint32_t j = 0; j < 720; ++j) {
    // Tile rows run from the bottom up and frame rows from the top down, so tile row 0 must be
    // frame row 719. Comparing whole rows as bytes also proves that the columns stay in order.
    ASSERT_EQ(0, std::memcmp(&tile->pixels[std::size_t{j} * 1280 * 4],
                             &frame[std::size_t{719 - j} * 1280 * 4], 1280 * 4 * sizeof(float)))
        << "row " << j;
  }
}

TEST(Crop, OutputPixelIsTheFramePixelAtItsHostPosition) {
  struct Case {
    protocol::IntRect rod;
    std::int32_t x, y;
    std::uint32_t w, h;
  };
  // In the third case the region is 16x8 with its corner at (-8, -4). The first pixel of the tile
  // at (-3, -1) is then column -3 + 8 = 5 and row -1 + 4 = 3 from the bottom, which is row 8 - 1 -
  // 3 = 4 from the top.
  const Case cases[] = {
      {{100, 50, 1380, 770}, 100, 50, 10, 10},    // bottom-left corner of the frame
      {{100, 50, 1380, 770}, 1370, 760, 10, 10},  // top-right corner
      {{-8, -4, 8, 4}, -3, -1, 5, 3},
      {{0, 0, 16, 8}, 15, 7, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    const auto W = static_cast<std::uint32_t>(c.rod.x2 - c.rod.x1);
    const auto H = static_cast<std::uint32_t>(c.rod.y2 - c.rod.y1);
    auto tile =
        crop_full_frame_pixels(numbered_frame(W, H), W, H, tile_request(c.rod, c.x, c.y, c.w, c.h));
    ASSERT_TRUE(tile) << tile.error();
    ASSERT_EQ(tile->pixels.size(), std::size_t{c.w} * c.h * 4);
    for (std::uint32_t j = 0; j < c.h; ++j) {
      for (std::uint32_t i = 0; i < c.w; ++i) {
        const float* p = &tile->pixels[(std::size_t{j} * c.w + i) * 4];
        // Host position (x + i, y + j) in the frame: column from the left, row from the top.
        const auto column = static_cast<float>(c.x + static_cast<std::int32_t>(i) - c.rod.x1);
        const auto row_from_bottom = c.y + static_cast<std::int32_t>(j) - c.rod.y1;
        const auto row_from_top =
            static_cast<float>(static_cast<std::int32_t>(H) - 1 - row_from_bottom);
        ASSERT_EQ(p[0], column);
        ASSERT_EQ(p[1], row_from_top);
        ASSERT_EQ(p[3], 1.0f);
      }
    }
  }
  // The bottom row of a tile at the frame's lower-left corner is the frame's last row.
  auto tile = crop_full_frame_pixels(numbered_frame(1280, 720), 1280, 720,
                                     tile_request({100, 50, 1380, 770}, 100, 50, 10, 10));
  ASSERT_TRUE(tile);
  EXPECT_EQ(tile->pixels[1], 719.0f);
  EXPECT_EQ(tile->pixels[9 * 4], 9.0f);
}

// The far edge of a tile is added up in unsigned 32 bits: 2147483647 + 2147483649 is 2^32 and
// overflows, while one less gives 4294967295, fits, and fails only the bounds check. The offset
// counts there too: 20 + 701 = 721 exceeds 720, though 701 alone would not.
TEST(Crop, ChecksInOrder) {
  struct Case {
    const char* name;
    std::uint32_t W, H;
    std::size_t floats;
    protocol::RenderRequest request;
    std::string error;
  };
  const protocol::IntRect rod{0, 0, 1280, 720};
  const std::size_t full = 1280 * 720 * 4;
  // The expected message tells which check fired. The first case has an empty buffer too, yet the
  // overflow of the frame's length must win over the length mismatch. A position of i32_min with a
  // region at 1 leaves the 32-bit range when subtracted, while -1 - 0 fits but cannot become an
  // unsigned offset, hence two different errors.
  const Case cases[] = {
      {"frame too large", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, tile_request(rod, 0, 0, 1, 1),
       "worker full-frame pixel length overflow"},
      {"short buffer", 1280, 720, full - 1, tile_request(rod, 0, 0, 1, 1),
       "worker full-frame pixel buffer mismatch: got 3686399, expected 3686400"},
      {"left of the frame overflows", 1280, 720, full,
       tile_request({1, 0, 1281, 720}, i32_min, 0, 1, 1),
       "output tile starts left of the region of definition"},
      {"below the frame overflows", 1280, 720, full,
       tile_request({0, 1, 1280, 721}, 0, i32_min, 1, 1),
       "output tile starts above the region of definition"},
      {"one pixel left", 1280, 720, full, tile_request(rod, -1, 0, 1, 1),
       "worker crop x conversion failed"},
      {"one pixel below", 1280, 720, full, tile_request(rod, 0, -1, 1, 1),
       "worker crop y conversion failed"},
      {"width overflows", 1280, 720, full, tile_request(rod, i32_max, 0, 0x80000001u, 1),
       "worker crop x overflow"},
      {"height overflows", 1280, 720, full, tile_request(rod, 0, i32_max, 1, 0x80000001u),
       "worker crop y overflow"},
      {"width just fits 32 bits", 1280, 720, full, tile_request(rod, i32_max, 0, 0x80000000u, 1),
       "output tile 2147483648x1 at (2147483647, 0) exceeds full-frame 1280x720"},
      {"too wide", 1280, 720, full, tile_request(rod, 0, 0, 1281, 720),
       "output tile 1281x720 at (0, 0) exceeds full-frame 1280x720"},
      {"too high at an offset", 1280, 720, full, tile_request(rod, 10, 20, 4, 701),
       "output tile 4x701 at (10, 20) exceeds full-frame 1280x720"},
  };
  const std::vector<float> frame(full);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tile = crop_full_frame_pixels(std::span(frame).first(std::min(c.floats, full)), c.W, c.H,
                                       c.request);
    ASSERT_FALSE(tile);
    EXPECT_EQ(tile.error(), c.error);
  }
}

TEST(Crop, EmptyTileIsNoError) {
  const auto frame = numbered_frame(4, 4);
  struct Case {
    std::int32_t x, y;
    std::uint32_t w, h;
  };
  // The start may equal the frame's size when the tile has no extent there: 4 + 0 = 4 stays within
  // 4. The tile comes back without pixels rather than as an error.
  for (auto [x, y, w, h] : {Case{4, 0, 0, 3}, Case{0, 4, 3, 0}, Case{4, 4, 0, 0}}) {
    auto tile = crop_full_frame_pixels(frame, 4, 4, tile_request({0, 0, 4, 4}, x, y, w, h));
    ASSERT_TRUE(tile) << tile.error();
    EXPECT_TRUE(tile->pixels.empty());
  }
}

std::vector<std::uint16_t> halves_for(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint16_t> halves(std::size_t{w} * h * 3);
  // 7919 is odd, so the low 16 bits do not repeat for 65536 steps, and a long vector holds
  // infinities and NaNs among the ordinary values. For example, i = 9 gives 71271, kept as 5735.
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i * 7919);
  return halves;
}

// The payload refers to the memory of `halves`, so the vector must outlive it. The size given need
// not match the vector, which lets a test claim more pixels than there are.
ReadbackPayload payload_of(const std::vector<std::uint16_t>& halves, std::uint32_t w,
                           std::uint32_t h) {
  return {{reinterpret_cast<const std::uint8_t*>(halves.data()), halves.size() * 2}, w, h};
}

TEST(Readback, WidensHalvesExactlyWithAlphaOne) {
  // +inf, -0, smallest subnormal, largest subnormal, 1, 65504, -2, NaN, smallest normal
  const std::vector<std::uint16_t> halves{0x7C00, 0x8000, 0x0001, 0x03FF, 0x3C00,
                                          0x7BFF, 0xC000, 0x7E00, 0x0400};
  auto pixels = decode_rgb_f16_payload(payload_of(halves, 3, 1));
  ASSERT_TRUE(pixels) << pixels.error();
  // Nine halves are three pixels, and each pixel gains an alpha: half k lands at k / 3 * 4 + k %
  // 3, so 0x3C00 at k = 4 is read from p[5].
  ASSERT_EQ(pixels->size(), 12u);
  const auto& p = *pixels;
  EXPECT_EQ(p[0], std::numeric_limits<float>::infinity());
  // Negative zero equals zero in a float comparison, so its sign is checked in the bits.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(p[1]), 0x80000000u);
  EXPECT_EQ(p[2], std::ldexp(1.0f, -24));
  EXPECT_EQ(p[4], 1023.0f * std::ldexp(1.0f, -24));
  EXPECT_EQ(p[5], 1.0f);
  EXPECT_EQ(p[6], 65504.0f);
  EXPECT_EQ(p[8], -2.0f);
  EXPECT_TRUE(std::isnan(p[9]));
  EXPECT_EQ(p[10], std::ldexp(1.0f, -14));
  for (std::size_t i = 3; i < p.size(); i += 4) EXPECT_EQ(p[i], 1.0f);
}

TEST(Readback, EveryHalfWidensLikeTheReference) {
  // Long enough for the vector path and its tail; the result must not depend on the CPU.
  std::vector<std::uint16_t> halves(3 * 21860);
  // The 65580 values run through all 65536 bit patterns and then wrap round to repeat the first
  // 44.
  for (std::size_t i = 0; i < halves.size(); ++i) halves[i] = static_cast<std::uint16_t>(i);
  const auto w = static_cast<std::uint32_t>(halves.size() / 3);
  auto pixels = decode_rgb_f16_payload(payload_of(halves, w, 1));
  ASSERT_TRUE(pixels);
  for (std::size_t i = 0; i < halves.size(); ++i) {
    const float got = (*pixels)[i / 3 * 4 + i % 3];
    const float want = half_to_float(halves[i]);
    if (std::isnan(want)) {
      ASSERT_TRUE(std::isnan(got)) << i;
    } else {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << i;
    }
    // Reference check against the exact value of the half.
    const std::uint16_t h = halves[i];
    const int e = (h >> 10) & 31;
    const int m = h & 1023;
    if (e != 31) {
      // An exponent field of 0 means a subnormal without the hidden bit; otherwise 1024 restores
      // it. For 0x3C00, e is 15 and m is 0, so the value is 1024 * 2^(15 - 25) = 1. A double holds
      // each of these values exactly, so plain equality is enough.
      const double magnitude = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
      ASSERT_EQ(static_cast<double>(want), (h & 0x8000) ? -magnitude : magnitude) << i;
    }
  }
}

TEST(Readback, MalformedPayloads) {
  const auto halves = halves_for(1280, 720);
  const auto good = payload_of(halves, 1280, 720);
  ReadbackPayload missing = good;
  // Two bytes are one half, so the data is still a whole number of halves and the count is what
  // gets reported. The odd length below cannot be read as halves at all and gives the other
  // message.
  missing.bytes = good.bytes.first(good.bytes.size() - 2);
  auto short_result = decode_rgb_f16_payload(missing);
  ASSERT_FALSE(short_result);
  EXPECT_EQ(short_result.error(),
            "worker render payload length mismatch: got 2764799 channels, expected 2764800");

  ReadbackPayload odd = good;
  odd.bytes = good.bytes.first(good.bytes.size() - 1);
  EXPECT_EQ(decode_rgb_f16_payload(odd).error(),
            "worker render payload was not valid rgb f16 data");

  std::vector<std::uint8_t> shifted(7);
  // Six bytes are exactly one RGB pixel, so the length suits 1x1 and only the odd starting address
  // is left to refuse.
  ReadbackPayload misaligned{std::span(shifted).subspan(1, 6), 1, 1};
  EXPECT_EQ(decode_rgb_f16_payload(misaligned).error(),
            "worker render payload was not valid rgb f16 data");

  ReadbackPayload wrong_size = good;
  wrong_size.width = 1281;
  EXPECT_FALSE(decode_rgb_f16_payload(wrong_size));
  EXPECT_TRUE(decode_rgb_f16_payload(good));
}

// Widening only the tile straight from the halves gives the bits and the errors of widening the
// whole frame and cropping it. The width is odd so that rows end off the eight-pixel steps.
TEST(Readback, TileFromThePayloadIsTheCropOfTheWidenedFrame) {
  constexpr std::uint32_t W = 37, H = 11;
  const auto halves = halves_for(W, H);
  const protocol::IntRect rod{0, 0, W, H};
  // The same frame placed elsewhere: the tile at (108, 53) starts at column 8 and row 3 from the
  // bottom, and its 8 rows end exactly at the frame's height of 11.
  const protocol::IntRect moved{100, 50, 100 + W, 50 + H};
  struct Case {
    const char* name;
    ReadbackPayload payload;
    protocol::RenderRequest request;
  };
  std::vector<std::uint8_t> shifted(7);
  // The failing tiles miss by one: W - 8 + 9 = 38 is a column beyond 37, and x = 99 is one left of
  // 100. The short payload claims a width of 38, which asks for 1254 halves where there are 1221.
  const Case cases[] = {
      {"whole frame", payload_of(halves, W, H), tile_request(rod, 0, 0, W, H)},
      {"inner tile", payload_of(halves, W, H), tile_request(rod, 3, 2, 20, 5)},
      {"right edge", payload_of(halves, W, H), tile_request(rod, W - 9, 0, 9, H)},
      {"one pixel at the top", payload_of(halves, W, H), tile_request(rod, 5, H - 1, 1, 1)},
      {"moved region", payload_of(halves, W, H), tile_request(moved, 108, 53, 17, 8)},
      {"empty tile", payload_of(halves, W, H), tile_request(rod, 4, 4, 0, 3)},
      {"past the right edge", payload_of(halves, W, H), tile_request(rod, W - 8, 0, 9, 1)},
      {"left of the region", payload_of(halves, W, H), tile_request(moved, 99, 50, 1, 1)},
      {"short payload", payload_of(halves, W + 1, H), tile_request(rod, 0, 0, 1, 1)},
      {"misaligned", {std::span(shifted).subspan(1, 6), 1, 1}, tile_request(rod, 0, 0, 1, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto direct = crop_rgb_f16_payload(c.payload, c.request);
    std::expected<CroppedTile, std::string> two_steps = std::unexpected(std::string());
    if (auto full = decode_rgb_f16_payload(c.payload); !full) {
      two_steps = std::unexpected(full.error());
    } else {
      two_steps = crop_full_frame_pixels(*full, c.payload.width, c.payload.height, c.request);
    }
    // Agreement on success comes first, so that neither result is read as a tile when it holds an
    // error.
    ASSERT_EQ(direct.has_value(), two_steps.has_value());
    if (!direct) {
      EXPECT_EQ(direct.error(), two_steps.error());
      continue;
    }
    EXPECT_EQ(direct->width, c.request.tile_width);
    EXPECT_EQ(direct->height, c.request.tile_height);
    ASSERT_EQ(direct->pixels.size(), two_steps->pixels.size());
    // Bits, not values, except that a NaN stays a NaN (its payload is not kept, as above).
    for (std::size_t i = 0; i < direct->pixels.size(); ++i) {
      const float got = direct->pixels[i];
      const float want = two_steps->pixels[i];
      if (std::isnan(want)) {
        ASSERT_TRUE(std::isnan(got)) << i;
      } else {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(want)) << i;
      }
    }
  }
}

}  // namespace
}  // namespace zelvik::worker
