// The editor launch, session, polling and stopping against the stand-in editor program, placed
// where the plug-in looks for the editor in a bundle of its own.

#include "ofx-plugin/plugins/zelvik/editor/session.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zelvik::ofx_plugin {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::string message_of(const ofx::PluginError& error) {
  // Another kind of error gives a fixed text, so a comparison fails readably instead of throwing.
  if (const auto* failed = std::get_if<ofx::Failed>(&error.kind)) return failed->message;
  return "<not a plug-in message>";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class EditorSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directories.
    bundle_ = fs::temp_directory_path() /
              ("zelvik-editor-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(bundle_ / "Contents" / "Linux-x86-64");
    fs::create_symlink(ZELVIK_STAND_IN_EDITOR, editor_program_path(bundle_));
    log_ = bundle_ / "editor.log";
    ::setenv("ZELVIK_STAND_IN_EDITOR_LOG", log_.c_str(), 1);
    behave("well-behaved");
    replies("");
    data.bundle_path = bundle_;
  }
  void TearDown() override {
    // This comes before the child check because some modes sleep until killed. waitpid gives -1
    // when no child is left, but 0 for one still running and a process id for one not yet reaped.
    disconnect_editor(data);
    ::unsetenv("ZELVIK_STAND_IN_EDITOR");
    ::unsetenv("ZELVIK_STAND_IN_EDITOR_LOG");
    ::unsetenv("ZELVIK_STAND_IN_EDITOR_REPLIES");
    fs::remove_all(bundle_);
    // No editor may be left behind, running or as a zombie.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
  // Takes effect at the next start only, as does replies.
  static void behave(const char* mode) { ::setenv("ZELVIK_STAND_IN_EDITOR", mode, 1); }
  static void replies(const char* list) { ::setenv("ZELVIK_STAND_IN_EDITOR_REPLIES", list, 1); }

  std::string editor_log() const { return read_text(log_); }
  // Waits until the stand-in has written the line; it writes "replied N" once everything it
  // sends for session N is queued on the channel.
  bool wait_for_line(const std::string& line) const {
    const auto give_up = steady_clock::now() + std::chrono::seconds(60);
    while (steady_clock::now() < give_up) {
      if (editor_log().find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool wait_for_exit() const {
    const auto give_up = steady_clock::now() + std::chrono::seconds(60);
    while (steady_clock::now() < give_up) {
      // This only looks and leaves the handles in data, so the call under test is the one that has
      // to notice the end.
      if (data.editor_process && data.editor_process->has_ended()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Opens a session and waits until the stand-in has answered it.
  void open_session(bool edit_baked_lens = false, std::string label = "node") {
    // A connected editor is reused. After a disconnect the request end is empty and a new editor
    // is started.
    if (!data.editor_requests) {
      ASSERT_TRUE(start_editor(data));
    }
    core::RenderPreset preset;
    preset.lens_system.label = std::move(label);
    auto sent = send_editor_session(data, edit_baked_lens, preset);
    ASSERT_TRUE(sent) << message_of(sent.error());
    ASSERT_TRUE(wait_for_line("replied " + std::to_string(data.editor_session_counter)))
        << editor_log();
  }

  ofx::Result<> poll() {
    return drain_editor_messages(data, [this](const core::RenderPreset& preset) -> ofx::Result<> {
      // Always succeeds, and records a preset without a label as an empty string, so each store
      // call leaves one entry.
      stored.push_back(preset.lens_system.label.value_or(""));
      return {};
    });
  }

  bool connected() const {
    return data.editor_process && data.editor_requests && data.editor_messages;
  }
  // Not the opposite of connected: after a failed bootstrap the process can be there without
  // channel ends, and then both are false.
  bool gone() const {
    return !data.editor_process && !data.editor_requests && !data.editor_messages;
  }

  fs::path bundle_;
  fs::path log_;
  InstanceData data;
  std::vector<std::string> stored;
};

TEST_F(EditorSessionTest, WellBehavedEditorGetsNumberedSessions) {
  ASSERT_TRUE(start_editor(data));
  EXPECT_TRUE(connected());
  open_session(true, "node");
  open_session(false, "again");
  // Comparing the whole log also catches a second bootstrap or an extra session. No render has
  // left anything yet, so time and all six clips are dashes.
  EXPECT_EQ(editor_log(),
            "bootstrap\n"
            "session 1 edit=1 label=node time=- clips=------ trailing=0\nreplied 1\n"
            "session 2 edit=0 label=again time=- clips=------ trailing=0\nreplied 2\n");
  EXPECT_TRUE(gui_process_state(data));
}

TEST_F(EditorSessionTest, RendersLeaveTheirTimeAndClipsForTheNextSession) {
  core::HostTexture clip{1, 1, core::PixelFormat::RgbaF32, {1, 1, 1, 1}, std::nullopt};
  remember_editor_context(data, 1.0,
                          {clip, std::nullopt, clip, std::nullopt, std::nullopt, std::nullopt});
  // The second render has no iris image: the first one's stays.
  remember_editor_context(data, 2.5, {clip, clip, std::nullopt, std::nullopt, std::nullopt, clip});
  open_session();
  EXPECT_NE(editor_log().find("session 1 edit=0 label=node time=2.5 clips=FDI--O trailing=0"),
            std::string::npos)
      << editor_log();
}

TEST_F(EditorSessionTest, AppliedPresetsAreStoredInArrivalOrder) {
  replies("apply,apply");
  open_session();
  ASSERT_TRUE(poll());
  EXPECT_EQ(stored, (std::vector<std::string>{"apply 1", "apply 2"}));
  EXPECT_TRUE(connected());
}

TEST_F(EditorSessionTest, SavedPresetIsStoredOnlyWithItsFlag) {
  replies("saved-keep,saved-apply,saved-keep");
  open_session();
  ASSERT_TRUE(poll());
  // Replies without the flag still count, so the middle one of the three carries the number 2.
  EXPECT_EQ(stored, (std::vector<std::string>{"saved-apply 2"}));
}

TEST_F(EditorSessionTest, ClosedSessionKeepsTheEditorConnected) {
  replies("closed");
  open_session();
  ASSERT_TRUE(poll());
  EXPECT_TRUE(stored.empty());
  EXPECT_TRUE(connected());
}

TEST_F(EditorSessionTest, FatalErrorDisconnectsAndKillsTheEditor) {
  replies("apply,fatal,apply");
  open_session();
  ASSERT_TRUE(poll());
  // What came before the fatal error is kept; nothing after it is read.
  EXPECT_EQ(stored, (std::vector<std::string>{"apply 1"}));
  EXPECT_TRUE(gone());
}

TEST_F(EditorSessionTest, UndecodableMessageDisconnectsButThePollSucceeds) {
  replies("garbage,apply");
  open_session();
  ASSERT_TRUE(poll());
  // The valid preset queued behind the garbage is dropped with the channel.
  EXPECT_TRUE(stored.empty());
  EXPECT_TRUE(gone());
}

TEST_F(EditorSessionTest, FailedStoreLeavesLaterMessagesQueued) {
  replies("apply,apply");
  open_session();
  int calls = 0;
  auto failed = drain_editor_messages(data, [&](const core::RenderPreset&) -> ofx::Result<> {
    ++calls;
    return ofx::failed_error("failed to encode baked render preset: test");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(message_of(failed.error()), "failed to encode baked render preset: test");
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(connected());
  ASSERT_TRUE(poll());
  // The first preset had left the queue before its store failed, so it is not offered again and
  // the next poll begins with the second.
  EXPECT_EQ(stored, (std::vector<std::string>{"apply 2"}));
}

TEST_F(EditorSessionTest, MessagesOfAnEditorThatExitedAreStillApplied) {
  replies("apply,exit");
  open_session();
  ASSERT_TRUE(wait_for_exit());
  // The message and the end of the process are both there now. The poll has to empty the channel
  // before it drops the ends of a dead editor, or the preset would be lost.
  ASSERT_TRUE(poll());
  EXPECT_EQ(stored, (std::vector<std::string>{"apply 1"}));
  // The poll noticed the end: the editor is reaped and its channel ends are gone.
  EXPECT_TRUE(gone());
}

TEST_F(EditorSessionTest, ClosedEditorIsReapedAndTheNextStartIsFresh) {
  replies("exit");
  open_session();
  ASSERT_TRUE(wait_for_exit());
  EXPECT_FALSE(gui_process_state(data));
  EXPECT_TRUE(gone());
  replies("");
  open_session();
  // The counter belongs to the instance and outlives the editor, so ids are not used twice: the
  // fresh process sees session 2 as its first.
  EXPECT_EQ(data.editor_session_counter, 2u);
  EXPECT_NE(editor_log().find("bootstrap\nsession 2 "), std::string::npos) << editor_log();
}

TEST_F(EditorSessionTest, WrongProtocolIsKilledWithTheMismatchText) {
  behave("protocol-8");
  auto started = start_editor(data);
  ASSERT_FALSE(started);
  EXPECT_EQ(message_of(started.error()), "GUI protocol mismatch: plugin=9, GUI=8");
  // This bootstrap did carry usable channel ends, but none of them may be kept once the protocol
  // differs.
  EXPECT_TRUE(gone());
}

TEST_F(EditorSessionTest, EditorThatExitsBeforeConnectingGivesAnError) {
  behave("exit-early");
  auto started = start_editor(data);
  ASSERT_FALSE(started);
  EXPECT_EQ(message_of(started.error()), "editor exited (exit code 3) before it connected");
  EXPECT_FALSE(data.editor_requests);
  // The ended child stays until the next look reaps it.
  EXPECT_FALSE(gui_process_state(data));
  EXPECT_TRUE(gone());
}

TEST_F(EditorSessionTest, EditorThatNeverConnectsIsKilledAtTheDeadline) {
  // The two modes hang at different points, one before connecting and one between connecting and
  // the bootstrap. The same limit has to cover both.
  for (const char* mode : {"never-connect", "connect-silent"}) {
    behave(mode);
    const auto start = steady_clock::now();
    auto started = start_editor(data, std::chrono::milliseconds(300));
    ASSERT_FALSE(started) << mode;
    // Ten seconds lies far below the default limit of 60, so passing shows that the 300 ms given
    // here were used.
    EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10)) << mode;
    EXPECT_EQ(message_of(started.error()), "editor did not connect within 0.3 s and was stopped")
        << mode;
    EXPECT_TRUE(gone()) << mode;
  }
}

TEST_F(EditorSessionTest, UndecodableBootstrapLeavesTheEditorRunningWithoutChannels) {
  behave("bad-bootstrap");
  auto started = start_editor(data);
  ASSERT_FALSE(started);
  EXPECT_NE(message_of(started.error()).find("decoding error"), std::string::npos)
      << message_of(started.error());
  // Both ends did arrive in the message, but without a readable protocol number they must not be
  // put to use.
  EXPECT_FALSE(data.editor_requests);
  EXPECT_FALSE(data.editor_messages);
  EXPECT_TRUE(gui_process_state(data));
}

TEST_F(EditorSessionTest, MissingProgramFailsWithTheSystemText) {
  fs::remove(editor_program_path(bundle_));
  auto started = start_editor(data);
  ASSERT_FALSE(started);
  EXPECT_NE(message_of(started.error()).find("No such file or directory"), std::string::npos)
      << message_of(started.error());
  EXPECT_TRUE(gone());
}

TEST_F(EditorSessionTest, SessionWithoutRequestChannelFails) {
  auto sent = send_editor_session(data, false, {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(message_of(sent.error()), "GUI request channel missing");
}

TEST_F(EditorSessionTest, SendToAVanishedEditorFailsAndThePollNoticesIt) {
  replies("exit");
  open_session();
  ASSERT_TRUE(wait_for_exit());
  auto sent = send_editor_session(data, false, {});
  ASSERT_FALSE(sent);
  // The error names how the process ended rather than the broken channel, and the failed send
  // leaves the clean-up to the poll.
  EXPECT_EQ(message_of(sent.error()), "editor exited (exit code 0)");
  EXPECT_TRUE(data.editor_requests);  // left for the next poll
  ASSERT_TRUE(poll());
  EXPECT_TRUE(gone());
}

TEST_F(EditorSessionTest, ShutdownEndsAWellBehavedEditor) {
  open_session();
  shutdown_editor(data);
  EXPECT_TRUE(gone());
  EXPECT_NE(editor_log().find("replied 1\nshutdown\n"), std::string::npos) << editor_log();
}

TEST_F(EditorSessionTest, EditorIgnoringShutdownIsKilledAfterTheGracePeriod) {
  behave("ignore-shutdown");
  open_session();
  const auto start = steady_clock::now();
  shutdown_editor(data);
  const auto waited = steady_clock::now() - start;
  EXPECT_TRUE(gone());
  // With a grace period of 2 seconds the wait has to fall between 2 and 12.
  EXPECT_GE(waited, std::chrono::seconds(kEditorShutdownGraceSeconds));
  // Not a speed check: a kill that never came would leave the wait unbounded.
  EXPECT_LT(waited, std::chrono::seconds(kEditorShutdownGraceSeconds + 10));
}

TEST_F(EditorSessionTest, ShutdownOfAnInstanceWithoutEditorDoesNothing) {
  shutdown_editor(data);
  EXPECT_TRUE(gone());
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(EditorSessionTest, StartingAgainReplacesTheRunningEditor) {
  open_session();
  // Kept now because the next start replaces the process handle, and the old child could not be
  // checked afterwards.
  const auto first = data.editor_process->pid();
  ASSERT_TRUE(start_editor(data));
  EXPECT_NE(data.editor_process->pid(), first);
  // The first editor was killed and reaped; only the new one is a child now.
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), -1);
  EXPECT_TRUE(connected());
}

}  // namespace
}  // namespace zelvik::ofx_plugin
