#pragma once
// The desktop's file dialogs: open a file, save a file, choose a folder. Each call blocks the
// calling (GUI) thread until the user answers.
//
// The desktop back end asks the desktop portal's file chooser over the session bus; where no
// session bus or portal answers it runs the zenity program (an argument vector, no shell); where
// neither exists every request fails with `kNoFileDialogText`. Tests use the scripted back end.

#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/environment.hpp"

namespace zelvik::gui::dialogs {

enum class FileDialogKind { OpenFile, SaveFile, ChooseFolder };

// One named filter, e.g. {"Zelvik presets", {"*.zelvik"}}.
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> patterns;
  bool operator==(const FileDialogFilter&) const = default;
};

struct FileDialogRequest {
  FileDialogKind kind = FileDialogKind::OpenFile;
  std::string title;
  std::optional<std::filesystem::path> start_folder;
  std::string file_name;                   // SaveFile: the proposed name (no folder part)
  std::optional<FileDialogFilter> filter;  // OpenFile and SaveFile
  bool operator==(const FileDialogRequest&) const = default;
};

// The chosen path; nothing when the user cancelled; an error text when no dialog could be shown
// or it failed.
using FileDialogAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;

inline constexpr const char* kNoFileDialogText = "no file dialog available";

class FileDialogService {
 public:
  virtual ~FileDialogService() = default;
  virtual FileDialogAnswer ask(const FileDialogRequest& request) = 0;
};

// Portal, else zenity, else the "no file dialog available" failure; decided per request, so a
// portal that starts later is used from then on.
std::unique_ptr<FileDialogService> make_desktop_file_dialog(
    core::EnvLookup env = core::process_environment());

// Answers from a list given by the test and remembers every request. With no answers left it
// answers "cancelled".
class ScriptedFileDialog final : public FileDialogService {
 public:
  void push_answer(FileDialogAnswer answer) { answers_.push_back(std::move(answer)); }
  FileDialogAnswer ask(const FileDialogRequest& request) override;
  const std::vector<FileDialogRequest>& requests() const { return requests_; }

 private:
  std::deque<FileDialogAnswer> answers_;
  std::vector<FileDialogRequest> requests_;
};

// The zenity program's argument vector for a request (program name first).
std::vector<std::string> zenity_arguments(const FileDialogRequest& request,
                                          const std::string& program = "zenity");

// Runs zenity (found on PATH unless `program` holds a slash) and reads its answer. A program that
// cannot be started gives `kNoFileDialogText`; exit status 1 is a cancel.
FileDialogAnswer run_zenity(const FileDialogRequest& request,
                            const std::string& program = "zenity");

// Asks the desktop portal. Nothing (not an answer) when there is no session bus or no portal.
std::optional<FileDialogAnswer> run_portal(const FileDialogRequest& request,
                                           const core::EnvLookup& env);

// A portal answer's URI as a local path; nothing for other schemes or malformed escapes.
std::optional<std::filesystem::path> path_from_file_uri(const std::string& uri);

}  // namespace zelvik::gui::dialogs
