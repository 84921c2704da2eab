// The command line, the host bootstrap against an in-process plug-in side, and the strict
// decoding of host requests.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "core/model/container.hpp"
#include "gui/app/host_channel.hpp"
#include "gui/app/startup.hpp"
#include "platform/ipc/rendezvous.hpp"

namespace zelvik::gui {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ofx_plugin::editor::OpenSession;
using ofx_plugin::editor::Shutdown;

// A string in expected means the command line is refused with exactly that text.
struct ArgCase {
  std::vector<std::string> args;
  std::variant<StartupCommand, std::string> expected;
};

// The first argument picks the command, and only the two token options read the one after it.
// Anything that starts with two dashes must match an option exactly, so --helpme is refused, while
// a single dash starts an ordinary preset path.
TEST(CommandLine, OnlyTheFirstArgumentCounts) {
  // The token and the refusal text come back as valid UTF-8, with the byte FF replaced by EF BF
  // BD. The preset path keeps its raw byte: file names on Linux are bytes, and a replaced one
  // would name a different file.
  const std::vector<ArgCase> cases = {
      {{}, StartLibrary{}},
      {{"--host-editor-token", "/tmp/r/s"}, StartFromHost{"/tmp/r/s", false}},
      {{"--ofx-editor-token", "/tmp/r/s"}, StartFromHost{"/tmp/r/s", true}},
      {{"--host-editor-token"}, std::string("missing host editor bootstrap token")},
      {{"--ofx-editor-token"}, std::string("missing host editor bootstrap token")},
      {{"--"}, std::string("unrecognised argument: --")},
      {{"--help"}, ShowHelp{}},
      {{"--help", "x.zelvik"}, ShowHelp{}},
      {{"--helpme"}, std::string("unrecognised argument: --helpme")},
      {{"-x"}, StartWithPreset{"-x"}},
      {{"-"}, StartWithPreset{"-"}},
      {{"lens.zelvik", "--bogus", "more"}, StartWithPreset{"lens.zelvik"}},
      {{"--host-editor-token",
        "a\xff"
        "b"},
       StartFromHost{"a\xEF\xBF\xBD"
                     "b",
                     false}},
      {{"--\xfe"}, std::string("unrecognised argument: --\xEF\xBF\xBD")},
      {{"lens\xff.zelvik"}, StartWithPreset{"lens\xff.zelvik"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    auto got = parse_command_line(c.args);
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *error);
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, std::get<StartupCommand>(c.expected));
    }
  }
}

// A sequence that starts well and breaks off gives one replacement character: E2 82 before x
// becomes one, and the x survives. ED A0 80 would encode a surrogate. A0 may not follow ED, so
// each of the three bytes is replaced on its own.
TEST(CommandLine, LossyTextKeepsValidSequences) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(lossy_utf8("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xE2\x82x"), "\xEF\xBF\xBDx");
}

// The wording tells two stages apart: "failed to read" when the bytes could not be obtained, with
// the system's reason, and "failed to load" when they were read but are not a preset.
TEST(PresetFile, MissingAndBrokenFilesGiveTheirTexts) {
  auto missing = load_preset_file("/nonexistent/lens.zelvik");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "failed to read preset /nonexistent/lens.zelvik: No such file or directory");
  const std::string path = ::testing::TempDir() + "/broken.zelvik";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("not a preset", f);
  std::fclose(f);
  auto broken = load_preset_file(path);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("failed to load preset " + path + ": ")) << broken.error();
  // A link the artist gave is followed to the file it names.
  const std::string link = ::testing::TempDir() + "/link-to-broken.zelvik";
  // symlink and mkfifo fail if the name is taken, so a leftover from an earlier run has to go
  // first.
  std::remove(link.c_str());
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  auto through_link = load_preset_file(link);
  ASSERT_FALSE(through_link);
  // The message names the link as it was given, not the file it leads to.
  EXPECT_TRUE(through_link.error().starts_with("failed to load preset " + link + ": "))
      << through_link.error();
  // A FIFO is refused at once instead of blocking the editor.
  const std::string fifo = ::testing::TempDir() + "/fifo.zelvik";
  std::remove(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a plain open
  // would hang the test. The expected text is the system's message for EINVAL.
  auto from_fifo = load_preset_file(fifo);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error(), "failed to read preset " + fifo + ": Invalid argument");
  std::remove(link.c_str());
  std::remove(fifo.c_str());
}

// A preset named on the command line that cannot be opened gives the library with a sentence
// saying what is wrong; a good one opens in the editor.
TEST(StartupState, APresetThatCannotBeOpenedOpensTheLibraryWithItsProblem) {
  const std::filesystem::path dir = ::testing::TempDir() + "/startup-presets";
  std::filesystem::remove_all(dir);
  // A folder with the preset extension, so its name alone does not give it away.
  std::filesystem::create_directories(dir / "folder.zelvik");
  // An ASSERT inside the lambda leaves only the lambda, not the test. Empty input skips fwrite
  // because data() of an empty vector may be null.
  auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    FILE* f = std::fopen((dir / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  };
  write("empty.zelvik", {});
  write("damaged.zelvik", {'Z', 'E', 'L', 'V', 'I', 'K', '2', 0, 0xff, 0xff});
  write("text.zelvik", {'h', 'e', 'l', 'l', 'o'});
  // The good file comes from the program's own writer, so it follows the format when that changes.
  // Its label is checked again after loading, which shows that the content arrived and not just
  // some editor session.
  core::Preset good;
  good.lens_system.label = "Good";
  auto good_bytes = core::write_preset_file(good);
  ASSERT_TRUE(good_bytes);
  write("good.zelvik", *good_bytes);

  const struct {
    std::filesystem::path path;
    std::optional<std::string> problem;  // none: the editor opens
  } cases[] = {
      {dir / "missing.zelvik",
       "Could not open " + (dir / "missing.zelvik").string() + ": This file does not exist"},
      {"", "No file name was given"},
      {dir / "empty.zelvik",
       "Could not open " + (dir / "empty.zelvik").string() + ": This file is empty"},
      {dir / "damaged.zelvik", "Could not open " + (dir / "damaged.zelvik").string() +
                                   ": This file is damaged or not a preset"},
      {dir / "text.zelvik", "Could not open " + (dir / "text.zelvik").string() +
                                ": This file is damaged or not a preset"},
      {dir / "folder.zelvik", "Could not open " + (dir / "folder.zelvik").string() +
                                  ": This is a folder, not a preset file"},
      {dir / "good.zelvik", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // A file that cannot be opened is not an error of this call. It still returns a state, with
    // the sentence in startup_problem and the library as the request.
    auto state = build_startup_state(StartWithPreset{c.path});
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->startup_problem, c.problem);
    if (c.problem) {
      EXPECT_TRUE(std::holds_alternative<SessionLibrary>(state->startup_request));
      // The path that failed is not kept as the origin; only a preset that was opened records
      // where it came from.
      EXPECT_EQ(state->origin, DocumentOrigin(OriginFile{}));
    } else {
      const auto* editor = std::get_if<SessionEditor>(&state->startup_request);
      ASSERT_NE(editor, nullptr);
      EXPECT_EQ(editor->preset.lens_system.label, "Good");
      EXPECT_EQ(state->origin, DocumentOrigin(OriginFile{c.path}));
    }
  }
  std::filesystem::remove_all(dir);
}

// The plug-in's side of the rendezvous, driven from the test thread.
class Bootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = ipc::RendezvousServer::create();
    ASSERT_TRUE(created) << created.error().message();
    server.emplace(std::move(*created));
  }
  // The editor's side needs a real thread, since it waits for the first request while the test
  // accepts and answers. A deferred task would not start before get(), and accept() would wait for
  // a connection that nobody makes. The name is copied into the lambda, and the future's
  // destructor waits for the thread if a test stops early.
  std::future<std::expected<HostBootstrap, std::string>> start_editor_side() {
    return std::async(std::launch::async,
                      [name = server->name()] { return bootstrap_host_channel(name); });
  }
  // Filled by SetUp. If that fails, GoogleTest skips the test body, so the tests use it without a
  // check.
  std::optional<ipc::RendezvousServer> server;
};

// Other tests depend on these values: the id 7 takes a single byte in the encoded request, which
// fixes the offsets in EveryMalformedFieldIsRefused, and that test also finds the label by
// searching for "node lens".
EditorSessionRequest sample_request() {
  EditorSessionRequest request;
  request.session_id = 7;
  request.edit_baked_lens = true;
  request.preset.lens_system.label = "node lens";
  request.context.time = 12.5;
  request.context.context_path = "/presets/node.zelvik";
  return request;
}

// Plays the plug-in for a full exchange: the editor's greeting brings two channel ends, the test
// answers with a session, bootstrap returns, and then each direction carries one more message.
TEST_F(Bootstrap, SendsNineBytesAndTheTwoEndsInOrder) {
  auto editor = start_editor_side();
  auto message = server->accept();
  ASSERT_TRUE(message) << message.error().message();
  EXPECT_EQ(Bytes(message->bytes().begin(), message->bytes().end()),
            (Bytes{0x00, 0x01, 0x09, 0x05, 0x31, 0x2E, 0x36, 0x2E, 0x39}));
  ASSERT_EQ(message->channels().size(), 2u);
  EXPECT_TRUE(message->regions().empty());
  // Index 0 carries requests to the editor, index 1 the editor's messages back.
  auto requests = ipc::Sender<HostRequest>::from_fd(std::move(message->channels()[0]));
  auto messages = ipc::Receiver<EditorMessage>::from_fd(std::move(message->channels()[1]));
  // Must be sent before editor.get(): bootstrap returns only after the first request, so the
  // opposite order would leave both sides waiting.
  ASSERT_TRUE(requests.send(OpenSession{sample_request()}));

  auto bootstrap = editor.get();
  ASSERT_TRUE(bootstrap) << bootstrap.error();
  EXPECT_EQ(bootstrap->first_request, sample_request());

  ofx_plugin::editor::ApplyPreset apply{7, sample_request().preset, std::nullopt};
  ASSERT_TRUE(encode_gui_message(bootstrap->channel.sender, apply));
  // The limit turns a lost message into a failure after ten seconds instead of a test that hangs.
  auto received = messages.recv(ipc::WaitLimit::after(std::chrono::seconds(10)));
  ASSERT_TRUE(received) << received.error().message();
  EXPECT_EQ(*received, EditorMessage(apply));

  // A second request shows that the receiver handed out by bootstrap still works after the first
  // one was taken from it.
  ASSERT_TRUE(requests.send(Shutdown{}));
  auto next = bootstrap->channel.receiver.recv(ipc::WaitLimit::after(std::chrono::seconds(10)));
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<Shutdown>(*next));
}

// Shutdown decodes without trouble, so the refusal here concerns the kind of request and has its
// own text, unlike the undecodable one further down.
TEST_F(Bootstrap, FirstRequestThatIsNotASessionIsRefused) {
  auto editor = start_editor_side();
  auto message = server->accept();
  ASSERT_TRUE(message);
  auto requests = ipc::Sender<HostRequest>::from_fd(std::move(message->channels()[0]));
  ASSERT_TRUE(requests.send(Shutdown{}));
  auto bootstrap = editor.get();
  ASSERT_FALSE(bootstrap);
  EXPECT_EQ(bootstrap.error(), "expected host open-session request during startup");
}

// The message is moved into an inner scope and destroyed there, which closes both channel ends
// while the editor's side still waits for a request. The error is then the plain text for a closed
// channel.
TEST_F(Bootstrap, PlugInThatClosesBeforeItsFirstRequestFailsIt) {
  auto editor = start_editor_side();
  auto message = server->accept();
  ASSERT_TRUE(message);
  { ipc::Message dropped = std::move(*message); }
  auto bootstrap = editor.get();
  ASSERT_FALSE(bootstrap);
  EXPECT_EQ(bootstrap.error(), ipc::IpcError::closed().message());
}

TEST_F(Bootstrap, UndecodableFirstRequestGivesTheDecodingText) {
  auto editor = start_editor_side();
  auto message = server->accept();
  ASSERT_TRUE(message);
  // The raw sender passes bytes on without encoding them, which is the only way here to send a
  // request the typed sender could not produce.
  auto requests = ipc::RawSender::from_fd(std::move(message->channels()[0]));
  ASSERT_TRUE(requests.send(ipc::Message(Bytes{0x02})));
  auto bootstrap = editor.get();
  ASSERT_FALSE(bootstrap);
  EXPECT_NE(bootstrap.error().find("host request"), std::string::npos) << bootstrap.error();
}

// A Unix socket address on Linux holds 108 bytes including the closing zero, which leaves 107 for
// the name. The prefix of 5 characters and 103 more make 108, one too many. A name cut to fit
// would point at a different socket, so the length must be reported instead.
TEST(BootstrapName, NameThatDoesNotFitIsRefusedNotCut) {
  const std::string long_name = "/tmp/" + std::string(103, 'r');  // 108 bytes
  auto refused = bootstrap_host_channel(long_name);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("does not fit a socket address (108 bytes, at most 107)"),
            std::string::npos)
      << refused.error();
  // 107 bytes fit: the failure is then the connection's own.
  auto missing = bootstrap_host_channel(long_name.substr(0, 107));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("connecting to the host rendezvous"), std::string::npos)
      << missing.error();
  // Only the refusal itself is checked here; the wording for an empty name is left open.
  auto empty = bootstrap_host_channel("");
  ASSERT_FALSE(empty);
}

// ---- strict request decoding ---------------------------------------------------------------

Bytes valid_session_bytes() {
  auto bytes = ofx_plugin::editor::serialize_host_request(OpenSession{sample_request()});
  EXPECT_TRUE(bytes);
  return *bytes;
}

TEST(HostRequestDecode, ValidRequestsDecode) {
  auto session = decode_host_request(ipc::Message(valid_session_bytes()));
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(std::get<OpenSession>(*session).session, sample_request());
  auto shutdown = decode_host_request(ipc::Message(Bytes{0x01}));
  ASSERT_TRUE(shutdown);
  EXPECT_TRUE(std::holds_alternative<Shutdown>(*shutdown));
  // Bytes after the last field are not examined.
  auto trailing = decode_host_request(ipc::Message(Bytes{0x01, 0xFF, 0xFF}));
  EXPECT_TRUE(trailing);
}

// Derived cases change a single spot of a valid request, so a refusal can only come from that
// spot. The short ones are written out by hand, and the last stops after the session id, before
// open_directly.
TEST(HostRequestDecode, EveryMalformedFieldIsRefused) {
  const Bytes valid = valid_session_bytes();
  // Offsets into the session: 0 tag, 1 session id (7), 2 open_directly.
  Bytes open_directly_2 = valid;
  // A flag is stored as 0 or 1. A lenient reader would take 2 as true; this one has to refuse it.
  open_directly_2[2] = 2;
  Bytes truncated(valid.begin(), valid.end() - 1);
  // The lens label is the preset's first optional text: find its option byte and break it.
  Bytes bad_label_tag = valid;
  Bytes bad_label_text = valid;
  const std::string label = "node lens";
  auto at = std::search(valid.begin(), valid.end(), label.begin(), label.end());
  ASSERT_NE(at, valid.end());
  const auto text_at = static_cast<std::size_t>(at - valid.begin());
  // The option byte sits two bytes before the text, with a one-byte length between them. That
  // holds while the label is shorter than 128 bytes; a longer one would need a second length byte
  // and shift this offset.
  bad_label_tag[text_at - 2] = 2;
  // FF does not occur anywhere in valid UTF-8, so the length stays right and only the text check
  // can object.
  bad_label_text[text_at] = 0xFF;

  // Numbers carry seven bits per byte, and the top bit says that more follow. A 32-bit index has 4
  // bits left for its fifth byte, so 0F is the largest and 10 would set bit 32. A 64-bit id has
  // used 63 bits after nine bytes, so the tenth may only be 0 or 1, and 02 would set bit 64.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"variant index 2", {0x02}},
      {"variant index over five bytes", {0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"variant index too wide in its fifth byte", {0x80, 0x80, 0x80, 0x80, 0x10}},
      {"session id over ten bytes",
       {0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}},
      {"session id too wide in its tenth byte",
       {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}},
      {"open_directly 2", open_directly_2},
      {"option byte 2", bad_label_tag},
      {"text that is not UTF-8", bad_label_text},
      {"truncated", truncated},
      {"session id only", {0x00, 0x07}},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto decoded = decode_host_request(ipc::Message(bytes));
    ASSERT_FALSE(decoded);
    // The kind matters as well as the failure: it marks bad content, as opposed to a channel that
    // closed or timed out.
    EXPECT_EQ(decoded.error().kind, ipc::ErrorKind::Decode);
  }
}

TEST(HostRequestDecode, DescriptorsThatCameAlongAreClosed) {
  // One message that decodes and one that does not, since attached descriptors must be closed on
  // both paths.
  for (const Bytes& bytes : {Bytes{0x01}, Bytes{0x09}}) {
    int again[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, again), 0);
    // The test keeps this end and gives the other one away. Once the decoder lets go of it nobody
    // holds it any more, and poll reports a hang-up on this side.
    ipc::UniqueFd watch(again[0]);
    std::vector<ipc::UniqueFd> attached;
    attached.emplace_back(again[1]);
    (void)decode_host_request(ipc::Message(bytes, std::move(attached)));
    pollfd p{watch.get(), POLLIN, 0};
    // POLLHUP is reported even though only POLLIN was asked for. If the other end stayed open,
    // poll would time out after a second and return 0.
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_NE(p.revents & POLLHUP, 0);
  }
}

}  // namespace
}  // namespace zelvik::gui
