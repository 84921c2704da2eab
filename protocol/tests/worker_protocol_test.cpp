/*
 * Checks the encoding of the worker's bootstrap, requests and responses against hand-written
 * bytes, by round trips and over real channels. Malformed input is tested with broken tags,
 * oversized varints, invalid text and every possible cut of a valid message, and each must give an
 * error. The request tests address bytes by fixed offsets into the message built from
 * small_request, so a change to its values or to the field order can shift those offsets. Another
 * test measures allocations, to show that a claimed pixel count alone does not make the decoder
 * reserve memory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "core/model/compact.hpp"
#include "platform/ipc/tests/allocation_tracker.hpp"
#include "protocol/worker_request.hpp"
#include "protocol/worker_response.hpp"

namespace zelvik::worker::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the value by value and moves it on, because a bootstrap owns channel ends that cannot be
// copied.
template <class T>
ipc::Message encode(T value) {
  auto message = ipc::encode_message<T>(std::move(value));
  EXPECT_TRUE(message.has_value());
  return std::move(*message);
}

// The message is built from bytes alone and carries no channel ends, so a payload that refers to
// ends by index has to fail here.
template <class T>
std::expected<T, ipc::IpcError> decode(Bytes bytes) {
  return ipc::decode_message<T>(ipc::Message(std::move(bytes)));
}

Bytes bytes_of(const ipc::Message& message) {
  return Bytes(message.bytes().begin(), message.bytes().end());
}

// Copies each float as it lies in memory, which on a little-endian machine puts the low byte
// first: 1.0f gives 00 00 80 3F.
Bytes float_bytes(std::initializer_list<float> values) {
  Bytes out;
  for (float v : values) {
    std::uint8_t b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The ten bytes are variant 0, the end indexes 0 and 1, protocol 11 as 0B, the text length 5 and
// the five characters of "1.6.9".
TEST(WorkerBootstrap, ReadyCarriesBothEndsAndTenBytes) {
  auto requests = ipc::channel<WorkerRequest>();
  auto responses = ipc::channel<WorkerResponse>();
  ASSERT_TRUE(requests && responses);
  auto message = encode(WorkerBootstrap(BootstrapReady{
      std::move(requests->first), std::move(responses->second), WorkerVersionInfo{11, "1.6.9"}}));
  EXPECT_EQ(bytes_of(message), (Bytes{0x00, 0x00, 0x01, 0x0B, 0x05, 0x31, 0x2E, 0x36, 0x2E, 0x39}));
  ASSERT_EQ(message.channels().size(), 2u);

  // The plug-in's side: the ends it gets work, in their order.
  auto decoded = ipc::decode_message<WorkerBootstrap>(std::move(message));
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto& ready = std::get<BootstrapReady>(*decoded);
  EXPECT_EQ(ready.version, (WorkerVersionInfo{11, "1.6.9"}));
  // The test holds the opposite ends and acts as the worker. The request must come out of
  // requests->second and the response must arrive at the decoded receiver, so ends handed out in
  // the wrong order would be noticed.
  ASSERT_TRUE(ready.request_sender.send(WorkerRequest(ShutdownRequest{})));
  auto request = requests->second.recv();
  ASSERT_TRUE(request);
  EXPECT_TRUE(std::holds_alternative<ShutdownRequest>(*request));
  ASSERT_TRUE(responses->first.send(WorkerResponse(RenderResult{7, std::nullopt, "x"})));
  auto response = ready.response_receiver.recv();
  ASSERT_TRUE(response);
  EXPECT_EQ(std::get<RenderResult>(*response).generation, 7u);
}

// Without a device there is nothing to talk to, so the message is only its variant index 1 and the
// channel list stays empty.
TEST(WorkerBootstrap, NoSuitableDeviceIsOneByteWithoutEnds) {
  auto message = encode(WorkerBootstrap(NoSuitableDevice{}));
  EXPECT_EQ(bytes_of(message), Bytes{0x01});
  EXPECT_TRUE(message.channels().empty());
  auto decoded = decode<WorkerBootstrap>({0x01});
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::holds_alternative<NoSuitableDevice>(*decoded));
}

TEST(WorkerBootstrap, DecodeErrors) {
  // The last case repeats the valid ready payload, but decode attaches no ends, so the indexes 0
  // and 1 point at nothing.
  const std::pair<const char*, Bytes> cases[] = {
      {"bad variant", {0x02}},
      {"empty", {}},
      {"ready without ends", {0x00, 0x00, 0x01, 0x0B, 0x05, 0x31, 0x2E, 0x36, 0x2E, 0x39}},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    auto decoded = decode<WorkerBootstrap>(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, ipc::ErrorKind::Decode);
  }
}

// One row serves both directions: the response must encode to the bytes, and the bytes must decode
// to the response.
struct ResponseCase {
  const char* name;
  WorkerResponse response;
  Bytes bytes;
};

TEST(WorkerResponse, ExactBytes) {
  // The count before the pixels is in floats, so a 1 x 1 tile has 4. An empty tile is still a
  // present image, with tag 01 followed by zero width, height, format and count. The largest
  // generation needs ten bytes: nine carry 63 bits and the tenth holds the last one.
  const ResponseCase cases[] = {
      {"failed render",
       RenderResult{300, std::nullopt, "bad"},
       {0x01, 0xAC, 0x02, 0x00, 0x01, 0x03, 'b', 'a', 'd'}},
      {"one pixel tile",
       RenderResult{5, RenderedImage{1, 1, PixelFormat::RgbaF32, {0.5f, 1.0f, -2.0f, 1.0f}},
                    std::nullopt},
       concat({{0x01, 0x05, 0x01, 0x01, 0x01, 0x00, 0x04},
               float_bytes({0.5f, 1.0f, -2.0f, 1.0f}),
               {0x00}})},
      {"empty tile",
       RenderResult{0, RenderedImage{0, 0, PixelFormat::RgbaF32, {}}, std::nullopt},
       {0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"largest generation",
       RenderResult{std::numeric_limits<std::uint64_t>::max(), std::nullopt, std::nullopt},
       {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}},
      {"ready", WorkerVersionInfo{11, "1.6.9"}, {0x00, 0x0B, 0x05, 0x31, 0x2E, 0x36, 0x2E, 0x39}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = encode(WorkerResponse(c.response));
    EXPECT_EQ(bytes_of(message), c.bytes);
    // Pixels travel inside the message bytes, so a response needs no channel ends.
    EXPECT_TRUE(message.channels().empty());
    auto decoded = decode<WorkerResponse>(c.bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.response);
  }
}

TEST(WorkerResponse, DecodeErrors) {
  // Holds both an image and an error text, so the cuts below pass through each field of a render
  // result. The text comes last with length 1, so losing even the final byte leaves it incomplete.
  const Bytes good_image = concat(
      {{0x01, 0x05, 0x01, 0x01, 0x01, 0x00, 0x04}, float_bytes({1, 2, 3, 4}), {0x01, 0x01, 'e'}});
  // A 32-bit varint may take five bytes with at most 0F in the fifth, a 64-bit one ten bytes; the
  // width and generation cases go just past these limits. The last case claims five floats and
  // supplies the bytes of one.
  const std::pair<const char*, Bytes> cases[] = {
      {"bad variant", {0x02, 0x00, 0x00, 0x00}},
      {"image format 1", {0x01, 0x05, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00}},
      {"image option tag 2", {0x01, 0x05, 0x02}},
      {"width varint of six bytes", {0x01, 0x05, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"width fifth byte above 15",
       {0x01, 0x05, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01, 0x00, 0x00, 0x00}},
      {"generation of eleven bytes",
       {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"error text not UTF-8", {0x01, 0x05, 0x00, 0x01, 0x02, 0xC3, 0x28}},
      {"version text not UTF-8", {0x00, 0x0B, 0x01, 0xFF}},
      {"pixel count beyond the message", {0x01, 0x05, 0x01, 0x01, 0x01, 0x00, 0x05, 0, 0, 0, 0}},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    auto decoded = decode<WorkerResponse>(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, ipc::ErrorKind::Decode);
  }
  ASSERT_TRUE(decode<WorkerResponse>(good_image));
  for (std::size_t n = 0; n < good_image.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decode<WorkerResponse>(Bytes(good_image.begin(), good_image.begin() + n)));
  }
}

TEST(WorkerResponse, PixelReservationIsCappedAheadOfReading) {
  // The count claims a million floats (4 MB); only about 2 MB follow.
  Bytes bytes{0x01, 0x05, 0x01, 0x01, 0x01, 0x00, 0xC0, 0x84, 0x3D};  // count 1,000,000
  // Two million zero bytes are 500,000 floats, half of what the count promises, so decoding has to
  // fail.
  bytes.resize(bytes.size() + 2'000'000, 0);
  ipc::Message message(std::move(bytes));
  // Reset only now, so that the test's own 2 MB buffer is not counted.
  ipc::testing::reset_largest_allocation();
  auto decoded = ipc::decode_message<WorkerResponse>(std::move(message));
  // Read before the next assertion, so that allocations made by the test framework cannot raise
  // the figure.
  const std::size_t largest = ipc::testing::largest_allocation();
  ASSERT_FALSE(decoded);
  // The limit is 1 MiB, or 262,144 floats, below both the 4 MB claimed and the 2 MB supplied.
  EXPECT_LE(largest, std::size_t{1} << 20);

  // A count far beyond the message reserves nothing at all.
  ipc::testing::reset_largest_allocation();
  auto huge = decode<WorkerResponse>(
      {0x01, 0x05, 0x01, 0x01, 0x01, 0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0, 0, 0, 0});
  // Six continuation bytes and a final 01 encode 2^42 floats, with only four bytes behind them.
  EXPECT_FALSE(huge);
  // The bound is not zero because decode builds its small message after the reset.
  EXPECT_LT(ipc::testing::largest_allocation(), std::size_t{4096});

  // More than one reservation's worth of pixels that are all there still arrives whole.
  RenderedImage image{300, 300, PixelFormat::RgbaF32, std::vector<float>(300 * 300 * 4)};
  // 360,000 floats take 1,440,000 bytes, more than 1 MiB. Each value is its own index, exact in a
  // float at this size, so a lost or shifted stretch would show.
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<float>(i);
  auto round = ipc::decode_message<WorkerResponse>(
      encode(WorkerResponse(RenderResult{1, image, std::nullopt})));
  ASSERT_TRUE(round);
  EXPECT_EQ(std::get<RenderResult>(*round).image, image);
}

// The values count up from base, so pixels that are moved or dropped change the comparison. A size
// of 0 x 0 gives a present texture without pixels.
HostTexture texture(std::uint32_t w, std::uint32_t h, float base, bool mapped) {
  HostTexture t;
  t.width = w;
  t.height = h;
  for (std::uint32_t i = 0; i < w * h * 4; ++i) t.pixels.push_back(base + static_cast<float>(i));
  if (mapped) t.mapping = TextureMapping{2.0f, 0.5f, -0.25f, 0.125f};
  return t;
}

// The offsets in the tests below depend on these values: generation 300 takes two varint bytes,
// and the lights stay absent, so they take one. The tile covers the window exactly, from -1 to 2
// and from 0 to 3.
RenderRequest small_request() {
  RenderRequest r;
  r.generation = 300;
  r.time = 0.0;
  r.render_window = {-1, 0, 2, 3};
  r.tile_x = -1;
  r.tile_y = 0;
  r.tile_width = 3;
  r.tile_height = 3;
  r.region_of_definition = {-1, 0, 2, 3};
  return r;
}

TEST(WorkerRequest, FieldBytesInWireOrder) {
  auto bytes = serialize_worker_request(WorkerRequest(small_request()));
  ASSERT_TRUE(bytes);
  const Bytes& b = *bytes;
  Bytes prefix{0x00, 0xAC, 0x02, 0x00, 0x00};  // Render, generation 300, no lights, kind 0
  ASSERT_GE(b.size(), 44u);
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), prefix);
  // Bytes 5 to 12 hold the time as an eight-byte double, which puts the window at 13. The two
  // scales after it take 16 bytes, so tail is 33.
  EXPECT_EQ(Bytes(b.begin() + 13, b.begin() + 17), (Bytes{0x01, 0x00, 0x04, 0x06}));  // window
  // scale x, scale y, full quality, field, tile -1 0 3 3, format, region of definition
  const std::size_t tail = 17 + 16;
  // The tile origin is signed and zigzag coded, so -1 becomes 01. Its width and height are
  // unsigned and stay plain: 3 is 03 here but 06 inside a rectangle.
  EXPECT_EQ(Bytes(b.begin() + tail, b.begin() + tail + 11),
            (Bytes{0x01, 0x00, 0x01, 0x00, 0x03, 0x03, 0x00, 0x01, 0x00, 0x04, 0x06}));
  // Six absent clip images, then the preset.
  EXPECT_EQ(Bytes(b.begin() + tail + 11, b.begin() + tail + 17), Bytes(6, 0x00));
  EXPECT_EQ(serialize_worker_request(WorkerRequest(ShutdownRequest{})), Bytes{0x01});
}

// Gives two lights, an uneven scale and textures of different sizes, so values swapped between
// neighbouring fields do not compare equal.
TEST(WorkerRequest, RoundTripsEveryField) {
  RenderRequest r = small_request();
  core::RenderPreset light = r.preset;
  light.lens_system.label = "light one";
  r.lights = std::vector<core::RenderPreset>{light, r.preset};
  r.reserved_kind = 1;
  r.time = 12.5;
  r.render_scale_x = 0.5;
  r.render_scale_y = 0.25;
  r.full_quality = false;
  r.field = RenderField::Lower;
  r.iris_texture = texture(2, 1, 1.0f, true);
  // A present texture of size 0 x 0 must stay distinct from an absent one.
  r.occlusion_texture = texture(0, 0, 0.0f, false);
  r.barrel_texture = texture(1, 1, -3.0f, true);
  r.preset.lens_system.label = "base";
  auto bytes = serialize_worker_request(WorkerRequest(r));
  ASSERT_TRUE(bytes);
  auto decoded = parse_worker_request(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(std::get<RenderRequest>(*decoded), r);
  // And through a channel.
  auto pair = ipc::channel<WorkerRequest>();
  ASSERT_TRUE(pair);
  // The channel goes through ipc_encode and ipc_decode, where the check above used the plain
  // buffer functions.
  ASSERT_TRUE(pair->first.send(WorkerRequest(r)));
  auto received = pair->second.recv();
  ASSERT_TRUE(received);
  EXPECT_EQ(std::get<RenderRequest>(*received), r);
}

// The whole text has to match: a known name with an extra letter and the empty text both give
// None.
TEST(WorkerRequest, FieldTextsFromTheHost) {
  EXPECT_EQ(render_field_from_host("OfxFieldNone"), RenderField::None);
  EXPECT_EQ(render_field_from_host("OfxFieldBoth"), RenderField::Both);
  EXPECT_EQ(render_field_from_host("OfxFieldLower"), RenderField::Lower);
  EXPECT_EQ(render_field_from_host("OfxFieldUpper"), RenderField::Upper);
  EXPECT_EQ(render_field_from_host("OfxFieldLowerX"), RenderField::None);
  EXPECT_EQ(render_field_from_host(""), RenderField::None);
}

TEST(WorkerRequest, DecodeErrors) {
  auto good = serialize_worker_request(WorkerRequest(small_request()));
  ASSERT_TRUE(good);
  // Copies the valid message anew for each case, so exactly one byte is wrong and the error can
  // come only from that field.
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = *good;
    b[at] = value;
    return b;
  };
  const std::size_t tail = 17 + 16;
  // The generation case has nine continuation bytes and then 02, which would set bit 64 of a
  // 64-bit number. The lights case claims 4,294,967,295 presets and ends there.
  const std::pair<const char*, Bytes> cases[] = {
      {"variant 2", with(0, 0x02)},
      {"lights tag 2", with(3, 0x02)},
      {"reserved kind 2", with(4, 0x02)},
      {"full quality 2", with(tail, 0x02)},
      {"field 4", with(tail + 1, 0x04)},
      {"tile format 1", with(tail + 6, 0x01)},
      {"clip image tag 2", with(tail + 11, 0x02)},
      {"generation varint overflow",
       {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}},
      {"lights count beyond the message", {0x00, 0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"empty", {}},
  };
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    auto decoded = parse_worker_request(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind, ipc::ErrorKind::Decode);
    EXPECT_FALSE(decode<WorkerRequest>(bytes));
  }
  // Each cut is a view into the complete message, so reading beyond it would find valid bytes and
  // wrongly succeed.
  for (std::size_t n = 0; n < good->size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(parse_worker_request(std::span(good->data(), n)));
  }
}

// Replacing one letter keeps the text length correct, so the rest of the message still lines up
// and only the UTF-8 check can refuse it.
TEST(WorkerRequest, InvalidUtf8InsideThePresetIsRejected) {
  RenderRequest r = small_request();
  r.preset.lens_system.label = "ab";
  auto bytes = serialize_worker_request(WorkerRequest(r));
  ASSERT_TRUE(bytes);
  // The label is the only "ab" in the message; spoil its first byte.
  auto at = std::search(bytes->begin(), bytes->end(), std::begin("ab"), std::begin("ab") + 2);
  ASSERT_NE(at, bytes->end());
  *at = 0xFF;
  auto decoded = parse_worker_request(*bytes);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().message().find("UTF-8"), std::string::npos);
}

// The extremes show that no value overflows: -3 becomes 5, the smallest 32-bit number becomes
// FFFFFFFF and the largest FFFFFFFE, each of the last two in five bytes.
TEST(IntRect, ZigzagBytes) {
  core::CompactWriter w;
  core::write_compact_value(w, IntRect{-1, 0, 2, 3});
  EXPECT_EQ(w.bytes(), (Bytes{0x01, 0x00, 0x04, 0x06}));
  core::CompactWriter negative;
  core::write_compact_value(negative, IntRect{-3, std::numeric_limits<std::int32_t>::min(), 0,
                                              std::numeric_limits<std::int32_t>::max()});
  EXPECT_EQ(negative.bytes(),
            (Bytes{0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x0F}));
}

}  // namespace
}  // namespace zelvik::worker::protocol
