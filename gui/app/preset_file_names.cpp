/*
 * Works out the names and labels a preset save starts from, and checks a typed folder and file
 * name before anything is written. Proposals fall back step by step, from the file's own name to
 * the lens label to a fixed word, so they always yield some text. The check instead stops at the
 * first problem and returns a sentence to show. The functions share no state and at most query the
 * file system; creating the file is left to the caller.
 */
#include "gui/app/preset_file_names.hpp"

#include <unistd.h>

#include <system_error>

#include "core/util/utf8.hpp"

namespace zelvik::gui {
namespace {

// The file name of `path` when it is a normal name in valid text that is not blank.
std::optional<std::string> usable_file_name(const std::filesystem::path& path) {
  // A path that ends in a slash has an empty file name, so "/a/b/" gives none here.
  const std::filesystem::path name = path.filename();
  const std::string text = name.native();
  if (text.empty() || text == "." || text == "..") return std::nullopt;
  if (!core::is_valid_utf8(text) || core::trim_white_space(text).empty()) return std::nullopt;
  return text;
}

// These are the characters Windows reserves in file names, plus the control ranges 0 to 31 and 127
// to 159. Linux itself refuses just the slash and NUL.
bool forbidden_in_file_name(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return c < 32 || (c >= 127 && c <= 159);
  }
}

// The text after the last dot, when that dot is not the first character.
std::optional<std::string_view> extension_of(std::string_view name) {
  // "a.b.zelvik" gives "zelvik" and ".zelvik" gives none, while "a." gives an empty text, which is
  // not the same as none.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

}  // namespace

std::optional<std::string> trimmed_or_none(std::string_view text) {
  const std::string_view trimmed = core::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string default_preset_file_name(const std::optional<std::filesystem::path>& origin_path,
                                     const std::optional<std::string>& lens_label) {
  // A usable origin name is returned as it stands: no character is replaced and no extension is
  // added.
  if (origin_path) {
    if (auto name = usable_file_name(*origin_path)) return *name;
  }
  const std::string base = lens_label ? trimmed_or_none(*lens_label).value_or("preset") : "preset";
  std::string safe;
  // Steps by whole UTF-8 sequences so that a character of several bytes is never split. "50mm
  // f/1.8" becomes "50mm f_1.8" here; its last dot is followed by "8", not the preset extension,
  // so the result is "50mm f_1.8.zelvik".
  for (std::string_view rest = base; !rest.empty();) {
    const core::Utf8Sequence seq = core::utf8_sequence(rest);
    if (seq.valid && forbidden_in_file_name(seq.code_point)) {
      safe += '_';
    } else {
      safe.append(rest.substr(0, seq.length));
    }
    rest.remove_prefix(seq.length);
  }
  // Dots and spaces are cut from both ends, as a leading dot would hide the file on Linux.
  // "..Lens. " becomes "Lens". Once `first` is found, the search from the end must find something
  // too, so the length cannot underflow.
  const auto first = safe.find_first_not_of(". ");
  if (first == std::string::npos) return "preset." + std::string(kPresetExtension);
  safe = safe.substr(first, safe.find_last_not_of(". ") - first + 1);
  // The comparison is case-sensitive: "a.ZELVIK" becomes "a.ZELVIK.zelvik".
  if (extension_of(safe) == kPresetExtension) return safe;
  return safe + "." + std::string(kPresetExtension);
}

std::optional<std::filesystem::path> save_dialog_start_folder(
    const std::optional<std::filesystem::path>& origin_path) {
  if (!origin_path) return std::nullopt;
  // A bare file name has an empty parent and gives none. With `ec`, a failed lookup also counts as
  // a missing folder instead of throwing.
  const std::filesystem::path parent = origin_path->parent_path();
  std::error_code ec;
  if (parent.empty() || !std::filesystem::exists(parent, ec)) return std::nullopt;
  return parent;
}

std::string metadata_prompt_label(const std::filesystem::path& chosen,
                                  const std::optional<std::string>& lens_label) {
  const std::string name = chosen.filename().native();
  if (core::is_valid_utf8(name)) {
    const auto dot = name.rfind('.');
    // "wide.v2.zelvik" gives "wide.v2", and ".zelvik" is kept whole because its dot comes first. A
    // stem of white space alone falls through to the lens label.
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (auto label = trimmed_or_none(stem)) return *label;
  }
  if (lens_label) {
    if (auto label = trimmed_or_none(*lens_label)) return *label;
  }
  return "Untitled";
}

std::expected<std::filesystem::path, std::string> check_save_path(
    std::string_view folder_text, std::string_view file_name_text,
    const std::optional<std::string>& home) {
  namespace fs = std::filesystem;
  const std::string folder(core::trim_white_space(folder_text));
  const std::string name(core::trim_white_space(file_name_text));
  if (folder.empty()) return std::unexpected(std::string("Enter the folder to save in."));
  if (name.empty()) return std::unexpected(std::string("Enter a file name."));
  // A NUL would end the path early in system calls that take C strings, so the folder tested could
  // differ from the one shown.
  if (folder.find('\0') != std::string::npos || name.find('\0') != std::string::npos ||
      !core::is_valid_utf8(folder) || !core::is_valid_utf8(name)) {
    return std::unexpected(std::string("The folder and the file name must be plain text."));
  }
  if (name.find('/') != std::string::npos || name == "." || name == "..") {
    return std::unexpected(std::string("A file name cannot contain \"/\" or be \".\" or \"..\"."));
  }
  fs::path dir;
  // Just "~" and "~/..." are expanded. Something like "~bob/x" is taken literally and then fails
  // the full-path test below.
  if (folder == "~" || folder.starts_with("~/")) {
    if (!home || home->empty())
      return std::unexpected(std::string("There is no home folder to save in."));
    // Drops "~/" (two characters), or the single "~", which leaves an empty text and so the home
    // folder itself.
    dir = fs::path(*home) / folder.substr(folder.size() > 1 ? 2 : 1);
  } else {
    dir = folder;
  }
  // A relative folder would depend on the process's working directory, which the artist cannot
  // see.
  if (!dir.is_absolute()) {
    return std::unexpected("Enter the folder as a full path, starting with \"/\", not \"" + folder +
                           "\".");
  }
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (!fs::exists(status))
    return std::unexpected("The folder " + dir.string() + " does not exist.");
  if (!fs::is_directory(status)) return std::unexpected(dir.string() + " is not a folder.");
  // Adding a file to a folder takes write and search permission on it; read permission is not
  // needed.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return std::unexpected("You do not have permission to save into " + dir.string() + ".");
  }
  const std::string suffix = "." + std::string(kPresetExtension);
  // An exact suffix is kept, and another extension stays in front of the new one: "a.b" becomes
  // "a.b.zelvik".
  fs::path target = dir / (name.ends_with(suffix) ? name : name + suffix);
  // Looks at the entry itself without following links, so a symbolic link is refused even when it
  // leads to a regular file. An existing regular file passes, and replacing it is not questioned
  // here.
  const fs::file_status existing = fs::symlink_status(target, ec);
  if (fs::exists(existing) && !fs::is_regular_file(existing)) {
    return std::unexpected(target.string() +
                           " exists and is not a preset file; choose another name.");
  }
  return target;
}

}  // namespace zelvik::gui
