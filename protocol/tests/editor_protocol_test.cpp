// The editor's messages in their compact form, byte for byte, and through real channels.

#include "protocol/editor_protocol.hpp"

#include "core/model/compact.hpp"
#include "platform/ipc/channel.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zelvik::ofx_plugin::editor {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Joins the parts in the order given, so an expected message can be written as a list of its
// fields, with hand-written bytes beside encoded presets.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The length goes out as one byte, which equals the varint form only for texts under 128 bytes; a
// longer one would need a second length byte. "/q" gives 02 2F 71.
Bytes text_bytes(std::string_view text) {
  Bytes out;
  out.push_back(static_cast<std::uint8_t>(text.size()));
  for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// The label is the one field that differs from a default preset, so a preset that was lost or
// replaced by a default on the way shows up in a comparison.
core::RenderPreset labelled_preset(std::string label) {
  core::RenderPreset preset;
  preset.lens_system.label = std::move(label);
  return preset;
}

// The preset's bytes come from its own encoder instead of being spelled out, so the expectations
// here pin only the fields around it and survive a change of the preset's layout.
Bytes preset_bytes(const core::RenderPreset& preset) {
  auto bytes = core::encode_compact(preset);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : Bytes{};
}

// One pixel of four floats, matching 1 x 1 RGBA. The mapping stays absent unless a test sets it.
core::HostTexture small_texture(float value) {
  core::HostTexture texture;
  texture.width = 1;
  texture.height = 1;
  texture.pixels = {value, 0.0f, 0.0f, 1.0f};
  return texture;
}

// Shutdown has no fields, so its message is just the tag, its position in the HostRequest variant.
TEST(HostRequestBytes, ShutdownIsTheSingleByteOne) {
  auto bytes = serialize_host_request(Shutdown{});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, Bytes{0x01});
}

TEST(HostRequestBytes, SessionOfANeverRenderedInstanceEndsWithTheEmptyContext) {
  const auto preset = labelled_preset("node");
  auto bytes = serialize_host_request(OpenSession{{1, true, preset, {}, false}});
  ASSERT_TRUE(bytes);
  // Tag, session id 1, edit_baked_lens, the preset, nine absent context fields, trailing flag.
  const Bytes expected = cat({{0x00, 0x01, 0x01}, preset_bytes(preset), Bytes(9, 0x00), {0x00}});
  EXPECT_EQ(*bytes, expected);
}

// The first and the last texture are set and the four between them are not, so a texture written
// in the wrong place changes the bytes. Session id 300 is the varint AC 02: the low seven bits
// 0x2C with the continuation bit set, then 2, and 2 * 128 + 44 = 300.
TEST(HostRequestBytes, ContextFieldsInWireOrder) {
  EditorHostContext context;
  context.time = 0.5;
  context.format_texture = small_texture(1.0f);
  context.format_texture->mapping = core::HostTextureMapping{2.0f, 1.0f, 0.0f, 0.5f};
  context.occlusion_texture = small_texture(0.0f);
  const core::RenderPreset preset;
  auto bytes = serialize_host_request(OpenSession{{300, false, preset, context, false}});
  ASSERT_TRUE(bytes);
  // Floats are written low byte first: 1.0f is 0x3F800000, hence 00 00 80 3F.
  const Bytes f1 = {0x00, 0x00, 0x80, 0x3F};
  const Bytes f0 = {0x00, 0x00, 0x00, 0x00};
  // Present optionals start with 01 and absent ones are a lone 00. The time 0.5 is the double
  // 0x3FE0000000000000, so its E0 3F comes last.
  const Bytes expected = cat({
      {0x00, 0xAC, 0x02, 0x00},  // tag, session id 300, edit_baked_lens false
      preset_bytes(preset),
      {0x00},                                                  // no context text
      {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE0, 0x3F},  // time 0.5
      {0x00},                                                  // no context path
      {0x01, 0x01, 0x01, 0x00, 0x04},                          // format: 1 x 1, RGBA f32, 4 values
      f1,
      f0,
      f0,
      f1,
      {0x01},
      {0x00, 0x00, 0x00, 0x40},
      f1,
      f0,
      {0x00, 0x00, 0x00, 0x3F},  // its mapping
      {0x00, 0x00, 0x00, 0x00},  // drive, iris, dirt map, barrel
      {0x01, 0x01, 0x01, 0x00, 0x04},
      f0,
      f0,
      f0,
      f1,
      {0x00},  // occlusion, no mapping
      {0x00},  // trailing flag
  });
  EXPECT_EQ(*bytes, expected);
}

// Zigzag keeps small negative numbers short: n becomes 2n, or -2n - 1 when negative. So -1, 0, 2,
// 3 turn into 1, 0, 4, 6, one byte each.
TEST(HostRequestBytes, IntRectIsFourZigzagVarints) {
  auto bytes = core::encode_compact(core::IntRect{-1, 0, 2, 3});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (Bytes{0x01, 0x00, 0x04, 0x06}));
}

// The byte FF occurs nowhere in UTF-8, so the path has no valid text form. The writer must report
// an Encode error instead of sending an altered path.
TEST(HostRequestBytes, ContextPathThatIsNotUtf8IsNotWritten) {
  EditorHostContext context;
  context.context_path = std::filesystem::path(std::string("/tmp/\xff\xfe"));
  auto bytes = serialize_host_request(OpenSession{{1, false, {}, context, false}});
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, ipc::ErrorKind::Encode);

  // C3 A4 is a valid two-byte character, which shows that only broken sequences are refused, not
  // everything outside ASCII.
  context.context_path = std::filesystem::path("/tmp/Objektiv \xc3\xa4.zelvik");
  auto written = serialize_host_request(OpenSession{{1, false, {}, context, false}});
  ASSERT_TRUE(written);
  auto read = parse_host_request(*written);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::get<OpenSession>(*read).session.context.context_path, context.context_path);
}

// Mixes present and absent optionals and sets both flags to true, so a field that falls back to
// its default on reading makes the comparison fail.
TEST(HostRequestRoundTrip, EveryFieldComesBack) {
  EditorHostContext context;
  context.context_text = "shot 12";
  context.time = -3.25;
  context.context_path = "/projects/a.usd";
  context.drive_texture = small_texture(4.0f);
  context.iris_texture = small_texture(0.25f);
  // A mapping that holds only default values is still present, and must not come back as an absent
  // one.
  context.iris_texture->mapping = core::HostTextureMapping{};
  const HostRequest request = OpenSession{{7, true, labelled_preset("x"), context, true}};
  auto bytes = serialize_host_request(request);
  ASSERT_TRUE(bytes);
  auto read = parse_host_request(*bytes);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, request);
}

// ApplyPreset appears without and with a path, PresetSaved with both flag values. The truncation
// test takes entry 2 by index because it has a preset, a path and a closing flag, so keep that in
// mind when reordering.
const EditorMessage kMessages[] = {
    ApplyPreset{5, labelled_preset("applied"), std::nullopt},
    ApplyPreset{6, labelled_preset("from file"), std::filesystem::path("/presets/a.zelvik")},
    PresetSaved{7, labelled_preset("saved"), "/presets/b.zelvik", true},
    PresetSaved{8, labelled_preset("kept"), "/presets/c.zelvik", false},
    SessionClosed{9},
    FatalError{"GPU device lost"},
};

TEST(EditorMessageRoundTrip, EveryVariantThroughAChannel) {
  auto channel = ipc::channel<EditorMessage>();
  ASSERT_TRUE(channel);
  for (const auto& message : kMessages) {
    ASSERT_TRUE(channel->first.send(message));
    // The receive call does not wait, so each message has to be sent before it is asked for.
    auto received = receive_editor_messages(channel->second);
    ASSERT_TRUE(received) << received.error().message();
    ASSERT_TRUE(received->has_value());
    // The first dereference opens the expected, the second the optional inside it.
    EXPECT_EQ(**received, message);
  }
  // The queue is drained but the sending end is still held by channel, so the answer is an empty
  // optional and not the error of a broken channel.
  auto nothing = receive_editor_messages(channel->second);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
}

// Checks writing and reading separately against hand-written bytes, which catches a mistake made
// the same way on both sides that a round trip would miss. ApplyPreset has an option tag before
// its path; PresetSaved has none, since its path is mandatory.
TEST(EditorMessageBytes, SmallVariants) {
  struct Case {
    EditorMessage message;
    Bytes bytes;
  };
  const Case cases[] = {
      {SessionClosed{300}, {0x02, 0xAC, 0x02}},
      {FatalError{"boom"}, cat({{0x03}, text_bytes("boom")})},
      {ApplyPreset{1, {}, std::filesystem::path("/p")},
       cat({{0x00, 0x01}, preset_bytes({}), {0x01}, text_bytes("/p")})},
      {PresetSaved{2, {}, "/q", true},
       cat({{0x01, 0x02}, preset_bytes({}), text_bytes("/q"), {0x01}})},
  };
  for (const auto& c : cases) {
    auto bytes = serialize_editor_message(c.message);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, c.bytes);
    auto read = parse_editor_message(c.bytes);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, c.message);
  }
}

TEST(EditorMessageDecode, MalformedMessagesAreErrors) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // In the last case the length 2 is correct, but C3 opens a two-byte character and 28 cannot
  // continue it, so only the text check can fail. In the flag case everything before the final 02
  // is valid.
  const Case cases[] = {
      {"tag above 3", {0x04, 0x00}},
      {"empty", {}},
      {"flag neither 0 nor 1", cat({{0x01, 0x02}, preset_bytes({}), text_bytes("/q"), {0x02}})},
      {"text not UTF-8", {0x03, 0x02, 0xC3, 0x28}},
  };
  for (const auto& c : cases) {
    auto read = parse_editor_message(c.bytes);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().kind, ipc::ErrorKind::Decode) << c.what;
  }
  // Every cut of a whole message fails instead of reading past its end.
  auto whole = serialize_editor_message(kMessages[2]);
  ASSERT_TRUE(whole);
  // The cut is a view into the full buffer, so a reader that ran past its end would find valid
  // bytes there and succeed, which this check would catch. Even the longest cut lacks the closing
  // flag.
  for (std::size_t n = 0; n < whole->size(); ++n) {
    EXPECT_FALSE(parse_editor_message(std::span(whole->data(), n))) << n;
  }
}

// A typed sender could not produce tag 4, so the bytes go in through a raw channel whose other end
// is then wrapped in a typed receiver.
TEST(EditorMessageDecode, UndecodableMessageOnTheChannelIsAnError) {
  auto raw = ipc::raw_channel();
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->first.send(ipc::Message(Bytes{0x04})));
  ipc::Receiver<EditorMessage> receiver(std::move(raw->second));
  auto received = receive_editor_messages(receiver);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().kind, ipc::ErrorKind::Decode);
}

// A bootstrap message as an editor would build it, with two real channel ends.
ipc::Message bootstrap_message(Bytes payload, std::size_t channel_count = 2) {
  std::vector<ipc::UniqueFd> ends;
  for (std::size_t i = 0; i < channel_count; ++i) {
    auto raw = ipc::raw_channel();
    EXPECT_TRUE(raw);
    // Only the first end of each pair is kept, and its descriptor passes to the message. The other
    // end goes away with raw, which is enough for tests that stop at decoding.
    ends.push_back(std::move(raw->first).into_fd());
  }
  return ipc::Message(std::move(payload), std::move(ends));
}

// The payload holds the positions of the ends in the message's channel list, 0 for the request
// sender and 1 for the message receiver, then protocol 9 and the version text.
TEST(EditorBootstrapCodec, WrittenAsTwoIndexesProtocolAndVersion) {
  auto requests = ipc::channel<HostRequest>();
  auto messages = ipc::channel<EditorMessage>();
  ASSERT_TRUE(requests && messages);
  auto message = ipc::encode_message(
      EditorBootstrap{std::move(requests->first), std::move(messages->second), 9, "1.6.9"});
  ASSERT_TRUE(message);
  const auto body = message->bytes();
  EXPECT_EQ(Bytes(body.begin(), body.end()), cat({{0x00, 0x01, 0x09}, text_bytes("1.6.9")}));
  EXPECT_EQ(message->channels().size(), 2u);

  // The decoded ends are the editor's: a request sent on one reaches the editor, and a message
  // the editor sends arrives on the other.
  auto bootstrap = ipc::decode_message<EditorBootstrap>(std::move(*message));
  // Decoding took over the message together with its ends, which is why its bytes and channel
  // count were checked before.
  ASSERT_TRUE(bootstrap) << bootstrap.error().message();
  EXPECT_EQ(bootstrap->protocol_version, 9u);
  EXPECT_EQ(bootstrap->editor_version, "1.6.9");
  // The test kept the opposite ends, requests->second and messages->first, and plays the editor
  // with them. Swapped indexes would break this exchange.
  ASSERT_TRUE(send_editor_message(Shutdown{}, bootstrap->request_sender));
  auto request = requests->second.recv();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, HostRequest(Shutdown{}));
  ASSERT_TRUE(messages->first.send(SessionClosed{3}));
  auto back = receive_editor_messages(bootstrap->message_receiver);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, EditorMessage(SessionClosed{3}));
}

TEST(EditorBootstrapCodec, MalformedBootstrapsAreErrors) {
  struct Case {
    const char* what;
    Bytes payload;
    std::size_t channels;
  };
  // Four varint bytes carry 28 bits, so the fifth may add only four more to a 32-bit number: 0F
  // fits, while 10 would set bit 32. Naming one end twice fails because an end has a single owner
  // and cannot serve as both sender and receiver.
  const Case cases[] = {
      {"index outside the list", cat({{0x00, 0x02, 0x09}, text_bytes("1")}), 2},
      {"one end missing", cat({{0x00, 0x01, 0x09}, text_bytes("1")}), 1},
      {"same end twice", cat({{0x00, 0x00, 0x09}, text_bytes("1")}), 2},
      {"protocol fifth byte above 15",
       cat({{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x10}, text_bytes("1")}), 2},
      {"protocol longer than five bytes", {0x00, 0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 2},
      {"no version text", {0x00, 0x01, 0x09}, 2},
  };
  for (const auto& c : cases) {
    auto bootstrap = ipc::decode_message<EditorBootstrap>(bootstrap_message(c.payload, c.channels));
    EXPECT_FALSE(bootstrap) << c.what;
  }
  // The largest protocol number that fits: fifth byte 15.
  auto largest = ipc::decode_message<EditorBootstrap>(
      bootstrap_message(cat({{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, text_bytes("1")})));
  ASSERT_TRUE(largest) << largest.error().message();
  // Four groups of seven ones and a last group of four make 32 set bits.
  EXPECT_EQ(largest->protocol_version, 0xFFFFFFFFu);
}

// Merging works field by field: the fresh value wins where there is one, and the stored value
// fills the gaps.
TEST(EditorContextMerge, AbsentFieldsKeepTheStoredValue) {
  EditorHostContext first;
  first.time = 1.0;
  first.iris_texture = small_texture(1.0f);
  first.drive_texture = small_texture(2.0f);
  EditorHostContext second;
  second.time = 2.0;
  second.drive_texture = small_texture(3.0f);

  // With nothing stored yet, the first render's context passes through unchanged.
  EXPECT_EQ(merge_editor_context(std::nullopt, first), first);
  const auto merged = merge_editor_context(first, second);
  EXPECT_EQ(merged.time, 2.0);                           // follows the latest render
  EXPECT_EQ(merged.iris_texture, small_texture(1.0f));   // not fetched now: kept
  EXPECT_EQ(merged.drive_texture, small_texture(3.0f));  // fetched now: replaced
  // Fields absent from both contexts stay absent.
  EXPECT_FALSE(merged.format_texture);
  EXPECT_FALSE(merged.context_text);
  EXPECT_FALSE(merged.context_path);
}

}  // namespace
}  // namespace zelvik::ofx_plugin::editor
