// The editor buttons, polls and instance shutdown through the test host and the real plug-in,
// in a copy of the bundle that carries the stand-in editor and the stand-in worker.

#include "ofx-plugin/tests/test_support.hpp"
#include "platform/ofx/ofx_services.h"
#include "tools/ofx-host/src/host.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace zelvik {
namespace {

namespace fs = std::filesystem;
using ofx_host::Host;
using std::chrono::steady_clock;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // Searching on from one character after a match counts overlapping matches too: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class EditorHostTest : public test::LogDirTest {
 protected:
  void SetUp() override {
    LogDirTest::SetUp();
    bundle_ = log_dir / "zelvik-ofx.ofx.bundle";
    fs::copy(test::kBundle, bundle_, fs::copy_options::recursive);
    const auto arch = bundle_ / "Contents" / "Linux-x86-64";
    fs::create_symlink(ZELVIK_FAKE_WORKER, arch / "ZelvikStudioWorker");
    fs::create_symlink(ZELVIK_STAND_IN_EDITOR, arch / "ZelvikStudio");
    editor_log_ = log_dir / "editor.log";
    ::setenv("ZELVIK_STAND_IN_EDITOR_LOG", editor_log_.c_str(), 1);
    ::setenv("ZELVIK_STAND_IN_EDITOR", "well-behaved", 1);
    ::setenv("ZELVIK_STAND_IN_EDITOR_REPLIES", "", 1);
    auto opened = Host::open(bundle_, {});
    ASSERT_TRUE(opened) << opened.error().message;
    host = std::move(*opened);
    ASSERT_EQ(host->start(), kOfxStatOK);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when host may still be null. The host
    // has to go before the child check below, or its editor could still be running then.
    if (host) host->destroy_instance();
    host.reset();
    ::unsetenv("ZELVIK_STAND_IN_EDITOR");
    ::unsetenv("ZELVIK_STAND_IN_EDITOR_LOG");
    ::unsetenv("ZELVIK_STAND_IN_EDITOR_REPLIES");
    // The editor and the worker were reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    LogDirTest::TearDown();
  }
  static void replies(const char* list) { ::setenv("ZELVIK_STAND_IN_EDITOR_REPLIES", list, 1); }

  std::string editor_log() const { return test::read_file(editor_log_); }
  bool wait_for_line(const std::string& line) const {
    const auto give_up = steady_clock::now() + std::chrono::seconds(60);
    while (steady_clock::now() < give_up) {
      // The line break keeps "replied 1" from matching inside "replied 12".
      if (editor_log().find(line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Presses a button and waits until the stand-in has answered the session it opened.
  void press(const std::string& button, int session) {
    ASSERT_EQ(host->instance_changed(button), kOfxStatOK) << log_text();
    // The number is the caller's expectation, while the log shows the id that arrived. A press
    // that opened no session, or one with another id, fails here after 60 seconds.
    ASSERT_TRUE(wait_for_line("replied " + std::to_string(session))) << editor_log();
  }
  std::string baked() const { return host->param("bakedLensSystemJson")->text; }

  fs::path bundle_;
  fs::path editor_log_;
  std::unique_ptr<Host> host;
};

TEST_F(EditorHostTest, EachPressOpensANewSessionInTheRunningEditor) {
  press("openEditorDirectly", 1);
  press("openEditorDirectly", 2);
  press("openEditor", 3);
  const auto log = editor_log();
  EXPECT_EQ(count_of(log, "bootstrap\n"), 1u) << log;
  EXPECT_NE(log.find("session 1 edit=1 "), std::string::npos) << log;
  EXPECT_NE(log.find("session 2 edit=1 "), std::string::npos) << log;
  EXPECT_NE(log.find("session 3 edit=0 "), std::string::npos) << log;
  EXPECT_EQ(count_of(log_text(), "Launching GUI executable at "), 1u) << log_text();
}

TEST_F(EditorHostTest, AppliedPresetIsStoredByTheNextPollAndSentBack) {
  replies("apply");
  press("openEditor", 1);
  // The reply is queued, but no action has looked at the channel since. The change of an unrelated
  // parameter below is what takes it in.
  EXPECT_EQ(baked(), "");
  ASSERT_EQ(host->instance_changed("light0.enabled"), kOfxStatOK) << log_text();
  EXPECT_NE(baked(), "");
  // The next session carries the node's preset as the editor applied it.
  replies("");
  press("openEditor", 2);
  EXPECT_NE(editor_log().find("session 2 edit=0 label=apply 1 "), std::string::npos)
      << editor_log();
}

TEST_F(EditorHostTest, SavedPresetWithoutItsFlagLeavesTheNodeAlone) {
  replies("saved-keep");
  press("openEditor", 1);
  ASSERT_EQ(host->instance_changed("light0.enabled"), kOfxStatOK) << log_text();
  EXPECT_EQ(baked(), "");
}

TEST_F(EditorHostTest, RenderStoresAWaitingPresetAndLeavesItsClipsForTheEditor) {
  replies("apply");
  press("openEditor", 1);
  // Without a visible light no frame goes to the worker: the editor's part is all that runs.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(host->set_param_numbers("light" + std::to_string(i) + ".enabled", {0}));
  }
  // Two by two pixels with four floats each make the 16 values.
  ofx_host::FloatImage iris{2, 2, std::vector<float>(16, 0.5f)};
  ASSERT_TRUE(host->connect_clip("iris", iris));
  ofx_host::RenderOptions options;
  options.time = 3;
  options.bounds = OfxRectI{0, 0, 4, 4};
  auto result = host->render(options);
  ASSERT_EQ(result.status, kOfxStatOK) << log_text();
  EXPECT_NE(baked(), "");
  // Without the iris clip now, the next session still gets the earlier render's image.
  host->disconnect_clip("iris");
  options.time = 4;
  ASSERT_EQ(host->render(options).status, kOfxStatOK) << log_text();
  replies("");
  press("openEditor", 2);
  // The time is the second render's, while the clip is kept from the first. Letters stand in the
  // order F, D, I, M, B, O, so "--I---" is the iris alone.
  EXPECT_NE(editor_log().find("session 2 edit=0 label=apply 1 time=4 clips=--I--- "),
            std::string::npos)
      << editor_log();
}

TEST_F(EditorHostTest, WrongProtocolFailsThePress) {
  ::setenv("ZELVIK_STAND_IN_EDITOR", "protocol-8", 1);
  // The press itself waits for the bootstrap, so the mismatch is known before the action returns.
  // The press helper would not do here: no session opens, so no "replied" line comes.
  EXPECT_EQ(host->instance_changed("openEditor"), kOfxStatFailed);
  EXPECT_NE(log_text().find("GUI protocol mismatch: plugin=9, GUI=8"), std::string::npos)
      << log_text();
}

TEST_F(EditorHostTest, EditorThatExitsBeforeConnectingFailsThePress) {
  ::setenv("ZELVIK_STAND_IN_EDITOR", "exit-early", 1);
  EXPECT_EQ(host->instance_changed("openEditor"), kOfxStatFailed);
  // The user who pressed the button is told why nothing opened.
  ASSERT_EQ(host->messages.size(), 1u);
  EXPECT_EQ(host->messages[0].type, kOfxMessageError);
  EXPECT_FALSE(host->messages[0].persistent);
  EXPECT_EQ(host->messages[0].text,
            "Zelvik could not open the editor: editor exited (exit code 3) before it connected");
  // The next press starts a new editor.
  ::setenv("ZELVIK_STAND_IN_EDITOR", "well-behaved", 1);
  // The failed press used up no session id, so this one still opens session 1.
  press("openEditor", 1);
}

TEST_F(EditorHostTest, AnEditorThatEndsIsNamedInTheLogByTheNextPoll) {
  replies("exit");
  press("openEditor", 1);
  ASSERT_EQ(host->instance_changed("light0.enabled"), kOfxStatOK) << log_text();
  EXPECT_NE(log_text().find("GUI IPC disconnected: editor exited (exit code 0)\n"),
            std::string::npos)
      << log_text();
}

TEST_F(EditorHostTest, FatalErrorIsLoggedAndTheActionSucceeds) {
  replies("fatal");
  press("openEditor", 1);
  ASSERT_EQ(host->instance_changed("light0.enabled"), kOfxStatOK) << log_text();
  EXPECT_NE(log_text().find("GUI fatal error: stand-in editor gave up"), std::string::npos)
      << log_text();
  replies("");
  press("openEditor", 2);
  // The log is appended to across processes, so the second launch adds a second line. The session
  // number belongs to the instance and goes on to 2.
  EXPECT_EQ(count_of(editor_log(), "bootstrap\n"), 2u) << editor_log();
}

TEST_F(EditorHostTest, DestroyingTheInstanceKillsAnEditorThatIgnoresShutdown) {
  ::setenv("ZELVIK_STAND_IN_EDITOR", "ignore-shutdown", 1);
  press("openEditor", 1);
  const auto start = steady_clock::now();
  EXPECT_EQ(host->destroy_instance(), kOfxStatOK);
  const auto waited = steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::seconds(2));
  EXPECT_NE(log_text().find("Host is closing; requesting GUI shutdown"), std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace zelvik
