/*
 * Keeps the chosen theme in a JSON settings file under the app's data folder. Loading treats
 * whatever it cannot use as no saved theme. Saving reads the file again, changes the one key and
 * swaps the new text in through a temporary file, so other settings survive. A failed write is
 * logged and not reported to the caller.
 */
#include "gui/app/session_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/util/app_data_dir.hpp"
#include "core/util/log.hpp"

namespace zelvik::gui {
namespace {

constexpr std::string_view kTarget = "zelvik_gui";

nlohmann::ordered_json read_settings(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nlohmann::ordered_json::object();
  std::stringstream text;
  text << in.rdbuf();
  // The last argument turns parse errors into a discarded value instead of an exception. The
  // ordered type keeps the keys in file order when they are written back.
  auto parsed = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return nlohmann::ordered_json::object();
  return parsed;
}

}  // namespace

std::optional<std::filesystem::path> gui_session_path() {
  auto data = core::app_data_dir();
  if (!data) return std::nullopt;
  return *data / "config" / "gui-session.json";
}

std::optional<std::string> load_saved_theme(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  const auto settings = read_settings(*file);
  auto it = settings.find("theme");
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  const auto theme = it->get<std::string>();
  if (theme != "dark" && theme != "light") return std::nullopt;
  return theme;
}

void save_theme(const std::optional<std::filesystem::path>& file, const std::string& theme) {
  if (!file) return;
  std::error_code ec;
  // The error is not examined here: without the folder, the open below fails and is logged.
  std::filesystem::create_directories(file->parent_path(), ec);
  auto settings = read_settings(*file);
  settings["theme"] = theme;
  const std::string text = settings.dump(2) + "\n";
  // The temporary file sits beside the target because rename replaces a file in one step only
  // within one file system.
  const auto temp = file->parent_path() / (file->filename().string() + ".tmp");
  // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, rather than
  // truncating what it points to.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    core::log_error(kTarget, "Failed to write {}: {}", file->string(), std::strerror(errno));
    return;
  }
  // A short write counts as failure. The calls below stand before `&& ok` so that they run even
  // then, and close must run to release the descriptor. Syncing before the rename keeps the final
  // name from pointing at text not yet on disk.
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), file->c_str()) != 0) {
    core::log_error(kTarget, "Failed to write {}: {}", file->string(), std::strerror(errno));
    ::unlink(temp.c_str());
  }
}

}  // namespace zelvik::gui
