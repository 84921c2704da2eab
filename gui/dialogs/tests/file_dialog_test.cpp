/*
 * Checks the dialog back ends without a desktop. A shell script takes zenity's place, records its
 * arguments and plays out one outcome, while the portal is covered only up to a failed connection
 * and by its URI parser. Some tests change the process-wide PATH and put it back at the end, so
 * they must not run beside other threads that use it.
 */
#include "gui/dialogs/file_dialog.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

namespace zelvik::gui::dialogs {
namespace {

namespace fs = std::filesystem;

// The process id keeps parallel test runs apart, and removing the folder first clears what an
// earlier run with the same id left behind.
fs::path fresh_dir(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("zelvik-dialog-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A stand-in zenity: writes its arguments one a line, then prints `answer` and exits `status`.
fs::path stub_zenity(const fs::path& dir, const std::string& body) {
  const fs::path program = dir / "zenity";
  // The loop's output is redirected to the "argv" file, so only what `body` prints reaches the
  // caller's pipe. `body` comes last and thereby sets the exit status.
  std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                         << (dir / "argv").string() << "'\n"
                         << body << "\n";
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

FileDialogAnswer chosen(const fs::path& path) {
  return std::optional<fs::path>(path);
}
// A cancel is a success value that holds an empty optional, which compares unequal to any error.
FileDialogAnswer cancelled() {
  return std::optional<fs::path>{};
}
FileDialogAnswer failed(const std::string& text) {
  return std::unexpected(text);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ZenityArguments, OneArgumentPerOptionAndNoShellQuoting) {
  FileDialogRequest folder{
      FileDialogKind::ChooseFolder, "Choose Custom Folder", fs::path("/lib/presets"), "", {}};
  EXPECT_EQ(zenity_arguments(folder),
            (std::vector<std::string>{"zenity", "--file-selection", "--title=Choose Custom Folder",
                                      "--directory", "--filename=/lib/presets/"}));
  // A name from outside data stays one argument and stays in the start folder.
  FileDialogRequest save{FileDialogKind::SaveFile, "Save", fs::path("/home/a/"),
                         "x; rm -rf ../$(y).zelvik",
                         FileDialogFilter{"Zelvik presets", {"*.zelvik"}}};
  // The slash in the proposed name turns into an underscore, so "../" becomes ".._"; the
  // semicolon, spaces and "$(y)" pass through untouched.
  EXPECT_EQ(zenity_arguments(save),
            (std::vector<std::string>{"zenity", "--file-selection", "--title=Save", "--save",
                                      "--filename=/home/a/x; rm -rf .._$(y).zelvik",
                                      "--file-filter=Zelvik presets | *.zelvik"}));
  // With an empty title and no start folder, neither "--title" nor "--filename" appears.
  FileDialogRequest open{FileDialogKind::OpenFile, "", std::nullopt, "",
                         FileDialogFilter{"Configs", {"*.ocio", "*.OCIO"}}};
  EXPECT_EQ(zenity_arguments(open),
            (std::vector<std::string>{"zenity", "--file-selection",
                                      "--file-filter=Configs | *.ocio *.OCIO"}));
}

TEST(Zenity, AnswersCancelsAndFailures) {
  const fs::path dir = fresh_dir("zenity");
  const FileDialogRequest request{
      FileDialogKind::ChooseFolder, "Choose Custom Folder", dir / "start dir", "", {}};
  struct Case {
    std::string body;
    FileDialogAnswer expected;
  };
  // One row per way a run can end: a path, status 1, another status, death by signal, and 200000
  // bytes of output against the limit of 65536.
  const std::vector<Case> cases = {
      {"printf '/picked/folder with space\\n'; exit 0", chosen("/picked/folder with space")},
      {"exit 1", cancelled()},
      {"echo oops >&2; exit 5", failed(("zenity failed with exit status 5"))},
      {"kill -9 $$", failed(("zenity stopped abnormally"))},
      {"head -c 200000 /dev/zero | tr '\\0' a; exit 0",
       failed(("zenity gave an answer that is too long"))},
  };
  for (const auto& c : cases) {
    const auto program = stub_zenity(dir, c.body);
    EXPECT_EQ(run_zenity(request, program.string()), c.expected) << c.body;
  }
  // Each stub run rewrites the file, so this shows the last case's arguments. The program name is
  // missing because "$@" leaves it out.
  EXPECT_EQ(read_text(dir / "argv"),
            "--file-selection\n--title=Choose Custom Folder\n--directory\n--filename=" +
                (dir / "start dir").string() + "/\n");
}

TEST(Zenity, FoundOnThePathAndMissingMeansNoDialog) {
  const fs::path dir = fresh_dir("path");
  stub_zenity(dir, "echo /from/path");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  EXPECT_EQ(run_zenity({FileDialogKind::OpenFile, "Open", std::nullopt, "", {}}),
            chosen("/from/path"));
  ::setenv("PATH", old_path.c_str(), 1);
  // The slash in this program name turns off the PATH search, so the failure does not depend on an
  // installed zenity.
  EXPECT_EQ(run_zenity({}, (dir / "missing-zenity").string()), failed((kNoFileDialogText)));
}

TEST(DesktopDialog, WithoutABusOrZenityItSaysSo) {
  const fs::path dir = fresh_dir("none");
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.c_str(), 1);  // no zenity there
  std::map<std::string, std::string> vars;
  // Captures `vars` by reference, so the bus address set further down is seen by the dialog that
  // already exists.
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  auto dialog = make_desktop_file_dialog(env);
  EXPECT_EQ(dialog->ask({FileDialogKind::ChooseFolder, "Choose", std::nullopt, "", {}}),
            failed((kNoFileDialogText)));
  // A bus address nobody listens on counts as no portal.
  vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
  EXPECT_FALSE(run_portal({FileDialogKind::ChooseFolder, "Choose", std::nullopt, "", {}}, env));
  // ... and then zenity answers.
  stub_zenity(dir, "echo /chosen");
  // The same dialog object failed earlier; it succeeds now because each request looks for a helper
  // again.
  EXPECT_EQ(dialog->ask({FileDialogKind::ChooseFolder, "Choose", std::nullopt, "", {}}),
            chosen("/chosen"));
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(PortalUri, LocalFilesOnly) {
  // Escapes decode to raw bytes, so %C3%A9 gives the two UTF-8 bytes of one letter. The refused
  // rows are a cut-off escape, an encoded NUL, non-hex digits, another scheme and a foreign host.
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"file:///home/a/Presets", fs::path("/home/a/Presets")},
      {"file:///home/a/My%20Presets/%C3%A9", fs::path("/home/a/My Presets/\xC3\xA9")},
      {"file://localhost/tmp/x", fs::path("/tmp/x")},
      {"file:///bad%2", std::nullopt},
      {"file:///nul%00here", std::nullopt},
      {"file:///bad%zz", std::nullopt},
      {"https://example.invalid/x", std::nullopt},
      {"file://otherhost/x", std::nullopt},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(path_from_file_uri(uri), expected) << uri;
}

TEST(ScriptedDialog, AnswersInOrderThenCancels) {
  ScriptedFileDialog dialog;
  dialog.push_answer(chosen("/a"));
  dialog.push_answer(failed(("broken")));
  const FileDialogRequest request{
      FileDialogKind::ChooseFolder, "Choose Custom Folder", fs::path("/s"), "", {}};
  EXPECT_EQ(dialog.ask(request), chosen("/a"));
  EXPECT_EQ(dialog.ask(request), failed(("broken")));
  EXPECT_EQ(dialog.ask(request), cancelled());
  // The third request counts although no answer was left for it.
  ASSERT_EQ(dialog.requests().size(), 3u);
  EXPECT_EQ(dialog.requests()[0], request);
}

}  // namespace
}  // namespace zelvik::gui::dialogs
